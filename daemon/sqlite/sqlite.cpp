#include "daemon/sqlite/sqlite.h"

#include <cxxabi.h>
#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <system_error>

#include "daemon/base/io/io.h"

namespace sqlite {
namespace {

const char* TableText(int32_t code) {
  switch (code) {
    case 1: return "SQL error or missing database";
    case 2: return "Internal logic error in SQLite";
    case 3: return "Access permission denied";
    case 4: return "Callback routine requested an abort";
    case 5: return "The database file is locked";
    case 6: return "A table in the database is locked";
    case 7: return "A malloc() failed";
    case 8: return "Attempt to write a readonly database";
    case 9: return "Operation terminated by sqlite3_interrupt()*/";
    case 10: return "Some kind of disk I/O error occurred";
    case 11: return "The database disk image is malformed";
    case 12: return "NOT USED. Table or record not found";
    case 13: return "Insertion failed because database is full";
    case 14: return "Unable to open the database file";
    case 15: return "NOT USED. Database lock protocol error";
    case 16: return "Database is empty";
    case 17: return "The database schema changed";
    case 18: return "String or BLOB exceeds size limit";
    case 19: return "Abort due to constraint violation";
    case 20: return "Data type mismatch";
    case 21: return "Library used incorrectly";
    case 22: return "Uses OS features not supported on host";
    case 23: return "Authorization denied";
    case 24: return "Auxiliary database format error";
    case 25: return "2nd parameter to sqlite3_bind out of range";
    case 26: return "File opened that is not a database file";
    case 100: return "sqlite3_step() has another row ready";
    case 101: return "sqlite3_step() has finished executing";
    default: return nullptr;
  }
}

const err::Error& NilDatabase() {
  static const err::Error e = err::New("nil sqlite database");
  return e;
}

// Lines the binding prints straight to standard output (not the log).
void Complain(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int my_exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Text and blobs are bound as copies (SQLITE_TRANSIENT): an argument may be a
// temporary that is gone before the statement steps.
int my_bind_text(sqlite3_stmt* st, int i, const void* p, size_t n) {
  return sqlite3_bind_text64(st, i, static_cast<const char*>(p), n, SQLITE_TRANSIENT, SQLITE_UTF8);
}

int my_bind_blob(sqlite3_stmt* st, int i, const void* p, size_t n) {
  // A zero-length blob must still be a blob, not NULL: give SQLite a
  // non-null pointer.
  static const char empty = 0;
  return sqlite3_bind_blob64(st, i, p ? p : &empty, n, SQLITE_TRANSIENT);
}

std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* s = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && s ? s : t.name();
  std::free(s);
  return out;
}

// Parses the whole text as a decimal integer of type T; "" on success,
// else the reason.
template <class T>
std::string ParseInt(std::string_view s, T* out) {
  std::string_view digits = s;
  bool plus = !digits.empty() && digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits[0] == '-')) return "parsing \"" + std::string(s) + "\": invalid syntax";
  T v{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return "parsing \"" + std::string(s) + "\": value out of range";
  if (ec != std::errc() || end != digits.data() + digits.size())
    return "parsing \"" + std::string(s) + "\": invalid syntax";
  *out = v;
  return "";
}

std::string ParseDouble(std::string_view s, double* out) {
  std::string_view t = s;
  bool plus = !t.empty() && t[0] == '+';
  if (plus) t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || (plus && t[0] == '-') || (ec != std::errc() && ec != std::errc::result_out_of_range) || end != t.data() + t.size())
    return "parsing \"" + std::string(s) + "\": invalid syntax";
  if (ec == std::errc::result_out_of_range) return "parsing \"" + std::string(s) + "\": value out of range";
  *out = v;
  return "";
}

}  // namespace

std::string ErrnoText(int32_t code) {
  if (const char* t = TableText(code)) return t;
  return "errno " + std::to_string(code);
}

const err::Domain kErrnoDomain{"sqlite", &ErrnoText};

err::Error Errno(int32_t code) { return err::Coded(kErrnoDomain, code); }

const err::Error& Row() {
  static const err::Error e = Errno(SQLITE_ROW);
  return e;
}

const err::Error& Done() {
  static const err::Error e = Errno(SQLITE_DONE);
  return e;
}

// ---- Stmt ----

