// The event firer: direction bits, bracketing events, event bodies.
#include "daemon/se/firer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "daemon/base/json/json.h"
#include "daemon/ipc/ipc.h"

namespace {

struct Fired {
  int32_t type;
  std::string body;  // compact JSON; "" without body
};

class Recorder {
 public:
  se::SyncEventFirer::FireFn fn() {
    // Locked because firing can come from several threads at once, as in ConcurrentDirections. A
    // null body is recorded as "".
    return [this](int32_t type, const Json::Value* body) {
      std::lock_guard lk(mu_);
      events_.push_back({type, body ? json::Write(*body) : ""});
    };
  }
  // Hands over everything recorded so far, under the lock.
  std::vector<Fired> take() {
    std::lock_guard lk(mu_);
    return std::move(events_);
  }

 private:
  std::mutex mu_;
  std::vector<Fired> events_;
};

TEST(SyncEventFirer, OneStartPerDirectionOneDoneWhenBothFinished) {
  Recorder rec;
  se::SyncEventFirer f(rec.fn());
  f.OnStartSync(0);
  // Bit 0 is already set, so this call returns before firing anything.
  f.OnStartSync(0);  // already running: nothing
  EXPECT_EQ(f.State(), 1);
  f.OnStartSync(1);
  EXPECT_EQ(f.State(), 3);
  EXPECT_NE(f.PushMetric()->Result().StartTime, 0);
  // State 3 becomes 2 here. A done event fires only when the state reaches 0, so this finish is
  // silent. The three events are start, start, done.
  f.OnFinishSync(0);
  EXPECT_EQ(f.State(), 2);
  f.OnFinishSync(1);
  EXPECT_EQ(f.State(), 0);
  // Finishing a direction calls its metric's Finish, which resets StartTime.
  EXPECT_EQ(f.PushMetric()->Result().StartTime, 0);  // finished: reset
  auto ev = rec.take();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, 0x1);
  EXPECT_EQ(ev[1].type, 0x1);
  EXPECT_EQ(ev[2].type, 0x2);
  for (const auto& e : ev) EXPECT_EQ(e.body, "");
}

TEST(SyncEventFirer, EventBodies) {
  Recorder rec;
  se::SyncEventFirer f(rec.fn());
  const err::Error boom = err::New("x: boom");
  f.OnStartSyncFile(0, "id1", "/a.txt");
  f.OnFinishSyncFile(0, "id1", "/a.txt", 2, nullptr);
  // Code 2 together with an error is sent as 0. The move below reports code 1 with its error
  // unchanged. Mode 0 gives type 18 and mode 1 gives type 17, and compact JSON lists keys in
  // sorted order.
  f.OnFinishSyncFile(1, "id2", "/b.txt", 2, boom);  // done with an error is sent as 0
  f.OnMkdir(1, "/d", 2, nullptr);
  f.OnMove(0, "/a", "/b", 1, boom);
  f.OnDelete(1, "/c", 2, nullptr);
  auto ev = rec.take();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0].type, 0x100);
  EXPECT_EQ(ev[0].body, R"({"id":"id1","path":"/a.txt","type":18})");
  EXPECT_EQ(ev[1].type, 0x200);
  EXPECT_EQ(ev[1].body, R"({"code":2,"error":"","id":"id1","path":"/a.txt","type":18})");
  EXPECT_EQ(ev[2].body, R"({"code":0,"error":"x: boom","id":"id2","path":"/b.txt","type":17})");
  EXPECT_EQ(ev[3].type, 0x400);
  EXPECT_EQ(ev[3].body, R"({"code":2,"error":"","path":"/d","type":17})");
  EXPECT_EQ(ev[4].type, 0x800);
  EXPECT_EQ(ev[4].body, R"({"code":1,"error":"x: boom","from":"/a","to":"/b","type":18})");
  EXPECT_EQ(ev[5].type, 0x1000);
  EXPECT_EQ(ev[5].body, R"({"code":2,"error":"","path":"/c","type":17})");
}

// Events whose type nobody takes are not fired; the start and done events
// keep their order rule and are fired always.
TEST(SyncEventFirer, EventsNobodyTakesAreLeftOut) {
  Recorder rec;
  int32_t wanted = 0x200 | 0x800;
  // The filter reads `wanted` by reference, so a change below takes effect with the next call.
  se::SyncEventFirer f(rec.fn(), [&](int32_t type) { return (type & wanted) != 0; });
  const err::Error boom = err::New("x: boom");
  f.OnStartSync(0);
  f.OnStartSyncFile(0, "id1", "/a.txt");
  f.OnFinishSyncFile(0, "id1", "/a.txt", 2, nullptr);
  f.OnMkdir(1, "/d", 2, nullptr);
  f.OnMove(0, "/a", "/b", 1, boom);
  f.OnDelete(1, "/c", 2, nullptr);
  // From here only 0x100 is taken: the push start is fired and its finish is not. The start and
  // done events ignore the filter.
  wanted = 0x100;
  f.OnStartSyncFile(1, "id2", "/b.txt");
  f.OnFinishSyncFile(1, "id2", "/b.txt", 2, nullptr);
  f.OnFinishSync(0);
  auto ev = rec.take();
  std::vector<int32_t> types;
  for (const auto& e : ev) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<int32_t>{0x1, 0x200, 0x800, 0x100, 0x2}));
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[1].body, R"({"code":2,"error":"","id":"id1","path":"/a.txt","type":18})");
  EXPECT_EQ(ev[3].body, R"({"id":"id2","path":"/b.txt","type":17})");
}

// Both run loops start and finish at the same time, many times: the bits
// stay consistent and every period ends with exactly one 0x2.
TEST(SyncEventFirer, ConcurrentDirections) {
  Recorder rec;
  se::SyncEventFirer f(rec.fn());
  auto run = [&](int mode) {
    // Each thread does 2000 start, file and finish rounds on its own direction bit.
    for (int i = 0; i < 2000; ++i) {
      f.OnStartSync(mode);
      f.OnStartSyncFile(mode, "i", "/p");
      f.OnFinishSync(mode);
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(f.State(), 0);
  int running = 0;
  for (const auto& e : rec.take()) {
    // Counts starts since the last done. Each 0x2 must close a period with at least one 0x1, and
    // 0x100 frames are not counted.
    if (e.type == 0x1) ++running;
    if (e.type == 0x2) {
      EXPECT_GE(running, 1);
      running = 0;
    }
  }
  // A count of zero here means the last bracketing event was a done.
  EXPECT_EQ(running, 0);
}

}  // namespace
