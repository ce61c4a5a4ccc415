/*
 * Turns each daemon and updater command into one framed request and reply on a CommandChannel, and
 * reads a 2xx reply into a record. The local Call holds ch.lock for the whole exchange, sends
 * either a JSON request or an empty body, and copies the result code into *status. Read fills a
 * record through wire::FromJson and maps a failure to kResultBadMember through Bad. Engine
 * commands fail on a bad member. Updater commands read their replies leniently and still return 0.
 */
#include "client/enginelink/commands.h"

namespace {

// One request under the channel's lock; `request` null sends an empty body.
int32_t Call(CommandChannel& ch, int32_t* status, int32_t code, const Json::Value* request, Json::Value* reply) {
  // st only receives the channel call's status. *status gets the result code r, so a successful
  // 201 reply stores 0 there, not 201.
  int32_t st = 0;
  int32_t r;
  {
    // The lock spans the send and the receive, so threads sharing one channel never interleave
    // frames. It is released before the reply is decoded.
    std::lock_guard<std::mutex> g(ch.lock);
    // A null request sends an empty string, which is a frame of length 0.
    r = request ? CallJson(ch, *request, &st, reply, code) : CallRaw(ch, "", &st, reply, code);
  }
  if (status) *status = r;
  return r;
}

// The updater's replies, read by the same rules as the daemon's records.
struct updaterState {
  int32_t State = -1;
  // WireFields maps the JSON member "state" to State for wire::FromJson; updaterVersion does the
  // same for "version".
  static auto WireFields() { return std::make_tuple(wire::F("state", &updaterState::State)); }
};
struct updaterVersion {
  std::string Version;
  static auto WireFields() { return std::make_tuple(wire::F("version", &updaterVersion::Version)); }
};

// status may be null; the code is returned either way.
int32_t Bad(int32_t* status) {
  if (status) *status = kResultBadMember;
  return kResultBadMember;
}

// A 2xx reply read as `rec`: 0, or kResultBadMember (then the fields and
// elements read before the bad member are stored).
template <class T>
int32_t Read(const Json::Value& reply, T* rec, int32_t* status) {
  // *status is written only on failure; on success it keeps the 0 that Call stored.
  return wire::FromJson(reply, rec) ? 0 : Bad(status);
}

}  // namespace

int32_t EngineLogin(CommandChannel& ch, int32_t* status, const std::string& userName, const std::string& password,
                    const std::string& deviceName) {
  Json::Value req = wire::ToJson(api::se::LoginArgs{userName, password, deviceName});
  return Call(ch, status, kCmdLogin, &req, nullptr);
}

int32_t EngineLogout(CommandChannel& ch, int32_t* status) { return Call(ch, status, kCmdLogout, nullptr, nullptr); }

int32_t EngineAccountInfo(CommandChannel& ch, int32_t* status, std::string* userName, std::string* fullName,
                          std::string* deviceName) {
  Json::Value v;
  // The output pointers are written only after the whole record has been read, so on any failure
  // they keep their previous values.
  if (int32_t r = Call(ch, status, kCmdAccountInfo, nullptr, &v)) return r;
  api::se::AccountInfo info;
  if (int32_t r = Read(v, &info, status)) return r;
  *userName = info.UserName;
  *fullName = info.FullName;
  *deviceName = info.DeviceName;
  return 0;
}

int32_t EngineAccountInfoEx(CommandChannel& ch, int32_t* status, std::string* userName, std::string* email,
                            bool* activated) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdAccountInfoEx, nullptr, &v)) return r;
  api::se::AccountInfoEx info;
  if (int32_t r = Read(v, &info, status)) return r;
  *userName = info.UserName;
  *email = info.Email;
  *activated = info.Activated;
  return 0;
}

int32_t EngineSyncState(CommandChannel& ch, int32_t* status, int32_t* state) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdSyncState, nullptr, &v)) return r;
  // State must be an integral number within int32; the tests show true read as 1, while 1.0 or
  // 4294967296 are refused.
  se::syncState s;
  if (int32_t r = Read(v, &s, status)) return r;
  *state = s.State;
  return 0;
}

int32_t EngineSyncPaths(CommandChannel& ch, int32_t* status, std::vector<api::se::SyncPath>* paths) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdSyncPaths, nullptr, &v)) return r;
  // Read fills *paths directly, so pairs read before a bad element stay in it. A null or empty
  // body leaves it empty and returns 0.
  return Read(v, paths, status);
}

