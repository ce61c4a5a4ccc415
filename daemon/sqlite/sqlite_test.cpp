#include "daemon/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/base/io/io.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::unique_ptr<sqlite::Conn> OpenTemp() {
  auto [conn, e] = sqlite::Open("");
  EXPECT_FALSE(e) << e;
  return std::move(conn);
}

// The size of the file at `p`; 0 when there is none.
uintmax_t FileSizeOrZero(const std::string& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? uintmax_t{0} : n;
}

// Polls `cond` until it holds or 20 s have passed; returns its last value.
template <class Cond>
bool WaitFor(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cond();
}

// Runs "SELECT <expr>" and scans its one column into a T that starts as `init`.
template <class T>
std::pair<T, err::Error> ScanOne(sqlite::Conn& c, const std::string& expr, T init) {
  auto [st, e] = c.Prepare("SELECT " + expr);
  EXPECT_FALSE(e) << expr << ": " << e;
  sqlite::Finalizer fin(st);
  EXPECT_FALSE(st.Query());
  T v = init;
  e = st.NextRow(&v);
  return {v, e};
}

TEST(SqliteErrno, TextsAndIdentity) {
  struct Case {
    int32_t code;
    const char* text;
  } cases[] = {
      {1, "SQL error or missing database"},
      {9, "Operation terminated by sqlite3_interrupt()*/"},
      {26, "File opened that is not a database file"},
      {100, "sqlite3_step() has another row ready"},
      {101, "sqlite3_step() has finished executing"},
      {0, "errno 0"},
      {27, "errno 27"},
      {-3, "errno -3"},
  };
  for (const Case& c : cases) EXPECT_EQ(sqlite::Errno(c.code).Text(), c.text) << c.code;
  EXPECT_EQ(sqlite::Done(), sqlite::Errno(101));
  EXPECT_EQ(sqlite::Row(), sqlite::Errno(100));
  EXPECT_NE(sqlite::Done(), sqlite::Row());
  EXPECT_EQ(sqlite::Errno(5).CodeIn(sqlite::kErrnoDomain), 5);
}

TEST(SqliteScan, ColumnIntoEachDestinationType) {
  auto c = OpenTemp();
  struct TextCase {
    const char* expr;
    const char* want;
  } texts[] = {{"NULL", ""}, {"'abc'", "abc"}, {"42", "42"}, {"1.5", "1.5"}, {"''", ""}};
  for (const TextCase& t : texts) {
    auto [v, e] = ScanOne<std::string>(*c, t.expr, "old");
    EXPECT_FALSE(e) << t.expr << ": " << e;
    EXPECT_EQ(v, t.want) << t.expr;
  }

  struct FlagCase {
    const char* expr;
    bool want;
  } flags[] = {{"'1'", true}, {"1", true}, {"NULL", false}, {"'0'", false},
               {"'true'", false}, {"'01'", false}, {"2", false}};
  for (const FlagCase& f : flags) {
    auto [v, e] = ScanOne<bool>(*c, f.expr, !f.want);
    EXPECT_FALSE(e) << f.expr << ": " << e;
    EXPECT_EQ(v, f.want) << f.expr;
  }

  // Integers: "" in `fails` means success with `want`.
  struct IntCase {
    const char* expr;
    int64_t want;
    const char* fails32;
    const char* fails64;
  } ints[] = {
      {"0", 0, "", ""},
      {"-2147483648", -2147483648LL, "", ""},
      {"2147483647", 2147483647, "", ""},
      {"-2147483649", -2147483649LL, "arg 0 as int: ", ""},
      {"4294967296", 4294967296LL, "arg 0 as int: ", ""},
      {"9223372036854775807", INT64_MAX, "arg 0 as int: ", ""},
      {"'+7'", 7, "", ""},
      {"NULL", 0, "arg 0 as int: ", "arg 0 as int64: "},
      {"''", 0, "arg 0 as int: ", "arg 0 as int64: "},
      {"'12abc'", 0, "arg 0 as int: ", "arg 0 as int64: "},
      {"1.5", 0, "arg 0 as int: ", "arg 0 as int64: "},
  };
  for (const IntCase& t : ints) {
    auto [v32, e32] = ScanOne<int32_t>(*c, t.expr, 99);
    if (*t.fails32) {
      ASSERT_TRUE(e32) << t.expr;
      EXPECT_EQ(e32.Text().rfind(t.fails32, 0), 0u) << e32;
      EXPECT_EQ(v32, 99) << t.expr;
    } else {
      EXPECT_FALSE(e32) << t.expr << ": " << e32;
      EXPECT_EQ(v32, t.want) << t.expr;
    }
    auto [v64, e64] = ScanOne<int64_t>(*c, t.expr, 99);
    if (*t.fails64) {
      ASSERT_TRUE(e64) << t.expr;
      EXPECT_EQ(e64.Text().rfind(t.fails64, 0), 0u) << e64;
    } else {
      EXPECT_FALSE(e64) << t.expr << ": " << e64;
      EXPECT_EQ(v64, t.want) << t.expr;
    }
  }

  auto [d, de] = ScanOne<double>(*c, "1.5", 0.0);
  EXPECT_FALSE(de);
  EXPECT_EQ(d, 1.5);
  auto [dn, dne] = ScanOne<double>(*c, "NULL", 0.0);
  ASSERT_TRUE(dne);
  EXPECT_EQ(dne.Text().rfind("arg 0 as float64: ", 0), 0u) << dne;

  auto [bytes, be] = ScanOne<std::vector<uint8_t>>(*c, "X'00FF10'", {});
  EXPECT_FALSE(be);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0xFF, 0x10}));
}

