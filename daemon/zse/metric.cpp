/*
 * Holds one direction's transfer counters in a single MetricResult behind one mutex. Each method
 * locks it, then changes or copies the struct. Times are the clock's nanoseconds divided by 100,
 * so 1,000,000,000 ns becomes 10,000,000.
 */
#include "daemon/zse/metric.h"

#include <chrono>

namespace zse {

namespace {
int64_t SystemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Metric::Metric() : clock_(SystemNanos) {}
// An empty clock falls back to the system clock, so Now never calls an empty function.
Metric::Metric(Clock clock) : clock_(clock ? std::move(clock) : Clock(SystemNanos)) {}

int64_t Metric::Now() const { return clock_() / 100; }

void Metric::AddFile(int64_t size) {
  std::lock_guard lk(mu_);
  r_.Fsize += size;
  r_.FileCount++;
}

void Metric::AddOther() {
  std::lock_guard lk(mu_);
  r_.OtherCount++;
}

void Metric::AddFsize(int64_t delta) {
  std::lock_guard lk(mu_);
  r_.Fsize += delta;
}

void Metric::ProcessFile(int64_t size) {
  std::lock_guard lk(mu_);
  r_.ProcessedFileCount++;
  r_.ProcessedFsize += size;
}

void Metric::ProcessOther() {
  std::lock_guard lk(mu_);
  r_.ProcessedOtherCount++;
}

MetricResult Metric::Result() {
  std::lock_guard lk(mu_);
  r_.EndTime = Now();
  return r_;
}

void Metric::Start() {
  std::lock_guard lk(mu_);
  r_.StartTime = Now();
}

void Metric::Finish() {
  std::lock_guard lk(mu_);
  // StartTime is zeroed too, so until the next Start a Result reports start 0.
  r_ = MetricResult{};
}

void Metric::SetQueued(int64_t fsize, int32_t fileCount, int32_t otherCount) {
  std::lock_guard lk(mu_);
  r_.Fsize = fsize;
  r_.FileCount = fileCount;
  r_.OtherCount = otherCount;
}

}  // namespace zse
