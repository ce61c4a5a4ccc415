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
#include "daemon/ino/ino_testing.h"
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

using TempTree = ino_testing::TempTree;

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
