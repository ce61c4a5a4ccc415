/*
 * Implements the three error kinds as immutable Impl subclasses shared through shared_ptr, so
 * copying an Error copies only the pointer. Equality, Is and CodeIn work over these: a plain error
 * matches only its own instance, a coded one matches by domain address and code, and a wrapped one
 * is searched through its cause chain.
 */
#include "daemon/base/err/err.h"

#include <ostream>

namespace err {
namespace {

class Plain final : public Error::Impl {
 public:
  explicit Plain(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class CodedImpl final : public Error::Impl {
 public:
  CodedImpl(const Domain& d, int32_t c) : domain_(&d), code_(c) {}
  std::string Text() const override { return domain_->text(code_); }
  const Domain* domain() const override { return domain_; }
  int32_t code() const override { return code_; }

 private:
  // Only the domain's address is kept, so the domain must outlive every error made with it.
  const Domain* domain_;
  int32_t code_;
};

class Wrapped final : public Error::Impl {
 public:
  Wrapped(std::string context, Error cause) : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string Text() const override { return context_ + ": " + cause_.Text(); }
  Error cause() const override { return cause_; }

 private:
  std::string context_;
  Error cause_;
};

}  // namespace

std::string Error::Text() const { return impl_ ? impl_->Text() : std::string(); }

// Checks this error's own domain, then recurses into the cause; a plain or null error, or a chain
// without the domain, gives nullopt.
std::optional<int32_t> Error::CodeIn(const Domain& domain) const {
  for (const Impl* p = impl_.get(); p != nullptr;) {
    if (p->domain() == &domain) return p->code();
    Error c = p->cause();
    if (!c) break;
    return c.CodeIn(domain);
  }
  return std::nullopt;
}

Error Error::Cause() const { return impl_ ? impl_->cause() : Error(); }

bool Error::Is(const Error& target) const {
  for (Error e = *this; e; e = e.Cause()) {
    if (e == target) return true;
  }
  // Reached when nothing in the chain matched: true only when both are null, as the loop never
  // runs for a null error.
  return !*this && !target;
}

bool operator==(const Error& a, const Error& b) noexcept {
  if (a.impl_ == b.impl_) return true;
  if (!a.impl_ || !b.impl_) return false;
  const Domain* d = a.impl_->domain();
  // Plain and wrapped errors have no domain, so only a shared instance makes them equal.
  return d != nullptr && d == b.impl_->domain() && a.impl_->code() == b.impl_->code();
}

Error New(std::string text) { return Error(std::make_shared<Plain>(std::move(text))); }

Error Coded(const Domain& domain, int32_t code) {
  return Error(std::make_shared<CodedImpl>(domain, code));
}

Error Wrap(std::string context, Error cause) {
  if (!cause) return nullptr;
  return Error(std::make_shared<Wrapped>(std::move(context), std::move(cause)));
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.Text() : std::string("<nil>"));
}

}  // namespace err