TEST(SqliteScan, BlobViewCountsAndUnsupportedTypes) {
  auto c = OpenTemp();
  auto [st, e] = c->Prepare("SELECT X'0102', 'a', NULL");
  ASSERT_FALSE(e);
  sqlite::Finalizer fin(st);
  ASSERT_FALSE(st.Query());
  ASSERT_FALSE(st.Next());

  sqlite::Blob view;
  std::string s;
  int32_t n = 5;
  // Wrong destination count: nothing stored, nothing printed.
  EXPECT_EQ(st.Scan(&view, &s), io::InvalidArgument());
  EXPECT_TRUE(s.empty());
  // A failing column keeps what earlier columns stored.
  err::Error se = st.Scan(&view, &s, &n);
  ASSERT_TRUE(se);
  EXPECT_EQ(se.Text().rfind("arg 2 as int: ", 0), 0u) << se;
  EXPECT_EQ(s, "a");
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0], 1);
  EXPECT_EQ(view[1], 2);
  EXPECT_EQ(n, 5);

  float f = 0;
  EXPECT_EQ(st.Scan(&view, &s, &f).Text(), "unsupported type in Scan: float*");
}

TEST(SqliteStmt, StepResults) {
  auto c = OpenTemp();
  err::Error e = c->Exec("SELECT 1");
  EXPECT_EQ(e, sqlite::Errno(100));
  EXPECT_EQ(e.Text(), "sqlite3_step() has another row ready");

  ASSERT_FALSE(c->Exec("CREATE TABLE t(a TEXT, b INTEGER)"));
  ASSERT_FALSE(c->Exec("INSERT INTO t VALUES(?, ?)", "x", 1));
  auto [st, pe] = c->Prepare("SELECT a, b FROM t");
  ASSERT_FALSE(pe);
  sqlite::Finalizer fin(st);
  ASSERT_FALSE(st.Query());
  std::string a;
  int64_t b = 0;
  ASSERT_FALSE(st.NextRow(&a, &b));
  EXPECT_EQ(a, "x");
  EXPECT_EQ(b, 1);
  a = "kept";
  b = 7;
  EXPECT_EQ(st.NextRow(&a, &b), sqlite::Done());
  EXPECT_EQ(a, "kept");
  EXPECT_EQ(b, 7);
  // Query resets: the same statement reads again from the start.
  ASSERT_FALSE(st.Query());
  EXPECT_FALSE(st.NextRow(&a, &b));
  EXPECT_EQ(a, "x");
}

