/*
 * Turns the escaped path segments and form bodies of client requests into plain text and back, and
 * checks entry names. DecodeSegment undoes the '!' and "'HH" escapes that EncodeSegment writes.
 * Its result goes to ParseRef, and SplitPath breaks an absolute reference into names. ParseForm
 * splits a body at '&' and '=' and percent-decodes each side through FormDecode; FormValue then
 * looks a key up in the result.
 */
#include "devcloud/escape.h"

#include "daemon/base/cc/fold.h"

namespace devcloud {
namespace {

// Value of one hex digit in either letter case, or -1, which every caller tests to reject the
// group.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '!') {
      out.push_back('/');
    } else if (c == '\'') {
      // Two bytes must follow the quote: with size 3 and i 0, 2 < 3 passes, while a quote in
      // either of the last two places fails the whole segment.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Steps over the two digits just used; the loop's ++i then moves past them.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EncodeSegment(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned keeps c >> 4 within 0..15 for bytes above 0x7F, so 0xE9 becomes
  // "'E9" and a space becomes "'20".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else if (c == '/') {
      out.push_back('!');
    } else {
      out.push_back('\'');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<Ref> ParseRef(std::string_view decoded) {
  Ref r;
  // A lone "/" is the root; the rest of an absolute path is not checked here.
  if (!decoded.empty() && decoded[0] == '/') {
    r.absolute = true;
    r.path = std::string(decoded);
    return r;
  }
  // Splits at the first ':', so "ab:c:d" gives id "ab" and name "c:d". A text without ':' or
  // starting with ':' is rejected.
  size_t colon = decoded.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  r.id = std::string(decoded.substr(0, colon));
  r.name = std::string(decoded.substr(colon + 1));
  return r;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The <= lets the part after the last '/' be taken. Empty parts from "//" or from a leading or
  // trailing '/' are dropped, so "/a//b/" gives {"a","b"} and "" gives none.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

namespace {

std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() &&
               Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> form;
  size_t i = 0;
  while (i < body.size()) {
    size_t j = body.find('&', i);
    if (j == std::string_view::npos) j = body.size();
    std::string_view pair = body.substr(i, j - i);
    // Empty pairs, as in "a=1&&b=2", are skipped. A pair with no '=' gets an empty value.
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        form.emplace_back(FormDecode(pair), "");
      } else {
        form.emplace_back(FormDecode(pair.substr(0, eq)), FormDecode(pair.substr(eq + 1)));
      }
    }
    i = j + 1;
  }
  return form;
}

std::string FormValue(const std::vector<std::pair<std::string, std::string>>& form,
                      std::string_view key) {
  for (const auto& [k, v] : form) {
    // The first match wins; a missing key and an empty value both give "".
    if (k == key) return v;
  }
  return "";
}

bool ValidName(std::string_view name) {
  // The 255 limit counts bytes, not characters.
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

std::string Fold(std::string_view name) { return cc::FoldCase(std::string(name)); }

}  // namespace devcloud
