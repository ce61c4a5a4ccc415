#include "client/enginelink/commands.h"

#include <limits>

namespace {

// One request under the channel's lock; `request` null sends an empty body.
int32_t Call(CommandChannel& ch, int32_t* status, int32_t code, const Json::Value* request, Json::Value* reply) {
  int32_t st = 0;
  int32_t r;
  {
    std::lock_guard<std::mutex> g(ch.lock);
    r = request ? CallJson(ch, *request, &st, reply, code) : CallRaw(ch, "", &st, reply, code);
  }
  if (status) *status = r;
  return r;
}

// The kinds a reply member may have. Integral: a JSON integer, unsigned
// integer or boolean; a real never counts, even without a fraction.
bool IsIntegral(const Json::Value& v) {
  return v.type() == Json::intValue || v.type() == Json::uintValue || v.type() == Json::booleanValue;
}
bool IsInteger(const Json::Value& v) { return v.type() == Json::intValue || v.type() == Json::uintValue; }
bool IsNumeric(const Json::Value& v) { return IsIntegral(v) || v.type() == Json::realValue; }

// An integral member as a signed 32-bit value; false when it does not fit.
bool ToInt32(const Json::Value& v, int32_t* out) {
  if (v.type() == Json::booleanValue) {
    *out = v.asBool() ? 1 : 0;
    return true;
  }
  if (!IsInteger(v) || !v.isInt()) return false;
  *out = v.asInt();
  return true;
}
double ToDouble(const Json::Value& v) { return v.type() == Json::booleanValue ? (v.asBool() ? 1.0 : 0.0) : v.asDouble(); }

bool Str(const Json::Value& obj, const char* key, std::string* out) {
  if (!obj.isObject() || !obj[key].isString()) return false;
  *out = obj[key].asString();
  return true;
}
bool Num(const Json::Value& obj, const char* key, double* out) {
  if (!obj.isObject() || !IsNumeric(obj[key])) return false;
  *out = ToDouble(obj[key]);
  return true;
}
bool Int(const Json::Value& obj, const char* key, int32_t* out) {
  return obj.isObject() && ToInt32(obj[key], out);
}
bool StrictInt(const Json::Value& obj, const char* key, int32_t* out) {
  return obj.isObject() && IsInteger(obj[key]) && ToInt32(obj[key], out);
}

int32_t Bad(int32_t* status) {
  if (status) *status = kResultBadMember;
  return kResultBadMember;
}

}  // namespace

int32_t EngineLogin(CommandChannel& ch, int32_t* status, const std::string& userName, const std::string& password,
                    const std::string& deviceName) {
  Json::Value req(Json::objectValue);
  req["userName"] = userName;
  req["password"] = password;
  req["deviceName"] = deviceName;
  return Call(ch, status, kCmdLogin, &req, nullptr);
}

int32_t EngineLogout(CommandChannel& ch, int32_t* status) { return Call(ch, status, kCmdLogout, nullptr, nullptr); }

int32_t EngineAccountInfo(CommandChannel& ch, int32_t* status, std::string* userName, std::string* fullName,
                          std::string* deviceName) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdAccountInfo, nullptr, &v)) return r;
  std::string u, f, d;
  if (!Str(v, "userName", &u) || !Str(v, "fullName", &f) || !Str(v, "deviceName", &d)) return Bad(status);
  *userName = u;
  *fullName = f;
  *deviceName = d;
  return 0;
}

int32_t EngineAccountInfoEx(CommandChannel& ch, int32_t* status, std::string* userName, std::string* email,
                            bool* activated) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdAccountInfoEx, nullptr, &v)) return r;
  std::string u, e;
  if (!Str(v, "userName", &u) || !Str(v, "email", &e) || !v["activated"].isBool()) return Bad(status);
  *userName = u;
  *email = e;
  *activated = v["activated"].asBool();
  return 0;
}

int32_t EngineSyncState(CommandChannel& ch, int32_t* status, int32_t* state) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdSyncState, nullptr, &v)) return r;
  int32_t s;
  if (!Int(v, "state", &s)) return Bad(status);
  *state = s;
  return 0;
}

int32_t EngineSyncPaths(CommandChannel& ch, int32_t* status, std::vector<api::se::SyncPath>* paths) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdSyncPaths, nullptr, &v)) return r;
  if (v.isNull()) return 0;
  if (!v.isArray()) return Bad(status);
  for (const Json::Value& e : v) {
    api::se::SyncPath p;
    if (!Str(e, "remote", &p.remote) || !Str(e, "local", &p.local)) return Bad(status);
    paths->push_back(std::move(p));
  }
  return 0;
}

