// URL-safe base64 (RFC 4648 section 5: "-" and "_" in place of "+" and "/").
//
// Encoding always fills the last group with "=" when the data is not a
// multiple of 3 bytes. Decoding is strict: the text must be a multiple of 4
// characters, hold only the URL-safe alphabet and have "=" only as the fill
// of its last group. The daemon's fixed-size values (content hashes, local
// ids, file stamps, download ids) are multiples of 3 bytes and so carry no
// fill at all.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "daemon/base/err/err.h"

namespace b64 {

std::string EncodeURL(std::string_view data);
std::string EncodeURL(const void* data, size_t n);

// The decoded bytes, or an error naming the first offending position.
std::pair<std::string, err::Error> DecodeURL(std::string_view text);

}  // namespace b64
