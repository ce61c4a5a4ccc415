// The hashing reader that an upload reads its source through, so that every
// byte sent is also fed, once and in order, into the content hash, however
// often the upload seeks back and re-reads after a failure.
//
// Base is the hashed frontier: every byte before it has been fed to the
// digest. Bytes are fed only when a read crosses the frontier; a forward seek
// past the frontier leaves it behind for good, and Validate then fails.
//
// One thread at a time; during a fast upload the key thread and the uploader
// take turns (the uploader reads only after the key thread has stopped).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "daemon/base/etag/etag.h"
#include "daemon/base/io/io.h"

namespace ios {

class EtagReader : public io::ReadSeeker {
 public:
  // `source` must outlive the reader.
  EtagReader(io::ReadSeeker& source, int32_t chunk_size) : Source(&source), Etag(chunk_size) {}

  std::pair<size_t, err::Error> Read(void* p, size_t n) override;
  std::pair<int64_t, err::Error> Seek(int64_t offset, int whence) override;

  io::ReadSeeker* Source;
  int64_t Base = 0;    // the hashed frontier
  int64_t Offset = 0;  // the source's current read position
  etag::Digest Etag;
};

inline EtagReader NewEtagReader(io::ReadSeeker& source, int32_t chunk_size) {
  return EtagReader(source, chunk_size);
}

// Whether the reader has hashed exactly `size` bytes and their content hash
// equals `text`. Each failure writes one log line.
bool Validate(const EtagReader& r, int64_t size, std::string_view text);

}  // namespace ios
