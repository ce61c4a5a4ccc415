#include "daemon/entry/ignore.h"

#include <cctype>
#include <regex>

namespace entry {
namespace {

constexpr const char* kPatterns[] = {
    R"(^Desktop\.ini$)", R"(^Thumbs\.db$)", R"(^~\$)",   R"(\.bak$)",         R"(\.swp$)",
    R"(\.tmp$)",         R"(\.thumb$)",     R"(\.ncb$)", R"(\.suo$)",         R"(\.part$)",
    R"(\.swo$)",         R"(\.swn$)",       R"(^CON(\..+)*$)", R"(^PRN(\..+)*$)", R"(^AUX(\..+)*$)",
    R"(^NUL$)",          R"(^COM[1-9](\..+)*$)", R"(^LPT[1-9](\..+)*$)",
};

// The 18 patterns joined with "|" into one expression, compiled once.
const std::regex& IgnoreRegexp() {
  static const std::regex* re = [] {
    std::string joined;
    for (const char* p : kPatterns) {
      if (!joined.empty()) joined += '|';
      joined += p;
    }
    return new std::regex(joined, std::regex::ECMAScript | std::regex::optimize);
  }();
  return *re;
}

bool EqualsLower(std::string_view piece, std::string_view lower) {
  if (piece.size() != lower.size()) return false;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(piece[i])) != lower[i]) return false;
  }
  return true;
}

// Judges `rest` whose pieces are numbered from `first`.
bool IgnorePieces(std::string_view rest, int first) {
  int n = first;
  std::string_view last;
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    std::string_view piece = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    last = piece;
    if (!piece.empty()) {
      if (piece[0] == '.') return true;
      if (n == 1 && (EqualsLower(piece, "system volume information") || EqualsLower(piece, "recycler"))) {
        return true;
      }
      ++n;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return IgnoredName(last);
}

}  // namespace

bool IgnoredName(std::string_view name) {
  return std::regex_search(name.begin(), name.end(), IgnoreRegexp());
}

bool Ignore(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root == "/") root = "";
  if (path.substr(0, root.size()) == root) {
    std::string_view rel = path.substr(root.size());
    if (rel.empty()) return false;  // the sync folder itself
    if (rel[0] == '/') return IgnorePieces(rel, 1);
  }
  return IgnorePieces(path, 0);
}

IgnoreRule IgnoreFor(std::string root) {
  IgnoredName("");  // compile the expression before threads share it
  return [root = std::move(root)](const std::string& path) { return Ignore(root, path); };
}

}  // namespace entry
