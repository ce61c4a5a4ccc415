#include "daemon/base/cc/fold.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace cc {
namespace {

locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

}  // namespace

std::string FoldCase(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? char(b + 32) : char(b));
      i++;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is copied as it stands.
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size() || loc == nullptr) {
      out.push_back(char(b));
      i++;
      continue;
    }
    uint32_t cp = b & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; k++) {
      unsigned char c = s[i + k];
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(char(b));
      i++;
      continue;
    }
    uint32_t lc = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    // Keep the original bytes unless lowering gives a code point of the same
    // encoded length (so a name's byte length never changes).
    int lcLen = lc < 0x80 ? 1 : lc < 0x800 ? 2 : lc < 0x10000 ? 3 : 4;
    if (lc == cp || lcLen != len) {
      out.append(s, i, len);
    } else if (len == 2) {
      out.push_back(char(0xC0 | (lc >> 6)));
      out.push_back(char(0x80 | (lc & 0x3F)));
    } else if (len == 3) {
      out.push_back(char(0xE0 | (lc >> 12)));
      out.push_back(char(0x80 | ((lc >> 6) & 0x3F)));
      out.push_back(char(0x80 | (lc & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (lc >> 18)));
      out.push_back(char(0x80 | ((lc >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((lc >> 6) & 0x3F)));
      out.push_back(char(0x80 | (lc & 0x3F)));
    }
    i += len;
  }
  return out;
}

}  // namespace cc
