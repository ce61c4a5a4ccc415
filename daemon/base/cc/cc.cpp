/*
 * Turns system error numbers into coded errors whose text comes from strerror_r. It also
 * implements BytesReader, which reads and seeks over a borrowed byte view. The reader keeps only
 * an offset, and that offset stays between 0 and the view's size.
 */
#include "daemon/base/cc/cc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cc {
namespace {

std::string ErrnoText(int32_t code) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  return ::strerror_r(code, buf, sizeof buf);
}

const err::Domain kErrno{"errno", ErrnoText};

}  // namespace

const err::Domain& ErrnoDomain() { return kErrno; }
err::Error Errno(int errnum) { return err::Coded(kErrno, errnum); }
err::Error LastErrno() { return Errno(errno); }

std::pair<size_t, err::Error> BytesReader::Read(void* buf, size_t n) {
  if (n == 0) return {0, nullptr};
  // Cannot go negative, since Seek clamps off_ to the size and Read advances by at most what is
  // left.
  size_t left = b_.size() - static_cast<size_t>(off_);
  size_t count = std::min(n, left);
  if (count == 0) return {0, io::Eof()};
  std::memcpy(buf, b_.data() + off_, count);
  off_ += static_cast<int64_t>(count);
  return {count, nullptr};
}

std::pair<int64_t, err::Error> BytesReader::Seek(int64_t offset, int whence) {
  int64_t base;
  switch (whence) {
    case io::kSeekStart: base = 0; break;
    case io::kSeekCurrent: base = off_; break;
    case io::kSeekEnd: base = static_cast<int64_t>(b_.size()); break;
    default: return {0, io::InvalidArgument()};
  }
  int64_t pos;
  // On overflow the sum is pinned: a positive offset becomes INT64_MAX, later clamped to the end,
  // and a negative one becomes -1, which is refused. For example, INT64_MAX from position 5 lands
  // at 10.
  if (__builtin_add_overflow(base, offset, &pos)) pos = offset > 0 ? INT64_MAX : -1;
  if (pos < 0) return {0, io::InvalidArgument()};
  // Only a valid position reaches here, so a refused seek leaves off_ as it was.
  off_ = std::min(pos, static_cast<int64_t>(b_.size()));
  return {off_, nullptr};
}

}  // namespace cc
