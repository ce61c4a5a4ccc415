// The client's settings and per-user folders.
//
// The settings store holds the values the client and the shell tool share
// (`Language`, `LangSelectCode`, `SyncPath`, `AutoUpdate`, `MivoExt`, ...):
// named strings and 32-bit numbers, kept apart, in one JSON file in the
// config folder. Nothing is cached: every call reads or writes the file, so a
// value another process wrote is seen by the next read. A write replaces the
// file through a temporary file and a rename (0600), under an flock on a lock
// file beside it, so that two writers never lose each other's values.
//
// The per-user folders are created 0700 when missing (missing parents too)
// and checked when opened: a real folder (a link is refused), owned by the
// effective user; group and other access is taken away.
//
// Errors are system error numbers, 0 for success.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace settings {

// $HOME when set, else the password database's home folder.
std::string HomeDir();
// XDG base folders (not created): the variable when it holds an absolute
// path, else the home folder with .config, .local/state, .local/share.
std::string ConfigHome();
std::string StateHome();
std::string DataHome();

// Creates `dir` when missing (and its missing parents, 0700) and checks it
// as described above: ELOOP for a link, ENOTDIR for a non-folder, EPERM when
// another user owns it.
int EnsurePrivateDir(const std::string& dir);

// ConfigHome()/mivo: the settings file and the shell tool's markers.
std::pair<std::string, int> ConfigDir();
// StateHome()/mivo: "mivod.pid", "mivoupd.pid", "mivoupd.log".
std::pair<std::string, int> StateDir();
// StateDir()/update: downloaded installers.
std::pair<std::string, int> UpdateDir();

// The most ReadFile takes by default: settings, the bookmark list and the
// release feed are a few KiB; anything larger is not one of them.
inline constexpr size_t kMaxTextFile = 1 << 20;

// Owns an open descriptor: closes it when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, for the error a close can give.
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Opens a regular file for reading, relative to `dir` (a folder descriptor,
// or AT_FDCWD), without following a link at its name and without waiting:
// a pipe or device in its place is opened non-blocking and refused (EINVAL)
// after a look at the opened descriptor, so nothing swapped in between a
// check and the open can hold the caller. *fd is -1 on failure. `st`, when
// given, receives what was opened, refused or not.
int OpenRegular(const std::string& path, int* fd, int dir = AT_FDCWD, struct stat* st = nullptr);
// Reads what is left of `fd`; EFBIG (and nothing in *out) when that is more
// than `max` bytes: the read stops there, so a huge file costs no memory.
int ReadBounded(int fd, std::string* out, size_t max = kMaxTextFile);
// OpenRegular and ReadBounded; ENOENT when the file is missing.
int ReadFile(const std::string& path, std::string* out, size_t max = kMaxTextFile);
// Replaces `path` with `data` through a temporary file in the same folder,
// flushed to disk, given `mode`, and renamed over the old name. On failure
// the old file is untouched and the temporary file removed.
int WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode);

// The value names the client uses.
inline constexpr const char* kLanguage = "Language";
inline constexpr const char* kLangSelectCode = "LangSelectCode";
inline constexpr const char* kSyncPath = "SyncPath";
inline constexpr const char* kAutoUpdate = "AutoUpdate";
inline constexpr const char* kMivoExt = "MivoExt";
// The updater's release feed folder (a string; empty or missing: no feed).
inline constexpr const char* kUpdateFeed = "UpdateFeed";

// A settings file. The default store is the user's: ConfigDir()/settings.json,
// looked up again on every call.
//
// Reads give 0 and the value; ENOENT when the file or the value is missing;
// EINVAL when the value has the other kind; EBADMSG when the file is damaged:
// not a JSON object, larger than kMaxTextFile, or not a regular file. A
// write to a damaged store first sets the damaged file aside under the name
// "<file>.damaged-<seconds since 1970>" (nothing it held is lost), says so on
// standard error, and goes on from an empty store.
class Store {
 public:
  Store() = default;
  explicit Store(std::string path) : path_(std::move(path)) {}

  int GetString(const std::string& name, std::string* out) const;
  int GetNumber(const std::string& name, uint32_t* out) const;
  int SetString(const std::string& name, const std::string& value) const;
  int SetNumber(const std::string& name, uint32_t value) const;
  // Removing a missing value succeeds.
  int Remove(const std::string& name) const;

  // The file this store reads, or the error of finding the user's.
  std::pair<std::string, int> Path() const;

 private:
  std::string path_;
};

}  // namespace settings
