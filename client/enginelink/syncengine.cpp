#include "client/enginelink/syncengine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>

#include "client/shell/shell.h"

wxDEFINE_EVENT(ENGINE_STATE_EVENT, wxThreadEvent);

namespace {

constexpr const char* kDaemonPidFile = "mivod.pid";
constexpr const char* kUpdaterPidFile = "mivoupd.pid";
constexpr const char* kUpdaterLogFile = "mivoupd.log";
// The daemon's standard error, emptied at each launch: what it says when it
// cannot start.
constexpr const char* kDaemonErrorFile = "mivod.err";
// How long a launched daemon or updater has to answer.
constexpr std::chrono::seconds kHelperStartWait{5};
// The pause before the poll restarts the daemon again after a failed
// restart: doubled after each failure, up to the last.
// How long a folder move waits for a stopped daemon to let go of its lock.
constexpr int kDaemonLockWaitMs = 10000;
constexpr int64_t kFirstRestartPause = 10, kLastRestartPause = 300;

// A web address the client may open: http or https.
bool IsWebAddress(const std::string& url) {
  auto lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

std::vector<std::string> SplitArgs(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string a;
  while (in >> a) out.push_back(a);
  return out;
}

}  // namespace

// ---- event thread ----

EngineEventThread::EngineEventThread(SyncEngine* engine, std::string socketName)
    : engine_(engine), client_(std::move(socketName)) {}

EngineEventThread::~EngineEventThread() { Stop(); }

bool EngineEventThread::Run() {
  try {
    thread_ = std::thread([this] { Entry(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void EngineEventThread::Cancel() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  client_.Cancel();
}

void EngineEventThread::Stop() {
  Cancel();
  if (thread_.joinable()) thread_.join();
}

void EngineEventThread::Entry() {
  RunEventLoop(engine_, &client_, [this](int ms) {
    std::unique_lock<std::mutex> g(lock_);
    return !wake_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop_; });
  });
}

namespace {
// Hands frames on to the dispatcher. The first frame on a connection is the
// daemon's answer to the subscription, sent once the subscriber is
// registered: from then on no event passes it by.
class SubscriptionMark : public cp::IEventHandler {
 public:
  SubscriptionMark(std::atomic<bool>& subscribed, SyncEngine* engine)
      : subscribed_(subscribed), dispatcher_(engine) {}
  ~SubscriptionMark() override { subscribed_ = false; }
  void OnEvent(int32_t type, const char* body) override {
    subscribed_ = true;
    dispatcher_.OnEvent(type, body);
  }

 private:
  std::atomic<bool>& subscribed_;
  cp::SyncEventDispatcher dispatcher_;
};
}  // namespace

void RunEventLoop(SyncEngine* engine, cp::Client* client, const std::function<bool(int ms)>& sleepUnlessStopped) {
  do {
    if (client->Connect()) {
      std::cout << "Successfully connected to Event Server. Waiting for events..." << std::endl;
      SubscriptionMark mark(engine->subscribed_, engine);
      client->ReadEvents(&mark);
    }
  } while (sleepUnlessStopped(1000));
}

// ---- the facade ----

SyncEngine::SyncEngine(std::string daemonSocket, std::string updaterSocket)
    : daemonChannel_(daemonSocket),
      updaterChannel_(std::move(updaterSocket)),
      daemonSocket_(std::move(daemonSocket)),
      folderMover_([](const wxString& from, const wxString& to) {
        return shell::MoveFolder(WideToUtf8(from), WideToUtf8(to));
      }),
      clock_([] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
      }) {}

SyncEngine::~SyncEngine() {
  Shutdown();
  if (eventThread_) eventThread_->Stop();
  eventThread_.reset();
  std::unique_ptr<AsyncThread> last;
  {
    std::lock_guard<std::mutex> g(asyncLock_);
    last = std::move(asyncThread_);
  }
  last.reset();  // waits for a running operation: its waits are cut short
  {
    std::lock_guard<std::mutex> g(pollLock_);
  }
  pollWake_.notify_all();
  if (pollThread_.joinable()) pollThread_.join();
  // Nothing this client started outlives it: a daemon or an updater still
  // running here was left by an operation the quit could not wait for.
  {
    std::lock_guard<std::recursive_mutex> g(processLock_);
    TerminateChild(&daemonProcess_);
    TerminateChild(&updaterProcess_);
  }
  state_ = STATE_UNKNOWN;
}

void SyncEngine::Shutdown() {
  closing_ = true;
  {
    std::lock_guard<std::mutex> g(sleepLock_);
  }
  sleepCv_.notify_all();
  {
    std::lock_guard<std::mutex> g(pollLock_);
  }
  pollWake_.notify_all();
  daemonChannel_.Cancel();
  updaterChannel_.Cancel();
  std::lock_guard<std::mutex> g(lock_);
  if (eventThread_) eventThread_->Cancel();
}

bool SyncEngine::Sleep(int ms) {
  std::unique_lock<std::mutex> g(sleepLock_);
  return !sleepCv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return closing_.load(); });
}

