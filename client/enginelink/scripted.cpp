/*
 * Plays the daemon or the updater under a script file. RunScripted picks the role from argv0,
 * records its pid and start time, binds a Unix socket and serves each connection on a detached
 * thread. Serve rereads the script for every request, so its mode applies per request, and Answer
 * builds each reply. The updater's download state lives in globals under updaterMu, shared by all
 * connections. StartedPrograms and ProcessStart let a test match the records against live
 * processes.
 */
#include "client/enginelink/scripted.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/common.h"

namespace linktest {

namespace {

// Codes with a scripted reply; any other code gets status 200 and "{}".
constexpr int32_t kSyncState = 0x1003, kQuit = 0x8000;
constexpr int32_t kUpdaterStateCode = 7000, kStartUpdate = 7002, kInstall = 7003, kCheckVersion = 7004,
                  kUpdaterQuit = 7005;
constexpr int kDownloading = 4, kDownloaded = 5;

// Example: dir "/t" and name "mivod" give "/t/mivod.script".
std::string PathOf(const std::string& dir, const std::string& name) { return dir + "/" + name + ".script"; }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The updater's download: its state and the polls left until it ends.
std::mutex updaterMu;
// The socket file this program made: on quit it goes, unless another
// program has made its own there meanwhile.
ino_t boundInode = 0;
// Shared by all connections: a download started on one connection ends through polls on another.
int updaterState = 0, pollsLeft = 0;

// The reply to one request: status and body; *quit when the program ends
// after it.
void Answer(bool updater, const Script& s, int32_t code, int32_t* status, std::string* body, bool* quit) {
  *status = 200;
  *body = "{}";
  *quit = false;
  // The daemon role answers only sync state and quit specially.
  if (!updater) {
    if (code == kSyncState) *body = "{\"state\":" + std::to_string(s.state) + "}";
    *quit = code == kQuit;
    return;
  }
  std::lock_guard<std::mutex> g(updaterMu);
  switch (code) {
    case kUpdaterStateCode:
      // The test decrements afterwards, so with polls = 2 the first two polls still report
      // downloading and the third ends the download.
      if (updaterState == kDownloading && pollsLeft-- <= 0) updaterState = s.downloadOk ? kDownloaded : 0;
      *body = "{\"state\":" + std::to_string(updaterState) + "}";
      break;
    case kStartUpdate:
      // A start also restarts a download already under way.
      updaterState = kDownloading;
      pollsLeft = s.polls;
      break;
    case kCheckVersion:
      if (s.version.empty()) *status = 500;
      else *body = "{\"version\":\"" + s.version + "\"}";
      break;
    case kInstall:
      if (!s.installOk) *status = 500;
      break;
    case kUpdaterQuit:
      *quit = true;
      break;
    default:
      break;
  }
}

void Serve(int fd, std::string dir, std::string name) {
  // The loop ends when a frame cannot be read or a reply cannot be sent, then closes fd.
  bool updater = name == "mivoupd";
  for (;;) {
    int32_t code = 0;
    std::string body;
    if (common::ReadFrame(fd, &code, &body) != 0) break;
    Script s;
    // A missing script leaves the defaults: answer mode, state 0, empty version.
    ReadScript(dir, name, &s);
    // Ends at once; the socket file is left behind.
    if (s.mode == "die") ::_exit(9);
    if (s.mode == "hang") {
      // Never answers; the connection ends when the client gives up.
      char c;
      // Drains input until the peer closes or an error occurs.
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      break;
    }
    if (s.mode == "slow") SleepMs(s.delayMs);
    int32_t status = 0;
    std::string reply;
    bool quit = false;
    Answer(updater, s, code, &status, &reply, &quit);
    // Header and body go out one byte at a time with a pause after each byte. MSG_NOSIGNAL stops a
    // closed peer from raising SIGPIPE.
    if (s.mode == "trickle" && s.trickleMs > 0) {
      unsigned char h[common::kHeaderSize];
      common::EncodeHeader({common::kFrameMagic, status, static_cast<int32_t>(reply.size())}, h);
      std::string bytes = std::string(reinterpret_cast<char*>(h), sizeof h) + reply;
      bool sent = true;
      for (char c : bytes) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
          sent = false;
          break;
        }
        SleepMs(s.trickleMs);
      }
      if (!sent) break;
    } else if (common::WriteFrame(fd, status, reply) != 0) {
      break;
    }
    // The reply is sent before the program ends. The socket file is removed only while its inode
    // is still the one bound here.
    if (quit) {
      struct stat st;
      if (::stat(s.socket.c_str(), &st) == 0 && st.st_ino == boundInode) ::unlink(s.socket.c_str());
      ::_exit(0);
    }
  }
  ::close(fd);
}

}  // namespace

