// The content-addressed blob folder: every stored content lives once, in a
// file named after its content hash. Uploads are written to a temporary file
// first and moved into place when complete, so a blob file is always whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"

namespace devcloud {

// The SHA-1 of one 4 MiB chunk of a blob and where it lies.
struct ChunkKey {
  std::string sha1;  // 20 raw bytes
  int64_t offset = 0;
  int64_t len = 0;
};

// What hashing a file gives: the content-hash text and the chunk keys.
struct FileHash {
  std::string hash;
  int64_t size = 0;
  std::vector<ChunkKey> chunks;
};

// Reads a file once, computing its content hash and the SHA-1 of each chunk.
std::pair<FileHash, err::Error> HashFile(const std::filesystem::path& path);

class Blobs {
 public:
  explicit Blobs(std::filesystem::path data_dir);

  // Creates the folders and empties the temporary one.
  err::Error Init();

  // A new, unused path in the temporary folder.
  std::filesystem::path TempPath();

  // Moves a finished temporary file into place as the blob `hash` (removes
  // it instead when that blob is already held).
  err::Error Adopt(const std::filesystem::path& tmp, const std::string& hash);

  std::filesystem::path PathOf(const std::string& hash) const;

 private:
  std::filesystem::path blobs_;
  std::filesystem::path tmp_;
  std::atomic<uint64_t> counter_{0};
};

// Closes a file descriptor on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
};

// Writes all of p; false on an error.
bool WriteAll(int fd, const char* p, size_t n);

// Copies `len` bytes at `from` of file `src` to the end of the open file
// descriptor `fd`.
err::Error CopyRange(const std::filesystem::path& src, int64_t from, int64_t len, int fd);

}  // namespace devcloud
