#include "daemon/base/cc/cc.h"
#include "daemon/shfile/shfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/base/log/log.h"

namespace shfile {

int PlatformFlags(int flags) {
  int acc = flags & 3;
  bool read = acc == kReadOnly || acc == kReadWrite;
  bool write = acc == kWriteOnly || acc == kReadWrite;
  if (flags & kCreate) write = true;
  // Appending needs write access on this platform; O_APPEND makes every write
  // land at the end.
  if (flags & kAppend) write = true;

  int out = O_NOFOLLOW;
  if (read && write) {
    out |= O_RDWR;
  } else if (write) {
    out |= O_WRONLY;
  } else if (read) {
    out |= O_RDONLY;
  } else {
    out |= O_PATH;
  }
  if (flags & kAppend) out |= O_APPEND;
  if (flags & kCloseOnExec) out |= O_CLOEXEC;

  bool create = flags & kCreate, excl = flags & kExclusive, trunc = flags & kTruncate;
  if (create && excl) {
    out |= O_CREAT | O_EXCL;
  } else if (create && trunc) {
    out |= O_CREAT | O_TRUNC;
  } else if (create) {
    out |= O_CREAT;
  } else if (trunc) {
    out |= O_TRUNC;
  }
  return out;
}

std::pair<int, err::Error> OpenFd(const std::string& path, int flags, int share, uint32_t mode) {
  if (path.empty()) return {-1, cc::Errno(ENOENT)};
  int pf = PlatformFlags(flags);
  // O_NONBLOCK keeps an open of a FIFO from waiting for the other end; it is
  // cleared again right after the open. An open for reading and writing
  // never waits on a FIFO here and goes without it.
  const bool nonblock = !(pf & O_PATH) && (pf & O_ACCMODE) != O_RDWR;
  int fd = ::open(path.c_str(), nonblock ? pf | O_NONBLOCK : pf, mode);
  if (fd < 0) return {-1, cc::Errno(errno)};
  if (!(pf & O_PATH)) {
    // Of the flags F_SETFL changes, the open set only O_NONBLOCK and
    // O_APPEND (when pf has it): setting pf clears the one and keeps the
    // other, with no need to read the flags first.
    if (nonblock) fcntl(fd, F_SETFL, pf);
    if (share == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int saved = errno;
      ::close(fd);
      return {-1, cc::Errno(saved)};
    }
  }
  return {fd, nullptr};
}

std::pair<ino::File, err::Error> Open(const std::string& path, int flags, int share, uint32_t perm) {
  auto [fd, e] = OpenFd(path, flags | kCloseOnExec, share, perm);
  if (e) return {ino::File(), ino::PathError("open", path, e)};
  return {ino::File(fd, path), nullptr};
}

const err::Error& EFileModified() {
  static const err::Error e = err::New("file modified");
  return e;
}

std::pair<std::unique_ptr<EditableFile>, err::Error> OpenEditable(const std::string& path, err::Error errModified,
                                                                  err::Error errGone) {
  auto [f, e] = Open(path, kReadOnly, kShareRead | kShareWrite | kShareDelete);
  if (e) return {nullptr, e};
  return NewEditableFile(std::move(f), std::move(errModified), std::move(errGone));
}

std::pair<std::unique_ptr<EditableFile>, err::Error> NewEditableFile(ino::File f, err::Error errModified,
                                                                     err::Error errGone) {
  auto [fi, e] = f.Stat();
  if (e) {
    MLOG << "File.Stat failed: " << e;
    f.Close();
    return {nullptr, e};
  }
  if (!errModified) errModified = EFileModified();
  return {std::make_unique<EditableFile>(std::move(f), fi.Size, fi.Mtime_ns, std::move(errModified),
                                          std::move(errGone)),
          nullptr};
}

std::pair<size_t, err::Error> EditableFile::Read(void* buf, size_t n) {
  auto [k, e] = f_.Read(buf, n);
  return afterRead(k, std::move(e));
}

std::pair<size_t, err::Error> EditableFile::ReadAt(void* buf, size_t n, int64_t off) {
  auto [k, e] = f_.ReadAt(buf, n, off);
  return afterRead(k, std::move(e));
}

std::pair<size_t, err::Error> EditableFile::afterRead(size_t count, err::Error readErr) {
  if (count > 0) {
    int64_t sum = static_cast<int64_t>(n_) + static_cast<int64_t>(count);
    if (sum < WindowSize) {
      n_ = static_cast<int32_t>(sum);
      return {count, readErr};
    }
  }
  return {count, checkModified(std::move(readErr))};
}

err::Error EditableFile::checkModified(err::Error readErr) {
  n_ = 0;
  // By name: a file replaced by a rename is a change as well.
  auto [fi, e] = ino::Lstat(f_.Name());
  if (e) {
    MLOG << "checkModified - File.Stat failed: " << e;
    return errGone_;
  }
  if (fi.Mtime_ns != editTime_ || fi.Size != fsize_) {
    // Another file took the name while this one, unchanged, lives on under
    // another (moved away, e.g. with a folder above it): its name is gone,
    // not its content.
    auto [own, oe] = f_.Stat();
    if (errGone_ && !oe && own.Nlink > 0 && (own.Dev != fi.Dev || own.Ino != fi.Ino) &&
        own.Mtime_ns == editTime_ && own.Size == fsize_) {
      MLOG << "EditableFile.checkModified - moved away, another file at its name";
      return errGone_;
    }
    MLOG << "EditableFile.checkModified - Modifed";
    return errModified_;
  }
  return readErr;
}

std::pair<int64_t, err::Error> EditableFile::Seek(int64_t offset, int whence) { return f_.Seek(offset, whence); }

err::Error EditableFile::Close() { return f_.Close(); }

}  // namespace shfile
