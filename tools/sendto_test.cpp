// The send-to program for real, in a private HOME, as a file manager runs it
// from the "Send to Mivo" entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/settings/settings.h"
#include "client/shell/shell.h"
#include "testing/home.h"

namespace fs = std::filesystem;

namespace {

// Runs of the swap tests. A copy that walks by path leaked in 11 to 29 of
// every 100 runs and hung in 10 to 20, its first failure always within 50
// runs: 200 runs leave it no real chance to pass.
constexpr int kLinkSwapRuns = 200;
constexpr int kPipeSwapRuns = 200;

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

  int SendWhileSwapping(const std::vector<std::pair<std::string, std::string>>& swaps,
                        const std::vector<std::string>& items, int runs, int* hung, int* leaked);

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
  // A folder whose ".mivo" holds a link named like a sync database.
  const std::string linked_db = home_.Path() + "/linked-db";
  fs::create_directories(linked_db + "/.mivo");
  fs::create_symlink("/etc/hostname", linked_db + "/.mivo/x.db");
  for (const std::string& folder : {std::string("/"), std::string("/tmp"), home_.Path(), plain, linked_db}) {
    ASSERT_EQ(settings::Store().SetString(settings::kSyncPath, folder), 0);
    std::string said;
    EXPECT_EQ(Run({docs_ + "/" + probe}, &said), 1) << folder;
    EXPECT_NE(said.find("no folder is linked"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(shell::TrimSlashes(folder) + "/" + probe)) << folder;
  }
}

TEST_F(SendtoTest, ADamagedSettingsFileIsSaidToBeDamaged) {
  const std::string file = settings::Store().Path().first;
  std::ofstream(file) << "{\"SyncPath\": \"" << sync_ << "\"";  // cut short
  std::string said;
  EXPECT_EQ(Run({docs_ + "/a b.txt"}, &said), 1);
  EXPECT_NE(said.find("the settings file " + file + " is damaged"), std::string::npos) << said;
  EXPECT_TRUE(SyncNames().empty());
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

// A named pipe is no file: said with its path, whether it is given or inside
// a folder, and nothing of the folder is left in the sync folder.
TEST_F(SendtoTest, APipeIsNamedWhereItIs) {
  ASSERT_EQ(settings::Store().SetString(settings::kSyncPath, sync_), 0);
  const std::string pipe = docs_ + "/album \"2\"; x/inner/p";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string said;
  EXPECT_EQ(Run({docs_ + "/album \"2\"; x", pipe}, &said), 1);
  EXPECT_NE(said.find(docs_ + "/album \"2\"; x: a named pipe at " + pipe + " cannot be sent"), std::string::npos)
      << said;
  EXPECT_NE(said.find(pipe + ": a named pipe at " + pipe + " cannot be sent"), std::string::npos) << said;
  EXPECT_TRUE(SyncNames().empty());
}

// A run killed in the middle of a copy leaves its work folder behind; the
// next run removes it, but not the work folder of a run that still runs.
TEST_F(SendtoTest, AWorkFolderOfAnEndedRunIsRemoved) {
  ASSERT_EQ(settings::Store().SetString(settings::kSyncPath, sync_), 0);
  // No process has the id pid_max: process ids stay below it.
  std::string pid_max = Read("/proc/sys/kernel/pid_max");
  pid_max.erase(pid_max.find_last_not_of("\n") + 1);
  const std::string ended = sync_ + "/.sendto-" + pid_max + "-1";
  const std::string running = sync_ + "/.sendto-" + std::to_string(::getpid()) + "-1";
  for (const std::string& work : {ended, running}) {
    fs::create_directories(work + "/half");
    std::ofstream(work + "/half/copied") << "part";
  }
  // Names that only look alike are the user's.
  const std::vector<std::string> others = {".sendto-", ".sendto-" + pid_max, ".sendto-" + pid_max + "-1x",
                                           ".sendto--" + pid_max + "-1", ".sendto-0-1"};
  for (const std::string& name : others) std::ofstream(sync_ + "/" + name) << "mine";
  EXPECT_EQ(Run({docs_ + "/a b.txt"}), 0);
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_EQ(Read(running + "/half/copied"), "part");
  std::vector<std::string> want = others;
  want.push_back(fs::path(running).filename());
  want.push_back("a b.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(SyncNames(), want);
}

// Another user owns a folder the user sends and swaps entries of it, over
// and over while the copies run: `swaps` pairs each entry with what takes its
// place (renameat2 RENAME_EXCHANGE). Sends `items` up to `runs` times, until
// a run does not end within its bound (*hung) or a file of the user's
// private folder turns up in the sync folder (*leaked). The runs made.
int SendtoTest::SendWhileSwapping(const std::vector<std::pair<std::string, std::string>>& swaps,
                                  const std::vector<std::string>& items, int runs, int* hung, int* leaked) {
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      for (const auto& [a, b] : swaps) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  });
  // What the runs say goes to a file: each run meets the entries as they are
  // at its moment and says so.
  std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" 2>>\"" + home_.Path() + "/swaps.err\"", SENDTO_PATH};
  argv.insert(argv.end(), items.begin(), items.end());
  int run = 0;
  for (; run < runs && !*hung && !*leaked; ++run) {
    int code = -1;
    // A run copies a few small files: far below this bound unless it hangs.
    if (shell::RunHelperCommandFor(&code, argv, 20000) != 0) ++*hung;
    for (auto& e : fs::recursive_directory_iterator(sync_)) {
      if (e.is_regular_file() && Read(e.path()) == "private") ++*leaked;
    }
    for (const std::string& name : SyncNames()) fs::remove_all(sync_ + "/" + name);
  }
  stop = true;
  swapper.join();
  return run;
}

