#include "daemon/entry/ignore.h"

#include <cctype>

namespace entry {
namespace {

bool StartsWith(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }
bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// What may follow a reserved device name: nothing, or "." and at least one
// more character, none of them a line break ("(\..+)*" up to the end).
bool DeviceTail(std::string_view rest) {
  if (rest.empty()) return true;
  return rest.size() >= 2 && rest[0] == '.' && rest.find_first_of("\n\r") == std::string_view::npos;
}

// A device name with a digit 1-9 ("COM1", "LPT9") and its tail.
bool NumberedDevice(std::string_view name, std::string_view prefix) {
  return StartsWith(name, prefix) && name.size() > prefix.size() && name[prefix.size()] >= '1' &&
         name[prefix.size()] <= '9' && DeviceTail(name.substr(prefix.size() + 1));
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

// The 18 name patterns, matched by hand: an expression engine costs more per
// name than the rest of a scan of the folder. Case-sensitive:
//   ^Desktop\.ini$  ^Thumbs\.db$  ^~\$
//   \.bak$ \.swp$ \.tmp$ \.thumb$ \.ncb$ \.suo$ \.part$ \.swo$ \.swn$
//   ^CON(\..+)*$ ^PRN(\..+)*$ ^AUX(\..+)*$ ^NUL$ ^COM[1-9](\..+)*$ ^LPT[1-9](\..+)*$
bool IgnoredName(std::string_view name) {
  if (name == "Desktop.ini" || name == "Thumbs.db" || name == "NUL" || StartsWith(name, "~$")) return true;
  for (std::string_view tail : {".bak", ".swp", ".tmp", ".thumb", ".ncb", ".suo", ".part", ".swo", ".swn"}) {
    if (EndsWith(name, tail)) return true;
  }
  for (std::string_view dev : {"CON", "PRN", "AUX"}) {
    if (StartsWith(name, dev) && DeviceTail(name.substr(dev.size()))) return true;
  }
  return NumberedDevice(name, "COM") || NumberedDevice(name, "LPT");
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
  return [root = std::move(root)](const std::string& path) { return Ignore(root, path); };
}

}  // namespace entry
