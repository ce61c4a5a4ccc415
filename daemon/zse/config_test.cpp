/*
 * Tests Config and the helpers around it on temporary databases: OpenConfig's serial check,
 * Get/Put/Delete/Close, reading the serial and the flag by file path, and ReadStoredKeys over
 * prepared table states, including a file that is not a database.
 */
#include "daemon/zse/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/zse/testutil.h"

namespace zse {
namespace {

using testing::TempDir;
using testing::TestDB;

TEST(Config, SerialSequence) {
  TestDB t;
  auto [c1, e1] = OpenConfig(t.db(), kDbSerial);
  ASSERT_FALSE(e1) << e1;
  int32_t sn = 0;
  ASSERT_FALSE(c1.Get("sn", &sn));
  EXPECT_EQ(sn, 2);

  // The same serial again is accepted. Serial 3 fails, and the stored 2 stays.
  EXPECT_FALSE(OpenConfig(t.db(), 2).second);
  auto [c3, e3] = OpenConfig(t.db(), 3);
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3.Text(), "inconsistent version");
  ASSERT_FALSE(c3.Get("sn", &sn));
  EXPECT_EQ(sn, 2);
  // GetDbSerialNo opens the path with a connection of its own and sees what t's connection wrote.
  EXPECT_EQ(GetDbSerialNo(t.path()), (std::pair<int32_t, err::Error>{2, nullptr}));
}

TEST(Config, GetPutDeleteAndClose) {
  TestDB t;
  auto [cfg, e] = OpenConf(t.db());
  ASSERT_FALSE(e);
  std::string s = "untouched";
  EXPECT_EQ(cfg.Get("sd", &s), sqlite::Done());
  EXPECT_EQ(s, "untouched");

  // The value 1<<40 needs 64 bits, so the int64_t read succeeds while the int32_t read below
  // fails.
  ASSERT_FALSE(cfg.Put("bv", int64_t{1} << 40));
  int64_t bv = 0;
  ASSERT_FALSE(cfg.Get("bv", &bv));
  EXPECT_EQ(bv, int64_t{1} << 40);
  int32_t small = 0;
  EXPECT_TRUE(cfg.Get("bv", &small));  // does not fit 32 bits

  ASSERT_FALSE(cfg.Put("sd", "/home/u/Mivo"));
  ASSERT_FALSE(cfg.Put("sd", "/other"));
  ASSERT_FALSE(cfg.Get("sd", &s));
  EXPECT_EQ(s, "/other");
  EXPECT_FALSE(cfg.Delete("sd"));
  EXPECT_FALSE(cfg.Delete("sd"));  // absent: still success
  EXPECT_EQ(cfg.Get("sd", &s), sqlite::Done());

  // Close returns no error and leaves the shared connection working, as the Put after it shows.
  EXPECT_FALSE(cfg.Close());
  EXPECT_FALSE(cfg.Put("d", "after close"));  // the connection stays usable
}

TEST(Config, SerialAndFlagOfFiles) {
  TempDir dir;
  // A database without "sn": serial 0, no error.
  {
    TestDB t;
    ASSERT_FALSE(OpenConf(t.db()).second);
    // OpenConf creates kv but writes no "sn", so the serial reads 0 with no error.
    EXPECT_EQ(GetDbSerialNo(t.path()), (std::pair<int32_t, err::Error>{0, nullptr}));
    EXPECT_FALSE(GetInitializingFlag(t.path()));
    auto [cfg, e] = OpenConf(t.db());
    SetInitializingFlag(cfg);
    EXPECT_TRUE(GetInitializingFlag(t.path()));
    ClearInitializingFlag(cfg);
    EXPECT_FALSE(GetInitializingFlag(t.path()));
  }
  // A file that cannot be opened.
  auto [sn, e] = GetDbSerialNo(dir.File("missing/x.db"));
  EXPECT_TRUE(e);
  EXPECT_EQ(sn, 0);
  EXPECT_FALSE(GetInitializingFlag(dir.File("missing/x.db")));
  // Opening a missing file in an existing directory creates it, and it holds no "fini".
  EXPECT_FALSE(GetInitializingFlag(dir.File("fresh.db")));  // created empty
}

// What a start reads of a stored database, without writing into it: a new
// file stays without tables, and each state reads as stored.
TEST(Config, StoredKeysReadWithoutWriting) {
  // Each case builds a table state with raw SQL on t.conn(), then compares what ReadStoredKeys
  // reports.
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    StoredKeys want;
  };
  const std::string kv = "CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT)";
  const Case cases[] = {
      {"new file", {}, {false, 0, false}},
      {"tables without kv", {"CREATE TABLE bfs(i)"}, {true, 0, false}},
      {"kv without keys", {kv}, {true, 0, false}},
      {"older serial", {kv, "INSERT INTO kv VALUES ('sn', 1)"}, {true, 1, false}},
      {"first pull unfinished", {kv, "INSERT INTO kv VALUES ('sn', 2)", "INSERT INTO kv VALUES ('fini', 1)"},
       {true, 2, true}},
      {"flag cleared", {kv, "INSERT INTO kv VALUES ('sn', 2)", "INSERT INTO kv VALUES ('fini', 0)"}, {true, 2, false}},
      {"unreadable serial", {kv, "INSERT INTO kv VALUES ('sn', 'x')"}, {true, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDB t;
    for (const std::string& sql : c.setup) ASSERT_FALSE(t.conn().Exec(sql));
    auto [k, e] = ReadStoredKeys(t.db());
    ASSERT_FALSE(e) << e;
    EXPECT_EQ(k.Tables, c.want.Tables);
    EXPECT_EQ(k.Serial, c.want.Serial);
    EXPECT_EQ(k.Initializing, c.want.Initializing);
    // Each non-empty setup creates exactly one table, so any more would mean ReadStoredKeys wrote
    // something.
    const int64_t tables = c.setup.empty() ? 0 : 1;
    EXPECT_EQ(t.db()->Count("SELECT COUNT(*) FROM sqlite_master WHERE type='table'").first, tables);
  }
  // A file that is no database: an error, and nothing written.
  TempDir dir;
  const std::string junk = dir.File("junk.db");
  {
    FILE* f = std::fopen(junk.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The text makes sqlite::Open accept the file, while reading it as a database fails.
    std::fputs("not a database, just text that is long enough to hold a header", f);
    std::fclose(f);
  }
  auto [conn, oe] = sqlite::Open(junk);
  ASSERT_FALSE(oe) << oe;
  {
    auto db = std::make_shared<Database>(conn.get());
    EXPECT_TRUE(ReadStoredKeys(db).second);
  }
  // The connection is closed only after the Database built on it has gone.
  conn->Close();
}

}  // namespace
}  // namespace zse
