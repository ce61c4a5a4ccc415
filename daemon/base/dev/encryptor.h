// The stored form of the refresh token: AES-128-CBC under a key and IV taken
// from SHA-1 of a pass phrase, framed with a big-endian length and a zero
// fill, written as URL-safe base64.
#pragma once

#include <string>
#include <utility>

#include <json/value.h>

#include "daemon/base/err/err.h"

namespace encryptor {

class Encryptor {
 public:
  // Immutable after construction; safe to share between threads.
  explicit Encryptor(const std::string& passphrase);

  std::pair<std::string, err::Error> EncodeString(const std::string& text) const;
  std::pair<std::string, err::Error> DecodeBytes(const std::string& stored) const;

  // A record in compact JSON, then EncodeString; and back.
  std::pair<std::string, err::Error> Encode(const Json::Value& record) const;
  std::pair<Json::Value, err::Error> Decode(const std::string& stored) const;

 private:
  unsigned char key_[16];
  unsigned char iv_[16];
};

inline Encryptor NewEncryptor(const std::string& passphrase) { return Encryptor(passphrase); }

// "decode failed": the decrypted frame is not a valid length and text.
const err::Error& DecodeFailed();

}  // namespace encryptor
