// The release feed: a folder named by the `UpdateFeed` setting, holding
// "feed.json" and the installers it lists:
//
//   {"releases": [{"version": "0.9.30.0", "os": "linux", "arch": "x86",
//                  "releasePhase": "beta", "file": "mivo-0.9.30.0.tar",
//                  "size": 40960, "sha256": "<64 hex digits>"}, ...]}
//
// An installer is a ustar archive of the program folder's new files, of
// exactly `size` bytes.
//
// What the updater installs runs as this user, so the feed folder,
// "feed.json" and each installer must be the user's (or root's) and
// writable by nobody else; anything else is refused with EPERM.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace mivoupd {

struct Release {
  std::string version, os, arch, phase, file, sha256;
  uint64_t size = 0;
};

// The opened feed folder (closed by the destructor).
class FeedDir {
 public:
  FeedDir() = default;
  ~FeedDir();
  FeedDir(const FeedDir&) = delete;
  FeedDir& operator=(const FeedDir&) = delete;

  // Opens `dir` and checks it as said above.
  int Open(const std::string& dir);
  // Reads and checks "feed.json". EBADMSG when it is not the form above (a
  // field missing or of another kind, a file that is not a plain name in
  // the folder, a checksum that is not 64 hex digits) or larger than
  // settings::kMaxTextFile; then nothing is returned: a feed is taken whole
  // or not at all.
  int Load(std::vector<Release>* out) const;
  // Opens a release's installer for reading: a regular file of the feed
  // folder, checked as said above (EINVAL for anything but a regular file).
  int OpenInstaller(const Release& r, int* fd) const;

  const std::string& path() const { return path_; }
  // Why the last EPERM came.
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  mutable std::string why_;
  int fd_ = -1;
};

// 0 when the opened `fd` is owned by the effective user or root and neither
// its group nor others may write it; else EPERM and the reason in *why.
int CheckTrusted(int fd, std::string* why);

// Four numbers "a.b.c.d"; false (parts left alone) when `text` is not that.
bool ParseVersion(const std::string& text, std::array<long, 4>* parts);
// a < b as versions; an unparsable version is below every other.
bool VersionBelow(const std::string& a, const std::string& b);
// The newest release for os, arch and phase; null when there is none.
const Release* Newest(const std::vector<Release>& feed, const std::string& os, const std::string& arch,
                      const std::string& phase);

// Writes all `n` bytes of `data` to `fd`.
int WriteFull(int fd, const void* data, size_t n);

// Copies what is left of `in` to `out` (or only reads it when `out` is -1),
// hashing it with SHA-256 on the way (lower-case hex into *hex); EFBIG, as
// soon as it is seen, when there is more than `max` bytes; ECANCELED when
// `stop` (may be null) becomes true. *copied: the bytes read.
int CopyHashed(int in, int out, uint64_t max, const std::atomic<bool>* stop, uint64_t* copied, std::string* hex);

}  // namespace mivoupd
