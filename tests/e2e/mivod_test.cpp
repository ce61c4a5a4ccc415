// mivod as a process: start-up, the single-instance lock, the command line,
// the socket's protection, request dispatch, bad frames, subscriptions and
// the shutdown on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "testing/mivod.h"

namespace {

// The daemon's default log-access code.
constexpr const char* kLogCode = "kemubcrdlsbqgbcnnchcrnbsdhuus";

// A client connection with a read deadline, so that a missing frame fails
// the test instead of hanging it.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Send(int32_t code, const std::string& body = "") { EXPECT_EQ(common::WriteFrame(fd_, code, body), 0); }
  void SendRaw(const common::FrameHeader& h) {
    unsigned char b[common::kHeaderSize];
    common::EncodeHeader(h, b);
    EXPECT_EQ(common::WriteAll(fd_, b, sizeof b), 0);
  }
  // One frame, or the error (EPIPE: the daemon closed the connection).
  int Read(int32_t* code, std::string* body) { return common::ReadFrame(fd_, code, body); }
  std::pair<int32_t, std::string> Call(int32_t code, const std::string& body = "") {
    Send(code, body);
    int32_t c = 0;
    std::string b;
    EXPECT_EQ(Read(&c, &b), 0);
    return {c, b};
  }
  // True when the daemon closes the connection without sending anything.
  bool ClosedSilently() {
    int32_t c;
    std::string b;
    int e = Read(&c, &b);
    return e == EPIPE || e == ECONNRESET;
  }

 private:
  int fd_;
};

class MivodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d_.Start({"-l"}));
    ASSERT_TRUE(d_.WaitForSocket()) << d_.Stderr();
  }
  mivotest::Mivod d_;
};

