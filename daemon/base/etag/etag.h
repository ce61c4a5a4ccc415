// The content hash with which the cloud service names file contents.
//
// Data of at most one chunk hashes to SHA-1(data); longer data is cut into
// chunks of ChunkSize bytes (the last one 1 to ChunkSize bytes) and hashes to
// SHA-1(SHA-1(chunk 1) || ... || SHA-1(last chunk)). The text form is the
// URL-safe base64 of 21 bytes: log2 of the chunk size, then the digest; with
// 4 MiB chunks it is 28 characters starting with "F".
//
// A Digest is an io::Writer, so a body can be streamed into it
// (io::Copy(digest, body)); completed chunks are reduced to 20 bytes at once.
// One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/base/err/err.h"
#include "daemon/base/etag/sha1.h"
#include "daemon/base/io/io.h"

namespace etag {

// The chunk size the daemon and the service use, and its log2.
constexpr int32_t kChunkSize = 4194304;
constexpr int kChunkBits = 22;
// Length of the text form for the daemon's chunk size.
constexpr size_t kTextSize = 28;

class Digest : public io::Writer {
 public:
  explicit Digest(int32_t chunk_size = kChunkSize);

  std::pair<size_t, err::Error> Write(const void* p, size_t n) override;
  std::pair<size_t, err::Error> Write(std::string_view s) { return Write(s.data(), s.size()); }

  // `b` with the 20-byte digest appended; the state is not changed, so
  // writing may go on.
  std::string Sum(std::string b = {}) const;

  int32_t ChunkSize() const { return chunk_size_; }

 private:
  sha1::Digest w1_;  // the chunk being filled
  sha1::Digest w2_;  // the digests of the completed chunks, in order
  int32_t left_;     // bytes still free in the current chunk
  int32_t chunk_size_;
};

inline Digest New(int32_t chunk_size) { return Digest(chunk_size); }

// The text form of the digest so far. The chunk size must be a power of 2.
std::string Text(const Digest& d);

// The text form of the content hash of `data` with 4 MiB chunks.
std::string TextOf(std::string_view data);

// Whether `text` has the form of a content-hash text of the daemon's chunk
// size: 28 characters of the URL-safe alphabet. Remote texts must pass this
// before they name a file or enter a URL.
bool IsText(std::string_view text);

}  // namespace etag
