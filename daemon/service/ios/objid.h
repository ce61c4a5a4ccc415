// Download ids: the "sid" a download address is bound to.
#pragma once

#include <cstdint>
#include <string>

namespace objid {

// URL-safe base64 of 12 bytes: `a` then `b`, both little-endian; always 16
// characters.
std::string Encode(uint32_t a, uint64_t b);

}  // namespace objid

namespace ios {

// A new download id: the clock in microseconds (low 32 bits) and a
// non-negative 63-bit pseudo-random number XOR the clock in nanoseconds. The
// remote adapter makes one per download.
std::string CreateSid();

}  // namespace ios