TEST_F(MivodTest, StartsWithPrivateSocketAndDataFolder) {
  EXPECT_TRUE(d_.WaitForStdout("Running sync engine ...\n"));
  struct stat st;
  ASSERT_EQ(::lstat(d_.SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(d_.RuntimeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // -l without -a: the data folder of agent aio_local under the home folder.
  ASSERT_EQ(::stat((d_.Home() + "/.mivo_aio_local").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MivodTest, SecondInstanceExits253) {
  EXPECT_EQ(d_.RunAnother({"-l"}, "out2", "err2"), 253);
  EXPECT_NE(mivotest::Mivod::ReadFile(d_.Root() + "/err2").find("Acquire mutex failed:"), std::string::npos);
  // The first one still serves.
  Conn c(d_.Dial());
  EXPECT_EQ(c.Call(0x9999).first, 400);
}

TEST(MivodCommandLine, BadOptionsExit2WithOptionList) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-x"}, {"-a", "a/b"}, {"-t"}}) {
    mivotest::Mivod d;
    ASSERT_TRUE(d.Start(args));
    EXPECT_EQ(d.WaitExit(), 2) << args[0];
    std::string err = d.Stderr();
    EXPECT_NE(err.find("Usage of mivod:"), std::string::npos) << err;
    EXPECT_NE(err.find("  -t int"), std::string::npos) << err;
    EXPECT_EQ(d.Stdout(), "");
  }
}

TEST(MivodStart, FailuresEndWithTheirStatus) {
  struct Case {
    const char* what;
    int status;
    const char* message;
  } cases[] = {
      {"runtime folder open to others", 254, "Create mutex failed:"},
      {"data folder cannot be made", 255, "GetAppDataDir failed:"},
  };
  for (const Case& c : cases) {
    mivotest::Mivod d;
    std::map<std::string, std::string> env;
    if (c.status == 254) {
      ASSERT_EQ(::chmod(d.RuntimeDir().c_str(), 0755), 0);
    } else {
      std::string file = d.Root() + "/not-a-folder";
      ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);
      env["HOME"] = file;
    }
    ASSERT_TRUE(d.Start({"-l"}, env));
    EXPECT_EQ(d.WaitExit(), c.status) << c.what;
    EXPECT_NE(d.Stderr().find(c.message), std::string::npos) << c.what << ": " << d.Stderr();
  }
}

TEST_F(MivodTest, OtherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Act as nobody towards the daemon (the socket's peer credentials carry
    // the effective uid) while keeping root's file access, so that only the
    // daemon's own check can refuse the connection.
    if (::seteuid(65534) != 0) ::_exit(10);
    ::setfsuid(0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = d_.SocketPath();
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(11);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    common::WriteFrame(fd, 0x9999, "");
    int32_t code;
    std::string body;
    int e = common::ReadFrame(fd, &code, &body);
    ::_exit(e == EPIPE || e == ECONNRESET ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: seteuid, 11: connect failed, 12: got a reply";
  Conn c(d_.Dial());
  EXPECT_EQ(c.Call(0x9999).first, 400);
}

TEST_F(MivodTest, UnknownCodeGetsBadMethodAndConnectionGoesOn) {
  Conn c(d_.Dial());
  for (int i = 0; i < 2; ++i) {
    auto [code, body] = c.Call(0x9999, "{}");
    EXPECT_EQ(code, 400);
    EXPECT_EQ(body, R"({"Error":"Bad method"})");
  }
}

TEST_F(MivodTest, BadFramesCloseOnlyTheirConnection) {
  Conn keep(d_.Dial());
  const common::FrameHeader bad[] = {
      {0x12345678, 0x9999, 0},
      {common::kFrameMagic, 0x9999, -1},
      {common::kFrameMagic, 0x9999, common::kMaxBody + 1},
  };
  for (const common::FrameHeader& h : bad) {
    Conn c(d_.Dial());
    c.SendRaw(h);
    EXPECT_TRUE(c.ClosedSilently()) << h.tag << " " << h.len;
    EXPECT_EQ(keep.Call(0x9999).first, 400);
    Conn fresh(d_.Dial());
    EXPECT_EQ(fresh.Call(0x9999).first, 400);
  }
}

TEST_F(MivodTest, BadSubscriptionsGet400AndClose) {
  for (std::string body : {R"({"evts":0})", "not json"}) {
    Conn c(d_.Dial());
    auto [code, reply] = c.Call(0x80FF, body);
    EXPECT_EQ(code, 400) << body;
    EXPECT_EQ(reply, "") << body;
    EXPECT_TRUE(c.ClosedSilently()) << body;
  }
}

TEST_F(MivodTest, LogLinesOnlyWithTheAccessCode) {
  Conn without(d_.Dial());
  // The reply body {"fd":n} is also the body that ends the subscription.
  auto [code1, fd1] = without.Call(0x80FF, R"({"evts":1073741824})");
  ASSERT_EQ(code1, 200);
  Conn with(d_.Dial());
  auto [code2, fd2] = with.Call(0x80FF, std::string(R"({"evts":1073741824,"code":")") + kLogCode + "\"}");
  ASSERT_EQ(code2, 200);
  EXPECT_NE(fd1, fd2);

  { Conn poke(d_.Dial()); }  // logs "Connection created:" and "Connection closed:"
  const std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^ :]+\.cpp:\d+: .*\n$)");
  int32_t code;
  std::string body;
  bool created = false;
  while (!created) {
    ASSERT_EQ(with.Read(&code, &body), 0);
    EXPECT_EQ(code, 0x40000000);
    EXPECT_TRUE(std::regex_match(body, line)) << body;
    created = body.find("Connection created:") != std::string::npos;
  }

  // End the first subscription: everything it was sent arrives before the end.
  Conn ctl(d_.Dial());
  EXPECT_EQ(ctl.Call(0x80FE, fd1).first, 200);
  EXPECT_TRUE(without.ClosedSilently());
}

TEST(MivodSignals, InterruptAndTerminateExit0) {
  for (int sig : {SIGINT, SIGTERM}) {
    mivotest::Mivod d;
    ASSERT_TRUE(d.Start({"-l"}));
    ASSERT_TRUE(d.WaitForSocket());
    ASSERT_TRUE(d.Signal(sig));
    EXPECT_EQ(d.WaitExit(), 0) << sig;
    EXPECT_EQ(d.Ended(), "exit status 0");
    if (sig == SIGINT) {
      EXPECT_NE(d.Stdout().find("\nEvent: SIGINT: interrupt\n"), std::string::npos);
    }
  }
}

// A process ended by a signal has no exit status: the fixture names the
// signal, and forgets the reaped pid, which the kernel hands out again.
TEST(MivodSignals, KillIsNamedAndThePidForgotten) {
  mivotest::Mivod d;
  ASSERT_TRUE(d.Start({"-l"}));
  ASSERT_TRUE(d.WaitForSocket());
  EXPECT_EQ(d.Ended(), "");
  ASSERT_TRUE(d.Signal(SIGKILL));
  EXPECT_EQ(d.WaitExit(), std::nullopt);
  EXPECT_EQ(d.Ended(), "signal 9 (SIGKILL)");
  EXPECT_EQ(d.Pid(), -1);
  EXPECT_FALSE(d.Signal(SIGKILL));
}

TEST_F(MivodTest, FrameTool) {
  ASSERT_EQ(d_.RunAnother({"0x9999", "{}"}, "tool.out", "tool.err", MIVO_FRAME_PATH), 0);
  EXPECT_EQ(mivotest::Mivod::ReadFile(d_.Root() + "/tool.out"), "400 {\"Error\":\"Bad method\"}\n");
}

}  // namespace
