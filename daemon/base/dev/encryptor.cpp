/*
 * Keeps a text, or a record as compact JSON, in an encrypted stored form: EncodeString frames the
 * text with a 4-byte big-endian length and a zero fill to whole 16-byte blocks, Crypt encrypts
 * them in place, and the result is written as URL-safe base64. DecodeBytes reverses these steps
 * and checks the frame, and Decode parses the text as JSON. Every encoding under one Encryptor
 * uses the same key and IV, so equal texts give equal stored forms.
 */
#include "daemon/base/dev/encryptor.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "daemon/base/b64/b64.h"
#include "daemon/base/log/log.h"

namespace encryptor {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-CBC without padding over whole blocks, in place.
err::Error Crypt(const unsigned char* key, const unsigned char* iv, std::string& data, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return err::New("crypto/aes: cipher set-up failed");
  }
  // EVP_CipherUpdate may need room for one block beyond the input; the buffer is cut to what was
  // written.
  std::string out(data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, in, static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return err::New("crypto/aes: cipher failed");
  }
  out.resize(static_cast<size_t>(n1 + n2));
  data.swap(out);
  return nullptr;
}

}  // namespace

const err::Error& DecodeFailed() {
  // Made once and returned by reference, so every return of it compares equal, by identity, to
  // what callers hold.
  static const err::Error e = err::New("decode failed");
  return e;
}

Encryptor::Encryptor(const std::string& passphrase) {
  unsigned char h[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), h);
  // The key is digest bytes 0 to 15 and the IV bytes 4 to 19; the two overlap.
  std::memcpy(key_, h, 16);
  std::memcpy(iv_, h + 4, 16);
}

std::pair<std::string, err::Error> Encryptor::EncodeString(const std::string& text) const {
  // The length must fit the 4-byte frame and, with at most 20 bytes of framing added, the int the
  // cipher call takes.
  if (text.size() > 0x7fffffffu - 20) return {"", err::New("token too long")};
  const size_t n = text.size();
  // The fill is 1 to 16 bytes, never 0: n 11 gives 16 - 15 = 1, n 12 gives 16 - 0 = 16.
  const size_t fill = 16 - (n + 4) % 16;
  std::string plain;
  plain.reserve(4 + n + fill);
  plain.push_back(static_cast<char>((n >> 24) & 0xff));
  plain.push_back(static_cast<char>((n >> 16) & 0xff));
  plain.push_back(static_cast<char>((n >> 8) & 0xff));
  plain.push_back(static_cast<char>(n & 0xff));
  plain += text;
  plain.append(fill, '\0');
  if (err::Error e = Crypt(key_, iv_, plain, true)) return {"", e};
  return {b64::EncodeURL(plain), nullptr};
}

std::pair<std::string, err::Error> Encryptor::DecodeBytes(const std::string& stored) const {
  auto [data, de] = b64::DecodeURL(stored);
  if (de) {
    MLOG << "base64.Decodestring: " << de;
    return {"", de};
  }
  // Only whole blocks are decrypted: anything else was never written by
  // EncodeString.
  if (data.size() % 16 != 0) return {"", DecodeFailed()};
  if (err::Error e = Crypt(key_, iv_, data, false)) {
    MLOG << "aes.NewCipher: " << e;
    return {"", e};
  }
  int64_t n = 0;
  if (data.size() >= 4) {
    auto* b = reinterpret_cast<const unsigned char*>(data.data());
    n = static_cast<int32_t>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
  }
  // An empty decode has no length, so n stays 0, and 0 > 0 - 4 makes it fail; text under another
  // phrase gives a negative or too-large length.
  if (n < 0 || n > static_cast<int64_t>(data.size()) - 4) return {"", DecodeFailed()};
  return {data.substr(4, static_cast<size_t>(n)), nullptr};
}

std::pair<std::string, err::Error> Encryptor::Encode(const Json::Value& record) const {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return EncodeString(Json::writeString(w, record));
}

std::pair<Json::Value, err::Error> Encryptor::Decode(const std::string& stored) const {
  auto [text, e] = DecodeBytes(stored);
  if (e) return {Json::Value(), e};
  Json::CharReaderBuilder rb;
  std::unique_ptr<Json::CharReader> r(rb.newCharReader());
  Json::Value v;
  std::string errs;
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) {
    MLOG << "decodeGob: " << errs;
    return {Json::Value(), err::New(errs)};
  }
  return {v, nullptr};
}

}  // namespace encryptor