TEST(SqliteStmt, BadArgumentsComplainOnStdout) {
  auto c = OpenTemp();
  ASSERT_FALSE(c->Exec("CREATE TABLE t(a, b, c)"));
  auto [st, e] = c->Prepare("INSERT INTO t VALUES(?, ?, ?)");
  ASSERT_FALSE(e);
  sqlite::Finalizer fin(st);

  CaptureStdout();
  err::Error qe = st.Query(1, 2);
  EXPECT_EQ(GetCapturedStdout(), "Stmt.Query require arguments: 3\n");
  EXPECT_EQ(qe, io::InvalidArgument());

  CaptureStdout();
  qe = st.Exec(1, 2u, 3);
  EXPECT_EQ(GetCapturedStdout(), "Stmt.Query argument 1 : type is not valid\n");
  EXPECT_EQ(qe, io::InvalidArgument());
  EXPECT_NE(qe, sqlite::Errno(21));

  CaptureStdout();
  EXPECT_FALSE(st.Exec(int64_t{1} << 40, true, 2.5));
  EXPECT_EQ(GetCapturedStdout(), "");
  int64_t a = 0;
  bool b = false;
  double d = 0;
  auto [rd, re] = c->Prepare("SELECT a, b, c FROM t");
  ASSERT_FALSE(re);
  sqlite::Finalizer fin2(rd);
  ASSERT_FALSE(rd.Query());
  ASSERT_FALSE(rd.NextRow(&a, &b, &d));
  EXPECT_EQ(a, int64_t{1} << 40);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 2.5);
}

// A statement kept for many rows goes on after a row the table refused:
// the refusal is that step's result only, not the next use's, and it prints
// nothing (the caller handles it).
TEST(SqliteStmt, HeldStatementGoesOnAfterARefusedRow) {
  auto c = OpenTemp();
  ASSERT_FALSE(c->Exec("CREATE TABLE t(k UNIQUE, v)"));
  auto [st, e] = c->Prepare("INSERT INTO t VALUES(?, ?)");
  ASSERT_FALSE(e);
  sqlite::Finalizer fin(st);
  CaptureStdout();
  EXPECT_FALSE(st.Exec(1, "a"));
  EXPECT_EQ(st.Exec(1, "b").CodeIn(sqlite::kErrnoDomain), SQLITE_CONSTRAINT);
  EXPECT_FALSE(st.Exec(2, "c"));
  EXPECT_EQ(st.Exec(2, "d").CodeIn(sqlite::kErrnoDomain), SQLITE_CONSTRAINT);
  EXPECT_EQ(st.Exec(1, "e").CodeIn(sqlite::kErrnoDomain), SQLITE_CONSTRAINT);
  EXPECT_FALSE(st.Exec(3, "f"));
  EXPECT_EQ(GetCapturedStdout(), "");
  auto [n, ne] = ScanOne<int64_t>(*c, "COUNT(*) FROM t", 0);
  EXPECT_EQ(n, 3);
}

TEST(SqliteStmt, BoundTemporaryIsCopied) {
  auto c = OpenTemp();
  auto [st, e] = c->Prepare("SELECT ?, ?");
  ASSERT_FALSE(e);
  sqlite::Finalizer fin(st);
  // Both arguments die at the end of the full expression, before the step.
  ASSERT_FALSE(st.Query(std::string(200, 'q'), std::vector<uint8_t>(64, 0xAB)));
  std::vector<std::string> clobber(64, std::string(200, 'z'));
  std::string text;
  std::vector<uint8_t> blob;
  ASSERT_FALSE(st.NextRow(&text, &blob));
  EXPECT_EQ(text, std::string(200, 'q'));
  EXPECT_EQ(blob, std::vector<uint8_t>(64, 0xAB));
}

