// JSON helpers on jsoncpp, shared by the HTTP call layer, the service
// clients, the pipe handlers and devcloud.
//
// Nothing here throws: parse failures, wrong kinds and out-of-range numbers
// come back as err::Error. Integers stay 64-bit.
//
// A record lists its fields once, and Decode/Encode do the rest:
//
//   struct Entry {
//     std::string id;
//     int64_t fsize = 0;
//     std::vector<std::string> tags;
//     static auto JsonFields() {
//       return std::make_tuple(json::F("id", &Entry::id),
//                              json::F("fsize", &Entry::fsize),
//                              json::F("tags", &Entry::tags, json::kOmitEmpty));
//     }
//   };
//   Entry e;
//   err::Error err = json::Unmarshal(body, &e);
//   std::string text = json::Marshal(e);
//
// Decoding rules:
//   - a key matches a field exactly, else without regard to ASCII case;
//   - keys absent from the text (or null) leave the field as it was; keys
//     the record lacks are ignored; a null array clears a vector;
//   - a value of the wrong kind is an error: a string for a number, a real
//     (1.5, 1e3) for an integer, a number outside the field's range;
//   - nested records decode into the existing value.
// Field types: std::string, bool, signed and unsigned integers, double,
// Json::Value (kept as it stands), std::vector<T> and records with
// JsonFields() of these.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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

enum FieldFlags { kOmitEmpty = 1 };

template <class R, class T>
struct Field {
  const char* name;
  T R::*member;
  int flags;
};

// One field of a record: its key, the member, and flags (kOmitEmpty leaves
// the key out of encoded text when the value is empty, 0 or false).
template <class R, class T>
constexpr Field<R, T> F(const char* name, T R::*member, int flags = 0) {
  return Field<R, T>{name, member, flags};
}

template <class T>
concept Record = requires { T::JsonFields(); };

template <class T>
err::Error Decode(const Json::Value& v, T* out);
template <class T>
Json::Value Encode(const T& v);

namespace detail {

err::Error KindError(const Json::Value& v, const char* want);
err::Error RangeError(const Json::Value& v, const char* want);
err::Error InField(const char* name, err::Error e);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
err::Error DecodeInt(const Json::Value& v, T* out) {
  if (v.type() == Json::intValue) {
    int64_t i = v.asInt64();
    if constexpr (std::is_signed_v<T>) {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return RangeError(v, "integer");
    } else {
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return RangeError(v, "integer");
    }
    *out = static_cast<T>(i);
    return nullptr;
  }
  if (v.type() == Json::uintValue) {
    uint64_t u = v.asUInt64();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return RangeError(v, "integer");
    *out = static_cast<T>(u);
    return nullptr;
  }
  return KindError(v, "integer");
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Json::Value>) {
    return v.isNull();
  } else {
    return false;
  }
}

}  // namespace detail

template <class T>
err::Error Decode(const Json::Value& v, T* out) {
  if constexpr (std::is_same_v<T, Json::Value>) {
    *out = v;
    return nullptr;
  } else {
    if (v.isNull()) {
      if constexpr (detail::IsVector<T>::value) out->clear();
      return nullptr;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.type() != Json::stringValue) return detail::KindError(v, "string");
      const char* b = nullptr;
      const char* e = nullptr;
      v.getString(&b, &e);
      out->assign(b ? b : "", b ? static_cast<size_t>(e - b) : 0);
      return nullptr;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.type() != Json::booleanValue) return detail::KindError(v, "bool");
      *out = v.asBool();
      return nullptr;
    } else if constexpr (std::is_integral_v<T>) {
      return detail::DecodeInt(v, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.type() != Json::intValue && v.type() != Json::uintValue && v.type() != Json::realValue)
        return detail::KindError(v, "number");
      *out = static_cast<T>(v.asDouble());
      return nullptr;
    } else if constexpr (detail::IsVector<T>::value) {
      if (v.type() != Json::arrayValue) return detail::KindError(v, "array");
      T items(v.size());
      for (Json::ArrayIndex i = 0; i < v.size(); i++) {
        if (err::Error e = Decode(v[i], &items[i])) return e;
      }
      *out = std::move(items);
      return nullptr;
    } else if constexpr (Record<T>) {
      if (v.type() != Json::objectValue) return detail::KindError(v, "object");
      err::Error first;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (first) return;
                  if (const Json::Value* m = Find(v, f.name)) {
                    if (err::Error e = Decode(*m, &(out->*f.member))) first = detail::InField(f.name, e);
                  }
                }(),
                ...);
          },
          T::JsonFields());
      return first;
    } else {
      static_assert(sizeof(T) == 0, "json::Decode: unsupported field type");
    }
  }
}

template <class T>
Json::Value Encode(const T& v) {
  if constexpr (std::is_same_v<T, Json::Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_floating_point_v<T>) {
    return Json::Value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Json::Value(static_cast<Json::Int64>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Json::Value(static_cast<Json::UInt64>(v));
  } else if constexpr (detail::IsVector<T>::value) {
    Json::Value a(Json::arrayValue);
    for (const auto& item : v) a.append(Encode(item));
    return a;
  } else if constexpr (Record<T>) {
    Json::Value o(Json::objectValue);
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*f.member;
                if ((f.flags & kOmitEmpty) && detail::IsEmpty(m)) return;
                o[f.name] = Encode(m);
              }(),
              ...);
        },
        T::JsonFields());
    return o;
  } else {
    static_assert(sizeof(T) == 0, "json::Encode: unsupported field type");
  }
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
