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

double Moved(const api::se::MetricResult& m) { return m.throughput + m.transferring; }

Half Estimate(const api::se::MetricResult& m, const api::se::MetricResult& snap) {
  Half h;
  double moved = Moved(m);
  if (m.fileCount == 0 && m.otherCount == 0) {
    h.kind = 0;
  } else if (moved != 0) {
    h.kind = 2;
  } else if (m.otherCount > m.otherProcessed) {
    h.kind = 1;
  } else {
    h.kind = 2;
  }
  double dur = m.end - m.start;
  if (dur <= 0) return h;
  if (h.kind == 1) {
    h.processed = m.otherProcessed;
    h.remaining = SaturateToInt32(static_cast<double>(m.otherCount) - m.otherProcessed);
    int32_t rate = SaturateToInt32(m.otherProcessed * kTicksPerSecond / dur);
    h.secondsLeft = rate >= 1 ? SaturateToInt32(static_cast<double>(h.remaining) / rate) : 0;
  } else if (h.kind == 2) {
    h.processed = m.fileProcessed;
    h.remaining = SaturateToInt32(static_cast<double>(m.fileCount) - m.fileProcessed);
    int32_t average = SaturateToInt32(moved * kTicksPerSecond / dur);
    if (m.end > snap.end) h.speed = SaturateToInt32((moved - Moved(snap)) * kTicksPerSecond / (m.end - snap.end));
    h.secondsLeft = average >= 1 ? SaturateToInt32((m.fsize - moved) / average) : 0;
  }
  return h;
}

int32_t SaturatedSum(int32_t a, int32_t b) { return SaturateToInt32(static_cast<double>(a) + b); }

}  // namespace

Progress EstimateProgress(const api::se::Metric& now, const api::se::Metric& snapshot, bool* replaceSnapshot) {
  Half d = Estimate(now.download, snapshot.download);
  Half u = Estimate(now.upload, snapshot.upload);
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
  p.downloadSpeed = std::max(d.speed, 0);
  p.uploadSpeed = std::max(u.speed, 0);
  *replaceSnapshot = now.download.end > snapshot.download.end + kSnapshotAge ||
                     now.upload.end > snapshot.upload.end + kSnapshotAge;
  return p;
}
