/*
 * Checks the byte order of Encode, and that sids are 16 URL-safe characters and differ from call
 * to call.
 */
#include "daemon/service/ios/objid.h"

#include <gtest/gtest.h>

#include "daemon/base/b64/b64.h"

namespace {

TEST(Objid, EncodesLittleEndianPair) {
  // The expected text is the 16-character encoding of 1 and 2, each written low byte first.
  EXPECT_EQ(objid::Encode(1, 2), "AQAAAAIAAAAAAAAA");
  EXPECT_EQ(b64::DecodeURL(objid::Encode(0x04030201u, 0x0c0b0a0908070605ull)).first,
            std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12));
}

// Two ids made back to back must differ and use only the URL-safe alphabet.
TEST(Objid, SidsArePathSafeAndDistinct) {
  const std::string a = ios::CreateSid(), b = ios::CreateSid();
  EXPECT_NE(a, b);
  for (const auto& s : {a, b}) {
    EXPECT_EQ(s.size(), 16u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
}

}  // namespace
