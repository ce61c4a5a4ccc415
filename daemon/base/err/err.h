// The daemon's error value.
//
// An err::Error is either null (success) or points at an immutable error.
// Three kinds exist:
//   - plain errors (err::New): a text; two plain errors are equal only when
//     one is a copy of the other, so a plain error made once and kept in a
//     constant is a sentinel compared by identity (end of rows, end of data,
//     "io canceled", ...);
//   - coded errors (err::Coded): a code in a domain (api::Errno,
//     sqlite::Errno, ipc::Errno, ...); equal when domain and code are equal;
//     the domain gives the text;
//   - wrapped errors (err::Wrap): a context text in front of a cause; the
//     cause stays reachable through Cause() and Is().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace err {

// A family of coded errors. One static instance per family; the address is
// the family's identity.
struct Domain {
  const char* name;
  // The text of a code of this family.
  std::string (*text)(int32_t code);
};

class Error {
 public:
  class Impl;

  Error() noexcept = default;
  Error(std::nullptr_t) noexcept {}  // NOLINT: `return nullptr;` reads as success

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // The error's text; "" for null.
  std::string Text() const;

  // The code when this is a coded error of `domain` (looking through wraps).
  std::optional<int32_t> CodeIn(const Domain& domain) const;

  // The wrapped cause, or null.
  Error Cause() const;

  // True when this error or one of its causes equals `target`.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) noexcept;
  friend bool operator!=(const Error& a, const Error& b) noexcept { return !(a == b); }

  explicit Error(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}
  const Impl* impl() const noexcept { return impl_.get(); }

 private:
  std::shared_ptr<const Impl> impl_;
};

class Error::Impl {
 public:
  virtual ~Impl() = default;
  virtual std::string Text() const = 0;
  virtual const Domain* domain() const { return nullptr; }
  virtual int32_t code() const { return 0; }
  virtual Error cause() const { return nullptr; }
};

// A plain error with a text.
Error New(std::string text);

// A coded error of a domain.
Error Coded(const Domain& domain, int32_t code);

// `context + ": " + cause.Text()`, keeping `cause` reachable. A null cause
// gives null.
Error Wrap(std::string context, Error cause);

// Writes the error's text (or "<nil>") to a stream.
std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace err
