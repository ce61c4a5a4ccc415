// The stored-token decoder. Checked: decoding arbitrary stored text never
// crashes and gives at most as many bytes as it decrypted; any text encoded
// by EncodeString decodes back to itself; stored records decode without a
// crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/base/dev/encryptor.h"
#include "fuzz/memconn.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const encryptor::Encryptor enc("fuzz pass phrase");
  std::string in(reinterpret_cast<const char*>(data), size);

  auto [plain, e] = enc.DecodeBytes(in);
  if (!e) FUZZ_CHECK(plain.size() <= in.size());
  enc.Decode(in);

  auto [stored, ee] = enc.EncodeString(in);
  FUZZ_CHECK(!ee);
  auto [back, de] = enc.DecodeBytes(stored);
  FUZZ_CHECK(!de);
  FUZZ_CHECK(back == in);
  return 0;
}
