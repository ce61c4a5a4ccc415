/*
 * Implements the daemon's engine. Construction fills in defaults, builds the service clients and
 * the event firer, loads the key/value table from the daemon database and starts a thread that
 * repeats doStart until an attempt succeeds or the thread is told to stop. A start attempt finds
 * the account host, signs in with the stored refresh token and starts the known folder. doLogin
 * and doSync do the same steps on request, all under mu_, and the dirty* helpers expect the caller
 * to hold that lock. Starting a folder prepares a private work folder, takes a lock file and runs
 * a sync instance. Close and QuickQuit stop the instance, close the database and drop the lock;
 * after that, start attempts do nothing and sign-in and folder requests fail.
 */
#include "daemon/se/engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "daemon/base/api/api.h"
#include "daemon/base/cc/cc.h"
#include "daemon/base/dev/dev.h"
#include "daemon/base/log/log.h"
#include "daemon/base/osl/osl.h"
#include "daemon/entry/ignore.h"
#include "daemon/ipc/api_se.h"
#include "daemon/onexit/onexit.h"

namespace se {

namespace {

// The default Quit callback, so that callers of gconf_.Quit never need a null check.
void nilQuit() {}

// Formats a list for logging, for example {"home","a"} gives "[home a]".
std::string join(const std::vector<std::string>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) s += (i ? " " : "") + list[i];
  return s + "]";
}

// The lock file: created exclusively, then flocked, so that a second daemon
// on the same folder finds it held (on Linux deleting an open file always
// succeeds, so the delete alone cannot tell).
std::pair<int, err::Error> createLockFile(const std::string& path) {
  // O_EXCL fails if the file already exists, so a leftover or foreign lock file is detected here.
  // O_NOFOLLOW refuses a symbolic link in the lock's place.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {-1, cc::LastErrno()};
  // LOCK_NB makes the call fail at once instead of blocking when another open file description
  // already holds the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err::Error e = cc::LastErrno();
    ::close(fd);
    return {-1, e};
  }
  return {fd, nullptr};
}

// Whether another process holds the existing lock file at `path`.
err::Error lockHeldElsewhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // No file means nobody holds it, so the caller may go on and create a new one.
    if (errno == ENOENT) return nullptr;
    return cc::LastErrno();
  }
  err::Error e;
  // If the lock can be taken, no other process holds it; closing the descriptor just below
  // releases this probe's own lock again.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) e = cc::LastErrno();
  ::close(fd);
  return e;
}

// The unlink results are ignored, because any of these files may be absent.
void removeDbFiles(const std::string& path) {
  ::unlink(path.c_str());
  // A journal left beside a deleted database would be replayed into the new
  // one.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

}  // namespace

