// A plain file descriptor as a seekable stream, for the benchmarks.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/base/io/io.h"

namespace bench {

// Does not own the descriptor: nothing here closes fd_, so the caller closes it after the last
// read or seek.
class FileSource : public io::ReadSeeker {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  std::pair<size_t, err::Error> Read(void* p, size_t n) override {
    ssize_t k = ::read(fd_, p, n);
    if (k < 0) return {0, err::New(std::string("read: ") + std::strerror(errno))};
    // A zero-byte read is end of file and comes back as io::Eof with a count of 0, not as a null
    // error.
    if (k == 0) return {0, io::Eof()};
    return {static_cast<size_t>(k), nullptr};
  }
  std::pair<int64_t, err::Error> Seek(int64_t off, int whence) override {
    off_t r = ::lseek(fd_, off, whence);
    // Any lseek failure maps to io::InvalidArgument, and errno is not passed on.
    if (r < 0) return {0, io::InvalidArgument()};
    return {r, nullptr};
  }

 private:
  int fd_;
};

}  // namespace bench
