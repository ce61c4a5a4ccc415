/*
 * Tests ino against a temporary tree built by ino_testing::TempTree. The tests check the mode and
 * size mapping for each entry type, identity across a hard link and a rename, BaseName, the text
 * and errno of path errors, paged Readdir, the byte-order sorting of ReadDir, and Walk's order and
 * skipping. The fixture helpers create entries and return their absolute paths. Recorder logs each
 * visit as "D" or "F" followed by the path relative to the root.
 */
#include "daemon/ino/ino.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "daemon/base/cc/cc.h"
#include "daemon/ino/ino_testing.h"

namespace {

class InoTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& rel, const std::string& data) {
    tree.Write(rel, data);
    return tree.Path(rel);
  }
  std::string Mkdir(const std::string& rel) {
    tree.Mkdir(rel);
    return tree.Path(rel);
  }
  ino_testing::TempTree tree;
  // Declared after tree, so it binds to tree.root only once tree has been built.
  const std::string& root = tree.root;
};

TEST_F(InoTest, ModeAndSizeByEntryType) {
  Mkdir("dir");
  Write("rw.txt", "hello");
  std::string ro = Write("ro.txt", "abc");
  // Clearing the owner's write bit is what selects kPermReadOnly.
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  ASSERT_EQ(symlink("dir", (root + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);

  // The link's size 3 is the length of its target "dir", and the fifo made with 0644 maps to 0666
  // because its owner may write it.
  struct Case {
    const char* name;
    uint32_t mode;
    int64_t size;
  } cases[] = {
      {"dir", 0x4000 | 0666, 0},
      {"rw.txt", 0x8000 | 0666, 5},
      {"ro.txt", 0x8000 | 0444, 3},
      {"link", 0xA000 | 0666, 3},  // the link itself, not its target
      {"fifo", 0x1000 | 0666, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [fi, e] = ino::Lstat(root + "/" + c.name);
    ASSERT_FALSE(e) << e;
    EXPECT_EQ(fi.Mode, c.mode);
    EXPECT_EQ(fi.Size, c.size);
    EXPECT_EQ(fi.Name, c.name);
    EXPECT_NE(fi.Ino, 0u);
    EXPECT_FALSE(fi.FollowedSymlink);
    // FromStatx never fills Uid or Rdev, so both stay 0 whoever owns the entry.
    EXPECT_EQ(fi.Uid, 0);
    EXPECT_EQ(fi.Rdev, 0u);
  }
  auto [link, e] = ino::Stat(root + "/link");
  ASSERT_FALSE(e);
  EXPECT_TRUE(link.IsSymlink());
  auto [fifo, e2] = ino::Lstat(root + "/fifo");
  EXPECT_TRUE(fifo.IsFifo());
  EXPECT_FALSE(fifo.IsRegular());
  EXPECT_EQ(fifo.Permission(), 0666u);
}

TEST_F(InoTest, IdentitySurvivesHardLinkAndRename) {
  std::string a = Write("a.txt", "x");
  ASSERT_EQ(link(a.c_str(), (root + "/b.txt").c_str()), 0);
  auto [fa, ea] = ino::Lstat(a);
  auto [fb, eb] = ino::Lstat(root + "/b.txt");
  ASSERT_FALSE(ea);
  ASSERT_FALSE(eb);
  EXPECT_EQ(fa.Dev, fb.Dev);
  EXPECT_EQ(fa.Ino, fb.Ino);
  // After the second name exists, the shared inode counts 2 links.
  EXPECT_EQ(fa.Nlink, 2u);

  Mkdir("sub");
  ASSERT_EQ(rename(a.c_str(), (root + "/sub/moved.txt").c_str()), 0);
  auto [fm, em] = ino::Lstat(root + "/sub/moved.txt");
  ASSERT_FALSE(em);
  EXPECT_EQ(fm.Dev, fa.Dev);
  EXPECT_EQ(fm.Ino, fa.Ino);
  // A rename keeps the inode, the device and the modification time.
  EXPECT_EQ(fm.Mtime_ns, fa.Mtime_ns);
  // Checks that the time is in nanoseconds: more than 1.5e9 seconds, scaled by 1e9.
  EXPECT_GT(fm.Mtime_ns, 1500000000LL * 1000000000LL);
}

TEST(InoName, LastSlashComponent) {
  // A backslash is an ordinary name character on this platform.
  EXPECT_EQ(ino::BaseName("a/b\\c.txt"), "b\\c.txt");
  EXPECT_EQ(ino::BaseName("c.txt"), "c.txt");
  EXPECT_EQ(ino::BaseName("/x/y"), "y");
}

TEST_F(InoTest, StatAndOpenFailuresArePathErrors) {
  std::string missing = root + "/missing";
  auto [fi, e] = ino::Lstat(missing);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "stat " + missing + ": No such file or directory");
  EXPECT_EQ(ino::ErrnoOf(e), ENOENT);
  EXPECT_TRUE(e.Is(cc::Errno(ENOENT)));
  EXPECT_EQ(fi.Mode, 0u);

  auto [f, oe] = ino::Open(missing);
  ASSERT_TRUE(oe);
  EXPECT_EQ(oe.Text().rfind("open " + missing + ": ", 0), 0u);
  EXPECT_FALSE(f.Good());
}

TEST_F(InoTest, ReaddirInPagesThenEof) {
  for (const char* n : {"one", "two", "three"}) Write(n, n);
  auto [f, e] = ino::Open(root);
  ASSERT_FALSE(e);
  std::vector<std::string> names;
  // Three entries in pages of 2: the first page holds 2 and the second the last 1, still with no
  // error.
  for (int page = 0; page < 2; ++page) {
    auto [list, re] = f.Readdir(2);
    ASSERT_FALSE(re) << re;
    for (auto& fi : list) names.push_back(fi.Name);
  }
  EXPECT_EQ(names.size(), 3u);
  // Only a paged call that finds nothing left returns Eof.
  auto [rest, re] = f.Readdir(2);
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(re, io::Eof());
  // The DIR made by Readdir is closed without error.
  EXPECT_FALSE(f.Close());
}

TEST_F(InoTest, ReaddirOfAFileFails) {
  std::string p = Write("plain", "x");
  auto [f, e] = ino::Open(p);
  ASSERT_FALSE(e);
  auto [list, re] = f.Readdir(-1);
  EXPECT_TRUE(re);
  // fdopendir rejects the regular file, and the errno shows through the path error.
  EXPECT_EQ(ino::ErrnoOf(re), ENOTDIR);
}

TEST_F(InoTest, ReadDirSortsByBytes) {
  for (const char* n : {"b", "B", "a", "_x"}) Write(n, "");
  auto [list, e] = ino::ioutil::ReadDir(root);
  ASSERT_FALSE(e);
  std::vector<std::string> names;
  for (auto& fi : list) names.push_back(fi.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a", "b"}));
}

class Recorder : public ino::filepath::Visitor {
 public:
  explicit Recorder(std::string root, std::string skip = "") : root_(std::move(root)), skip_(std::move(skip)) {}
  bool VisitDir(const std::string& path, const ino::FileInfo& info) override {
    std::string rel = path.substr(root_.size());
    seen.push_back("D" + rel);
    // Returning false for the skip path lets the folder be recorded but not entered.
    return rel != skip_;
  }
  void VisitFile(const std::string& path, const ino::FileInfo& info) override {
    seen.push_back("F" + path.substr(root_.size()));
  }
  std::vector<std::string> seen;

 private:
  std::string root_, skip_;
};

TEST_F(InoTest, WalkDepthFirstSkippingNonRegularEntries) {
  Mkdir("a/deep");
  Write("a/deep/f", "1");
  Write("a/z", "2");
  Mkdir("b");
  Write("b/hidden-by-visitor", "3");
  Write("c", "4");
  // Following this link would restart the walk at the root; neither the link nor the fifo may
  // appear in seen.
  ASSERT_EQ(symlink(root.c_str(), (root + "/a/loop").c_str()), 0);  // would loop if followed
  ASSERT_EQ(mkfifo((root + "/a/pipe").c_str(), 0644), 0);

  Recorder r(root, "/b");
  std::vector<std::string> errors;
  ino::filepath::Walk(root, r, [&](const err::Error& e) { errors.push_back(e.Text()); });
  EXPECT_TRUE(errors.empty());
  // The root itself records as "D". Inside a, the entries sort as deep, loop, pipe, z, and only
  // deep and z are kept. b is recorded but not entered.
  EXPECT_EQ(r.seen, (std::vector<std::string>{"D", "D/a", "D/a/deep", "F/a/deep/f", "F/a/z", "D/b", "F/c"}));
}

TEST_F(InoTest, WalkOfAFileRootAndOfAMissingRoot) {
  std::string f = Write("only", "x");
  Recorder r(root);
  // A regular file as root goes straight to VisitFile; an empty onError is allowed.
  ino::filepath::Walk(f, r, nullptr);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"F/only"}));

  Recorder r2(root);
  int calls = 0;
  ino::filepath::Walk(root + "/nothing", r2, [&](const err::Error& e) {
    ++calls;
    EXPECT_EQ(ino::ErrnoOf(e), ENOENT);
  });
  // The missing root is reported once through Lstat, and nothing is visited.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(r2.seen.empty());
  ino::filepath::Walk(root + "/nothing", r2, nullptr);  // no callback: no crash
}

}  // namespace
