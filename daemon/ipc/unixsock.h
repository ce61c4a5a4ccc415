// The daemon's socket transport: a Unix-domain stream socket in the per-user
// runtime folder (common/common.h), mode 0600, every peer checked to run as
// the daemon's own user.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "daemon/base/err/err.h"
#include "daemon/ipc/conn.h"

namespace unixsock {

struct UnixAddr {
  std::string Name;  // socket name ("mivo.engine") or a path
  std::string Net = "unix";

  std::string Network() const { return Net; }
  std::string String() const { return Name; }
};

// "unknown network <net>" for any network but "unix".
std::pair<UnixAddr, err::Error> ResolveUnixAddr(const std::string& network, const std::string& address);

// One accepted connection. Owns its descriptor; Close shuts the socket down
// (any thread, any number of times) and the descriptor is closed when the
// object is destroyed, so its number is never reused under a reader.
class UnixConn final : public ipc::Conn, public ipc::Redialer {
 public:
  UnixConn(int fd, UnixAddr addr);
  ~UnixConn() override;
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  std::pair<size_t, err::Error> Read(void* buf, size_t n) override;
  std::pair<size_t, err::Error> Write(const void* buf, size_t n) override;
  err::Error Close() override;
  std::string String() const override;

  // The daemon's connections are not redialable: closes the connection, logs
  // "UnixConn Closed" and fails with an input/output error.
  err::Error Redial() override;

  UnixAddr LocalAddr() const { return addr_; }
  UnixAddr RemoteAddr() const { return addr_; }
  // Not supported: reads and writes block without limit.
  err::Error SetTimeout(int64_t) { return io::InvalidArgument(); }
  err::Error SetReadTimeout(int64_t) { return io::InvalidArgument(); }
  err::Error SetWriteTimeout(int64_t) { return io::InvalidArgument(); }

  int Fd() const { return fd_; }

 private:
  const int fd_;
  const UnixAddr addr_;
  std::atomic<bool> closed_{false};
  int peer_pid_ = 0;
};

// A listening socket. Accept and Close may run on different threads.
class UnixListener {
 public:
  UnixListener(int fd, UnixAddr addr, std::string path);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Waits for the next connection from a peer of this user; connections of
  // other users are logged and closed, and waiting goes on. While the
  // process is out of descriptors (EMFILE, ENFILE) or socket memory it
  // logs once and tries again every 100 ms.
  std::pair<std::unique_ptr<UnixConn>, err::Error> Accept();
  // Stops accepting (a waiting Accept fails); accepted connections stay.
  err::Error Close();
  UnixAddr Addr() const { return addr_; }
  const std::string& Path() const { return path_; }

 private:
  const int fd_;
  const UnixAddr addr_;
  const std::string path_;
  std::atomic<bool> closed_{false};
};

// Listens on the socket named by `address` (see common::SocketPath). A file
// left at that path by an earlier run is removed first: the caller must hold
// the single-instance lock. The socket is made mode 0600.
std::pair<std::unique_ptr<UnixListener>, err::Error> Listen(const std::string& network,
                                                            const std::string& address);

// Removes the socket file of `address`; a missing file is no error.
err::Error Remove(const std::string& address);

}  // namespace unixsock