void SyncEngine::SetDaemonArgs(const wxString& args) {
  std::lock_guard<std::mutex> g(lock_);
  daemonArgs_ = args;
}

wxString SyncEngine::GetDaemonArgs() {
  std::lock_guard<std::mutex> g(lock_);
  return daemonArgs_;
}

void SyncEngine::SetProgramPaths(const ProgramPaths& paths) {
  std::lock_guard<std::mutex> g(lock_);
  programs_ = paths;
  programsSet_ = true;
}

ProgramPaths SyncEngine::Programs() {
  std::lock_guard<std::mutex> g(lock_);
  if (!programsSet_) {
    programs_ = DefaultProgramPaths();
    programsSet_ = true;
  }
  return programs_;
}

void SyncEngine::SetStateEventSink(wxEvtHandler* sink) {
  std::lock_guard<std::mutex> g(lock_);
  stateSink_ = sink;
  stateEventPending_ = false;
}

void SyncEngine::SetFolderMover(std::function<bool(const wxString&, const wxString&)> mover) {
  std::lock_guard<std::mutex> g(lock_);
  folderMover_ = std::move(mover);
}

void SyncEngine::SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

void SyncEngine::SetState(int32_t s) {
  int32_t old = state_.exchange(s);
  if (old == s) return;
  if (IEngineEventHandler* h = handler_) h->OnEngineStateChanged(old, s);
}

void SyncEngine::StoreUnlessTransitional(int32_t s) {
  int32_t cur = state_;
  // A transitional state belongs to its operation until the callback ends it,
  // and a pause owns the state until the resume: a reading begun before the
  // pause (a poll's, an event reaction's) is stale once it is there.
  while (cur < STATE_TRANSITIONAL) {
    if (paused_ || cur == s) return;
    if (state_.compare_exchange_weak(cur, s)) {
      if (IEngineEventHandler* h = handler_) h->OnEngineStateChanged(cur, s);
      return;
    }
  }
}

int32_t SyncEngine::QueryState() { return QueryStateOn(daemonChannel_); }

int32_t SyncEngine::QueryStateOn(CommandChannel& channel) {
  int32_t st = 0, s = 0;
  if (EngineSyncState(channel, &st, &s) != 0) return STATE_UNKNOWN;
  switch (s) {
    case api::se::kReady: return STATE_READY;
    case api::se::kSyncing: return STATE_SYNCING;
    case api::se::kInitializing: return STATE_INITIALIZING;
    case api::se::kUnauthorized: return STATE_UNAUTHORIZED;
    case api::se::kNetworkError: return STATE_NETWORK_ERROR;
    case api::se::kNotStarted: return STATE_NOT_STARTED;
    case api::se::kVersionTooOld: return STATE_VERSION_TOO_OLD;
    default: return STATE_UNKNOWN;
  }
}

bool SyncEngine::Start(IEngineEventHandler* handler) {
  handler_ = handler;
  paused_ = false;
  SetCommandTimeout(kRunningIoTimeoutMs);
  {
    // Under the engine lock: Shutdown may cancel it from another thread.
    std::lock_guard<std::mutex> g(lock_);
    if (!eventThread_ && !closing_) {
      eventThread_ = std::make_unique<EngineEventThread>(this, daemonSocket_);
      if (!eventThread_->Run()) eventThread_.reset();
    }
  }
  int32_t s = QueryState();
  if (s == STATE_UNKNOWN) return true;
  StoreUnlessTransitional(s);
  UpdateProgress();
  UpdateAccount();
  return true;
}

void SyncEngine::PollAsync(bool wantTasks) {
  {
    std::lock_guard<std::mutex> g(pollLock_);
    if (closing_) return;
    pollWanted_ = true;
    tasksWanted_ = wantTasks;
    if (!pollThread_.joinable()) {
      try {
        pollThread_ = std::thread([this] { PollLoop(); });
      } catch (const std::system_error&) {
        pollWanted_ = false;
        return;
      }
    }
  }
  pollWake_.notify_all();
}

