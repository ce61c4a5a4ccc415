// Files opened with an explicit sharing mode, and the editable-file reader
// that uploads use to notice a file changing under them.
//
// Sharing on Linux: a sharing mode of 0 (keep everybody else out) takes an
// exclusive flock on the open file, and the open fails when another open file
// holds one; any other sharing mode is a plain open. Links are never
// followed, and opening a FIFO never blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "daemon/base/err/err.h"
#include "daemon/base/io/io.h"
#include "daemon/ino/ino.h"

namespace shfile {

// Open flags.
inline constexpr int kReadOnly = 0;
inline constexpr int kWriteOnly = 1;
inline constexpr int kReadWrite = 2;
inline constexpr int kNoAccess = 3;
inline constexpr int kCreate = 0x40;
inline constexpr int kExclusive = 0x80;
inline constexpr int kTruncate = 0x200;
inline constexpr int kAppend = 0x400;
inline constexpr int kCloseOnExec = 0x80000;

// Sharing mode bits.
inline constexpr int kShareRead = 1;
inline constexpr int kShareWrite = 2;
inline constexpr int kShareDelete = 4;

// The platform open(2) flags for `flags`: access from flags & 3 (create adds
// write access, append implies write access), the creation disposition
// (create+exclusive, create+truncate, create, truncate, none; first match),
// close-on-exec, plus O_NOFOLLOW.
int PlatformFlags(int flags);

// Opens `path`; returns the descriptor (-1 on failure) and the platform
// error. An empty path fails with ENOENT without a system call. `mode` is the
// permission of a created file (before the umask).
std::pair<int, err::Error> OpenFd(const std::string& path, int flags, int share, uint32_t mode = 0666);

// OpenFd with close-on-exec added; a failure is the path error "open".
std::pair<ino::File, err::Error> Open(const std::string& path, int flags, int share, uint32_t perm = 0666);

// The default change error of an EditableFile: "file modified".
const err::Error& EFileModified();

// A file being read for an upload. Every WindowSize bytes, and at every read
// that gives no bytes, the path is statted again; a changed size or
// modification time turns the read's error into the change error; a failed
// stat (the name is gone: the file or a folder above it was moved or
// deleted, the content itself may be intact) into the gone error, which is
// the change error unless one is given. Bytes already read are still
// delivered with that error. Used by one transfer at a time.
class EditableFile : public io::ReadSeekCloser {
 public:
  static constexpr int32_t kWindowSize = 1 << 20;

  EditableFile(ino::File f, int64_t fsize, int64_t editTime, err::Error errModified, err::Error errGone = nullptr)
      : f_(std::move(f)),
        fsize_(fsize),
        editTime_(editTime),
        errModified_(std::move(errModified)),
        errGone_(errGone ? std::move(errGone) : errModified_) {}

  std::pair<size_t, err::Error> Read(void* buf, size_t n) override;
  std::pair<size_t, err::Error> ReadAt(void* buf, size_t n, int64_t off);
  std::pair<int64_t, err::Error> Seek(int64_t offset, int whence) override;
  err::Error Close() override;

  int64_t Size() const { return fsize_; }
  int64_t EditTime() const { return editTime_; }  // modification time, ns
  const std::string& Name() const { return f_.Name(); }

  int32_t WindowSize = kWindowSize;

 private:
  std::pair<size_t, err::Error> afterRead(size_t count, err::Error readErr);
  err::Error checkModified(err::Error readErr);

  ino::File f_;
  int64_t fsize_;
  int64_t editTime_;
  int32_t n_ = 0;  // bytes read since the last check
  err::Error errModified_;
  err::Error errGone_;
};

// Opens `path` read-only, sharing read, write and delete, for an upload.
// A null change error means EFileModified(); a null gone error, the change
// error.
std::pair<std::unique_ptr<EditableFile>, err::Error> OpenEditable(const std::string& path,
                                                                  err::Error errModified = nullptr,
                                                                  err::Error errGone = nullptr);

// Wraps an open file; on a failed stat the file is closed and the error
// returned.
std::pair<std::unique_ptr<EditableFile>, err::Error> NewEditableFile(ino::File f, err::Error errModified = nullptr,
                                                                     err::Error errGone = nullptr);

}  // namespace shfile
