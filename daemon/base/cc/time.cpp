/*
 * Reads CLOCK_REALTIME as nanoseconds since the epoch, and serves it both as free functions and as
 * the process-wide Clock that time-dependent code takes by default.
 */
#include "daemon/base/cc/time.h"

#include <ctime>

namespace cc::time {

int64_t Nanoseconds() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

int64_t Seconds() { return Nanoseconds() / kSecond; }

namespace {
class SystemClock final : public Clock {
 public:
  int64_t Nanoseconds() const override { return cc::time::Nanoseconds(); }
};
}  // namespace

Clock& System() {
  static SystemClock* clock = new SystemClock;  // never destroyed: used by threads until exit
  return *clock;
}

}  // namespace cc::time
