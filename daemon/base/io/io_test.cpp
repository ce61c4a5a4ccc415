/*
 * Checks ReadFull and Copy against Trickle, a reader that hands out at most step bytes per call
 * and then a chosen end error, so the loops must gather many short reads.
 */
#include "daemon/base/io/io.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Hands out its data in pieces of at most `step` bytes, then an end error.
class Trickle : public io::Reader {
 public:
  Trickle(std::string data, size_t step, err::Error end) : data_(std::move(data)), step_(step), end_(end) {}
  std::pair<size_t, err::Error> Read(void* buf, size_t n) override {
    // Once the data is used up, every further call returns the chosen end error with 0 bytes.
    if (off_ == data_.size()) return {0, end_};
    size_t k = std::min({n, step_, data_.size() - off_});
    data_.copy(static_cast<char*>(buf), k, off_);
    off_ += k;
    return {k, nullptr};
  }

 private:
  std::string data_;
  size_t step_, off_ = 0;
  err::Error end_;
};

class StringWriter : public io::Writer {
 public:
  std::pair<size_t, err::Error> Write(const void* buf, size_t n) override {
    s.append(static_cast<const char*>(buf), n);
    return {n, nullptr};
  }
  std::string s;
};

TEST(Io, ReadFull) {
  struct Case {
    std::string data;
    size_t want;
    size_t got;
    err::Error e;
  } cases[] = {
      {"abcdef", 6, 6, nullptr},
      {"abcdef", 4, 4, nullptr},
      {"abc", 6, 3, io::UnexpectedEof()},
      {"", 6, 0, io::Eof()},
  };
  for (auto& c : cases) {
    // Two-byte pieces force several reads per call; "abc" wanting 6 ends in UnexpectedEof, and
    // empty data gives Eof.
    Trickle r(c.data, 2, io::Eof());
    char buf[16];
    auto [n, e] = io::ReadFull(r, buf, c.want);
    EXPECT_EQ(n, c.got) << c.data;
    EXPECT_EQ(e, c.e) << c.data;
  }
}

TEST(Io, CopyStopsAtEndAndPassesOtherErrors) {
  Trickle ok(std::string(1000, 'x'), 7, io::Eof());
  StringWriter w;
  auto [n, e] = io::Copy(w, ok);
  EXPECT_EQ(n, 1000);
  EXPECT_FALSE(e);
  EXPECT_EQ(w.s, std::string(1000, 'x'));

  const err::Error broken = err::New("broken");
  // An end error other than Eof must come back from Copy unchanged, after the 3 bytes are written.
  Trickle bad("abc", 7, broken);
  StringWriter w2;
  auto [n2, e2] = io::Copy(w2, bad);
  EXPECT_EQ(n2, 3);
  EXPECT_EQ(e2, broken);
}

}  // namespace
