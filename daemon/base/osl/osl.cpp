/*
 * Finds or creates a per-user data folder, and makes folders and files that only the effective
 * user can reach, using POSIX calls. GetAppDataDir picks the folder from $LOCALAPPDATA or the home
 * folder and builds it through MkdirAll. For the home case it then calls SetHiddenFile, which only
 * checks that the entry exists and that its last name part starts with a dot. PrivateDir and
 * PrivateFile open the entry without following a symbolic link, then check it and narrow its mode
 * through the open descriptor.
 */
#include "daemon/base/osl/osl.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "daemon/base/cc/cc.h"

namespace osl {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// If $HOME is empty and the password lookup fails, this returns "", and GetAppDataDir then builds
// "/.<app>" at the root.
std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
    return res->pw_dir;
  }
  return "";
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

err::Error MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return err::Wrap("mkdir", cc::Errno(ENOENT));
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? nullptr : err::Wrap("mkdir " + dir, cc::Errno(ENOTDIR));
  }
  // The parent is the text before the slash that precedes the last non-slash. For "/a/b/", 'b' is
  // at 3, the slash before it is at 2, and the parent is "/a". A slash at 0 means the parent is
  // the root, which is never created.
  size_t slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (err::Error e = MkdirAll(dir.substr(0, slash), mode)) return e;
  }
  // EEXIST is accepted because the folder may appear between the stat above and this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return err::Wrap("mkdir " + dir, cc::LastErrno());
  }
  return nullptr;
}

std::pair<std::string, err::Error> GetAppDataDir(const std::string& app) {
  std::string base = Env("LOCALAPPDATA");
  std::string dir;
  bool hide = false;
  if (!base.empty()) {
    dir = base + "/" + app + "/conf";
  } else {
    std::string lower = app;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    dir = HomeDir() + "/." + lower;
    hide = true;
  }
  err::Error e = MkdirAll(dir, 0700);
  if (hide) SetHiddenFile(dir);  // its result is of no interest: the name is hidden already
  return {dir, e};
}

err::Error SetHiddenFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return err::Wrap("stat " + path, cc::LastErrno());
  // A match of '.' at position 0 means the base name starts with a dot.
  if (BaseName(path).rfind('.', 0) == 0) return nullptr;
  static const err::Error kNotHideable = err::New("only names starting with '.' are hidden");
  return kNotHideable;
}

err::Error PrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return cc::LastErrno();
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_DIRECTORY makes a non-folder fail with
  // ENOTDIR. Later checks and the chmod all use this descriptor, so they act on the entry that was
  // checked.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR ? cc::Errno(ENOTDIR) : cc::LastErrno();
  struct stat st;
  err::Error e;
  if (::fstat(fd, &st) != 0) {
    e = cc::LastErrno();
  } else if (!S_ISDIR(st.st_mode)) {
    e = cc::Errno(ENOTDIR);
  } else if (st.st_uid != ::geteuid()) {
    e = cc::Errno(EPERM);
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    e = cc::LastErrno();
  }
  ::close(fd);
  return e;
}

err::Error PrivateFile(const std::string& path) {
  // The 0600 given to O_CREAT is reduced by the umask, and an existing file keeps its old mode.
  // The fchmod that follows sets 0600 in both cases.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return cc::LastErrno();
  err::Error e;
  if (::fchmod(fd, 0600) != 0) e = cc::LastErrno();
  ::close(fd);
  return e;
}

}  // namespace osl
