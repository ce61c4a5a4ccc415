/*
 * Runs the GUI tests' processes and waits. Spawn forks, ties the child to this process's death,
 * redirects its standard streams and execs it with this process's environment plus extra entries.
 * Child owns one spawned process and a log file under LogDir, and Run collects a short program's
 * standard output, which FindWindows and Screenshot build on. desktop::Start brings up Xvfb, the
 * notification daemon and the tray host in that order. It sets DISPLAY after Xvfb so the later two
 * inherit it, and keeps all three in one static list that desktop::Stop empties from the back.
 */
#include "testing/gui.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "testing/until.h"

// Read by ChildEnv at each spawn, so variables changed with setenv before a spawn, such as
// DISPLAY, reach that child.
extern char** environ;

namespace mivotest {
namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so the polling callers simply see no
// match yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// argv[0] looked up in PATH before the fork (execv in the child).
std::string Resolve(const std::string& prog) {
  // A name holding a slash is used as given, relative or absolute, without searching.
  if (prog.find('/') != std::string::npos) return prog;
  const char* path = std::getenv("PATH");
  // PATH entries are tried in order. For "xdotool" with PATH "/usr/local/bin:/usr/bin",
  // "/usr/local/bin/xdotool" is checked before "/usr/bin/xdotool". No hit gives "", which Spawn
  // turns into -1.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + prog;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The environment of a child: ours, with `extra` ("NAME=value") replacing
// or adding entries.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Entries are matched by name: "DISPLAY=:0" is dropped when extra holds "DISPLAY=:5", and the
    // extra entries are appended after the loop.
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Comparing the name plus '=' keeps an extra "PATHX=1" from replacing "PATH".
    for (const auto& x : extra) replaced |= x.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers point into the strings of v, so v must stay alive and unchanged until execve; the
// trailing null ends the array as execve requires.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Forks and runs argv with stdout to outFd and stderr to errFd; the child
// ends when this process does. -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int outFd,
            int errFd) {
  // Lookup and every allocation happen before the fork, so the child only makes system calls
  // between fork and execve.
  std::string path = Resolve(argv.at(0));
  if (path.empty()) return -1;
  std::vector<std::string> args = argv, env = ChildEnv(extraEnv);
  std::vector<char*> cargs = CStrings(args), cenv = CStrings(env);
  // Recorded before the fork so the child can tell whether its parent died before prctl took
  // effect.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // When the parent dies, the child gets SIGTERM.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent already gone means the child was reparented and the death signal will never come, so
  // it quits with 127 instead of outliving the tests.
  if (getppid() != parent) _exit(127);
  // Standard input comes from /dev/null so no child reads the terminal; a failed open leaves
  // descriptor 0 as inherited.
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  // A negative descriptor keeps the stream inherited from this process. The copy dup2 makes on 1
  // or 2 has no close-on-exec flag, so it survives execve even when its source is close-on-exec.
  if (outFd >= 0) dup2(outFd, 1);
  if (errFd >= 0) dup2(errFd, 2);
  // A forked child inherits this process's signal mask and execve keeps it, so the mask is cleared
  // to let SIGTERM and the death signal act.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(path.c_str(), cargs.data(), cenv.data());
  // _exit, not exit, so the child runs none of the parent's atexit handlers and flushes no stdio
  // buffers copied from it.
  _exit(127);
}

// Until retries the non-blocking waitpid; true once pid is reaped, with its wait status in
// *status.
bool Reap(pid_t pid, std::chrono::milliseconds deadline, int* status) {
  return Until(deadline, [&] { return waitpid(pid, status, WNOHANG) == pid; });
}

// A function-local static, so the list exists on first use; it keeps the desktop's processes in
// start order for desktop::Stop.
std::vector<std::unique_ptr<Child>>& DesktopChildren() {
  static std::vector<std::unique_ptr<Child>> children;
  return children;
}

}  // namespace

const std::string& LogDir() {
  static std::string dir = [] {
    // mkdtemp replaces the six X's in place, giving one new folder for the whole run; if it fails,
    // every log goes to /tmp.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mivo-gui-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return std::string("/tmp");
    return tmpl;
  }();
  return dir;
}

// --- Child ---

Child::~Child() { Stop(); }

bool Child::Start(const std::vector<std::string>& argv, const std::string& logName,
                  const std::vector<std::string>& extraEnv) {
  // Standard output and error share one descriptor, so their writes interleave in one file.
  // O_CLOEXEC keeps the log out of children spawned later, while this child's copies on 1 and 2
  // survive.
  log_ = LogDir() + "/" + logName + ".log";
  int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  pid_ = Spawn(argv, extraEnv, fd, fd);
  // The child holds its own copies, so this descriptor is closed whether or not the spawn worked.
  close(fd);
  // Cleared so a Child reused for a second process does not report the first one's end.
  reaped_ = false;
  exit_.reset();
  return pid_ > 0;
}

