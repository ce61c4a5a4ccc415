#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/shell/copy_tree.h"
#include "client/shell/shell.h"

namespace fs = std::filesystem;

namespace shell {
namespace {

// Two scratch folders: one in /tmp, one in /dev/shm, which is usually
// another file system (a move between them copies).
class MoveFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char a[] = "/tmp/move-test.XXXXXX";
    ASSERT_NE(::mkdtemp(a), nullptr);
    here_ = a;
    char b[] = "/dev/shm/move-test.XXXXXX";
    if (::mkdtemp(b)) there_ = b;
  }
  void TearDown() override {
    fs::remove_all(here_);
    if (!there_.empty()) fs::remove_all(there_);
  }
  bool OtherFileSystem() const {
    struct stat a, b;
    return !there_.empty() && ::stat(here_.c_str(), &a) == 0 && ::stat(there_.c_str(), &b) == 0 && a.st_dev != b.st_dev;
  }

  // A sync folder with a large file, a nested file with its own mode and
  // time, a link, a hidden file, an empty folder and a name with '"' and ';'.
  void MakeTree(const std::string& root) {
    fs::create_directories(root + "/sub \"q\"; x/empty");
    std::ofstream(root + "/big", std::ios::binary) << std::string(3 << 20, 'b');
    std::ofstream(root + "/sub \"q\"; x/f") << "nested";
    std::ofstream(root + "/.hidden") << "h";
    ::chmod((root + "/sub \"q\"; x/f").c_str(), 0750);
    struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, (root + "/sub \"q\"; x/f").c_str(), t, 0);
    fs::create_symlink("big", root + "/link");
  }
  void ExpectTree(const std::string& root) {
    EXPECT_EQ(fs::file_size(root + "/big"), 3u << 20);
    std::string s;
    std::getline(std::ifstream(root + "/sub \"q\"; x/f"), s);
    EXPECT_EQ(s, "nested");
    struct stat st;
    ASSERT_EQ(::stat((root + "/sub \"q\"; x/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_TRUE(fs::is_directory(root + "/sub \"q\"; x/empty"));
    EXPECT_TRUE(fs::exists(root + "/.hidden"));
    EXPECT_EQ(fs::read_symlink(root + "/link"), "big");
  }

  std::string here_, there_;
};

TEST_F(MoveFolderTest, WithinOneFileSystemByRename) {
  MakeTree(here_ + "/Mivo");
  ASSERT_TRUE(MoveFolder(here_ + "/Mivo/", here_ + "/new/place/Mivo//"));
  EXPECT_FALSE(fs::exists(here_ + "/Mivo"));
  ExpectTree(here_ + "/new/place/Mivo");

  // An empty folder at the target is taken over; one with anything in it is not.
  fs::create_directories(here_ + "/empty");
  ASSERT_TRUE(MoveFolder(here_ + "/new/place/Mivo", here_ + "/empty"));
  ExpectTree(here_ + "/empty");
  fs::create_directories(here_ + "/full");
  std::ofstream(here_ + "/full/.keep") << "k";
  EXPECT_FALSE(MoveFolder(here_ + "/empty", here_ + "/full"));
  ExpectTree(here_ + "/empty");
  EXPECT_TRUE(fs::exists(here_ + "/full/.keep"));
  EXPECT_FALSE(MoveFolder(here_ + "/missing", here_ + "/x"));
}

TEST_F(MoveFolderTest, NestedFoldersAreRefusedBeforeAnythingMoves) {
  MakeTree(here_ + "/Mivo");
  fs::create_directories(here_ + "/outer");
  fs::create_directory_symlink(here_ + "/Mivo", here_ + "/alias");
  struct {
    std::string from, to;
  } cases[] = {
      {here_ + "/Mivo", here_ + "/Mivo/inside"},
      {here_ + "/Mivo", here_ + "/Mivo/sub \"q\"; x/deeper/still"},
      {here_ + "/Mivo", here_ + "/Mivo"},
      {here_ + "/Mivo/", here_ + "/Mivo//"},
      {here_ + "/Mivo", here_ + "/alias/inside"},  // the same folder under another name
      {here_ + "/Mivo/sub \"q\"; x", here_},       // the target holds the source
      {here_ + "/Mivo/sub \"q\"; x", here_ + "/Mivo"},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(MoveFolder(c.from, c.to)) << c.from << " -> " << c.to;
    ExpectTree(here_ + "/Mivo");
  }
  EXPECT_FALSE(fs::exists(here_ + "/Mivo/inside"));
  // A name that only begins like the source is not inside it.
  EXPECT_TRUE(MoveFolder(here_ + "/Mivo", here_ + "/Mivo2"));
  ExpectTree(here_ + "/Mivo2");
}

TEST_F(MoveFolderTest, AcrossFileSystemsByCheckedCopy) {
  if (!OtherFileSystem()) GTEST_SKIP() << "/dev/shm is not another file system here";
  MakeTree(here_ + "/Mivo");
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  ASSERT_TRUE(MoveFolder(here_ + "/Mivo", there_ + "/Mivo", [&](uint64_t done, uint64_t total) {
    seen.emplace_back(done, total);
    return true;
  }));
  EXPECT_FALSE(fs::exists(here_ + "/Mivo"));
  ExpectTree(there_ + "/Mivo");
  const uint64_t total = (3u << 20) + 6 + 1;
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), std::make_pair(uint64_t{0}, total));
  EXPECT_EQ(seen.back(), std::make_pair(total, total));
}

TEST_F(MoveFolderTest, AFailedOrCancelledCopyLeavesTheSourceWhole) {
  if (!OtherFileSystem()) GTEST_SKIP() << "/dev/shm is not another file system here";
  MakeTree(here_ + "/Mivo");
  // Cancelled in the middle of the large file.
  EXPECT_FALSE(MoveFolder(here_ + "/Mivo", there_ + "/Mivo", [](uint64_t done, uint64_t) { return done < (1u << 20); }));
  ExpectTree(here_ + "/Mivo");
  EXPECT_FALSE(fs::exists(there_ + "/Mivo"));
  // An entry that cannot be copied (a pipe).
  ASSERT_EQ(::mkfifo((here_ + "/Mivo/sub \"q\"; x/pipe").c_str(), 0600), 0);
  EXPECT_FALSE(MoveFolder(here_ + "/Mivo", there_ + "/Mivo"));
  ExpectTree(here_ + "/Mivo");
  EXPECT_FALSE(fs::exists(there_ + "/Mivo"));
}

TEST_F(MoveFolderTest, CompareTreesFindsAMissingOrDifferentEntry) {
  MakeTree(here_ + "/a");
  ASSERT_EQ(CopyTree(here_ + "/a", here_ + "/b", 0, {}), 0);
  EXPECT_EQ(CompareTrees(here_ + "/a", here_ + "/b"), 0);
  EXPECT_EQ(CopyTree(here_ + "/a", here_ + "/b", 0, {}), EEXIST);
  std::ofstream(here_ + "/b/big", std::ios::app) << "x";
  EXPECT_NE(CompareTrees(here_ + "/a", here_ + "/b"), 0);
  fs::remove(here_ + "/b/big");
  EXPECT_NE(CompareTrees(here_ + "/a", here_ + "/b"), 0);
}

}  // namespace
}  // namespace shell