TEST(SqliteConn, TransactionsChangesAndHelpers) {
  auto c = OpenTemp();
  ASSERT_FALSE(c->BusyTimeout(100));
  ASSERT_FALSE(c->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_FALSE(c->BeginTransaction());
  ASSERT_FALSE(c->Exec("INSERT INTO t(v) VALUES(?)", std::string_view("gone")));
  ASSERT_FALSE(c->Rollback());
  ASSERT_FALSE(c->BeginTransaction());
  ASSERT_FALSE(c->Exec("INSERT INTO t(v) VALUES(?)", std::string("kept")));
  ASSERT_FALSE(c->Exec("INSERT INTO t(v) VALUES(?)", "also"));
  ASSERT_FALSE(c->Commit());
  auto [id, ie] = c->LastInsertRowId();
  EXPECT_FALSE(ie);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(c->Commit(), sqlite::Errno(1));  // no transaction is open

  ASSERT_FALSE(c->Exec("UPDATE t SET v = 'x'"));
  EXPECT_EQ(c->Changes(), 2);

  ASSERT_FALSE(c->DropTable("t"));
  ASSERT_FALSE(c->DropTable("t"));
  EXPECT_EQ(c->Exec("SELECT * FROM t"), sqlite::Errno(1));  // prepare fails
  auto [bad, be] = c->Prepare("SELEC nonsense");
  EXPECT_EQ(be, sqlite::Errno(1));
  EXPECT_FALSE(bad.Good());
}

TEST(SqliteConn, OpenCloseAndPersistence) {
  char tmpl[] = "/tmp/sqlite_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  std::string path = (dir / "a.db").string();
  {
    auto [c, e] = sqlite::Open(path);
    ASSERT_FALSE(e) << e;
    ASSERT_FALSE(c->Exec("CREATE TABLE t(v)"));
    ASSERT_FALSE(c->Exec("INSERT INTO t VALUES(?)", 7));

    // A close refused for an open statement keeps the connection usable.
    auto [st, pe] = c->Prepare("SELECT v FROM t");
    ASSERT_FALSE(pe);
    err::Error ce = c->Close();
    ASSERT_TRUE(ce);
    EXPECT_EQ(ce.Text().rfind("The database file is locked: ", 0), 0u) << ce;
    ASSERT_FALSE(st.Query());
    int32_t v = 0;
    ASSERT_FALSE(st.NextRow(&v));
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(st.Finalize());
    EXPECT_FALSE(st.Good());

    EXPECT_FALSE(c->Close());
    EXPECT_EQ(c->db, nullptr);
    EXPECT_FALSE(c->Close());  // twice: nothing done
    EXPECT_EQ(c->Prepare("SELECT 1").second.Text(), "nil sqlite database");
    EXPECT_EQ(c->Exec("SELECT 1").Text(), "nil sqlite database");
    EXPECT_EQ(c->BeginTransaction().Text(), "nil sqlite database");
  }
  {
    auto [c, e] = sqlite::Open(path);
    ASSERT_FALSE(e);
    auto [st, pe] = c->Prepare("SELECT v FROM t");
    ASSERT_FALSE(pe);
    sqlite::Finalizer fin(st);
    ASSERT_FALSE(st.Query());
    int32_t v = 0;
    ASSERT_FALSE(st.NextRow(&v));
    EXPECT_EQ(v, 7);
  }
  auto [missing, me] = sqlite::Open((dir / "no" / "such.db").string());
  EXPECT_EQ(me, sqlite::Errno(14));
  EXPECT_EQ(missing, nullptr);
  std::filesystem::remove_all(dir);
}

TEST(SqliteConn, WriteAheadLogKeepsCommitsOfAProcessThatDied) {
  char tmpl[] = "/tmp/sqlite_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  std::string path = (dir / "a.db").string();
  // The child commits row by row, leaves one transaction open and dies
  // without closing: the committed rows live only in the log then.
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    auto [c, e] = sqlite::Open(path);
    bool ok = !e && !c->UseWriteAheadLog() && !c->Exec("CREATE TABLE t(v)");
    for (int i = 0; ok && i < 50; i++) ok = !c->Exec("INSERT INTO t VALUES(?)", i);
    ok = ok && !c->BeginTransaction() && !c->Exec("INSERT INTO t VALUES(?)", 1000);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));

  auto [c, e] = sqlite::Open(path);
  ASSERT_FALSE(e) << e;
  {
    auto [st, pe] = c->Prepare("PRAGMA journal_mode");
    ASSERT_FALSE(pe) << pe;
    sqlite::Finalizer fin(st);
    ASSERT_FALSE(st.Query());
    std::string mode;
    EXPECT_FALSE(st.NextRow(&mode));
    EXPECT_EQ(mode, "wal");  // the mode stays with the file
  }
  // Every committed row, and nothing of the transaction left open.
  auto [sum, se] = ScanOne<int64_t>(*c, "COUNT(*) * 1000000 + SUM(v) FROM t", 0);
  EXPECT_FALSE(se) << se;
  EXPECT_EQ(sum, 50 * 1000000 + 49 * 50 / 2);
  EXPECT_FALSE(c->UseWriteAheadLog());
  EXPECT_FALSE(c->Close());

  // A database that cannot keep a log says so and stays usable.
  auto t = OpenTemp();
  err::Error te = t->UseWriteAheadLog();
  EXPECT_TRUE(te);
  EXPECT_FALSE(t->CopiesLogAside());
  EXPECT_FALSE(t->Exec("CREATE TABLE t(v)"));
  std::filesystem::remove_all(dir);
}