err::Error Stmt::QueryArgs(const detail::Arg* args, size_t n) {
  int want = sqlite3_bind_parameter_count(Impl);
  if (static_cast<size_t>(want) != n) {
    Complain("Stmt.Query require arguments: " + std::to_string(want));
    return io::InvalidArgument();
  }
  // The reset's result is that of the last step, which its caller was given
  // already (a refused insert the caller handles, say); the statement is
  // reset all the same and this use is a new one.
  sqlite3_reset(Impl);
  for (size_t i = 0; i < n; i++) {
    const detail::Arg& a = args[i];
    int p = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (a.kind) {
      case detail::Arg::kInt:
      case detail::Arg::kBool:
        rc = sqlite3_bind_int(Impl, p, static_cast<int>(a.i));
        break;
      case detail::Arg::kInt64:
        rc = sqlite3_bind_int64(Impl, p, a.i);
        break;
      case detail::Arg::kDouble:
        rc = sqlite3_bind_double(Impl, p, a.d);
        break;
      case detail::Arg::kText:
        rc = my_bind_text(Impl, p, a.p, a.n);
        break;
      case detail::Arg::kBlob:
        rc = my_bind_blob(Impl, p, a.p, a.n);
        break;
      case detail::Arg::kInvalid:
        Complain("Stmt.Query argument " + std::to_string(i) + " : type is not valid");
        return io::InvalidArgument();
    }
    if (rc != SQLITE_OK) return Errno(rc);
  }
  return nullptr;
}

err::Error Stmt::ExecArgs(const detail::Arg* args, size_t n) {
  if (err::Error e = QueryArgs(args, n)) return e;
  int rc = sqlite3_step(Impl);
  if (rc == SQLITE_DONE) return nullptr;
  return Errno(rc);
}

err::Error Stmt::Next() {
  int rc = sqlite3_step(Impl);
  if (rc == SQLITE_ROW) return nullptr;
  if (rc == SQLITE_DONE) return Done();
  return Errno(rc);
}

