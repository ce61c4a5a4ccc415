// Preloaded into the updater by its tests (LD_PRELOAD): holds one call the
// way a disk or a share that stops answering would, so that a test can kill
// the process, signal it or send it more requests at an exact point.
//
//   HOLD_FIFO=path            where the held call waits: it opens the FIFO
//                             for reading (so a test's open for writing
//                             succeeds once the call is held) and reads
//                             until the test closes its end
//   HOLD_RENAME_UNDER=dir     with HOLD_RENAME_AFTER=n: the n-th rename into
//                             `dir` is held once it is done
//   HOLD_OPEN=name            the first open of a file named `name` is held
//                             before it is done
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

template <class F>
F Real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenAt = int (*)(int, const char*, int, ...);

void Hold() {
  const char* fifo = std::getenv("HOLD_FIFO");
  if (!fifo) return;
  static const OpenAt real_openat = Real<OpenAt>("openat");
  int fd = real_openat(AT_FDCWD, fifo, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char b;
  for (;;) {
    ssize_t n = ::read(fd, &b, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
}

std::atomic<int> renames{0};
std::atomic<bool> open_held{false};

void MaybeHoldOpen(const char* path) {
  const char* name = std::getenv("HOLD_OPEN");
  if (!name || !path) return;
  const char* slash = std::strrchr(path, '/');
  if (std::strcmp(slash ? slash + 1 : path, name) != 0 || open_held.exchange(true)) return;
  Hold();
}

mode_t ModeOf(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static const auto real = Real<int (*)(const char*, const char*)>("rename");
  const int rc = real(from, to);
  const int saved = errno;
  const char* under = std::getenv("HOLD_RENAME_UNDER");
  const char* after = std::getenv("HOLD_RENAME_AFTER");
  if (under && after) {
    const size_t n = std::strlen(under);
    if (std::strncmp(to, under, n) == 0 && to[n] == '/' && ++renames == std::atoi(after)) Hold();
  }
  errno = saved;
  return rc;
}

int open(const char* path, int flags, ...) {
  static const auto real = Real<int (*)(const char*, int, ...)>("open");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  MaybeHoldOpen(path);
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static const auto real = Real<int (*)(const char*, int, ...)>("open64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  MaybeHoldOpen(path);
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  static const OpenAt real = Real<OpenAt>("openat");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  MaybeHoldOpen(path);
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  static const OpenAt real = Real<OpenAt>("openat64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  MaybeHoldOpen(path);
  return real(dir, path, flags, mode);
}

}  // extern "C"
