// Both syncers of a sync folder over one base table, running at once, with
// changes arriving on both sides while they work.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/zse/fakes.h"
#include "daemon/zse/syncer.h"
#include "daemon/zse/testutil.h"

namespace zse {
namespace {

using testing::Eventually;
using testing::MemSide;
using testing::TestDB;

TEST(TwoSyncers, ConvergeOverOneBaseTable) {
  TestDB syncDb;
  // The push queue lives in a private temporary database of its own.
  auto [tmpConn, te] = sqlite::Open("");
  ASSERT_FALSE(te);
  auto tmpDb = std::make_shared<Database>(tmpConn.get());

  auto remote = std::make_shared<MemSide>("R");
  auto local = std::make_shared<MemSide>("L");
  auto r = OpenBaseFS(syncDb.db(), [&](std::array<std::string, 2>& ids) {
    ids = {remote->Root(), local->Root()};
    return err::Error();
  });
  ASSERT_FALSE(r.err);

  auto open = [&](std::shared_ptr<Database> db, int32_t mode) {
    auto [cfg, ce] = OpenConfig(db, kDbSerial);
    EXPECT_FALSE(ce);
    Env env;
    env.BFS = BFSInstance(r.fs, mode);
    env.FS = mode == kModePull ? remote : local;
    env.FSDest = mode == kModePull ? local : remote;
    env.Tag = mode == kModePull ? "[PULL]" : "[PUSH]";
    env.WorkerCount = 3;
    env.WaitExp = 1'000'000;
    auto [s, e] = zse::Open(cfg, env);
    EXPECT_FALSE(e);
    return std::move(s);
  };
  std::unique_ptr<Syncer> pull = open(syncDb.db(), kModePull);
  std::unique_ptr<Syncer> push = open(tmpDb, kModePush);
  ASSERT_TRUE(pull && push);
  ASSERT_FALSE(pull->Start(0));
  ASSERT_FALSE(push->Start(0));

  // The poll and debounce threads of the engine.
  std::atomic<bool> stop{false};
  auto poller = [&](Syncer* s) {
    while (!stop.load()) {
      s->Pull();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread pullPoll(poller, pull.get());
  std::thread pushPoll(poller, push.get());

  // Each side changes its own part of the tree while both syncers run.
  auto work = [](MemSide& side, const std::string& tag) {
    for (int i = 0; i < 4; i++) {
      std::string dir = side.Mkdir(side.Root(), tag + std::to_string(i));
      std::string sub = side.Mkdir(dir, "sub");
      for (int k = 0; k < 4; k++) side.Write(k % 2 ? dir : sub, "f" + std::to_string(k), tag + "data" + std::to_string(k));
      side.Write(dir, "f1", tag + "changed");
      std::string moved = side.Write(dir, "old", "x");
      side.Rename(moved, side.Root(), tag + "moved" + std::to_string(i));
      if (i == 2) side.Remove(dir);
    }
  };
  std::thread remoteWork(work, std::ref(*remote), "r");
  std::thread localWork(work, std::ref(*local), "l");
  remoteWork.join();
  localWork.join();

  auto settled = [&] {
    return remote->Tree() == local->Tree() && pull->GetPullQ().pdb().Count().first == 0 &&
           push->GetPullQ().pdb().Count().first == 0;
  };
  EXPECT_TRUE(Eventually(settled, std::chrono::seconds(60)));
  stop = true;
  pullPoll.join();
  pushPoll.join();
  EXPECT_FALSE(pull->Close(true));
  EXPECT_FALSE(push->Close(true));

  EXPECT_EQ(remote->Tree(), local->Tree());
  // Per side: 3 folders of 6 entries (one of 4 removed) and 4 moved files.
  EXPECT_EQ(remote->Tree().size(), 2u * (3 * 6 + 4));
  // Every live entry has exactly one base row besides the root.
  BFSInstance v(r.fs, kModePull);
  EXPECT_EQ(v.Count().first, static_cast<int64_t>(remote->Tree().size()) + 1);
  tmpDb.reset();
  tmpConn->Close();
}

// The echo of the push side's own upload still waits in the pull queue when
// the file is renamed locally and the push side moves it: the stale row must
// not rename the file back. The move gives the entry a newer version that
// the pull side fetches anyway, so the waiting row is dropped.
TEST(TwoSyncers, EchoWaitingInThePullQueueDoesNotUndoALocalRename) {
  TestDB syncDb;
  auto [tmpConn, te] = sqlite::Open("");  // the push queue's own database
  ASSERT_FALSE(te);
  auto tmpDb = std::make_shared<Database>(tmpConn.get());
  auto remote = std::make_shared<MemSide>("R");
  auto local = std::make_shared<MemSide>("L");
  auto r = OpenBaseFS(syncDb.db(), [&](std::array<std::string, 2>& ids) {
    ids = {remote->Root(), local->Root()};
    return err::Error();
  });
  ASSERT_FALSE(r.err);
  auto open = [&](int32_t mode, Syncer* pullSide) {
    auto [cfg, ce] = OpenConfig(mode == kModePull ? syncDb.db() : tmpDb, kDbSerial);
    EXPECT_FALSE(ce);
    Env env;
    env.BFS = BFSInstance(r.fs, mode);
    env.FS = mode == kModePull ? remote : local;
    env.FSDest = mode == kModePull ? local : remote;
    env.Tag = mode == kModePull ? "[PULL]" : "[PUSH]";
    if (pullSide) env.OnDestMoved = [pullSide](const std::string& id) { pullSide->DropPending(id); };
    auto [s, e] = zse::Open(cfg, env);
    EXPECT_FALSE(e);
    return std::move(s);
  };
  std::unique_ptr<Syncer> pull = open(kModePull, nullptr);
  std::unique_ptr<Syncer> push = open(kModePush, pull.get());
  ASSERT_TRUE(pull && push);
  auto round = [](Syncer& s) {
    auto [n, e] = s.RunOneRound();
    EXPECT_FALSE(e) << e;
    EXPECT_TRUE(Eventually([&] { return s.GetPullQ().pdb().ProcessingCount().first == 0; }));
  };

  const std::string id = local->Write(local->Root(), "one.txt", "first");
  round(*push);
  ASSERT_FALSE(remote->Find("/one.txt").empty());
  round(*pull);  // the upload's own echo: nothing to do
  local->Write(local->Root(), "one.txt", "edited");
  round(*push);
  ASSERT_FALSE(pull->Pull());  // the edit's echo waits in the pull queue
  local->Rename(id, local->Root(), "uno.txt");
  round(*push);
  ASSERT_FALSE(remote->Find("/uno.txt").empty());

  auto [n, e] = pull->Exec();
  EXPECT_FALSE(e) << e;
  EXPECT_TRUE(Eventually([&] { return pull->GetPullQ().pdb().ProcessingCount().first == 0; }));
  EXPECT_EQ(local->Tree(), (std::map<std::string, std::string>{{"/uno.txt", "edited"}}));
  round(*pull);  // the move's own echo
  EXPECT_EQ(local->Tree(), remote->Tree());
  EXPECT_EQ(local->Tree(), (std::map<std::string, std::string>{{"/uno.txt", "edited"}}));
  EXPECT_FALSE(pull->Close(true));
  EXPECT_FALSE(push->Close(true));
  tmpDb.reset();
  tmpConn->Close();
}

}  // namespace
}  // namespace zse
