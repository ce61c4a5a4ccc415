/*
 * Builds download ids: 12 bytes (a 32-bit and a 64-bit number, little-endian) encoded as URL-safe
 * base64.
 */
#include "daemon/service/ios/objid.h"

#include <chrono>
#include <random>

#include "daemon/base/b64/b64.h"

namespace objid {

std::string Encode(uint32_t a, uint64_t b) {
  unsigned char raw[12];
  // Low byte first for both numbers.
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<unsigned char>(a >> (8 * i));
  for (int i = 0; i < 8; ++i) raw[4 + i] = static_cast<unsigned char>(b >> (8 * i));
  // 12 bytes are a multiple of 3, so the text has exactly 16 characters.
  return b64::EncodeURL(raw, sizeof raw);
}

}  // namespace objid

namespace ios {

std::string CreateSid() {
  // Each thread seeds its own generator once.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Shifting clears the top bit.
  const uint64_t r = rng() >> 1;  // non-negative as a signed 64-bit value
  // The microsecond count keeps only its low 32 bits.
  return objid::Encode(static_cast<uint32_t>(ns / 1000), r ^ ns);
}

}  // namespace ios
