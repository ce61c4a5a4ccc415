#include "daemon/base/etag/sha1.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "daemon/base/log/log.h"

namespace sha1 {
namespace {

// Fetched once: an explicit fetch spares every initialisation the provider
// lookup that EVP_sha1() would repeat.
const EVP_MD* Md() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return m ? m : EVP_sha1();
  }();
  return md;
}

// libcrypto fails these calls only on allocation failure or a missing
// provider; the daemon cannot hash without them.
void Check(int ok, const char* what) {
  if (ok != 1) {
    MLOG << "sha1: " << what << " failed";
    std::abort();
  }
}

}  // namespace

void Digest::CtxFree::operator()(evp_md_ctx_st* c) const noexcept { EVP_MD_CTX_free(c); }

Digest::Digest() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) Check(0, "EVP_MD_CTX_new");
  Reset();
}

Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::Reset() {
  Check(EVP_DigestInit_ex(ctx_.get(), Md(), nullptr), "EVP_DigestInit_ex");
  len_ = 0;
}

void Digest::Write(const void* p, size_t n) {
  if (n == 0) return;
  Check(EVP_DigestUpdate(ctx_.get(), p, n), "EVP_DigestUpdate");
  len_ += n;
}

void Digest::SumTo(uint8_t out[kSize]) const {
  std::unique_ptr<EVP_MD_CTX, CtxFree> c(EVP_MD_CTX_new());
  if (!c) Check(0, "EVP_MD_CTX_new");
  Check(EVP_MD_CTX_copy_ex(c.get(), ctx_.get()), "EVP_MD_CTX_copy_ex");
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(c.get(), out, &n), "EVP_DigestFinal_ex");
}

std::string Digest::Sum(std::string b) const {
  uint8_t d[kSize];
  SumTo(d);
  b.append(reinterpret_cast<const char*>(d), kSize);
  return b;
}

Digest Digest::Clone() const {
  Digest c;
  Check(EVP_MD_CTX_copy_ex(c.ctx_.get(), ctx_.get()), "EVP_MD_CTX_copy_ex");
  c.len_ = len_;
  return c;
}

std::string Of(std::string_view data) {
  Digest d;
  d.Write(data);
  return d.Sum();
}

}  // namespace sha1
