// File identity: stat records that carry the entry's device and inode, so
// that the local model can recognise a file or folder after a rename or move.
//
// Symbolic links are never followed: Lstat and Stat report a link as a link,
// and Readdir stats every entry without following it. Callers skip every
// entry that is neither a folder nor a regular file (links, FIFOs, sockets,
// devices); Walk does so itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"
#include "daemon/base/io/io.h"

struct statx;

namespace ino {

// Type values of FileInfo::Mode & kTypeMask.
inline constexpr uint32_t kTypeMask = 0x1F000;
inline constexpr uint32_t kTypeFifo = 0x1000;
inline constexpr uint32_t kTypeChar = 0x2000;
inline constexpr uint32_t kTypeDir = 0x4000;
inline constexpr uint32_t kTypeBlock = 0x6000;
inline constexpr uint32_t kTypeRegular = 0x8000;
inline constexpr uint32_t kTypeSymlink = 0xA000;
inline constexpr uint32_t kTypeSocket = 0xC000;

// Permission bits: 0444 when the owner may not write the entry, else 0666.
inline constexpr uint32_t kPermReadOnly = 0444;
inline constexpr uint32_t kPermReadWrite = 0666;

struct FileInfo {
  uint64_t Dev = 0;    // device that holds the entry
  uint64_t Ino = 0;    // inode number
  uint64_t Nlink = 0;  // hard links
  uint32_t Mode = 0;   // type | permission; 0 in a record whose stat failed
  int32_t Uid = 0, Gid = 0;
  uint64_t Rdev = 0;
  int64_t Size = 0;  // bytes; 0 for folders
  int64_t Blksize = 0, Blocks = 0;
  int64_t Atime_ns = 0;  // nanoseconds since the Unix epoch
  int64_t Mtime_ns = 0;
  int64_t Ctime_ns = 0;  // birth time where the file system records it, else 0
  std::string Name;      // last component of the path asked for
  bool FollowedSymlink = false;

  uint32_t Type() const { return Mode & kTypeMask; }
  bool IsDirectory() const { return Type() == kTypeDir; }
  bool IsRegular() const { return Type() == kTypeRegular; }
  bool IsFifo() const { return Type() == kTypeFifo; }
  bool IsChar() const { return Type() == kTypeChar; }
  bool IsBlock() const { return Type() == kTypeBlock; }
  bool IsSymlink() const { return Type() == kTypeSymlink; }
  bool IsSocket() const { return Type() == kTypeSocket; }
  uint32_t Permission() const { return Mode & 0777; }
};

// The platform error number (a cc::Errno) inside `e`, looking through path
// errors and wraps, if any.
std::optional<int> ErrnoOf(const err::Error& e);

// The error of a failed stat or open: "<op> <path>: <platform error>". The
// platform error stays reachable (ErrnoOf, Is).
err::Error PathError(const std::string& op, const std::string& path, err::Error platform);

// The last "/"-separated component of a path (the whole path without "/").
std::string BaseName(const std::string& path);

// Stats `path` without following a final symbolic link. On failure the error
// is the path error "stat" and the record is zero.
std::pair<FileInfo, err::Error> Lstat(const std::string& path);
// The same as Lstat: links are not followed anywhere in the engine.
std::pair<FileInfo, err::Error> Stat(const std::string& path);

// A folder or file opened for reading. Owns its descriptor; movable.
class File : public io::ReadSeekCloser {
 public:
  File() = default;
  File(int fd, std::string name);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // Entries of the folder, "." and ".." left out, each statted without
  // following links. n > 0 reads at most n entries and gives io::Eof() when
  // none are left; n <= 0 reads all that remain. An entry whose stat fails
  // (removed meanwhile) is kept as an all-zero record in its place.
  std::pair<std::vector<FileInfo>, err::Error> Readdir(int n);

  std::pair<size_t, err::Error> Read(void* buf, size_t n) override;
  std::pair<size_t, err::Error> ReadAt(void* buf, size_t n, int64_t off);
  std::pair<int64_t, err::Error> Seek(int64_t offset, int whence) override;
  // The open file's own record (fstat), named after the path it was opened by.
  // `platformMode`, when given, receives the platform's whole mode (type,
  // every permission bit), of which the record keeps less.
  std::pair<FileInfo, err::Error> Stat(uint32_t* platformMode = nullptr) const;
  err::Error Close() override;

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_; }
  bool Good() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  void* dir_ = nullptr;  // DIR*, made on the first Readdir; owns fd_ then
  std::string name_;
};

// Opens a folder for Readdir. Failure: the path error "open".
std::pair<File, err::Error> Open(const std::string& path);

namespace detail {
// Fills a record from statx data (exposed for the tests of the mode mapping).
FileInfo FromStatx(const struct statx& st, std::string name);
}  // namespace detail

namespace ioutil {
// All entries of a folder, sorted by Name in byte order (zero records of
// entries removed meanwhile sort first).
std::pair<std::vector<FileInfo>, err::Error> ReadDir(const std::string& path);
}  // namespace ioutil

namespace filepath {

class Visitor {
 public:
  virtual ~Visitor() = default;
  // A folder; true enters it.
  virtual bool VisitDir(const std::string& path, const FileInfo& info) = 0;
  // A regular file.
  virtual void VisitFile(const std::string& path, const FileInfo& info) = 0;
};

using ErrorFunc = std::function<void(const err::Error&)>;

// Walks the tree at root depth first, entries in name order. Only folders and
// regular files are visited; links, FIFOs, sockets, devices and entries that
// vanished meanwhile are passed over. The root's stat failure and folder read
// failures go to onError (may be empty); the walk goes on with other branches.
void Walk(const std::string& root, Visitor& visitor, const ErrorFunc& onError);

}  // namespace filepath
}  // namespace ino
