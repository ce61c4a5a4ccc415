/*
 * Decodes one JSON object of a change list into a PullEntry. Member names match exactly first,
 * else without regard to ASCII letter case. A member that is absent or null leaves its field as it
 * was. A member of the wrong JSON kind is an error naming the key. NRetry is reset only when
 * decoding succeeds.
 */
#include <json/json.h>

#include <strings.h>

#include "daemon/zse/zse.h"

namespace zse {
namespace {

// The member of `v` named `key`: an exact match first, else the first member
// whose name equals it without regard to ASCII letter case.
const Json::Value* Member(const Json::Value& v, const char* key) {
  // The exact lookup comes first, so "name" wins over "NAME" when both are present.
  if (const Json::Value* m = v.find(key, key + std::char_traits<char>::length(key))) return m;
  // Otherwise the first case-insensitive match in getMemberNames order wins.
  for (const std::string& name : v.getMemberNames()) {
    if (strcasecmp(name.c_str(), key) == 0) return &v[name];
  }
  return nullptr;
}

err::Error KindError(const char* key, const char* want) {
  return err::New(std::string("change list: \"") + key + "\" is not " + want);
}

err::Error Text(const Json::Value& v, const char* key, std::string& out) {
  const Json::Value* m = Member(v, key);
  if (m == nullptr || m->isNull()) return nullptr;
  if (!m->isString()) return KindError(key, "a string");
  out = m->asString();
  return nullptr;
}

err::Error Int64(const Json::Value& v, const char* key, int64_t& out) {
  const Json::Value* m = Member(v, key);
  if (m == nullptr || m->isNull()) return nullptr;
  if (!m->isInt64()) return KindError(key, "a 64-bit integer");
  out = m->asInt64();
  return nullptr;
}

err::Error Int32(const Json::Value& v, const char* key, int32_t& out) {
  const Json::Value* m = Member(v, key);
  if (m == nullptr || m->isNull()) return nullptr;
  // isInt is true only for values that fit 32 bits, so a "type" of 4294967296 is rejected.
  if (!m->isInt()) return KindError(key, "a 32-bit integer");
  out = m->asInt();
  return nullptr;
}

}  // namespace

err::Error DecodePullEntry(const Json::Value& v, PullEntry& e) {
  if (!v.isObject()) return err::New("change list: an item is not an object");
  // All nine reads run while the list is built, before any error is checked, so fields on either
  // side of a bad member may already be written when the first error is returned.
  for (err::Error x : {Text(v, "id", e.Id), Text(v, "pid", e.Pid), Text(v, "name", e.Name),
                       Text(v, "hash", e.Hash), Int64(v, "fsize", e.Fsize),
                       Int64(v, "editTime", e.EditTime), Int64(v, "ver", e.Ver),
                       Int32(v, "type", e.Type), Int32(v, "deleted", e.Deleted)}) {
    if (x) return x;
  }
  // This is reached only when every member decoded.
  e.NRetry = 0;
  return nullptr;
}

}  // namespace zse
