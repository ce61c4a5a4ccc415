/*
 * Drives a Metric through a settable clock to check the counters, the 100-ns time stamps and
 * clearing.
 */
#include "daemon/zse/metric.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zse {
namespace {

TEST(Metric, CountsQueuedAndProcessedAndClears) {
  std::atomic<int64_t> now{1'000'000'000};
  Metric m([&] { return now.load(); });

  MetricResult fresh = m.Result();
  // A fresh metric has only EndTime set: 1,000,000,000 ns / 100 = 10,000,000.
  EXPECT_EQ(fresh, (MetricResult{.EndTime = 10'000'000}));

  m.AddFile(10);
  m.AddFile(20);
  m.AddOther();
  m.AddFsize(5);  // the 10-byte file's row now holds 15 bytes
  now = 2'000'000'000;
  m.Start();
  m.ProcessFile(20);
  m.ProcessOther();
  now = 3'000'000'000;
  // Fsize 35 = 10 + 20 + 5. StartTime comes from the clock at 2,000,000,000 ns.
  EXPECT_EQ(m.Result(), (MetricResult{.Fsize = 35,
                                      .FileCount = 2,
                                      .OtherCount = 1,
                                      .ProcessedFsize = 20,
                                      .ProcessedFileCount = 1,
                                      .ProcessedOtherCount = 1,
                                      .StartTime = 20'000'000,
                                      .EndTime = 30'000'000}));

  m.Finish();
  MetricResult cleared = m.Result();
  EXPECT_EQ(cleared.StartTime, 0);
  // Only EndTime survives Finish, stamped again from the clock still at 3,000,000,000 ns.
  EXPECT_EQ(cleared, (MetricResult{.EndTime = 30'000'000}));
}

}  // namespace
}  // namespace zse
