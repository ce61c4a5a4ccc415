// Transfer metrics of one sync direction: what has been queued and what has
// been done since the direction last went idle.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace zse {

// The counters, in the order of the metric command's reply keys.
struct MetricResult {
  int64_t Fsize = 0;               // "fsize": bytes of all files queued in this batch
  int32_t FileCount = 0;           // "fileCount"
  int32_t OtherCount = 0;          // "otherCount": folders and type-less deletions
  int64_t ProcessedFsize = 0;      // "throughput": bytes of completed, removed file rows
  int32_t ProcessedFileCount = 0;  // "fileProcessed"
  int32_t ProcessedOtherCount = 0; // "otherProcessed"
  int64_t StartTime = 0;           // "start": 100-ns units since the Unix epoch; 0 = not started
  int64_t EndTime = 0;             // "end": time of the latest Result

  bool operator==(const MetricResult&) const = default;
};

// Every operation takes the metric's mutex for its whole duration; the mutex
// is taken alone (never while taking another lock).
class Metric {
 public:
  // Returns nanoseconds since the Unix epoch.
  using Clock = std::function<int64_t()>;

  Metric();
  explicit Metric(Clock clock);

  void AddFile(int64_t size);
  void AddOther();
  void AddFsize(int64_t delta);
  void ProcessFile(int64_t size);
  void ProcessOther();
  // Stamps EndTime and returns a copy of all counters.
  MetricResult Result();
  // Stamps StartTime; the counters stay.
  void Start();
  // Clears everything, times included.
  void Finish();

  // Sets the counters of rows already queued when the queue opens, before
  // anything else can see the metric.
  void SetQueued(int64_t fsize, int32_t fileCount, int32_t otherCount);

 private:
  int64_t Now() const;

  Clock clock_;
  std::mutex mu_;
  MetricResult r_;
};

}  // namespace zse
