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

namespace shell {
namespace {

// The names in a folder, without "." and "..".
int List(const std::string& dir, std::vector<std::string>* names) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return errno;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
    errno = 0;
  }
  return errno;
}

int ReadLink(const std::string& path, std::string* target) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buf.size()) {
      target->assign(buf.data(), static_cast<size_t>(n));
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

class Copier {
 public:
  Copier(uint64_t total, const MoveProgress& progress) : total_(total), progress_(progress) {}

  int Copy(const std::string& from, const std::string& to) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return Dir(from, to, st);
    if (S_ISREG(st.st_mode)) return File(from, to, st);
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (int e = ReadLink(from, &target)) return e;
      return ::symlink(target.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    return EINVAL;
  }

  int Report() { return !progress_ || progress_(done_, total_) ? 0 : ECANCELED; }

 private:
  int Dir(const std::string& from, const std::string& to, const struct stat& st) {
    if (::mkdir(to.c_str(), 0700) != 0) return errno;
    std::vector<std::string> names;
    if (int e = List(from, &names)) return e;
    for (const std::string& n : names) {
      if (int e = Copy(from + "/" + n, to + "/" + n)) return e;
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return ::chmod(to.c_str(), st.st_mode & 07777) == 0 ? 0 : errno;
  }

  int File(const std::string& from, const std::string& to, const struct stat& st) {
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      int e = errno;
      ::close(in);
      return e;
    }
    int e = Contents(in, out);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!e && ::fchmod(out, st.st_mode & 07777) != 0) e = errno;
    if (!e && ::futimens(out, times) != 0) e = errno;
    if (!e && ::fsync(out) != 0) e = errno;
    if (::close(out) != 0 && !e) e = errno;
    ::close(in);
    return e;
  }

  int Contents(int in, int out) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t r = ::read(in, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno;
      if (r == 0) return 0;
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
  const MoveProgress& progress_;
};

}  // namespace

int TreeSize(const std::string& path, uint64_t* bytes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISREG(st.st_mode)) *bytes += static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  std::vector<std::string> names;
  if (int e = List(path, &names)) return e;
  for (const std::string& n : names) {
    if (int e = TreeSize(path + "/" + n, bytes)) return e;
  }
  return 0;
}

int CopyTree(const std::string& from, const std::string& to, uint64_t total, const MoveProgress& progress) {
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  Copier c(total, progress);
  int e = c.Report();
  if (!e) e = c.Copy(from, to);
  if (e) {
    std::error_code ec;
    // `to` did not exist before: everything below it is this copy's.
    if (::lstat(to.c_str(), &st) == 0) std::filesystem::remove_all(to, ec);
  }
  return e;
}

int CompareTrees(const std::string& from, const std::string& to) {
  struct stat a, b;
  if (::lstat(from.c_str(), &a) != 0 || ::lstat(to.c_str(), &b) != 0) return EIO;
  if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) return EIO;
  if (S_ISREG(a.st_mode)) return a.st_size == b.st_size ? 0 : EIO;
  if (S_ISLNK(a.st_mode)) {
    std::string ta, tb;
    return ReadLink(from, &ta) == 0 && ReadLink(to, &tb) == 0 && ta == tb ? 0 : EIO;
  }
  std::vector<std::string> names;
  if (List(from, &names) != 0) return EIO;
  for (const std::string& n : names) {
    if (CompareTrees(from + "/" + n, to + "/" + n) != 0) return EIO;
  }
  return 0;
}

bool IsWithin(const std::string& inner, const std::string& outer) {
  namespace fs = std::filesystem;
  std::error_code ec1, ec2;
  fs::path in = fs::weakly_canonical(fs::absolute(inner), ec1);
  fs::path out = fs::weakly_canonical(fs::absolute(outer), ec2);
  if (ec1 || ec2) return true;  // cannot tell: treat as nested, the caller refuses
  auto i = in.begin();
  for (auto o = out.begin(); o != out.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing empty element of "dir/"
    if (i == in.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace shell
