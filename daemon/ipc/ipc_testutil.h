// Helpers for tests of the frame layer: one served connection over a
// socketpair, driven from the test through the raw client end.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "common/common.h"
#include "daemon/ipc/ipc.h"
#include "daemon/ipc/unixsock.h"

namespace ipc_test {

// Runs ipc::session for one connection on its own thread; `fd` is the
// client's end.
class ServedPair {
 public:
  explicit ServedPair(ipc::Handler& h) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd = sv[0];
    conn = std::make_shared<unixsock::UnixConn>(sv[1], unixsock::UnixAddr{"pair"});
    thread_ = std::thread([this, &h] { ipc::session(conn, h); });
  }
  ~ServedPair() {
    CloseClient();
    Join();
  }
  void CloseClient() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Waits for the session to end (the peer closed its side).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  void Send(int32_t code, const std::string& body = "") { ASSERT_EQ(common::WriteFrame(fd, code, body), 0); }
  // Reads one frame; returns false at the end of the connection.
  bool Read(int32_t* code, std::string* body) { return common::ReadFrame(fd, code, body) == 0; }

  int fd = -1;
  std::shared_ptr<unixsock::UnixConn> conn;

 private:
  std::thread thread_;
};

}  // namespace ipc_test
