#include "daemon/zse/pullq.h"

#include <gtest/gtest.h>

#include "daemon/base/io/io.h"
#include "daemon/zse/fakes.h"
#include "daemon/zse/testutil.h"

namespace zse {
namespace {

using testing::MemSide;
using testing::ResultLog;
using testing::TestDB;

class PullQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    q.reset();
    auto [cfg, ce] = OpenConfig(t.db(), kDbSerial);
    ASSERT_FALSE(ce);
    auto [pq, e] = OpenPullQueue(cfg, &m);
    ASSERT_FALSE(e);
    q = std::move(pq);
    q->SetEvent(&results);
    q->SetRetryDelay(clock, cc::time::kSecond);
  }
  int64_t StoredBv() {
    int64_t bv = -1;
    Config(t.db()).Get("bv", &bv);
    return bv;
  }
  cc::time::ManualClock clock;
  TestDB t;
  Metric m;
  MemSide src{"R"};
  ResultLog results;
  std::unique_ptr<PullQueue> q;
};

TEST_F(PullQueueTest, PullIsAllOrNothing) {
  EXPECT_FALSE(q->Pull(src, nullptr, &m));  // nothing new: nothing stored
  EXPECT_EQ(StoredBv(), -1);
  EXPECT_EQ(q->BaseVer(), 0);

  std::string a = src.Mkdir(src.Root(), "a");
  ASSERT_FALSE(q->Pull(src, nullptr, &m));
  EXPECT_EQ(StoredBv(), 1);
  EXPECT_EQ(q->BaseVer(), 1);

  // The third entry of the next pull is refused: none of its rows stay and
  // the base version does not move.
  src.Write(a, "f1", "1");
  src.Write(a, "f2", "2");
  std::string bad = src.Write(a, "f3", "3");
  ASSERT_FALSE(t.db()->Exec("CREATE TRIGGER refuse BEFORE INSERT ON pdb WHEN NEW.i=='" + bad +
                            "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_TRUE(q->Pull(src, nullptr, &m));
  EXPECT_EQ(q->pdb().Count().first, 1);
  EXPECT_EQ(StoredBv(), 1);
  EXPECT_EQ(q->BaseVer(), 1);

  ASSERT_FALSE(t.db()->Exec("DROP TRIGGER refuse"));
  ASSERT_FALSE(q->Pull(src, nullptr, &m));
  EXPECT_EQ(src.PullsFrom(), (std::vector<int64_t>{0, 0, 1, 1}));
  EXPECT_EQ(q->pdb().Count().first, 4);
  EXPECT_EQ(StoredBv(), 4);

  Reopen();  // the base version is read back
  EXPECT_EQ(q->BaseVer(), 4);
}

TEST_F(PullQueueTest, InFlightCallbackAndResults) {
  src.Write(src.Root(), "a", "1");
  src.Write(src.Root(), "b", "2");
  ASSERT_FALSE(q->Pull(src, nullptr, &m));
  PullEntry running;
  ASSERT_FALSE(q->Pick(running));
  std::string other = running.Id == "R1" ? "R2" : "R1";

  src.Write(src.Root(), "a", "11");
  src.Write(src.Root(), "b", "22");
  std::vector<std::string> cancelled;
  ASSERT_FALSE(q->Pull(src, [&](const PullEntry& e) { cancelled.push_back(e.Id); }, &m));
  EXPECT_EQ(cancelled, std::vector<std::string>{running.Id});

  EXPECT_FALSE(q->Finish(0, running, kResultHandedOff, nullptr));  // changes nothing
  EXPECT_EQ(q->ProcessingCount().first, 1);
  EXPECT_FALSE(q->Finish(0, running, kResultDone, nullptr));  // changed meanwhile: stays
  PullEntry picked;
  ASSERT_FALSE(q->Pick(picked));
  EXPECT_EQ(picked.Id, other);  // the first one now has a retry
  EXPECT_FALSE(q->Finish(0, picked, kResultFailed, err::New("x")));
  ASSERT_FALSE(q->Pick(picked));
  EXPECT_EQ(picked.Id, running.Id);
  EXPECT_EQ(picked.NRetry, 1);
  EXPECT_FALSE(q->Finish(0, picked, kResultDone, nullptr));
  EXPECT_EQ(results.Lines(), (std::vector<std::string>{"Error " + running.Id + " 2",
                                                       "Error " + other + " 1",
                                                       "Finish " + running.Id}));

  EXPECT_EQ(q->Pick(picked), sqlite::Done());  // the failed one waits
  EXPECT_EQ(q->PendingCount().first, 0);
  clock.Advance(cc::time::kSecond);
  EXPECT_EQ(q->PendingCount().first, 1);
  ASSERT_FALSE(q->Pick(picked));
  EXPECT_FALSE(q->Finish(0, picked, kResultNatural, nullptr));  // parked, no one told
  EXPECT_EQ(results.Lines().size(), 3u);
  EXPECT_EQ(q->Pick(picked), sqlite::Done());

  // A queue opened over parked rows knows it has them; dropping them gives
  // their entries up, and the sink is told so (done, with an error).
  Reopen();
  q->SkipNaturalErrors(0);
  EXPECT_EQ(q->pdb().Count().first, 0);
  EXPECT_EQ(results.Lines().back(), "Error " + picked.Id + " 2");
}

// Parked rows dropped for want of their parent are kept aside: once that
// folder is made they are queued again, pending with no retries, also after
// a reopen. A newer change of an entry listed meanwhile forgets its kept row
// (taken back later, the old state would undo the newer one), and a row of
// another parent stays kept.
TEST_F(PullQueueTest, DroppedRowsComeBackOnceTheirFolderIsMade) {
  const std::string dir = src.Mkdir(src.Root(), "d");
  const std::string other = src.Mkdir(src.Root(), "o");
  const std::string f = src.Write(dir, "f", "1");
  const std::string g = src.Write(dir, "g", "1");
  const std::string h = src.Write(other, "h", "1");
  ASSERT_FALSE(q->Pull(src, nullptr, &m));
  for (int i = 0; i < 5; i++) {
    PullEntry e;
    ASSERT_FALSE(q->Pick(e));
    const bool parked = e.Id == f || e.Id == g || e.Id == h;
    EXPECT_FALSE(q->Finish(0, e, parked ? kResultNatural : kResultDone, nullptr));
  }
  q->SkipNaturalErrors(0);
  EXPECT_EQ(q->pdb().Count().first, 0);

  src.Write(dir, "g", "2");  // a newer change of g, taken in and done
  ASSERT_FALSE(q->Pull(src, nullptr, &m));
  PullEntry e;
  ASSERT_FALSE(q->Pick(e));
  ASSERT_EQ(e.Id, g);
  EXPECT_FALSE(q->Finish(0, e, kResultDone, nullptr));

  Reopen();
  q->RestoreDropped(dir);
  std::vector<PullEntry> rows = q->GetEntries().first;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, f);
  EXPECT_EQ(rows[0].NRetry, 0);
  EXPECT_EQ(q->PendingCount().first, 1);
  q->RestoreDropped(dir);  // taken back once
  EXPECT_EQ(q->pdb().Count().first, 1);
  q->RestoreDropped(other);
  EXPECT_EQ(q->pdb().Count().first, 2);
}

// A pick is kept by the queue, not written: the table's rows stay as they
// were, yet the queue's counts, its next picks, puts and results treat the
// row as in progress; a queue opened anew (after a crash) has none.
TEST_F(PullQueueTest, PicksLiveInTheQueueNotTheTable) {
  src.Write(src.Root(), "a", "1");
  src.Write(src.Root(), "b", "2");
  src.Write(src.Root(), "c", "3");
  ASSERT_FALSE(q->Pull(src, nullptr, &m));
  auto stateOf = [&](const std::string& id) {
    int64_t s = -1;
    t.db()->With("SELECT s FROM pdb WHERE i==?", [&](sqlite::Stmt& st) {
      if (err::Error x = st.Query(id)) return x;
      return st.NextRow(&s);
    });
    return s;
  };
  PullEntry first, second;
  ASSERT_FALSE(q->Pick(first));
  ASSERT_FALSE(q->Pick(second));
  EXPECT_NE(first.Id, second.Id);
  EXPECT_EQ(stateOf(first.Id), 0);
  EXPECT_EQ(stateOf(second.Id), 0);
  EXPECT_EQ(q->PendingCount().first, 1);
  EXPECT_EQ(q->ProcessingCount().first, 2);

  // A change of a picked entry, twice: its row is marked changed each time
  // and the running task is told each time; its success keeps the row.
  std::vector<std::string> told;
  for (const char* data : {"11", "111"}) {
    src.Write(src.Root(), first.Name, data);
    ASSERT_FALSE(q->Pull(src, [&](const PullEntry& e) { told.push_back(e.Id); }, &m));
  }
  EXPECT_EQ(told, (std::vector<std::string>{first.Id, first.Id}));
  EXPECT_EQ(stateOf(first.Id), 2);
  EXPECT_EQ(q->PendingCount().first, 1);
  EXPECT_FALSE(q->Finish(0, first, kResultDone, nullptr));
  EXPECT_EQ(stateOf(first.Id), 0);
  EXPECT_EQ(q->PendingCount().first, 2);
  // The unchanged one ends for good.
  EXPECT_FALSE(q->Finish(0, second, kResultDone, nullptr));
  EXPECT_EQ(stateOf(second.Id), -1);
  EXPECT_EQ(q->ProcessingCount().first, 0);

  // Picked when the process ends: pending again at the next open.
  PullEntry again;
  ASSERT_FALSE(q->Pick(again));
  src.Write(src.Root(), again.Name, "changed");
  ASSERT_FALSE(q->Pull(src, nullptr, &m));
  Reopen();
  EXPECT_EQ(q->ProcessingCount().first, 0);
  EXPECT_EQ(q->PendingCount().first, 2);
  EXPECT_EQ(stateOf(again.Id), 0);
}

TEST_F(PullQueueTest, ExitFlag) {
  src.Mkdir(src.Root(), "a");
  src.Mkdir(src.Root(), "b");
  ASSERT_FALSE(q->Pull(src, nullptr, &m));
  PullEntry picked;
  ASSERT_FALSE(q->Pick(picked));
  q->SetExitFlag();
  PullEntry other;
  EXPECT_EQ(q->Pick(other), io::Eof());
  EXPECT_EQ(q->PendingCount().second, io::Eof());
  EXPECT_EQ(q->Finish(0, picked, kResultDone, nullptr), io::Eof());
  EXPECT_EQ(q->ProcessingCount().first, 1);  // nothing recorded
  src.Mkdir(src.Root(), "c");
  EXPECT_FALSE(q->Pull(src, nullptr, &m));  // pulls still work
  EXPECT_EQ(q->GetEntries().first.size(), 3u);
  EXPECT_TRUE(results.Lines().empty());
}

}  // namespace
}  // namespace zse
