#include "daemon/shfile/shfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/ino/ino_testing.h"

namespace {

namespace fsys = std::filesystem;

TEST(ShfileFlags, MappingTable) {
  using namespace shfile;
  struct Case {
    int flags;
    int want;
  } cases[] = {
      {kReadOnly, O_RDONLY},
      {kWriteOnly, O_WRONLY},
      {kReadWrite, O_RDWR},
      {kNoAccess, O_PATH},
      {kCreate, O_RDWR | O_CREAT},  // create adds write access to read
      {kNoAccess | kCreate, O_WRONLY | O_CREAT},
      {kReadWrite | kCreate, O_RDWR | O_CREAT},  // partial downloads
      {kWriteOnly | kCreate | kTruncate, O_WRONLY | O_CREAT | O_TRUNC},
      {kWriteOnly | kCreate | kExclusive | kTruncate, O_WRONLY | O_CREAT | O_EXCL},
      {kWriteOnly | kTruncate, O_WRONLY | O_TRUNC},
      {kWriteOnly | kAppend, O_WRONLY | O_APPEND},
      {kReadOnly | kCloseOnExec, O_RDONLY | O_CLOEXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(PlatformFlags(c.flags), c.want | O_NOFOLLOW);
  }
}

class ShfileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& rel, const std::string& data) {
    tree.Write(rel, data);
    return tree.Path(rel);
  }
  ino_testing::TempTree tree;
  const std::string& root = tree.root;
};

TEST_F(ShfileTest, OpenFdFailures) {
  auto [fd, e] = shfile::OpenFd("", shfile::kReadOnly, 7);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(ino::ErrnoOf(e), ENOENT);

  std::string target = Write("t", "x");
  ASSERT_EQ(symlink(target.c_str(), (root + "/l").c_str()), 0);
  auto [f, le] = shfile::Open(root + "/l", shfile::kReadOnly, 7);
  EXPECT_EQ(ino::ErrnoOf(le), ELOOP);  // links are not followed
  EXPECT_EQ(le.Text().rfind("open " + root + "/l: ", 0), 0u);

  // A FIFO without a writer opens at once instead of waiting.
  ASSERT_EQ(mkfifo((root + "/p").c_str(), 0644), 0);
  auto [pf, pe] = shfile::Open(root + "/p", shfile::kReadOnly, 7);
  EXPECT_FALSE(pe) << pe;
}

TEST_F(ShfileTest, SharingZeroKeepsOthersOut) {
  std::string p = root + "/part";
  auto [a, ea] = shfile::Open(p, shfile::kReadWrite | shfile::kCreate, 0);
  ASSERT_FALSE(ea) << ea;
  auto [b, eb] = shfile::Open(p, shfile::kReadWrite | shfile::kCreate, 0);
  EXPECT_EQ(ino::ErrnoOf(eb), EWOULDBLOCK);
  auto [c, ec] = shfile::Open(p, shfile::kReadOnly, 7);  // a sharing reader still may
  EXPECT_FALSE(ec);
  a.Close();
  auto [d, ed] = shfile::Open(p, shfile::kReadWrite | shfile::kCreate, 0);
  EXPECT_FALSE(ed);
  EXPECT_NE(fcntl(d.Fd(), F_GETFD) & FD_CLOEXEC, 0);
}

// The open is made non-blocking for FIFOs' sake only: the descriptor then
// has the access and append mode asked for and blocks like any other, a
// FIFO's as well.
TEST_F(ShfileTest, OpenFileKeepsOnlyTheAskedStatusFlags) {
  Write("a", "abc");
  ASSERT_EQ(mkfifo((root + "/p").c_str(), 0644), 0);
  struct Case {
    const char* name;
    int flags;
    int share;
    int want;
  } cases[] = {
      {"a", shfile::kReadOnly, 7, O_RDONLY},
      {"a", shfile::kReadWrite | shfile::kCreate, 0, O_RDWR},
      {"new", shfile::kReadWrite | shfile::kCreate, 0, O_RDWR},
      {"a", shfile::kWriteOnly | shfile::kAppend, 7, O_WRONLY | O_APPEND},
      {"p", shfile::kReadOnly, 7, O_RDONLY},
      {"p", shfile::kReadWrite, 7, O_RDWR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    auto [f, e] = shfile::Open(root + "/" + c.name, c.flags, c.share);
    ASSERT_FALSE(e) << e;
    int fl = fcntl(f.Fd(), F_GETFL);
    ASSERT_GE(fl, 0);
    EXPECT_EQ(fl & (O_ACCMODE | O_APPEND | O_NONBLOCK), c.want);
  }
  // Appending lands at the end of what is there.
  auto [f, e] = shfile::Open(root + "/a", shfile::kWriteOnly | shfile::kAppend, 7);
  ASSERT_FALSE(e) << e;
  ASSERT_EQ(::write(f.Fd(), "d", 1), 1);
  f.Close();
  std::ifstream in(root + "/a");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "abcd");
}

