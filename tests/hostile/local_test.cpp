// The real mivod against a hostile local environment: a process out of
// descriptors, something else standing at the socket path.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "common/common.h"
#include "testing/mivod.h"

namespace {

constexpr int32_t kUnknown = 0x9999;

// One request on a fresh connection; true when the daemon answered it.
bool Answered(const mivotest::Mivod& d) {
  int fd = d.Dial();
  if (fd < 0) return false;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int32_t code = 0;
  std::string body;
  bool ok = common::WriteFrame(fd, kUnknown, "{}") == 0 && common::ReadFrame(fd, &code, &body) == 0 && code == 400;
  ::close(fd);
  return ok;
}

// With few descriptors, more connections than it can take make accept fail
// for a while; once they end, the daemon serves again.
TEST(HostileLocal, OutOfDescriptorsAcceptingGoesOn) {
  mivotest::Mivod d;
  ASSERT_TRUE(d.Start({"--nofile=64:64", mivotest::Mivod::Binary(), "-l"}, {}, "/usr/bin/prlimit"));
  ASSERT_TRUE(d.WaitForSocket()) << d.Stderr();
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    int fd = d.Dial();
    if (fd >= 0) held.push_back(fd);
  }
  EXPECT_GT(held.size(), 64u);
  // Hold them until the daemon has used up its descriptors.
  const std::string fds = "/proc/" + std::to_string(d.Pid()) + "/fd";
  auto open_fds = [&] {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(fds, ec);
    return ec ? 0 : std::distance(it, std::filesystem::directory_iterator());
  };
  bool full = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !full && std::chrono::steady_clock::now() < until;) {
    full = open_fds() >= 64;
  }
  EXPECT_TRUE(full) << open_fds() << " descriptors open";
  for (int fd : held) ::close(fd);
  bool served = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !served && std::chrono::steady_clock::now() < until;) {
    served = Answered(d);
  }
  EXPECT_TRUE(served) << "no answer after the connections ended";
  ASSERT_TRUE(d.Signal(SIGTERM));
  EXPECT_EQ(d.WaitExit(), 0) << d.Ended() << d.Stderr();
}

// A folder at the socket path: the daemon cannot listen and ends with a
// message instead of running on unreachable.
TEST(HostileLocal, SomethingElseAtTheSocketPathEndsTheDaemon) {
  mivotest::Mivod d;
  ASSERT_EQ(::mkdir(d.SocketPath().c_str(), 0700), 0);
  ASSERT_TRUE(d.Start({"-l"}));
  EXPECT_EQ(d.WaitExit(), 1) << d.Ended();
  EXPECT_NE(d.Stderr().find("Cannot listen on the daemon's socket"), std::string::npos) << d.Stderr();
}

}  // namespace
