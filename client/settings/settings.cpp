#include "client/settings/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace settings {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An XDG base: the variable when it names an absolute path, else the
// fallback below the home folder.
std::string XdgBase(const char* var, const char* fallback) {
  std::string v = Env(var);
  if (!v.empty() && v[0] == '/') return v;
  return HomeDir() + "/" + fallback;
}

std::pair<std::string, int> Private(std::string dir) {
  int e = EnsurePrivateDir(dir);
  return {std::move(dir), e};
}

int WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

int Parse(const std::string& text, Json::Value* root) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  if (!r->parse(text.data(), text.data() + text.size(), root, &err) || !root->isObject()) return EBADMSG;
  return 0;
}

// Reads the store's JSON object; a missing file is an empty object when
// `missing_ok`. EBADMSG for a damaged store: not a JSON object, too large, or
// not a regular file.
int Load(const std::string& path, Json::Value* root, bool missing_ok) {
  std::string text;
  int e = ReadFile(path, &text);
  if (e == ENOENT && missing_ok) {
    *root = Json::Value(Json::objectValue);
    return 0;
  }
  if (e == EINVAL || e == EFBIG) return EBADMSG;
  if (e) return e;
  return Parse(text, root);
}

// Renames a damaged store out of the way, to a name no file has, and says
// where it went.
int SetAside(const std::string& path) {
  std::string base = path + ".damaged-" + std::to_string(::time(nullptr)), aside = base;
  for (int n = 1;; ++n) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST || n > 100) return errno;
    aside = base + "-" + std::to_string(n);
  }
  std::fprintf(stderr, "mivo: the settings file %s was damaged: it is kept as %s, and the settings start again "
                       "from their defaults\n", path.c_str(), aside.c_str());
  return 0;
}

// Only JSON integers in 0..2^32-1 are numbers (not 1.0, not true).
bool IsNumber(const Json::Value& v) {
  bool integer = v.type() == Json::intValue || v.type() == Json::uintValue;
  return integer && v.isUInt();
}

}  // namespace

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/";
}

std::string ConfigHome() { return XdgBase("XDG_CONFIG_HOME", ".config"); }
std::string StateHome() { return XdgBase("XDG_STATE_HOME", ".local/state"); }
std::string DataHome() { return XdgBase("XDG_DATA_HOME", ".local/share"); }

int EnsurePrivateDir(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return EINVAL;
  // Missing parents first; they are the user's XDG bases and are not checked
  // beyond being folders (a linked ~/.config is common).
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    std::string parent = dir.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  // Opened without following a link, so the checks below hold for the
  // folder itself even when the name changed since lstat.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (st.st_uid != ::geteuid()) return EPERM;
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return errno;
  return 0;
}

std::pair<std::string, int> ConfigDir() { return Private(ConfigHome() + "/mivo"); }
std::pair<std::string, int> StateDir() { return Private(StateHome() + "/mivo"); }
std::pair<std::string, int> UpdateDir() {
  auto [state, e] = StateDir();
  if (e) return {state + "/update", e};
  return Private(state + "/update");
}

int OpenRegular(const std::string& path, int* fd, int dir, struct stat* opened) {
  *fd = ::openat(dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (*fd < 0) return errno;
  struct stat own;
  struct stat& st = opened ? *opened : own;
  int e = ::fstat(*fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (e) {
    ::close(*fd);
    *fd = -1;
  }
  return e;
}

int ReadBounded(int fd, std::string* out, size_t max) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) break;
    if (static_cast<size_t>(r) > max - text.size()) return EFBIG;
    text.append(buf, static_cast<size_t>(r));
  }
  *out = std::move(text);
  return 0;
}

int ReadFile(const std::string& path, std::string* out, size_t max) {
  int raw = -1;
  if (int e = OpenRegular(path, &raw)) return e;
  Fd fd(raw);
  return ReadBounded(fd.get(), out, max);
}

int WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::fchmod(fd, mode) != 0 ? errno : 0;
  if (!e) e = WriteAll(fd, data);
  if (!e && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && !e) e = errno;
  if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e) ::unlink(tmp.c_str());
  return e;
}

std::pair<std::string, int> Store::Path() const {
  if (!path_.empty()) return {path_, 0};
  auto [dir, e] = ConfigDir();
  return {dir + "/settings.json", e};
}

namespace {

int Get(const Store& s, const std::string& name, Json::Value* out) {
  auto [path, e] = s.Path();
  if (e) return e;
  Json::Value root;
  if ((e = Load(path, &root, false)) != 0) return e;
  if (!root.isMember(name)) return ENOENT;
  *out = root[name];
  return 0;
}

// Read, change and replace the file under the lock, so that a concurrent
// writer's value is neither lost nor overwritten with a stale copy.
int Change(const Store& s, const std::function<void(Json::Value&)>& change) {
  auto [path, e] = s.Path();
  if (e) return e;
  std::string lock_path = path + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return errno;
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  Json::Value root;
  e = Load(path, &root, true);
  if (e == EBADMSG && (e = SetAside(path)) == 0) root = Json::Value(Json::objectValue);
  if (e) return e;
  change(root);
  Json::StreamWriterBuilder w;
  w["indentation"] = "  ";
  // Strings go out as their bytes: a folder name need not be valid UTF-8,
  // and the escaping writer would garble it.
  w["emitUTF8"] = true;
  return WriteFileAtomic(path, Json::writeString(w, root) + "\n", 0600);
}

}  // namespace

int Store::GetString(const std::string& name, std::string* out) const {
  Json::Value v;
  if (int e = Get(*this, name, &v)) return e;
  if (!v.isString()) return EINVAL;
  *out = v.asString();
  return 0;
}

int Store::GetNumber(const std::string& name, uint32_t* out) const {
  Json::Value v;
  if (int e = Get(*this, name, &v)) return e;
  if (!IsNumber(v)) return EINVAL;
  *out = v.asUInt();
  return 0;
}

int Store::SetString(const std::string& name, const std::string& value) const {
  return Change(*this, [&](Json::Value& root) { root[name] = value; });
}

int Store::SetNumber(const std::string& name, uint32_t value) const {
  return Change(*this, [&](Json::Value& root) { root[name] = Json::UInt(value); });
}

int Store::Remove(const std::string& name) const {
  return Change(*this, [&](Json::Value& root) { root.removeMember(name); });
}

}  // namespace settings
