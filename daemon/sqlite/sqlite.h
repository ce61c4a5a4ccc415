// The daemon's only road to its databases: a thin layer over the SQLite
// library that turns result codes into error values, binds arguments by
// their C++ type and reads result columns into typed destinations.
//
//   auto [conn, e] = sqlite::Open(path);          // "" = private temporary db
//   e = conn->Exec("INSERT INTO t(a, b) VALUES(?, ?)", name, size);
//
//   auto [st, e] = conn->Prepare("SELECT a, b FROM t WHERE c > ?");
//   if (e) return e;
//   sqlite::Finalizer fin(st);                    // finalize on every path
//   if ((e = st.Query(min))) return e;
//   std::string a; int64_t b;
//   while (!(e = st.NextRow(&a, &b))) { ... }
//   if (e != sqlite::Done()) return e;
//
// Connections are opened in serialized mode, so one Conn may be used from
// several threads; the binding takes no lock itself. Work of several
// statements that must not interleave is serialized by the owner's mutex.
//
// Arguments (Query, Exec) bind by type:
//   int / int32_t                 -> integer (32-bit)
//   long / long long / int64_t    -> integer (64-bit)
//   bool                          -> 1 or 0
//   double                        -> real
//   std::string, std::string_view, const char*, string literals -> text
//   sqlite::Blob, std::vector<uint8_t>, std::span<const uint8_t> -> blob
// Text and blobs are copied by the library when bound, so temporaries are
// fine. Any other type (unsigned integers included) prints a complaint to
// standard output and fails with io::InvalidArgument().
//
// Destinations (Scan, NextRow) are pointers:
//   std::string*   text copy; NULL gives ""
//   bool*          true exactly when the column's text is "1"
//   int32_t*       decimal parse as signed 32-bit (NULL fails)
//   int64_t* / long long*   decimal parse as signed 64-bit (NULL fails)
//   double*        parse as double (NULL fails)
//   sqlite::Blob*  a view of the column's bytes, valid only until the
//                  statement steps again, is reset or finalized
//   std::vector<uint8_t>*   a copy of the column's bytes
// Any other pointer type fails with "unsupported type in Scan: <type>".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// SQLite result codes as error values. Text from the binding's table,
// "errno %d" for codes it does not list.
extern const err::Domain kErrnoDomain;
err::Error Errno(int32_t code);
std::string ErrnoText(int32_t code);

// The two step results as error values: Row (100) and Done (101), the end of
// rows every reader compares against.
const err::Error& Row();
const err::Error& Done();

// A read-only view of blob bytes.
using Blob = std::span<const uint8_t>;

namespace detail {

// One bound argument, type-erased.
struct Arg {
  enum Kind { kInvalid, kInt, kInt64, kBool, kDouble, kText, kBlob } kind = kInvalid;
  int64_t i = 0;
  double d = 0;
  const void* p = nullptr;
  size_t n = 0;
};

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cv_t<T>;
  Arg a;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::kBool;
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && sizeof(U) == 4) {
    a.kind = Arg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && sizeof(U) == 8) {
    a.kind = Arg::kInt64;
    a.i = v;
  } else if constexpr (std::is_same_v<U, double>) {
    a.kind = Arg::kDouble;
    a.d = v;
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    a.kind = Arg::kText;
    a.p = v.data();
    a.n = v.size();
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    a.kind = Arg::kText;
    a.p = v;
    a.n = v ? std::char_traits<char>::length(v) : 0;
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    a.kind = Arg::kText;
    a.p = v;
    a.n = std::char_traits<char>::length(v);
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> || std::is_same_v<U, Blob> ||
                       std::is_same_v<U, std::span<uint8_t>>) {
    a.kind = Arg::kBlob;
    a.p = v.data();
    a.n = v.size();
  }
  return a;
}

// One scan destination, type-erased.
struct Dest {
  enum Kind { kUnsupported, kText, kBool, kInt, kInt64, kDouble, kBlob, kBytes } kind = kUnsupported;
  void* p = nullptr;
  const std::type_info* type = nullptr;
};

