/*
 * Tests CycleWatcher. Callbacks repeat without overlap whether the queue has room for 0 or 1
 * signals. A second Open fails while the watcher is open, and reopening works after Close. A Close
 * sent during a callback lets only that call finish, and a Close from inside the callback returns.
 */
#include "daemon/rfswatcher/cycle.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "daemon/base/cc/cc.h"

namespace rfswatcher {
namespace {

// The watcher's interval is in nanoseconds, so this is one millisecond.
constexpr int64_t kMs = 1000 * 1000;

// Counts callbacks and lets a test wait for a count with a deadline.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  void Call() {
    // fetch_add returns the count from before entering, so a non-zero value means another callback
    // was still running.
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lk(mu);
      calls++;
    }
    cv.notify_all();
    inside.fetch_sub(1);
  }
  bool WaitFor(int n) {
    std::unique_lock lk(mu);
    // The 10-second deadline makes a stalled watcher fail the test rather than hang it.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return calls >= n; });
  }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

TEST(CycleWatcher, CallsOncePerIntervalUntilClosed) {
  for (int nonblock : {0, 1}) {
    SCOPED_TRACE(nonblock);
    Counter c;
    auto w = std::make_unique<CycleWatcher>();
    ASSERT_FALSE(w->Open(kMs, [&] { c.Call(); }, nonblock));
    ASSERT_TRUE(c.WaitFor(3));
    EXPECT_FALSE(w->Close());
    // The destructor joins the monitor thread, so the count read next can no longer grow.
    w.reset();  // joins the monitor
    int after = c.Calls();
    EXPECT_GE(after, 3);
    EXPECT_FALSE(c.overlapped.load());
  }
}

TEST(CycleWatcher, OpenTwiceFailsCloseTwiceReturnsReopenWorks) {
  // These are declared before w and so are destroyed after it, once its thread is joined.
  Counter c, c2;  // outlive the watcher, whose thread calls them
  auto [w, e] = OpenCycleWatcher(kMs, [&] { c.Call(); }, 1);
  ASSERT_FALSE(e);
  err::Error again = w->Open(kMs, [] {}, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again, cc::Errno(EEXIST));
  EXPECT_FALSE(w->Close());
  EXPECT_FALSE(w->Close());  // closed: nothing to do

  ASSERT_FALSE(w->Open(kMs, [&] { c2.Call(); }, 1));
  EXPECT_TRUE(c2.WaitFor(2));
  EXPECT_FALSE(w->Close());
}

// A signal sent while the callback runs ends the monitor when the callback
// returns, before another interval starts.
TEST(CycleWatcher, CloseDuringCallbackEndsAfterIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  int calls = 0;
  auto w = std::make_unique<CycleWatcher>();
  ASSERT_FALSE(w->Open(kMs,
                       [&] {
                         std::unique_lock lk(mu);
                         calls++;
                         entered = true;
                         cv.notify_all();
                         // This blocks the monitor inside its first call until release is set, so
                         // Close is sent while the callback runs.
                         cv.wait(lk, [&] { return release; });
                       },
                       1));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
  }
  // With nonblock 1 the queue has room, so Close returns without waiting for the monitor to take
  // the signal.
  EXPECT_FALSE(w->Close());  // room for the signal: returns while the callback runs
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  w.reset();
  // The monitor takes the pending signal as soon as the callback returns, so no second call
  // starts.
  EXPECT_EQ(calls, 1);
}

TEST(CycleWatcher, CloseFromCallbackDoesNotHang) {
  for (int nonblock : {0, 1}) {
    SCOPED_TRACE(nonblock);
    auto w = std::make_unique<CycleWatcher>();
    Counter c;
    CycleWatcher* raw = w.get();
    ASSERT_FALSE(w->Open(kMs,
                         [&] {
                           c.Call();
                           // Close runs on the monitor thread itself, so it skips the wait for the
                           // signal; with nonblock 0 that wait could never end.
                           raw->Close();
                         },
                         nonblock));
    ASSERT_TRUE(c.WaitFor(1));
    w.reset();
    EXPECT_EQ(c.Calls(), 1);
  }
}

}  // namespace
}  // namespace rfswatcher
