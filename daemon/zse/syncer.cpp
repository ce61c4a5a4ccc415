/*
 * Runs a sync loop over a queue of pulled entries. Open fills every unset Env field with a default
 * and builds the PullQueue. Start spawns a thread that drains pending entries through Exec and
 * ExecOnce, running each task under the base table's mutex, then sleeps until woken or WaitExp
 * elapses. Pull and the folder callbacks wake the loop only when the queue's generation changed.
 * Sending and Sent keep counted keys so pulled entries echoing our own sends can be spotted. Close
 * stops the parts in order and joins the loop, while QuickQuit abandons them to threads still
 * blocked.
 */
#include "daemon/zse/syncer.h"

#include <chrono>

#include "daemon/base/cc/cc.h"
#include "daemon/base/cc/fold.h"
#include "daemon/base/io/io.h"
#include "daemon/base/log/log.h"
#include "daemon/onexit/onexit.h"
#include "daemon/service/ios/errors.h"
#include "daemon/zse/fault.h"

namespace zse {

// Ignores its argument and returns 3; Open installs it when Env has no SyncMode.
int32_t defaultSyncMode(const std::string&) { return 3; }

namespace {
// Transfers' ends recorded in one commit at most: bounds how long the base
// table's mutex is held for them.
constexpr size_t kEndsPerCommit = 64;
// How long the recorder gathers ends for one commit: a commit and its hold
// of the base table's mutex are shared by the transfers that end meanwhile,
// where one commit per end would keep the run loop waiting for the mutex;
// each end and its events come at most this much later.
constexpr auto kEndsGather = std::chrono::milliseconds(5);
}  // namespace

// Returns a null Syncer with the queue's error if opening fails; otherwise later code calls
// through the defaulted Env fields without null checks.
std::pair<std::unique_ptr<Syncer>, err::Error> Open(Config cfg, Env env) {
  auto [pq, e] = OpenPullQueue(std::move(cfg), env.Metric.get());
  if (e) return {nullptr, e};
  pq->SetTag(env.Tag);
  if (!env.Metric) env.Metric = std::make_shared<Metric>();
  if (!env.TaskEvt) env.TaskEvt = std::make_shared<TaskEventHandler>();
  if (!env.SyncMode) env.SyncMode = defaultSyncMode;
  if (!env.Event) env.Event = std::make_shared<SyncEventHandler>();
  // 1'000'000'000 ns is one second; the value is both the loop's idle wait in waitNextPass and the
  // queue's retry delay.
  if (env.WaitExp == 0) env.WaitExp = 1'000'000'000;
  // The 5 ms default becomes 5'000'000 ns, the unit the batcher is built with.
  if (env.EndsGather <= 0) env.EndsGather = std::chrono::nanoseconds(kEndsGather).count();
  if (env.Clock == nullptr) env.Clock = &cc::time::System();
  pq->SetRetryDelay(*env.Clock, env.WaitExp);
  if (!env.Canceled) env.Canceled = ios::EIoCanceled();
  if (!env.Unresumable) env.Unresumable = ios::EIoUnresumable();
  if (!env.NewReader) {
    env.NewReader = [](io::ReadSeeker& body, int64_t size, const std::string& tag) {
      return std::make_shared<TransferReader>(body, size, tag);
    };
  }
  std::unique_ptr<Syncer> s(new Syncer(std::move(pq), std::move(env)));
  return {std::move(s), nullptr};
}

Syncer::Syncer(std::unique_ptr<PullQueue> pq, Env env)
    : pq_(std::move(pq)),
      runner_(NewRunner(env.WorkerCount, env.TaskChanSize)),
      env_(std::move(env)),
      taskEv_(env_.TaskEvt) {
  // Ends are handed to recordEnds in batches of at most 64, or whatever gathered within
  // EndsGather.
  ends_ = std::make_unique<Batcher<Ending>>(kEndsPerCommit, [this](std::vector<Ending>& b) { recordEnds(b); },
                                            std::chrono::nanoseconds(env_.EndsGather));
  runner_->SetTag(env_.Tag);
  pq_->SetEvent(this);
}

Syncer::~Syncer() {
  if (quickQuit_) {
    // Threads stay blocked on the locks QuickQuit took: leave everything
    // they use alive until the process ends.
    if (loop_.joinable()) loop_.detach();
    ends_->Detach();
    (void)ends_.release();
    (void)runner_.release();
    (void)pq_.release();
    return;
  }
  // Passing true cancels tasks still running rather than letting them finish.
  Close(true);
}

std::shared_ptr<TaskEvent> Syncer::taskEvent() {
  std::lock_guard lk(taskEvMu_);
  return taskEv_;
}

void Syncer::SetTaskEvent(std::shared_ptr<TaskEvent> ev) {
  std::lock_guard lk(taskEvMu_);
  // A null event restores a default handler, so taskEvent() never returns null.
  taskEv_ = ev ? std::move(ev) : std::make_shared<TaskEventHandler>();
}

void Syncer::OnFinish(int32_t mode, const PullEntry& e, const err::Error& err) {
  if (e.Type == kTypeFile) {
    env_.Metric->ProcessFile(e.Fsize);
  } else {
    env_.Metric->ProcessOther();
  }
  taskEvent()->OnFinish(mode, e, err);
  // Wakes the loop so it rechecks the queue now instead of after WaitExp.
  wake();
}

void Syncer::OnError(int32_t mode, const PullEntry& e, int32_t code, const err::Error& err) {
  taskEvent()->OnError(mode, e, code, err);
}

err::Error Syncer::Start(int32_t initialCount) {
  std::lock_guard lk(loopMu_);
  // Start works once; after Close has reset runner_ it fails with EINVAL.
  if (started_ || !runner_) return cc::Errno(EINVAL);
  started_ = true;
  loop_ = std::thread([this, initialCount] { onexit::Run([&] { loop(initialCount); }); });
  return nullptr;
}

bool Syncer::waitNextPass() {
  std::unique_lock lk(loopMu_);
  // Returns after WaitExp or on a wake or stop; clearing woken_ makes any number of wakes during
  // one pass cost one extra pass.
  loopCv_.wait_for(lk, std::chrono::nanoseconds(env_.WaitExp), [&] { return stopping_ || woken_; });
  woken_ = false;
  return true;
}

void Syncer::wake() {
  std::lock_guard lk(loopMu_);
  woken_ = true;
  loopCv_.notify_all();
}

// total counts entries run since the last OnFinishSync; Eof from Exec ends the loop and sets
// loopDone_, which Close waits for, while any other error goes to Fault.
void Syncer::loop(int64_t total) {
  const std::string& tag = env_.Tag;
  MLOG << tag << " SyncLoop started: " << total;
  for (;;) {
    auto [n, e] = Exec();
    if (e == io::Eof()) {
      MLOG << tag << " SyncLoop finished!";
      std::lock_guard lk(loopMu_);
      loopDone_ = true;
      loopCv_.notify_all();
      return;
    }
    if (e) {
      MLOG << tag << " Syncer.Exec failed: " << e;
      Fault("Syncer.Exec failed: " + e.Text());
    }
    total += n;
    auto [processing, pe] = pq_->ProcessingCount();
    if (pe) {
      MLOG << tag << " GetProcessingCount failed: " << pe;
      Fault("GetProcessingCount failed: " + pe.Text());
    }
    // Checks run only when nothing is processing; with rows left and none pending, only parked
    // rows remain.
    if (processing == 0) {
      auto [rows, ce] = pq_->pdb().Count();
      if (ce) {
        MLOG << tag << " GetTaskCount failed: " << ce;
        Fault("GetTaskCount failed: " + ce.Text());
      }
      if (rows > 0) {
        // Parked rows wait for their parent while anything else may still
        // make it; they are dropped once nothing but them is left.
        auto [pending, pce] = pq_->pdb().PendingCount();
        if (!pce && pending == 0) SkipParked();
      } else if (total > 0) {
        MLOG << tag << " OnFinishSync";
        env_.Event->OnFinishSync(Mode());
        // Resetting total keeps an idle, empty queue from reporting OnFinishSync on every pass.
        total = 0;
      }
    }
    waitNextPass();
  }
}

// OnStartSync fires only for the first non-empty count in a call. Example: 3 pending, and a Pull
// during them bumps the generation and adds 2; the loop runs again and returns count 5.
std::pair<int64_t, err::Error> Syncer::Exec() {
  int64_t count = 0;
  for (;;) {
    uint64_t gen = pq_->Generation();
    auto [n, e] = pq_->PendingCount();
    if (e) return {count, e};
    if (n == 0) return {count, nullptr};
    if (count == 0) {
      MLOG << env_.Tag << " OnStartSyncFile";
      env_.Event->OnStartSync(Mode());
    }
    count += n;
    for (int64_t i = 0; i < n; i++) {
      auto [code, xe] = ExecOnce();
      // Pick returning Eof surfaces as kResultFailed, ending Exec and so the loop.
      if (code == kResultFailed) return {count, xe};
      // Done means nothing can be picked now, though rows were counted pending.
      if (xe == sqlite::Done()) break;
    }
    // Entries that failed for now wait until they are due again; only new work
    // (a pull, parked rows set free) brings this pass round again.
    if (pq_->Generation() == gen) return {count, nullptr};
  }
}

std::pair<int32_t, err::Error> Syncer::ExecOnce() {
  PullEntry e;
  err::Error pe = pq_->Pick(e);
  if (pe == io::Eof()) return {kResultFailed, pe};
  if (pe == sqlite::Done()) return {kResultRetry, pe};
  if (pe) {
    MLOG << env_.Tag << " Pick failed: " << pe;
    Fault("Pick failed: " + pe.Text());
  }
  MLOG << env_.Tag << " Pick " << e.Type << " " << e.Id << " " << e.Name;
  std::pair<int32_t, err::Error> r;
  {
    // The task runs with the base table's mutex held; it is released before Finish.
    std::unique_lock blk(env_.BFS.mutex());
    r = execTask(e, blk);
  }
  pq_->Finish(Mode(), e, r.first, r.second);
  return r;
}

void Syncer::MovedOnSource(const std::string& id, int64_t takenVer) {
  // Keeps the highest taken version per id; a new id starts at zero.
  int64_t& v = movedOnSource_[id];
  v = std::max(v, takenVer);
}

std::string Syncer::SendKeyOfId(const std::string& id) { return "i/" + id; }

std::string Syncer::SendKeyOfName(const std::string& pid, const std::string& name) {
  // Names are case-folded, so names differing only in case share one key under the same parent.
  return "n/" + pid + "/" + cc::FoldCase(name);
}

void Syncer::Sending(const std::vector<std::string>& keys) {
  std::lock_guard lk(sendsMu_);
  // Counted: a key sent twice stays until Sent has been called for it twice.
  for (const std::string& k : keys) ++sends_[k];
}

void Syncer::Sent(const std::vector<std::string>& keys) {
  std::lock_guard lk(sendsMu_);
  for (const std::string& k : keys) {
    auto it = sends_.find(k);
    if (it != sends_.end() && --it->second <= 0) sends_.erase(it);
  }
}

bool Syncer::echoOfSend(const PullEntry& e) {
  std::lock_guard lk(sendsMu_);
  if (sends_.empty()) return false;
  // A pulled entry matches a send by its id or by its parent and name.
  return sends_.count(SendKeyOfId(e.Id)) > 0 || sends_.count(SendKeyOfName(e.Pid, e.Name)) > 0;
}

err::Error Syncer::Pull() {
  const uint64_t gen = pq_->Generation();
  err::Error e = pq_->Pull(
      *env_.FS, [this](const PullEntry& e) { tasks_.Cancel(e.Id); }, env_.Metric.get());
  if (pq_->Generation() != gen) wake();
  // listings_ counts successful pulls only.
  if (!e) listings_++;
  return e;
}

void Syncer::FolderPaired() {
  const uint64_t gen = pq_->Generation();
  pq_->ResetNaturalErrors();
  if (pq_->Generation() != gen) wake();
}

void Syncer::FolderMade(const std::string& id) {
  const uint64_t gen = pq_->Generation();
  pq_->RestoreDropped(id);
  if (pq_->Generation() != gen) wake();
}

bool Syncer::Empty() {
  std::lock_guard lk(pq_->mutex());
  auto [n, e] = pq_->pdb().Count();
  // A count error reads as not empty.
  return !e && n == 0;
}

bool Syncer::Queued(const std::string& id) {
  std::lock_guard lk(pq_->mutex());
  auto [has, e] = pq_->pdb().Has(id);
  // A lookup error reads as queued.
  return has || e;
}

bool Syncer::QueuedParent(const std::string& id, std::string& pid) {
  // A row of an entry moved since is most likely older than that move, and
  // skipped as such when picked.
  if (movedOnSource_.count(id) > 0) return false;
  std::lock_guard lk(pq_->mutex());
  auto [has, e] = pq_->pdb().LiveParent(id, pid);
  return has && !e;
}

std::pair<int64_t, err::Error> Syncer::RunOneRound() {
  if (err::Error e = Pull()) return {0, e};
  return Exec();
}

void Syncer::SetVer(int64_t v) {
  pq_->SetBaseVer(v);
  // The queue takes the new base version even if storing it fails; the failure is only logged.
  if (err::Error e = pq_->cfg().Put("bv", v)) {
    MLOG << "Config.Put failed: " << e;
  } else {
    MLOG << "cfg.Put bv = " << v;
  }
}

Syncer::TaskList Syncer::GetTasks() {
  TaskList l;
  // Takes the queue mutex before the tasks mutex.
  std::lock_guard qlk(pq_->mutex());
  {
    std::lock_guard tlk(tasks_.mutex());
    l.tasks = tasks_.getAll();
  }
  auto [n, e] = pq_->pdb().Count();
  l.rows = n;
  l.err = e;
  return l;
}

err::Error Syncer::Close(bool cancel) {
  if (!runner_ || quickQuit_) return nullptr;
  const std::string& tag = env_.Tag;
  MLOG << tag << " Syncer terminating ...";
  // Exit flags go up first so no new work is picked or started while tasks drain.
  pq_->SetExitFlag();
  runner_->SetExitFlag();
  if (cancel) tasks_.CancelAll();
  MLOG << tag << " Waiting tasks to be finished ...";
  runner_->Wait();
  // The batcher stops only after the runner's tasks are done, so no task records an end after it.
  ends_->Stop();
  bool started;
  {
    std::lock_guard lk(loopMu_);
    started = started_;
    stopping_ = true;
    loopCv_.notify_all();
  }
  if (started) {
    MLOG << tag << " Waiting syncLoop to exit ...";
    {
      std::unique_lock lk(loopMu_);
      // Waits for loopDone_, which the loop sets only on Eof from Exec, before joining the thread.
      loopCv_.wait(lk, [&] { return loopDone_; });
    }
    loop_.join();
  }
  pq_->Close();
  // A null runner_ makes later Close, QuickQuit and Start return early.
  runner_.reset();
  MLOG << tag << " Syncer terminated!";
  return nullptr;
}

err::Error Syncer::QuickQuit() {
  if (!runner_ || quickQuit_) return nullptr;
  const std::string& tag = env_.Tag;
  MLOG << tag << " Syncer terminating ...";
  // Nothing is waited for; the destructor sees quickQuit_ and leaks the parts instead of closing
  // them.
  quickQuit_ = true;
  pq_->QuickQuit();
  runner_->SetExitFlag();
  tasks_.QuickQuit();
  MLOG << tag << " Syncer terminated!";
  return nullptr;
}

}  // namespace zse
