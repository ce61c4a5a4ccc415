// mivoupd: the updater the client starts and drives over the socket
// "mivo.autoupdate" in the per-user runtime folder (see updater.h for its
// commands). One instance per user: a second one exits with status 3. It
// serves each connection on a thread of its own, only to peers running as
// the same user, and ends after answering the quit command or on SIGTERM,
// SIGINT or SIGHUP (status 0). At its start it undoes what an install cut
// short by a crash left, before it serves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/common.h"
#include "tools/mivoupd/install.h"
#include "tools/mivoupd/updater.h"

namespace {

constexpr const char* kSocket = "mivo.autoupdate";
constexpr int32_t kQuit = 7005;

std::string ProgramDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// The write end of the pipe that wakes the accept loop to end the process;
// written by the quit command and by the signals that ask the process to end.
int g_wake = -1;

void OnEndSignal(int) {
  int saved = errno;
  char b = 1;
  (void)!::write(g_wake, &b, 1);
  errno = saved;
}

struct Connection {
  int fd;
  bool done = false;  // guarded by Server::mu_
  std::thread thread;
};

class Server {
 public:
  Server(mivoupd::Updater* updater, int wake) : updater_(updater), wake_(wake) {}

  // Serves until the wake pipe is written.
  int Run(int listener) {
    for (;;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      Reap();
      if (p[1].revents) return 0;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (common::CheckPeer(fd) != 0) {
        mivoupd::Log("refused a peer of another user");
        ::close(fd);
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      auto& c = conns_.emplace_back(std::make_unique<Connection>());
      c->fd = fd;
      c->thread = std::thread(&Server::Serve, this, c.get());
    }
  }

  // Shuts every connection down, so that a thread waiting for a request or
  // writing a reply returns.
  void Hangup() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }

  // Waits until `deadline` for every connection's thread to end and joins
  // them; false when one still runs then (stuck in a request: the process
  // may end without it).
  bool Finish(std::chrono::steady_clock::time_point deadline) {
    {
      std::unique_lock<std::mutex> l(mu_);
      if (!ended_.wait_until(l, deadline, [this] {
            for (auto& c : conns_) {
              if (!c->done) return false;
            }
            return true;
          }))
        return false;
    }
    Reap();
    return true;
  }

 private:
  void Serve(Connection* c) {
    int32_t code;
    std::string body;
    while (common::ReadFrame(c->fd, &code, &body) == 0) {
      auto [status, reply] = updater_->Handle(code, body);
      if (common::WriteFrame(c->fd, status, reply) != 0) break;
      if (code == kQuit) {
        char b = 1;
        (void)!::write(g_wake, &b, 1);
        break;
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    c->done = true;
    ended_.notify_all();
  }

  // Joins the connections whose thread has ended.
  void Reap() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      Connection& c = **it;
      if (!c.done) {
        ++it;
        continue;
      }
      c.thread.join();
      ::close(c.fd);
      it = conns_.erase(it);
    }
  }

  mivoupd::Updater* updater_;
  const int wake_;
  std::mutex mu_;  // guards conns_ and their done
  std::condition_variable ended_;  // a connection's thread is ending
  std::list<std::unique_ptr<Connection>> conns_;
};

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  ::umask(077);
  auto [runtime, e] = common::RuntimeDir();
  if (e) {
    mivoupd::Log("no runtime folder " + runtime + ": " + std::strerror(e));
    return 1;
  }
  // The lock makes removing a stale socket safe: no other updater uses it.
  std::string lock_path = runtime + "/mivoupd.lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) {
    mivoupd::Log("cannot open " + lock_path + ": " + std::strerror(errno));
    return 1;
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    mivoupd::Log("another updater is running");
    return 3;
  }
  // Asked to end (a logout, a kill without -9), the process ends as after a
  // quit: an install under way is finished first.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    mivoupd::Log(std::string("cannot make a pipe: ") + std::strerror(errno));
    return 1;
  }
  g_wake = wake[1];
  struct sigaction sa {};
  sa.sa_handler = OnEndSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  // Before anything is served: an install that a crash cut short is undone.
  const std::string program_dir = ProgramDir();
  int recovered = 0;
  if (int re = mivoupd::Recover(program_dir, &recovered)) {
    mivoupd::Log("cannot undo an unfinished install in " + program_dir + ": " + std::strerror(re));
  } else if (recovered) {
    mivoupd::Log("undid an unfinished install: the old release in " + program_dir + " is whole again");
  }

  auto [path, pe] = common::SocketPath(kSocket);
  if (pe) {
    mivoupd::Log("bad socket path " + path + ": " + std::strerror(pe));
    return 1;
  }
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    mivoupd::Log("cannot listen on " + path + ": " + std::strerror(errno));
    return 1;
  }
  ::chmod(path.c_str(), 0600);
  mivoupd::Log("serving on " + path);
  int rc;
  {
    mivoupd::Updater updater(program_dir, MIVO_PRODUCT_VERSION);
    Server server(&updater, wake[0]);
    rc = server.Run(listener);
    ::close(listener);
    ::unlink(path.c_str());
    // The quit was answered: an install under way ends whole, and then what
    // does not end soon (a download, a request stuck reading a feed that
    // stopped answering) is left behind rather than hold the process.
    server.Hangup();
    updater.EndInstalls();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool whole = updater.Stop(deadline);
    whole = server.Finish(deadline) && whole;
    if (!whole) {
      mivoupd::Log("ended without waiting for a request or download that did not end");
      ::_exit(rc == 0 ? 0 : 1);
    }
  }
  mivoupd::Log("ended");
  return rc == 0 ? 0 : 1;
}