// The log's checkpoint sequence number (its header's bytes 12 to 15), which
// grows each time the log starts again from its top; 0 without a log.
uint32_t LogRestarts(const std::string& db) {
  FILE* f = fopen((db + "-wal").c_str(), "rb");
  if (f == nullptr) return 0;
  unsigned char b[4] = {};
  const bool ok = fseek(f, 12, SEEK_SET) == 0 && fread(b, 1, 4, f) == 4;
  fclose(f);
  return ok ? (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]) : 0;
}

// A database file of its own in a fresh folder, in write-ahead-log mode
// with the thread that copies the log back; the folder goes at the end.
class SqliteLog : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sqlite_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "a.db").string();
    auto [c, e] = sqlite::Open(path_);
    ASSERT_FALSE(e) << e;
    c_ = std::move(c);
    ASSERT_FALSE(c_->UseWriteAheadLog());
    ASSERT_TRUE(c_->CopiesLogAside());
  }
  void TearDown() override {
    c_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<sqlite::Conn> c_;
};

TEST_F(SqliteLog, IsCopiedBackWhileCommitsGoOn) {
  EXPECT_FALSE(c_->UseWriteAheadLog());  // a second call changes nothing
  ASSERT_FALSE(c_->Exec("CREATE TABLE t(v BLOB)"));
  int64_t rows = 0;
  auto insert = [&] {
    err::Error ie = c_->Exec("INSERT INTO t VALUES(zeroblob(3000))");
    rows++;
    return ie;
  };
  // A row a page, one commit each: the log crosses the copying mark once
  // and a half, and the rows reach the file itself with no further commit
  // or close.
  constexpr int kRows = sqlite::Conn::kWalCheckpointPages * 3 / 2;
  for (int i = 0; i < kRows; i++) ASSERT_FALSE(insert()) << "row " << rows;
  EXPECT_TRUE(WaitFor([&] { return FileSizeOrZero(path_) >= uintmax_t{3000} * kRows; })) << FileSizeOrZero(path_);

  // Commits that go on without a pause let the log start again from its
  // top rather than grow by every page ever committed. How many that takes
  // depends on how long a copy and its sync take here; commits never wait
  // for them.
  const uint32_t restarts = LogRestarts(path_);
  bool restarted = false;
  for (int i = 0; i < 40 * kRows && !restarted; i++) {
    ASSERT_FALSE(insert()) << "row " << rows;
    restarted = i % 64 == 63 && LogRestarts(path_) != restarts;
  }
  EXPECT_TRUE(restarted) << rows;
  // The last connection to close copies the rest back and removes the log.
  EXPECT_FALSE(c_->Close());
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
  auto [again, ae] = sqlite::Open(path_);
  ASSERT_FALSE(ae) << ae;
  auto [n, ne] = ScanOne<int64_t>(*again, "COUNT(*) FROM t", 0);
  EXPECT_FALSE(ne) << ne;
  EXPECT_EQ(n, rows);
  EXPECT_FALSE(again->Close());
}