TEST_F(ShfileTest, UnchangedSmallFileChecksOnceAtTheEnd) {
  std::string p = Write("abc", "abc");
  auto [f, e] = shfile::OpenEditable(p);
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(f->Size(), 3);
  char buf[16];
  auto [n1, e1] = f->Read(buf, sizeof buf);
  EXPECT_EQ(n1, 3u);
  EXPECT_FALSE(e1);
  auto [n2, e2] = f->Read(buf, sizeof buf);
  EXPECT_EQ(n2, 0u);
  EXPECT_EQ(e2, io::Eof());
  EXPECT_FALSE(f->Close());
}

TEST_F(ShfileTest, EditDuringReadIsNoticed) {
  struct Case {
    const char* name;
    void (*edit)(const std::string& path, const std::string& root);
  } cases[] = {
      {"append", [](const std::string& p, const std::string&) { std::ofstream(p, std::ios::app) << "more"; }},
      {"replace", [](const std::string& p, const std::string& r) {
         std::ofstream(r + "/other") << "0123456789";
         fsys::rename(r + "/other", p);
         struct timespec ts[2] = {{0, UTIME_OMIT}, {1, 0}};  // a different time as well
         utimensat(AT_FDCWD, p.c_str(), ts, 0);
       }},
      {"delete", [](const std::string& p, const std::string&) { fsys::remove(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Write("f", "0123456789");
    auto [f, e] = shfile::OpenEditable(p, nullptr);
    ASSERT_FALSE(e);
    f->WindowSize = 4;
    char buf[4];
    auto [n1, e1] = f->Read(buf, 4);  // reaches the window: checked, unchanged
    EXPECT_EQ(n1, 4u);
    EXPECT_FALSE(e1);
    c.edit(p, root);
    auto [n2, e2] = f->Read(buf, 4);  // the bytes still come, with the change error
    EXPECT_EQ(n2, 4u);
    EXPECT_EQ(e2, shfile::EFileModified());
    EXPECT_EQ(e2.Text(), "file modified");
  }
}

TEST_F(ShfileTest, EditNoticedAtTheEndWithCustomError) {
  std::string p = Write("g", "abc");
  err::Error mine = err::New("mine");
  auto [f, e] = shfile::OpenEditable(p, mine);
  ASSERT_FALSE(e);
  std::ofstream(p, std::ios::app) << "d";
  char buf[8];
  auto [n1, e1] = f->ReadAt(buf, 3, 0);  // below the window: no check yet
  EXPECT_EQ(n1, 3u);
  EXPECT_FALSE(e1);
  auto [n2, e2] = f->ReadAt(buf, 8, 4);  // the end: checked
  EXPECT_EQ(n2, 0u);
  EXPECT_EQ(e2, mine);
  auto [pos, se] = f->Seek(1, io::kSeekStart);
  EXPECT_EQ(pos, 1);
  EXPECT_FALSE(se);
}

// With a gone error of its own, a name that went away (the file or its
// folder moved, or the file deleted) is told apart from a changed file; a
// file renamed over the name is still a change.
TEST_F(ShfileTest, GoneNameHasItsOwnError) {
  const err::Error changed = err::New("changed"), gone = err::New("gone");
  struct Case {
    const char* name;
    void (*edit)(const std::string& dir, const std::string& root);
    bool isGone;
  } cases[] = {
      {"append", [](const std::string& d, const std::string&) { std::ofstream(d + "/f", std::ios::app) << "more"; },
       false},
      {"replaced by a rename",
       [](const std::string& d, const std::string& r) {
         std::ofstream(r + "/other") << "another content";
         fsys::rename(r + "/other", d + "/f");
       },
       false},
      {"file moved", [](const std::string& d, const std::string&) { fsys::rename(d + "/f", d + "/g"); }, true},
      {"folder renamed", [](const std::string& d, const std::string& r) { fsys::rename(d, r + "/Dir"); }, true},
      {"deleted", [](const std::string& d, const std::string&) { fsys::remove(d + "/f"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(root + "/dir");
    fsys::remove_all(root + "/Dir");
    fsys::create_directory(root + "/dir");
    std::string p = Write("dir/f", "0123456789");
    auto [f, e] = shfile::OpenEditable(p, changed, gone);
    ASSERT_FALSE(e) << e;
    c.edit(root + "/dir", root);
    char buf[16];
    auto [n1, e1] = f->Read(buf, sizeof buf);  // below the window: no check yet
    EXPECT_GE(n1, 10u);  // an append may be read as well
    EXPECT_FALSE(e1);
    auto [n2, e2] = f->Read(buf, sizeof buf);  // the end: checked
    EXPECT_EQ(n2, 0u);
    EXPECT_EQ(e2, c.isGone ? gone : changed);
  }
}

TEST_F(ShfileTest, OpenEditableOfMissingFile) {
  auto [f, e] = shfile::OpenEditable(root + "/none");
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(ino::ErrnoOf(e), ENOENT);
}

}  // namespace
