/*
 * Non-template helpers for the JSON field mapping: key lookup that falls back to ASCII case
 * folding, compact serialization, the text for a decoding refusal, and the sign and magnitude
 * split that ReadInteger uses. Refuse fills a Problem, and the decoders then prepend path parts to
 * it as they unwind.
 */
#include "common/wire.h"

namespace wire {

namespace {

// Only A-Z are folded. All other bytes, including UTF-8, must match exactly.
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
  // An exact match wins, so if both "Size" and "size" exist, asking for "size" returns the second.
  if (const Json::Value* v = obj.find(key.data(), key.data() + key.size())) return v;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const char* end = nullptr;
    const char* name = it.memberName(&end);
    if (SameIgnoringAsciiCase(std::string_view(name, static_cast<size_t>(end - name)), key)) return &*it;
  }
  return nullptr;
}

std::string Compact(const Json::Value& v) {
  // The builder is made once, on the first call; initializing a function-local static is
  // thread-safe.
  static const Json::StreamWriterBuilder* const b = [] {
    auto* w = new Json::StreamWriterBuilder;
    (*w)["indentation"] = "";
    (*w)["commentStyle"] = "None";
    (*w)["emitUTF8"] = true;
    return w;
  }();
  return Json::writeString(*b, v);
}

std::string Describe(const Problem& p) {
  std::string s;
  // List indexes are followed by a space and names by ": ", so {"items","[2]","size"} with an
  // out-of-range 300 reads "items: [2] size: integer in range expected, got integer 300".
  for (const std::string& w : p.where) s += w + (w[0] == '[' ? " " : ": ");
  if (p.kind == Problem::kMissing) return s + "missing";
  std::string_view want = p.want;
  // An integer field's refusal reads the same whether the kind or the range
  // was wrong.
  s += want == "integer" ? "integer in range" : want;
  s += std::string(" expected, got ") + KindName(p.got);
  if (p.got.isNumeric() && !p.got.isBool()) s += " " + p.got.asString();
  return s;
}

namespace detail {

bool IntegerParts(const Json::Value& v, bool booleans, bool* negative, uint64_t* magnitude) {
  switch (v.type()) {
    case Json::intValue: {
      const int64_t i = v.asInt64();
      *negative = i < 0;
      *magnitude = i < 0 ? static_cast<uint64_t>(-(i + 1)) + 1 : static_cast<uint64_t>(i);
      return true;
    }
    case Json::uintValue:
      *negative = false;
      *magnitude = v.asUInt64();
      return true;
    case Json::booleanValue:
      if (!booleans) return false;
      *negative = false;
      *magnitude = v.asBool() ? 1 : 0;
      return true;
    default: return false;
  }
}

void Refuse(Problem* p, Problem::Kind kind, const char* want, const Json::Value& v) {
  p->kind = kind;
  p->want = want;
  p->got = v;
  // The path is cleared because callers prepend names as the failure unwinds, so a reused Problem
  // must not keep an old path.
  p->where.clear();
}

}  // namespace detail

}  // namespace wire
