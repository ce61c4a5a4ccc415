#include "daemon/named/named.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

TEST(NamedMutex, SecondHolderIsRefused) {
  char t[] = "/tmp/named_test.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  ::setenv("XDG_RUNTIME_DIR", t, 1);

  auto [a, e1] = named::CreateMutex("Mivo.Engine.Mutex");
  ASSERT_FALSE(e1) << e1;
  auto [b, e2] = named::CreateMutex("Mivo.Engine.Mutex");  // opening an existing one is no error
  ASSERT_FALSE(e2) << e2;
  struct stat st;
  ASSERT_EQ(::stat((std::string(t) + "/Mivo.Engine.Mutex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(a.Acquire(0));
  err::Error e = b.Acquire(0);
  EXPECT_EQ(e.CodeIn(named::ErrorDomain()), named::kWaitTimeout) << e;
  EXPECT_TRUE(b.Acquire(30));
  EXPECT_FALSE(a.Release());
  EXPECT_FALSE(b.Acquire(0));
  b.Close();
  EXPECT_FALSE(a.Acquire(0));  // closing releases

  // A runtime folder open to others cannot hold the lock.
  ::chmod(t, 0755);
  EXPECT_TRUE(named::CreateMutex("Mivo.Engine.Mutex").second);
  std::filesystem::remove_all(t);
}

}  // namespace
