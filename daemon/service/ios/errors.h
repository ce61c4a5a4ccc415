// Error values of the transfer service client.
#pragma once

#include "daemon/base/err/err.h"

namespace ios {

// The transfer service's own codes, added to the service error registry when
// the daemon initialises.
constexpr int kEInvalidChan = 701;  // "invalid chan"
constexpr int kEBadFd = 702;        // "fd out of range or not open"
constexpr int kEIo = 703;           // "i/o error"
constexpr int kEExpired = 704;      // "expired"
constexpr int kENoFile = 705;       // "no file"

// The file is gone or changed on the service: transfers of it stop for good.
const err::Error& EIoUnresumable();
// The transfer was cancelled through its progress reader.
const err::Error& EIoCanceled();

}  // namespace ios
