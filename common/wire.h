// Field mapping of records to and from JSON, for everything that crosses the
// local socket (requests, replies, events) and the daemon's service calls.
// Both programs link it; it needs jsoncpp only.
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
// Field types: std::string, bool, signed and unsigned integers, double,
// Json::Value (kept as it stands), std::vector<T> and records of these.
//
// Encoding (ToJson) writes every field under its key: texts as strings,
// numbers as JSON numbers, lists as arrays, records as objects; a field
// marked kOmitEmpty is left out when it is empty, 0 or false.
//
// Decoding (Decode, FromJson) takes its rules as Rules; what never changes:
//   - a key matches exactly, else without regard to ASCII case; keys the
//     record lacks are ignored; nested records decode into the existing
//     value;
//   - a text must be a JSON string, a flag a JSON boolean, a double any JSON
//     number; an integer field takes what ReadInteger accepts: a JSON
//     integer within the field's range, and a real (even 1.0) or one beyond
//     the range only when the field is marked kNumeric;
//   - a value of another kind is an error, and decoding stops at the first.
// What the rules choose:
//   - keys: kAllKeys makes a key that is absent or null an error (a list's
//     key excepted: it then has no elements); kKeysOptional leaves the field
//     as it was, and a null anywhere counts as absent;
//   - exactKeys: a key matches only as written, never by folding case;
//   - booleanIntegers: true/false read as 1/0 by integer fields that are not
//     marked kIntegerOnly;
//   - lists: kAppendLists appends elements as they are read (on an error
//     those before it stay); kReplaceLists decodes the whole array first and
//     only then replaces the list, and a null clears it.
#pragma once

#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace wire {

// kIntegerOnly: an integer field refuses true/false even where the rules
// take them. kOmitEmpty: encoding leaves the key out when the value is
// empty, 0 or false. kNumeric: an integer field takes any JSON number, a
// fraction cut toward zero (3.9 is 3) and one beyond the field's range as
// the nearest end of it (1e300 is the largest); for byte counts, speeds and
// times, which a peer may send as reals.
enum FieldFlags { kIntegerOnly = 1, kOmitEmpty = 2, kNumeric = 4 };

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
enum Lists { kAppendLists, kReplaceLists };

struct Rules {
  Keys keys = kAllKeys;
  bool booleanIntegers = true;
  Lists lists = kAppendLists;
  bool exactKeys = false;
};

// Replies as the client reads them: every key needed, true/false count as
// integers, list elements appended.
inline constexpr Rules kReplyRules{};
// Requests as the daemon reads them and the cloud service's replies: keys
// may be left out, integers are JSON integers, lists replaced whole.
inline constexpr Rules kLenientRules{kKeysOptional, false, kReplaceLists};
// Event bodies as the client reads them: as replies, but keys as written.
inline constexpr Rules kEventRules{kAllKeys, true, kAppendLists, true};

// What decoding refused and where.
struct Problem {
  enum Kind { kNone, kMissing, kKind, kRange };
  Kind kind = kNone;
  const char* want = "";  // "string", "boolean", "integer", "number", "array", "object"
  Json::Value got;        // the refused value (null for kMissing)
  // Outermost first: field names, and "[i]" for list elements.
  std::vector<std::string> where;
};

// The member named `key`: an exact match first, else the first member whose
// name equals it without regard to ASCII case; null when there is none or
// `obj` is not an object.
const Json::Value* Find(const Json::Value& obj, std::string_view key);

// The compact text of a value as the local socket carries it: no white
// space, UTF-8 kept as it is.
std::string Compact(const Json::Value& v);

// "<path>: <want> expected, got <kind of value>", the text FromJson gives.
std::string Describe(const Problem& p);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A JSON integer (and true/false as 1/0 when `booleans`) as sign and
// magnitude; false for any other kind.
bool IntegerParts(const Json::Value& v, bool booleans, bool* negative, uint64_t* magnitude);

void Refuse(Problem* p, Problem::Kind kind, const char* want, const Json::Value& v);

}  // namespace detail

// How an integer field reads a JSON value; the one place that decides it.
// `booleans`: true/false read as 1/0. `numeric`: the kNumeric rule, a real
// cut toward zero and any number held within T's range; otherwise a real is
// kKind and a number beyond the range kRange.
template <class T>
Problem::Kind ReadInteger(const Json::Value& v, bool booleans, T* out, bool numeric = false) {
  constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  if (v.type() == Json::realValue) {
    if (!numeric) return Problem::kKind;
    const double d = std::trunc(v.asDouble());
    if (std::isnan(d)) return Problem::kKind;
    // Compared as doubles: hi itself may not be one (2^63 - 1 rounds up).
    *out = d <= static_cast<double>(lo) ? lo : d >= static_cast<double>(hi) ? hi : static_cast<T>(d);
    return Problem::kNone;
  }
  bool negative = false;
  uint64_t magnitude = 0;
  if (!detail::IntegerParts(v, booleans, &negative, &magnitude)) return Problem::kKind;
  if (negative) {
    if constexpr (std::is_signed_v<T>) {
      // -(min+1) + 1 without overflow: the largest magnitude T holds below 0.
      const uint64_t most = static_cast<uint64_t>(-(lo + 1)) + 1;
      if (magnitude >= most) {
        if (magnitude > most && !numeric) return Problem::kRange;
        *out = lo;
      } else {
        *out = static_cast<T>(-static_cast<int64_t>(magnitude));
      }
      return Problem::kNone;
    } else {
      if (!numeric) return Problem::kRange;
      *out = 0;
      return Problem::kNone;
    }
  }
  if (magnitude > static_cast<uint64_t>(hi)) {
    if (!numeric) return Problem::kRange;
    *out = hi;
    return Problem::kNone;
  }
  *out = static_cast<T>(magnitude);
  return Problem::kNone;
}