void SyncEngine::PollLoop() {
  std::unique_lock<std::mutex> g(pollLock_);
  for (;;) {
    pollWake_.wait(g, [this] { return pollWanted_ || closing_; });
    if (closing_) return;
    pollWanted_ = false;
    bool wantTasks = tasksWanted_;
    g.unlock();
    Poll();
    if (wantTasks) {
      api::se::Tasks tasks;
      int32_t status = 0;
      if (EngineTasks(daemonChannel_, &status, &tasks) != 0) tasks = api::se::Tasks();
      std::lock_guard<std::mutex> e(lock_);
      tasks_ = std::move(tasks);
    }
    g.lock();
  }
}

api::se::Tasks SyncEngine::GetTasks() {
  std::lock_guard<std::mutex> g(lock_);
  return tasks_;
}

bool SyncEngine::DaemonNotRunning(wxString* reason) {
  std::lock_guard<std::mutex> g(lock_);
  if (reason) *reason = downReason_;
  return daemonDown_;
}

void SyncEngine::NoteDaemonDown(bool down, const std::string& reason) {
  std::lock_guard<std::mutex> g(lock_);
  daemonDown_ = down;
  // Its bytes are kept as names' are; the tray shows the stray ones escaped.
  downReason_ = down ? Utf8ToWide(reason) : wxString();
}

void SyncEngine::Poll() {
  if (paused_ || !pollEnabled_ || closing_) return;
  std::lock_guard<std::mutex> rounds(pollRoundLock_);
  int64_t now = clock_();
  // A clock that went back counts as due, for both polls.
  if (lastProgressPoll_ < 0 || now >= lastProgressPoll_ + 1 || now < lastProgressPoll_) {
    UpdateProgress();
    lastProgressPoll_ = now;
  }
  if (lastStatePoll_ >= 0 && now < lastStatePoll_ + 3 && now >= lastStatePoll_) return;
  int32_t s = QueryState();
  int32_t cur = state_;
  if (s != cur && cur < STATE_TRANSITIONAL) {
    StoreUnlessTransitional(s);
  } else if (cur == STATE_UNKNOWN && s == STATE_UNKNOWN && (nextRestart_ < 0 || now >= nextRestart_)) {
    // A daemon that does not come up is tried again after a growing pause;
    // meanwhile the tray shows that it is not running.
    if (RestartUnlessStopped()) {
      restartPause_ = 0;
      nextRestart_ = -1;
    } else {
      // Counted from the failed attempt's end: an attempt against a daemon
      // that never answers takes many seconds itself.
      restartPause_ = std::min(kLastRestartPause, restartPause_ > 0 ? restartPause_ * 2 : kFirstRestartPause);
      nextRestart_ = clock_() + restartPause_;
    }
  }
  if (s != STATE_UNKNOWN) {
    restartPause_ = 0;
    nextRestart_ = -1;
    if (DaemonNotRunning()) NoteDaemonDown(false, "");
  }
  lastStatePoll_ = now;
}

bool SyncEngine::RestartUnlessStopped() {
  std::lock_guard<std::recursive_mutex> g(processLock_);
  // A pause or another operation may have begun since the poll read the
  // state: the daemon is theirs now.
  if (paused_ || state_ >= STATE_TRANSITIONAL || closing_) return true;
  // A restart that held the lock meanwhile (the start-up's own) may have
  // brought the daemon up: it is asked again before it is replaced.
  int32_t s = QueryState();
  if (s != STATE_UNKNOWN) {
    StoreUnlessTransitional(s);
    NoteDaemonDown(false, "");
    return true;
  }
  return RestartDaemon() == kOpOk;
}

