// The engine: the daemon's central object. It owns the service clients, the
// daemon database with its key/value table, the bearer transport that holds
// the access token, the sync instance of the one sync folder and the flags
// the sync state is reported from; it answers the pipe commands.
//
// Threads: the start-up thread (loopStart) retries discovery, sign-in with
// the stored refresh token and the start of the known sync folder until an
// attempt succeeds; the pipe connection threads run the command handlers.
//
// Locks, outermost first: mu_ (the engine lock: start attempts, sign-in,
// folder start, shutdown and the commands that touch the instance), then
// cfgMu_ (the key/value table and the database connection; also taken alone
// by the commands that store settings outside the engine lock), then
// hostMu_ (accountHost). Nothing else is taken while mu_ is held except the
// locks inside the service clients, the sync instance and the event
// channel. The fields read without any lock are atomics.
#pragma once

#include "common/common.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/base/dev/encryptor.h"
#include "daemon/base/err/err.h"
#include "daemon/base/oauth/oauth.h"
#include "daemon/ipc/connectpoints.h"
#include "daemon/ipc/ipc.h"
#include "daemon/se/firer.h"
#include "daemon/se/instance.h"
#include "daemon/service/fs/fs.h"
#include "daemon/service/ios/channel.h"
#include "daemon/service/mi/mi.h"
#include "daemon/sqlite/sqlite.h"
#include "daemon/zse/config.h"
#include "daemon/zse/db.h"

namespace se {

constexpr int64_t kSecond = 1'000'000'000;

// The pass phrase of the stored refresh token's encryption when no setting
// gives another one (stored tokens are only readable with the same phrase).
constexpr const char* kDefaultPassPhrase = "qpmz7kx2hr9vbn4tjc6wsd1yl0gu8eoia5fxnq";

// Daemon-wide settings, filled once by the engine thread and read-only
// afterwards. Durations in nanoseconds.
struct GlobalConfig {
  std::string Agent;   // sent to the host directory
  std::string Mihost;  // base URL of the host directory
  std::string Dbfile;  // the daemon database
  // The ignore rule of a sync folder (full paths below `root`). Null: the
  // default rule (entry::IgnoreFor).
  std::function<IgnoreRule(const std::string& root)> Ignore;
  std::function<void()> Quit;  // raises the daemon's interrupt; null: nothing
  int64_t WaitExp = 0;         // syncer wait
  int64_t RFSWatchExp = 0;     // remote poll interval
  int64_t NetworkRetryExp = 0;  // start-up retry interval; 0: 60 s
  std::string SyncDirChgto;    // sync folder to switch to (-s)
  std::string ClientId;
  std::string ClientSecret;
  int32_t Maxchans = 0;  // transfer channels and workers per syncer; 0: 3
  bool Failover = true;  // the lock file tells an unclean end
  // The refresh token's pass phrase (a setting); "": kDefaultPassPhrase.
  std::string PassPhrase;
  // Ends the process (a lock file held by another daemon, a failed first
  // full pull). Null: flush and _exit. Tests replace it.
  std::function<void(int status)> Exit;
};

// Ends the process at once with `status` (standard output flushed first).
[[noreturn]] void exitProcess(int status);

// The sync folder path's pieces between '/' and '\', empty pieces left out.
std::vector<std::string> SplitList(const std::string& path);
// ASCII lower case of every text of the list, in place.
void ToLower(std::vector<std::string>& list);
// The user name as a file name (the sync database is named after it).
using common::SafeFileName;

class Engine {
 public:
  // Use NewEngine.
  Engine(GlobalConfig gconf, std::shared_ptr<ipc::connectpoints::ConnectPoints> cps);
  // Stops the start-up thread and closes what is still open (orderly).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Orderly stop of the sync instance (with `cancel`), then the database
  // and the lock file. Always succeeds.
  err::Error Close(bool cancel);
  // Fast stop at daemon exit: the instance's syncers stop without waiting
  // for their tasks. Waits at most `wait` for the engine lock (a service
  // call under it ends at its deadline); past that it leaves everything as
  // it is for the process's end. Always succeeds.
  err::Error QuickQuit(std::chrono::milliseconds wait = std::chrono::seconds(5));

  // One start attempt, under the engine lock: (code, error).
  std::pair<int, err::Error> doStart();
  std::pair<int, err::Error> doLogin(const std::string& name, const std::string& password);
  std::pair<int, err::Error> doSync(const std::string& folder);

  // Registers the fifteen command handlers on the event channel.
  void registerHandlers(ipc::connectpoints::ConnectPoints& cps);

  // For tests: the running instance (null when none) and the firer.
  SyncInstanceEx* instance() { return server_.get(); }
  SyncEventFirer& firer() { return *evf_; }
  bool hasToken() const;
  // Waits until the start-up thread has ended (tests).
  void waitStartThread();

 private:
  friend std::pair<std::shared_ptr<Engine>, err::Error> NewEngine(
      GlobalConfig gconf, std::shared_ptr<ipc::connectpoints::ConnectPoints> cps);

  err::Error loadCfg();
  void loopStart();