template <class T>
Dest MakeDest(T* p) {
  using U = std::remove_cv_t<T>;
  Dest d;
  d.p = const_cast<U*>(p);
  d.type = &typeid(T*);
  if constexpr (std::is_const_v<T>) {
    // Nothing can be stored through a pointer to const.
  } else if constexpr (std::is_same_v<U, std::string>) {
    d.kind = Dest::kText;
  } else if constexpr (std::is_same_v<U, bool>) {
    d.kind = Dest::kBool;
  } else if constexpr (std::is_same_v<U, int32_t>) {
    d.kind = Dest::kInt;
  } else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, long long>) {
    static_assert(sizeof(U) == 8);
    d.kind = Dest::kInt64;
  } else if constexpr (std::is_same_v<U, double>) {
    d.kind = Dest::kDouble;
  } else if constexpr (std::is_same_v<U, Blob>) {
    d.kind = Dest::kBlob;
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
    d.kind = Dest::kBytes;
  }
  return d;
}

struct StmtCache;
class Checkpointer;

}  // namespace detail

// A prepared statement: a plain value whose copies share the handle. Nothing
// finalizes it implicitly: finalize it right after preparing, in a scoped
// clean-up (sqlite::Finalizer), and before its connection closes.
struct Stmt {
  sqlite3_stmt* Impl = nullptr;
  // The connection's idle statements, which Finalize hands the reset handle
  // back to while the connection is open (null: finalized for good).
  std::shared_ptr<detail::StmtCache> Cache;

  // True when the handle is not null.
  bool Good() const { return Impl != nullptr; }

  // Checks the argument count, resets the statement and binds the
  // arguments; does not step.
  template <class... A>
  err::Error Query(const A&... args) {
    std::array<detail::Arg, sizeof...(A)> a = {detail::MakeArg(args)...};
    return QueryArgs(a.data(), a.size());
  }

  // Query, then one step: Done gives success; a row (Errno 100) or any
  // other result is an error.
  template <class... A>
  err::Error Exec(const A&... args) {
    std::array<detail::Arg, sizeof...(A)> a = {detail::MakeArg(args)...};
    return ExecArgs(a.data(), a.size());
  }

  // One step: null when a row is ready, Done() at the end, else the code.
  err::Error Next();

  // Copies the current row into the destinations; their count must equal
  // the column count. Destinations before a failing column keep what was
  // stored.
  template <class... D>
  err::Error Scan(D*... dest) {
    std::array<detail::Dest, sizeof...(D)> d = {detail::MakeDest(dest)...};
    return ScanDests(d.data(), d.size());
  }

  // Next, then Scan on a row; at the end Done() with the destinations
  // untouched.
  template <class... D>
  err::Error NextRow(D*... dest) {
    if (err::Error e = Next()) return e;
    return Scan(dest...);
  }

  // Resets the statement; always succeeds.
  err::Error Reset();
  // Finalizes the statement; the handle (of this copy) becomes null. The
  // result is that of the last step, as sqlite3_finalize gives it.
  err::Error Finalize();

  err::Error QueryArgs(const detail::Arg* args, size_t n);
  err::Error ExecArgs(const detail::Arg* args, size_t n);
  err::Error ScanDests(const detail::Dest* dest, size_t n);
};

// Finalizes a statement when the scope ends (the result is dropped).
class Finalizer {
 public:
  explicit Finalizer(Stmt& st) : st_(st) {}
  Finalizer(const Finalizer&) = delete;
  Finalizer& operator=(const Finalizer&) = delete;
  ~Finalizer() { st_.Finalize(); }

 private:
  Stmt& st_;
};

// A database connection. Made only by Open; owned by whoever opened it
// (tables built on it keep a plain pointer and never close it). The owner
// closes it after finalizing every statement; a connection still open when
// destroyed is closed then.
class Conn {
 public:
  sqlite3* db = nullptr;

  explicit Conn(sqlite3* handle);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Null handle: success, nothing done. A refused close keeps the
  // connection open and usable.
  err::Error Close();

  // Prepares the first statement of `sql`; a failure gives a Stmt whose
  // handle is null. A statement of the same text finalized before is
  // reused: its parse is not repeated.
  std::pair<Stmt, err::Error> Prepare(std::string_view sql);