int32_t SyncEngine::UpdateAccount() {
  int32_t st = 0, s = 0;
  if (int32_t r = EngineSyncState(daemonChannel_, &st, &s)) return r;
  api::se::QuotaUsage q;
  double used = 0, quota = 0;
  if (EngineQuotaUsage(daemonChannel_, &st, &q) == 0) {
    quota = static_cast<double>(q.SpaceQuota);
    used = q.SpaceQuota > 0 ? static_cast<double>(q.SpaceUsage) * 100 / quota : 0;
  }
  std::string userEx, email, user, fullName, device;
  bool activated = false;
  bool haveEx = EngineAccountInfoEx(daemonChannel_, &st, &userEx, &email, &activated) == 0;
  if (EngineAccountInfo(daemonChannel_, &st, &user, &fullName, &device) != 0 && haveEx) user = userEx;
  std::vector<api::se::SyncPath> paths;
  EngineSyncPaths(daemonChannel_, &st, &paths);
  std::lock_guard<std::mutex> g(lock_);
  usedPercent_ = used;
  spaceQuota_ = quota;
  userName_ = Utf8ToWide(user);
  deviceName_ = Utf8ToWide(device);
  email_ = Utf8ToWide(email);
  activated_ = activated;
  syncPath_ = paths.empty() ? wxString() : Utf8ToWide(paths.front().Local);
  return 0;
}

int32_t SyncEngine::UpdateProgress() {
  int32_t st = 0, s = 0;
  if (int32_t r = EngineSyncState(daemonChannel_, &st, &s)) return r;
  api::se::Metric m;
  if (int32_t r = EngineMetric(daemonChannel_, &st, &m)) return r;
  // The snapshot is read and replaced under the engine lock, so that two
  // threads computing at once each see one consistent older reading.
  std::lock_guard<std::mutex> g(lock_);
  bool replace = false;
  progress_ = EstimateProgress(m, snapshot_, &replace);
  if (replace) snapshot_ = m;
  return 0;
}

void SyncEngine::GetAccountInfo(wxString* userName, wxString* email, wxString* deviceName, bool* activated) {
  std::lock_guard<std::mutex> g(lock_);
  if (userName) *userName = userName_;
  if (email) *email = email_;
  if (deviceName) *deviceName = deviceName_;
  if (activated) *activated = activated_;
}

wxString SyncEngine::GetSyncPath() {
  std::lock_guard<std::mutex> g(lock_);
  return syncPath_;
}

Progress SyncEngine::GetProgress() {
  std::lock_guard<std::mutex> g(lock_);
  return progress_;
}

void SyncEngine::GetQuota(double* usedPercent, double* spaceQuota) {
  std::lock_guard<std::mutex> g(lock_);
  if (usedPercent) *usedPercent = usedPercent_;
  if (spaceQuota) *spaceQuota = spaceQuota_;
}

bool SyncEngine::WaitStateChange(int32_t s) {
  for (int i = 0; i < 30; ++i) {
    if (state_ != s) return true;
    if (!Sleep(100)) break;
  }
  return state_ != s;
}

bool SyncEngine::WaitStateValue() {
  for (int i = 0; i < 50; ++i) {
    if (state_ == STATE_UNAUTHORIZED) return true;
    if (!Sleep(100)) break;
  }
  return state_ == STATE_UNAUTHORIZED;
}

void SyncEngine::AddRecent(const wxString& path) {
  std::lock_guard<std::mutex> g(lock_);
  recent_.erase(std::remove(recent_.begin(), recent_.end(), path), recent_.end());
  if (recent_.size() >= 10) recent_.pop_back();
  recent_.push_front(path);
}

void SyncEngine::RemoveRecent(const wxString& path) {
  std::lock_guard<std::mutex> g(lock_);
  recent_.erase(std::remove(recent_.begin(), recent_.end(), path), recent_.end());
}

std::deque<wxString> SyncEngine::GetRecent() {
  std::lock_guard<std::mutex> g(lock_);
  return recent_;
}

int32_t SyncEngine::GetUrl(const wxString& url, wxString* signedUrl) {
  std::string sent = WideToUtf8(url);
  std::string got;
  int32_t st = 0;
  if (EngineQuickOpen(daemonChannel_, &st, sent, &got) != 0) return kOpFailed;
  // Only an address the client asked for, with the sign-in appended.
  if (!IsWebAddress(got) || got.compare(0, sent.size(), sent) != 0) return kOpFailed;
  *signedUrl = Utf8ToWide(got);
  return kOpOk;
}

int32_t SyncEngine::MoveSyncPath(const wxString& newPath) {
  bool ok = RestartDaemonWithPath(newPath);
  if (ok) {
    UpdateProgress();
    UpdateAccount();
    std::lock_guard<std::mutex> g(lock_);
    syncPath_ = Utf8ToWide(shell::TrimSlashes(WideToUtf8(newPath)));
  }
  SetState(QueryState());
  return ok ? kOpOk : kOpFailed;
}

// ---- operations ----

