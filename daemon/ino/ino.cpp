/*
 * Wraps Linux stat, open and directory reading so that every result is a FileInfo carrying device
 * and inode, and every failure is a path error "<op> <path>: <errno text>". StatAt is the one stat
 * routine behind Lstat, File::Stat and Readdir; it tries statx, falls back to fstatat, and both
 * branches go through FromStatx, which reduces the mode to a type plus 0444 or 0666. File holds a
 * descriptor and, from its first Readdir on, a DIR that owns it. ReadDir opens, lists and sorts a
 * folder, and Walk recurses through ReadDir.
 */
#include "daemon/ino/ino.h"

#include "daemon/base/cc/cc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ino {
namespace {

class PathErrorImpl final : public err::Error::Impl {
 public:
  PathErrorImpl(std::string op, std::string path, err::Error platform)
      : op_(std::move(op)), path_(std::move(path)), platform_(std::move(platform)) {}
  std::string Text() const override { return op_ + " " + path_ + ": " + platform_.Text(); }
  // The platform error is handed back unchanged, so the errno stays reachable beneath the op and
  // path text.
  err::Error cause() const override { return platform_; }

 private:
  std::string op_, path_;
  err::Error platform_;
};

int64_t Ns(const struct statx_timestamp& t) {
  // Example: tv_sec 2 and tv_nsec 5 give 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Birth time is requested but not guaranteed; FromStatx checks stx_mask before it uses stx_btime.
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// statx where the kernel has it, fstatat otherwise; never follows a final
// link. Returns 0 or an errno value; `mode`, when given, receives the
// platform's whole mode.
int StatAt(int dirfd, const char* path, FileInfo* out, const std::string& name, int flags = 0,
           uint32_t* mode = nullptr) {
  // NOFOLLOW makes a symbolic link report itself; NO_AUTOMOUNT keeps the stat from triggering a
  // mount at an automount point.
  flags |= AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  struct statx stx;
  if (statx(dirfd, path, flags, kStatxMask, &stx) == 0) {
    *out = detail::FromStatx(stx, name);
    if (mode) *mode = stx.stx_mode;
    return 0;
  }
  // Only ENOSYS and EPERM fall back; any other errno, such as ENOENT, is returned at once.
  if (errno != ENOSYS && errno != EPERM) return errno;
  struct stat st;
  if (fstatat(dirfd, path, &st, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) return errno;
  // Zeroing leaves btime and every unmapped field at 0, and a mask without STATX_BTIME makes
  // FromStatx store Ctime_ns as 0.
  std::memset(&stx, 0, sizeof stx);
  stx.stx_mask = STATX_BASIC_STATS;
  stx.stx_mode = static_cast<uint16_t>(st.st_mode);
  stx.stx_nlink = static_cast<uint32_t>(st.st_nlink);
  stx.stx_ino = st.st_ino;
  stx.stx_size = static_cast<uint64_t>(st.st_size);
  stx.stx_dev_major = major(st.st_dev);
  stx.stx_dev_minor = minor(st.st_dev);
  stx.stx_atime = {st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec), 0};
  stx.stx_mtime = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec), 0};
  *out = detail::FromStatx(stx, name);
  // Taken from st_mode rather than from the 16-bit copy in stx.
  if (mode) *mode = st.st_mode;
  return 0;
}

}  // namespace

std::optional<int> ErrnoOf(const err::Error& e) { return e.CodeIn(cc::ErrnoDomain()); }

err::Error PathError(const std::string& op, const std::string& path, err::Error platform) {
  return err::Error(std::make_shared<PathErrorImpl>(op, path, std::move(platform)));
}

std::string BaseName(const std::string& path) {
  size_t k = path.rfind('/');
  return k == std::string::npos ? path : path.substr(k + 1);
}

