#include "daemon/base/etag/etag_reader.h"

#include "daemon/base/b64/b64.h"
#include "daemon/base/log/log.h"

namespace ios {

std::pair<size_t, err::Error> EtagReader::Read(void* p, size_t n) {
  auto [got, e] = Source->Read(p, n);
  if (got == 0) return {0, e};
  const int64_t end = Offset + static_cast<int64_t>(got);
  if (Offset == Base) {
    Etag.Write(p, got);
    Base = end;
  } else if (Base < end && Offset < Base) {
    // Re-read across the frontier: only the bytes past it are new.
    const auto skip = static_cast<size_t>(Base - Offset);
    Etag.Write(static_cast<const char*>(p) + skip, got - skip);
    Base = end;
  }
  // Otherwise the bytes were hashed before, or the reader jumped past the
  // frontier: nothing is fed.
  Offset = end;
  return {got, e};
}

std::pair<int64_t, err::Error> EtagReader::Seek(int64_t offset, int whence) {
  auto [pos, e] = Source->Seek(offset, whence);
  if (!e) Offset = pos;
  return {pos, e};
}

bool Validate(const EtagReader& r, int64_t size, std::string_view text) {
  if (r.Base != size) {
    MLOG << "EtagReader.Validate failed: io not completed";
    return false;
  }
  auto [raw, e] = b64::DecodeURL(text);
  if (e || raw.size() != 1 + sha1::kSize) {
    MLOG << "EtagReader.Validate failed: invalid etag - " << text;
    return false;
  }
  const auto bits = static_cast<uint8_t>(raw[0]);
  const int64_t chunk = bits >= 32 ? 0 : int64_t{1} << bits;
  if (chunk != r.Etag.ChunkSize()) {
    MLOG << "EtagReader.Validate failed: invalid chunkSize";
    return false;
  }
  if (r.Etag.Sum() != std::string_view(raw).substr(1)) {
    MLOG << "EtagReader.Validate failed: invalid hash";
    return false;
  }
  return true;
}

}  // namespace ios
