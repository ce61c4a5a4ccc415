/*
 * Wraps jsoncpp for the daemon: strict parsing of one value, writing that always yields valid
 * UTF-8, and wording for decode errors. Parse uses one reader per thread, all built from settings
 * prepared once. Write compacts through wire and repairs bad UTF-8 with the same sequence check
 * used by ValidUtf8 and ToValidUtf8. DecodeError turns a wire::Problem's field path, wanted kind
 * and value into the message text.
 */
#include "daemon/base/json/json.h"

#include <memory>

#include "common/wire.h"

namespace json {
namespace {

const Json::CharReaderBuilder& ReaderBuilder() {
  // Built once on first use and never freed, so the reference stays valid for the whole run.
  static const Json::CharReaderBuilder* b = [] {
    auto* r = new Json::CharReaderBuilder;
    Json::Value& s = r->settings_;
    s["allowComments"] = false;
    s["allowTrailingCommas"] = false;
    s["strictRoot"] = false;
    s["allowDroppedNullPlaceholders"] = false;
    s["allowNumericKeys"] = false;
    s["allowSingleQuotes"] = false;
    // failIfExtra rejects anything but white space after the value; the other flags refuse
    // comments, trailing commas, single quotes and NaN.
    s["failIfExtra"] = true;
    s["rejectDupKeys"] = false;
    s["allowSpecialFloats"] = false;
    s["skipBom"] = false;
    // Nesting deeper than 256 makes jsoncpp throw; the exception is caught below.
    s["stackLimit"] = 256;
    return r;
  }();
  return *b;
}

}  // namespace

err::Error Parse(std::string_view text, Json::Value* out) {
  // Empty or all-white-space input is refused before jsoncpp sees it, with its own message.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return err::New("unexpected end of JSON input");
  // A reader starts each parse afresh; one per thread spares building one
  // from the settings for every reply.
  thread_local const std::unique_ptr<Json::CharReader> r(ReaderBuilder().newCharReader());
  Json::Value v;
  std::string why;
  try {
    if (!r->parse(text.data(), text.data() + text.size(), &v, &why)) {
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      return err::New("invalid JSON: " + why);
    }
  } catch (const std::exception& e) {
    // jsoncpp throws for nesting beyond its stack limit.
    return err::New(std::string("invalid JSON: ") + e.what());
  }
  *out = std::move(v);
  return nullptr;
}

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t SequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Checks the bound first, so a sequence cut off at the end of the text yields 0.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = SequenceAt(s, i);
    if (n == 0) {
      // Only one byte is consumed per invalid position, so "\xC0\xAF" becomes two U+FFFD.
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Write(const Json::Value& v) {
  std::string text = wire::Compact(v);
  // Structural characters are ASCII: replacing bytes inside strings keeps
  // the text's shape.
  if (!ValidUtf8(text)) text = ToValidUtf8(text);
  return text;
}

const Json::Value* Find(const Json::Value& obj, std::string_view key) { return wire::Find(obj, key); }

const char* KindName(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue: return "null";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: return "number";
    case Json::stringValue: return "string";
    case Json::booleanValue: return "bool";
    case Json::arrayValue: return "array";
    case Json::objectValue: return "object";
  }
  return "value";
}

err::Error DecodeError(const wire::Problem& p) {
  std::string text;
  for (const std::string& w : p.where) {
    // Path entries starting with '[' are array indices and are left out, so items, [0], n gives
    // field "items": field "n":.
    if (w[0] != '[') text += "field \"" + w + "\": ";
  }
  std::string want = std::string_view(p.want) == "boolean" ? "bool" : p.want;
  if (p.kind == wire::Problem::kRange) return err::New(text + "json: number " + Write(p.got) + " out of range for " + want);
  std::string got = KindName(p.got);
  // A real given for an integer is reported with its value, e.g. 1e3 as number 1000.0.
  if (p.got.type() == Json::realValue && want == "integer") got = "number " + Write(p.got);
  return err::New(text + "json: cannot decode " + got + " into " + want);
}
}  // namespace json
