/*
 * Walks folder trees by descriptor to measure, copy and compare them, and tells whether one path
 * lies below another. CopyTree refuses an existing target, then Copier dispatches each entry by
 * its no-follow stat kind to folder, file or link copying, adding copied bytes to done_ and
 * calling the progress callback before the start and after each chunk. Failed keeps the first
 * failing path in the caller's CopyFailure, and on any error CopyTree removes what was made below
 * `to`. Size and Compare share List and the same no-follow opening flags.
 */
#include "client/shell/copy_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "client/settings/settings.h"

namespace shell {
namespace {

using settings::Fd;

// A folder opened for the walk: never through a link at its name, and only
// a folder (a pipe or file in its place fails at once).
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the opened folder `dir`, without "." and "..".
int List(int dir, std::vector<std::string>* names) {
  // fdopendir takes ownership of its descriptor and closedir closes it, so a duplicate is handed
  // over and the caller's Fd stays open.
  int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(own), ::closedir);
  // When fdopendir fails it owns nothing, so the duplicate is closed here.
  if (!d) {
    int e = errno;
    ::close(own);
    return e;
  }
  ::rewinddir(d.get());
  // readdir returns null both at the end and on error; clearing errno before each call lets 0 at
  // the end mean the folder was fully read.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
    errno = 0;
  }
  return errno;
}

// The target of the link `name` in the folder `dir`.
int ReadLink(int dir, const std::string& name, std::string* target) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    // A result that fills the buffer may be cut short, so the buffer doubles (4096, 8192, ...)
    // until the target fits with room to spare.
    if (static_cast<size_t>(n) < buf.size()) {
      target->assign(buf.data(), static_cast<size_t>(n));
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

// Adds to *bytes without resetting it: regular files add their size, links and other kinds add
// nothing, folders are opened and walked; a folder holding a 10-byte file and a link adds 10.
int Size(int at, const std::string& name, uint64_t* bytes) {
  struct stat st;
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISREG(st.st_mode)) *bytes += static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  Fd dir(::openat(at, name.c_str(), kDirFlags));
  if (dir.get() < 0) return errno;
  std::vector<std::string> names;
  if (int e = List(dir.get(), &names)) return e;
  for (const std::string& n : names) {
    if (int e = Size(dir.get(), n, bytes)) return e;
  }
  return 0;
}

// Copies an entry of one opened folder to a new entry of another. `shown` is
// the entry's path, for CopyFailure.
class Copier {
 public:
  Copier(uint64_t total, const MoveProgress& progress, CopyFailure* failure)
      : total_(total), progress_(progress), failure_(failure) {}

