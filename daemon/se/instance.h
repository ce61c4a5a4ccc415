// The sync instance: the running machinery of the one sync folder. Two
// syncers (pull: remote to local; push: local to remote) over one base
// table, the per-entry state tracker, the local model with its change
// handler, the directory watcher, the remote poll timer, and the databases
// behind them.
//
// Threads: the start-up thread (first full pull of a new base table, then
// the listeners); the syncers' run loops and workers; the watcher's thread;
// the change handler's debounce thread; the remote poll thread.
//
// Locks: initMutex orders the start of the listeners against shutdown and
// is taken before any sync-core lock. The fast shutdown takes the base
// table's mutex and never releases it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "daemon/base/err/err.h"
#include "daemon/fswatcher/watcher.h"
#include "daemon/rfswatcher/cycle.h"
#include "daemon/se/firer.h"
#include "daemon/se/localfs.h"
#include "daemon/se/rfs.h"
#include "daemon/service/fs/fs.h"
#include "daemon/service/ios/channel.h"
#include "daemon/sqlite/sqlite.h"
#include "daemon/zse/bfs.h"
#include "daemon/zse/config.h"
#include "daemon/zse/db.h"
#include "daemon/zse/syncer.h"
#include "daemon/zstate/zstate.h"

namespace se {

using IgnoreRule = std::function<bool(const std::string& path)>;

// The settings of one sync folder.
struct Env {
  std::string SyncDir;
  std::string WorkDir;  // "": SyncDir + "/.mivo"
  std::string Dbfile;   // "": WorkDir + "/sync.db"
  IgnoreRule Ignore;    // null: names beginning with '.'
  zse::SyncModeFn SyncMode;
  std::shared_ptr<SyncEventFirer> Event;
  std::shared_ptr<zse::Metric> PushMetric;
  std::shared_ptr<zse::Metric> PullMetric;
  fs::Service* FS = nullptr;        // the engine's; outlives the instance
  ios::Channels* Chans = nullptr;   // the engine's; outlives the instance
  int64_t WaitExp = 0;              // ns
  int64_t RFSWatchExp = 0;          // ns; 0: 60 s
  int64_t RetryExp = 0;             // ns between attempts of the first full pull; 0: 60 s
  // Told of each failed attempt of the first full pull (its error), and
  // once with null when the first pull is done (at once for a folder that
  // was pulled before). Called on the start-up thread; must not block.
  std::function<void(const err::Error& e)> FirstPull;
  // Ends the process when the local side's start or the remote poll fails.
  std::function<void(int status)> Exit;
};

// Writes why the process is about to end to standard error as well as to
// the log: log lines reach their subscribers through a queue that the end
// of the process drops, so the log alone may never show it.
void LogExitReason(const std::string& why);

// What the tasks and metric commands show of a running transfer.
struct TransferInfo {
  std::string Tag;  // the entry's path
  int64_t Fsize = 0;
  int64_t Offset = 0;
  int64_t Speed = 0;  // bytes per second
};
// False when `c` is not a transfer body of the sync core.
bool GetTransferInfo(zse::Controllable& c, TransferInfo& out);

class SyncInstance {
 public:
  SyncInstance() = default;
  virtual ~SyncInstance() = default;
  SyncInstance(const SyncInstance&) = delete;
  SyncInstance& operator=(const SyncInstance&) = delete;

  // init; on failure what init opened is closed again. Returns whether the
  // base table is new.
  std::pair<bool, err::Error> Open(Env env);
  // The first full pull: the number of entries done.
  std::pair<int64_t, err::Error> InitNew();
  // Loads the local model and starts the push side and the local listeners.
  // With `atOnce` (a first full pull that had nothing to fetch, so nothing
  // queued can be overtaken), what the folder holds is collected at once;
  // otherwise a debounce period after the start, once the pull side has
  // begun on what it had queued.
  err::Error ListenFSEv(sys::Watcher& watcher, bool atOnce = false);
  // Starts the pull side and the remote poll timer.
  std::pair<std::unique_ptr<rfswatcher::CycleWatcher>, err::Error> ListenRFSEv(int64_t count);

  // Fast shutdown: the syncers stop without waiting for their tasks; the
  // base table stays locked until the process ends. Always succeeds. The
  // instance must then be kept alive until the process ends.
  err::Error QuickQuit();
  // Orderly shutdown; always succeeds.
  err::Error Close(bool cancel);

  std::unique_ptr<zse::Syncer> Push;
  std::unique_ptr<zse::Syncer> Pull;
  std::shared_ptr<zstate::Instance> State;
  std::unique_ptr<RFSEvent> stateSink;  // hands the remote adapter's lists to State
  std::shared_ptr<LocalFS> fsLocal;
  std::shared_ptr<RFS> rfs;
  std::shared_ptr<zse::BaseFS> bfs;
  std::unique_ptr<sqlite::Conn> conn;
  std::unique_ptr<sqlite::Conn> connLocal;  // the push queue and its settings
  std::unique_ptr<sqlite::Conn> connModel;  // the local model
  std::shared_ptr<zse::Database> db;
  std::shared_ptr<zse::Database> dbLocal;
  zse::Config cfg;
  zse::Config cfgLocal;
  Env env;

 protected:
  std::pair<bool, err::Error> init(Env env);
  // Everything below the listeners, in shutdown order.
  void closeCore(bool quick, bool cancel);

 private:
  // Opens the sync database into conn and db, first deleting one of an
  // older layout or whose first full pull never finished.
  err::Error openSyncDb();
  // Opens the syncer of one direction (Pull: the service to the folder, on
  // cfg; Push: the folder to the service, on cfgLocal) with the state
  // tracker as its task event.
  err::Error openSyncer(int32_t mode, int32_t workers);

  std::unique_lock<std::mutex> bfsHold_;  // the fast shutdown's lock, never released
};

class SyncInstanceEx : public SyncInstance {
 public:
  // Stops an instance that was not shut down (orderly, cancelling).
  ~SyncInstanceEx() override;

  err::Error QuickQuit();
  err::Error Close(bool cancel);

  // Waits until the start-up thread has ended (tests).
  void waitInit();
  // True once both listeners run.
  bool listening();

  std::unique_ptr<sys::Watcher> watcher;
  std::unique_ptr<rfswatcher::CycleWatcher> rfsw;
  std::mutex initMutex;

 private:
  // Wakes the start-up thread's wait between first-pull attempts.
  std::condition_variable initCv_;
  friend std::pair<std::unique_ptr<SyncInstanceEx>, err::Error> RunInstance(Env env);
  void syncInitProcedure(bool isNew);

  std::thread initThread_;
  bool listening_ = false;  // guarded by initMutex
  bool shut_ = false;       // guarded by initMutex
};

// Opens the directory watcher, opens the instance and starts its start-up
// thread. On failure nothing of the instance stays open.
std::pair<std::unique_ptr<SyncInstanceEx>, err::Error> RunInstance(Env env);

}  // namespace se
