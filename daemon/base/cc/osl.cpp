/*
 * Converts between nanosecond counts and the stat and timespec forms of file times, reads
 * permission bits, and sets file times through utimensat, wrapping a failure with the path.
 */
#include "daemon/base/cc/osl.h"

#include <fcntl.h>

#include "daemon/base/cc/cc.h"
#include "daemon/base/cc/time.h"

namespace cc::osl {
namespace {

timespec ToTimespec(int64_t ns) {
  // Division truncates toward zero, so -1 ns gives sec 0 and rem -1; the adjustment below turns
  // that into -1 s and 999999999 ns.
  int64_t sec = ns / cc::time::kSecond;
  int64_t rem = ns % cc::time::kSecond;
  if (rem < 0) {  // times before the epoch: keep tv_nsec in [0, 1e9)
    rem += cc::time::kSecond;
    sec -= 1;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(rem)};
}

}  // namespace

// Masking with 0777 drops the file-type bits and the setuid, setgid and sticky bits.
uint32_t Permission(const struct stat& st) { return st.st_mode & 0777; }

int64_t Mtime(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * cc::time::kSecond + st.st_mtim.tv_nsec;
}

err::Error Chtimes(const std::string& path, int64_t atime_ns, int64_t mtime_ns) {
  timespec ts[2] = {ToTimespec(atime_ns), ToTimespec(mtime_ns)};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) {
    return err::Wrap("chtimes " + path, LastErrno());
  }
  return nullptr;
}

}  // namespace cc::osl
