// Decoding of request bodies on the daemon's socket: the input is a frame
// body, decoded through ipc::Packet::Decode into a generic value, the
// subscription records and a record with every field kind the JSON helpers
// support. Checked: no crash or sanitizer report; what decodes, written back
// and decoded again, gives the same value and the same text.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/json/json.h"
#include "daemon/ipc/connectpoints.h"
#include "daemon/ipc/ipc.h"
#include "fuzz/memconn.h"

namespace {

struct Inner {
  std::string name;
  int64_t size = 0;
  static auto WireFields() {
    return std::make_tuple(wire::F("name", &Inner::name), wire::F("size", &Inner::size, wire::kOmitEmpty));
  }
};

struct Body {
  std::string text;
  bool flag = false;
  int8_t i8 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double real = 0;
  std::vector<std::string> names;
  std::vector<Inner> items;
  Inner inner;
  Json::Value any;
  static auto WireFields() {
    return std::make_tuple(wire::F("text", &Body::text), wire::F("flag", &Body::flag), wire::F("i8", &Body::i8),
                           wire::F("i32", &Body::i32), wire::F("u32", &Body::u32), wire::F("i64", &Body::i64),
                           wire::F("u64", &Body::u64), wire::F("real", &Body::real),
                           wire::F("names", &Body::names, wire::kOmitEmpty), wire::F("items", &Body::items),
                           wire::F("inner", &Body::inner), wire::F("any", &Body::any, wire::kOmitEmpty));
  }
};

// Whether every string and member name of `v` is valid UTF-8.
bool AllValidUtf8(const Json::Value& v) {
  if (v.isString()) {
    const char* b = nullptr;
    const char* e = nullptr;
    v.getString(&b, &e);
    return json::ValidUtf8(std::string_view(b, static_cast<size_t>(e - b)));
  }
  if (v.isObject()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const char* end = nullptr;
      const char* name = it.memberName(&end);
      if (!json::ValidUtf8(std::string_view(name, static_cast<size_t>(end - name))) || !AllValidUtf8(*it))
        return false;
    }
  }
  if (v.isArray()) {
    for (const Json::Value& x : v)
      if (!AllValidUtf8(x)) return false;
  }
  return true;
}

// Decode the packet into a T; when that works, the record's text must decode
// into a fresh T with the same text. Where the body's strings were not all
// valid UTF-8 (`strict` false), mended member names may meet or sort anew:
// then one more round must give the same text.
template <class T>
void RoundTrip(const ipc::Packet& p, bool strict) {
  T first;
  if (p.Decode(first)) return;
  std::string text = json::Marshal(first);
  T second;
  FUZZ_CHECK(!json::Unmarshal(text, &second));
  std::string again = json::Marshal(second);
  if (strict) {
    FUZZ_CHECK(again == text);
    return;
  }
  T third;
  FUZZ_CHECK(!json::Unmarshal(again, &third));
  FUZZ_CHECK(json::Marshal(third) == again);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ipc::Packet p;
  p.Code = connectpoints::kSubscribe;
  p.Body.assign(reinterpret_cast<const char*>(data), size);

  Json::Value v;
  const bool parsed = !p.Decode(v);
  const bool strict = parsed && AllValidUtf8(v);
  if (parsed) {
    // Any parsed value writes as text that parses back to the same value.
    std::string text = json::Write(v);
    Json::Value back;
    FUZZ_CHECK(!json::Parse(text, &back));
    // The writer puts U+FFFD for bytes that are not UTF-8, so its text is
    // always valid. A value whose strings were valid comes back unchanged
    // and writes the same text; mended member names may meet or sort anew,
    // so there the value read back is what one more round gives.
    FUZZ_CHECK(json::ValidUtf8(text));
    if (strict) {
      FUZZ_CHECK(back == v);
      FUZZ_CHECK(json::Write(back) == text);
    } else {
      Json::Value again;
      FUZZ_CHECK(!json::Parse(json::Write(back), &again));
      FUZZ_CHECK(again == back);
    }
    if (v.isObject() && !v.empty()) {
      const std::string key = v.getMemberNames().front();
      const Json::Value* m = json::Find(v, key);
      FUZZ_CHECK(m != nullptr && *m == v[key]);
    }
  }
  RoundTrip<connectpoints::LongPollingArgs>(p, strict);
  RoundTrip<connectpoints::LongPollingFd>(p, strict);
  RoundTrip<Body>(p, strict);
  return 0;
}
