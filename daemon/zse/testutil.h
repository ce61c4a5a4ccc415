// Helpers shared by the sync core's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "daemon/sqlite/sqlite.h"
#include "daemon/zse/db.h"

namespace zse::testing {

// A fresh folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "zse-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A database file in its own folder, open for the object's life.
class TestDB {
 public:
  explicit TestDB(const std::string& name = "sync.db") : path_(dir_.File(name)) {
    auto [c, e] = sqlite::Open(path_);
    EXPECT_FALSE(e) << e;
    conn_ = std::move(c);
    // Real files, without waiting for the disk at every statement.
    EXPECT_FALSE(conn_->Exec("PRAGMA synchronous=OFF"));
    db_ = std::make_shared<Database>(conn_.get());
  }
  ~TestDB() {
    db_.reset();
    if (conn_) conn_->Close();
  }
  const std::shared_ptr<Database>& db() const { return db_; }
  sqlite::Conn& conn() { return *conn_; }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  std::unique_ptr<sqlite::Conn> conn_;
  std::shared_ptr<Database> db_;
};

// Waits for `pred` with a deadline; never a fixed sleep.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace zse::testing
