// The release feed: a folder named by the `UpdateFeed` setting, holding
// "feed.json" and the installers it lists:
//
//   {"releases": [{"version": "0.9.30.0", "os": "linux", "arch": "x86",
//                  "releasePhase": "beta", "file": "mivo-0.9.30.0.tar",
//                  "sha256": "<64 hex digits>"}, ...]}
//
// An installer is a ustar archive of the program folder's new files.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace mivoupd {

struct Release {
  std::string version, os, arch, phase, file, sha256;
};

// Reads dir/feed.json. EBADMSG when it is not the form above, a file is
// not a plain name in the folder, or a checksum is not 64 hex digits (then
// nothing is returned: a feed is taken whole or not at all).
int LoadFeed(const std::string& dir, std::vector<Release>* out);

// Four numbers "a.b.c.d"; false (parts left alone) when `text` is not that.
bool ParseVersion(const std::string& text, std::array<long, 4>* parts);
// The newest release for os, arch and phase; null when there is none.
const Release* Newest(const std::vector<Release>& feed, const std::string& os, const std::string& arch,
                      const std::string& phase);

// Opens a regular file for reading without following a link at its name
// (EINVAL for anything but a regular file).
int OpenRegular(const std::string& path, int* fd);
// SHA-256 of what is left to read from `fd`, as lower-case hex.
int Sha256Fd(int fd, std::string* hex);

}  // namespace mivoupd