// _exit runs no atexit handlers and no static destructors, so the standard streams are flushed by
// hand first.
void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// Both separators split the path and empty pieces are dropped, for example "/home/A//b\C" gives
// {"home","A","b","C"}.
std::vector<std::string> SplitList(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127; those bytes and
// non-ASCII text are otherwise left as they are.
void ToLower(std::vector<std::string>& list) {
  for (auto& s : list)
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// encryptor_ reads gconf_.PassPhrase, which works because gconf_ is declared, and so initialised,
// before encryptor_.
Engine::Engine(GlobalConfig gconf, std::shared_ptr<ipc::connectpoints::ConnectPoints> cps)
    : gconf_(std::move(gconf)),
      encryptor_(gconf_.PassPhrase.empty() ? std::string(kDefaultPassPhrase) : gconf_.PassPhrase),
      cps_(std::move(cps)) {
  // A zero or negative value falls back to the default: 3 channels and a 60 s retry interval (in
  // nanoseconds).
  if (gconf_.Maxchans <= 0) gconf_.Maxchans = 3;
  if (gconf_.NetworkRetryExp <= 0) gconf_.NetworkRetryExp = 60 * kSecond;
  if (!gconf_.Quit) gconf_.Quit = nilQuit;
  if (!gconf_.Ignore) gconf_.Ignore = [](const std::string& root) { return entry::IgnoreFor(root); };

  oconf_.ClientId = gconf_.ClientId;
  oconf_.ClientSecret = gconf_.ClientSecret;
  oconf_.Scope = "<Scope>";
  oconf_.AuthURL = "<AuthURL>";
  oconf_.RedirectURL = "<RedirectURL>";
  transport_ = std::make_shared<oauth::Transport>(&oconf_);

  IO = ios::New("", transport_);
  FS = fs::New("", transport_);
  Chans = ios::NewChannels(*IO, gconf_.Maxchans);
  MI = mi::New(gconf_.Mihost, transport_);

  auto cps_ref = cps_;
  // Both callbacks capture a copy of the shared pointer rather than this, so the firer keeps the
  // connect points alive and never touches the engine. With no connect points, nothing is fired
  // and no event counts as wanted.
  evf_ = std::make_shared<SyncEventFirer>([cps_ref](int32_t type, const Json::Value* body) {
    if (!cps_ref) return;
    if (body) {
      cps_ref->Fire(type, *body);
    } else {
      cps_ref->Fire(type);
    }
  }, [cps_ref](int32_t type) { return cps_ref && cps_ref->Wanted(type); });
}

// stopStart_ ends the retry wait in loopStart. The thread is joined before Close takes mu_, so no
// start attempt can run against a closed engine.
Engine::~Engine() {
  {
    std::lock_guard lk(startMu_);
    stopStart_ = true;
  }
  startCv_.notify_all();
  if (startThread_.joinable()) startThread_.join();
  Close(true);
}

std::pair<std::shared_ptr<Engine>, err::Error> NewEngine(
    GlobalConfig gconf, std::shared_ptr<ipc::connectpoints::ConnectPoints> cps) {
  auto eng = std::make_shared<Engine>(std::move(gconf), std::move(cps));
  if (err::Error e = eng->loadCfg()) MLOG << "loadCfg: " << e;
  // The thread holds a raw pointer; this is valid because the destructor joins the thread before
  // the engine goes away.
  eng->startThread_ = std::thread([p = eng.get()] { onexit::Run([p] { p->loopStart(); }); });
  return {eng, nullptr};
}

std::pair<std::shared_ptr<Engine>, err::Error> New(std::shared_ptr<ipc::connectpoints::ConnectPoints> cps,
                                                   GlobalConfig gconf) {
  // cps is copied, not moved, because it is still used on the next line.
  auto [eng, e] = NewEngine(std::move(gconf), cps);
  if (cps) eng->registerHandlers(*cps);
  return {eng, e};
}

void Engine::exit(int status) {
  if (gconf_.Exit) {
    gconf_.Exit(status);
  } else {
    exitProcess(status);
  }
}

bool Engine::hasToken() const {
  auto t = transport_->CurrentToken();
  return t && !t->AccessToken.empty();
}

std::string Engine::accountHost() const {
  std::lock_guard lk(hostMu_);
  return accountHost_;
}

err::Error Engine::cfgGet(const std::string& key, std::string* v) {
  std::lock_guard lk(cfgMu_);
  // A null cfg_ means loadCfg failed or the engine was closed.
  if (!cfg_) return api::Errno(api::EInternal);
  return cfg_->Get(key, v);
}

err::Error Engine::cfgPut(const std::string& key, const std::string& v) {
  std::lock_guard lk(cfgMu_);
  if (!cfg_) return api::Errno(api::EInternal);
  return cfg_->Put(key, v);
}

err::Error Engine::cfgDelete(const std::string& key) {
  std::lock_guard lk(cfgMu_);
  if (!cfg_) return api::Errno(api::EInternal);
  return cfg_->Delete(key);
}

err::Error Engine::loadCfg() {
  {
    std::lock_guard lk(cfgMu_);
    // The file is made private before SQLite opens it.
    if (err::Error e = osl::PrivateFile(gconf_.Dbfile)) {
      MLOG << "Open " << gconf_.Dbfile << " failed: " << e;
      return e;
    }
    auto [conn, e] = sqlite::Open(gconf_.Dbfile);
    if (e) {
      MLOG << "Open " << gconf_.Dbfile << " failed: " << e;
      return e;
    }
    conn_ = std::move(conn);
    // A refused write-ahead log is only logged; the connection is still used.
    if (err::Error we = conn_->UseWriteAheadLog()) MLOG << "sqlite write-ahead log refused: " << we;
    db_ = std::make_shared<zse::Database>(conn_.get());
    auto [cfg, ce] = zse::OpenConfig(db_, zse::kDbSerial);
    // On failure everything opened so far is torn down, so cfg_ stays null and every cfgGet,
    // cfgPut or cfgDelete returns EInternal.
    if (ce) {
      cfg_.reset();
      db_.reset();
      conn_->Close();
      conn_.reset();
      MLOG << "Engine.OpenConfig failed: " << ce;
      return ce;
    }
    cfg_ = std::make_unique<zse::Config>(cfg);
  }

  // cfgMu_ was released above and mu_ is taken alone here. The cfg* calls below then take cfgMu_
  // inside mu_, which is the documented lock order.
  std::lock_guard lk(mu_);
  auto [rt, e] = getRefreshToken();
  // A missing token with no error returns success: the engine simply waits for a sign-in.
  if (e || rt.empty()) {
    MLOG << "Info: no token, need login";
    return e;
  }
  refreshToken_ = rt;
  // A folder given with -s replaces the stored "sd" value and is kept even if storing it fails.
  if (!gconf_.SyncDirChgto.empty()) {
    if (err::Error pe = cfgPut("sd", gconf_.SyncDirChgto)) MLOG << "Put config failed: " << pe;
    syncDir_ = gconf_.SyncDirChgto;
    return nullptr;
  }
  std::string sd;
  if (cfgGet("sd", &sd) || sd.empty()) {
    MLOG << "Info: no syncDir";
    return ipc::Errno(api::se::kNoSyncDirectory);
  }
  syncDir_ = sd;
  return nullptr;
}

std::pair<std::string, err::Error> Engine::getRefreshToken() {
  std::string stored;
  if (err::Error e = cfgGet("rt", &stored)) return {"", e};
  // The stored "rt" value is decoded with the pass phrase chosen in the constructor.
  auto [rt, e] = encryptor_.DecodeBytes(stored);
  if (e) {
    MLOG << "DecodeBytes failed: " << e;
    return {"", e};
  }
  return {rt, nullptr};
}

err::Error Engine::putRefreshToken(const std::string& token) {
  auto [stored, e] = encryptor_.EncodeString(token);
  if (e) {
    MLOG << "EncodeString failed: " << e;
    return e;
  }
  if (err::Error pe = cfgPut("rt", stored)) {
    MLOG << "Put config failed: " << pe;
    return pe;
  }
  return nullptr;
}

// Each failed attempt waits NetworkRetryExp before retrying. wait_for returns true only when
// stopStart_ was set, which ends the loop early.
void Engine::loopStart() {
  for (;;) {
    auto [code, e] = doStart();
    if (!e) break;
    std::unique_lock lk(startMu_);
    if (startCv_.wait_for(lk, std::chrono::nanoseconds(gconf_.NetworkRetryExp), [&] { return stopStart_; })) break;
  }
  std::lock_guard lk(startMu_);
  // startDone_ is set however the loop ends, so waitStartThread returns after both success and a
  // stop.
  startDone_ = true;
  startCv_.notify_all();
}

void Engine::waitStartThread() {
  std::unique_lock lk(startMu_);
  startCv_.wait(lk, [&] { return startDone_; });
}

void Engine::onState(int32_t state) {
  api::se::SyncStateChangedEvent ev{state};
  if (cps_) cps_->Fire(api::se::kEventSyncStateChanged, ev);
}

std::pair<int, err::Error> Engine::doStart() {
  std::lock_guard lk(mu_);
  // A closed engine reports success, which ends loopStart's retries.
  if (closed_) return {0, nullptr};
  std::pair<int, err::Error> result{0, nullptr};

  if (oconf_.TokenURL.empty()) {
    auto [code, e] = dirtyDiscover();
    if (e) {
      // Code 598 from the host directory means the client version is refused; any other failure is
      // reported as a network error.
      onState(code == 598 ? api::se::SyncState::kVersionTooOld : api::se::SyncState::kNetworkError);
      return {code, e};
    }
  }

  if (!hasToken() && !refreshToken_.empty()) {
    auto [code, e] = dirtyLogin(refreshToken_, "");
    if (e) {
      // A 4xx answer means the refresh token was rejected, so it is forgotten and deleted. The
      // attempt still goes on, so the Unauthorized state is fired, and its error is returned last
      // so that loopStart retries.
      if (code >= 400 && code <= 499) {
        refreshToken_.clear();
        if (err::Error de = cfgDelete("rt")) MLOG << "Delete config failed: " << de;
        result = {code, e};
      } else {
        // For other failures the token is dropped from the transport so that hasToken stays false,
        // and the next attempt tries again.
        transport_->SetToken(nullptr);
        return {code, e};
      }
    }
  }

  // !server_ keeps a second attempt from starting the same folder twice.
  if (hasToken() && !server_ && !syncDir_.empty()) {
    auto [code, e] = dirtySync(syncDir_);
    if (e) return {code, e};
  }

  inited_ = true;
  if (server_) {
    onState(api::se::SyncState::kSyncing);
  } else if (!hasToken()) {
    onState(api::se::SyncState::kUnauthorized);
  } else {
    onState(api::se::SyncState::kNotStarted);
  }
  return result;
}

std::pair<int, err::Error> Engine::dirtyDiscover() {
  mi::SetAgent(gconf_.Agent);
  auto [host, code, e] = MI->Connect();
  if (e) {
    if (code == 598) {
      MLOG << "mi.Connect failed: version too old, need update! " << e;
      versionTooOld_ = true;
    } else {
      MLOG << "mi.Connect failed: " << e;
      networkError_ = true;
    }
    return {code, e};
  }
  {
    std::lock_guard hk(hostMu_);
    accountHost_ = host;
  }
  // Once TokenURL is set, doStart and doLogin skip discovery from then on.
  oconf_.TokenURL = host + "/oauth2/token";
  networkError_ = false;
  MLOG << "Account: " << host;
  return {code, nullptr};
}

std::pair<int, err::Error> Engine::doLogin(const std::string& name, const std::string& password) {
  std::lock_guard lk(mu_);
  // 599 is this file's code for a local failure that has no HTTP status.
  if (closed_) return {599, err::New("engine closed")};
  // A sign-in can come before the start-up thread's first attempt has
  // learnt the account host (or after that attempt failed): the token
  // endpoint is found here then, not called with an empty address.
  if (oconf_.TokenURL.empty()) {
    auto [code, e] = dirtyDiscover();
    if (e) return {code, e};
  }
  return dirtyLogin(name, password);
}

std::pair<int, err::Error> Engine::dirtyLogin(const std::string& name, const std::string& password) {
  oauth::GrantResult g;
  // A refresh-token sign-in passes the token as `name` and an empty password.
  const bool byPassword = !password.empty();
  if (byPassword) {
    g = transport_->ExchangeByPasswordEx(name, password, dev::MakeId());
  } else {
    g = transport_->ExchangeByRefreshToken(name);
  }
  auto& [tok, code, e] = g;
  if (e) {
    MLOG << "Login failed: " << e;
    return {code, e};
  }
  // If the server returns no new refresh token, a password sign-in stores "" and a refresh-token
  // sign-in keeps the token it was given.
  std::string rt = tok && !tok->RefreshToken.empty() ? tok->RefreshToken : (byPassword ? "" : name);
  if (byPassword) {
    if (err::Error pe = putRefreshToken(rt)) {
      MLOG << "PutRefreshToken failed: " << pe;
      return {599, pe};
    }
  }
  refreshToken_ = rt;

  auto [hosts, hcode, he] = MI->Hosts();
  if (he) {
    MLOG << "mi.Hosts failed: " << he;
    return {hcode, he};
  }
  // The hosts are read by running transfers without a lock: they are only
  // written while no instance runs (a later sign-in gets the same hosts).
  if (!server_) {
    IO->Host = hosts.IO;
    FS->Host = hosts.FS;
  } else if (IO->Host != hosts.IO || FS->Host != hosts.FS) {
    MLOG << "mi.Hosts: hosts changed while syncing; kept until restart";
  }
  MLOG << "IO: " << hosts.IO;
  MLOG << "FS: " << hosts.FS;

  // FS->Init's code is returned on success too, so the caller sees the service's own status.
  auto [icode, ie] = FS->Init();
  if (ie) {
    MLOG << "Init failed: " << ie;
    return {icode, ie};
  }
  return {icode, nullptr};
}

std::pair<int, err::Error> Engine::doSync(const std::string& folder) {
  std::lock_guard lk(mu_);
  if (closed_) return {599, err::New("engine closed")};
  // Re-checked under the lock: the start-up thread may have started the
  // folder since the caller looked.
  if (server_) return {599, err::New("sync started already")};
  return dirtySync(folder);
}

std::pair<int, err::Error> Engine::dirtySync(const std::string& folder) {
  // syncDir_ and its lower-cased parts are set before the work folder is checked, so a failed
  // start still leaves them set to this folder.
  syncDir_ = folder;
  syncDirParts_ = SplitList(folder);
  ToLower(syncDirParts_);
  MLOG << "syncDir parts: " << join(syncDirParts_);

  const int kFail = 599;
  const std::string workDir = folder + "/.mivo";
  // The work folder holds the databases, the lock and partial downloads:
  // only a private folder of this user's own (never a link to elsewhere).
  err::Error we = osl::MkdirAll(folder, 0777);
  if (!we) we = osl::PrivateDir(workDir);
  if (we) {
    MLOG << "Mkdir failed: " << workDir << " " << we;
    return {kFail, we};
  }
  if (err::Error e = osl::SetHiddenFile(workDir)) {
    MLOG << "SetHiddenFile " << workDir << " failed: " << e;
    return {kFail, e};
  }

  std::string user;
  // A missing "u" value is ignored and leaves user empty for the database name.
  cfgGet("u", &user);
  Env env;
  env.SyncDir = folder;
  env.WorkDir = workDir;
  env.Dbfile = workDir + "/" + SafeFileName(user) + ".db";
  env.Ignore = gconf_.Ignore(folder);
  env.Event = evf_;
  env.PushMetric = evf_->PushMetric();
  env.PullMetric = evf_->PullMetric();
  env.FS = FS.get();
  env.Chans = Chans.get();
  env.WaitExp = gconf_.WaitExp;
  env.RFSWatchExp = gconf_.RFSWatchExp;
  // The process end is routed through Engine::exit, so a replaced gconf_.Exit applies to the
  // instance too.
  env.Exit = [this](int status) { exit(status); };
  env.RetryExp = gconf_.NetworkRetryExp;
  // Runs on the instance's start-up thread, which Close joins under the
  // engine lock: atomics and events only.
  env.FirstPull = [this](const err::Error& e) {
    // exchange returns the previous flag, so Syncing is fired only when the first pull succeeds
    // after an earlier failure.
    const bool failedBefore = networkError_.exchange(static_cast<bool>(e));
    if (e) {
      onState(api::se::SyncState::kNetworkError);
    } else {
      firstPulled_ = true;
      if (failedBefore) onState(api::se::SyncState::kSyncing);
    }
  };

  if (gconf_.Failover) {
    const std::string lockPath = workDir + "/lock";
    auto [fd, e] = createLockFile(lockPath);
    if (e) {
      // The lock file of a run that did not end cleanly, or of a daemon
      // that still runs on this folder.
      err::Error held = lockHeldElsewhere(lockPath);
      // Only a stale file is removed; ENOENT means it vanished meanwhile, which counts as success.
      if (!held && ::unlink(lockPath.c_str()) != 0 && errno != ENOENT) held = cc::LastErrno();
      if (held) {
        LogExitReason("Remove lockfile failed (maybe sync engine started?) - " + held.Text());
        exit(-1);
        return {kFail, held};
      }
      auto [fd2, e2] = createLockFile(lockPath);
      if (e2) {
        LogExitReason("Remove lockfile failed: " + e2.Text());
        exit(-1);
        return {kFail, e2};
      }
      fd = fd2;
      // After an unclean end, the sync database and its journal files are deleted, so the instance
      // starts without them.
      removeDbFiles(env.Dbfile);
    }
    lockFd_ = fd;
    lockPath_ = lockPath;
  }

  return dirtyStartInstance(env);
}

std::pair<int, err::Error> Engine::dirtyStartInstance(const Env& env) {
  // Reset before the instance runs, because its FirstPull callback may set the flag during
  // RunInstance.
  firstPulled_ = false;
  auto [inst, e] = RunInstance(env);
  if (e) {
    // A failed start leaves nothing behind: no instance, no lock file.
    MLOG << "Sync start failed: " << e;
    dirtyCloseLockFile();
    return {599, e};
  }
  // The ignore rule and the instance are kept only after a successful start, so a failure leaves
  // server_ null.
  ignore_ = env.Ignore;
  server_ = std::move(inst);
  {
    std::lock_guard lk(trackerMu_);
    tracker_ = server_->State;
  }
  running_ = true;
  return {200, nullptr};
}

void Engine::dirtyCloseLockFile() {
  // A no-op without a lock file, for example when Failover is off.
  if (lockFd_ < 0) return;
  ::unlink(lockPath_.c_str());
  ::close(lockFd_);
  lockFd_ = -1;
}

std::string Engine::syncDirLocked() {
  std::lock_guard lk(mu_);
  return syncDir_;
}

namespace {
// Instances stopped by the fast shutdown: their syncers may still hold
// threads blocked on locks that are never released, so they live until the
// process ends.
std::vector<std::unique_ptr<SyncInstanceEx>>& retired() {
  static auto* list = new std::vector<std::unique_ptr<SyncInstanceEx>>();
  return *list;
}
std::mutex& retiredMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
}  // namespace

// A quick stop moves the instance into retired() instead of destroying it. The list itself is
// leaked on purpose through new, so no static destructor runs for it at process end.
void Engine::dirtyClose(bool quick, bool cancel) {
  if (server_) {
    if (quick) {
      server_->QuickQuit();
      std::lock_guard lk(retiredMu());
      retired().push_back(std::move(server_));
    } else {
      server_->Close(cancel);
      server_.reset();
    }
  }
  running_ = false;
  {
    std::lock_guard lk(trackerMu_);
    tracker_.reset();
  }
  {
    // The key/value table is closed before its database and connection, the reverse of the order
    // loadCfg opens them.
    std::lock_guard lk(cfgMu_);
    if (cfg_) cfg_->Close();
    cfg_.reset();
    db_.reset();
    if (conn_) conn_->Close();
    conn_.reset();
  }
  dirtyCloseLockFile();
  // From here on, doStart does nothing, doLogin and doSync fail, and Close returns at once.
  closed_ = true;
}

err::Error Engine::QuickQuit(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_, std::defer_lock);
  // mu_ is a timed_mutex, so a start or sign-in stuck in a service call delays the quit by at most
  // `wait`.
  if (!lk.try_lock_for(wait)) {
    // The lock file stays: the next start treats the run as ended uncleanly.
    MLOG << "QuickQuit: the engine is busy; quitting without closing it";
    return nullptr;
  }
  dirtyClose(true, false);
  return nullptr;
}

err::Error Engine::Close(bool cancel) {
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  dirtyClose(false, cancel);
  return nullptr;
}

}  // namespace se
