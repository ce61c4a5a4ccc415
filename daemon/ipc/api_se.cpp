#include "daemon/ipc/api_se.h"

#include "daemon/ipc/ipc.h"

namespace api::se {

void RegisterErrnos() {
  ipc::RegisterErrno({{kUnexpectedError, "unexcepted error"},
                      {kNotStarted, "not started"},
                      {kNoSyncDirectory, "no sync directory"}});
}

namespace {
Json::Value Object() { return Json::Value(Json::objectValue); }
}  // namespace

Json::Value StartSyncFileEvent::ToJson() const {
  Json::Value v = Object();
  v["id"] = Id;
  v["path"] = File;
  v["type"] = Type;
  return v;
}

Json::Value FinishSyncFileEvent::ToJson() const {
  Json::Value v = Object();
  v["id"] = Id;
  v["path"] = File;
  v["error"] = Error;
  v["code"] = Code;
  v["type"] = Type;
  return v;
}

Json::Value MkdirEvent::ToJson() const {
  Json::Value v = Object();
  v["path"] = Dir;
  v["error"] = Error;
  v["code"] = Code;
  v["type"] = Type;
  return v;
}

Json::Value MoveEvent::ToJson() const {
  Json::Value v = Object();
  v["from"] = From;
  v["to"] = To;
  v["error"] = Error;
  v["code"] = Code;
  v["type"] = Type;
  return v;
}

Json::Value DeleteEvent::ToJson() const {
  Json::Value v = Object();
  v["path"] = Path;
  v["error"] = Error;
  v["code"] = Code;
  v["type"] = Type;
  return v;
}

std::string SyncState::String() const {
  static const char* const kNames[] = {"ready",        "syncing",    "initializing", "unauthorized",
                                       "networkError", "notStarted", "versionTooOld"};
  if (value >= 0 && value <= 6) return kNames[value];
  return std::to_string(value);
}

Json::Value SyncStateChangedEvent::ToJson() const {
  Json::Value v = Object();
  v["state"] = State.value;
  return v;
}

}  // namespace api::se
