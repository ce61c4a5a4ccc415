/*
 * Holds an exclusive advisory lock on a file in the per-user runtime folder. CreateMutex opens or
 * creates the file and wraps its descriptor in a Mutex. Acquire polls a non-blocking flock until a
 * deadline, and Release or Close gives the lock up. Errors carry the "named" domain, whose text
 * spells out the timeout code and shows any other code as its errno number.
 */
#include "daemon/named/named.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/common.h"
#include "daemon/base/cc/cc.h"

namespace named {
namespace {

std::string Text(int32_t code) {
  return code == kWaitTimeout ? "held by another process" : "errno:" + std::to_string(code);
}

const err::Domain kDomain{"named", Text};

}  // namespace

const err::Domain& ErrorDomain() { return kDomain; }

// Close runs first, so a lock held through this handle is dropped. The self-move check keeps the
// descriptor that is about to be kept from being closed.
Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

err::Error Handle::Acquire(int ms) {
  // With ms 0 the deadline is already past, so a busy lock gives the timeout error after a single
  // try; ms 30 allows about four tries 10 ms apart.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return nullptr;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return cc::LastErrno();
    if (std::chrono::steady_clock::now() >= deadline) return err::Coded(kDomain, kWaitTimeout);
    // flock has no timed form: poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

err::Error Handle::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return nullptr;
}

err::Error Mutex::Release() {
  if (::flock(fd_, LOCK_UN) != 0) return cc::LastErrno();
  return nullptr;
}

std::pair<Mutex, err::Error> CreateMutex(const std::string& name) {
  auto [dir, e] = common::RuntimeDir();
  if (e) return {Mutex(), err::New("runtime folder: " + common::RuntimeDirProblem(dir, e))};
  std::string path = dir + "/" + name;
  // O_NOFOLLOW makes the open fail when the name is a symbolic link. O_CLOEXEC keeps a started
  // program from inheriting the descriptor, and with it the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {Mutex(), err::Wrap("open " + path, cc::LastErrno())};
  return {Mutex(fd), nullptr};
}

}  // namespace named