int32_t EngineSync(CommandChannel& ch, int32_t* status, const std::string& remote, const std::string& local) {
  Json::Value req = wire::ToJson(api::se::SyncPath{remote, local});
  return Call(ch, status, kCmdSync, &req, nullptr);
}

int32_t EngineUnsync(CommandChannel& ch, int32_t* status, const std::string& remote, const std::string& local) {
  Json::Value req = wire::ToJson(api::se::SyncPath{remote, local});
  return Call(ch, status, kCmdUnsync, &req, nullptr);
}

int32_t EngineUnsyncAll(CommandChannel& ch, int32_t* status) {
  std::vector<api::se::SyncPath> paths;
  if (int32_t r = EngineSyncPaths(ch, status, &paths)) return r;
  // The loop does not stop at a failure. The returned code, and *status, are those of the last
  // pair. An empty list sends no unsync and returns 0.
  int32_t r = 0;
  if (status) *status = 0;
  // Each EngineUnsync takes ch.lock again. The list and the unsyncs are therefore separate
  // exchanges.
  for (const auto& p : paths) r = EngineUnsync(ch, status, p.Remote, p.Local);
  return r;
}

int32_t EngineTasks(CommandChannel& ch, int32_t* status, api::se::Tasks* tasks) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdTasks, nullptr, &v)) return r;
  return Read(v, tasks, status);
}

int32_t EngineMetric(CommandChannel& ch, int32_t* status, api::se::Metric* metric) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdMetric, nullptr, &v)) return r;
  return Read(v, metric, status);
}

int32_t EngineQuotaUsage(CommandChannel& ch, int32_t* status, api::se::QuotaUsage* quota) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdQuotaUsage, nullptr, &v)) return r;
  // The record is read into a local q, so *quota changes only when the whole record is valid.
  api::se::QuotaUsage q;
  if (int32_t r = Read(v, &q, status)) return r;
  *quota = q;
  return 0;
}

int32_t EngineQuickOpen(CommandChannel& ch, int32_t* status, const std::string& url, std::string* signedUrl) {
  // quickOpenArgs serves as both the request record and the reply record; its URL member brings
  // the signed address back.
  Json::Value req = wire::ToJson(se::quickOpenArgs{url});
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdQuickOpen, &req, &v)) return r;
  se::quickOpenArgs reply;
  if (int32_t r = Read(v, &reply, status)) return r;
  *signedUrl = reply.URL;
  return 0;
}

int32_t EngineQuit(CommandChannel& ch, int32_t* status) { return Call(ch, status, kCmdQuit, nullptr, nullptr); }

int32_t UpdaterState(CommandChannel& ch, int32_t* status, int32_t* state) {
  *state = -1;
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdUpdaterState, nullptr, &v)) return r;
  updaterState s;
  // A reply that does not fit updaterState is not an error here: the call still returns 0 and the
  // state stays -1.
  if (wire::FromJson(v, &s)) *state = s.State;
  return 0;
}

int32_t UpdaterCheckVersion(CommandChannel& ch, int32_t* status, const std::string& os, const std::string& arch,
                            const std::string& releasePhase, const std::string& gui, std::string* version,
                            std::string* errorText) {
  Json::Value req(Json::objectValue);
  req["os"] = os;
  req["arch"] = arch;
  req["releasePhase"] = releasePhase;
  req["gui"] = gui;
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdUpdaterCheckVersion, &req, &v)) {
    // errorText is only emptied on failure and is never written on success.
    if (errorText) errorText->clear();
    return r;
  }
  updaterVersion reply;
  // *version keeps its old value unless the reply carries a string "version".
  if (wire::FromJson(v, &reply)) *version = reply.Version;
  return 0;
}

int32_t UpdaterStartUpdate(CommandChannel& ch, int32_t* status, const std::string& os, const std::string& arch,
                           const std::string& gui, const std::string& releasePhase, const std::string& version,
                           const std::string& localPath) {
  Json::Value req(Json::objectValue);
  req["os"] = os;
  req["arch"] = arch;
  req["gui"] = gui;
  req["releasePhase"] = releasePhase;
  req["version"] = version;
  req["localPath"] = localPath;
  return Call(ch, status, kCmdUpdaterStartUpdate, &req, nullptr);
}

int32_t UpdaterInstall(CommandChannel& ch, int32_t* status, const std::string& path) {
  Json::Value req(Json::objectValue);
  req["str"] = path;
  return Call(ch, status, kCmdUpdaterInstall, &req, nullptr);
}

int32_t UpdaterQuit(CommandChannel& ch, int32_t* status) { return Call(ch, status, kCmdUpdaterQuit, nullptr, nullptr); }
