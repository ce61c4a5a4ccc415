/*
 * Checks EstimateProgress over a table of reading pairs, and SaturateToInt32 over edge values. The
 * Progress operators let EXPECT_EQ compare and print whole results. Files and Folders build one
 * half whose start lies `secs` seconds before its end. In each Metric the first half is the upload
 * one and the second the download one, as the expected speeds show.
 */
#include "client/enginelink/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

inline bool operator==(const Progress& a, const Progress& b) {
  return a.processedCount == b.processedCount && a.remainingCount == b.remainingCount && a.activity == b.activity &&
         a.downloadSpeed == b.downloadSpeed && a.uploadSpeed == b.uploadSpeed && a.secondsLeft == b.secondsLeft;
}

inline std::ostream& operator<<(std::ostream& o, const Progress& p) {
  return o << "{processed " << p.processedCount << ", remaining " << p.remainingCount << ", activity " << p.activity
           << ", down " << p.downloadSpeed << ", up " << p.uploadSpeed << ", left " << p.secondsLeft << "}";
}

namespace {

using api::se::Metric;
using api::se::MetricResult;

// The same tick rate as kTicksPerSecond.
constexpr double kSec = 10000000.0;

// A half busy with files: `moved` bytes of `fsize` over `secs` seconds.
MetricResult Files(int32_t count, int32_t done, double fsize, double throughput, double transferring, double secs,
                   double end = 100 * kSec) {
  MetricResult m;
  m.FileCount = count;
  m.ProcessedFileCount = done;
  m.Fsize = static_cast<int64_t>(fsize);
  m.ProcessedFsize = static_cast<int64_t>(throughput);
  m.Transferring = static_cast<int64_t>(transferring);
  m.EndTime = static_cast<int64_t>(end);
  m.StartTime = static_cast<int64_t>(end - secs * kSec);
  return m;
}

MetricResult Folders(int32_t count, int32_t done, double secs, double end = 100 * kSec) {
  MetricResult m;
  m.OtherCount = count;
  m.ProcessedOtherCount = done;
  m.EndTime = static_cast<int64_t>(end);
  m.StartTime = static_cast<int64_t>(end - secs * kSec);
  return m;
}

struct Case {
  const char* name;
  Metric now, snapshot;
  Progress want;
  bool replace;
};

TEST(Progress, Estimates) {
  // 400,000 processed plus 100,000 in flight: 500,000 moved by 100 s. The snapshot moved 400,000
  // by 98 s.
  const MetricResult busyDown = Files(5, 2, 1000000, 400000, 100000, 10);
  const MetricResult snapDown = Files(5, 1, 1000000, 400000, 0, 8, 98 * kSec);
  const double huge = 1e18;
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  // Expected fields in order: processed, remaining, activity, down, up, left. Replacement is
  // expected when a half ends at 100 s against a snapshot half ending at 0 s. Examples: 500,000
  // bytes over 51 s gives 9803 bytes/s. In the last case, 1e18 bytes over 1 s saturates to kMax.
  // The folder half's remaining count, kMax - (-kMax), also saturates, and its negative rate gives
  // 0 s left.
  const Case cases[] = {
      {"nothing to do", {}, {}, {0, 0, 0, 0, 0, 0}, false},
      // 500,000 of 1,000,000 bytes in 10 s: 50,000 bytes/s on average, 10 s
      // left; against a reading 2 s older with 400,000 moved, 50,000 bytes/s.
      {"files downloading", {{}, busyDown}, {{}, snapDown}, {2, 3, 2, 50000, 0, 10}, false},
      // Folders first: the folder half gives the counts, the file half its speed.
      {"folders up, files down", {Folders(100, 50, 10), busyDown}, {{}, snapDown}, {50, 50, 1, 50000, 0, 10}, true},
      {"both directions with files: sums and the longer time",
       {Files(4, 1, 3000, 1000, 0, 10), busyDown}, {{}, snapDown}, {3, 6, 2, 50000, 10, 20}, true},
      {"moved beyond the size: a negative time left", {Files(1, 0, 1000, 5000, 0, 10), {}}, {},
       {0, 1, 2, 0, 50, -8}, true},
      {"end equal to start: the kind only", {Files(3, 1, 100, 50, 0, 0), {}}, {}, {0, 0, 2, 0, 0, 0}, true},
      {"end equal to the snapshot's end: no speed", {{}, busyDown}, {{}, busyDown}, {2, 3, 2, 0, 0, 10}, false},
      {"a reading more than 50 s newer replaces the snapshot", {{}, busyDown},
       {{}, Files(5, 0, 1000000, 0, 0, 1, 49 * kSec)}, {2, 3, 2, 9803, 0, 10}, true},
      {"a speed that went down is never negative", {{}, busyDown}, {{}, Files(5, 0, 1000000, 900000, 0, 1, 99 * kSec)},
       {2, 3, 2, 0, 0, 10}, false},
      {"numbers beyond 32 bits saturate", {Files(kMax, 0, huge, huge, 0, 1), Folders(kMax, -kMax, 1)}, {},
       {-kMax, kMax, 1, 0, kMax, 0}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The flag starts at the opposite of the wanted value, so a call that never sets it fails.
    bool replace = !tc.replace;
    EXPECT_EQ(EstimateProgress(tc.now, tc.snapshot, &replace), tc.want);
    EXPECT_EQ(replace, tc.replace);
  }
}

TEST(Progress, SaturateToInt32) {
  const int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
  const std::pair<double, int32_t> cases[] = {
      {0.9, 0}, {-0.9, 0}, {2.5, 2}, {-2.5, -2}, {1e10, kMax}, {-1e10, kMin}, {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), kMax}};
  // NaN yields 0 and infinity yields the upper bound.
  for (auto [in, want] : cases) EXPECT_EQ(SaturateToInt32(in), want) << in;
}

}  // namespace