int32_t EngineSync(CommandChannel& ch, int32_t* status, const std::string& remote, const std::string& local) {
  Json::Value req(Json::objectValue);
  req["remote"] = remote;
  req["local"] = local;
  return Call(ch, status, kCmdSync, &req, nullptr);
}

int32_t EngineUnsync(CommandChannel& ch, int32_t* status, const std::string& remote, const std::string& local) {
  Json::Value req(Json::objectValue);
  req["remote"] = remote;
  req["local"] = local;
  return Call(ch, status, kCmdUnsync, &req, nullptr);
}

int32_t EngineUnsyncAll(CommandChannel& ch, int32_t* status) {
  std::vector<api::se::SyncPath> paths;
  if (int32_t r = EngineSyncPaths(ch, status, &paths)) return r;
  int32_t r = 0;
  if (status) *status = 0;
  for (const auto& p : paths) r = EngineUnsync(ch, status, p.remote, p.local);
  return r;
}

int32_t EngineTasks(CommandChannel& ch, int32_t* status, api::se::Tasks* tasks) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdTasks, nullptr, &v)) return r;
  if (!v.isObject()) return Bad(status);
  const Json::Value& doing = v["doing"];
  if (!doing.isNull()) {
    if (!doing.isArray()) return Bad(status);
    for (const Json::Value& e : doing) {
      api::se::Task t;
      if (!Str(e, "path", &t.path) || !Num(e, "fsize", &t.fsize) || !Num(e, "transferred", &t.transferred) ||
          !Num(e, "speed", &t.speed) || !Int(e, "type", &t.type))
        return Bad(status);
      tasks->doing.push_back(std::move(t));
    }
  }
  int32_t todo;
  if (!Int(v, "todoCount", &todo)) return Bad(status);
  tasks->todoCount = todo;
  return 0;
}

namespace {
bool ParseHalf(const Json::Value& v, api::se::MetricResult* out) {
  api::se::MetricResult m;
  if (!Num(v, "fsize", &m.fsize) || !StrictInt(v, "fileCount", &m.fileCount) ||
      !StrictInt(v, "otherCount", &m.otherCount) || !Num(v, "throughput", &m.throughput) ||
      !StrictInt(v, "fileProcessed", &m.fileProcessed) || !StrictInt(v, "otherProcessed", &m.otherProcessed) ||
      !Num(v, "transferringFsize", &m.transferringFsize) || !Num(v, "transferring", &m.transferring) ||
      !Num(v, "start", &m.start) || !Num(v, "end", &m.end))
    return false;
  *out = m;
  return true;
}
}  // namespace

int32_t EngineMetric(CommandChannel& ch, int32_t* status, api::se::Metric* metric) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdMetric, nullptr, &v)) return r;
  if (!v.isObject() || !ParseHalf(v["upload"], &metric->upload) || !ParseHalf(v["download"], &metric->download))
    return Bad(status);
  return 0;
}

int32_t EngineQuotaUsage(CommandChannel& ch, int32_t* status, api::se::QuotaUsage* quota) {
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdQuotaUsage, nullptr, &v)) return r;
  api::se::QuotaUsage q;
  if (!Num(v, "spaceQuota", &q.spaceQuota) || !Num(v, "spaceUsage", &q.spaceUsage) ||
      !Num(v, "throughputQuota", &q.throughputQuota) || !Num(v, "throughputUsage", &q.throughputUsage))
    return Bad(status);
  *quota = q;
  return 0;
}

int32_t EngineQuickOpen(CommandChannel& ch, int32_t* status, const std::string& url, std::string* signedUrl) {
  Json::Value req(Json::objectValue);
  req["url"] = url;
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdQuickOpen, &req, &v)) return r;
  std::string s;
  if (!Str(v, "url", &s)) return Bad(status);
  *signedUrl = s;
  return 0;
}

int32_t EngineQuit(CommandChannel& ch, int32_t* status) { return Call(ch, status, kCmdQuit, nullptr, nullptr); }

int32_t UpdaterState(CommandChannel& ch, int32_t* status, int32_t* state) {
  *state = -1;
  Json::Value v;
  if (int32_t r = Call(ch, status, kCmdUpdaterState, nullptr, &v)) return r;
  int32_t s;
  if (Int(v, "state", &s)) *state = s;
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
    if (errorText) errorText->clear();
    return r;
  }
  if (v.isObject() && v["version"].isString()) *version = v["version"].asString();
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
