// The send-to program for real, in a private HOME, as a file manager runs it
// from the "Send to Mivo" entry.
#include <gtest/gtest.h>
#include <unistd.h>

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
    fs::create_directories(sync_ + "/.mivo");
    std::ofstream(sync_ + "/.mivo/demo.db") << "db";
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
  // Run, with what the program said on standard error in *said.
  int Run(const std::vector<std::string>& files, std::string* said) {
    const std::string err = home_.Path() + "/sendto.err";
    std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" 2>\"" + err + "\"", SENDTO_PATH};
    argv.insert(argv.end(), files.begin(), files.end());
    int code = -1;
    EXPECT_EQ(shell::RunHelperCommand(&code, argv), 0);
    *said = Read(err);
    return code;
  }
  std::vector<std::string> SyncNames() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(sync_)) {
      if (e.path().filename() != ".mivo") names.push_back(e.path().filename());
    }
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

TEST_F(SendtoTest, LinksAreFollowedAndWhatWillNotSyncIsSaid) {
  ASSERT_EQ(settings::Store().SetString(settings::kSyncPath, sync_), 0);
  fs::create_symlink(docs_ + "/a b.txt", docs_ + "/to file");
  fs::create_directory_symlink(docs_ + "/album \"2\"; x", docs_ + "/to folder");
  fs::create_symlink(docs_ + "/gone", docs_ + "/dangling");
  std::string said;
  EXPECT_EQ(Run({docs_ + "/to file", docs_ + "/to folder"}, &said), 0) << said;
  EXPECT_FALSE(fs::is_symlink(sync_ + "/to file"));
  EXPECT_EQ(Read(sync_ + "/to file"), "text");
  EXPECT_FALSE(fs::is_symlink(sync_ + "/to folder"));
  EXPECT_EQ(Read(sync_ + "/to folder/inner/p.jpg"), "jpeg");

  EXPECT_EQ(Run({docs_ + "/dangling"}, &said), 1);
  EXPECT_NE(said.find("link to nothing"), std::string::npos) << said;
  // A link inside a folder is copied as it is, and said not to sync.
  fs::create_symlink("p.jpg", docs_ + "/album \"2\"; x/inner/again.jpg");
  EXPECT_EQ(Run({docs_ + "/album \"2\"; x"}, &said), 1);
  EXPECT_NE(said.find("1 symbolic link(s) will not sync"), std::string::npos) << said;
  EXPECT_EQ(SyncNames(), (std::vector<std::string>{"album \"2\"; x", "to file", "to folder"}));

  // An empty name and a taken one are said as such.
  EXPECT_EQ(Run({""}, &said), 1);
  EXPECT_NE(said.find("empty name"), std::string::npos) << said;
  EXPECT_EQ(Run({docs_ + "/to file"}, &said), 1);
  EXPECT_NE(said.find("the name to file is taken"), std::string::npos) << said;
}

TEST_F(SendtoTest, OnlyALinkedFolderIsWrittenTo) {
  const std::string probe = "sendto-probe-" + std::to_string(::getpid());
  std::ofstream(docs_ + "/" + probe) << "probe";
  // The home folder holds the runtime folder ".mivo/run", but no sync
  // database.
  fs::create_directories(home_.Path() + "/.mivo/run");
  // A folder whose ".mivo" is a file.
  const std::string plain = home_.Path() + "/plain";
  fs::create_directories(plain);
  std::ofstream(plain + "/.mivo") << "x";
  for (const std::string& folder : {std::string("/"), std::string("/tmp"), home_.Path(), plain}) {
    ASSERT_EQ(settings::Store().SetString(settings::kSyncPath, folder), 0);
    std::string said;
    EXPECT_EQ(Run({docs_ + "/" + probe}, &said), 1) << folder;
    EXPECT_NE(said.find("no folder is linked"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(shell::TrimSlashes(folder) + "/" + probe)) << folder;
  }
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
