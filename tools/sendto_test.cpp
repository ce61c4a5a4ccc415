// The send-to program for real, in a private HOME, as a file manager runs it
// from the "Send to Mivo" entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/settings/settings.h"
#include "client/shell/shell.h"
#include "testing/home.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const std::string& p) {
  std::string s;
  settings::ReadFile(p, &s);
  return s;
}

class SendtoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sync_ = home_.Path() + "/Mivo";
    docs_ = home_.Path() + "/docs";
    fs::create_directories(sync_);
    fs::create_directories(docs_ + "/album \"2\"; x/inner");
    std::ofstream(docs_ + "/a b.txt") << "text";
    std::ofstream(docs_ + "/album \"2\"; x/inner/p.jpg") << "jpeg";
  }
  int Run(const std::vector<std::string>& files) {
    std::vector<std::string> argv{SENDTO_PATH};
    argv.insert(argv.end(), files.begin(), files.end());
    int code = -1;
    EXPECT_EQ(shell::RunHelperCommand(&code, argv), 0);
    return code;
  }
  std::vector<std::string> SyncNames() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(sync_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  mivotest::PrivateHome home_;
  std::string sync_, docs_;
};

TEST_F(SendtoTest, CopiesFilesAndFoldersIntoTheSyncFolder) {
  ASSERT_EQ(settings::Store().SetString(settings::kSyncPath, sync_ + "/"), 0);
  EXPECT_EQ(Run({docs_ + "/a b.txt", docs_ + "/album \"2\"; x/"}), 0);
  EXPECT_EQ(Read(sync_ + "/a b.txt"), "text");
  EXPECT_EQ(Read(sync_ + "/album \"2\"; x/inner/p.jpg"), "jpeg");
  EXPECT_EQ(Read(docs_ + "/a b.txt"), "text");  // a copy, not a move
  EXPECT_EQ(SyncNames(), (std::vector<std::string>{"a b.txt", "album \"2\"; x"}));
}

TEST_F(SendtoTest, NothingIsOverwrittenOrCopiedIntoItself) {
  ASSERT_EQ(settings::Store().SetString(settings::kSyncPath, sync_), 0);
  std::ofstream(sync_ + "/a b.txt") << "mine";
  std::ofstream(docs_ + "/new.txt") << "new";
  // The taken name is refused, the other item still copied.
  EXPECT_EQ(Run({docs_ + "/a b.txt", docs_ + "/new.txt"}), 1);
  EXPECT_EQ(Read(sync_ + "/a b.txt"), "mine");
  EXPECT_EQ(Read(sync_ + "/new.txt"), "new");

  EXPECT_EQ(Run({sync_}), 1);
  EXPECT_EQ(Run({home_.Path()}), 1);
  EXPECT_EQ(Run({docs_ + "/missing"}), 1);
  EXPECT_EQ(SyncNames(), (std::vector<std::string>{"a b.txt", "new.txt"}));
}

TEST_F(SendtoTest, WithoutASyncFolderNothingIsCopied) {
  EXPECT_EQ(Run({docs_ + "/a b.txt"}), 1);
  ASSERT_EQ(settings::Store().SetString(settings::kSyncPath, home_.Path() + "/gone"), 0);
  EXPECT_EQ(Run({docs_ + "/a b.txt"}), 1);
  ASSERT_EQ(settings::Store().SetNumber(settings::kSyncPath, 1), 0);
  EXPECT_EQ(Run({docs_ + "/a b.txt"}), 1);
  EXPECT_EQ(Run({}), 2);
  EXPECT_TRUE(SyncNames().empty());
}

}  // namespace
