/*
 * Starts helper programs with posix_spawn from an argv vector, sending their output to private
 * files in the state folder, and tracks each started child in a ProcessRecord. ChildRunning reaps
 * a finished child and clears its record. WaitChildExit and TerminateChild poll through
 * ChildRunning, so a pid that has been reaped is not signalled again. Pid files hold a pid as four
 * little-endian bytes. LastLine reads the tail of a log, and WaitDaemonLockFree probes the
 * daemon's flock file in the runtime folder.
 */
#include "client/enginelink/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "client/settings/settings.h"
#include "common/common.h"
#include "client/shell/shell.h"

extern char** environ;

namespace {

// Examples: "a/b" gives "a", "/x" gives "/", and "prog" gives ".". The result is used as the
// child's working folder.
std::string Dirname(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens `dir`/`name` for writing without following a link; 0600 when made.
int OpenPrivate(const std::string& dir, const std::string& name, int flags) {
  if (dir.empty()) {
    errno = ENOENT;
    return -1;
  }
  // O_NOFOLLOW makes the open fail when the last path component is a symlink. The 0600 mode
  // applies only when the file is created.
  return ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
}

}  // namespace

ProgramPaths DefaultProgramPaths() {
  ProgramPaths p;
  p.daemon = shell::HelperPath("mivod", "daemon");
  p.updater = shell::HelperPath("mivoupd");
  p.stateDir = StateFolder();
  return p;
}

std::string StateFolder() {
  auto [dir, e] = settings::StateDir();
  if (e) {
    errno = e;
    return "";
  }
  return dir;
}

pid_t LaunchProcess(const std::vector<std::string>& args, const std::string& outputFile,
                    const std::string& program, const std::string& stateDir, ProcessRecord* record,
                    std::string* error, const std::string& errorFile) {
  int out = -1, err = -1;
  // Closes whichever log descriptors are already open and returns 0, the failure pid. The record
  // is not touched on this path.
  auto fail = [&](const std::string& what, int e) -> pid_t {
    if (error) *error = what + ": " + std::strerror(e);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return 0;
  };
  if (!outputFile.empty()) {
    out = OpenPrivate(stateDir, outputFile, 0);
    if (out < 0) return fail("Open log file failed", errno);
  }
  if (!errorFile.empty()) {
    err = OpenPrivate(stateDir, errorFile, O_TRUNC);
    if (err < 0) return fail("Open log file failed", errno);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
  }
  // File actions run in order, so when both files are given, this dup2 replaces the earlier one on
  // descriptor 2 and standard error goes to errorFile.
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  // Only the three standard descriptors reach the child: never this
  // client's lock files, sockets or windowing connection.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string dir = Dirname(program);
  // The child's working folder becomes the program's folder, for example "/opt/m/mivod" runs in
  // "/opt/m".
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // The child starts with default signal handling and nothing blocked,
  // whatever this process has set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // argv[0] is the program path and argv ends with nullptr. The pointers stay valid because args
  // and program outlive the spawn call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int e = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, which is why e is passed on.
  if (e != 0) return fail("Cannot start " + program, e);
  // The child holds its own copies.
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  // The record is written only on success, so callers must pass a non-null record.
  record->pid = pid;
  return pid;
}

std::string LastLine(const std::string& dir, const std::string& name) {
  if (dir.empty()) return "";
  int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[4096];
  off_t end = ::lseek(fd, 0, SEEK_END);
  // For a 10000-byte file, reading starts at 5904 and covers the last 4096 bytes. A smaller file
  // is read whole. A line longer than this window comes back cut at its front.
  off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
  ssize_t n = ::pread(fd, buf, sizeof buf, from);
  ::close(fd);
  if (n <= 0) return "";
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // After trailing newlines, CRs and spaces are trimmed, "a\nb\n" yields "b".
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

bool WaitDaemonLockFree(int ms) {
  auto [dir, e] = common::RuntimeDir();
  if (e) return true;  // no runtime folder: no daemon can hold a lock there
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // A missing lock file counts as free. Otherwise the file is probed again every 50 ms until the
    // deadline passes.
    int fd = ::open((dir + "/" + common::kEngineMutex).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return true;
    // A shared lock is granted only while nobody holds the daemon's
    // exclusive one; it is let go at once.
    bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    if (free) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool WritePidFile(pid_t pid, const std::string& dir, const std::string& name) {
  int fd = OpenPrivate(dir, name, O_TRUNC);
  if (fd < 0) return false;
  // Example: 0x01020304 is stored as the bytes 04 03 02 01.
  uint32_t v = static_cast<uint32_t>(pid);
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  bool ok = ::write(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
  ::close(fd);
  return ok;
}

pid_t ReadPidFile(const std::string& dir, const std::string& name) {
  if (dir.empty()) return 0;
  int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char b[4];
  ssize_t n = ::read(fd, b, sizeof b);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof b)) return 0;
  // b[3] is widened to uint32_t before the 24-bit shift so the top byte is combined as an unsigned
  // value.
  uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return static_cast<pid_t>(v);
}

bool ProcessExists(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only checks whether the pid exists. EPERM means the process exists but belongs to
  // another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool ChildRunning(ProcessRecord* record) {
  if (record->pid <= 0) return false;
  int status;
  // With WNOHANG, 0 means the child still runs. The pid means it was reaped just now, and -1 means
  // it is not a child of this process.
  pid_t r = ::waitpid(record->pid, &status, WNOHANG);
  if (r == 0) return true;
  // Reaped now, or not our child any more: forget the pid either way.
  record->pid = 0;
  return false;
}

bool WaitChildExit(ProcessRecord* record, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (ChildRunning(record)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Sends SIGTERM, then polls every 20 ms for up to graceMs before escalating to SIGKILL.
void TerminateChild(ProcessRecord* record, int graceMs) {
  if (!ChildRunning(record)) return;
  ::kill(record->pid, SIGTERM);
  if (WaitChildExit(record, graceMs)) return;
  ::kill(record->pid, SIGKILL);
  int status;
  // After SIGKILL, a blocking waitpid retried on EINTR reaps the child before the record is
  // cleared.
  while (::waitpid(record->pid, &status, 0) < 0 && errno == EINTR) {
  }
  record->pid = 0;
}