void Child::Reaped(int status) {
  reaped_ = true;
  // A process ended by a signal leaves exit_ empty, which is how Wait reports nullopt for it.
  if (WIFEXITED(status)) exit_ = WEXITSTATUS(status);
}

bool Child::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // Reaping here stores the status, so a later Wait returns it at once.
  if (waitpid(pid_, &status, WNOHANG) == pid_) Reaped(status);
  return !reaped_;
}

std::optional<int> Child::Wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  if (!reaped_) {
    // After a timeout the process stays unreaped, so a later Wait, Running or Stop can still
    // collect it.
    if (!Reap(pid_, deadline, &status)) return std::nullopt;
    Reaped(status);
  }
  return exit_;
}

void Child::Stop() {
  // A reaped pid may already belong to another process, so it is not signalled again.
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // SIGTERM gets five seconds; after that SIGKILL follows and waitpid blocks with no deadline.
  if (!Reap(pid_, 5s, &status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  Reaped(status);
}

std::string Child::Output() const { return ReadAll(log_); }

// --- running programs ---

std::optional<std::string> Run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  int fds[2];
  // Both ends are close-on-exec so no other child inherits them; Spawn's dup2 still gives this
  // child its own write end as standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // Standard error of every program run goes to one file of the log folder.
  int errFd = open((LogDir() + "/run-stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = Spawn(argv, {}, fds[1], errFd);
  // The parent's write end must be closed, or the read loop would not see end of file after the
  // child exits.
  close(fds[1]);
  if (errFd >= 0) close(errFd);
  if (pid <= 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  auto end = Clock::now() + deadline;
  // Reads until end of file, an error or the deadline. Poll gets only the time left, so with a 10
  // s deadline and output ending after 3 s, about 7 s remain for reaping.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  // Allows at least 100 ms to reap, so a child that closed its output right at the deadline can
  // still be collected. A child not done in time is killed, and its output is discarded.
  if (!Reap(pid, std::max(left, std::chrono::milliseconds(100)), &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
  }
  // Output is returned only after a normal exit with status 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::vector<unsigned long> FindWindows(const std::string& title, bool visibleOnly) {
  // For title "panel" with visibleOnly, this runs "xdotool search --onlyvisible --name panel".
  std::vector<std::string> argv = {"xdotool", "search"};
  if (visibleOnly) argv.push_back("--onlyvisible");
  argv.insert(argv.end(), {"--name", title});
  std::vector<unsigned long> ids;
  auto out = Run(argv);
  // A failed run gives an empty list, the same as no match.
  if (!out) return ids;
  std::stringstream lines(*out);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) ids.push_back(std::stoul(line));
  return ids;
}

// --- event pumping and screenshots ---

bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  // The condition is tested at least once, so a zero deadline still reports a state already
  // reached.
  auto end = Clock::now() + deadline;
  for (;;) {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    // Native events are drained first, then wx's own queued events and one idle pass, so handlers
    // posted with CallAfter or wxPostEvent run before cond is asked.
    if (loop) {
      while (loop->Pending()) loop->Dispatch();
      if (wxTheApp) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
      }
    }
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    // With a loop, this waits up to 10 ms for the next event instead of spinning; without one, it
    // sleeps 5 ms.
    if (loop)
      loop->DispatchTimeout(10);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Settle() {
  // Gives up after 2 s and ignores PumpUntil's result, so a steady stream of events only delays a
  // screenshot rather than failing it.
  PumpUntil(
      [] {
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        return !loop || (!loop->Pending() && !(wxTheApp && wxTheApp->HasPendingEvents()));
      },
      2s);
}

std::string ShotName(const std::string& suffix) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test, the name is "shot".
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "shot";
  // Parameterised tests carry '/' in their names. "Inst/Suite" with "Case/0" becomes
  // "Inst_Suite.Case_0", so the picture stays one file in the shots folder.
  for (char& c : name)
    if (c == '/') c = '_';
  return suffix.empty() ? name : name + "-" + suffix;
}

std::string Screenshot(const std::string& name) {
  // MIVO_GUI_SHOTS_DIR is a path given at build time; the folder is created on first use.
  std::filesystem::create_directories(MIVO_GUI_SHOTS_DIR);
  std::string path = std::string(MIVO_GUI_SHOTS_DIR) + "/" + name + ".png";
  // Pending paints are processed first, so the picture shows the windows as the test left them.
  Settle();
  // ImageMagick's import grabs the root window, the whole Xvfb screen; a failure or a run past 20
  // s gives "".
  if (!Run({"import", "-window", "root", path}, 20s)) return "";
  return path;
}

// --- notifications ---

NotificationWatch::NotificationWatch() = default;

// A pid of -1 means Start never spawned a monitor. After SIGTERM, the wait has no deadline.
NotificationWatch::~NotificationWatch() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool NotificationWatch::Start() {
  // Shared by every watch in the process, so each Start writes a fresh file: notifications-1.log,
  // notifications-2.log and so on.
  static int count = 0;
  file_ = LogDir() + "/notifications-" + std::to_string(++count) + ".log";
  int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The match rule limits the monitor to Notify calls on the notification interface; its standard
  // error stays this process's.
  pid_ = Spawn({"dbus-monitor", "--session", "interface='org.freedesktop.Notifications',member='Notify'"}, {}, fd,
               -1);
  close(fd);
  // The monitor says it has its bus name (and gives it up to become a
  // monitor) once it is listening.
  return pid_ > 0 && Until(10s, [&] { return ReadAll(file_).find("NameLost") != std::string::npos; });
}

bool NotificationWatch::WaitFor(const std::string& text, std::chrono::milliseconds deadline) {
  // Re-reads the whole file on each try, so a match in any notification since Start counts.
  return Until(deadline, [&] { return ReadAll(file_).find(text) != std::string::npos; });
}

std::string NotificationWatch::Seen() const { return ReadAll(file_); }

// --- the desktop ---

namespace desktop {

bool Start() {
  auto& children = DesktopChildren();
  // Xvfb picks a free display and writes its number once it accepts clients.
  int fds[2];
  // The write end is passed to Xvfb by number. The read end is close-on-exec, so Xvfb and later
  // children do not hold it.
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  auto xvfb = std::make_unique<Child>();
  bool started = xvfb->Start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                              "1024x768x24"},
                             "xvfb");
  // Once Xvfb holds the only write end, its exit shows up as POLLHUP with no data, ending the wait
  // early.
  close(fds[1]);
  std::string number;
  if (started) {
    auto end = Clock::now() + 20s;
    // Collects bytes until a newline ends the display number or 20 s pass; for example, "1\n"
    // yields DISPLAY ":1".
    while (number.find('\n') == std::string::npos && Clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) < 0) break;
      char buf[32];
      // Reads only when poll reported data or a hang-up; a 100 ms timeout with nothing ready
      // leaves n at 0 and loops again.
      ssize_t n = (p.revents & (POLLIN | POLLHUP)) ? read(fds[0], buf, sizeof buf) : 0;
      if (n < 0 || (n == 0 && (p.revents & POLLHUP))) break;
      number.append(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
  }
  close(fds[0]);
  // Without a complete line, Xvfb's log is printed, and the local Child's destructor stops Xvfb on
  // return.
  if (number.find('\n') == std::string::npos) {
    std::fprintf(stderr, "gui: Xvfb did not start:\n%s\n", xvfb->Output().c_str());
    return false;
  }
  number.resize(number.find('\n'));
  // Set in this process before the next spawns, so the notification daemon, the tray host, helper
  // programs and wx all use the new display. GDK_BACKEND and the removed WAYLAND_DISPLAY keep GTK
  // on X11.
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("WAYLAND_DISPLAY");
  children.push_back(std::move(xvfb));

  auto notifier = std::make_unique<Child>();
  if (!notifier->Start({"/usr/lib/notification-daemon/notification-daemon", "-r"}, "notification-daemon")) return false;
  // The daemon counts as ready once it owns org.freedesktop.Notifications on the session bus,
  // checked through dbus-send until the reply says true.
  bool owned = Until(20s, [] {
    auto out = Run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"});
    return out && out->find("boolean true") != std::string::npos;
  });
  if (!owned) {
    std::fprintf(stderr, "gui: notification-daemon did not come up:\n%s\n", notifier->Output().c_str());
    return false;
  }
  children.push_back(std::move(notifier));

  auto tray = std::make_unique<Child>();
  if (!tray->Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                    "--SetDockType", "true", "--transparent", "false", "--tint", "0xdddddd"},
                   "trayer"))
    return false;
  // Trayer counts as up once a visible window titled "panel" exists, the same window TrayPoint
  // looks for.
  if (!Until(20s, [] { return !FindWindows("panel", true).empty(); })) {
    std::fprintf(stderr, "gui: trayer did not come up:\n%s\n", tray->Output().c_str());
    return false;
  }
  children.push_back(std::move(tray));
  return true;
}

void Stop() {
  // Each pop runs one Child's destructor, which ends and reaps that process before the next one is
  // touched.
  auto& children = DesktopChildren();
  while (!children.empty()) children.pop_back();  // the tray host first, Xvfb last
}

}  // namespace desktop
}  // namespace mivotest
