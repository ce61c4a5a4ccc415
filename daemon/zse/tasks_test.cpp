#include "daemon/zse/tasks.h"

#include "daemon/zse/fakes.h"
#include "daemon/zse/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zse {
namespace {

using testing::Eventually;
using testing::Gate;

class CountingTask : public Controllable {
 public:
  void Cancel() override { cancels++; }
  std::atomic<int> cancels{0};
};

TEST(Tasks, AddReplacesCancelForgets) {
  Tasks reg;
  auto a = std::make_shared<CountingTask>();
  auto b = std::make_shared<CountingTask>();
  reg.Cancel("none");  // nothing registered: nothing happens
  reg.Add("x", a);
  reg.Add("x", b);  // a can no longer be cancelled through the registry
  EXPECT_EQ(reg.Get("x"), b);
  reg.Cancel("x");
  EXPECT_EQ(a->cancels, 0);
  EXPECT_EQ(b->cancels, 1);
  EXPECT_EQ(reg.Get("x"), nullptr);
  reg.Cancel("x");
  EXPECT_EQ(b->cancels, 1);

  reg.Add("y", a);
  reg.Add("z", b);
  reg.Remove("y");
  reg.Remove("unknown");
  {
    std::lock_guard lk(reg.mutex());
    EXPECT_EQ(reg.getAll().size(), 1u);
  }
  reg.Add("y", a);
  reg.CancelAll();
  EXPECT_EQ(a->cancels, 1);
  EXPECT_EQ(b->cancels, 2);
  EXPECT_EQ(reg.Get("z"), nullptr);
}

TEST(Runner, Sizes) {
  struct Case {
    int32_t workers, mailbox, wantWorkers;
    size_t wantCapacity;
  } cases[] = {{0, 0, 3, 3}, {2, 10, 2, 10}, {4, 1, 4, 4}, {-1, 5, 3, 5}};
  for (const Case& c : cases) {
    auto r = NewRunner(c.workers, c.mailbox);
    EXPECT_EQ(r->WorkerCount(), c.wantWorkers) << c.workers << "," << c.mailbox;
    EXPECT_EQ(r->Capacity(), c.wantCapacity) << c.workers << "," << c.mailbox;
  }
}

TEST(Runner, RunWaitsForRoomThenExitDropsQueued) {
  Gate gate;
  std::atomic<int> done{0};
  auto r = NewRunner(3, 3);
  auto task = [&] {
    gate.Pass();
    done++;
  };
  for (int i = 0; i < 3; i++) ASSERT_TRUE(r->Run(task));
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 3; }));  // all workers busy
  for (int i = 0; i < 3; i++) ASSERT_TRUE(r->Run(task));        // queue full now
  EXPECT_FALSE(r->TryRun(task));

  std::atomic<bool> fourthQueued{false};
  std::atomic<bool> fourthReturned{false};
  std::thread producer([&] {
    fourthQueued = r->Run(task);
    fourthReturned = true;
  });
  EXPECT_FALSE(fourthReturned.load());

  // The exit flag wakes the waiting producer, which drops its task; the
  // queued tasks are never run; Wait returns once the running ones end.
  r->SetExitFlag();
  producer.join();
  EXPECT_FALSE(fourthQueued.load());
  gate.Open();
  r->Wait();
  EXPECT_EQ(done.load(), 3);
  EXPECT_FALSE(r->Run(task));
}

TEST(Runner, FullQueueTakesTaskOnceWorkerIsFree) {
  Gate gate;
  std::atomic<int> done{0};
  auto r = NewRunner(1, 1);
  auto task = [&] {
    gate.Pass();
    done++;
  };
  ASSERT_TRUE(r->Run(task));
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  ASSERT_TRUE(r->Run(task));
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(r->Run(task));
    returned = true;
  });
  EXPECT_FALSE(returned.load());
  gate.Open();
  producer.join();
  EXPECT_TRUE(Eventually([&] { return done.load() == 3; }));
}

TEST(RunnerDeathTest, FaultInTaskEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto r = NewRunner(1, 1);
        r->Run([] { throw std::runtime_error("boom"); });
        r->Wait();
      },
      ::testing::ExitedWithCode(255), "panic\\(boom\\)");
}

}  // namespace
}  // namespace zse
