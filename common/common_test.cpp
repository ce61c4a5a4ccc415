/*
 * Google Test cases for the shared socket code. They cover the header's byte layout and its
 * validity bounds, and frame round trips over a socket pair, including bad magic and a closed
 * peer. They also test the runtime-folder rules, set up through XDG_RUNTIME_DIR and HOME, which
 * are restored at the end, plus Dial's bounded wait on a full backlog and the escaping done by
 * SafeFileName.
 */
#include "common/common.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

TEST(FrameHeader, LittleEndianAndValidity) {
  unsigned char b[common::kHeaderSize];
  common::EncodeHeader({common::kFrameMagic, 0x80FF, 5}, b);
  // The magic 0x56789AEF is written as EF 9A 78 56, the code 0x80FF as FF 80 00 00, and the length
  // 5 as 05 00 00 00.
  const unsigned char want[] = {0xEF, 0x9A, 0x78, 0x56, 0xFF, 0x80, 0, 0, 5, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b, want, sizeof want), 0);

  // These are the boundary cases: kMaxBody is accepted, one more or -1 is refused, and a wrong
  // magic is refused. A negative code must round-trip with its sign.
  struct Case {
    common::FrameHeader h;
    bool valid;
  } cases[] = {
      {{common::kFrameMagic, 1, 0}, true},
      {{common::kFrameMagic, -7, common::kMaxBody}, true},
      {{common::kFrameMagic, 1, common::kMaxBody + 1}, false},
      {{common::kFrameMagic, 1, -1}, false},
      {{0x12345678, 1, 0}, false},
  };
  for (const Case& c : cases) {
    common::EncodeHeader(c.h, b);
    common::FrameHeader d = common::DecodeHeader(b);
    EXPECT_EQ(d.tag, c.h.tag);
    EXPECT_EQ(d.code, c.h.code);
    EXPECT_EQ(d.len, c.h.len);
    EXPECT_EQ(common::ValidHeader(d), c.valid) << c.h.len;
  }
}

TEST(Frames, OverSocketPair) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(common::WriteFrame(sv[0], 400, R"({"Error":"Bad method"})"), 0);
  EXPECT_EQ(common::WriteFrame(sv[0], 7, ""), 0);
  int32_t code;
  std::string body;
  EXPECT_EQ(common::ReadFrame(sv[1], &code, &body), 0);
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body, R"({"Error":"Bad method"})");
  EXPECT_EQ(common::ReadFrame(sv[1], &code, &body), 0);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(body, "");
  // A bad magic is refused; a closed peer reads as EPIPE.
  const char junk[12] = {1};
  ASSERT_EQ(common::WriteAll(sv[0], junk, sizeof junk), 0);
  EXPECT_EQ(common::ReadFrame(sv[1], &code, &body), EPROTO);
  ::close(sv[0]);
  EXPECT_EQ(common::ReadFrame(sv[1], &code, &body), EPIPE);
  ::close(sv[1]);
}

TEST(RuntimeDir, MustBePrivateFolder) {
  char t[] = "/tmp/common_test.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  std::string dir = t;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";

  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // The pair compares both the path and the error.
  EXPECT_EQ(common::RuntimeDir(), std::make_pair(dir, 0));
  auto [path, e] = common::SocketPath("mivo.engine");
  EXPECT_EQ(e, 0);
  EXPECT_EQ(path, dir + "/mivo.engine");

  // Mode 0755 sets group and other bits, so both RuntimeDir and SocketPath report EPERM.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(common::RuntimeDir().second, EPERM);
  EXPECT_EQ(common::SocketPath("mivo.engine").second, EPERM);
  const std::string uid = std::to_string(::geteuid());
  EXPECT_EQ(common::RuntimeDirProblem(dir, EPERM),
            dir + " is owned by uid " + uid + ", mode 0755; it must be a folder (not a link) owned by uid " + uid +
                " with mode 0700");

  std::string link = dir + ".link";
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // The link points at a folder that passes the check, but it is still refused because lstat does
  // not follow it.
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  ::setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
  EXPECT_EQ(common::RuntimeDir().second, ENOTDIR);
  EXPECT_EQ(common::RuntimeDirProblem(link, ENOTDIR).find(link + " is not a folder; it must be"), 0u);

  // The name contains '/', so it is used as a path as it stands. At more than 120 bytes it cannot
  // fit sun_path.
  EXPECT_EQ(common::SocketPath(dir + "/" + std::string(120, 'x')).second, ENAMETOOLONG);

  // Without a runtime folder: a private folder under the home, made when
  // missing and checked like the other.
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("HOME", dir.c_str(), 1);
  // HOME points into the temporary folder, so the created .mivo/run is removed by remove_all at
  // the end.
  const std::string run = dir + "/.mivo/run";
  EXPECT_EQ(common::RuntimeDir(), std::make_pair(run, 0));
  struct stat st;
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder that RuntimeDir finds already there is not repaired; it is refused with EPERM.
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  EXPECT_EQ(common::RuntimeDir().second, EPERM);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");

  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
  ::unlink(link.c_str());
  std::filesystem::remove_all(dir);
}

TEST(Dial, WaitsForAFullBacklogOnlyAsLongAsAsked) {
  char dir[] = "/tmp/mivo-dial.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s";
  int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Accepted connections are never taken off the backlog. Each Dial allows 50 ms, so once the
  // queue is full the next connect times out and the loop stops with EAGAIN.
  ASSERT_EQ(::listen(l, 0), 0);  // room for one connection nobody accepts
  std::vector<int> fds;
  int err = 0;
  for (int i = 0; i < 4 && err == 0; ++i) {
    auto [fd, e] = common::Dial(path, 50);
    // Connected descriptors stay open so the backlog stays full.
    if (fd >= 0) fds.push_back(fd);
    err = e;
  }
  EXPECT_EQ(err, EAGAIN);
  ASSERT_FALSE(fds.empty());
  // A connected descriptor keeps no send time-out.
  timeval tv{1, 1};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
  for (int fd : fds) ::close(fd);
  ::close(l);
  std::filesystem::remove_all(dir);
}

}  // namespace

TEST(SafeFileName, PlainNamesStayOthersAreEscaped) {
  // The last case holds two bytes above 0x7F, and each is escaped separately.
  const std::pair<std::string, std::string> cases[] = {
      {"u1", "u1"},
      {"demo@example.com", "demo@example.com"},
      {"a_b-c.d", "a_b-c.d"},
      {"../x", "%2E.%2Fx"},
      {".hidden", "%2Ehidden"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"%", "%25"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(common::SafeFileName(in), want) << in;
}
