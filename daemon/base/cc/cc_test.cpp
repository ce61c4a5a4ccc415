/*
 * Tests BytesReader reads and seeks, and errors built from system error numbers. It round-trips
 * file times through the osl helpers in a temporary directory, and checks the wall and manual
 * clocks. It also checks case folding of ASCII, other letters and broken UTF-8.
 */
#include "daemon/base/cc/cc.h"
#include "daemon/base/cc/fold.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "daemon/base/cc/osl.h"
#include "daemon/base/cc/time.h"

namespace {

TEST(BytesReader, ReadsAndSeeks) {
  const std::string data = "hello";
  cc::BytesReader r = cc::NewBytesReader(data);
  char buf[8];

  auto [n, e] = r.Read(buf, 3);
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(e);
  EXPECT_EQ(std::string(buf, 3), "hel");

  // Short read at the tail, then the end.
  std::tie(n, e) = r.Read(buf, sizeof buf);
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(e);
  std::tie(n, e) = r.Read(buf, sizeof buf);
  EXPECT_EQ(n, 0u);
  // Once the tail is taken, a non-empty read gives io::Eof() with zero bytes.
  EXPECT_EQ(e, io::Eof());
  // An empty buffer at the end is no error.
  std::tie(n, e) = r.Read(buf, 0);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(e);

  EXPECT_FALSE(r.Close());
}

TEST(BytesReader, SeekTable) {
  const std::string data = "0123456789";
  struct Case {
    int64_t start, offset;
    int whence;
    int64_t want;  // -1: invalid argument, position unchanged
  } cases[] = {
      {5, -1, 0, -1},         // negative from the start
      {5, 20, 0, 10},         // clamped to the length
      {5, 2, 1, 7},           // from the current position
      {5, -6, 1, -1},         // before the start
      {5, -3, 2, 7},          // from the end
      {5, 10, 2, 10},         // length + 10 clamps
      {5, 0, 3, -1},          // bad whence
      {5, INT64_MAX, 1, 10},  // overflow-free clamp
      {5, INT64_MIN, 2, -1},
  };
  for (const Case& c : cases) {
    cc::BytesReader r(data);
    // Each case starts from a fresh reader at 5, so a refused seek can be shown to leave the
    // position at 5.
    ASSERT_EQ(r.Seek(c.start, 0).first, c.start);
    auto [pos, e] = r.Seek(c.offset, c.whence);
    if (c.want < 0) {
      EXPECT_EQ(e, io::InvalidArgument()) << c.offset << " " << c.whence;
      EXPECT_EQ(r.Pos(), c.start);
    } else {
      EXPECT_FALSE(e);
      EXPECT_EQ(pos, c.want) << c.offset << " " << c.whence;
    }
  }
  // A read at the clamped end gives the end of data.
  cc::BytesReader r(data);
  // Offset 10 from the end of 10 bytes would be 20 and is clamped to 10.
  r.Seek(10, 2);
  char b;
  EXPECT_EQ(r.Read(&b, 1).second, io::Eof());
}

TEST(Errno, TextAndIdentity) {
  EXPECT_EQ(cc::Errno(ENOENT).Text(), "No such file or directory");
  EXPECT_EQ(cc::Errno(ENOENT), cc::Errno(ENOENT));
  EXPECT_NE(cc::Errno(ENOENT), cc::Errno(EACCES));
  EXPECT_EQ(cc::Errno(EIO).CodeIn(cc::ErrnoDomain()), EIO);
}

TEST(FileTimes, ChtimesRoundTrip) {
  char dir[] = "/tmp/cc_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f";
  std::ofstream(path) << "x";
  ::chmod(path.c_str(), 0640);

  // The mtimes cover a value with sub-second digits, a negative value and zero, each set with the
  // same fixed atime.
  for (int64_t mtime : {int64_t{1700000000123456789}, int64_t{-1500000000}, int64_t{0}}) {
    ASSERT_FALSE(cc::osl::Chtimes(path, 1600000000 * cc::time::kSecond, mtime));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(cc::osl::Mtime(st), mtime);
    // Setting times must leave the 0640 mode as it was.
    EXPECT_EQ(cc::osl::Permission(st), 0640u);
  }
  err::Error e = cc::osl::Chtimes(std::string(dir) + "/missing", 0, 0);
  // A missing file surfaces as the system's ENOENT, found through ErrnoDomain.
  EXPECT_EQ(e.CodeIn(cc::ErrnoDomain()), ENOENT);

  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(Clock, WallAndManual) {
  int64_t s = cc::time::Seconds();
  int64_t ns = cc::time::Nanoseconds();
  // Nanoseconds is read after Seconds, so its whole seconds cannot be fewer.
  EXPECT_GE(ns / cc::time::kSecond, s);
  EXPECT_GT(s, 1600000000);

  cc::time::ManualClock c(5 * cc::time::kSecond);
  c.Advance(cc::time::kSecond);
  // The clock starts at 5 seconds and one Advance of a second gives 6.
  EXPECT_EQ(c.Seconds(), 6);
}

TEST(FoldCase, FoldsAsciiAndOtherLetters) {
  EXPECT_EQ(cc::FoldCase("Readme.TXT"), "readme.txt");
  EXPECT_EQ(cc::FoldCase("É.txt"), "é.txt");
  // "ß" has no lower form of the same encoded length, so it stays while the umlauts fold.
  EXPECT_EQ(cc::FoldCase("ÄÖÜ-Straße"), "äöü-straße");
  EXPECT_EQ(cc::FoldCase("ΣΟΦΊΑ"), "σοφία");
  // "\xC3" opens a two-byte sequence but "B" is no continuation byte, so "\xC3" is copied as it
  // stands and "B" still folds to "b".
  EXPECT_EQ(cc::FoldCase(std::string("A\xC3") + "B"), std::string("a\xC3") + "b");  // broken UTF-8 kept
}

}  // namespace