// The thread that copies the log back reads the log's index through a
// connection of its own, and takes the file's write lock for an instant
// when a commit rewrites the index meanwhile. A commit that meets a lock
// held so waits for it rather than fail with "locked".
TEST_F(SqliteLog, CommitsWaitForALockHeldByAnotherConnection) {
  ASSERT_FALSE(c_->Exec("CREATE TABLE t(v)"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The other connection lets go once the commit below has begun to wait.
  std::atomic<bool> started{false};
  std::thread holder([&] {
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  started = true;
  const auto t0 = std::chrono::steady_clock::now();
  err::Error ie = c_->Exec("INSERT INTO t VALUES(1)");
  const auto waited = std::chrono::steady_clock::now() - t0;
  holder.join();
  EXPECT_FALSE(ie) << ie;
  EXPECT_LT(waited, std::chrono::seconds(5));
  // The cut still never waits: a reader of the other connection makes it
  // busy at once.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT COUNT(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES(2)"));
  EXPECT_EQ(c_->TruncateLog(std::chrono::seconds(10)), sqlite::Errno(SQLITE_BUSY));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_close(other), SQLITE_OK);
  EXPECT_EQ(ScanOne<int64_t>(*c_, "COUNT(*) FROM t", 0).first, 2);
  EXPECT_FALSE(c_->Close());
}

TEST_F(SqliteLog, IsCutWhenCommitsPause) {
  auto logSize = [&] { return FileSizeOrZero(path_ + "-wal"); };
  ASSERT_FALSE(c_->Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)"));
  int rows = 0;
  auto insert = [&](int n) {
    for (int i = 0; i < n; i++) ASSERT_FALSE(c_->Exec("INSERT INTO t(v) VALUES(zeroblob(3000))")) << rows;
    rows += n;
  };

  // A pause: the log is cut with no further commit, and stays in use.
  insert(200);
  ASSERT_GT(logSize(), 0u);
  EXPECT_TRUE(WaitFor([&] { return logSize() == 0; })) << logSize();
  insert(10);
  EXPECT_GT(logSize(), 0u);

  // A reader of another connection holds its view of the log: asked for,
  // the cut reports busy, and commits go on meanwhile.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  insert(20);
  EXPECT_EQ(c_->TruncateLog(std::chrono::seconds(10)), sqlite::Errno(SQLITE_BUSY));
  insert(20);
  EXPECT_GT(logSize(), 0u);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_close(reader), SQLITE_OK);
  EXPECT_TRUE(WaitFor([&] { return logSize() == 0; })) << logSize();

  // A transaction of the connection itself: locked, and it commits after.
  ASSERT_FALSE(c_->BeginTransaction());
  ASSERT_FALSE(c_->Exec("INSERT INTO t(v) VALUES(zeroblob(3000))"));
  EXPECT_EQ(c_->TruncateLog(std::chrono::seconds(10)), sqlite::Errno(SQLITE_LOCKED));
  ASSERT_FALSE(c_->Commit());
  rows++;
  EXPECT_FALSE(c_->TruncateLog(std::chrono::seconds(10)));
  EXPECT_EQ(logSize(), 0u);

  // Writers of several threads, each transaction reading before it writes,
  // while cuts are asked for without pause: no commit fails. The writers go
  // on until a cut has gone through between their commits.
  std::atomic<bool> done{false};
  std::atomic<int> cuts{0};
  std::thread cutter([&] {
    while (!done) {
      if (!c_->TruncateLog(std::chrono::seconds(10))) cuts++;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  std::mutex txMu;  // one transaction at a time on the one connection
  for (int w = 0; w < 3; w++) {
    writers.emplace_back([&] {
      for (int i = 0; i < 300 || (cuts == 0 && i < 30000); i++) {
        std::lock_guard lk(txMu);
        bool ok = !c_->BeginTransaction();
        auto [n, ne] = ScanOne<int64_t>(*c_, "COUNT(*) FROM t", 0);
        ok = ok && !ne && !c_->Exec("INSERT INTO t(v) VALUES(zeroblob(?))", static_cast<int32_t>(n % 4000));
        ok = ok && !c_->Commit();
        if (!ok) {
          failed++;
          c_->Rollback();
        } else {
          rows++;
        }
      }
    });
  }
  for (auto& th : writers) th.join();
  done = true;
  cutter.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(cuts, 0);
  EXPECT_TRUE(WaitFor([&] { return logSize() == 0; })) << logSize();
  EXPECT_EQ(ScanOne<int64_t>(*c_, "COUNT(*) FROM t", 0).first, rows);

  EXPECT_FALSE(c_->Close());
}

TEST(SqliteConn, FinalizedStatementsAreReusedClean) {
  auto c = OpenTemp();
  ASSERT_FALSE(c->Exec("CREATE TABLE t(k UNIQUE, v)"));
  sqlite3_stmt* first = nullptr;
  {
    auto [st, e] = c->Prepare("INSERT INTO t VALUES(?, ?)");
    ASSERT_FALSE(e) << e;
    first = st.Impl;
    EXPECT_FALSE(st.Exec(1, "a"));
    // A failed step is still what finalizing reports.
    EXPECT_EQ(st.Exec(1, "b").CodeIn(sqlite::kErrnoDomain), SQLITE_CONSTRAINT);
    EXPECT_EQ(st.Finalize().CodeIn(sqlite::kErrnoDomain), SQLITE_CONSTRAINT);
  }
  {
    // The same text gives the same statement back, reset and unbound.
    auto [st, e] = c->Prepare("INSERT INTO t VALUES(?, ?)");
    ASSERT_FALSE(e) << e;
    EXPECT_EQ(st.Impl, first);
    CaptureStdout();
    EXPECT_FALSE(st.Exec(2, "c"));
    EXPECT_EQ(GetCapturedStdout(), "");  // no complaint about the earlier failure
    EXPECT_FALSE(st.Finalize());
    // Two in use at once are two statements.
    auto [a, ae] = c->Prepare("SELECT v FROM t WHERE k = ?");
    auto [b, be] = c->Prepare("SELECT v FROM t WHERE k = ?");
    ASSERT_FALSE(ae || be);
    EXPECT_NE(a.Impl, b.Impl);
    ASSERT_FALSE(a.Query(1));
    ASSERT_FALSE(b.Query(2));
    std::string va, vb;
    EXPECT_FALSE(a.NextRow(&va));
    EXPECT_FALSE(b.NextRow(&vb));
    EXPECT_EQ(va + vb, "ac");
    // Left in the middle of its rows: the next user starts from the top.
    EXPECT_FALSE(a.Finalize());
    EXPECT_FALSE(b.Finalize());
  }
  // A kept statement follows a table made again with other columns.
  auto [n, ne] = ScanOne<int64_t>(*c, "COUNT(*) FROM t", 0);
  EXPECT_EQ(n, 2);
  ASSERT_FALSE(c->Exec("DROP TABLE t"));
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x)"));
  auto [m, me] = ScanOne<int64_t>(*c, "COUNT(*) FROM t", -1);
  EXPECT_FALSE(me) << me;
  EXPECT_EQ(m, 0);
  // Kept statements do not stop the connection from closing.
  EXPECT_FALSE(c->Close());
}

TEST(SqliteConn, TemporaryDatabasesArePrivate) {
  auto a = OpenTemp();
  auto b = OpenTemp();
  ASSERT_FALSE(a->Exec("CREATE TABLE t(v)"));
  ASSERT_FALSE(b->Exec("CREATE TABLE t(v)"));  // no clash: each is its own database
}

// A temporary database keeps its journal in memory: a rollback still undoes
// a transaction that outgrew the page cache (its pages spilled to the file),
// and a statement that fails half way through undoes only its own rows.
TEST(SqliteConn, TemporaryDatabaseRollsBackWithItsJournalInMemory) {
  auto c = OpenTemp();
  auto [mode, me] = ScanOne<std::string>(*c, "journal_mode FROM pragma_journal_mode", "");
  ASSERT_FALSE(me) << me;
  EXPECT_EQ(mode, "memory");
  ASSERT_FALSE(c->Exec("PRAGMA cache_size=10"));
  ASSERT_FALSE(c->Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT UNIQUE)"));
  auto fill = [&](int from, int to) {
    for (int k = from; k < to; k++) {
      ASSERT_FALSE(c->Exec("INSERT INTO t VALUES(?, ?)", k, "row " + std::to_string(k) + std::string(200, 'x')));
    }
  };
  ASSERT_FALSE(c->BeginTransaction());
  fill(0, 2000);
  ASSERT_FALSE(c->Commit());
  auto count = [&] { return ScanOne<int64_t>(*c, "COUNT(*) FROM t WHERE v LIKE 'row %'", -1).first; };

  ASSERT_FALSE(c->BeginTransaction());
  fill(2000, 4000);
  ASSERT_FALSE(c->Exec("UPDATE t SET v = 'new ' || k WHERE k < 1000"));
  ASSERT_FALSE(c->Rollback());
  EXPECT_EQ(count(), 2000);
  EXPECT_EQ(ScanOne<int64_t>(*c, "MAX(k) FROM t", -1).first, 1999);

  // The update changes rows 0 and 1, then gives row 2 row 5's value and
  // fails: rows 0 and 1 keep their values, the transaction goes on.
  ASSERT_FALSE(c->BeginTransaction());
  EXPECT_EQ(c->Exec("UPDATE t SET v = CASE k WHEN 2 THEN 'row 5' || ? ELSE 'changed' || k END WHERE k < 3",
                    std::string(200, 'x'))
                .CodeIn(sqlite::kErrnoDomain),
            SQLITE_CONSTRAINT);
  ASSERT_FALSE(c->Exec("DELETE FROM t WHERE k >= 1000"));
  ASSERT_FALSE(c->Commit());
  EXPECT_EQ(count(), 1000);
  EXPECT_EQ(ScanOne<std::string>(*c, "substr(v, 1, 5) FROM t WHERE k = 1", "").first, "row 1");
}

TEST(SqliteConn, OneConnectionManyThreads) {
  auto c = OpenTemp();
  ASSERT_FALSE(c->Exec("CREATE TABLE t(k INTEGER, v TEXT)"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 50; i++) EXPECT_FALSE(c->Exec("INSERT INTO t VALUES(?, ?)", t, std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  auto [n, e] = ScanOne<int32_t>(*c, "(SELECT COUNT(*) FROM t)", 0);
  EXPECT_FALSE(e);
  EXPECT_EQ(n, 200);
}

}  // namespace
