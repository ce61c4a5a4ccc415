/*
 * Tests folder creation and hiding with googletest. Each test runs in a fresh mkdtemp folder that
 * TearDown removes. Environment changes go through EnvGuard and are undone when the fixture ends.
 */
#include "daemon/base/osl/osl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "daemon/base/cc/cc.h"

namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // The old value, or the fact that it was unset, is saved before the change. A null value unsets
  // the variable. The name pointer is stored, so it must outlive the guard.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    // Restoring in reverse order means a variable set twice ends with the value it had before the
    // first Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first, it->second->c_str(), 1); else ::unsetenv(it->first);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class AppDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in this array in place.
    char t[] = "/tmp/osl_test.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    tmp_ = t;
  }
  void TearDown() override { fs::remove_all(tmp_); }
  // Only the permission bits are returned.
  unsigned Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  std::string tmp_;
  EnvGuard env_;
};

TEST_F(AppDataDir, LocalAppDataGivesConfFolder) {
  env_.Set("LOCALAPPDATA", (tmp_ + "/local").c_str());
  auto [dir, e] = osl::GetAppDataDir("Mivo");
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(dir, tmp_ + "/local/Mivo/conf");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(Mode(dir), 0700u);
  // The intermediate folder is created with the same 0700 mode as the leaf.
  EXPECT_EQ(Mode(tmp_ + "/local"), 0700u);
  // An existing folder is no error.
  EXPECT_FALSE(osl::GetAppDataDir("Mivo").second);
}

TEST_F(AppDataDir, HomeFallbackIsLowerCaseDotFolder) {
  // An empty $LOCALAPPDATA counts as unset, which forces the home fallback. For example, "Mivo_X"
  // becomes "<tmp>/.mivo_x".
  env_.Set("LOCALAPPDATA", "");
  env_.Set("HOME", tmp_.c_str());
  auto [dir, e] = osl::GetAppDataDir("Mivo_X");
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(dir, tmp_ + "/.mivo_x");
  EXPECT_EQ(Mode(dir), 0700u);
}

TEST_F(AppDataDir, CreationFailureStillNamesTheFolder) {
  std::string file = tmp_ + "/file";
  // A regular file as $LOCALAPPDATA makes MkdirAll fail with ENOTDIR on it, yet the intended path
  // is still returned.
  std::fclose(std::fopen(file.c_str(), "w"));
  env_.Set("LOCALAPPDATA", file.c_str());
  auto [dir, e] = osl::GetAppDataDir("Mivo");
  EXPECT_TRUE(e);
  EXPECT_EQ(dir, file + "/Mivo/conf");
}

TEST_F(AppDataDir, SetHiddenFile) {
  std::string dot = tmp_ + "/.hidden", plain = tmp_ + "/plain";
  fs::create_directory(dot);
  fs::create_directory(plain);
  EXPECT_FALSE(osl::SetHiddenFile(dot));
  // Through BaseName, a trailing slash still resolves to the dot name.
  EXPECT_FALSE(osl::SetHiddenFile(dot + "/"));
  EXPECT_TRUE(osl::SetHiddenFile(plain));
  // The ENOENT from lstat on the missing entry is read back through the errno domain.
  EXPECT_EQ(osl::SetHiddenFile(tmp_ + "/.missing").CodeIn(cc::ErrnoDomain()), ENOENT);
}

}  // namespace