err::Error Stmt::ScanDests(const detail::Dest* dest, size_t n) {
  if (static_cast<size_t>(sqlite3_column_count(Impl)) != n) return io::InvalidArgument();
  for (size_t i = 0; i < n; i++) {
    int col = static_cast<int>(i);
    const detail::Dest& d = dest[i];
    // A stored integer is taken as it is: its text form, made by SQLite for
    // the parse below, gives the same value (one out of an int's range still
    // fails there with the parse's message).
    if ((d.kind == detail::Dest::kInt64 || d.kind == detail::Dest::kInt) &&
        sqlite3_column_type(Impl, col) == SQLITE_INTEGER) {
      const sqlite3_int64 v = sqlite3_column_int64(Impl, col);
      if (d.kind == detail::Dest::kInt64) {
        *static_cast<int64_t*>(d.p) = v;
        continue;
      }
      if (v >= INT32_MIN && v <= INT32_MAX) {
        *static_cast<int32_t*>(d.p) = static_cast<int32_t>(v);
        continue;
      }
    }
    int bytes = sqlite3_column_bytes(Impl, col);
    const void* blob = sqlite3_column_blob(Impl, col);
    if (blob == nullptr && bytes > 0) return err::New("got nil blob");
    const char* b = static_cast<const char*>(blob);
    std::string_view text(b ? b : "", b ? static_cast<size_t>(bytes) : 0);
    std::string why;
    switch (d.kind) {
      case detail::Dest::kText:
        static_cast<std::string*>(d.p)->assign(text);
        break;
      case detail::Dest::kBool:
        *static_cast<bool*>(d.p) = text == "1";
        break;
      case detail::Dest::kInt:
        if (!(why = ParseInt(text, static_cast<int32_t*>(d.p))).empty())
          return err::New("arg " + std::to_string(i) + " as int: " + why);
        break;
      case detail::Dest::kInt64:
        if (!(why = ParseInt(text, static_cast<int64_t*>(d.p))).empty())
          return err::New("arg " + std::to_string(i) + " as int64: " + why);
        break;
      case detail::Dest::kDouble:
        if (!(why = ParseDouble(text, static_cast<double*>(d.p))).empty())
          return err::New("arg " + std::to_string(i) + " as float64: " + why);
        break;
      case detail::Dest::kBlob:
        *static_cast<Blob*>(d.p) = Blob(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        break;
      case detail::Dest::kBytes:
        static_cast<std::vector<uint8_t>*>(d.p)->assign(text.begin(), text.end());
        break;
      case detail::Dest::kUnsupported:
        return err::New("unsupported type in Scan: " + TypeName(*d.type));
    }
  }
  return nullptr;
}

err::Error Stmt::Reset() {
  sqlite3_reset(Impl);
  return nullptr;
}

namespace detail {

// Finalized statements of one connection, reset, by their text. Kept while
// the connection is open; a statement in use is never here.
struct StmtCache {
  static constexpr size_t kMax = 256;  // statements kept at most

  std::mutex mu;
  bool open = true;
  size_t size = 0;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;

  // Finalizes every idle statement; `open` says whether more are taken.
  void Clear(bool stayOpen) {
    std::lock_guard lk(mu);
    for (auto& [sql, list] : idle) {
      for (sqlite3_stmt* st : list) sqlite3_finalize(st);
    }
    idle.clear();
    size = 0;
    open = stayOpen;
  }
};

}  // namespace detail

err::Error Stmt::Finalize() {
  std::shared_ptr<detail::StmtCache> cache = std::move(Cache);
  if (cache && Impl != nullptr) {
    // The reset gives what finalizing would: the last step's result.
    int rc = sqlite3_reset(Impl);
    sqlite3_clear_bindings(Impl);
    std::lock_guard lk(cache->mu);
    if (cache->open && cache->size < detail::StmtCache::kMax) {
      cache->idle[sqlite3_sql(Impl)].push_back(Impl);
      cache->size++;
      Impl = nullptr;
      return rc == SQLITE_OK ? err::Error() : Errno(rc);
    }
  }
  int rc = sqlite3_finalize(Impl);
  Impl = nullptr;
  if (rc != SQLITE_OK) return Errno(rc);
  return nullptr;
}

// ---- Checkpointer ----

namespace detail {

// Copies a write-ahead log back into its database file, on a thread and a
// connection of its own, whenever the connection it watches has committed
// `pages` pages more than were copied. A round that met commits made while
// it copied is followed by another soon, until one copies all: only then
// can the next commit start the log again from its top. Commits that go on
// without a pause never let that happen, so once a round has copied a log
// of three times the mark up to its last commits, the next commit copies
// the few made since itself, and the log starts again from its top; should
// the rounds never catch up, the commit that finds the log at four times
// the mark copies it itself, as without the thread, so that the log stays
// bounded. Its mutex guards the counters and flags; the
// watched connection's commits take it briefly, never during a copy.
//
// Once commits pause for `idle`, the log is copied back whole and cut to
// nothing, so that the next open of the file has no log to read through
// (a process that ends without closing its connections leaves the log as
// it stands). The copy is passive; only the cut goes through the watched
// connection, whose transactions it never meets: a transaction open there
// or a reader of another connection still using the log makes the cut
// report busy, and it is tried again after the next pause.
//
// The thread's connection takes the file's write lock for an instant when
// it reads the log's index while a commit rewrites it; the watched
// connection's own statements therefore wait up to kLockWait for a lock
// another connection holds rather than fail, while its cut never waits.
class Checkpointer {
 public:
  // Null when the file cannot be opened a second time.
  static std::unique_ptr<Checkpointer> Watch(sqlite3* watched, int pages, std::chrono::milliseconds idle) {
    const char* file = sqlite3_db_filename(watched, "main");
    if (file == nullptr || *file == '\0') return nullptr;
    sqlite3* own = nullptr;
    // The connection finds the log only when it first reads the file.
    if (sqlite3_open_v2(file, &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        !ReadsLog(own)) {
      sqlite3_close(own);
      return nullptr;
    }
    std::unique_ptr<Checkpointer> c(new Checkpointer(own, watched, pages, idle));
    sqlite3_wal_hook(watched, &Checkpointer::OnCommit, c.get());
    sqlite3_busy_handler(watched, &Checkpointer::OnBusy, c.get());
    return c;
  }

  // The watched connection is closed already or no longer calls the hook.
  ~Checkpointer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    thread_.join();
    sqlite3_close(db_);
  }

  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // The handle the log is cut through; null before the watched connection
  // closes (returns once no cut uses the old one).
  void SetWatched(sqlite3* watched) {
    std::lock_guard lk(cutMu_);
    watched_ = watched;
  }

  // Asks the thread for one copy and cut now and waits at most `wait` for
  // its result (busy when the wait ran out).
  int CutNow(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    const uint64_t ticket = ++asked_;
    cv_.notify_one();
    if (!answeredCv_.wait_for(lk, wait, [&] { return answered_ >= ticket; })) return SQLITE_BUSY;
    return answer_;
  }

 private:
  static bool ReadsLog(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr) != SQLITE_OK) return false;
    const bool wal = sqlite3_step(st) == SQLITE_ROW &&
                     std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "wal";
    sqlite3_finalize(st);
    return wal;
  }

  Checkpointer(sqlite3* db, sqlite3* watched, int pages, std::chrono::milliseconds idle)
      : db_(db), pages_(pages), idle_(idle), watched_(watched), next_(pages) {
    thread_ = std::thread([this] { loop(); });
  }

  // Called by each commit of the watched connection with the log's size in
  // pages; a log smaller than the last one was restarted from its top.
  static int OnCommit(void* self, sqlite3* watched, const char* name, int logPages) {
    auto* c = static_cast<Checkpointer*>(self);
    {
      std::lock_guard lk(c->mu_);
      c->commits_++;
      if (!c->dirty_) {
        c->dirty_ = true;
        c->cv_.notify_one();
      }
      if (logPages < c->seen_) {
        c->next_ = c->pages_;
        c->caughtUp_ = false;
      }
      c->seen_ = logPages;
      const bool copyHere = c->caughtUp_ || logPages >= kBound * c->pages_;
      c->caughtUp_ = false;
      if (!copyHere) {
        if (logPages >= c->next_ && !c->due_) {
          c->due_ = true;
          c->cv_.notify_one();
        }
        return SQLITE_OK;
      }
    }
    sqlite3_wal_checkpoint_v2(watched, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }

  // Called by the watched connection when a lock it needs is held: true to
  // try again after a short sleep, for kLockWait in all; never for the cut.
  static int OnBusy(void* self, int tries) {
    auto* c = static_cast<Checkpointer*>(self);
    if (c->cutting_.load(std::memory_order_relaxed)) return 0;
    constexpr int kShortTries = 10;  // of 1 ms, then 10 ms each
    if (tries >= kShortTries + (kLockWait.count() - kShortTries) / 10) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(tries < kShortTries ? 1 : 10));
    return 1;
  }

  // Copies the whole log back without waiting for anyone, then cuts it
  // through the watched connection; SQLITE_BUSY when a reader still needs
  // part of it.
  int cut() {
    int log = 0, copied = 0;
    if (int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied); rc != SQLITE_OK)
      return rc;
    if (copied < log) return SQLITE_BUSY;
    std::lock_guard lk(cutMu_);
    if (watched_ == nullptr) return SQLITE_MISUSE;
    // What holds a lock the cut needs makes it return at once: the busy
    // handler declines while cutting_ is set, and the watched connection
    // runs nothing else meanwhile (its calls are serialized).
    cutting_.store(true, std::memory_order_relaxed);
    const int rc = sqlite3_wal_checkpoint_v2(watched_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    cutting_.store(false, std::memory_order_relaxed);
    return rc;
  }

  // With mu_ held; returns with it held.
  int cutOutsideLock(std::unique_lock<std::mutex>& lk) {
    const uint64_t commits = commits_;
    lk.unlock();
    const int rc = cut();
    lk.lock();
    if (rc == SQLITE_OK && commits_ == commits) dirty_ = false;
    return rc;
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (stop_) return;
      if (due_) {
        lk.unlock();
        int log = 0, copied = 0;
        const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        lk.lock();
        due_ = false;
        if (rc != SQLITE_OK) {
          next_ = seen_ + pages_;  // tried again once as much more is written
        } else if (seen_ >= log) {  // the log was not restarted meanwhile
          next_ = copied < log ? seen_ + pages_ / kCatchUp : copied + pages_;
          caughtUp_ = copied >= log && log >= (kBound - 1) * pages_;
        }
        continue;
      }
      if (answered_ < asked_) {
        const uint64_t ticket = asked_;
        answer_ = cutOutsideLock(lk);
        answered_ = ticket;
        answeredCv_.notify_all();
        continue;
      }
      if (dirty_) {
        const uint64_t commits = commits_;
        if (!cv_.wait_for(lk, idle_, [&] { return stop_ || due_ || answered_ < asked_ || commits_ != commits; }))
          cutOutsideLock(lk);  // busy: tried again after the next pause
        continue;
      }
      cv_.wait(lk, [&] { return stop_ || due_ || answered_ < asked_ || dirty_; });
    }
  }

  static constexpr int kBound = 4;    // log size, in marks, copied by the commit itself
  static constexpr int kCatchUp = 8;  // a round catching up follows this part of a mark later
  static constexpr std::chrono::milliseconds kLockWait{5000};

  sqlite3* const db_;
  const int pages_;
  const std::chrono::milliseconds idle_;
  std::mutex cutMu_;  // guards watched_; never taken with mu_ held
  sqlite3* watched_;
  std::atomic<bool> cutting_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable answeredCv_;
  int next_;      // the log's size at which a copy is due
  int seen_ = 0;  // the log's size at the last commit
  bool due_ = false;
  bool caughtUp_ = false;    // a long log was copied up to its last commits
  bool dirty_ = false;       // committed since the log was last cut
  uint64_t commits_ = 0;     // commits seen, to tell a pause
  uint64_t asked_ = 0;       // cuts asked for by CutNow
  uint64_t answered_ = 0;    // the last of them answered
  int answer_ = SQLITE_OK;   // its result
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace detail

