/*
 * Manages mivod processes in a throwaway folder tree. The constructor makes root, home and run
 * folders. Spawn launches any binary with posix_spawn, using only the private environment in env_
 * plus per-call extras, never this process's own. Each spawn truncates its output files under the
 * root, which Stdout, Stderr and WaitForStdout read back. Start tracks one daemon in pid_, and
 * RunAnother runs a second program to completion beside it. WaitExit forgets pid_ once reaped, and
 * the destructor kills whatever is still tracked before removing the tree.
 */
#include "testing/mivod.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/common.h"
#include "testing/until.h"

extern char** environ;

namespace mivotest {

// MIVOD_PATH is a path fixed at build time.
std::string Mivod::Binary() { return MIVOD_PATH; }

Mivod::Mivod() {
  char t[] = "/tmp/mivod-test.XXXXXX";
  if (::mkdtemp(t)) root_ = t;
  home_ = root_ + "/home";
  runtime_ = root_ + "/run";
  ::mkdir(home_.c_str(), 0700);
  ::mkdir(runtime_.c_str(), 0700);
  // Only what the daemon needs: nothing of the caller's data folders.
  env_ = {{"HOME", home_}, {"XDG_RUNTIME_DIR", runtime_}, {"PATH", "/usr/bin:/bin"}};
}

Mivod::~Mivod() {
  // A tracked process is killed outright, then reaped within kDeadline so no zombie is left
  // behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    Reap(pid_, kDeadline, &status);
  }
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

pid_t Mivod::Spawn(const std::string& binary, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& out,
                   const std::string& err) {
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Per-call values override the private ones by name; for example, env {"PATH", "/opt/bin"}
  // replaces "/usr/bin:/bin".
  std::map<std::string, std::string> all = env_;
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : all) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Names are relative to the root, and the files are truncated, so a second Start replaces the
  // earlier output.
  std::string out_path = root_ + "/" + out, err_path = root_ + "/" + err;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child starts with no blocked signals, whatever the test runner has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so binary must be a path; a non-zero rc gives -1.
  int rc = ::posix_spawn(&pid, binary.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

bool Mivod::Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  const std::string& binary) {
  // Cleared so Ended reads "" until this process is reaped.
  ended_.clear();
  pid_ = Spawn(binary.empty() ? Binary() : binary, args, env, "stdout", "stderr");
  return pid_ > 0;
}

std::optional<int> Mivod::RunAnother(const std::vector<std::string>& args, const std::string& out,
                                     const std::string& err, const std::string& binary) {
  pid_t pid = Spawn(binary.empty() ? Binary() : binary, args, {}, out, err);
  if (pid <= 0) return std::nullopt;
  int status;
  // A child past the deadline is killed and reaped again, and the result is nullopt.
  if (Reap(pid, kDeadline, &status)) return ExitStatus(status);
  ::kill(pid, SIGKILL);
  Reap(pid, kDeadline, &status);
  return std::nullopt;
}

bool Mivod::Reap(pid_t pid, std::chrono::milliseconds deadline, int* status) {
  return Until(deadline, [&] { return ::waitpid(pid, status, WNOHANG) == pid; });
}

std::optional<int> Mivod::ExitStatus(int status) {
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

std::string Mivod::Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (!WIFSIGNALED(status)) return "wait status " + std::to_string(status);
  int sig = WTERMSIG(status);
  // sigabbrev_np gives the name without "SIG", so signal 15 reads "signal 15 (SIGTERM)".
  const char* abbrev = ::sigabbrev_np(sig);
  std::string out = "signal " + std::to_string(sig) + " (SIG" + (abbrev ? abbrev : "?") + ")";
  if (WCOREDUMP(status)) out += ", core dumped";
  return out;
}

bool Mivod::WaitForSocket(std::chrono::milliseconds deadline) {
  return Until(deadline, [&] {
    int fd = Dial();
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

bool Mivod::WaitForStdout(const std::string& text, std::chrono::milliseconds deadline) {
  return Until(deadline, [&] { return Stdout().find(text) != std::string::npos; });
}

bool Mivod::Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

std::optional<int> Mivod::WaitExit(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return std::nullopt;
  int status;
  if (!Reap(pid_, deadline, &status)) return std::nullopt;
  pid_ = -1;
  ended_ = Describe(status);
  return ExitStatus(status);
}

int Mivod::Dial() const { return common::Dial(SocketPath()).first; }

int Mivod::DialLog(const std::string& code) const {
  constexpr int32_t kSubscribe = 0x80FF;
  int fd = Dial();
  if (fd < 0) return -1;
  // With code "ab12" the body is {"evts":1073741824,"code":"ab12"}, since to_string writes
  // kLogEvent in decimal; code is inserted unescaped.
  std::string body = "{\"evts\":" + std::to_string(kLogEvent) + ",\"code\":\"" + code + "\"}";
  // On a failed write the connection is closed here, so the caller gets -1 and owns nothing.
  if (common::WriteFrame(fd, kSubscribe, body) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Mivod::ReadFile(const std::string& path) {
  // A missing file reads as "", as Stdout does before any start.
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace mivotest
