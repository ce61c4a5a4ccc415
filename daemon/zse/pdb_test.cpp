#include "daemon/zse/pdb.h"

#include <gtest/gtest.h>

#include "daemon/zse/testutil.h"

namespace zse {
namespace {

using testing::TestDB;

PullEntry File(const std::string& id, int64_t size, int64_t ver = 8) {
  return PullEntry{id, "P", id, "h" + id, size, 0, ver, kTypeFile, 0, 0};
}
PullEntry Folder(const std::string& id, int64_t ver = 8) {
  return PullEntry{id, "P", id, "", 0, 0, ver, kTypeFolder, 0, 0};
}
PullEntry Deletion(const std::string& id, int32_t type, int64_t ver = 8) {
  return PullEntry{id, "", "", "", 0, 0, ver, type, 1, 0};
}

class QueueTable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [q, e] = OpenPullDB(t.db(), &m);
    ASSERT_FALSE(e);
    pdb = q;
  }
  // The row's state and retry count.
  std::pair<int32_t, int32_t> StateOf(const std::string& id) {
    int32_t s = -1, r = -1;
    t.db()->With("SELECT s, r FROM pdb WHERE i==?", [&](sqlite::Stmt& st) {
      if (auto e = st.Query(id)) return e;
      return st.NextRow(&s, &r);
    });
    return {s, r};
  }
  void Put(PullEntry e, bool wantProcessing = false) {
    auto [processing, err] = pdb.DirtyPut(e, &m);
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(processing, wantProcessing) << e.Id;
  }
  TestDB t;
  Metric m;
  PullDB pdb;
};

TEST_F(QueueTable, PutUpdatePickFinishStates) {
  PullEntry f = File("f", 100);
  f.NRetry = 2;
  Put(f);
  EXPECT_EQ(StateOf("f"), (std::pair<int32_t, int32_t>{0, 2}));
  MetricResult r = m.Result();
  EXPECT_EQ(r.FileCount, 1);
  EXPECT_EQ(r.Fsize, 100);

  Put(File("f", 130));  // pending: updated in place
  EXPECT_EQ(StateOf("f"), (std::pair<int32_t, int32_t>{0, 2}));
  r = m.Result();
  EXPECT_EQ(r.FileCount, 1);
  EXPECT_EQ(r.Fsize, 130);

  PullEntry picked;
  ASSERT_FALSE(pdb.Pick(picked));
  EXPECT_EQ(picked.Fsize, 130);
  EXPECT_EQ(picked.NRetry, 2);
  EXPECT_EQ(StateOf("f").first, 1);
  Put(File("f", 120), true);  // changed while processing
  EXPECT_EQ(StateOf("f").first, 2);
  EXPECT_EQ(pdb.ProcessingCount().first, 1);
  EXPECT_EQ(pdb.PendingCount().first, 0);

  // Done, but the row changed meanwhile: back to pending with one more retry.
  EXPECT_EQ(pdb.Finish(picked, kResultDone), (std::pair<int, err::Error>{0, nullptr}));
  EXPECT_EQ(StateOf("f"), (std::pair<int32_t, int32_t>{0, 3}));
  ASSERT_FALSE(pdb.Pick(picked));
  EXPECT_EQ(pdb.Finish(picked, kResultDone), (std::pair<int, err::Error>{1, nullptr}));
  EXPECT_EQ(pdb.Count().first, 0);

  // Natural error parks the row: counted by Count only.
  Put(Folder("d"));
  ASSERT_FALSE(pdb.Pick(picked));
  EXPECT_FALSE(pdb.Finish(picked, kResultNatural).second);
  EXPECT_EQ(StateOf("d"), (std::pair<int32_t, int32_t>{3, 1}));
  EXPECT_EQ(pdb.PendingCount().first, 0);
  EXPECT_EQ(pdb.ProcessingCount().first, 0);
  EXPECT_EQ(pdb.NaturalErrorCount().first, 1);
  EXPECT_EQ(pdb.Count().first, 1);
  EXPECT_EQ(pdb.Pick(picked), sqlite::Done());
  EXPECT_EQ(pdb.ResetNaturalErrors(), 1);
  ASSERT_FALSE(pdb.Pick(picked));
  EXPECT_FALSE(pdb.Finish(picked, kResultFailed).second);  // unexpected: like a retry
  EXPECT_EQ(StateOf("d"), (std::pair<int32_t, int32_t>{0, 2}));
  ASSERT_FALSE(pdb.Pick(picked));
  EXPECT_FALSE(pdb.Finish(picked, kResultNatural).second);
  EXPECT_EQ(pdb.SkipNaturalErrors(), 1);
  EXPECT_EQ(pdb.Count().first, 0);
}

