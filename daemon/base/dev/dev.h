// Device identity: the id a password sign-in sends to the token endpoint.
#pragma once

#include <string>
#include <utility>

#include "daemon/base/err/err.h"

namespace dev {

// The hardware address of the first network interface that has one
// (loopback and all-zero addresses do not count).
std::pair<std::string, err::Error> GetNicSerialNumber();

// SHA-1 of the first hardware address, as 28 characters of URL-safe base64;
// a random id when the machine has no hardware address.
std::string MakeId();

// The device id for a given hardware address.
std::string IdFromAddress(const std::string& address);

// 28 characters of URL-safe base64 over 21 bytes, no "=" in it.
std::string MakeRandId();

}  // namespace dev
