// A stand-in for the programs the client starts, for process-control tests.
//
//   FAKE_RECORD=path      writes its argv there, NUL-separated, then its
//                         working folder on a last line
//   FAKE_SOCKET=path      answers like the daemon there: state 0 ("ready"),
//                         200 to everything else; quit (0x8000) ends it
//   FAKE_IGNORE_QUIT=1    quit is answered but the program stays
//   FAKE_IGNORE_TERM=1    SIGTERM is ignored
//   FAKE_TERM_MARK=path   a SIGTERM creates this file (and ends the program)
//   FAKE_SAY=text         writes the text to standard error and ends at once
//                         with status 3
//   FAKE_LOCK=path        holds flock(LOCK_EX) on the file, as the daemon
//                         holds its single-instance lock
//   FAKE_QUIT_LINGER_MS=n on quit, removes its socket at once but ends only
//                         n ms later (with its lock still held until then)
//   FAKE_FDS=path         writes the descriptors it was started with there
//   FAKE_PIDS=path        appends its pid to that file, one a line
//   FAKE_START_DELAY_MS=n waits n ms before it listens on FAKE_SOCKET
//   FAKE_SILENT=1         listens on FAKE_SOCKET and never takes a
//                         connection: requests wait in its backlog
//   FAKE_UPDATER_VERSION=v answers like the updater instead: state 0,
//                         version v to a version check, 200 to everything
//                         else; its quit (7005) ends it
//   FAKE_CODES=path       appends the code of every request it takes to
//                         that file, one a line
//   FAKE_SCRIPT_DIR=dir   plays a daemon, or an updater when started under
//                         the name "mivoupd", as dir/<name>.script says
//                         (see scripted.h); the script is read again at each
//                         request, so a test changes the behaviour at any time
// Without FAKE_SOCKET (or FAKE_SCRIPT_DIR) it waits for a signal.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client/enginelink/scripted.h"
#include "common/common.h"

namespace {

const char* termMark = nullptr;
const char* socketPath = nullptr;
const char* codesPath = nullptr;
const char* updaterVersion = nullptr;
int lingerMs = 0;

void RecordCode(int32_t code) {
  if (!codesPath) return;
  int fd = ::open(codesPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::to_string(code) + "\n";
  if (::write(fd, line.data(), line.size()) < 0) ::_exit(3);
  ::close(fd);
}

void OnTerm(int) {
  if (termMark) {
    int fd = ::open(termMark, O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) ::close(fd);
  }
  ::_exit(143);
}

void Serve(int fd, bool ignoreQuit) {
  for (;;) {
    int32_t code = 0;
    std::string body;
    if (common::ReadFrame(fd, &code, &body) != 0) break;
    RecordCode(code);
    if (updaterVersion) {
      if (code == 7000) {
        common::WriteFrame(fd, 200, "{\"state\":0}");
      } else if (code == 7004) {
        common::WriteFrame(fd, 200, std::string("{\"version\":\"") + updaterVersion + "\"}");
      } else {
        common::WriteFrame(fd, 200, "");
        if (code == 7005) ::_exit(0);
      }
    } else if (code == 0x1003) {
      common::WriteFrame(fd, 200, "{\"state\":0}");
    } else {
      common::WriteFrame(fd, 200, "");
      if (code == 0x8000 && !ignoreQuit) {
        if (lingerMs > 0) {
          ::unlink(socketPath);
          std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
        }
        ::_exit(0);
      }
    }
  }
  ::close(fd);
}

}  // namespace

// The open descriptors, one number a line.
void RecordFds(const char* path) {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      out += std::string(e->d_name) + "\n";
    }
    ::closedir(d);
  }
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (::write(fd, out.data(), out.size()) < 0) ::_exit(3);
    ::close(fd);
  }
}

int main(int argc, char** argv) {
  if (const char* pids = std::getenv("FAKE_PIDS")) {
    int fd = ::open(pids, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::string line = std::to_string(::getpid()) + "\n";
    if (fd < 0 || ::write(fd, line.data(), line.size()) < 0) return 3;
    ::close(fd);
  }
  if (const char* fds = std::getenv("FAKE_FDS")) RecordFds(fds);
  if (const char* dir = std::getenv("FAKE_SCRIPT_DIR")) return linktest::RunScripted(dir, argv[0]);
  if (const char* say = std::getenv("FAKE_SAY")) {
    std::fprintf(stderr, "starting\n%s\n", say);
    return 3;
  }
  if (const char* lock = std::getenv("FAKE_LOCK")) {
    int fd = ::open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 4;
  }
  if (const char* linger = std::getenv("FAKE_QUIT_LINGER_MS")) lingerMs = std::atoi(linger);
  codesPath = std::getenv("FAKE_CODES");
  updaterVersion = std::getenv("FAKE_UPDATER_VERSION");
  termMark = std::getenv("FAKE_TERM_MARK");
  if (std::getenv("FAKE_IGNORE_TERM")) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::signal(SIGTERM, OnTerm);
  }
  if (const char* rec = std::getenv("FAKE_RECORD")) {
    std::string out;
    for (int i = 0; i < argc; ++i) out.append(argv[i]).push_back('\0');
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) out.append(cwd);
    std::string tmp = std::string(rec) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      if (::write(fd, out.data(), out.size()) < 0) return 3;
      ::close(fd);
      ::rename(tmp.c_str(), rec);  // whole or not at all
    }
  }
  const char* sock = std::getenv("FAKE_SOCKET");
  socketPath = sock;
  if (!sock) {
    for (;;) ::pause();
  }
  bool ignoreQuit = std::getenv("FAKE_IGNORE_QUIT") != nullptr;
  if (const char* delay = std::getenv("FAKE_START_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  ::unlink(sock);
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock, sizeof a.sun_path - 1);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0) return 2;
  if (std::getenv("FAKE_SILENT")) {
    for (;;) ::pause();
  }
  for (;;) {
    int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, ignoreQuit] { Serve(fd, ignoreQuit); }).detach();
  }
}
