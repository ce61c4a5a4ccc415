// The engine's pipe commands.
#include <algorithm>
#include <limits>

#include "common/api_se.h"
#include "daemon/base/log/log.h"
#include "daemon/ipc/api_se.h"
#include "daemon/se/engine.h"
#include "daemon/service/account/account.h"

namespace se {

namespace {

// Request codes that the pipe server maps to the handlers in registerHandlers; each code is
// registered for exactly one handler.
constexpr int32_t kLogin = 1;
constexpr int32_t kLogout = 2;
constexpr int32_t kAccountInfo = 3;
constexpr int32_t kAccountInfoEx = 0x2004;
constexpr int32_t kStat = 0x1004;
constexpr int32_t kSyncState = 0x1003;
constexpr int32_t kSyncPaths = 0x1005;
constexpr int32_t kSync = 0x1008;
constexpr int32_t kUnsync = 0x1009;
constexpr int32_t kTasks = 0x1006;
constexpr int32_t kNetworkRate = 0x2001;
constexpr int32_t kMetric = 0x2000;
constexpr int32_t kQuotaUsage = 0x2002;
constexpr int32_t kQuickOpen = 0x2003;
constexpr int32_t kQuit = 0x8000;

// Values stat may answer besides the tracker's own 0 and 1: a path not below the sync folder, or
// one that the ignore rule matches while the tracker has no state for it.
constexpr int32_t kStateOutside = 19;
constexpr int32_t kStateIgnored = 20;

// A reply that carries a failure always has a failure status: a code below
// 300 (a failure the service answered with a success status, or none at all)
// would read as success to the client.
int32_t failStatus(int code) {
  // Worked cases: 404 stays 404; a failure carrying 200 becomes 599; a failure carrying 0 becomes
  // EInternal.
  if (code >= 300) return code;
  return code == 0 ? api::EInternal : 599;
}

// Copies the finished-work counters from the service's metric and adds the in-flight size and
// offset totals that metric() sums over the live transfer tasks.
api::se::MetricResult metricResult(const zse::MetricResult& m, int64_t transferringFsize, int64_t transferring) {
  api::se::MetricResult r;
  r.Fsize = m.Fsize;
  r.FileCount = m.FileCount;
  r.OtherCount = m.OtherCount;
  r.ProcessedFsize = m.ProcessedFsize;
  r.ProcessedFileCount = m.ProcessedFileCount;
  r.ProcessedOtherCount = m.ProcessedOtherCount;
  r.TransferringFsize = transferringFsize;
  r.Transferring = transferring;
  r.StartTime = m.StartTime;
  r.EndTime = m.EndTime;
  return r;
}

}  // namespace

void Engine::registerHandlers(ipc::connectpoints::ConnectPoints& cps) {
  // The engine outlives the pipe server (the daemon never destroys it).
  auto reg = [&](int32_t code, void (Engine::*fn)(ipc::ResponseWriter&, const ipc::Request&)) {
    // Each handler runs as a member call on this engine through the stored member pointer, so this
    // engine must outlive the pipe server's handler table.
    cps.HandleFunc(code, [this, fn](ipc::ResponseWriter& w, const ipc::Request& r) { (this->*fn)(w, r); });
  };
  reg(kLogin, &Engine::login);
  reg(kLogout, &Engine::logout);
  reg(kAccountInfo, &Engine::accountInfo);
  reg(kAccountInfoEx, &Engine::accountInfoEx);
  reg(kStat, &Engine::stat);
  reg(kSyncState, &Engine::syncState);
  reg(kSyncPaths, &Engine::syncPaths);
  reg(kSync, &Engine::sync);
  reg(kUnsync, &Engine::unsync);
  reg(kTasks, &Engine::tasks);
  reg(kNetworkRate, &Engine::networkRate);
  reg(kMetric, &Engine::metric);
  reg(kQuotaUsage, &Engine::quotaUsage);
  reg(kQuickOpen, &Engine::quickOpen);
  reg(kQuit, &Engine::quit);
}

void Engine::login(ipc::ResponseWriter& w, const ipc::Request& r) {
  api::se::LoginArgs args;
  // An empty password would make the user name a refresh token, stored and
  // used as one: refused like an undecodable body.
  if (r.Decode(args) || args.Password.empty()) {
    w.ReplyWithCode(400);
    return;
  }
  // doLogin's status goes through failStatus, so a failure never reaches the client with a success
  // code.
  auto [code, e] = doLogin(args.UserName, args.Password);
  if (e) {
    w.ReplyWithError(failStatus(code), e);
    return;
  }
  // The names are stored only after a successful login; accountInfo reads these same keys back.
  cfgPut("u", args.UserName);
  cfgPut("d", args.DeviceName);
  w.Reply();
}

void Engine::logout(ipc::ResponseWriter& w, const ipc::Request&) {
  {
    // Both keys are removed under mu_, the lock that stat, tasks and metric hold while they read
    // the running server.
    std::lock_guard lk(mu_);
    cfgDelete("rt");
    cfgDelete("sd");
  }
  // The quit may end the process at once: the reply goes out first.
  w.Reply();
  gconf_.Quit();
}

void Engine::accountInfo(ipc::ResponseWriter& w, const ipc::Request&) {
  // Needs only a stored token, not a live one: the reply is built from config alone, and FullName
  // repeats the user name because no other name is kept.
  if (!hasToken()) {
    w.ReplyWithCode(401);
    return;
  }
  std::string u, d;
  cfgGet("u", &u);
  cfgGet("d", &d);
  w.Reply(api::se::AccountInfo{.UserName = u, .FullName = u, .DeviceName = d});
}

void Engine::accountInfoEx(ipc::ResponseWriter& w, const ipc::Request&) {
  // Unlike accountInfo, this asks the account service on every call, using the transport's current
  // access token; a missing or empty token answers 401 without a network call.
  auto tok = transport_->CurrentToken();
  if (!tok || tok->AccessToken.empty()) {
    w.ReplyWithCode(401);
    return;
  }
  auto acct = account::New(accountHost(), gconf_.ClientId, gconf_.ClientSecret);
  auto [info, code, e] = acct->UserInfo(tok->AccessToken);
  if (e) {
    w.ReplyWithError(failStatus(code), e);
    return;
  }
  w.Reply(api::se::AccountInfoEx{.UserName = info.UserId, .Email = info.Email, .Activated = info.IsActivated});
}

void Engine::stat(ipc::ResponseWriter& w, const ipc::Request& r) {
  // mu_ is held for the whole lookup, so the server cannot be replaced while its tracker is read.
  std::lock_guard lk(mu_);
  if (!server_) {
    w.ReplyWithCode(api::se::kNotStarted);
    return;
  }
  statReq req;  // a body that does not decode leaves the path empty
  r.Decode(req);
  // The prefix test compares lowered parts against syncDirParts_, while rel is rebuilt from the
  // parts in their original case, so only the sync-folder prefix matches without regard to case.
  std::vector<std::string> parts = SplitList(req.Path);
  std::vector<std::string> lower = parts;
  ToLower(lower);
  int32_t state = kStateOutside;
  // A path with fewer parts than the sync folder is outside; one with exactly as many parts that
  // matches gives an empty rel, the folder itself.
  bool inside = lower.size() >= syncDirParts_.size();
  for (size_t i = 0; inside && i < syncDirParts_.size(); ++i) inside = lower[i] == syncDirParts_[i];
  if (inside) {
    std::string rel;
    for (size_t i = syncDirParts_.size(); i < parts.size(); ++i) rel += (rel.empty() ? "" : "/") + parts[i];
    auto [st, e] = server_->State->Get(rel);
    // Tracker states 0 and 1 pass through unchanged; -1 becomes ignored only when an ignore rule
    // exists and matches. Any other value is logged and reported as 1.
    if (st == 0 || st == 1) {
      state = st;
    } else if (st == -1 && ignore_ && ignore_(syncDir_ + "/" + rel)) {
      state = kStateIgnored;
    } else {
      MLOG << rel << ": Syncing??? - " << st;
      state = 1;
    }
  }
  w.Reply(se::syncState{state});
}

// The tracker pointer is copied under trackerMu_ and queried after the lock is released; the
// shared_ptr keeps the tracker alive even if it is replaced meanwhile.
bool Engine::folderInError() {
  std::shared_ptr<zstate::Instance> t;
  {
    std::lock_guard lk(trackerMu_);
    t = tracker_;
  }
  return t && t->InError();
}

void Engine::syncState(ipc::ResponseWriter& w, const ipc::Request&) {
  int32_t state;
  // The checks run in order of precedence: an old version outranks a network error, and both
  // outrank initialization and the run state.
  if (versionTooOld_) {
    state = api::se::SyncState::kVersionTooOld;
  } else if (networkError_) {
    state = api::se::SyncState::kNetworkError;
  } else if (!inited_) {
    state = api::se::SyncState::kInitializing;
  } else if (!running_) {
    state = hasToken() ? api::se::SyncState::kNotStarted : api::se::SyncState::kUnauthorized;
  } else if (evf_->State() != 0 || !firstPulled_ || folderInError()) {
    // An entry whose task was given up (or waits to be tried again) keeps
    // the folder from reading as all synced.
    state = api::se::SyncState::kSyncing;
  } else {
    state = api::se::SyncState::kReady;
  }
  w.Reply(se::syncState{state});
}

void Engine::syncPaths(ipc::ResponseWriter& w, const ipc::Request&) {
  // Always exactly one pair, the remote root mapped to the local sync folder.
  std::vector<api::se::SyncPath> list{{.Remote = "/", .Local = syncDirLocked()}};
  w.Reply(wire::ToJson(list));
}

void Engine::sync(ipc::ResponseWriter& w, const ipc::Request& r) {
  if (!hasToken()) {
    w.ReplyWithCode(401);
    return;
  }
  // This early check can race with another sync call; doSync then reports the same text, and that
  // case gets the same reply.
  if (running_) {
    MLOG << "Sync started already";
    w.ReplyError(599, "sync started already");
    return;
  }
  api::se::SyncPath args;
  // Decode returns an error when the body fails. Remote may only be empty or the root.
  if (r.Decode(args) || !(args.Remote.empty() || args.Remote == "/") || args.Local.empty() ||
      args.Local[0] != '/') {  // a relative path would name a folder below the daemon's working folder
    w.ReplyWithCode(400);
    return;
  }
  // The folder is stored before doSync runs, so it stays stored even when the start fails.
  cfgPut("sd", args.Local);
  auto [code, e] = doSync(args.Local);
  if (e) {
    if (code == 599 && e.Text() == "sync started already") {
      MLOG << "Sync started already";
      w.ReplyError(599, "sync started already");
      return;
    }
    w.ReplyWithError(failStatus(code), e);
    return;
  }
  w.Reply();
}

// Acknowledges the request and changes nothing.
void Engine::unsync(ipc::ResponseWriter& w, const ipc::Request&) { w.Reply(); }

void Engine::tasks(ipc::ResponseWriter& w, const ipc::Request&) {
  std::lock_guard lk(mu_);
  if (!server_) {
    w.ReplyWithError(api::se::kNotStarted, err::New("not started"));
    return;
  }
  api::se::Tasks reply;
  int64_t queued = 0;
  // The upload side is read before the download side; an error from either aborts the whole reply
  // with 599.
  const std::pair<zse::Syncer*, int32_t> sides[] = {{server_->Push.get(), api::se::kTypeUpload},
                                                    {server_->Pull.get(), api::se::kTypeDownload}};
  for (auto [syncer, type] : sides) {
    if (!syncer) continue;
    auto list = syncer->GetTasks();
    if (list.err) {
      w.ReplyWithError(599, list.err);
      return;
    }
    queued += list.rows;
    for (const auto& t : list.tasks) {
      TransferInfo info;
      if (!t || !GetTransferInfo(*t, info)) continue;
      reply.Doing.push_back(
          {.Path = info.Tag, .Fsize = info.Fsize, .Transferred = info.Offset, .Speed = info.Speed, .Type = type});
    }
  }
  int64_t todo = queued - static_cast<int64_t>(reply.Doing.size());
  reply.TodoCount = static_cast<int32_t>(
      std::clamp<int64_t>(todo, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  w.Reply(reply);
}

void Engine::networkRate(ipc::ResponseWriter& w, const ipc::Request&) {
  // Always answers a default-constructed rate.
  w.Reply(api::se::NetworkRate{});
}

void Engine::metric(ipc::ResponseWriter& w, const ipc::Request&) {
  // The service counters are read outside mu_; only the in-flight sums need the server. Unlike
  // tasks, a side whose GetTasks fails is skipped rather than failing the reply.
  zse::MetricResult up = evf_->PushMetric()->Result();
  zse::MetricResult down = evf_->PullMetric()->Result();
  int64_t sums[2][2] = {{0, 0}, {0, 0}};  // [push, pull][size, offset]
  {
    std::lock_guard lk(mu_);
    if (server_) {
      zse::Syncer* syncers[2] = {server_->Push.get(), server_->Pull.get()};
      for (int i = 0; i < 2; ++i) {
        if (!syncers[i]) continue;
        auto list = syncers[i]->GetTasks();
        if (list.err) continue;
        for (const auto& t : list.tasks) {
          TransferInfo info;
          if (!t || !GetTransferInfo(*t, info)) continue;
          sums[i][0] += info.Fsize;
          sums[i][1] += info.Offset;
        }
      }
    }
  }
  w.Reply(api::se::Metric{.Upload = metricResult(up, sums[0][0], sums[0][1]),
                          .Download = metricResult(down, sums[1][0], sums[1][1])});
}

void Engine::quotaUsage(ipc::ResponseWriter& w, const ipc::Request&) {
  // Quota and usage come from the remote file system; a failure is passed through failStatus.
  auto [info, code, e] = FS->Info();
  if (e) {
    w.ReplyWithError(failStatus(code), e);
    return;
  }
  w.Reply(api::se::QuotaUsage{.SpaceQuota = info.Quota, .SpaceUsage = info.Used});
}

void Engine::quickOpen(ipc::ResponseWriter& w, const ipc::Request& r) {
  auto tok = transport_->CurrentToken();
  if (!tok || tok->AccessToken.empty()) {
    w.ReplyWithCode(401);
    return;
  }
  quickOpenArgs args;
  r.Decode(args);
  if (args.URL.empty()) {
    w.ReplyWithCode(400);
    return;
  }
  auto acct = account::New(accountHost(), gconf_.ClientId, gconf_.ClientSecret);
  // Exchanges the current access token for a login token, which is appended to the caller's URL.
  auto [ret, code, e] = acct->LoginToken(tok->AccessToken);
  if (e) {
    w.ReplyWithError(failStatus(code), e);
    return;
  }
  // Example: "/p" becomes "/p?t=" plus the token, and "/p?a=1" becomes "/p?a=1&t=" plus the token.
  std::string url = args.URL + (args.URL.find('?') == std::string::npos ? "?t=" : "&t=") + ret.LoginToken;
  w.Reply(quickOpenArgs{url});
}

void Engine::quit(ipc::ResponseWriter& w, const ipc::Request&) {
  w.Reply();  // before the quit, which may end the process at once
  gconf_.Quit();
}

}  // namespace se