template <class T>
bool Decode(const Json::Value& v, int flags, const Rules& rules, T* out, Problem* problem);

namespace detail {

template <class T>
bool Scalar(const Json::Value& v, int flags, const Rules& rules, T* out, Problem* problem) {
  if constexpr (std::is_same_v<T, Json::Value>) {
    *out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.isString()) return Refuse(problem, Problem::kKind, "string", v), false;
    *out = v.asString();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.isBool()) return Refuse(problem, Problem::kKind, "boolean", v), false;
    *out = v.asBool();
  } else if constexpr (std::is_integral_v<T>) {
    const bool booleans = rules.booleanIntegers && !(flags & kIntegerOnly);
    const bool numeric = flags & kNumeric;
    Problem::Kind k = ReadInteger(v, booleans, out, numeric);
    if (k != Problem::kNone) return Refuse(problem, k, numeric ? "number" : "integer", v), false;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.isNumeric() || v.isBool()) return Refuse(problem, Problem::kKind, "number", v), false;
    *out = static_cast<T>(v.asDouble());
  } else {
    static_assert(sizeof(T) == 0, "wire: unsupported field type");
  }
  return true;
}

template <class T>
bool List(const Json::Value& v, int flags, const Rules& rules, T* out, Problem* problem) {
  if (!v.isArray()) return Refuse(problem, Problem::kKind, "array", v), false;
  const bool replace = rules.lists == kReplaceLists;
  T fresh;
  T* into = replace ? &fresh : out;
  for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
    typename T::value_type item{};
    if (!Decode(v[i], flags, rules, &item, problem)) {
      problem->where.insert(problem->where.begin(), "[" + std::to_string(i) + "]");
      return false;
    }
    into->push_back(std::move(item));
  }
  if (replace) *out = std::move(fresh);
  return true;
}

template <class T>
bool Object(const Json::Value& v, const Rules& rules, T* out, Problem* problem) {
  if (!v.isObject()) return Refuse(problem, Problem::kKind, "object", v), false;
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!ok) return;
              using M = std::remove_reference_t<decltype(out->*f.member)>;
              const std::string_view key(f.name);
              const Json::Value* m = rules.exactKeys ? v.find(key.data(), key.data() + key.size()) : Find(v, key);
              if ((!m || m->isNull()) && rules.keys == kAllKeys && !IsVector<M>::value) {
                Refuse(problem, Problem::kMissing, "", Json::Value());
                ok = false;
              } else if (m && !Decode(*m, f.flags, rules, &(out->*f.member), problem)) {
                ok = false;
              }
              if (!ok) problem->where.insert(problem->where.begin(), f.name);
            }(),
            ...);
      },
      T::WireFields());
  return ok;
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

// Decodes `v` into *out under `rules`; `flags` are the field's own. False
// with *problem filled at the first refusal.
template <class T>
bool Decode(const Json::Value& v, int flags, const Rules& rules, T* out, Problem* problem) {
  if (v.isNull() && !std::is_same_v<T, Json::Value>) {
    if constexpr (detail::IsVector<T>::value) {
      if (rules.lists == kReplaceLists) out->clear();
      return true;
    }
    if (rules.keys == kKeysOptional) return true;
  }
  if constexpr (detail::IsVector<T>::value) {
    return detail::List(v, flags, rules, out, problem);
  } else if constexpr (Record<T>) {
    return detail::Object(v, rules, out, problem);
  } else {
    return detail::Scalar(v, flags, rules, out, problem);
  }
}

// Decodes `v` into *out. False with the reason (Describe) in *problem (when
// given) on the first refusal.
template <class T>
bool FromJson(const Json::Value& v, T* out, Keys keys = kAllKeys, std::string* problem = nullptr) {
  Rules rules;
  rules.keys = keys;
  Problem p;
  bool ok = Decode(v, 0, rules, out, &p);
  if (!ok && problem) *problem = Describe(p);
  return ok;
}

template <class T>
Json::Value ToJson(const T& v) {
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
    for (const auto& item : v) a.append(ToJson(item));
    return a;
  } else if constexpr (Record<T>) {
    Json::Value o(Json::objectValue);
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*f.member;
                if ((f.flags & kOmitEmpty) && detail::IsEmpty(m)) return;
                o[f.name] = ToJson(m);
              }(),
              ...);
        },
        T::WireFields());
    return o;
  } else {
    static_assert(sizeof(T) == 0, "wire: unsupported field type");
  }
}

}  // namespace wire
