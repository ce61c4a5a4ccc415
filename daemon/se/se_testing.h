// Test fixtures of the adapters: a sync folder in a temporary folder, the
// local adapter on a private model database, a base table, and a log
// recorder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>

#include <fstream>
#include <iterator>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "daemon/base/log/log.h"
#include "daemon/lfs/lfs_testing.h"
#include "daemon/se/localfs.h"
#include "daemon/service/fs/fs.h"
#include "daemon/sqlite/sqlite.h"
#include "daemon/zse/bfs.h"
#include "daemon/zse/db.h"

namespace se_testing {

// Collects log lines while alive.
class LogRecorder {
 public:
  LogRecorder() {
    mlog::SetSink([this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    });
  }
  ~LogRecorder() { mlog::SetSink(nullptr); }
  bool Has(const std::string& text) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets the time zone for the conflict names of one test.
class UtcZone {
 public:
  UtcZone() {
    const char* tz = getenv("TZ");
    if (tz) old_ = tz, had_ = true;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// n pseudo-random bytes.
inline std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

inline constexpr const char* kRemoteRoot = "RemoteRoot000000";

// A sync folder with its local adapter and base table.
struct Local {
  explicit Local(const std::string& remoteRoot = kRemoteRoot) {
    fs::RegisterErrnos();
    auto [c, e] = sqlite::Open("");
    EXPECT_FALSE(e) << e;
    modelConn = std::move(c);
    auto [bc, be] = sqlite::Open("");
    EXPECT_FALSE(be) << be;
    baseConn = std::move(bc);
    auto r = zse::OpenBaseFS(std::make_shared<zse::Database>(baseConn.get()), [&](std::array<std::string, 2>& ids) {
      ids = {remoteRoot, lfs::RootId};
      return err::Error();
    });
    EXPECT_FALSE(r.err) << r.err;
    base = r.fs;
    Open();
  }
  ~Local() {
    if (fs) fs->Close();
    fs.reset();
    if (modelConn) modelConn->Close();
    if (baseConn) baseConn->Close();
  }
  // A new adapter on a fresh model (as after a restart).
  void Open() {
    if (fs) {
      fs->Close();
      fs.reset();
      modelConn->Close();
      auto [c, e] = sqlite::Open("");
      EXPECT_FALSE(e) << e;
      modelConn = std::move(c);
    }
    auto [a, e] = se::OpenLocalFS(modelConn.get(), tree.root, tree.root + "/.mivo/download", base, ignore);
    EXPECT_FALSE(e) << e;
    fs = std::move(a);
  }
  std::string DownloadDir() const { return tree.root + "/.mivo/download"; }
  lfs::FileSystem& model() { return fs->model(); }
  // The model's row at a path ("/a/b"); Id empty when there is none.
  lfs::Entry Row(const std::string& path) {
    auto [e, err] = model().GetByPath(path);
    if (err) return {};
    return e;
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(tree.Path(rel).c_str(), &st) == 0;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(tree.Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes a file with the given modification time (ns) and records it in
  // the model; returns its id.
  std::string AddFile(const std::string& rel, const std::string& data, int64_t mtimeNs) {
    tree.Write(rel, data);
    SetMtime(rel, mtimeNs);
    err::Error e = model().AddFromLocal(tree.root, rel, nullptr);
    EXPECT_FALSE(e) << e;
    return Row("/" + rel).Id;
  }
  void SetMtime(const std::string& rel, int64_t ns) const {
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, tree.Path(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }

  lfs_testing::TempTree tree;
  lfs::IgnoreFunc ignore;  // the rule Open gives the adapter; null: the default
  std::unique_ptr<sqlite::Conn> modelConn, baseConn;
  std::shared_ptr<zse::BaseFS> base;
  std::unique_ptr<se::LocalFS> fs;
};

}  // namespace se_testing
