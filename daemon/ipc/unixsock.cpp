/*
 * Unix-domain stream sockets for the daemon. Listen accepts only the "unix" network and binds a
 * socket at the path from common::SocketPath, with mode 0600. UnixListener::Accept hands out a
 * UnixConn only for peers whose uid equals the daemon's effective uid. Close on either type sets
 * an atomic flag and shuts the socket down, which wakes a blocked recv or accept; later calls fail
 * with use-of-closed, while the destructor releases the descriptor. Remove unlinks the socket
 * file.
 */
#include "daemon/ipc/unixsock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>

#include "common/common.h"
#include "daemon/base/cc/cc.h"
#include "daemon/base/log/log.h"

namespace unixsock {
namespace {

// The pause before accepting again when descriptors ran out.
constexpr std::chrono::milliseconds kExhaustedPause{100};

// Built once and shared by every closed connection.
const err::Error& UseOfClosed() {
  static const err::Error e = err::Wrap("use of closed connection", cc::Errno(EBADF));
  return e;
}

}  // namespace

std::pair<UnixAddr, err::Error> ResolveUnixAddr(const std::string& network, const std::string& address) {
  if (network != "unix") return {UnixAddr{}, err::New("unknown network " + network)};
  return {UnixAddr{address, network}, nullptr};
}

UnixConn::UnixConn(int fd, UnixAddr addr) : fd_(fd), addr_(std::move(addr)) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  // The peer pid appears only in String; when SO_PEERCRED fails it keeps its initial value.
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peer_pid_ = cred.pid;
}

UnixConn::~UnixConn() { ::close(fd_); }

// Returns as soon as any bytes arrive, which may be fewer than n. Zero bytes is Eof unless zero
// were asked for, EINTR is retried, and a reset peer counts as Eof.
std::pair<size_t, err::Error> UnixConn::Read(void* buf, size_t n) {
  if (closed_) return {0, UseOfClosed()};
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return {static_cast<size_t>(r), nullptr};
    if (r == 0) return {0, n == 0 ? nullptr : io::Eof()};
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return {0, io::Eof()};  // the peer went away
    return {0, cc::LastErrno()};
  }
}

std::pair<size_t, err::Error> UnixConn::Write(const void* buf, size_t n) {
  if (closed_) return {0, UseOfClosed()};
  // WriteAll writes everything or returns an errno, so success always reports the full n.
  if (int e = common::WriteAll(fd_, buf, n)) return {0, cc::Errno(e)};
  return {n, nullptr};
}

err::Error UnixConn::Close() {
  // The exchange makes the shutdown happen once. The descriptor stays open until the destructor,
  // so a read in another thread wakes with end of stream instead of using a closed number.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  return nullptr;
}

std::string UnixConn::String() const {
  return addr_.Net + ":" + addr_.Name + " fd " + std::to_string(fd_) + " pid " + std::to_string(peer_pid_);
}

// Nothing reconnects: the connection is closed and EIO returned, so Client's resend gives up with
// that error.
err::Error UnixConn::Redial() {
  Close();
  MLOG << "UnixConn Closed";
  return cc::Errno(EIO);
}

UnixListener::UnixListener(int fd, UnixAddr addr, std::string path)
    : fd_(fd), addr_(std::move(addr)), path_(std::move(path)) {}

UnixListener::~UnixListener() { ::close(fd_); }

std::pair<std::unique_ptr<UnixConn>, err::Error> UnixListener::Accept() {
  bool exhausted = false;  // logged once until a connection is accepted again
  for (;;) {
    if (closed_) return {nullptr, err::Wrap("use of closed listener", cc::Errno(EBADF))};
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a peer that gave up while still queued, just means accepting
      // again.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: the waiting peer stays
        // queued until connections end and free some.
        err::Error e = cc::LastErrno();
        if (!exhausted) MLOG << "accept: " << e << "; retrying";
        exhausted = true;
        std::this_thread::sleep_for(kExhaustedPause);
        continue;
      }
      // Any other failure ends Accept; the caller treats it as the end of serving.
      return {nullptr, err::Wrap("accept", cc::LastErrno())};
    }
    // A failed uid lookup is refused like a foreign uid and logged as -1; accepting goes on.
    auto [uid, e] = common::PeerUid(fd);
    if (e || uid != ::geteuid()) {
      ::close(fd);
      MLOG << "Connection refused: peer uid " << (e ? -1 : static_cast<long>(uid));
      continue;
    }
    return {std::make_unique<UnixConn>(fd, addr_), nullptr};
  }
}

err::Error UnixListener::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);  // wakes a waiting accept
  return nullptr;
}

std::pair<std::unique_ptr<UnixListener>, err::Error> Listen(const std::string& network,
                                                            const std::string& address) {
  auto [addr, e] = ResolveUnixAddr(network, address);
  if (e) return {nullptr, e};
  auto [path, pe] = common::SocketPath(address);
  // The path is put in the error text even when it was refused.
  if (pe) return {nullptr, err::Wrap("socket path " + path, cc::Errno(pe))};

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, err::Wrap("socket", cc::LastErrno())};
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // The folder is private (checked above), so nobody else reaches the socket
  // between bind and chmod.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 128) != 0) {
    // Built before close so close cannot change the errno reported.
    err::Error le = err::Wrap("listen " + path, cc::LastErrno());
    ::close(fd);
    return {nullptr, le};
  }
  return {std::make_unique<UnixListener>(fd, addr, path), nullptr};
}

// A missing file is not an error, so removing twice succeeds.
err::Error Remove(const std::string& address) {
  auto [path, e] = common::SocketPath(address);
  if (e) return err::Wrap("socket path " + path, cc::Errno(e));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err::Wrap("remove " + path, cc::LastErrno());
  return nullptr;
}

}  // namespace unixsock
