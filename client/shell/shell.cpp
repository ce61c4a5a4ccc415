/*
 * Starts and reaps helper programs, and builds the client's desktop operations on top of them.
 * Spawn is shared by RunHelperCommand, RunHelperCommandFor and StartHelperCommand, which launch a
 * program with posix_spawnp and differ only in how they wait. Tool puts ShellToolPath() in front
 * of its arguments and runs the shell tool through RunHelperCommand; the bookmark, library,
 * autostart and overlay operations use it. tool_path, guarded by tool_mu, is the only mutable
 * state. The remaining functions build paths from settings and the program's folder, open the file
 * manager with xdg-open or dbus-send, and convert or shorten text.
 */
#include "client/shell/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "client/settings/settings.h"

extern char** environ;

namespace shell {
namespace {

std::mutex tool_mu;
std::string tool_path;  // guarded by tool_mu; empty: beside the program

// Runs the shell tool with `args`; true when it started and exited 0.
bool Tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ShellToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  int code = -1;
  return RunHelperCommand(&code, argv) == 0 && code == 0;
}

}  // namespace

namespace {

// Starts argv as RunHelperCommand describes; 0 and *pid, or the error.
int Spawn(const std::vector<std::string>& argv, pid_t* pid) {
  if (argv.empty() || argv[0].empty()) return EINVAL;
  std::vector<char*> args;
  // posix_spawnp takes char* const[]; the pointers stay valid because `argv` outlives the call,
  // and the list ends with the null pointer exec requires.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The program starts with every signal unblocked and at its default
  // action, whatever the caller's threads block or ignore.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp returns the error number itself instead of setting errno, so it is passed on
  // unchanged.
  int e = ::posix_spawnp(pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return e;
}

void StoreExit(int status, int* exit_code) {
  // Example: a program ended by SIGKILL (9) reports 137; one that exited with 3 reports 3.
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int RunHelperCommand(int* exit_code, const std::vector<std::string>& argv) {
  pid_t pid = -1;
  if (int e = Spawn(argv, &pid)) return e;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  StoreExit(status, exit_code);
  return 0;
}

int RunHelperCommandFor(int* exit_code, const std::vector<std::string>& argv, int timeout_ms) {
  pid_t pid = -1;
  if (int e = Spawn(argv, &pid)) return e;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    // WNOHANG gives 0 while the program still runs; the loop then sleeps 10 ms, so the deadline is
    // checked about every 10 ms.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return errno;
    // The program is polled once before the deadline is checked, so one that has already ended is
    // reported even with a timeout of 0 or less.
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      // The blocking wait after SIGKILL reaps the program so no zombie is left; *exit_code is not
      // set on a timeout.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return ETIMEDOUT;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  StoreExit(status, exit_code);
  return 0;
}

int StartHelperCommand(const std::vector<std::string>& argv) {
  pid_t pid = -1;
  if (int e = Spawn(argv, &pid)) return e;
  // The pid is captured by value; the detached thread's wait keeps the ended program from
  // remaining a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramDir() {
  std::string p = ProgramPath();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // Examples: "/opt/m/mivo" gives "/opt/m", "/mivo" gives "/", and an empty ProgramPath() gives
  // ".".
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string HelperPath(const std::string& name, const std::string& buildFolder) {
  std::string dir = ProgramDir();
  std::string beside = dir + "/" + name;
#ifdef MIVO_BUILD_DIR
  const std::string build = MIVO_BUILD_DIR;
  struct stat st;
  const bool runnable = ::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(beside.c_str(), X_OK) == 0;
  // rfind(build + "/", 0) is a prefix test; the added '/' keeps "/x/build2" from matching
  // "/x/build". The build tree is used only when nothing runnable is beside the program.
  if ((dir == build || dir.rfind(build + "/", 0) == 0) && !runnable) return build + "/" + buildFolder + "/" + name;
#endif
  return beside;
}

std::string ShellToolPath() {
  {
    std::lock_guard<std::mutex> l(tool_mu);
    if (!tool_path.empty()) return tool_path;
  }
  return HelperPath("shutils");
}

void SetShellToolPath(const std::string& path) {
  std::lock_guard<std::mutex> l(tool_mu);
  tool_path = path;
}

bool AddToMyComputer(const std::string& name, const std::string& tip, const std::string& folder,
                     const std::string& icon) {
  RemoveFromMyComputer();
  return Tool({"vdisk", "add", name, tip, TrimSlashes(folder), TrimSlashes(icon)});
}
bool RemoveFromMyComputer() { return Tool({"vdisk", "del"}); }
bool IsInMyComputer() { return Tool({"vdisk", "check"}); }

bool AddToLibrary(const std::string& name, const std::string& folder, const std::string& icon) {
  RemoveFromLibrary(name);
  return Tool({"lib", "add", name, TrimSlashes(folder), TrimSlashes(icon)});
}
bool RemoveFromLibrary(const std::string& name) { return Tool({"lib", "del", name}); }
bool IsInLibrary(const std::string& name) { return Tool({"lib", "check", name}); }

std::string MarkStartupProgram(const std::string& command, const std::string& program) {
  const std::string marked = "#" + program + "#";
  if (command.compare(0, marked.size(), marked) != 0) return command;
  std::string out = "#";
  // Example: program "/a#b" with command "#/a#b# --autorun" gives "#/a##b# --autorun".
  for (char c : program) out += c == '#' ? std::string("##") : std::string(1, c);
  return out + "#" + command.substr(marked.size());
}

bool SetStartup(const std::string& command, bool enable) {
  // The start name "Mivo" is the one IsStartupEnabled looks up through AutostartPath.
  return Tool({"autorun", enable ? "add" : "del", "Mivo", MarkStartupProgram(command, ProgramPath())});
}
bool SetAutoUpdate(bool enable) { return Tool({"autoupdate", enable ? "enable" : "disable"}); }
bool EnableShellExt(bool enable) { return Tool({"shellext", enable ? "enable" : "disable"}); }

bool InstallShellExt(bool install) {
  bool installed = false, wanted = false;
  GetShellExtState(&installed, &wanted);
  // The marker and the MivoExt flag must both already match; a mismatch in either one runs the
  // tool.
  if (installed == install && wanted == install) return true;
  std::vector<std::string> argv{ShellToolPath(), "shellext", install ? "install" : "uninstall",
                                ShellExtLibraryPath()};
  // The install's own exit status is not looked at: the restart decides.
  if (RunHelperCommand(nullptr, argv) != 0) return false;
  int code = -1;
  if (RunHelperCommand(&code, {ShellToolPath(), "explorer", "restart"}) != 0) return false;
  return code == 0;
}

bool ReadRegistryFlag(const std::string& name) {
  uint32_t v = 0;
  // GetNumber returning 0 means the read succeeded; a missing or unreadable number counts as
  // false.
  return settings::Store().GetNumber(name, &v) == 0 && v != 0;
}

bool IsAutoUpdateEnabled() { return ReadRegistryFlag(settings::kAutoUpdate); }

void GetShellExtState(bool* installed, bool* wanted) {
  if (installed) {
    struct stat st;
    *installed = ::lstat(ShellExtMarkerPath().c_str(), &st) == 0;
  }
  if (wanted) *wanted = ReadRegistryFlag(settings::kMivoExt);
}

bool IsStartupEnabled() {
  struct stat st;
  return ::lstat(AutostartPath("Mivo").c_str(), &st) == 0;
}

std::string BookmarksPath() { return settings::ConfigHome() + "/gtk-3.0/bookmarks"; }

std::string AutostartPath(const std::string& name) {
  std::string lower;
  // Only ASCII capitals are lowered, and other bytes, including those of multi-byte UTF-8, are
  // kept; "Mivo" gives "mivo.desktop".
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return settings::ConfigHome() + "/autostart/" + lower + ".desktop";
}

std::string ShellExtMarkerPath() { return settings::ConfigHome() + "/mivo/shellext-installed"; }
std::string ShellExtLibraryPath() { return ProgramDir() + "/mivoext.so"; }

std::string WideToAnsi(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the branches
      // below write as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // This is reached by a lone surrogate of either kind, including a high surrogate at the end
      // of the text.
      c = '?';
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool OpenInExplorer(const std::string& path) {
  if (path.empty()) return false;
  std::string folder;
  if (path.back() == '/') {
    folder = TrimSlashes(path);
  } else {
    size_t slash = path.rfind('/');
    // Examples: "/a/b.txt" gives "/a", "/b" gives "/", and "b.txt" gives ".".
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // A relative name that starts with '-' must not read as an option.
  if (folder[0] == '-') folder = "./" + folder;
  return StartHelperCommand({"xdg-open", folder}) == 0;
}

std::string FileUri(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Iterating as unsigned char keeps bytes of 0x80 and above positive for the hex lookup: 'é' (C3
  // A9) becomes %C3%A9, and a space becomes %20.
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

bool SelectInFileManager(const std::string& file, int timeout_ms) {
  if (file.empty() || file[0] != '/') return false;
  // Without a session bus dbus-send would try to start one.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  // The URI holds no ',' (it is percent-encoded), which would split the array.
  int code = -1;
  // dbus-send gets its own reply timeout, and the outer limit is one second longer so dbus-send
  // can report its timeout before it is killed. The trailing "string:" sends an empty second
  // argument to ShowItems.
  int e = RunHelperCommandFor(&code,
                              {"dbus-send", "--session", "--print-reply", "--reply-timeout=" + std::to_string(timeout_ms),
                               "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1.ShowItems", "array:string:" + FileUri(file), "string:"},
                              timeout_ms + 1000);
  return e == 0 && code == 0;
}

void ShowFileInFileManager(const std::string& file) {
  // `file` is copied into the thread, so the caller's string may go away; OpenInExplorer runs only
  // when the D-Bus call fails or passes 3000 ms.
  std::thread([file] {
    if (!SelectInFileManager(file, 3000)) OpenInExplorer(file);
  }).detach();
}

std::string TrimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string GetOsFamilyName() { return "linux"; }

namespace {
// Byte offsets of the code points of a UTF-8 text (a stray byte counts as one).
std::vector<size_t> CodePoints(const std::string& s) {
  std::vector<size_t> at;
  for (size_t i = 0; i < s.size(); ++i) {
    // A byte starts a code point unless it is a continuation byte (10xxxxxx); the first byte
    // always starts one.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 || at.empty()) at.push_back(i);
  }
  return at;
}
}  // namespace

int ShortenPath(const std::string& source, std::string* destination) {
  std::vector<size_t> at = CodePoints(source);
  // at[15] is where the 16th code point starts and at[size-15] is where the last 15 begin; 40
  // ASCII characters give 15 + "..." + 15 = 33.
  if (at.size() < 40) return 1;
  *destination = source.substr(0, at[15]) + "..." + source.substr(at[at.size() - 15]);
  return 0;
}

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace shell
