#include "common/wire.h"

#include <algorithm>
#include <cmath>

namespace wire {

namespace {

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* KindName(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue: return "null";
    case Json::intValue:
    case Json::uintValue: return "integer";
    case Json::realValue: return "real";
    case Json::stringValue: return "string";
    case Json::booleanValue: return "boolean";
    case Json::arrayValue: return "array";
    case Json::objectValue: return "object";
  }
  return "value";
}

}  // namespace

const Json::Value* Find(const Json::Value& obj, std::string_view key) {
  if (!obj.isObject()) return nullptr;
  if (const Json::Value* v = obj.find(key.data(), key.data() + key.size())) return v;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const char* end = nullptr;
    const char* name = it.memberName(&end);
    if (SameIgnoringAsciiCase(std::string_view(name, static_cast<size_t>(end - name)), key)) return &*it;
  }
  return nullptr;
}

std::string Compact(const Json::Value& v) {
  static const Json::StreamWriterBuilder* const b = [] {
    auto* w = new Json::StreamWriterBuilder;
    (*w)["indentation"] = "";
    (*w)["commentStyle"] = "None";
    (*w)["emitUTF8"] = true;
    return w;
  }();
  return Json::writeString(*b, v);
}

namespace detail {

std::string Mismatch(const char* want, const Json::Value& v) {
  std::string s = std::string(want) + " expected, got " + KindName(v);
  if (v.isNumeric() && !v.isBool()) s += " " + v.asString();
  return s;
}

std::string InField(const char* name, const std::string& problem) { return std::string(name) + ": " + problem; }

std::string InElement(Json::ArrayIndex i, const std::string& problem) {
  return "[" + std::to_string(i) + "] " + problem;
}

bool ToInt64(const Json::Value& v, bool integerOnly, int64_t* out) {
  switch (v.type()) {
    case Json::intValue: *out = v.asInt64(); return true;
    case Json::uintValue:
      if (v.asUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      *out = static_cast<int64_t>(v.asUInt64());
      return true;
    case Json::booleanValue:
      if (integerOnly) return false;
      *out = v.asBool() ? 1 : 0;
      return true;
    default: return false;
  }
}

bool ToNumber(const Json::Value& v, int64_t lo, int64_t hi, int64_t* out) {
  switch (v.type()) {
    case Json::intValue:
      *out = std::clamp<int64_t>(v.asInt64(), lo, hi);
      return true;
    case Json::uintValue:
      *out = v.asUInt64() > static_cast<uint64_t>(hi) ? hi : static_cast<int64_t>(v.asUInt64());
      return true;
    case Json::booleanValue:
      *out = std::clamp<int64_t>(v.asBool() ? 1 : 0, lo, hi);
      return true;
    case Json::realValue: {
      double d = std::trunc(v.asDouble());
      if (std::isnan(d)) return false;
      // Compared as doubles: hi itself may not be one (2^63 - 1 rounds up).
      if (d <= static_cast<double>(lo)) *out = lo;
      else if (d >= static_cast<double>(hi)) *out = hi;
      else *out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace detail

}  // namespace wire
