// Decoding of the service's change list: the input is JSON text, one item or
// an array of items, each decoded with zse::DecodePullEntry as the pull side
// does. Checked: no crash or sanitizer report; a decoded entry written back
// under the exact keys decodes to the same entry (its texts made valid UTF-8).
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/base/json/json.h"
#include "daemon/zse/zse.h"
#include "fuzz/memconn.h"

namespace {

Json::Value Written(const zse::PullEntry& e) {
  Json::Value v(Json::objectValue);
  v["id"] = e.Id;
  v["pid"] = e.Pid;
  v["name"] = e.Name;
  v["hash"] = e.Hash;
  v["fsize"] = Json::Int64(e.Fsize);
  v["editTime"] = Json::Int64(e.EditTime);
  v["ver"] = Json::Int64(e.Ver);
  v["type"] = e.Type;
  v["deleted"] = e.Deleted;
  return v;
}

void DecodeItem(const Json::Value& item) {
  zse::PullEntry e;
  e.NRetry = 7;
  if (zse::DecodePullEntry(item, e)) return;
  FUZZ_CHECK(e.NRetry == 0);
  // Through text, as it travels.
  Json::Value back;
  FUZZ_CHECK(!json::Parse(json::Write(Written(e)), &back));
  // The writer puts U+FFFD for bytes that are not UTF-8: the entry comes
  // back with its texts mended so, or, when mending made its name longer
  // than a name may be, is refused.
  zse::PullEntry want = e;
  for (std::string* s : {&want.Id, &want.Pid, &want.Name, &want.Hash}) *s = json::ToValidUtf8(*s);
  zse::PullEntry again;
  if (zse::DecodePullEntry(back, again)) {
    FUZZ_CHECK(want.Name != e.Name);
    return;
  }
  FUZZ_CHECK(again == want);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value v;
  if (json::Parse(std::string_view(reinterpret_cast<const char*>(data), size), &v)) return 0;
  if (v.isArray()) {
    for (const Json::Value& item : v) DecodeItem(item);
  } else {
    DecodeItem(v);
  }
  return 0;
}