  int Copy(int from_dir, const std::string& name, int to_dir, const std::string& to_name, const std::string& shown) {
    struct stat st;
    // The kind is taken from the entry itself, not a link's target; a link is recreated with the
    // same target text.
    if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failed(shown, errno);
    if (S_ISDIR(st.st_mode)) return Dir(from_dir, name, to_dir, to_name, shown);
    if (S_ISREG(st.st_mode)) return File(from_dir, name, to_dir, to_name, shown);
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (int e = ReadLink(from_dir, name, &target)) return Failed(shown, e);
      return ::symlinkat(target.c_str(), to_dir, to_name.c_str()) == 0 ? 0 : Failed(shown, errno);
    }
    // EINVAL with the mode lets Failed record the type, such as S_IFIFO for a pipe.
    return Failed(shown, EINVAL, st.st_mode);
  }

  // No callback never cancels; a false from it gives ECANCELED.
  int Report() { return !progress_ || progress_(done_, total_) ? 0 : ECANCELED; }

 private:
  // Records the first failure, the deepest: the callers above it return the
  // same error.
  int Failed(const std::string& shown, int e, mode_t mode = 0) {
    // Only recorded while path is empty, so the innermost failure, reached first, is kept as the
    // error climbs back up.
    if (failure_ && failure_->path.empty()) *failure_ = {shown, static_cast<mode_t>(e == EINVAL ? mode & S_IFMT : 0)};
    return e;
  }

  int Dir(int from_dir, const std::string& name, int to_dir, const std::string& to_name, const std::string& shown) {
    Fd from(::openat(from_dir, name.c_str(), kDirFlags));
    if (from.get() < 0) return Failed(shown, errno);
    struct stat st;
    // Mode and times come from the opened descriptor, the folder actually walked.
    if (::fstat(from.get(), &st) != 0) return Failed(shown, errno);
    // Made 0700 so its entries can be created even when the source folder is read-only; the real
    // mode comes last.
    if (::mkdirat(to_dir, to_name.c_str(), 0700) != 0) return Failed(shown, errno);
    Fd to(::openat(to_dir, to_name.c_str(), kDirFlags));
    if (to.get() < 0) return Failed(shown, errno);
    std::vector<std::string> names;
    if (int e = List(from.get(), &names)) return Failed(shown, e);
    for (const std::string& n : names) {
      if (int e = Copy(from.get(), n, to.get(), n, shown + "/" + n)) return e;
    }
    // Times and mode are set after the children, since adding entries changes the modification
    // time and a read-only mode would block them.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to.get(), times) != 0) return Failed(shown, errno);
    return ::fchmod(to.get(), st.st_mode & 07777) == 0 ? 0 : Failed(shown, errno);
  }

  int File(int from_dir, const std::string& name, int to_dir, const std::string& to_name, const std::string& shown) {
    int raw = -1;
    struct stat st {};
    // OpenRegular fills st even when it refuses the entry, so a pipe swapped in after the first
    // stat is recorded with its type.
    if (int e = settings::OpenRegular(name, &raw, from_dir, &st)) return Failed(shown, e, st.st_mode);
    Fd in(raw);
    // Opened without waiting; its reads wait as a regular file's do.
    int flags = ::fcntl(in.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Failed(shown, errno);
    // O_EXCL and O_NOFOLLOW never write through an existing entry or link; 0600 holds until the
    // source mode is applied.
    Fd out(::openat(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return Failed(shown, errno);
    int e = Contents(in.get(), out.get());
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Mode, then times after every write so no later write changes them, then fsync, then an
    // explicit Close so its error is not lost.
    if (!e && ::fchmod(out.get(), st.st_mode & 07777) != 0) e = errno;
    if (!e && ::futimens(out.get(), times) != 0) e = errno;
    if (!e && ::fsync(out.get()) != 0) e = errno;
    if (!e) e = out.Close();
    // A partial file is left here; CopyTree removes the whole new tree.
    return e ? Failed(shown, e) : 0;
  }

  int Contents(int in, int out) {
    // A 1 MiB buffer: progress is reported once per chunk read.
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t r = ::read(in, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno;
      if (r == 0) return 0;
      // Loops on short writes until the whole chunk is out.
      for (ssize_t off = 0; off < r;) {
        ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(r - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        off += w;
      }
      done_ += static_cast<uint64_t>(r);
      if (int e = Report()) return e;
    }
  }

  uint64_t total_, done_ = 0;
  // Held by reference, so the MoveProgress must outlive the Copier; CopyTree's parameter does.
  const MoveProgress& progress_;
  CopyFailure* failure_;
};

// Walks only the names of `a`, so extra entries in `b` pass; regular files match on size alone,
// folders' modes and times are not compared, and any failure is EIO.
int Compare(int a_dir, const std::string& a, int b_dir, const std::string& b) {
  struct stat sa, sb;
  if (::fstatat(a_dir, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(b_dir, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
    return EIO;
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return EIO;
  if (S_ISREG(sa.st_mode)) return sa.st_size == sb.st_size ? 0 : EIO;
  if (S_ISLNK(sa.st_mode)) {
    std::string ta, tb;
    return ReadLink(a_dir, a, &ta) == 0 && ReadLink(b_dir, b, &tb) == 0 && ta == tb ? 0 : EIO;
  }
  Fd da(::openat(a_dir, a.c_str(), kDirFlags)), db(::openat(b_dir, b.c_str(), kDirFlags));
  std::vector<std::string> names;
  if (da.get() < 0 || db.get() < 0 || List(da.get(), &names) != 0) return EIO;
  for (const std::string& n : names) {
    if (Compare(da.get(), n, db.get(), n) != 0) return EIO;
  }
  return 0;
}

}  // namespace

int TreeSize(const std::string& path, uint64_t* bytes) { return Size(AT_FDCWD, path, bytes); }

int CopyTree(const std::string& from, const std::string& to, uint64_t total, const MoveProgress& progress,
             CopyFailure* failure) {
  struct stat st;
  // Any entry there, even a dangling link, counts as existing.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  Copier c(total, progress, failure);
  // Reporting first lets progress see 0 of total and a cancel before any byte gives ECANCELED.
  int e = c.Report();
  if (!e) e = c.Copy(AT_FDCWD, from, AT_FDCWD, to, from);
  if (e) {
    std::error_code ec;
    // `to` did not exist before: everything below it is this copy's.
    if (::lstat(to.c_str(), &st) == 0) std::filesystem::remove_all(to, ec);
  }
  return e;
}

int CompareTrees(const std::string& from, const std::string& to) { return Compare(AT_FDCWD, from, AT_FDCWD, to); }

bool IsWithin(const std::string& inner, const std::string& outer) {
  namespace fs = std::filesystem;
  std::error_code ec1, ec2;
  // weakly_canonical resolves links in the existing part of each path; when either fails, the pair
  // counts as nested.
  fs::path in = fs::weakly_canonical(fs::absolute(inner), ec1);
  fs::path out = fs::weakly_canonical(fs::absolute(outer), ec2);
  if (ec1 || ec2) return true;  // cannot tell: treat as nested, the caller refuses
  auto i = in.begin();
  // Compared element by element, so /a/b/c is within /a/b but /a/bc is not, as "bc" differs from
  // "b".
  for (auto o = out.begin(); o != out.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing empty element of "dir/"
    if (i == in.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace shell