// ---- Conn ----

Conn::Conn(sqlite3* handle) : db(handle), cache_(std::make_shared<detail::StmtCache>()) {}

Conn::~Conn() {
  cache_->Clear(false);
  if (checkpointer_) checkpointer_->SetWatched(nullptr);
  if (db != nullptr) sqlite3_close(db);
}

err::Error Conn::Close() {
  if (db == nullptr) return nullptr;
  cache_->Clear(false);
  if (checkpointer_) checkpointer_->SetWatched(nullptr);
  int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) {
    db = nullptr;
    checkpointer_.reset();
    return nullptr;
  }
  cache_->Clear(true);  // still open: statements may be kept again
  if (checkpointer_) checkpointer_->SetWatched(db);
  if (rc == SQLITE_MISUSE) return Errno(rc);
  return err::New(ErrnoText(rc) + ": " + sqlite3_errmsg(db));
}

std::pair<Stmt, err::Error> Conn::Prepare(std::string_view sql) {
  if (db == nullptr) return {Stmt{}, NilDatabase()};
  Stmt st;
  {
    std::lock_guard lk(cache_->mu);
    auto it = cache_->idle.find(std::string(sql));
    if (it != cache_->idle.end() && !it->second.empty()) {
      st.Impl = it->second.back();
      it->second.pop_back();
      cache_->size--;
      st.Cache = cache_;
      return {st, nullptr};
    }
  }
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st.Impl, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st.Impl);
    return {Stmt{}, Errno(rc)};
  }
  // Kept for reuse only when the statement is the whole text: the cache
  // finds it again by its text.
  if (st.Impl != nullptr && tail == sql.data() + sql.size()) st.Cache = cache_;
  return {st, nullptr};
}

