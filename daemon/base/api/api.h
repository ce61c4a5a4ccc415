// Service error codes: integer codes that serve as error values throughout
// the daemon, each with a registered short text.
//
// Codes 9996-9999 are the daemon's own; the others are HTTP statuses of the
// service's replies, so a reply's status and its text meet in one number.
// The file-system and transfer clients add their rows with RegisterErrno
// while the daemon initialises.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "daemon/base/err/err.h"

namespace api {

// The family of api codes (for err::Error::CodeIn).
extern const err::Domain kErrnoDomain;

// A code as an error value; its text is the registered text, or "errno:N"
// for a code without one.
err::Error Errno(int32_t code);
std::string ErrnoText(int32_t code);

// The code when `e` is an api::Errno (looking through wraps).
inline std::optional<int32_t> CodeOf(const err::Error& e) { return e.CodeIn(kErrnoDomain); }

struct ErrnoMsg {
  int32_t Errno;
  std::string Msg;
};

// Adds each row to the registry; a later row replaces an earlier one for the
// same code. Meant for initialisation; safe to call at any time.
void RegisterErrno(std::initializer_list<ErrnoMsg> rows);

constexpr int32_t EInvalidArgs = 400;
// A success reply that lacks what the caller needs.
constexpr int32_t EUnexceptedResponse = 9998;

// The daemon's own codes (registered as "network error", "timeout",
// "unexcepted response", "internal error").
constexpr int32_t ENetwork = 9996;
constexpr int32_t ETimeout = 9997;
constexpr int32_t EInternal = 9999;

}  // namespace api
