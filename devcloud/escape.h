// Decoding of what the daemon's clients put into request paths and forms.
//
// Path segments are written by the client's URI escaper: '!' stands for '/',
// "'HH" for the byte 0xHH, every other byte is itself. A decoded entry text
// that starts with '/' is an absolute path ("/" is the root); otherwise it is
// "<id>:<name>", split at the first ':' (an empty name means the entry <id>).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devcloud {

// The decoded segment, or nullopt for a "'" not followed by two hex digits.
std::optional<std::string> DecodeSegment(std::string_view s);

// The inverse, for building paths in tests and in the request log:
// every byte outside [A-Za-z0-9-_.~:] becomes "'HH", '/' becomes '!'.
// (The daemon's own escaper keeps more bytes literal; both decode alike.)
std::string EncodeSegment(std::string_view s);

// One decoded entry reference.
struct Ref {
  bool absolute = false;
  std::string path;  // absolute form: the path, starting with '/'
  std::string id;    // relative form: the id before ':'
  std::string name;  // relative form: the name after ':' (empty: the entry id)
};

// Parses a decoded entry text; nullopt when it is neither form.
std::optional<Ref> ParseRef(std::string_view decoded);

// Splits a path at '/' into its non-empty parts.
std::vector<std::string> SplitPath(std::string_view path);

// Decodes an application/x-www-form-urlencoded body ('+' is a space, %HH a
// byte). Pairs keep their order; a malformed %-group is kept literally.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body);

// The first value of `key` in a form, or "".
std::string FormValue(const std::vector<std::pair<std::string, std::string>>& form,
                      std::string_view key);

// Whether `name` may name an entry: not "", ".", "..", no '/', no NUL, at
// most 255 bytes.
bool ValidName(std::string_view name);

// The project's one letter-case fold (cc::FoldCase): names are unique per
// folder without regard to letter case.
std::string Fold(std::string_view name);

}  // namespace devcloud
