/*
 * Wraps a ReadSeeker and counts the bytes each read delivers. After each read it updates Progress
 * in hundredths of a percent of Fsize, and it updates Speed only when at least kMetricExp has
 * passed since the last sample. Then it calls OnUpdated. Seek restarts the sample at the new
 * position. Cancel makes the next Read report -1 progress and fail without touching the source.
 */
#include "daemon/service/ios/metric.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "daemon/service/ios/errors.h"

namespace ios {

MetricReader::MetricReader(io::ReadSeeker& source, int64_t fsize, const cc::time::Clock& clock)
    : Source(&source),
      OnUpdated(PrintProgress),
      Fsize(fsize),
      StartTime(clock.Nanoseconds()),
      LastMetricTime(StartTime),
      clock_(&clock) {}

std::pair<size_t, err::Error> MetricReader::Read(void* p, size_t n) {
  // Cancellation is checked before the source is read, so a cancelled read consumes nothing.
  if (canceled_.load()) {
    Progress.store(-1);
    if (OnUpdated) OnUpdated(*this);
    return {0, EIoCanceled()};
  }
  auto [got, e] = Source->Read(p, n);
  // Reads that deliver nothing, such as end of data or an immediate error, change no counter and
  // call no callback.
  if (got == 0) return {0, e};
  Offset.fetch_add(static_cast<int64_t>(got));
  update();
  if (OnUpdated) OnUpdated(*this);
  return {got, e};
}

void MetricReader::update() {
  const int64_t off = Offset.load();
  const int64_t size = Fsize.load();
  // With no known size the transfer is reported complete, and the division below is avoided.
  if (size <= 0) {
    Progress.store(10000);
    return;
  }
  // For example, 1,000,000 of 6,000,000 bytes gives 1666.
  Progress.store(static_cast<int32_t>(off * 10000 / size));
  const int64_t now = clock_->Nanoseconds();
  const int64_t elapsed = now - LastMetricTime;
  if (elapsed < kMetricExp) return;
  const int64_t delta = off - LastOffset;
  // Bytes per second, measured in tenths of a second.
  Speed.store(delta <= 0 ? 0 : delta * 10 / (elapsed / 100'000'000));
  LastOffset = off;
  LastMetricTime = now;
}

std::pair<int64_t, err::Error> MetricReader::Seek(int64_t offset, int whence) {
  auto [pos, e] = Source->Seek(offset, whence);
  if (!e) {
    // The sample restarts at the new position, so the distance of the seek is never counted as
    // speed.
    Offset.store(pos);
    LastOffset = pos;
    LastMetricTime = clock_->Nanoseconds();
  }
  return {pos, e};
}

int64_t MetricReader::AvgSpeed() const {
  // This divides the current offset by the time up to the last speed sample, not by the time up to
  // now.
  const int64_t tenths = (LastMetricTime - StartTime) / 100'000'000;
  if (tenths <= 0) return 0;
  return Offset.load() * 10 / tenths;
}

void PrintProgress(MetricReader& r) {
  const int32_t progress = r.Progress.load();
  if (progress < 0) {
    std::printf("\ncanceled\n");
  } else {
    // progress / 100 gives whole percent, and speed / 1000 gives KB/s.
    std::printf("\r%2d%% - %" PRId64 " KB/s", progress / 100, r.Speed.load() / 1000);
  }
  // A terminal shows each line as it comes; a file or a pipe takes the lines
  // in the standard output's blocks rather than in one write per read.
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  if (terminal) std::fflush(stdout);
}

}  // namespace ios