err::Error Conn::ExecArgs(std::string_view sql, const detail::Arg* args, size_t n) {
  auto [st, e] = Prepare(sql);
  if (e) return e;
  Finalizer fin(st);
  return st.ExecArgs(args, n);
}

int Conn::Changes() { return db ? sqlite3_changes(db) : 0; }

namespace {
err::Error ExecFixed(sqlite3* db, const char* sql) {
  if (db == nullptr) return NilDatabase();
  int rc = my_exec(db, sql);
  return rc == SQLITE_OK ? err::Error() : Errno(rc);
}

// The library counts every allocation of every connection under one
// process-wide mutex, for statistics and heap limits nothing here uses;
// with several threads each on its own connection that mutex is contended
// on nearly every statement. The counting can only be turned off before the
// library initialises: this runs once, before the process's first open. If
// something else initialised the library first, the counting stays on and
// nothing else changes.
void StopAllocationCounting() {
  static const bool once = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)once;
}
}  // namespace

// Through the statement cache: made once, not parsed for every transaction.
err::Error Conn::BeginTransaction() { return Exec("BEGIN TRANSACTION"); }
err::Error Conn::Commit() { return Exec("COMMIT"); }
err::Error Conn::Rollback() { return Exec("ROLLBACK"); }

err::Error Conn::BusyTimeout(int milliseconds) {
  if (db == nullptr) return NilDatabase();
  int rc = sqlite3_busy_timeout(db, milliseconds);
  return rc == SQLITE_OK ? err::Error() : Errno(rc);
}

