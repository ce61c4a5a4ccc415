// The progress estimator: one metric reading, compared with an older one,
// gives counts, speeds and the time left.
#pragma once

#include <cstdint>

#include "client/enginelink/commands.h"

struct Progress {
  int32_t processedCount = 0;
  int32_t remainingCount = 0;
  int32_t activity = 0;  // 0 nothing, 1 folders and other non-file entries, 2 files
  int32_t downloadSpeed = 0;
  int32_t uploadSpeed = 0;
  int32_t secondsLeft = 0;
};

// 100-ns units per second, and how much newer a reading must be to become
// the new snapshot (50 s).
constexpr double kTicksPerSecond = 10000000.0;
constexpr double kSnapshotAge = 500000000.0;

// A double truncated toward zero into int32, saturated at the bounds (NaN
// gives 0).
int32_t SaturateToInt32(double v);

// The numbers of `now` against `snapshot`; *replaceSnapshot tells whether
// `now` is to become the new snapshot.
Progress EstimateProgress(const api::se::Metric& now, const api::se::Metric& snapshot, bool* replaceSnapshot);