// The other user swaps a folder in the sent folder for a link to the user's
// private folder, whose file has the same name as the one in the folder.
TEST_F(SendtoTest, AFolderSwappedForALinkLeaksNothing) {
  ASSERT_EQ(settings::Store().SetString(settings::kSyncPath, sync_), 0);
  const std::string secret = home_.Path() + "/secret", shared = docs_ + "/shared", stash = docs_ + "/stash";
  fs::create_directories(secret);
  ::chmod(secret.c_str(), 0700);
  std::ofstream(secret + "/notes.txt") << "private";
  fs::create_directories(shared + "/sub");
  std::ofstream(shared + "/sub/notes.txt") << "shared";
  fs::create_directories(stash);
  fs::create_directory_symlink(secret, stash + "/sub");
  int hung = 0, leaked = 0;
  int runs = SendWhileSwapping({{shared + "/sub", stash + "/sub"}}, {shared}, kLinkSwapRuns, &hung, &leaked);
  EXPECT_EQ(hung, 0) << "in " << runs << " runs";
  EXPECT_EQ(leaked, 0) << "in " << runs << " runs";
}

// The other user swaps a file in the sent folder for a named pipe, and so
// does a file the user names directly: every run ends, whatever it met.
TEST_F(SendtoTest, AFileSwappedForAPipeHangsNothing) {
  ASSERT_EQ(settings::Store().SetString(settings::kSyncPath, sync_), 0);
  const std::string shared = docs_ + "/shared", stash = docs_ + "/stash";
  fs::create_directories(shared);
  std::ofstream(shared + "/f") << "plain";
  std::ofstream(docs_ + "/direct") << "plain";
  fs::create_directories(stash);
  ASSERT_EQ(::mkfifo((stash + "/f").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((stash + "/direct").c_str(), 0600), 0);
  int hung = 0, leaked = 0;
  int runs = SendWhileSwapping({{shared + "/f", stash + "/f"}, {docs_ + "/direct", stash + "/direct"}},
                               {shared, docs_ + "/direct"}, kPipeSwapRuns, &hung, &leaked);
  EXPECT_EQ(hung, 0) << "in " << runs << " runs";
}

}  // namespace
