/*
 * Checks null-as-success, identity equality of plain errors, domain-and-code equality of coded
 * ones, and that wrapping keeps the cause reachable.
 */
#include "daemon/base/err/err.h"

#include <gtest/gtest.h>

namespace {

std::string ColorText(int32_t c) { return c == 1 ? "red" : "color:" + std::to_string(c); }
// Both domains share ColorText, so any difference between them in the tests comes from the domain
// address alone.
const err::Domain kColor{"color", ColorText};
const err::Domain kShade{"shade", ColorText};

TEST(Err, NullIsSuccess) {
  err::Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.CodeIn(kColor));
}

TEST(Err, PlainErrorsCompareByIdentity) {
  const err::Error sentinel = err::New("EOF");
  err::Error copy = sentinel;
  EXPECT_EQ(copy, sentinel);
  EXPECT_NE(err::New("EOF"), sentinel);  // same text, another error
  EXPECT_EQ(sentinel.Text(), "EOF");
}

TEST(Err, CodedErrorsCompareByDomainAndCode) {
  EXPECT_EQ(err::Coded(kColor, 1), err::Coded(kColor, 1));
  EXPECT_NE(err::Coded(kColor, 1), err::Coded(kColor, 2));
  EXPECT_NE(err::Coded(kColor, 1), err::Coded(kShade, 1));
  EXPECT_EQ(err::Coded(kColor, 1).Text(), "red");
  EXPECT_EQ(err::Coded(kColor, 7).Text(), "color:7");
  EXPECT_EQ(err::Coded(kColor, 7).CodeIn(kColor), 7);
  EXPECT_FALSE(err::Coded(kColor, 7).CodeIn(kShade));
}

TEST(Err, WrapKeepsTheCause) {
  const err::Error cause = err::New("boom");
  err::Error w = err::Wrap("open x", cause);
  EXPECT_EQ(w.Text(), "open x: boom");
  // The wrap is a new error, unequal to its cause, yet Is and Cause still reach the cause.
  EXPECT_NE(w, cause);
  EXPECT_TRUE(w.Is(cause));
  EXPECT_EQ(w.Cause(), cause);
  EXPECT_EQ(err::Wrap("ctx", err::Coded(kColor, 3)).CodeIn(kColor), 3);
  // Wrapping null yields null, so a wrapped success still reads as success.
  EXPECT_FALSE(err::Wrap("ctx", nullptr));
}

}  // namespace