int32_t SyncEngine::RunAsync(std::unique_ptr<IAsyncMethod> method, std::unique_ptr<IAsyncCallback> callback,
                             int32_t transitionalState) {
  std::unique_ptr<AsyncThread> last;
  {
    std::lock_guard<std::mutex> g(asyncLock_);
    if (starting_ || (asyncThread_ && asyncThread_->IsRunning())) return kAsyncBusy;
    starting_ = true;
    last = std::move(asyncThread_);
  }
  last.reset();  // the last operation has ended: this only joins it
  int32_t before = state_;
  // The transitional state is in place before the operation can end, so it
  // never replaces the operation's final state. The state handler runs
  // without the operation lock held.
  if (transitionalState != STATE_NONE) SetState(transitionalState);
  auto thread = std::make_unique<AsyncThread>(std::move(method), std::move(callback));
  bool ok = thread->Run();
  {
    std::lock_guard<std::mutex> g(asyncLock_);
    asyncThread_ = std::move(thread);
    starting_ = false;
  }
  if (!ok) {
    if (transitionalState != STATE_NONE) SetState(before);
    return kAsyncFailed;
  }
  return kAsyncStarted;
}

bool SyncEngine::IsBusy() {
  std::lock_guard<std::mutex> g(asyncLock_);
  return starting_ || (asyncThread_ && asyncThread_->IsRunning());
}

int32_t SyncEngine::StopAsync() {
  return RunAsync(std::make_unique<_AsyncStop>(this), DefaultAsyncCallback::Default(this), STATE_STOPPING);
}

int32_t SyncEngine::PauseAsync() {
  if (IsBusy()) return kAsyncBusy;
  bool was = paused_.exchange(true);
  int32_t r = RunAsync(std::make_unique<_AsyncStop>(this), DefaultAsyncCallback::Pause(this), STATE_PAUSING);
  if (r != kAsyncStarted) paused_ = was;
  return r;
}

int32_t SyncEngine::ResumeAsync() {
  return RunAsync(std::make_unique<_AsyncResume>(this), DefaultAsyncCallback::Default(this), STATE_RESUMING);
}

int32_t SyncEngine::SyncAsync(const wxString& remote, const wxString& local) {
  wxString folder = local.empty() ? GetSyncPath() : local;
  if (folder.empty()) return kAsyncFailed;
  return RunAsync(std::make_unique<_AsyncSync>(this, folder, remote), DefaultAsyncCallback::Default(this),
                  STATE_CHANGING_FOLDER);
}

int32_t SyncEngine::LoginAsync(const wxString& userName, const wxString& password, const wxString& deviceName) {
  return RunAsync(std::make_unique<_AsyncLogin>(this, userName, password, deviceName),
                  DefaultAsyncCallback::Default(this), STATE_LOGGING_IN);
}

int32_t SyncEngine::LogoutAsync() {
  return RunAsync(std::make_unique<_AsyncLogout>(this), DefaultAsyncCallback::Default(this), STATE_LOGGING_OUT);
}

int32_t SyncEngine::DoLogin(const wxString& userName, const wxString& password, const wxString& deviceName) {
  int32_t st = 0;
  int32_t r = EngineLogin(daemonChannel_, &st, WideToUtf8(userName), WideToUtf8(password), WideToUtf8(deviceName));
  if (r == 0) {
    UpdateProgress();
    UpdateAccount();
  }
  // Run as an operation, the sign-in's own state stays until its callback has
  // recorded the result: a caller that waits for the state to change reads
  // the result of this sign-in, not the one before.
  StoreUnlessTransitional(QueryState());
  return r == 0 ? kOpOk : kOpFailed;
}

int32_t SyncEngine::DoSync(const wxString& local, const wxString& remote) {
  int32_t st = 0;
  EngineUnsyncAll(daemonChannel_, &st);
  if (EngineSync(daemonChannel_, &st, WideToUtf8(remote), WideToUtf8(local)) != 0) return kOpFailed;
  {
    std::lock_guard<std::mutex> g(lock_);
    syncPath_ = local;
  }
  SetState(QueryState());
  return kOpOk;
}

int32_t SyncEngine::Logout() { return LogoutImpl(false); }

int32_t SyncEngine::LogoutImpl(bool fromEvent) {
  int32_t st = 0;
  int32_t r = EngineLogout(daemonChannel_, &st);
  {
    std::lock_guard<std::mutex> g(lock_);
    recent_.clear();
    userName_.clear();
    deviceName_.clear();
    syncPath_.clear();
  }
  int32_t s = QueryState();
  if (fromEvent) {
    StoreUnlessTransitional(s);
  } else {
    SetState(s);
  }
  return r == 0 ? kOpOk : kOpFailed;
}

