/*
 * Checks that panicLog and Run do nothing without an exception, and that an exception thrown in a
 * thread ends the process with the panic text and stack; the status -1 shows as 255.
 */
#include "daemon/onexit/onexit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

TEST(PanicLog, NothingWithoutAFault) {
  onexit::panicLog();  // returns
  int ran = 0;
  onexit::Run([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(PanicLogDeathTest, FaultInThreadEndsProcessWithStack) {
  EXPECT_EXIT(
      {
        onexit::Default = onexit::panicLog;
        std::thread t([] { onexit::Run([] { throw std::runtime_error("boom"); }); });
        t.join();
      },
      ::testing::ExitedWithCode(255), "WARN: panic\\(boom\\)\nSTACK:\n.*onexit_test");
}

}  // namespace
