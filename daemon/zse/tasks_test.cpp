/*
 * Tests the registry's replace, cancel and forget rules, the pool's size adjustment, its blocking
 * and exit behaviour, and how the batcher splits and orders its batches. Gates hold tasks or
 * handlers inside their work, so the tests can fill queues at known moments. Eventually polls for
 * each state instead of sleeping.
 */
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
#include <vector>

namespace zse {
namespace {

using testing::Eventually;
using testing::Gate;

// Counts Cancel calls, so a test can see which registered task was cancelled and how often.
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
  // a was replaced before any cancel, so its count stays 0.
  EXPECT_EQ(a->cancels, 0);
  EXPECT_EQ(b->cancels, 1);
  EXPECT_EQ(reg.Get("x"), nullptr);
  reg.Cancel("x");
  // The first Cancel already forgot x, so this one finds nothing and b's count stays 1.
  EXPECT_EQ(b->cancels, 1);

  reg.Add("y", a);
  reg.Add("z", b);
  reg.Remove("y");
  reg.Remove("unknown");
  {
    // getAll needs the registry mutex held by its caller.
    std::lock_guard lk(reg.mutex());
    EXPECT_EQ(reg.getAll().size(), 1u);
  }
  reg.Add("y", a);
  reg.CancelAll();
  EXPECT_EQ(a->cancels, 1);
  // b was cancelled once before and once by CancelAll, so its count is 2.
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
  // The producer is expected to be still blocked in Run, since the queue holds three tasks at
  // capacity 3.
  EXPECT_FALSE(fourthReturned.load());

  // The exit flag wakes the waiting producer, which drops its task; the
  // queued tasks are never run; Wait returns once the running ones end.
  r->SetExitFlag();
  producer.join();
  EXPECT_FALSE(fourthQueued.load());
  gate.Open();
  r->Wait();
  // Only the three tasks already running when the flag was set finish; the workers drop the three
  // that were queued.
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
  // With capacity 1 this fills the queue, so the next Run blocks until the worker takes this task
  // once the gate opens.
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

// The handler's calls, as the test thread reads them.
class Batches {
 public:
  // Copies the batch, because the batcher clears its vector after each handler call.
  void Take(std::vector<int>& b) {
    std::lock_guard lk(mu_);
    calls_.push_back(b);
  }
  std::vector<std::vector<int>> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t Items() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.size();
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<int>> calls_;
};

TEST(Batcher, WhatQueuesWhileTheHandlerRunsComesInOrderAtMostMostACall) {
  Gate gate;
  Batches got;
  Batcher<int> b(2, [&](std::vector<int>& batch) {
    // Blocking on item 0 holds the batcher's thread while items 1 to 5 queue. With most 2 they
    // then arrive as {1,2}, {3,4}, {5}.
    if (batch.front() == 0) gate.Pass();
    got.Take(batch);
  });
  b.Add(0);
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  for (int i = 1; i <= 5; i++) b.Add(i);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return got.Items() == 6; }));
  std::vector<int> order;
  for (const auto& c : got.Calls()) {
    EXPECT_LE(c.size(), 2u);
    order.insert(order.end(), c.begin(), c.end());
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Batcher, GatheringEndsWithAFullBatchOrStop) {
  Batches got;
  // A window no test run reaches: only a full batch or Stop ends it.
  Batcher<int> b(3, [&](std::vector<int>& batch) { got.Take(batch); }, std::chrono::hours(1));
  b.Add(1);
  b.Add(2);
  // The third Add makes the queue size equal most, which wakes the gathering thread and ends its
  // hour-long wait.
  b.Add(3);
  ASSERT_TRUE(Eventually([&] { return got.Items() == 3; }));
  b.Add(4);
  b.Stop();  // hands the gathering batch over at once
  // Item 4 arrives alone, because Stop ended its gathering wait.
  EXPECT_EQ(got.Calls(), (std::vector<std::vector<int>>{{1, 2, 3}, {4}}));
}

TEST(RunnerDeathTest, FaultInTaskEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception escapes the task inside onexit::Run. The test expects the process to end with
  // code 255 and a panic message naming it.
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