int32_t SyncEngine::DoResume() {
  bool ok = StartDaemon();
  if (ok) {
    UpdateProgress();
    UpdateAccount();
  }
  paused_ = false;
  SetState(QueryState());
  return ok ? kOpOk : kOpFailed;
}

// ---- event reactions ----

void SyncEngine::OnStartSync() {
  StoreUnlessTransitional(QueryState());
  UpdateProgress();
}

void SyncEngine::OnFinishSync() {
  StoreUnlessTransitional(QueryState());
  UpdateProgress();
}

void SyncEngine::OnStartSyncFile(const api::se::StartSyncFileEvent&) {
  if (state_ != STATE_SYNCING) StoreUnlessTransitional(QueryState());
  std::lock_guard<std::mutex> g(lock_);
  if (progress_.remainingCount > 0) --progress_.remainingCount;
}

void SyncEngine::OnFinishSyncFile(const api::se::FinishSyncFileEvent& e) {
  if (e.Code == api::se::kCodeDone) AddRecent(Utf8ToWide(e.File));
  StoreUnlessTransitional(QueryState());
  std::lock_guard<std::mutex> g(lock_);
  if (progress_.processedCount < INT32_MAX) ++progress_.processedCount;
}

void SyncEngine::OnMkdir(const api::se::MkdirEvent&) {}

void SyncEngine::OnMove(const api::se::MoveEvent& e) {
  if (e.Code != api::se::kCodeDone) return;
  RemoveRecent(Utf8ToWide(e.From));
  AddRecent(Utf8ToWide(e.To));
}

void SyncEngine::OnDelete(const api::se::DeleteEvent& e) {
  if (e.Code == api::se::kCodeDone) RemoveRecent(Utf8ToWide(e.Path));
}

void SyncEngine::OnState(int32_t s) {
  switch (s) {
    case api::se::kSyncing:
      UpdateProgress();
      UpdateAccount();
      StoreUnlessTransitional(QueryState());
      break;
    case api::se::kUnauthorized:
      QueueStateEvent();
      break;
    case api::se::kNotStarted:
      // While the main frame has not handled the last one, a repeat neither
      // signs out again nor queues another event.
      if (StateEventPending()) break;
      LogoutImpl(true);
      QueueStateEvent();
      break;
    default:
      break;
  }
}

void SyncEngine::QueueStateEvent() {
  std::lock_guard<std::mutex> g(lock_);
  if (!stateSink_ || stateEventPending_ || closing_) return;
  stateEventPending_ = true;
  wxQueueEvent(stateSink_, new wxThreadEvent(ENGINE_STATE_EVENT, -1));
}

bool SyncEngine::StateEventPending() {
  std::lock_guard<std::mutex> g(lock_);
  return stateEventPending_;
}

void SyncEngine::StateEventHandled() {
  std::lock_guard<std::mutex> g(lock_);
  stateEventPending_ = false;
}

// ---- process control ----

bool SyncEngine::StartDaemon(const std::vector<std::string>& extra) {
  std::lock_guard<std::recursive_mutex> g(processLock_);
  // Nothing is restarted once the client quits: the quit's own stop ends
  // the daemon.
  if (closing_) return false;
  StopDaemon();
  std::vector<std::string> args = SplitArgs(WideToUtf8(GetDaemonArgs()));
  args.insert(args.end(), extra.begin(), extra.end());
  ProgramPaths p = Programs();
  std::string error;
  pid_t pid = LaunchProcess(args, "", p.daemon, p.stateDir, &daemonProcess_, &error, kDaemonErrorFile);
  if (pid == 0) {
    std::cerr << error << std::endl;
    NoteDaemonDown(true, error);
    return false;
  }
  if (!WritePidFile(pid, p.stateDir, kDaemonPidFile))
    std::cerr << "Cannot write " << kDaemonPidFile << ": " << std::strerror(errno) << std::endl;
  // The daemon has a few seconds to answer; one that has ended already is
  // not waited for.
  auto deadline = std::chrono::steady_clock::now() + kHelperStartWait;
  int32_t s = QueryState();
  while (s == STATE_UNKNOWN && ChildRunning(&daemonProcess_) && std::chrono::steady_clock::now() < deadline) {
    if (!Sleep(100)) break;
    s = QueryState();
  }
  if (s != STATE_UNKNOWN) {
    NoteDaemonDown(false, "");
    return true;
  }
  NoteDaemonDown(true, ChildRunning(&daemonProcess_) ? std::string() : LastLine(p.stateDir, kDaemonErrorFile));
  return false;
}

