// The default ignore rule: which entries of a sync folder are left out of
// sync.
//
// The rule looks at the entry's path relative to the sync folder, the sync
// folder itself being piece 0, so folders above the sync folder (a sync
// folder under ~/.local, say) never matter:
//   - any piece below the sync folder that starts with "." is ignored
//     (and everything below it);
//   - "system volume information" and "recycler" (any case) directly inside
//     the sync folder are ignored;
//   - a last piece matching one of the 18 name patterns (Desktop.ini,
//     Thumbs.db, ~$ lock files, editor and build leftovers, reserved device
//     names; case-sensitive) is ignored.
// Only '/' separates pieces; empty pieces are skipped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace entry {

// An ignore rule as the local scan and the change handler take it: true
// means the entry at this full path, and for a folder everything below it,
// is left out.
using IgnoreRule = std::function<bool(const std::string& path)>;

// The rule for the full `path` of an entry of the sync folder `root`
// (root + "/" + relative path; a trailing '/' on root is allowed). The root
// itself is not ignored. A path outside root is judged by its own pieces,
// its first piece taking the place of the sync folder.
bool Ignore(std::string_view root, std::string_view path);

// The rule bound to one sync folder. Safe to call from any thread.
IgnoreRule IgnoreFor(std::string root);

// True when the name matches one of the 18 name patterns.
bool IgnoredName(std::string_view name);

}  // namespace entry