err::Error Conn::UseWriteAheadLog() {
  std::string mode;
  {
    auto [st, e] = Prepare("PRAGMA journal_mode=WAL");
    if (e) return e;
    // Finalized before a second connection reads the file.
    Finalizer fin(st);
    if ((e = st.Query())) return e;
    if ((e = st.NextRow(&mode))) return e;
  }
  if (mode != "wal") return err::New("journal mode stays " + mode);
  if (!checkpointer_) {
    if (int rc = sqlite3_wal_autocheckpoint(db, kWalCheckpointPages); rc != SQLITE_OK) return Errno(rc);
    // Takes the place of the automatic copy when it can.
    checkpointer_ = detail::Checkpointer::Watch(db, kWalCheckpointPages, kWalIdle);
  }
  return ExecFixed(db, "PRAGMA synchronous=NORMAL");
}

err::Error Conn::TruncateLog(std::chrono::milliseconds wait) {
  if (db == nullptr) return NilDatabase();
  const int rc = checkpointer_ ? checkpointer_->CutNow(wait)
                               : sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  return rc == SQLITE_OK ? err::Error() : Errno(rc);
}

bool Conn::CopiesLogAside() const { return checkpointer_ != nullptr; }

bool Conn::WatchChanges(ChangeWatcher watch) {
  if (db == nullptr || (watch && watch_)) return false;
  if (!watch) {
    sqlite3_update_hook(db, nullptr, nullptr);
    sqlite3_rollback_hook(db, nullptr, nullptr);
    watch_.reset();
    return true;
  }
  watch_ = std::make_unique<ChangeWatcher>(std::move(watch));
  sqlite3_update_hook(
      db,
      [](void* w, int op, const char*, const char* table, sqlite3_int64) {
        const Change c = op == SQLITE_INSERT ? Change::kInsert
                         : op == SQLITE_DELETE ? Change::kDelete
                                               : Change::kUpdate;
        (*static_cast<ChangeWatcher*>(w))(c, table);
      },
      watch_.get());
  sqlite3_rollback_hook(
      db, [](void* w) { (*static_cast<ChangeWatcher*>(w))(Change::kRollback, ""); }, watch_.get());
  return true;
}

std::pair<int64_t, err::Error> Conn::LastInsertRowId() {
  auto [st, e] = Prepare("SELECT LAST_INSERT_ROWID()");
  if (e) return {0, e};
  Finalizer fin(st);
  if ((e = st.Query())) return {0, e};
  int64_t id = 0;
  if ((e = st.NextRow(&id))) return {0, e};
  return {id, nullptr};
}

err::Error Conn::DropTable(std::string_view name) {
  return Exec("DROP TABLE IF EXISTS " + std::string(name));
}

std::pair<std::unique_ptr<Conn>, err::Error> Open(const std::string& path) {
  if (sqlite3_threadsafe() == 0) return {nullptr, err::New("sqlite library was not compiled for thread-safe operation")};
  StopAllocationCounting();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // The library usually hands out a handle even on failure; release it.
    sqlite3_close(db);
    return {nullptr, Errno(rc)};
  }
  if (db == nullptr) return {nullptr, err::New("sqlite succeeded without returning a database")};
  auto conn = std::make_unique<Conn>(db);
  if (path.empty()) {
    // No other connection ever opens a private temporary database and a
    // crash loses it whole: its rollback journal stays in memory (a
    // rollback still undoes a transaction) and its file lock is taken once,
    // so that a commit is neither a journal file's writes and truncation nor
    // a lock and unlock of the file.
    if (err::Error e = ExecFixed(db, "PRAGMA journal_mode=MEMORY")) return {nullptr, e};
    if (err::Error e = ExecFixed(db, "PRAGMA locking_mode=EXCLUSIVE")) return {nullptr, e};
  }
  return {std::move(conn), nullptr};
}

}  // namespace sqlite
