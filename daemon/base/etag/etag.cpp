/*
 * Streams data into a chunked SHA-1: w1_ hashes the current chunk and w2_ collects each full
 * chunk's digest, and Sum combines them without changing the state.
 */
#include "daemon/base/etag/etag.h"

#include <bit>

#include "daemon/base/b64/b64.h"

namespace etag {

Digest::Digest(int32_t chunk_size) : left_(chunk_size), chunk_size_(chunk_size) {}

// With chunk size 4, writing 10 bytes moves two digests to w2_ and leaves 2 bytes in w1_ with
// left_ 2; a chunk size of 0 or less hashes everything as one chunk.
std::pair<size_t, err::Error> Digest::Write(const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  const size_t total = n;
  // A chunk that becomes exactly full stays open: its digest moves to w2 only
  // when more data arrives, so no empty chunk is ever hashed.
  while (chunk_size_ > 0 && n > static_cast<size_t>(left_)) {
    w1_.Write(p, static_cast<size_t>(left_));
    p += left_;
    n -= static_cast<size_t>(left_);
    uint8_t d[sha1::kSize];
    w1_.SumTo(d);
    w2_.Write(d, sizeof d);
    w1_.Reset();
    left_ = chunk_size_;
  }
  w1_.Write(p, n);
  left_ -= static_cast<int32_t>(n);
  return {total, nullptr};
}

std::string Digest::Sum(std::string b) const {
  // No completed chunk: the result is plain SHA-1 of the data.
  if (w2_.Len() == 0) return w1_.Sum(std::move(b));
  sha1::Digest all = w2_.Clone();
  uint8_t d[sha1::kSize];
  w1_.SumTo(d);
  all.Write(d, sizeof d);
  return all.Sum(std::move(b));
}

std::string Text(const Digest& d) {
  // countr_zero gives log2 for a power of 2: 22 for 4194304.
  std::string raw(1, static_cast<char>(std::countr_zero(static_cast<uint32_t>(d.ChunkSize()))));
  return b64::EncodeURL(d.Sum(std::move(raw)));
}

std::string TextOf(std::string_view data) {
  Digest d;
  d.Write(data);
  return Text(d);
}

bool IsText(std::string_view text) {
  if (text.size() != kTextSize) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace etag