// A row parked for want of its parent waits for a folder to be made; a newer
// change of its entry may not need that folder any more (moved elsewhere
// meanwhile), so it is pending again, whether it came while the row was
// parked or while its task ran and then found no parent.
TEST_F(QueueTable, AParkedRowIsPendingAgainOnceItsEntryChanges) {
  for (bool whileRunning : {false, true}) {
    SCOPED_TRACE(whileRunning ? "changed while its task ran" : "changed while parked");
    PullEntry moved = Folder("d");
    Put(moved);
    PullEntry picked;
    ASSERT_FALSE(pdb.Pick(picked));
    moved.Pid = "Q";
    moved.Ver = 9;
    if (whileRunning) Put(moved, true);
    EXPECT_FALSE(pdb.Finish(picked, kResultNatural).second);
    if (!whileRunning) {
      EXPECT_EQ(StateOf("d").first, 3);
      Put(moved);
    }
    EXPECT_EQ(StateOf("d"), (std::pair<int32_t, int32_t>{0, 1}));
    EXPECT_EQ(pdb.NaturalErrorCount().first, 0);
    ASSERT_FALSE(pdb.Pick(picked));
    EXPECT_EQ(picked.Pid, "Q");
    EXPECT_EQ(pdb.Finish(picked, kResultDone), (std::pair<int, err::Error>{1, nullptr}));
  }
}

TEST_F(QueueTable, DeletionsClearSizes) {
  Put(File("f", 40));
  Put(Deletion("f", kTypeFile));  // remote deletion of a queued file
  EXPECT_EQ(pdb.getFsize(File("f", 0)).first, 0);
  EXPECT_EQ(m.Result().Fsize, 0);
  Put(File("g", 10));
  Put(Deletion("g", kTypeNone));  // local deletion: no type, metric untouched
  EXPECT_EQ(pdb.getFsize(File("g", 0)).first, 0);
  EXPECT_EQ(m.Result().Fsize, 10);
  Put(Deletion("x", kTypeFile));  // a new file-typed deletion counts as a file of 0 bytes
  MetricResult r = m.Result();
  EXPECT_EQ(r.FileCount, 3);
  EXPECT_EQ(r.Fsize, 10);
  auto [all, e] = pdb.getEntries();
  ASSERT_EQ(all.size(), 3u);
}

TEST_F(QueueTable, PickOrder) {
  struct Case {
    const char* what;
    std::vector<PullEntry> rows;
    std::vector<std::string> order;
  };
  PullEntry retried = File("retried", 1, 800);
  retried.NRetry = 1;
  Case cases[] = {
      {"fewer retries first", {retried, File("fresh", 1, 8)}, {"fresh", "retried"}},
      {"deletion, folder, file",
       {File("file", 1, 8), Folder("dir", 800), Deletion("del", kTypeFile, 8000)},
       {"del", "dir", "file"}},
      {"folders oldest first, files newest first",
       {Folder("d2", 160), Folder("d1", 80), File("f1", 1, 80), File("f2", 1, 160)},
       {"d1", "d2", "f2", "f1"}},
      {"deletions oldest first, local deletions too",
       {Deletion("x2", kTypeNone, 160), Deletion("x1", kTypeFolder, 80)},
       {"x1", "x2"}},
  };
  for (Case& c : cases) {
    TestDB db;
    auto [q, e] = OpenPullDB(db.db(), nullptr);
    ASSERT_FALSE(e);
    for (PullEntry& r : c.rows) ASSERT_FALSE(q.DirtyPut(r, nullptr).second);
    std::vector<std::string> got;
    for (PullEntry p; !q.Pick(p);) got.push_back(p.Id);
    EXPECT_EQ(got, c.order) << c.what;
  }
}

TEST_F(QueueTable, OpenCountsQueuedRows) {
  Put(File("a", 10));
  Put(File("b", 20));
  Put(Folder("c"));
  Metric fresh;
  ASSERT_FALSE(OpenPullDB(t.db(), &fresh).second);
  MetricResult r = fresh.Result();
  EXPECT_EQ(r.FileCount, 2);
  EXPECT_EQ(r.Fsize, 30);
  EXPECT_EQ(r.OtherCount, 1);
}

// An insert failure that is not a key clash is returned, never turned into
// an update of a row that is not there.
TEST_F(QueueTable, FailedInsertIsAnError) {
  ASSERT_FALSE(t.db()->Exec("CREATE TABLE side(x)"));
  ASSERT_FALSE(t.db()->Exec(
      "CREATE TRIGGER bad BEFORE INSERT ON pdb WHEN NEW.i=='bad' BEGIN INSERT INTO side VALUES(1); END"));
  ASSERT_FALSE(t.db()->Exec("DROP TABLE side"));
  PullEntry e = File("bad", 5);
  EXPECT_TRUE(pdb.DirtyPut(e, &m).second);
  ASSERT_FALSE(t.db()->Exec("DROP TRIGGER bad"));
  ASSERT_FALSE(t.db()->Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON pdb WHEN NEW.i=='bad' BEGIN SELECT RAISE(ABORT, 'no'); END"));
  EXPECT_TRUE(pdb.DirtyPut(e, &m).second);  // refused, and no row to update
  EXPECT_EQ(pdb.Count().first, 0);
  EXPECT_EQ(m.Result().FileCount, 0);
}

}  // namespace
}  // namespace zse
