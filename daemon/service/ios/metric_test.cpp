/*
 * Drives MetricReader with a manual clock and a source that counts the reads reaching it. The
 * checks cover progress, speed sampling, average speed, seeking, zero size, cancellation and the
 * console output.
 */
#include "daemon/service/ios/metric.h"

#include <gtest/gtest.h>

#include "daemon/base/cc/cc.h"
#include "daemon/service/ios/errors.h"

namespace {

using cc::time::kMillisecond;

// Counts the reads that reach it.
class CountingSource : public io::ReadSeeker {
 public:
  explicit CountingSource(std::string_view data) : r_(data) {}
  std::pair<size_t, err::Error> Read(void* p, size_t n) override {
    ++reads;
    return r_.Read(p, n);
  }
  std::pair<int64_t, err::Error> Seek(int64_t off, int whence) override { return r_.Seek(off, whence); }
  int reads = 0;

 private:
  cc::BytesReader r_;
};

// A 6,000,000-byte size over 4,000,000 bytes of data lets progress be checked below completion.
TEST(MetricReader, ProgressAndSpeedSamples) {
  const std::string data(4'000'000, 'x');
  CountingSource src(data);
  cc::time::ManualClock clock(1000 * cc::time::kSecond);
  ios::MetricReader r(src, 6'000'000, clock);
  int updates = 0;
  r.OnUpdated = [&](ios::MetricReader&) { ++updates; };
  std::string buf(3'000'000, '\0');

  clock.Advance(400 * kMillisecond);  // under MetricExp: no speed sample
  EXPECT_EQ(r.Read(buf.data(), 1'000'000).first, 1'000'000u);
  // 1,000,000 × 10000 / 6,000,000 truncates to 1666.
  EXPECT_EQ(r.Progress.load(), 1666);
  EXPECT_EQ(r.Speed.load(), 0);
  EXPECT_EQ(r.LastOffset, 0);

  clock.Advance(200 * kMillisecond);  // 0.6 s after the last sample
  r.Read(buf.data(), 2'000'000);
  EXPECT_EQ(r.Offset.load(), 3'000'000);
  EXPECT_EQ(r.Progress.load(), 5000);
  // 600 ms is 6 tenths, and 3,000,000 × 10 / 6 = 5,000,000.
  EXPECT_EQ(r.Speed.load(), 5'000'000);
  EXPECT_EQ(r.LastOffset, 3'000'000);

  clock.Advance(100 * kMillisecond);  // too soon: speed unchanged
  r.Read(buf.data(), 500'000);
  EXPECT_EQ(r.Speed.load(), 5'000'000);
  EXPECT_EQ(updates, 3);
  // The last sample was 600 ms after start, so the result is 3,500,000 × 10 / 6, although 700 ms
  // have passed.
  EXPECT_EQ(r.AvgSpeed(), 3'500'000 * 10 / 6);  // offset now, time of the last sample

  // A seek moves the offset and restarts the sample; nothing is reported.
  EXPECT_EQ(r.Seek(100, io::kSeekStart).first, 100);
  EXPECT_EQ(r.Offset.load(), 100);
  EXPECT_EQ(r.LastOffset, 100);
  EXPECT_EQ(r.LastMetricTime, clock.Nanoseconds());

  // The end of the source: no bytes, no update.
  r.Seek(0, io::kSeekEnd);
  // After the seek to the end the source gives no bytes and Eof, so the callback count stays at 3.
  auto [n, e] = r.Read(buf.data(), 10);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(e, io::Eof());
  EXPECT_EQ(updates, 3);
}

// The clock is never advanced here, and only the size-zero path is checked.
TEST(MetricReader, ZeroSizeReportsDone) {
  CountingSource src("abc");
  ios::MetricReader r(src, 0);
  // With no callback, nothing is printed.
  r.OnUpdated = nullptr;
  char buf[2];
  r.Read(buf, 2);
  EXPECT_EQ(r.Progress.load(), 10000);
}

// The default callback prints the cancellation, and the counting source shows that it was never
// read.
TEST(MetricReader, CancelledBeforeAnyRead) {
  CountingSource src("abc");
  ios::MetricReader r(src, 3);
  r.Cancel();
  testing::internal::CaptureStdout();
  char buf[3];
  auto [n, e] = r.Read(buf, 3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(e, ios::EIoCanceled());
  EXPECT_EQ(e.Text(), "io canceled");
  EXPECT_EQ(r.Progress.load(), -1);
  EXPECT_EQ(src.reads, 0);
  EXPECT_EQ(out, "\ncanceled\n");
}

// 100 of 200 bytes gives 5000, shown as 50%. The clock stays at 0, so no sample replaces the
// preset speed, and 12,345,678 / 1000 shows 12345.
TEST(MetricReader, ConsolePrinter) {
  const std::string data(100, 'y');
  CountingSource src(data);
  cc::time::ManualClock clock(0);
  ios::MetricReader r(src, 200, clock);
  r.Speed = 12'345'678;
  char buf[150];
  testing::internal::CaptureStdout();
  r.Read(buf, 150);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r50% - 12345 KB/s");
}

}  // namespace
