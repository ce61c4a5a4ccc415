// The single-instance lock: a named lock file in the per-user runtime
// folder, held with flock(LOCK_EX | LOCK_NB).
#pragma once

#include <string>
#include <utility>

#include "daemon/base/err/err.h"

namespace named {

// Code of the error Acquire gives when the lock stays held elsewhere.
constexpr int32_t kWaitTimeout = 0x20000079;
const err::Domain& ErrorDomain();

class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd) : fd_(fd) {}
  Handle(Handle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Handle& operator=(Handle&& o) noexcept;
  ~Handle() { Close(); }

  // Takes the lock, waiting at most `ms` milliseconds (0: do not wait).
  // Held by another process (or another handle of this one) until then:
  // the error of code kWaitTimeout; any other failure: the system error.
  err::Error Acquire(int ms);
  // Closes the file; a held lock goes with it. Always succeeds.
  err::Error Close();

 protected:
  int fd_ = -1;
};

class Mutex : public Handle {
 public:
  using Handle::Handle;
  err::Error Release();
};

// Creates or opens the lock file `name` in the runtime folder (0600,
// never following a link). The lock is not taken.
std::pair<Mutex, err::Error> CreateMutex(const std::string& name);

}  // namespace named
