// mivoupd: the updater the client starts and drives over the socket
// "mivo.autoupdate" in the per-user runtime folder (see updater.h for its
// commands). One instance per user: a second one exits with status 3. It
// serves each connection on a thread of its own, only to peers running as
// the same user, and ends after answering the quit command (status 0).
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/common.h"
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

struct Connection {
  int fd;
  std::atomic<bool> done{false};
  std::thread thread;
};

class Server {
 public:
  explicit Server(mivoupd::Updater* updater) : updater_(updater) {}

  int Run(int listener) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return errno;
    for (;;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      Reap(false);
      if (p[1].revents) break;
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
    Reap(true);
    return 0;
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
        (void)!::write(wake_[1], &b, 1);
        break;
      }
    }
    c->done = true;
  }

  // Joins the finished connections; all of them when `all` (their sockets
  // are shut down first, so that a waiting read returns).
  void Reap(bool all) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      Connection& c = **it;
      if (!all && !c.done) {
        ++it;
        continue;
      }
      ::shutdown(c.fd, SHUT_RDWR);
      c.thread.join();
      ::close(c.fd);
      it = conns_.erase(it);
    }
  }

  mivoupd::Updater* updater_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;  // guards conns_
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
    mivoupd::Updater updater(ProgramDir(), MIVO_PRODUCT_VERSION);
    Server server(&updater);
    rc = server.Run(listener);
    // The quit was answered: a download that does not stop soon is left
    // behind rather than holding the process.
    if (!updater.Stop(std::chrono::seconds(5))) {
      ::close(listener);
      ::unlink(path.c_str());
      mivoupd::Log("ended without waiting for a download that did not stop");
      ::_exit(rc == 0 ? 0 : 1);
    }
  }
  ::close(listener);
  ::unlink(path.c_str());
  mivoupd::Log("ended");
  return rc == 0 ? 0 : 1;
}
