// Test fixtures of the local model: a temporary folder, private temporary
// databases, a manual clock and a sink that records what it is told.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/base/cc/time.h"
#include "daemon/lfs/lfs.h"
#include "daemon/sqlite/sqlite.h"

namespace lfs_testing {

// One sink call, with the names it carried.
struct Event {
  std::string Kind;  // delete, mk, modify, modifyex, move, restore
  std::string Id, Pid, Name, IdNew;
  int32_t Type = 0;
  int64_t Ver = 0;
};

class Recorder : public lfs::FSEvent {
 public:
  void OnDelete(const std::string& id, int64_t ver) override { Add({"delete", id, "", "", "", 0, ver}); }
  void OnMkentry(const std::string& id, const std::string& pid, const std::string& name, int32_t ftype,
                 int64_t ver) override {
    Add({"mk", id, pid, name, "", ftype, ver});
  }
  void OnModify(const std::string& id, int64_t ver) override { Add({"modify", id, "", "", "", 0, ver}); }
  void OnModifyEx(const std::string& id, const std::string& idNew, int64_t ver) override {
    Add({"modifyex", id, "", "", idNew, 0, ver});
  }
  void OnMove(const std::string& id, const std::string& pid, const std::string& name, int64_t ver) override {
    Add({"move", id, pid, name, "", 0, ver});
  }
  void OnRestore(const std::string& id, const std::string& pid, const std::string& name, int64_t ver) override {
    Add({"restore", id, pid, name, "", 0, ver});
  }
  std::vector<Event> events;

 private:
  void Add(Event e) { events.push_back(std::move(e)); }
};

// A temporary folder removed at the end of the test.
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/lfs_test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp";
    root = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(root, ec);
  }
  std::string Path(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Write(const std::string& rel, const std::string& data) const {
    std::ofstream(Path(rel), std::ios::binary | std::ios::trunc) << data;
  }
  void Rename(const std::string& from, const std::string& to) const {
    std::filesystem::rename(Path(from), Path(to));
  }
  void Remove(const std::string& rel) const { std::filesystem::remove_all(Path(rel)); }
  ino::FileInfo Stat(const std::string& rel) const {
    auto [fi, e] = ino::Lstat(Path(rel));
    EXPECT_FALSE(e) << e;
    return fi;
  }

  std::string root;
};

// A model on its own private temporary database.
struct Model {
  explicit Model(cc::time::Clock& clock) {
    auto [c, e] = sqlite::Open("");
    EXPECT_FALSE(e) << e;
    conn = std::move(c);
    auto [f, fe] = lfs::Open(conn.get(), clock);
    EXPECT_FALSE(fe) << fe;
    fs = std::move(f);
  }
  ~Model() {
    fs.reset();
    if (conn) conn->Close();
  }
  lfs::FileSystem* operator->() { return fs.get(); }
  lfs::FileSystem& operator*() { return *fs; }

  // Every row as path -> entry, paths as DirtyResolvePath gives them.
  std::map<std::string, lfs::Entry> Rows() {
    std::map<std::string, lfs::Entry> out;
    std::vector<std::string> todo{lfs::RootId};
    while (!todo.empty()) {
      std::string id = todo.back();
      todo.pop_back();
      auto [kids, e] = fs->List(id);
      EXPECT_FALSE(e) << e;
      for (const lfs::Entry& k : kids) {
        auto [pt, pe] = fs->ResolvePath(k.Id);
        EXPECT_FALSE(pe) << pe;
        out[pt.Path] = k;
        if (k.Type == lfs::kTypeDir) todo.push_back(k.Id);
      }
    }
    return out;
  }

  std::unique_ptr<sqlite::Conn> conn;
  std::unique_ptr<lfs::FileSystem> fs;
};

inline constexpr int64_t kStart = 1700000000LL * 1000000000LL;  // a fixed wall-clock time, ns

}  // namespace lfs_testing
