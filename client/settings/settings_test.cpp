/*
 * Exercises the settings module: the XDG folder lookup and its private-folder checks, the JSON
 * store's typed reads and writes, its handling of missing, damaged, linked and non-regular files,
 * bounded reads, atomic writes, and writers in separate processes. Each test works below the
 * fixture's home_ path, and the expected paths assume the folders are looked up there. Several
 * cases build a damaged or unusual file by hand and check the exact error number the code gives
 * back.
 */
#include "client/settings/settings.h"

#include "testing/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace settings {
namespace {

// Mode reads permission bits without following a link; Write creates or truncates a file with the
// given text through std::ofstream.
class SettingsTest : public ::testing::Test {
 protected:
  static mode_t Mode(const std::string& p) {
    // Zero-initialised, so a failed lstat gives mode 0 and the expectation fails instead of
    // reading garbage.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Only permission and set-id bits are kept: a regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
  }
  static void Write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

  mivotest::PrivateHome home;
  // Declared after `home`, so `home` is already constructed when its Path() is read here; swapping
  // the two members would read an unconstructed object.
  const std::string home_ = home.Path();
};

TEST_F(SettingsTest, FoldersFollowXdgVariablesElseTheHomeFolder) {
  EXPECT_EQ(ConfigDir().first, home_ + "/.config/mivo");
  EXPECT_EQ(StateDir().first, home_ + "/.local/state/mivo");
  EXPECT_EQ(UpdateDir().first, home_ + "/.local/state/mivo/update");
  EXPECT_EQ(DataHome(), home_ + "/.local/share");

  ::setenv("XDG_CONFIG_HOME", (home_ + "/cfg").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home_ + "/st").c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  // An absolute XDG variable replaces its base; the relative XDG_DATA_HOME is ignored, so DataHome
  // falls back to home_/.local/share.
  EXPECT_EQ(ConfigDir().first, home_ + "/cfg/mivo");
  // UpdateDir is StateDir plus /update, so it follows XDG_STATE_HOME as well.
  EXPECT_EQ(UpdateDir().first, home_ + "/st/mivo/update");
  EXPECT_EQ(DataHome(), home_ + "/.local/share");
}

TEST_F(SettingsTest, FoldersAreCreatedPrivateAndChecked) {
  // UpdateDir creates state/mivo and then update, each 0700, so both folders are checked below.
  auto [upd, e] = UpdateDir();
  ASSERT_EQ(e, 0);
  EXPECT_TRUE(fs::is_directory(upd));
  EXPECT_EQ(Mode(upd), 0700u);
  EXPECT_EQ(Mode(home_ + "/.local/state/mivo"), 0700u);

  // An existing folder open to others is tightened.
  std::string cfg = home_ + "/.config/mivo";
  fs::create_directories(cfg);
  ::chmod(cfg.c_str(), 0755);
  EXPECT_EQ(ConfigDir().second, 0);
  EXPECT_EQ(Mode(cfg), 0700u);

  // A link in the folder's place is refused, and so is a file.
  fs::remove_all(cfg);
  fs::create_directories(home_ + "/elsewhere");
  fs::create_directory_symlink(home_ + "/elsewhere", cfg);
  // mkdir at the link's name gives EEXIST, then lstat sees the link and ELOOP is returned before
  // any open.
  EXPECT_EQ(ConfigDir().second, ELOOP);
  fs::remove(cfg);
  Write(cfg, "x");
  // With a plain file in place, mkdir gives EEXIST and lstat passes, so the O_DIRECTORY open is
  // what fails with ENOTDIR.
  EXPECT_EQ(ConfigDir().second, ENOTDIR);
  EXPECT_EQ(EnsurePrivateDir("relative"), EINVAL);
}

TEST_F(SettingsTest, StringsAndNumbersStayDistinct) {
  Store s;
  // The string "1" and the numbers are stored as different JSON kinds, so each read of the other
  // kind gives EINVAL.
  ASSERT_EQ(s.SetString("Text", "1"), 0);
  ASSERT_EQ(s.SetNumber("Flag", 0), 0);
  // 4294967295 is the largest uint32_t and must come back exactly.
  ASSERT_EQ(s.SetNumber("Big", 4294967295u), 0);
  std::string str;
  uint32_t n = 7;
  EXPECT_EQ(s.GetString("Text", &str), 0);
  EXPECT_EQ(str, "1");
  EXPECT_EQ(s.GetNumber("Text", &n), EINVAL);
  EXPECT_EQ(s.GetNumber("Flag", &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(s.GetString("Flag", &str), EINVAL);
  EXPECT_EQ(s.GetNumber("Big", &n), 0);
  EXPECT_EQ(n, 4294967295u);
  EXPECT_EQ(s.GetNumber("Missing", &n), ENOENT);
  ASSERT_EQ(s.Remove("Flag"), 0);
  EXPECT_EQ(s.GetNumber("Flag", &n), ENOENT);
  // Removing an absent name still succeeds: removeMember changes nothing and the file is written
  // again.
  EXPECT_EQ(s.Remove("Flag"), 0);

  std::string path = s.Path().first;
  EXPECT_EQ(path, home_ + "/.config/mivo/settings.json");
  // 0600 comes from WriteFileAtomic's fchmod, whatever the umask.
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(SettingsTest, StringsKeepTheirBytesWhenTheyAreNotUtf8) {
  Store s;
  // The lone byte 0xe9 is not valid UTF-8, while c3 a9 is; with emitUTF8 the writer puts both out
  // as their bytes.
  const std::string folder = "/home/u/caf\xe9 x", text = "caf\xc3\xa9";
  ASSERT_EQ(s.SetString(kSyncPath, folder), 0);
  ASSERT_EQ(s.SetString("Text", text), 0);  // the file is written again
  std::string got;
  // Reading both after the second write shows the first string survived a parse and rewrite.
  ASSERT_EQ(s.GetString(kSyncPath, &got), 0);
  EXPECT_EQ(got, folder);
  ASSERT_EQ(s.GetString("Text", &got), 0);
  EXPECT_EQ(got, text);
}

TEST_F(SettingsTest, OnlyJsonIntegersInRangeAreNumbers) {
  std::string path = home_ + "/s.json";
  // -1 is negative, 1.0 a real, true a boolean, 4294967296 is 2^32, one past the range, and null
  // holds no number: each fails IsNumber.
  Write(path, R"({"neg": -1, "real": 1.0, "bool": true, "huge": 4294967296, "null": null, "ok": 3})");
  Store s(path);
  uint32_t n = 0;
  for (const char* name : {"neg", "real", "bool", "huge", "null"}) EXPECT_EQ(s.GetNumber(name, &n), EINVAL) << name;
  EXPECT_EQ(s.GetNumber("ok", &n), 0);
  EXPECT_EQ(n, 3u);
}

TEST_F(SettingsTest, MissingAndDamagedFiles) {
  const std::string dir = home_ + "/d", path = dir + "/s.json";
  fs::create_directories(dir);
  Store s(path);
  std::string str;
  // Reads load with missing_ok false, so a missing file is ENOENT rather than an empty store.
  EXPECT_EQ(s.GetString("Language", &str), ENOENT);

  // Damaged: reads fail; a write keeps the damaged file under a new name and
  // starts again from an empty store, so the next writes succeed.
  const std::string big = "{\"a\": \"" + std::string(kMaxTextFile, 'x') + "\"}";
  // Each case reaches EBADMSG its own way: the empty text, "not json" and the unterminated object
  // fail to parse, "[1, 2]" parses but is no object, big exceeds kMaxTextFile (EFBIG), and the
  // pipe is opened non-blocking and refused as not regular (EINVAL).
  for (const std::string& bad : {std::string(), std::string("not json"), std::string("[1, 2]"),
                                 std::string("{\"a\": 1"), big, std::string("<fifo>")}) {
    const std::string what = bad.substr(0, 10);
    // The folder is rebuilt each round so exactly one set-aside file can be found below.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (bad == "<fifo>") {
      // For the "<fifo>" case a named pipe is created at the store's path and nothing is written.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      Write(path, bad);
    }
    // A pipe holds no read: it is refused at once.
    EXPECT_EQ(s.GetString("Language", &str), EBADMSG) << what;
    ::testing::internal::CaptureStderr();
    // The first write sets the damaged file aside and starts from an empty object; the second
    // finds a valid store, so it must neither set aside nor print again.
    EXPECT_EQ(s.SetString("Language", "x"), 0) << what;
    EXPECT_EQ(s.SetNumber("Flag", 1), 0) << what;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.GetString("Language", &str), 0) << what;
    EXPECT_EQ(str, "x");
    std::vector<std::string> aside;
    for (auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename();
      if (name.rfind("s.json.damaged-", 0) == 0) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << what;
    // A pipe has no contents to compare, and ReadFile would refuse it with EINVAL.
    if (bad != "<fifo>") {
      std::string kept;
      // 2 * kMaxTextFile lets the oversized case be read back whole; the default bound would give
      // EFBIG.
      ASSERT_EQ(ReadFile(aside[0], &kept, 2 * kMaxTextFile), 0);
      EXPECT_EQ(kept, bad) << what;
    }
    // Said once, naming where the old file went.
    EXPECT_NE(said.find(aside[0]), std::string::npos) << said;
    // Equal first and last positions mean the path is named exactly once.
    EXPECT_EQ(said.find(aside[0]), said.rfind(aside[0])) << said;
  }

  fs::remove(path);
  Write(home_ + "/target.json", R"({"Language": "x"})");
  fs::create_symlink(home_ + "/target.json", path);
  // The O_NOFOLLOW open fails with ELOOP, which Load passes through unchanged rather than as
  // EBADMSG, and the link's target is never read.
  EXPECT_EQ(s.GetString("Language", &str), ELOOP);
}

TEST_F(SettingsTest, ReadFileTakesOnlyBoundedRegularFiles) {
  const std::string path = home_ + "/f";
  std::string got = "old";
  Write(path, std::string(kMaxTextFile, 'a'));
  // Exactly kMaxTextFile bytes pass: ReadBounded fails only when a chunk goes beyond max -
  // text.size().
  ASSERT_EQ(ReadFile(path, &got), 0);
  EXPECT_EQ(got.size(), kMaxTextFile);
  Write(path, std::string(kMaxTextFile + 1, 'a'));
  EXPECT_EQ(ReadFile(path, &got), EFBIG);
  // With max 10 the first 8192-byte chunk already exceeds the bound.
  EXPECT_EQ(ReadFile(path, &got, 10), EFBIG);
  EXPECT_EQ(got.size(), kMaxTextFile);  // left as it was
  // A pipe with no writer, and a folder: refused without waiting.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // O_NONBLOCK lets the open of a writer-less pipe return at once, and fstat then shows it is not
  // regular.
  EXPECT_EQ(ReadFile(path, &got), EINVAL);
  // A folder opens for reading but fails the S_ISREG check.
  EXPECT_EQ(ReadFile(home_, &got), EINVAL);
}

// Writers in other processes: each value written by one is seen by the next
// read in another, and writers running at once lose nothing.
TEST_F(SettingsTest, ConcurrentWritersInOtherProcessesLoseNothing) {
  // 8 processes each write 20 distinct keys, 160 in all, each SetNumber taking the lock for its
  // own read, change and write.
  constexpr int kWriters = 8, kValues = 20;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Store s;
      for (int i = 0; i < kValues; ++i) {
        // _exit ends the child without the parent's test teardown or exit handlers; status 1 marks
        // a failed write.
        if (s.SetNumber("w" + std::to_string(w) + "." + std::to_string(i), static_cast<uint32_t>(i)) != 0) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Store s;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValues; ++i) {
      uint32_t n = 99;
      // n starts at 99, outside 0..19, so a read that left it unset would show.
      ASSERT_EQ(s.GetNumber("w" + std::to_string(w) + "." + std::to_string(i), &n), 0);
      EXPECT_EQ(n, static_cast<uint32_t>(i));
    }
  }
  // Nothing but the store and its lock is left in the folder.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(ConfigDir().first)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // No .tmp- or .damaged- file may remain: every temporary file was renamed and no store was
  // judged damaged.
  EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(SettingsTest, AtomicWriteReplacesAFileAndLeavesNoTemporaryFile) {
  std::string path = home_ + "/f";
  Write(path, "old");
  // mkostemp makes the temporary file 0600; fchmod gives it the 0644 checked below.
  ASSERT_EQ(WriteFileAtomic(path, "new text", 0644), 0);
  std::string got;
  ASSERT_EQ(ReadFile(path, &got), 0);
  EXPECT_EQ(got, "new text");
  EXPECT_EQ(Mode(path), 0644u);
  // A single entry means the temporary file was renamed over f, not left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator{}), 1);
  // A folder that does not exist: an error, nothing made.
  EXPECT_EQ(WriteFileAtomic(home_ + "/no/f", "x", 0600), ENOENT);
}

}  // namespace
}  // namespace settings
