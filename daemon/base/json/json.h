// JSON helpers on jsoncpp, shared by the HTTP call layer, the service
// clients, the pipe handlers and devcloud.
//
// Nothing here throws: parse failures, wrong kinds and out-of-range numbers
// come back as err::Error. Integers stay 64-bit.
//
// Records map to JSON through common/wire.h (wire::F, WireFields()); the
// daemon decodes them with wire::kLenientRules:
//   - a key matches a field exactly, else without regard to ASCII case;
//   - keys absent from the text (or null) leave the field as it was; keys
//     the record lacks are ignored; a null array clears a vector;
//   - a value of the wrong kind is an error: a string for a number, a real
//     (1.5, 1e3) or a boolean for an integer, a number outside the field's
//     range;
//   - nested records decode into the existing value.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>

#include "common/wire.h"
#include "daemon/base/err/err.h"

namespace json {

// Parses one JSON value (any kind at the root; only white space may follow).
// Empty text is an error.
err::Error Parse(std::string_view text, Json::Value* out);

// Compact text of a value: no white space, UTF-8 kept as it is. The text is
// always valid UTF-8: a byte of a string that is not part of a valid UTF-8
// sequence is written as U+FFFD.
std::string Write(const Json::Value& v);

// Whether `s` is valid UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool ValidUtf8(std::string_view s);
// `s` with every byte that is not part of a valid sequence replaced by
// U+FFFD.
std::string ToValidUtf8(std::string_view s);

// The member named `key`: an exact match first, else the first member whose
// name equals it without regard to ASCII case; null when there is none or
// `obj` is not an object.
const Json::Value* Find(const Json::Value& obj, std::string_view key);

// The kind's name in error texts ("string", "number", "object", ...).
const char* KindName(const Json::Value& v);

// The error of a refused decoding, as the daemon words it.
err::Error DecodeError(const wire::Problem& p);

template <class T>
err::Error Decode(const Json::Value& v, T* out) {
  wire::Problem p;
  if (wire::Decode(v, 0, wire::kLenientRules, out, &p)) return nullptr;
  return DecodeError(p);
}

template <class T>
Json::Value Encode(const T& v) {
  return wire::ToJson(v);
}

// Parse, then Decode.
template <class T>
err::Error Unmarshal(std::string_view text, T* out) {
  Json::Value v;
  if (err::Error e = Parse(text, &v)) return e;
  return Decode(v, out);
}

// Encode, then Write.
template <class T>
std::string Marshal(const T& v) {
  return Write(Encode(v));
}

}  // namespace json
