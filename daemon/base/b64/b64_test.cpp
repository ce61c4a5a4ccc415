/*
 * Checks encoding and decoding against RFC 4648 vectors and bytes needing "-" and "_". Bad
 * lengths, standard-alphabet characters, misplaced fill and spaces must be refused with empty
 * output.
 */
#include "daemon/base/b64/b64.h"

#include <gtest/gtest.h>

namespace {

TEST(B64, RoundTripsWithRfcVectors) {
  // RFC 4648 test vectors, plus bytes that use the two URL-safe characters.
  struct Case {
    std::string data, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64::EncodeURL(c.data), c.text);
    auto [d, e] = b64::DecodeURL(c.text);
    EXPECT_FALSE(e) << c.text;
    EXPECT_EQ(d, c.data) << c.text;
  }
}

TEST(B64, RefusesMalformedText) {
  // "+" and "/" lie outside the URL-safe table and fail like any other foreign byte.
  for (const char* text : {"Zg", "Zm9vY", "Zm9v+A==", "Zm9v/w==", "Z===", "Zg==Zm9v", "=Zm9", "Zm 9"}) {
    auto [d, e] = b64::DecodeURL(text);
    EXPECT_TRUE(e) << text;
    EXPECT_EQ(d, "") << text;
  }
}

}  // namespace