  // The caller holds mu_.
  // Asks the host directory for the account host and sets the token
  // endpoint; a failure sets versionTooOld_ (598) or networkError_.
  std::pair<int, err::Error> dirtyDiscover();
  std::pair<int, err::Error> dirtyLogin(const std::string& name, const std::string& password);
  std::pair<int, err::Error> dirtySync(const std::string& folder);
  std::pair<int, err::Error> dirtyStartInstance(const Env& env);
  void dirtyCloseLockFile();
  void dirtyClose(bool quick, bool cancel);

  std::pair<std::string, err::Error> getRefreshToken();
  err::Error putRefreshToken(const std::string& token);

  // The key/value table under cfgMu_; a closed or missing table fails.
  err::Error cfgGet(const std::string& key, std::string* v);
  err::Error cfgPut(const std::string& key, const std::string& v);
  err::Error cfgDelete(const std::string& key);

  std::string accountHost() const;
  std::string syncDirLocked();
  void onState(int32_t state);
  void exit(int status);

  // Command handlers.
  void login(ipc::ResponseWriter& w, const ipc::Request& r);
  void logout(ipc::ResponseWriter& w, const ipc::Request& r);
  void accountInfo(ipc::ResponseWriter& w, const ipc::Request& r);
  void accountInfoEx(ipc::ResponseWriter& w, const ipc::Request& r);
  void stat(ipc::ResponseWriter& w, const ipc::Request& r);
  void syncState(ipc::ResponseWriter& w, const ipc::Request& r);
  void syncPaths(ipc::ResponseWriter& w, const ipc::Request& r);
  void sync(ipc::ResponseWriter& w, const ipc::Request& r);
  void unsync(ipc::ResponseWriter& w, const ipc::Request& r);
  void tasks(ipc::ResponseWriter& w, const ipc::Request& r);
  void networkRate(ipc::ResponseWriter& w, const ipc::Request& r);
  void metric(ipc::ResponseWriter& w, const ipc::Request& r);
  void quotaUsage(ipc::ResponseWriter& w, const ipc::Request& r);
  void quickOpen(ipc::ResponseWriter& w, const ipc::Request& r);
  void quit(ipc::ResponseWriter& w, const ipc::Request& r);

  GlobalConfig gconf_;
  oauth::Config oconf_;
  std::shared_ptr<oauth::Transport> transport_;
  std::unique_ptr<ios::Service> IO;
  std::unique_ptr<fs::Service> FS;
  std::unique_ptr<ios::Channels> Chans;
  std::unique_ptr<mi::Service> MI;
  encryptor::Encryptor encryptor_;
  std::shared_ptr<ipc::connectpoints::ConnectPoints> cps_;
  std::shared_ptr<SyncEventFirer> evf_;

  std::timed_mutex mu_;  // the engine lock
  std::unique_ptr<SyncInstanceEx> server_;  // guarded by mu_
  int lockFd_ = -1;                         // guarded by mu_
  std::string lockPath_;                    // guarded by mu_
  std::string refreshToken_;                // guarded by mu_
  std::string syncDir_;                     // guarded by mu_
  std::vector<std::string> syncDirParts_;   // guarded by mu_
  IgnoreRule ignore_;                       // guarded by mu_: the running folder's rule
  bool closed_ = false;                     // guarded by mu_

  mutable std::mutex cfgMu_;
  std::unique_ptr<sqlite::Conn> conn_;  // guarded by cfgMu_
  std::shared_ptr<zse::Database> db_;   // guarded by cfgMu_
  std::unique_ptr<zse::Config> cfg_;    // guarded by cfgMu_; null: no usable table

  mutable std::mutex hostMu_;
  std::string accountHost_;  // guarded by hostMu_

  // The running folder's state tracker, for the sync state read without the
  // engine lock; trackerMu_ is taken alone (the tracker's own lock inside it).
  std::mutex trackerMu_;
  std::shared_ptr<zstate::Instance> tracker_;  // guarded by trackerMu_
  // An entry of the running folder is in error (its task failed or was given up).
  bool folderInError();

  std::atomic<bool> running_{false};  // server_ is set
  std::atomic<bool> firstPulled_{false};  // the running folder's first full pull is done
  std::atomic<bool> inited_{false};
  std::atomic<bool> networkError_{false};
  std::atomic<bool> versionTooOld_{false};

  // The start-up thread and its stop signal.
  std::thread startThread_;
  std::mutex startMu_;
  std::condition_variable startCv_;
  bool stopStart_ = false;  // guarded by startMu_
  bool startDone_ = false;  // guarded by startMu_
};

// Construction: defaults, clients, loadCfg (its failure is only logged),
// the start-up thread. Never fails.
std::pair<std::shared_ptr<Engine>, err::Error> NewEngine(
    GlobalConfig gconf, std::shared_ptr<ipc::connectpoints::ConnectPoints> cps);
// NewEngine, then the command handlers on `cps`.
std::pair<std::shared_ptr<Engine>, err::Error> New(std::shared_ptr<ipc::connectpoints::ConnectPoints> cps,
                                                   GlobalConfig gconf);

}  // namespace se
