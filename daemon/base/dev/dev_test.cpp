/*
 * Checks device ids against a fixed hash and for length and randomness, and checks the Encryptor's
 * stored form against fixed vectors, its round trip, and how it rejects malformed or foreign
 * stored texts.
 */
#include <gtest/gtest.h>

#include "daemon/base/dev/dev.h"
#include "daemon/base/dev/encryptor.h"

namespace {

const char kPhrase[] = "qpmz7kx2hr9vbn4tjc6wsd1yl0gu8eoia5fxnq";

TEST(DeviceId, FromHardwareAddress) {
  EXPECT_EQ(dev::IdFromAddress(std::string("\x00\x11\x22\x33\x44\x55", 6)), "gZgeTUHk8Z9ImoCLHkpbWLfa1M8=");
  EXPECT_NE(dev::IdFromAddress(std::string("\x00\x11\x22\x33\x44\x56", 6)), dev::IdFromAddress(std::string("\x00\x11\x22\x33\x44\x55", 6)));
  EXPECT_EQ(dev::MakeId(), dev::MakeId());  // the same machine, the same id
  // A 20-byte SHA-1 and 21 random bytes both encode to 28 characters; only the 20-byte form ends
  // in one padding "=".
  EXPECT_EQ(dev::MakeId().size(), 28u);
}

TEST(DeviceId, RandomIds) {
  for (int i = 0; i < 200; ++i) {
    std::string id = dev::MakeRandId();
    ASSERT_EQ(id.size(), 28u);
    // 21 bytes is a multiple of 3, so its base64 never needs padding.
    ASSERT_EQ(id.find('='), std::string::npos);
  }
  EXPECT_NE(dev::MakeRandId(), dev::MakeRandId());
}

TEST(Encryptor, StoredFormVectorsAndRoundTrip) {
  encryptor::Encryptor enc(kPhrase);
  struct Case {
    std::string token, stored;
  } cases[] = {
      {"", "th_JH1s7Sey8m8yHcw3iwA=="},
      {"abc", "XXxlTXgQ6US2uIifG12gWg=="},
      {"abcdefghijk", "9IrAz6JWnAbJsS4AODZWBw=="},  // 4 + 11 + 1 zero byte: one block
      {"abcdefghijkl", "NBno1skltsn91IZHQ7AFXO_fVVZEiAsDlBO5K0My3Bk="},  // 4 + 12 + 16: two blocks
  };
  // Frame sizes trace as 4 + n + fill with fill = 16 - (n + 4) % 16: n 0 gives 4 + 0 + 12 and n 3
  // gives 4 + 3 + 9, each one block.
  for (const auto& c : cases) {
    auto [stored, e] = enc.EncodeString(c.token);
    ASSERT_FALSE(e) << e;
    EXPECT_EQ(stored, c.stored) << c.token;
    auto [back, de] = enc.DecodeBytes(stored);
    ASSERT_FALSE(de) << de;
    EXPECT_EQ(back, c.token);
  }
  // 1000 bytes take a fill of 4, so 1008 bytes: 63 blocks.
  std::string longer(1000, 'x');
  EXPECT_EQ(enc.DecodeBytes(enc.EncodeString(longer).first).first, longer);
}

TEST(Encryptor, BadStoredTexts) {
  encryptor::Encryptor enc(kPhrase);
  // Not base64: the decoder's error.
  auto [a, ea] = enc.DecodeBytes("not base64!");
  EXPECT_TRUE(ea);
  EXPECT_NE(ea, encryptor::DecodeFailed());
  // Empty, or not whole blocks: "decode failed" without decrypting.
  for (const char* s : {"", "AAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    // "" decodes to no bytes, a whole number of blocks but too short to hold a length; "AAAA" and
    // the 28 As decode to 3 and 21 bytes.
    auto [b, eb] = enc.DecodeBytes(s);
    EXPECT_EQ(eb, encryptor::DecodeFailed()) << s;
    EXPECT_EQ(eb.Text(), "decode failed");
  }
  // A whole block under another phrase decrypts to a length that does not fit.
  encryptor::Encryptor other("another phrase");
  auto [c, ec] = other.DecodeBytes(enc.EncodeString("abc").first);
  EXPECT_EQ(ec, encryptor::DecodeFailed());
}

TEST(Encryptor, Records) {
  encryptor::Encryptor enc(kPhrase);
  Json::Value v;
  v["a"] = 1;
  v["b"] = "two";
  auto [stored, e] = enc.Encode(v);
  ASSERT_FALSE(e);
  auto [back, de] = enc.Decode(stored);
  ASSERT_FALSE(de);
  EXPECT_EQ(back, v);
  // Text that is not JSON still encrypts and decrypts; the parse in Decode is what fails.
  EXPECT_TRUE(enc.Decode(enc.EncodeString("{broken").first).second);
}

}  // namespace