bool SyncEngine::StopDaemon() {
  std::lock_guard<std::recursive_mutex> g(processLock_);
  // The stop talks to the daemon on a connection of its own: no request of
  // another thread holds it up, and it still works once Shutdown has
  // cancelled the engine's channels.
  CommandChannel channel(daemonChannel_.name);
  // The quit and the wait for the daemon to let go of its socket get the
  // time a launched daemon has to answer, however slowly it answers, and
  // its requests are cut at that time: the lock held here is the one a
  // pause, the quit and the restarts wait for. A daemon that takes the quit
  // closes its records and its socket well within it; one that still
  // answers then is stuck on something and is made to end, by SIGTERM
  // first, which it takes as its quit.
  const auto deadline = std::chrono::steady_clock::now() + kHelperStartWait;
  channel.latest = deadline;
  int32_t st = 0;
  // A daemon that does not take the quit is not asked anything more.
  bool asked = EngineQuit(channel, &st) == 0;
  bool answering = asked && QueryStateOn(channel) != STATE_UNKNOWN;
  while (answering && std::chrono::steady_clock::now() < deadline) {
    if (!Sleep(100)) break;
    answering = QueryStateOn(channel) != STATE_UNKNOWN;
  }
  // A query the deadline cut short saw no daemon let go.
  bool letGo = asked && !answering && std::chrono::steady_clock::now() < deadline;
  ProgramPaths p = Programs();
  pid_t pid = ReadPidFile(p.stateDir, kDaemonPidFile);
  // The pid file may name another process, or nothing when it could not be
  // written: the child this client started is ended all the same.
  bool ours = ChildRunning(&daemonProcess_);
  if (!ours && (pid == 0 || !ProcessExists(pid))) return true;
  // A daemon that took the quit and has let go of its socket is ending by
  // itself; it is given a moment to close its files before it is made to
  // end.
  if (letGo) WaitChildExit(&daemonProcess_, kQuitGraceMs);
  TerminateChild(&daemonProcess_);
  return true;
}

bool SyncEngine::StartUpdater() {
  {
    std::lock_guard<std::recursive_mutex> g(processLock_);
    // An updater of ours that runs but did not answer is ended first: its
    // record is never overwritten while it runs.
    if (ChildRunning(&updaterProcess_)) StopUpdater();
    if (closing_) return false;
    ProgramPaths p = Programs();
    std::string error;
    pid_t pid = LaunchProcess({}, kUpdaterLogFile, p.updater, p.stateDir, &updaterProcess_, &error);
    if (pid == 0) {
      std::cerr << error << std::endl;
      return false;
    }
    if (!WritePidFile(pid, p.stateDir, kUpdaterPidFile))
      std::cerr << "Cannot write " << kUpdaterPidFile << ": " << std::strerror(errno) << std::endl;
  }
  // The wait for its answer holds no lock: a pause, the quit and the
  // daemon's restarts go on meanwhile, and a stop that ends the updater
  // ends the wait. It has the daemon's time to answer; a query that does
  // not return (an updater that takes connections and never answers) counts
  // against that time, so the wait ends within that time and one query.
  auto deadline = std::chrono::steady_clock::now() + kHelperStartWait;
  for (bool first = true;; first = false) {
    if (!first && !Sleep(100)) return false;
    int32_t st = 0, s = -1;
    UpdaterState(updaterChannel_, &st, &s);
    if (s != -1) return true;
    if (std::chrono::steady_clock::now() >= deadline || !UpdaterRunning()) return false;
  }
}

bool SyncEngine::UpdaterRunning() {
  std::lock_guard<std::recursive_mutex> g(processLock_);
  return ChildRunning(&updaterProcess_);
}

bool SyncEngine::StopUpdater() {
  std::lock_guard<std::recursive_mutex> g(processLock_);
  // On a connection of its own, as the daemon's stop.
  CommandChannel channel(updaterChannel_.name);
  int32_t st = 0;
  bool asked = UpdaterQuit(channel, &st) == 0;
  ProgramPaths p = Programs();
  pid_t pid = ReadPidFile(p.stateDir, kUpdaterPidFile);
  bool ours = ChildRunning(&updaterProcess_);
  if (!ours && (pid == 0 || !ProcessExists(pid))) return false;
  // One that took the quit is given a moment to end by itself.
  if (asked) WaitChildExit(&updaterProcess_, kQuitGraceMs);
  TerminateChild(&updaterProcess_);
  return true;
}

