// Field mapping of the records that travel between the daemon and its
// clients as JSON frame bodies. Both programs link it; it needs jsoncpp only.
//
// A record lists its fields once:
//
//   struct Pair {
//     std::string Remote;
//     int64_t Size = 0;
//     static auto WireFields() {
//       return std::make_tuple(wire::F("remote", &Pair::Remote), wire::F("size", &Pair::Size));
//     }
//   };
//
// Encoding writes every field under its key: texts as strings, integers as
// JSON integers, lists as arrays, records as objects.
//
// Decoding (FromJson):
//   - a key matches exactly, else without regard to ASCII case; keys the
//     record lacks are ignored;
//   - a key that is absent or null is an error, unless the caller asks for
//     kKeysOptional (then the field keeps its value); a list whose key is
//     absent or null has no elements either way;
//   - a text must be a JSON string, a flag a JSON boolean; an integer field
//     takes a JSON integer within its range, or true/false as 1/0 unless the
//     field is marked kIntegerOnly; a real is refused even without a
//     fraction (1.0), unless the field is marked kNumeric: a numeric field
//     takes any JSON number, a fraction cut toward zero (3.9 is 3), and one
//     beyond the field's range as the nearest end of it;
//   - a list's elements are appended in order; fields and elements are
//     stored as they are read, so on an error those before it stay.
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

namespace wire {

enum FieldFlags { kIntegerOnly = 1, kNumeric = 2 };

template <class R, class T>
struct Field {
  const char* name;
  T R::*member;
  int flags;
};

template <class R, class T>
constexpr Field<R, T> F(const char* name, T R::*member, int flags = 0) {
  return Field<R, T>{name, member, flags};
}

template <class T>
concept Record = requires { T::WireFields(); };

enum Keys { kAllKeys, kKeysOptional };

// The member named `key`: an exact match first, else the first member whose
// name equals it without regard to ASCII case; null when there is none or
// `obj` is not an object.
const Json::Value* Find(const Json::Value& obj, std::string_view key);

// The compact text of a value as the local socket carries it: no white
// space, UTF-8 kept as it is.
std::string Compact(const Json::Value& v);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// "<want> expected, got <kind of v>".
std::string Mismatch(const char* want, const Json::Value& v);
std::string InField(const char* name, const std::string& problem);
std::string InElement(Json::ArrayIndex i, const std::string& problem);

// A JSON integer (or boolean unless `integerOnly`) within int64_t's range.
bool ToInt64(const Json::Value& v, bool integerOnly, int64_t* out);
// Any JSON number or boolean, cut toward zero and held within [lo, hi].
bool ToNumber(const Json::Value& v, int64_t lo, int64_t hi, int64_t* out);

template <class T>
bool Scalar(const Json::Value& v, int flags, T* out, std::string* problem) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.isString()) {
      *problem = Mismatch("string", v);
      return false;
    }
    *out = v.asString();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.isBool()) {
      *problem = Mismatch("boolean", v);
      return false;
    }
    *out = v.asBool();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t i;
    if (flags & kNumeric) {
      if (!ToNumber(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &i)) {
        *problem = Mismatch("number", v);
        return false;
      }
    } else if (!ToInt64(v, flags & kIntegerOnly, &i) || i < std::numeric_limits<T>::min() ||
               i > std::numeric_limits<T>::max()) {
      *problem = Mismatch("integer in range", v);
      return false;
    }
    *out = static_cast<T>(i);
  } else {
    static_assert(sizeof(T) == 0, "wire: unsupported field type");
  }
  return true;
}

}  // namespace detail

template <class T>
bool Decode(const Json::Value& v, int flags, Keys keys, T* out, std::string* problem);

// Decodes `v` into *out (see the rules above). False with the reason in
// *problem (when given) on the first mismatch.
template <class T>
bool FromJson(const Json::Value& v, T* out, Keys keys = kAllKeys, std::string* problem = nullptr) {
  std::string why;
  bool ok = Decode(v, 0, keys, out, &why);
  if (!ok && problem) *problem = why;
  return ok;
}

template <class T>
bool Decode(const Json::Value& v, int flags, Keys keys, T* out, std::string* problem) {
  if constexpr (detail::IsVector<T>::value) {
    if (v.isNull()) return true;
    if (!v.isArray()) {
      *problem = detail::Mismatch("array", v);
      return false;
    }
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
      typename T::value_type item{};
      if (!Decode(v[i], flags, keys, &item, problem)) {
        *problem = detail::InElement(i, *problem);
        return false;
      }
      out->push_back(std::move(item));
    }
    return true;
  } else if constexpr (Record<T>) {
    if (!v.isObject()) {
      *problem = detail::Mismatch("object", v);
      return false;
    }
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!ok) return;
                const Json::Value* m = Find(v, f.name);
                if (!m || m->isNull()) {
                  using M = std::remove_reference_t<decltype(out->*f.member)>;
                  if (keys == kAllKeys && !detail::IsVector<M>::value) {
                    *problem = detail::InField(f.name, "missing");
                    ok = false;
                  }
                  return;
                }
                if (!Decode(*m, f.flags, keys, &(out->*f.member), problem)) {
                  *problem = detail::InField(f.name, *problem);
                  ok = false;
                }
              }(),
              ...);
        },
        T::WireFields());
    return ok;
  } else {
    return detail::Scalar(v, flags, out, problem);
  }
}

template <class T>
Json::Value ToJson(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return Json::Value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Json::Value(static_cast<Json::Int64>(v));
  } else if constexpr (detail::IsVector<T>::value) {
    Json::Value a(Json::arrayValue);
    for (const auto& item : v) a.append(ToJson(item));
    return a;
  } else if constexpr (Record<T>) {
    Json::Value o(Json::objectValue);
    std::apply([&](const auto&... f) { ((o[f.name] = ToJson(v.*f.member)), ...); }, T::WireFields());
    return o;
  } else {
    static_assert(sizeof(T) == 0, "wire: unsupported field type");
  }
}

}  // namespace wire
