#include "daemon/se/instance.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "daemon/base/log/log.h"
#include "daemon/base/osl/osl.h"
#include "daemon/lfs/lfs.h"
#include "daemon/onexit/onexit.h"
#include "daemon/service/ios/metric.h"

namespace se {

namespace {

// The state tracker as the remote adapter's change sink.
class TrackerSink final : public RFSEvent {
 public:
  explicit TrackerSink(zstate::Instance* st) : st_(st) {}
  void OnPull(const std::vector<zse::PullEntry>& entries) override { st_->OnPull(entries); }

 private:
  zstate::Instance* st_;
};

// How much of the sync database is read through a map of the file; pages
// past it are read by calls, as without the map. Mapped pages once read count
// as the daemon's resident memory while the map lasts: the bound keeps that
// small (a folder of 100,000 files has a database of ~30 MiB) while a start
// of tens of thousands of entries still reads its base table through the map.
constexpr int64_t kSyncDbMapBytes = int64_t{16} << 20;

bool ignoreDot(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return !name.empty() && name[0] == '.';
}

}  // namespace

void LogExitReason(const std::string& why) {
  MLOG << why;
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
}

bool GetTransferInfo(zse::Controllable& c, TransferInfo& out) {
  auto* r = dynamic_cast<zse::TransferReader*>(&c);
  if (!r) return false;
  ios::MetricReader& m = r->Metric();
  out.Tag = m.Tag;
  out.Fsize = m.Fsize.load();
  out.Offset = m.Offset.load();
  out.Speed = m.Speed.load();
  return true;
}

std::pair<bool, err::Error> SyncInstance::Open(Env e) {
  auto [isNew, err] = init(std::move(e));
  if (err) {
    Close(true);
    return {false, err};
  }
  if (env.RFSWatchExp == 0) env.RFSWatchExp = 60'000'000'000;
  return {isNew, nullptr};
}

std::pair<bool, err::Error> SyncInstance::init(Env e) {
  env = std::move(e);
  if (env.WorkDir.empty()) env.WorkDir = env.SyncDir + "/.mivo";
  if (env.Dbfile.empty()) env.Dbfile = env.WorkDir + "/sync.db";
  if (!env.Ignore) env.Ignore = ignoreDot;
  MLOG << "Info: sync dir - " << env.SyncDir;
  MLOG << "Info: work dir - " << env.WorkDir;

  const std::string downloadDir = env.WorkDir + "/download";
  if (err::Error err = osl::PrivateDir(downloadDir)) {
    MLOG << "Mkdir " << downloadDir << " failed - " << err;
    return {false, err};
  }

  if (err::Error err = openSyncDb()) return {false, err};
  {
    auto [c, err] = zse::OpenConfig(db, zse::kDbSerial);
    if (err) {
      MLOG << "OpenConfig failed: " << err;
      return {false, err};
    }
    cfg = c;
  }

  rfs = std::make_shared<RFS>(env.FS, env.Chans);

  auto opened = zse::OpenBaseFS(db, [this](std::array<std::string, 2>& rootId) -> err::Error {
    auto [rid, err] = rfs->RootId();
    if (err) return err;
    rootId[0] = rid;
    rootId[1] = lfs::RootId;
    return nullptr;
  });
  if (opened.err) {
    MLOG << "OpenBFS failed: " << opened.err;
    return {false, opened.err};
  }
  bfs = opened.fs;
  const bool isNew = opened.isNew;
  if (isNew) zse::SetInitializingFlag(cfg);

  {
    auto [c, err] = sqlite::Open("");
    if (err) {
      MLOG << "OpenLocalFS failed: " << err;
      return {false, err};
    }
    connLocal = std::move(c);
  }
  dbLocal = std::make_shared<zse::Database>(connLocal.get());
  {
    auto [c, err] = zse::OpenConfig(dbLocal, zse::kDbSerial);
    if (err) {
      MLOG << "OpenLocalFS failed: " << err;
      return {false, err};
    }
    cfgLocal = c;
  }
  // The local model has a connection of its own: its transactions are
  // guarded by the model's lock, the push queue's by dbLocal's, and SQLite
  // keeps one transaction per connection. On one shared connection a model
  // change met the push queue's open transaction ("cannot start a
  // transaction within a transaction") and was lost, or its statements ran
  // inside the queue's transaction and went with its rollback.
  {
    auto [c, err] = sqlite::Open("");
    if (err) {
      MLOG << "OpenLocalFS failed: " << err;
      return {false, err};
    }
    connModel = std::move(c);
  }
  {
    auto [l, err] = OpenLocalFS(connModel.get(), env.SyncDir, downloadDir, bfs, env.Ignore);
    if (err) {
      MLOG << "OpenLocalFS failed: " << err;
      return {false, err};
    }
    fsLocal = std::shared_ptr<LocalFS>(std::move(l));
  }

  State = std::shared_ptr<zstate::Instance>(zstate::New(fsLocal->model(), zse::BFSInstance(bfs, zse::kModePull)));
  stateSink = std::make_unique<TrackerSink>(State.get());
  rfs->Event = stateSink.get();

  const int32_t workers = env.Chans ? env.Chans->Cap() : 0;

  if (err::Error err = openSyncer(zse::kModePull, workers)) return {false, err};

  if (!isNew) {
    auto [entries, err] = Pull->GetPullQ().GetEntries();
    if (!err && !entries.empty()) State->OnPull(entries);
  }

  if (err::Error err = openSyncer(zse::kModePush, workers)) return {false, err};
  Pull->SetSender(Push.get());
  return {isNew, nullptr};
}

err::Error SyncInstance::openSyncDb() {
  // One connection reads what decides whether the stored database is kept
  // and then goes on to serve it; it is opened again only when the database
  // is thrown away.
  for (int attempt = 0;; ++attempt) {
    // SQLite gives its journals the database file's mode.
    if (err::Error err = osl::PrivateFile(env.Dbfile)) {
      MLOG << "sqlite.Open failed: " << err << " " << env.Dbfile;
      return err;
    }
    auto [c, err] = sqlite::Open(env.Dbfile);
    if (err) {
      MLOG << "sqlite.Open failed: " << err << " " << env.Dbfile;
      return err;
    }
    conn = std::move(c);
    db = std::make_shared<zse::Database>(conn.get());
    // A database that cannot be read is kept: opening its key/value table
    // reports it.
    auto [keys, ke] = zse::ReadStoredKeys(db);
    const bool outdated = !ke && keys.Tables && keys.Serial < zse::kDbSerial;
    const bool initializing = !ke && !outdated && keys.Initializing;
    if (attempt > 0 || (!outdated && !initializing)) break;
    db.reset();
    conn->Close();
    conn.reset();
    if (outdated) {
      MLOG << "Sync: update sync database ...";
      ::unlink(env.Dbfile.c_str());
    } else if (::unlink(env.Dbfile.c_str()) != 0) {
      // A first full pull began and never finished: the database is built
      // anew.
      err::Error ue = err::New(std::string("remove ") + env.Dbfile + ": " + std::strerror(errno));
      MLOG << "Remove dbfile failed: " << ue;
      return ue;
    }
    // A journal left beside a deleted database would be replayed into the
    // new one.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((env.Dbfile + suffix).c_str());
  }
  // A downloaded file commits several times: without the log each commit
  // waits for the disk.
  if (err::Error err = conn->UseWriteAheadLog()) MLOG << "sqlite write-ahead log refused: " << err << " " << env.Dbfile;
  // Pages within the map's reach (kSyncDbMapBytes) are read through it
  // instead of a read call and a copy into the page cache each: a start reads
  // the whole base table. The file is on a file system that maps files
  // already (the log's index is a shared map); writes still go through the
  // log.
  auto [mapped, me] = db->Count("PRAGMA mmap_size=" + std::to_string(kSyncDbMapBytes));
  if (!me && mapped <= 0) me = err::New("the library maps no database file");
  if (me) MLOG << "sqlite memory map refused: " << me << " " << env.Dbfile;
  return nullptr;
}

err::Error SyncInstance::openSyncer(int32_t mode, int32_t workers) {
  const bool pull = mode == zse::kModePull;
  zse::Env ze;
  ze.BFS = zse::BFSInstance(bfs, mode);
  if (pull) {
    ze.FS = rfs;
    ze.FSDest = fsLocal;
  } else {
    ze.FS = fsLocal;
    ze.FSDest = rfs;
  }
  ze.Event = env.Event;
  ze.SyncMode = env.SyncMode;
  ze.WorkerCount = workers;
  ze.Tag = pull ? "[PULL]" : "[PUSH]";
  ze.WaitExp = env.WaitExp;
  ze.Metric = pull ? env.PullMetric : env.PushMetric;
  // The push side's moves on the service outdate what the pull side took
  // in of those entries before (the echo of the push side's own earlier
  // change would otherwise undo a local rename made after it). The pull
  // syncer is opened first and closed last.
  if (!pull) ze.Reverse = Pull.get();
  auto [s, err] = zse::Open(pull ? cfg : cfgLocal, std::move(ze));
  if (err) {
    MLOG << (pull ? "OpenPullSync" : "OpenPushSync") << " failed: " << err;
    return err;
  }
  s->SetTaskEvent(State);
  (pull ? Pull : Push) = std::move(s);
  return nullptr;
}

std::pair<int64_t, err::Error> SyncInstance::InitNew() {
  MLOG << "BFS is empty, build it now ...";
  return Pull->RunOneRound();
}

err::Error SyncInstance::ListenFSEv(sys::Watcher& watcher, bool atOnce) {
  MLOG << "ListenFSEv ...";
  zse::BFSInstance view(bfs, zse::kModePush);
  auto [ver, err] = fsLocal->Start(view);
  if (err) {
    MLOG << "lfs.Start failed: " << err;
    return err;
  }
  fsLocal->model().SetEvent(State.get());
  Push->SetVer(ver);
  Push->Start(0);
  zse::Syncer* push = Push.get();
  fsevh::Instance* h = fsLocal->OpenFSEvHandler(
      env.Ignore,
      [push]() -> std::pair<int64_t, err::Error> {
        if (err::Error e = push->Pull()) return {0, e};
        return {push->GetVer(), nullptr};
      },
      Push->GetVer(), atOnce);
  // Lost notifications leave the model behind the disk: the folder is
  // scanned and reconciled again, on the watcher's thread, between events.
  sys::WatcherCfg cfg;
  LocalFS* local = fsLocal.get();
  cfg.OnError = [local](const err::Error& e) {
    sys::logError(e);
    if (!e.Is(sys::EQueueOverflow()) && !e.Is(sys::EWatchLimit())) return;
    MLOG << "Watcher: change notifications were lost, scanning the sync folder again";
    if (err::Error re = local->Rescan()) MLOG << "Rescan failed: " << re;
  };
  watcher.Start([h](const sys::Event& ev) { h->Do(ev); }, &cfg);
  MLOG << "ListenFSEv OK!";
  return nullptr;
}

std::pair<std::unique_ptr<rfswatcher::CycleWatcher>, err::Error> SyncInstance::ListenRFSEv(int64_t count) {
  MLOG << "ListenRFSEv ...";
  Pull->Start(static_cast<int32_t>(count));
  zse::Syncer* pull = Pull.get();
  auto [w, err] = rfswatcher::OpenCycleWatcher(env.RFSWatchExp, [pull] { pull->Pull(); }, 1);
  if (err) {
    MLOG << "OpenCycleWatcher failed: " << err;
    return {nullptr, err};
  }
  MLOG << "ListenRFSEv OK!";
  return {std::move(w), nullptr};
}

void SyncInstance::closeCore(bool quick, bool cancel) {
  if (quick && bfs) {
    // Held until the process ends: no worker still running may change the
    // base table any more.
    bfsHold_ = std::unique_lock<std::mutex>(bfs->mutex());
  }
  // The change handler's debounce thread calls into the push syncer.
  if (fsLocal && fsLocal->handler()) fsLocal->handler()->Close();
  if (quick) {
    if (Push) Push->QuickQuit();
    if (Pull) Pull->QuickQuit();
    // The connection stays open, so its log stays behind: copied back and
    // cut now, the next start need not read through it. A worker still in
    // a transaction makes this report busy, and the log is left as it is.
    if (conn) {
      if (err::Error e = conn->TruncateLog(std::chrono::seconds(2))) MLOG << "Sync database log left: " << e;
    }
    // The syncers' threads may still run: leave the rest as it is; the
    // process ends.
    return;
  }
  if (Push) Push->Close(cancel);
  if (Pull) Pull->Close(cancel);
  if (fsLocal) {
    fsLocal->model().SetEvent(nullptr);
    fsLocal->Close();
  }
  cfg.Close();
  cfgLocal.Close();
  if (bfs) bfs->Close();
  Push.reset();
  Pull.reset();
  if (rfs) rfs->Event = nullptr;
  stateSink.reset();
  State.reset();
  fsLocal.reset();
  bfs.reset();
  dbLocal.reset();
  db.reset();
  if (connModel) connModel->Close();
  connModel.reset();
  if (connLocal) connLocal->Close();
  connLocal.reset();
  if (conn) conn->Close();
  conn.reset();
}

err::Error SyncInstance::QuickQuit() {
  closeCore(true, false);
  return nullptr;
}

err::Error SyncInstance::Close(bool cancel) {
  closeCore(false, cancel);
  return nullptr;
}

SyncInstanceEx::~SyncInstanceEx() { Close(true); }

void SyncInstanceEx::syncInitProcedure(bool isNew) {
  int64_t count = 0;
  // A failed first pull (the service unreachable or answering badly) is
  // tried again at the start-up retry's pace until it succeeds or the
  // instance is shut down.
  const auto retry = std::chrono::nanoseconds(env.RetryExp > 0 ? env.RetryExp : 60'000'000'000);
  while (isNew) {
    auto [n, e] = InitNew();
    if (!e) {
      zse::ClearInitializingFlag(cfg);
      count = n;
      break;
    }
    MLOG << "SyncEngine.InitNew failed: " << e;
    std::unique_lock lk(initMutex);
    if (shut_) return;  // shut down meanwhile: the pull was cut short
    if (env.FirstPull) env.FirstPull(e);
    if (initCv_.wait_for(lk, retry, [&] { return shut_; })) return;
  }
  if (env.FirstPull) env.FirstPull(nullptr);
  std::lock_guard lk(initMutex);
  if (!watcher || shut_) return;
  // Without its local side the folder would never upload while the state
  // reads normal: end the process instead, as a failed first pull does.
  // The local side's first collection comes at once only when the first
  // pull found nothing to do: the files it hands to the workers are still
  // being fetched when this returns, and what the local side collects must
  // not overtake them (a folder built again after an unclean end meets
  // exactly that). Otherwise it comes a period later, as on every start.
  if (err::Error e = ListenFSEv(*watcher, isNew && count == 0)) {
    LogExitReason("SyncEngine.ListenFSEv failed: " + e.Text());
    if (env.Exit) env.Exit(-1);
    return;
  }
  auto [w, e] = ListenRFSEv(count);
  if (e) {
    LogExitReason("SyncEngine.ListenRFSEv failed: " + e.Text());
    if (env.Exit) env.Exit(-1);
    return;
  }
  rfsw = std::move(w);
  listening_ = true;
}

void SyncInstanceEx::waitInit() {
  if (initThread_.joinable()) initThread_.join();
}

bool SyncInstanceEx::listening() {
  std::lock_guard lk(initMutex);
  return listening_;
}

err::Error SyncInstanceEx::QuickQuit() {
  // initMutex stays taken: no listener may start after this.
  initMutex.lock();
  shut_ = true;
  initCv_.notify_all();
  if (rfsw) rfsw->Close();
  rfsw.reset();
  if (watcher) watcher->Close();
  watcher.reset();
  SyncInstance::QuickQuit();
  return nullptr;
}

err::Error SyncInstanceEx::Close(bool cancel) {
  {
    std::lock_guard lk(initMutex);
    if (shut_) return nullptr;
    shut_ = true;
    initCv_.notify_all();
    if (rfsw) rfsw->Close();
    rfsw.reset();
    if (watcher) watcher->Close();
    watcher.reset();
  }
  // The change handler's debounce thread calls into the push syncer.
  if (fsLocal && fsLocal->handler()) fsLocal->handler()->Close();
  // Stopping the syncers ends a first full pull that still runs; the
  // start-up thread then finds the instance shut down.
  if (Push) Push->Close(cancel);
  if (Pull) Pull->Close(cancel);
  waitInit();
  SyncInstance::Close(cancel);
  return nullptr;
}

std::pair<std::unique_ptr<SyncInstanceEx>, err::Error> RunInstance(Env env) {
  auto [w, err] = sys::OpenWatcher(env.SyncDir);
  if (err) {
    MLOG << "sys.OpenWatcher failed: " << err;
    return {nullptr, err};
  }
  auto inst = std::make_unique<SyncInstanceEx>();
  inst->watcher = std::move(w);
  auto [isNew, oerr] = inst->Open(std::move(env));
  if (oerr) {
    // Nothing of a failed start stays open, the watcher included.
    inst->watcher->Close();
    inst->watcher.reset();
    {
      std::lock_guard lk(inst->initMutex);
      inst->shut_ = true;
    }
    return {nullptr, oerr};
  }
  SyncInstanceEx* p = inst.get();
  inst->initThread_ = std::thread([p, isNew] { onexit::Run([p, isNew] { p->syncInitProcedure(isNew); }); });
  return {std::move(inst), nullptr};
}

}  // namespace se
