// The progress reader through which the sync core reads every transfer:
// counts delivered bytes, keeps progress in hundredths of a percent and a
// speed sampled at most every MetricExp, and lets another thread cancel.
//
// Threads: one worker reads (Read, Seek). Other threads may read Tag (set
// before the reader is shared), Fsize, Offset, Speed and Progress, and call
// Cancel; those fields are atomics. OnUpdated runs on the reading thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "daemon/base/cc/time.h"
#include "daemon/base/io/io.h"

namespace ios {

// Shortest interval between two speed samples, nanoseconds.
constexpr int64_t kMetricExp = 500'000'000;

class MetricReader : public io::ReadSeeker {
 public:
  using Callback = std::function<void(MetricReader&)>;

  // `source` must outlive the reader. The clock is for tests.
  MetricReader(io::ReadSeeker& source, int64_t fsize, const cc::time::Clock& clock = cc::time::System());

  std::pair<size_t, err::Error> Read(void* p, size_t n) override;
  std::pair<int64_t, err::Error> Seek(int64_t offset, int whence) override;

  // The next read fails with EIoCanceled(). Any thread.
  void Cancel() { canceled_.store(true); }
  bool Canceled() const { return canceled_.load(); }
  // Bytes per second from creation to the last speed sample.
  int64_t AvgSpeed() const;

  io::ReadSeeker* Source;
  std::string Tag;
  // Called after every read that delivered bytes and on a cancelled read.
  Callback OnUpdated;
  std::atomic<int64_t> Offset{0};
  std::atomic<int64_t> Fsize;
  int64_t StartTime;
  int64_t LastOffset = 0;
  int64_t LastMetricTime;
  std::atomic<int64_t> Speed{0};
  std::atomic<int32_t> Progress{0};  // 0 to 10000; -1 once cancelled

 private:
  void update();

  const cc::time::Clock* clock_;
  std::atomic<bool> canceled_{false};
};

inline MetricReader NewMetricReader(io::ReadSeeker& source, int64_t fsize) { return MetricReader(source, fsize); }

// The default OnUpdated: "\r<progress>% - <speed> KB/s" on standard output,
// "\ncanceled" once cancelled.
void PrintProgress(MetricReader& r);

}  // namespace ios