namespace detail {

FileInfo FromStatx(const struct statx& st, std::string name) {
  FileInfo fi;
  fi.Dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  fi.Ino = st.stx_ino;
  fi.Nlink = st.stx_nlink;
  uint32_t type = st.stx_mode & S_IFMT;  // the platform's type values are ours
  // Only the owner's write bit matters: 0100644 becomes 0x8000 | 0666, and 0100444 becomes 0x8000
  // | 0444. Uid, Gid, Rdev and the block fields stay 0.
  fi.Mode = type | ((st.stx_mode & S_IWUSR) ? kPermReadWrite : kPermReadOnly);
  // Folders report size 0 whatever stx_size holds.
  fi.Size = type == S_IFDIR ? 0 : static_cast<int64_t>(st.stx_size);
  fi.Atime_ns = Ns(st.stx_atime);
  fi.Mtime_ns = Ns(st.stx_mtime);
  // Ctime_ns holds the birth time, not the change time.
  fi.Ctime_ns = (st.stx_mask & STATX_BTIME) ? Ns(st.stx_btime) : 0;
  fi.Name = std::move(name);
  return fi;
}

}  // namespace detail

std::pair<FileInfo, err::Error> Lstat(const std::string& path) {
  FileInfo fi;
  int e = StatAt(AT_FDCWD, path.c_str(), &fi, BaseName(path));
  if (e != 0) return {FileInfo{}, PathError("stat", path, cc::Errno(e))};
  return {std::move(fi), nullptr};
}

// Links are never followed, so a link is reported as a link here too.
std::pair<FileInfo, err::Error> Stat(const std::string& path) { return Lstat(path); }

File::File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

// The source is left with fd -1 and no DIR, so its destructor closes nothing.
File::File(File&& o) noexcept : fd_(o.fd_), dir_(o.dir_), name_(std::move(o.name_)) {
  o.fd_ = -1;
  o.dir_ = nullptr;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    dir_ = o.dir_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
    o.dir_ = nullptr;
  }
  return *this;
}

File::~File() { Close(); }

err::Error File::Close() {
  int rc = 0;
  // closedir also closes fd_, so fd_ must not be closed a second time.
  if (dir_ != nullptr) {
    rc = closedir(static_cast<DIR*>(dir_));
  } else if (fd_ >= 0) {
    rc = ::close(fd_);
  } else {
    return nullptr;
  }
  int saved = errno;
  // Both handles are cleared even when the close fails, so a second Close returns no error.
  dir_ = nullptr;
  fd_ = -1;
  return rc == 0 ? nullptr : PathError("close", name_, cc::Errno(saved));
}

std::pair<std::vector<FileInfo>, err::Error> File::Readdir(int n) {
  if (fd_ < 0) return {{}, PathError("readdirent", name_, cc::Errno(EBADF))};
  if (dir_ == nullptr) {
    // fdopendir takes over fd_; on a regular file it fails with ENOTDIR. Keeping the DIR lets
    // later calls continue where the previous page stopped.
    DIR* d = fdopendir(fd_);
    if (d == nullptr) return {{}, PathError("readdirent", name_, cc::Errno(errno))};
    dir_ = d;
  }
  DIR* d = static_cast<DIR*>(dir_);
  std::vector<std::string> names;
  for (;;) {
    if (n > 0 && names.size() >= static_cast<size_t>(n)) break;
    // readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    struct dirent* ent = readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return {{}, PathError("readdirent", name_, cc::Errno(errno))};
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  // Only paged calls report Eof; with n <= 0, a folder that is read out gives an empty list and no
  // error.
  if (n > 0 && names.empty()) return {{}, io::Eof()};
  std::vector<FileInfo> out(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // A failed stat (the entry went away) leaves the zero record in place.
    if (StatAt(dirfd(d), names[i].c_str(), &out[i], names[i]) != 0) out[i] = FileInfo{};
  }
  return {std::move(out), nullptr};
}

std::pair<size_t, err::Error> File::Read(void* buf, size_t n) {
  // A zero-length request returns at once, so that a read of 0 bytes is never taken for end of
  // file.
  if (n == 0) return {0, nullptr};
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k > 0) return {static_cast<size_t>(k), nullptr};
    if (k == 0) return {0, io::Eof()};
    if (errno == EINTR) continue;
    return {0, PathError("read", name_, cc::Errno(errno))};
  }
}

