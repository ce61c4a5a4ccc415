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
// HashBehind moves the hashing itself to a thread of the reader's own, so
// that the reading thread only copies the new bytes; Etag is then complete
// only after Sync.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "daemon/base/etag/etag.h"
#include "daemon/base/io/io.h"

namespace ios {

class EtagReader : public io::ReadSeeker {
 public:
  // `source` must outlive the reader.
  EtagReader(io::ReadSeeker& source, int32_t chunk_size);
  ~EtagReader() override;  // ends the hashing thread, if any

  std::pair<size_t, err::Error> Read(void* p, size_t n) override;
  std::pair<int64_t, err::Error> Seek(int64_t offset, int whence) override;

  // From now on the bytes past the frontier are hashed by a thread of the
  // reader's own while the caller reads on. Base still moves with every
  // read; Etag holds them all only after Sync. For large sources: it costs
  // a thread and a copy of every byte.
  void HashBehind();
  // Waits until every byte before Base is in Etag.
  void Sync() const;

  io::ReadSeeker* Source;
  int64_t Base = 0;    // the hashed frontier
  int64_t Offset = 0;  // the source's current read position
  etag::Digest Etag;   // with HashBehind: written by the hashing thread until Sync

 private:
  class Behind;
  void feed(const char* p, size_t n);
  std::unique_ptr<Behind> behind_;
};

inline EtagReader NewEtagReader(io::ReadSeeker& source, int32_t chunk_size) {
  return EtagReader(source, chunk_size);
}

// Whether the reader has hashed exactly `size` bytes and their content hash
// equals `text` (after Sync). Each failure writes one log line.
bool Validate(const EtagReader& r, int64_t size, std::string_view text);

}  // namespace ios