// One key=value line each, in the form ParseScript reads back; booleans are written as ok or fail.
std::string FormatScript(const Script& s) {
  std::ostringstream o;
  o << "socket=" << s.socket << "\nstart=" << s.start << "\nmode=" << s.mode << "\ndelay=" << s.delayMs
    << "\ntrickle=" << s.trickleMs << "\nstate=" << s.state << "\nversion=" << s.version << "\npolls=" << s.polls
    << "\ndownload=" << (s.downloadOk ? "ok" : "fail") << "\ninstall=" << (s.installOk ? "ok" : "fail") << "\n";
  return o.str();
}

// Lines without '=' and unknown keys are skipped. The value runs from the first '=' to the end of
// the line. A later duplicate wins, and a number atoi cannot read becomes 0.
Script ParseScript(const std::string& text) {
  Script s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "socket") s.socket = v;
    else if (k == "start") s.start = v;
    else if (k == "mode") s.mode = v;
    else if (k == "delay") s.delayMs = std::atoi(v.c_str());
    else if (k == "trickle") s.trickleMs = std::atoi(v.c_str());
    else if (k == "state") s.state = std::atoi(v.c_str());
    else if (k == "version") s.version = v;
    else if (k == "polls") s.polls = std::atoi(v.c_str());
    else if (k == "download") s.downloadOk = v == "ok";
    else if (k == "install") s.installOk = v == "ok";
  }
  return s;
}

// The file is written beside the target and renamed over it, so a reader sees either the old file
// or the new one whole. A failed flush leaves the .tmp file behind.
bool WriteScript(const std::string& dir, const std::string& name, const Script& s) {
  std::string path = PathOf(dir, name), tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << FormatScript(s);
    if (!out.flush()) return false;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// Fails only when the file cannot be opened, and then leaves *s unchanged.
bool ReadScript(const std::string& dir, const std::string& name, Script* s) {
  std::ifstream in(PathOf(dir, name));
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  *s = ParseScript(text.str());
  return true;
}

// The last ')' is searched for because the process name may itself hold ')' or spaces.
std::string ProcessStart(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return "";
  // After the name in parentheses: the state, then fields 4 to 22.
  auto close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(line.substr(close + 1));
  std::string state, field;
  rest >> state;
  // When the loop ends, field holds field 22, the start time; a shorter line leaves the last field
  // it read.
  for (int i = 4; i <= 22 && rest >> field; ++i) {
  }
  return state + " " + field;
}

// Names without a dash are skipped, as are names with a dot, which covers '.', '..' and records
// still being written as .tmp.
std::vector<Started> StartedPrograms(const std::string& dir, const std::string& name) {
  std::vector<Started> out;
  DIR* d = ::opendir((dir + "/pids").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    auto dash = n.rfind('-');
    if (dash == std::string::npos || n.find('.') != std::string::npos) continue;
    if (!name.empty() && n.substr(0, dash) != name) continue;
    Started s;
    s.pid = static_cast<pid_t>(std::atoi(n.c_str() + dash + 1));
    std::ifstream in(dir + "/pids/" + n);
    std::getline(in, s.startTime);
    out.push_back(s);
  }
  ::closedir(d);
  return out;
}

// Returns 5 when the script or the record fails, 3 for start=fail, and 2 when bind or listen
// fails; otherwise it never returns.
int RunScripted(const char* dir, const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  std::string name = std::strcmp(slash ? slash + 1 : argv0, "mivoupd") == 0 ? "mivoupd" : "mivod";
  Script s;
  if (!ReadScript(dir, name, &s)) return 5;
  ::mkdir((std::string(dir) + "/pids").c_str(), 0700);
  std::string record = std::string(dir) + "/pids/" + name + "-" + std::to_string(::getpid());
  std::string started = ProcessStart(::getpid());
  // Keeps only the start time; an empty reading stays empty.
  started = started.substr(started.find(' ') + 1);
  // Whole or not at all: a test reads it at any moment.
  std::string tmp = record + ".tmp";
  int rfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (rfd < 0 || ::write(rfd, started.data(), started.size()) < 0) return 5;
  ::close(rfd);
  if (::rename(tmp.c_str(), record.c_str()) != 0) return 5;
  // The record is written first, so even a failed start is listed.
  if (s.start == "fail") {
    std::fprintf(stderr, "starting\n%s: cannot start (scripted)\n", name.c_str());
    return 3;
  }
  ::signal(SIGTERM, SIG_DFL);
  ::unlink(s.socket.c_str());
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed address keeps the path terminated; a longer path is cut.
  std::strncpy(a.sun_path, s.socket.c_str(), sizeof a.sun_path - 1);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0) return 2;
  struct stat st;
  // Kept for the quit's check in Serve.
  if (::stat(s.socket.c_str(), &st) == 0) boundInode = st.st_ino;
  std::vector<int> held;  // silent: connections taken and never read
  for (;;) {
    int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is simply retried.
    if (fd < 0) continue;
    // Descriptors stay in held, so the connections stay open but are never read.
    if (s.start == "silent") {
      held.push_back(fd);
      continue;
    }
    // Serve owns fd from here and closes it.
    std::thread(Serve, fd, std::string(dir), name).detach();
  }
}

}  // namespace linktest
