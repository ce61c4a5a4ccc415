// A database connection as the sync core's tables share it.
//
// The key/value table, the base table and a queue table of one database all
// go through one Database. Its lock (the transaction lock) is held for a
// whole transaction and around every statement issued outside one, so that
// one thread's transaction never takes in another thread's statements and a
// statement's change count is its own. It is the innermost lock of the sync
// core: nothing else is taken while it is held, except a metric's mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "daemon/base/err/err.h"
#include "daemon/sqlite/sqlite.h"

namespace zse {

class Database {
 public:
  // `conn` is not owned: whoever opened it closes it after every table built
  // on it is gone.
  explicit Database(sqlite::Conn* conn) : conn_(conn) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite::Conn& conn() { return *conn_; }
  std::recursive_mutex& mutex() { return mu_; }

  // A statement that yields no rows.
  template <class... A>
  err::Error Exec(std::string_view sql, const A&... args) {
    std::lock_guard lk(mu_);
    return conn_->Exec(sql, args...);
  }

  // A statement that yields no rows, and the number of rows it changed.
  template <class... A>
  std::pair<int, err::Error> ExecChanges(std::string_view sql, const A&... args) {
    std::lock_guard lk(mu_);
    if (err::Error e = conn_->Exec(sql, args...)) return {0, e};
    return {conn_->Changes(), nullptr};
  }

  // Prepares `sql`, hands the statement to fn (which returns an error) and
  // finalizes it, all under the lock.
  template <class Fn>
  err::Error With(std::string_view sql, Fn&& fn) {
    std::lock_guard lk(mu_);
    auto [st, e] = conn_->Prepare(sql);
    if (e) return e;
    sqlite::Finalizer fin(st);
    return fn(st);
  }

  // A single-row, single-column count.
  std::pair<int64_t, err::Error> Count(std::string_view sql) {
    int64_t n = 0;
    err::Error e = With(sql, [&](sqlite::Stmt& st) {
      if (err::Error e = st.Query()) return e;
      return st.NextRow(&n);
    });
    return {e ? 0 : n, e};
  }

 private:
  sqlite::Conn* conn_;
  std::recursive_mutex mu_;
};

// A transaction that holds the database's lock from Begin to its end. Ends
// with Commit or Rollback; rolled back when destroyed open.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db), lk_(db.mutex()) {}
  ~Transaction() {
    if (open_) db_.conn().Rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  err::Error Begin() {
    err::Error e = db_.conn().BeginTransaction();
    open_ = !e;
    return e;
  }
  // A failed commit rolls back, so that the connection leaves the
  // transaction either way.
  err::Error Commit() {
    open_ = false;
    err::Error e = db_.conn().Commit();
    if (e) db_.conn().Rollback();
    return e;
  }
  err::Error Rollback() {
    open_ = false;
    return db_.conn().Rollback();
  }

 private:
  Database& db_;
  std::unique_lock<std::recursive_mutex> lk_;
  bool open_ = false;
};

}  // namespace zse
