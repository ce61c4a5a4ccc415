// A pull syncer between two in-memory stand-ins, for the syncer's tests.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "daemon/zse/fakes.h"
#include "daemon/zse/syncer.h"
#include "daemon/zse/testutil.h"

namespace zse::testing {

// A pull syncer from a remote stand-in R to a local stand-in L over a fresh
// base table whose root row pairs R0 with L0 (with kModePush: a push syncer
// from L to R).
struct World {
  // waitExp: ns between the run loop's passes; queueApart: the queue in a
  // database of its own, as the push side keeps it.
  explicit World(int32_t workers = 2, int32_t mailbox = 0, int64_t waitExp = 1'000'000,
                 bool queueApart = false, int32_t side = kModePull)
      : queueDb(queueApart ? q.db() : t.db()), mode(side) {
    auto r = OpenBaseFS(t.db(), [&](std::array<std::string, 2>& ids) {
      ids = {remote->Root(), local->Root()};
      return err::Error();
    });
    EXPECT_FALSE(r.err);
    fs = r.fs;
    auto [cfg, ce] = OpenConfig(queueDb, kDbSerial);
    EXPECT_FALSE(ce);
    Env env;
    env.BFS = BFSInstance(fs, mode);
    env.FS = mode == kModePull ? remote : local;
    env.FSDest = mode == kModePull ? local : remote;
    env.Event = events;
    env.TaskEvt = results;
    env.Tag = mode == kModePull ? "[PULL]" : "[PUSH]";
    env.WorkerCount = workers;
    env.TaskChanSize = mailbox;
    env.WaitExp = waitExp;
    env.Clock = &clock;
    auto [sy, e] = zse::Open(cfg, env);
    EXPECT_FALSE(e) << e;
    s = std::move(sy);
  }
  ~World() {
    if (s) s->Close(false);
  }
  // Pulls, runs one pass and waits until every handed-off transfer reported.
  int64_t Round() {
    auto [n, e] = s->RunOneRound();
    EXPECT_FALSE(e) << e;
    EXPECT_TRUE(Eventually([&] { return s->GetPullQ().ProcessingCount().first == 0; }));
    // A result counts as in progress until it is being reported, which
    // happens under the queue's lock: once the lock is free, the last one
    // has been reported too.
    std::lock_guard lk(s->GetPullQ().mutex());
    return n;
  }
  // Lets every failing entry's wait end, then runs a round.
  int64_t RoundLater() {
    clock.Advance(kMaxRetryDelay);
    return Round();
  }
  // The queue row's state and retry count; {-1, -1} when there is none.
  std::pair<int32_t, int32_t> Row(const std::string& id) {
    int32_t st = -1, r = -1;
    queueDb->With("SELECT s, r FROM pdb WHERE i==?", [&](sqlite::Stmt& q) {
      if (auto e = q.Query(id)) return e;
      return q.NextRow(&st, &r);
    });
    return {st, r};
  }
  BFSInstance View() { return BFSInstance(fs, mode); }
  bool HasBase(const std::string& id) {
    BaseEntry b;
    return !View().Get(id, b);
  }

  // The clock of the failing entries' waits: it moves only when told to.
  cc::time::ManualClock clock;
  TestDB t;
  TestDB q{"queue.db"};
  std::shared_ptr<Database> queueDb;
  int32_t mode;
  std::shared_ptr<BaseFS> fs;
  std::shared_ptr<MemSide> remote = std::make_shared<MemSide>("R");
  std::shared_ptr<MemSide> local = std::make_shared<MemSide>("L");
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<ResultLog> results = std::make_shared<ResultLog>();
  std::unique_ptr<Syncer> s;
};

}  // namespace zse::testing
