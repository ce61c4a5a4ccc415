/*
 * Tests the interrupt queue. Sigint returns only once WaitForInterrupt has taken the signal.
 * Numbers other than 2, 9 and 15 are printed without ending the wait. Real SIGTERM and SIGINT sent
 * to the process arrive through the queue instead of ending it.
 */
#include "daemon/base/signal/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

class Interrupt : public ::testing::Test {
 protected:
  // Runs before any thread of this binary starts.
  static void SetUpTestSuite() { base::signal::Init(); }
};

TEST_F(Interrupt, SigintReturnsOnceTaken) {
  std::atomic<bool> returned{false};
  std::thread raiser([&] {
    base::signal::Sigint();
    returned = true;
  });
  testing::internal::CaptureStdout();
  base::signal::WaitForInterrupt();
  raiser.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nEvent: SIGINT: interrupt\n");
}

TEST_F(Interrupt, OtherSignalsArePrintedAndWaitGoesOn) {
  std::thread raiser([] {
    // Put blocks until taken, so 10 is printed before 15, and only 15 ends the wait.
    base::signal::Put(10);
    base::signal::Put(15);
  });
  testing::internal::CaptureStdout();
  base::signal::WaitForInterrupt();
  raiser.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nEvent: UnixSignal\n\nEvent: UnixSignal\n");
}

TEST_F(Interrupt, ProcessSignalsReachTheQueue) {
  for (int sig : {SIGTERM, SIGINT}) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    testing::internal::CaptureStdout();
    base::signal::WaitForInterrupt();  // would kill the test binary if the signal were not blocked
    testing::internal::GetCapturedStdout();
  }
}

}  // namespace
