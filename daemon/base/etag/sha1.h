// SHA-1 state (FIPS 180-4) on OpenSSL's libcrypto, with the two operations the
// content hash needs beyond the usual ones: Clone and Len.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace sha1 {

constexpr size_t kSize = 20;

class Digest {
 public:
  Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void Reset();
  void Write(const void* p, size_t n);
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  // `b` with the 20-byte digest of everything written so far appended; the
  // state is not changed, so writing may go on.
  std::string Sum(std::string b = {}) const;
  // Writes the 20-byte digest to `out` without changing the state.
  void SumTo(uint8_t out[kSize]) const;
  static constexpr size_t Size() { return kSize; }
  // An independent copy of the whole state.
  Digest Clone() const;
  // Bytes written since the last reset.
  uint64_t Len() const { return len_; }

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* c) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
  uint64_t len_ = 0;
};

inline Digest New() { return Digest(); }

// SHA-1 of `data` in one call.
std::string Of(std::string_view data);

}  // namespace sha1