  // Prepare, Stmt::Exec, Finalize. For statements that yield no rows.
  template <class... A>
  err::Error Exec(std::string_view sql, const A&... args) {
    std::array<detail::Arg, sizeof...(A)> a = {detail::MakeArg(args)...};
    return ExecArgs(sql, a.data(), a.size());
  }

  // Rows changed by the connection's last statement.
  int Changes();

  err::Error BeginTransaction();
  err::Error Commit();
  err::Error Rollback();
  err::Error BusyTimeout(int milliseconds);
  // Puts the database file in write-ahead-log mode, synced at checkpoints
  // only (journal_mode=WAL, synchronous=NORMAL): a commit no longer waits
  // for the disk. After a crash of the process the file holds every
  // committed transaction; a power loss may undo the last few, never leave
  // the file inconsistent. The mode stays with the file; the sync level is
  // the connection's. A file that cannot take a log (an error) keeps its
  // rollback journal and stays usable. The log is copied back into the file
  // (and the disk synced) once it holds kWalCheckpointPages pages not yet
  // copied, by a thread with a connection of its own: the commit that
  // crosses the mark only asks for the copy, so neither it nor the locks
  // its caller holds wait for the copy and its sync. The copy is passive
  // (it never waits for the connection's readers or writers, nor they for
  // it); what a reader still needs is copied by a later round. Should the
  // second connection not open, the crossing commit does the copy itself.
  // Once commits pause for kWalIdle the thread also copies the whole log
  // back and cuts it to nothing, so that a process ending without closing
  // the connection leaves no log for the next open to read through; a
  // transaction or reader still using the log makes it wait for the next
  // pause, never the other way round. With that thread, the connection's
  // statements wait up to 5 s for a lock another connection holds (the
  // thread's takes one for an instant at times) rather than fail as busy.
  static constexpr int kWalCheckpointPages = 4096;
  static constexpr std::chrono::milliseconds kWalIdle{1000};
  err::Error UseWriteAheadLog();
  // One attempt to copy the whole log back and cut it to nothing, waiting
  // at most `wait` for the thread that copies it (see above). Errno(5),
  // busy, when the log is still in use or the wait ran out; Errno(6),
  // locked, when a transaction of this connection is open. The copy is
  // passive; the connection's other users wait at most for the cut (and
  // for what was committed between the two), and none fails by it.
  err::Error TruncateLog(std::chrono::milliseconds wait);
  // Whether a thread of its own copies the log back (see above).
  bool CopiesLogAside() const;
  std::pair<int64_t, err::Error> LastInsertRowId();
  // `name` is put into the statement as it stands: pass only a table name
  // of the program's own, never outside input.
  err::Error DropTable(std::string_view name);

  err::Error ExecArgs(std::string_view sql, const detail::Arg* args, size_t n);

  // Calls `watch` for every row an INSERT, UPDATE or DELETE of this
  // connection changes, with the kind of change and the table's name, and
  // for every rollback of a transaction (an explicit one or one an error
  // caused) with kRollback and "". Not reported: rows a REPLACE conflict
  // removes, a DELETE without WHERE (it empties the table at once), a
  // rollback to a savepoint. The watcher runs on the statement's thread
  // inside the statement and must not use the connection. One watcher per
  // connection: false when another one is set; a null one removes it.
  enum class Change { kInsert, kUpdate, kDelete, kRollback };
  using ChangeWatcher = std::function<void(Change change, std::string_view table)>;
  bool WatchChanges(ChangeWatcher watch);

 private:
  std::shared_ptr<detail::StmtCache> cache_;
  std::unique_ptr<ChangeWatcher> watch_;  // its address is the hooks' argument
  // Declared after the handle's users: closed after the connection, so that
  // the last close of the file copies the log back and removes it.
  std::unique_ptr<detail::Checkpointer> checkpointer_;
};

// Opens (creating when missing) the database at `path` read-write in
// serialized mode. An empty path gives a private temporary database that
// disappears when the connection closes; its rollback journal is kept in
// memory and its file stays locked while the connection is open.
std::pair<std::unique_ptr<Conn>, err::Error> Open(const std::string& path);

}  // namespace sqlite
