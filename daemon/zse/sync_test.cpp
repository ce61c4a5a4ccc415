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

}  // namespace
}  // namespace zse
