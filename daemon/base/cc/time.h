// The wall clock, and the injectable clock for time-based behaviour that
// tests must control.
#pragma once

#include <atomic>
#include <cstdint>

namespace cc::time {

constexpr int64_t kMillisecond = 1000 * 1000;
constexpr int64_t kSecond = 1000 * kMillisecond;

// Wall-clock time since 1970-01-01 00:00:00 UTC.
int64_t Nanoseconds();
int64_t Seconds();

// A source of wall-clock time. Code whose behaviour depends on time takes a
// Clock& (default: System()) so that tests can hand it a ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t Nanoseconds() const = 0;
  int64_t Seconds() const { return Nanoseconds() / kSecond; }
};

// The real wall clock; lives for the whole process.
Clock& System();

// A clock that moves only when told to. Safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t ns = 0) : now_(ns) {}
  int64_t Nanoseconds() const override { return now_.load(); }
  void Set(int64_t ns) { now_.store(ns); }
  void Advance(int64_t ns) { now_.fetch_add(ns); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace cc::time