int32_t SyncEngine::RestartDaemon() {
  bool ok;
  {
    // The reading is stored before a stop can run: a pause (or another
    // operation) begun meanwhile keeps its own state, and its stop comes
    // after this start.
    std::lock_guard<std::recursive_mutex> g(processLock_);
    ok = StartDaemon();
    StoreUnlessTransitional(QueryState());
  }
  if (!ok) return kOpFailed;
  UpdateProgress();
  UpdateAccount();
  return kOpOk;
}

int32_t SyncEngine::RestartDaemonUnlessPaused() {
  std::lock_guard<std::recursive_mutex> g(processLock_);
  // A pause that has begun (or ended) owns the daemon: nothing is started
  // over it, and its state stays.
  if (paused_ || closing_) return kOpOk;
  return RestartDaemon();
}

bool SyncEngine::RestartDaemonWithPath(const wxString& newPath) {
  wxString path = Utf8ToWide(shell::TrimSlashes(WideToUtf8(newPath)));
  std::lock_guard<std::recursive_mutex> proc(processLock_);
  StopDaemon();
  // A daemon this client did not start may still be closing the folder after
  // it let go of its socket: nothing is moved until its lock is free.
  if (!WaitDaemonLockFree(kDaemonLockWaitMs)) return false;
  std::function<bool(const wxString&, const wxString&)> mover;
  {
    std::lock_guard<std::mutex> g(lock_);
    mover = folderMover_;
  }
  if (!mover || !mover(GetSyncPath(), path)) return false;
  // The folder is an argv element of its own: no quoting, whatever it holds.
  return StartDaemon({"-s", WideToUtf8(path)});
}

bool SyncEngine::EnsureUpdater() {
  int32_t st = 0, s = -1;
  if (UpdaterState(updaterChannel_, &st, &s) == 0) return true;
  return StartUpdater();
}

bool SyncEngine::CheckUpdate(wxString* serverVersion, wxString* text, const wxString& channelName) {
  bool ok = false;
  if (EnsureUpdater()) {
    int32_t st = 0;
    std::string version, errorText;
    if (UpdaterCheckVersion(updaterChannel_, &st, shell::GetOsFamilyName(), "x86", WideToUtf8(channelName), "", &version,
                            &errorText) == 0) {
      *serverVersion = Utf8ToWide(version);
      text->clear();
      ok = true;
    }
  }
  return ok;
}

bool SyncEngine::DownloadUpdate(const wxString& installerPath, const wxString& channelName,
                                const wxString& serverVersion, const std::atomic<bool>* cancel) {
  bool ok = false;
  if (EnsureUpdater()) {
    int32_t st = 0, s = -1;
    int32_t r = UpdaterStartUpdate(updaterChannel_, &st, shell::GetOsFamilyName(), "x86", "", WideToUtf8(channelName),
                                   WideToUtf8(serverVersion), WideToUtf8(installerPath));
    bool answered = UpdaterState(updaterChannel_, &st, &s) == 0;
    auto cancelled = [cancel] { return cancel && cancel->load(); };
    for (int n = 0; r == 0 && answered && s == kUpdaterDownloading && n < 14400 && !cancelled(); ++n) {
      // The second between two polls is waited in steps, so that a cancel
      // is seen at once.
      bool stopped = false;
      for (int step = 0; step < 10 && !cancelled(); ++step) {
        if (!Sleep(100)) {
          stopped = true;
          break;
        }
      }
      if (stopped || cancelled()) break;
      answered = UpdaterState(updaterChannel_, &st, &s) == 0;
    }
    // A refused start is a failure, whatever an earlier download left the
    // updater's state at. The updater has no command to give a download up:
    // a cancelled one ends with the updater.
    if (cancelled()) {
      StopUpdater();
      s = -1;
    }
    ok = r == 0 && s == kUpdaterDownloaded;
  }
  return ok;
}

bool SyncEngine::InstallUpdate(const wxString& installerPath) {
  bool ok = false;
  if (EnsureUpdater()) {
    int32_t st = 0;
    ok = UpdaterInstall(updaterChannel_, &st, WideToUtf8(installerPath)) == 0;
  }
  return ok;
}
