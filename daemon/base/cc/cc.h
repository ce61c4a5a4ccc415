// Small helpers every part of the daemon leans on: the in-memory reader and
// errors of system calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/base/err/err.h"
#include "daemon/base/io/io.h"

namespace cc {

// The error of a failed system call: a coded error whose text is the system's
// text of the error number. Compare with another cc::Errno of the same number.
err::Error Errno(int errnum);
// cc::Errno of the current errno.
err::Error LastErrno();
// The family of system errors (for err::Error::CodeIn).
const err::Domain& ErrnoDomain();

// A seekable reader over bytes it does not own: the bytes must outlive the
// reader. Belongs to one request; not shared between threads.
class BytesReader final : public io::ReadSeekCloser {
 public:
  explicit BytesReader(std::string_view b) : b_(b) {}

  // Copies from the position on. At the end a non-empty buffer gives
  // io::Eof(); an empty buffer always gives 0 and no error.
  std::pair<size_t, err::Error> Read(void* buf, size_t n) override;
  // whence 0 (start), 1 (current) or 2 (end); any other whence or a negative
  // result gives io::InvalidArgument() and changes nothing; a result beyond
  // the end is clamped to the end.
  std::pair<int64_t, err::Error> Seek(int64_t offset, int whence) override;
  // Does nothing.
  err::Error Close() override { return nullptr; }

  int64_t Pos() const { return off_; }

 private:
  std::string_view b_;
  int64_t off_ = 0;
};

inline BytesReader NewBytesReader(std::string_view b) { return BytesReader(b); }

}  // namespace cc
