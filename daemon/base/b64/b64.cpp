/*
 * Encodes and decodes URL-safe base64 with one 64-character alphabet and a 256-entry reverse table
 * built at compile time. Encoding packs each 3 bytes into 24 bits and writes four 6-bit digits.
 * Decoding undoes this group by group and stops at the first byte outside the alphabet, reporting
 * its offset.
 */
#include "daemon/base/b64/b64.h"

#include <array>
#include <cstdint>

namespace b64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte outside the alphabet maps to -1, which DecodeURL refuses; "=" is one of them, so fill
// passes only where DecodeURL skips it.
constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();

err::Error BadInput(size_t pos) {
  return err::New("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

std::string EncodeURL(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  // Each started group of 3 bytes gives 4 characters, so 4 bytes reserve 8.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two digits and "==", two give three digits and "=": "f" becomes
  // "Zg==".
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string EncodeURL(std::string_view data) { return EncodeURL(data.data(), data.size()); }

std::pair<std::string, err::Error> DecodeURL(std::string_view text) {
  // A bad length is reported at the start of the incomplete group: "Zm9vY" gives position 4.
  if (text.size() % 4 != 0) return {{}, BadInput(text.size() / 4 * 4)};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Number of "=" that end this group; only the last group may have any.
    size_t fill = 0;
    // Only the final group's fill is skipped. "Z===" has fill 2, so its second "=" is looked up,
    // found invalid and reported at position 1.
    if (last && text[i + 3] == '=') fill = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4 - fill; ++k) {
      int8_t d = kTable[static_cast<uint8_t>(text[i + k])];
      if (d < 0) return {{}, BadInput(i + k)};
      // Digit k fills the bits from 18-6k upward, so four digits make one 24-bit value whose top
      // byte is always written.
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    out += static_cast<char>(v >> 16);
    if (fill < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (fill < 1) out += static_cast<char>(v & 0xff);
  }
  return {std::move(out), nullptr};
}

}  // namespace b64
