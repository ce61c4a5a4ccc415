// What the scenario runner checks once both sides of a sync are quiet:
// snapshots of the local folder and of the user's remote tree, their
// difference, a ledger of every content either side wrote, and a snapshot
// of what lies outside the sync folder.
//
// Contents are compared by digest (FNV-1a 64 of the bytes plus the size):
// every content the runner writes carries a unique header, so two different
// writes never share a digest.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace devcloud {
class Server;
}

namespace scenario {

struct Digest {
  uint64_t hash = 0;
  int64_t size = 0;
  auto operator<=>(const Digest&) const = default;
};
Digest DigestOf(std::string_view bytes);
// The digests of the prefixes of `bytes` that end at a multiple of `page`
// (the empty and the whole content left out), shortest first.
std::vector<Digest> PrefixDigests(std::string_view bytes, size_t page);
// The digest of a file's content; false when it cannot be read.
std::pair<Digest, bool> DigestOfFile(const std::string& path);
std::string ToString(const Digest& d);

// A program saving `data` into the file at `path`: a fresh file is made only
// where none stands, else the file standing there is cut and written over.
// `replaced` is the content the write cut, read through the file it opened:
// the daemon may rename a download over the path at any moment, and the
// content a write then overwrites is the download's, not the one that stood
// there a moment before. `before_open` runs just before the open (tests
// put a rename there).
struct Overwrite {
  bool opened = false;
  int err = 0;         // errno when not opened
  bool whole = false;  // every byte written
  std::optional<Digest> replaced;
};
Overwrite WriteFileOver(const std::string& path, std::string_view data, bool fresh,
                        const std::function<void()>& before_open = {});

struct Node {
  bool dir = false;
  bool ignored = false;  // the ignore rule selects it (or a folder above it)
  Digest digest;         // files only
  bool operator==(const Node&) const = default;
};
// Paths relative to the sync folder ("a/b.txt"), '/'-separated.
using Tree = std::map<std::string, Node>;

// Tells whether a relative path is ignored by the daemon.
using IgnoredFn = std::function<bool(const std::string& rel)>;

// Reads the local folder below `root`, leaving out the daemon's work folder
// ".mivo" at the top. Entries that are neither files nor folders are
// recorded as files with the digest of their link text (they must not
// exist). `err` gets a description when the folder cannot be read.
Tree ReadLocal(const std::string& root, const IgnoredFn& ignored, std::string* err);

// Reads the user's remote tree. `cache` maps content hashes to digests so a
// content is read from the service once.
Tree ReadRemote(const devcloud::Server& server, const std::string& user, const IgnoredFn& ignored,
                std::map<std::string, Digest>* cache);

// The remote paths a local path may stand for besides its own.
using AliasFn = std::function<std::vector<std::string>(const std::string& rel)>;

// The differences between the two trees, one line each; ignored local
// entries are left out, an ignored entry on the remote side is a difference.
// `foreign` tells the ignored entries another device put on the service
// under their names (null: none): they stay there, and one of them on the
// local side came down. A local entry that `alias` maps to a remote entry
// alike may stand for that one (a synced folder the other device renamed to
// an ignored name may stay here, paired with it).
std::vector<std::string> Diff(const Tree& local, const Tree& remote, const IgnoredFn& foreign = {},
                              const AliasFn& alias = {});

// Every content written by the runner on either side. A content is
// required while no side has overwritten or deleted it (on the side where
// it was seen at that moment); every required content must exist on some
// side, under any name (conflict copies count). Every content ever written
// is known; a local file whose content is unknown is a partial or corrupt
// download.
class Ledger {
 public:
  void Wrote(const Digest& d, const std::string& what);
  // A content a side held for a moment on the way to a write (the empty
  // file an open creates): known, never required.
  void Passed(const Digest& d);
  void Retired(const Digest& d);
  // Required contents found in neither tree, one line each.
  std::vector<std::string> Missing(const Tree& local, const Tree& remote) const;
  // Local files whose content no side ever wrote, one line each.
  std::vector<std::string> Unknown(const Tree& local) const;
  size_t RequiredCount() const { return required_.size(); }

 private:
  std::map<Digest, std::string> required_;  // digest -> what wrote it
  std::set<Digest> known_;
};

// Type, size, modification time and content digest of every entry below a
// folder (symbolic links not followed), for "nothing else was touched".
using Snapshot = std::map<std::string, std::string>;
Snapshot TakeSnapshot(const std::string& root);
std::vector<std::string> SnapshotDiff(const Snapshot& before, const Snapshot& after);

}  // namespace scenario