std::pair<size_t, err::Error> File::ReadAt(void* buf, size_t n, int64_t off) {
  if (off < 0) return {0, io::InvalidArgument()};
  size_t got = 0;
  // Like a full positioned read: fewer bytes than asked only at the end.
  while (got < n) {
    // Each retry asks for the remainder at the advanced offset. Example: n 10 with a first pread
    // of 4 asks next for 6 bytes at off+4. pread leaves the descriptor's offset where it was.
    ssize_t k = ::pread(fd_, static_cast<char*>(buf) + got, n - got, off + static_cast<int64_t>(got));
    if (k > 0) {
      got += static_cast<size_t>(k);
      continue;
    }
    if (k == 0) return {got, io::Eof()};
    if (errno == EINTR) continue;
    return {got, PathError("read", name_, cc::Errno(errno))};
  }
  return {got, nullptr};
}

std::pair<int64_t, err::Error> File::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return {0, PathError("seek", name_, cc::Errno(errno))};
  return {static_cast<int64_t>(r), nullptr};
}

std::pair<FileInfo, err::Error> File::Stat(uint32_t* platformMode) const {
  FileInfo fi;
  // AT_EMPTY_PATH with "" stats the descriptor itself, while the name comes from the path the file
  // was opened by.
  int e = StatAt(fd_, "", &fi, BaseName(name_), AT_EMPTY_PATH, platformMode);
  if (e != 0) return {FileInfo{}, PathError("stat", name_, cc::Errno(e))};
  return {std::move(fi), nullptr};
}

std::pair<File, err::Error> Open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO that replaced a folder must not hang the scan.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // O_CLOEXEC keeps the descriptor out of child processes. Regular files open too; it is Readdir
  // that fails on them.
  if (fd < 0) return {File(), PathError("open", path, cc::Errno(errno))};
  return {File(fd, path), nullptr};
}

namespace ioutil {

std::pair<std::vector<FileInfo>, err::Error> ReadDir(const std::string& path) {
  auto [f, e] = Open(path);
  if (e) return {{}, e};
  // -1 reads every entry in one call; the result of Close is ignored.
  auto [list, re] = f.Readdir(-1);
  f.Close();
  if (re) return {{}, re};
  // std::string comparison orders by bytes, so "B" (0x42) comes before "_x" (0x5F), which comes
  // before "a".
  std::sort(list.begin(), list.end(), [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return {std::move(list), nullptr};
}

}  // namespace ioutil

namespace filepath {
namespace {

void Visit(const std::string& path, const FileInfo& info, Visitor& v, const ErrorFunc& onError) {
  if (info.IsRegular()) {
    v.VisitFile(path, info);
    return;
  }
  if (!info.IsDirectory()) return;
  // A false from VisitDir skips the folder's contents; a ReadDir failure skips only this folder,
  // and its siblings continue.
  if (!v.VisitDir(path, info)) return;
  auto [list, e] = ioutil::ReadDir(path);
  if (e) {
    if (onError) onError(e);
    return;
  }
  for (const FileInfo& child : list) {
    // Zero records also have Mode 0, so Visit would drop them in any case.
    if (child.Name.empty()) continue;  // vanished between listing and stat
    Visit(path + "/" + child.Name, child, v, onError);
  }
}

}  // namespace

void Walk(const std::string& root, Visitor& visitor, const ErrorFunc& onError) {
  // The root is not followed either, so a root that is a symbolic link visits nothing.
  auto [info, e] = Lstat(root);
  if (e) {
    if (onError) onError(e);
    return;
  }
  Visit(root, info, visitor, onError);
}

}  // namespace filepath
}  // namespace ino
