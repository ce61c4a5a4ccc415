/*
 * Turns a current metric reading and an older snapshot, each with a download and an upload half,
 * into one Progress. Estimate sorts a half into idle (0), other entries (1) or files (2) and
 * derives its counts, average rate and seconds left from its own duration, plus a current speed
 * against the snapshot. EstimateProgress merges the two halves and reports when the reading should
 * replace the snapshot. Every double is narrowed through SaturateToInt32.
 */
#include "client/enginelink/progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

int32_t SaturateToInt32(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

namespace {

struct Half {
  int kind = 0;
  int32_t processed = 0, remaining = 0, speed = 0, secondsLeft = 0;
};

// Finished bytes plus those in flight, added in double.
double Moved(const api::se::MetricResult& m) { return static_cast<double>(m.ProcessedFsize) + m.Transferring; }

Half Estimate(const api::se::MetricResult& m, const api::se::MetricResult& snap) {
  Half h;
  double moved = Moved(m);
  // Moved bytes make a half a file half even while other entries are pending; kind 1 is chosen
  // only when nothing has moved yet.
  if (m.FileCount == 0 && m.OtherCount == 0) {
    h.kind = 0;
  } else if (moved != 0) {
    h.kind = 2;
  } else if (m.OtherCount > m.ProcessedOtherCount) {
    h.kind = 1;
  } else {
    h.kind = 2;
  }
  // In 100-ns ticks; with no positive duration only the kind is kept and every number stays 0.
  double dur = static_cast<double>(m.EndTime) - m.StartTime;
  if (dur <= 0) return h;
  if (h.kind == 1) {
    h.processed = m.ProcessedOtherCount;
    h.remaining = SaturateToInt32(static_cast<double>(m.OtherCount) - m.ProcessedOtherCount);
    int32_t rate = SaturateToInt32(m.ProcessedOtherCount * kTicksPerSecond / dur);
    // A rate under one per second gives 0 rather than a division.
    h.secondsLeft = rate >= 1 ? SaturateToInt32(static_cast<double>(h.remaining) / rate) : 0;
  } else if (h.kind == 2) {
    h.processed = m.ProcessedFileCount;
    h.remaining = SaturateToInt32(static_cast<double>(m.FileCount) - m.ProcessedFileCount);
    // Example: 500,000 bytes over 1e8 ticks gives 50,000 bytes/s, so (1,000,000 - 500,000) /
    // 50,000 leaves 10 s.
    int32_t average = SaturateToInt32(moved * kTicksPerSecond / dur);
    // Only a strictly later reading gives a speed; it is negative when fewer bytes are moved than
    // in the snapshot.
    if (m.EndTime > snap.EndTime)
      h.speed = SaturateToInt32((moved - Moved(snap)) * kTicksPerSecond / (static_cast<double>(m.EndTime) - snap.EndTime));
    h.secondsLeft = average >= 1 ? SaturateToInt32((static_cast<double>(m.Fsize) - moved) / average) : 0;
  }
  return h;
}

int32_t SaturatedSum(int32_t a, int32_t b) { return SaturateToInt32(static_cast<double>(a) + b); }

}  // namespace

// Equal kinds are summed and take the longer time; otherwise the non-idle half wins, and kind 1
// wins over kind 2. The snapshot is replaced when either half ends more than kSnapshotAge ticks
// after the snapshot's half.
Progress EstimateProgress(const api::se::Metric& now, const api::se::Metric& snapshot, bool* replaceSnapshot) {
  Half d = Estimate(now.Download, snapshot.Download);
  Half u = Estimate(now.Upload, snapshot.Upload);
  Progress p;
  const Half* only = nullptr;
  if (d.kind == u.kind) {
    p.processedCount = SaturatedSum(d.processed, u.processed);
    p.remainingCount = SaturatedSum(d.remaining, u.remaining);
    p.secondsLeft = std::max(d.secondsLeft, u.secondsLeft);
    p.activity = d.kind;
  } else if (d.kind == 0) {
    only = &u;
  } else if (u.kind == 0) {
    only = &d;
  } else {
    only = d.kind == 1 ? &d : &u;  // folders come first
  }
  if (only) {
    p.processedCount = only->processed;
    p.remainingCount = only->remaining;
    p.secondsLeft = only->secondsLeft;
    p.activity = only->kind;
  }
  // Speeds are clamped at 0 because Estimate can give a negative one.
  p.downloadSpeed = std::max(d.speed, 0);
  p.uploadSpeed = std::max(u.speed, 0);
  *replaceSnapshot = now.Download.EndTime > snapshot.Download.EndTime + kSnapshotAge ||
                     now.Upload.EndTime > snapshot.Upload.EndTime + kSnapshotAge;
  return p;
}
