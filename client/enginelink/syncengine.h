// SyncEngine: the client's one view of the daemon. Windows use it (and the
// asynchronous operations it starts) and never a socket or a frame.
//
// Threads: the GUI thread (polls, dialogs, menus), the event thread (event
// reactions), the operation thread (one operation at a time) and short
// workers of the tray. `lock_` (the engine lock) guards the strings, the
// recent list, the quota and progress numbers, the daemon arguments, the
// progress snapshot and the event thread's pointer; it is never held while
// a command runs. The state, the paused and polling flags are atomics. The command channels have their own
// locks. Lock order: a channel's lock and the engine lock are never held
// together.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "client/enginelink/async.h"
#include "client/enginelink/channel.h"
#include "client/enginelink/commands.h"
#include "client/enginelink/events.h"
#include "client/enginelink/process.h"
#include "client/enginelink/progress.h"
#include "client/enginelink/text.h"

// Client UI states.
constexpr int32_t STATE_UNKNOWN = -2;          // daemon unreachable, or a state this client does not know
constexpr int32_t STATE_NETWORK_ERROR = -1;
constexpr int32_t STATE_NOT_STARTED = 0;       // signed in, no sync folder running
constexpr int32_t STATE_READY = 1;
constexpr int32_t STATE_SYNCING = 2;
constexpr int32_t STATE_PAUSED = 3;
constexpr int32_t STATE_UNAUTHORIZED = 4;      // sign-in needed
constexpr int32_t STATE_VERSION_TOO_OLD = 5;
constexpr int32_t STATE_INITIALIZING = 6;
// Values from 1000 up are transitional: while one is stored, polls and event
// reactions leave it alone; the operation's callback sets the final state.
constexpr int32_t STATE_TRANSITIONAL = 1000;
constexpr int32_t STATE_STARTING = 1001;       // never stored
constexpr int32_t STATE_STOPPING = 1002;
constexpr int32_t STATE_CHANGING_FOLDER = 1003;
constexpr int32_t STATE_PAUSING = 1005;
constexpr int32_t STATE_RESUMING = 1006;
constexpr int32_t STATE_LOGGING_OUT = 1007;
constexpr int32_t STATE_LOGGING_IN = 1008;
constexpr int32_t STATE_UPDATING = 1012;       // 1012 to 1014, never stored
constexpr int32_t STATE_NONE = kStateNone;     // not a state: the callbacks' sentinel

// Queued (as a wxThreadEvent, id -1, no payload) to the sink set with
// SyncEngine::SetStateEventSink when the daemon reports that a sign-in is
// needed (or it signed out).
wxDECLARE_EVENT(ENGINE_STATE_EVENT, wxThreadEvent);


class IEngineEventHandler {
 public:
  virtual ~IEngineEventHandler() = default;
  // Called on whatever thread stored the state.
  virtual void OnEngineStateChanged(int32_t oldState, int32_t newState) = 0;
};

class SyncEngine;

// Keeps the event subscription alive for the engine's life: connects,
// reads, and after any failure connects again a second later. Stop() ends it
// cooperatively (a flag and a shutdown of its socket).
class EngineEventThread {
 public:
  EngineEventThread(SyncEngine* engine, std::string socketName);
  ~EngineEventThread();
  bool Run();
  // Ends the thread's waits and its loop; returns at once.
  void Cancel();
  // Cancel, then waits for the thread to end.
  void Stop();

 private:
  void Entry();

  SyncEngine* engine_;
  cp::Client client_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by lock_
  std::thread thread_;
};
// The event thread's body: until stopped, connect, read events, wait 1 s.
void RunEventLoop(SyncEngine* engine, cp::Client* client, const std::function<bool(int ms)>& sleepUnlessStopped);

class SyncEngine : public cp::DefaultSyncEventHandler {
 public:
  // Channels on the daemon's and the updater's sockets (names as for
  // common::SocketPath; tests point them elsewhere).
  SyncEngine(std::string daemonSocket = kDaemonChannelName, std::string updaterSocket = kUpdaterChannelName);
  ~SyncEngine() override;
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Set-up by the application, before Start.
  void SetDaemonArgs(const wxString& args);  // "", " -l" or " -d"
  wxString GetDaemonArgs();
  void SetProgramPaths(const ProgramPaths& paths);
  // Where ENGINE_STATE_EVENT goes (the main frame); null: nowhere. At most
  // one event is pending: the sink's handler calls StateEventHandled first,
  // and until then further sign-in events are dropped.
  void SetStateEventSink(wxEvtHandler* sink);
  void StateEventHandled();
  // Moves the sync folder (the windows show its progress); by default
  // shell::MoveFolder without progress.
  void SetFolderMover(std::function<bool(const wxString& from, const wxString& to)> mover);
  // The monotonic clock in seconds that Poll spaces its queries by.
  void SetClock(std::function<int64_t()> clock);

  // The client is quitting: from now on no wait on the daemon or the
  // updater lasts (sleeps end, requests in flight and later ones fail at
  // once), no program is launched, polls and sign-in events stop. The stop
  // that follows (StopUpdater, StopDaemon) still reaches the programs, on
  // connections of its own. Any thread; returns at once; for good.
  void Shutdown();
  bool ShuttingDown() const { return closing_; }

  // Registers the handler, starts the event thread, sets the command time-out
  // to its running value and reads the daemon's state, progress and account.
  bool Start(IEngineEventHandler* handler);
  // One poll round: progress at most once a second, the state at most every
  // 3 s; two unreachable polls in a row restart the daemon (unless it
  // answers once the restart may begin), and a failed restart is tried
  // again only after a pause that grows with each failure, counted from
  // the failed attempt's end.
  // Waits for the daemon: never on the GUI thread.
  void Poll();
  // Every second from the GUI thread: hands a round of Poll (and, with
  // `wantTasks`, a read of the running transfers for GetTasks) to the poll
  // worker and returns at once. A round still running takes the request.
  void PollAsync(bool wantTasks = false);
  // The running transfers the last poll round read.
  api::se::Tasks GetTasks();
  // True after the daemon could not be started (until it answers again);
  // `reason`: what the daemon said on standard error as it ended, or why it
  // could not be launched, "" when nothing is known; bytes that are no
  // UTF-8 are kept as in names (text.h).
  bool DaemonNotRunning(wxString* reason = nullptr);

  // The daemon's state mapped to a client UI state; STATE_UNKNOWN when the
  // daemon does not answer. Stores nothing.
  int32_t QueryState();
  int32_t GetState() const { return state_; }
  // Store-and-notify: the handler hears of every change.
  void SetState(int32_t s);
  // Waits in 100 ms steps while the state is `s` (at most 3 s); true when
  // it changed.
  bool WaitStateChange(int32_t s);
  // Waits in 100 ms steps until the state is STATE_UNAUTHORIZED (at most
  // 5 s); true when it is.
  bool WaitStateValue();

  // True while the event thread holds a subscription the daemon has
  // answered: events fired from then on reach the event reactions.
  bool EventsSubscribed() const { return subscribed_; }

  bool IsPaused() const { return paused_; }
  bool IsPollEnabled() const { return pollEnabled_; }
  void SetPollEnabled(bool on) { pollEnabled_ = on; }

  // Reads the account, quota and sync folder; 0 or the first command's error.
  virtual int32_t UpdateAccount();
  // Reads the transfer metrics into the progress numbers; 0 or the error.
  int32_t UpdateProgress();
  void GetAccountInfo(wxString* userName, wxString* email, wxString* deviceName, bool* activated);
  wxString GetSyncPath();
  Progress GetProgress();
  void GetQuota(double* usedPercent, double* spaceQuota);

  // Recently changed files, newest first, at most 10, no duplicates.
  void AddRecent(const wxString& path);
  void RemoveRecent(const wxString& path);
  std::deque<wxString> GetRecent();

  // `url` with the daemon's sign-in appended, when the daemon gives an http(s)
  // address that starts with `url`. kOpOk, or kOpFailed (signedUrl untouched).
  int32_t GetUrl(const wxString& url, wxString* signedUrl);
  // Stops the daemon, moves the sync folder and starts the daemon on it.
  int32_t MoveSyncPath(const wxString& newPath);

  // Asynchronous operations: kAsyncStarted, kAsyncBusy or kAsyncFailed.
  int32_t RunAsync(std::unique_ptr<IAsyncMethod> method, std::unique_ptr<IAsyncCallback> callback,
                   int32_t transitionalState = STATE_NONE);
  int32_t StopAsync();
  int32_t PauseAsync();
  int32_t ResumeAsync();
  // An empty local folder means the stored sync folder.
  int32_t SyncAsync(const wxString& remote, const wxString& local);
  int32_t LoginAsync(const wxString& userName, const wxString& password, const wxString& deviceName);
  int32_t LogoutAsync();
  // True while an operation runs.
  bool IsBusy();

  // Operation bodies (kOpOk or kOpFailed); also called directly.
  int32_t DoLogin(const wxString& userName, const wxString& password, const wxString& deviceName);
  int32_t DoSync(const wxString& local, const wxString& remote);
  int32_t Logout();
  int32_t DoResume();

  // Process control.
  bool StartDaemon(const std::vector<std::string>& extra = {});
  // Asks the daemon to quit and waits up to 5 s (its requests included) for
  // it to let go of its socket, then ends the daemon this client started if
  // it still runs. Holds the process lock throughout.
  bool StopDaemon();
  bool StartUpdater();
  bool StopUpdater();
  // Starts the daemon anew and stores the state it then reads (unless an
  // operation's state is stored); reads the progress and the account.
  int32_t RestartDaemon();
  // The client's start-up restart: nothing while syncing is paused (or the
  // client quits), whatever point the pause has reached.
  int32_t RestartDaemonUnlessPaused();
  bool RestartDaemonWithPath(const wxString& newPath);
  // Update steps through the updater (started when it does not answer).
  // They store no state: whatever is stored when one ends (a poll's
  // reading, a pause and its end) came after what the step found, and stays.
  bool CheckUpdate(wxString* serverVersion, wxString* text, const wxString& channelName);
  // Polls the updater every second while it downloads; `cancel` (may be
  // null) set meanwhile ends the wait, and the updater with it: false.
  bool DownloadUpdate(const wxString& installerPath, const wxString& channelName, const wxString& serverVersion,
                      const std::atomic<bool>* cancel = nullptr);
  bool InstallUpdate(const wxString& installerPath);

  // The channels, for the few callers that use the typed commands directly.
  CommandChannel& DaemonChannel() { return daemonChannel_; }
  CommandChannel& UpdaterChannel() { return updaterChannel_; }

  // Event reactions (on the event thread).
  void OnStartSync() override;
  void OnFinishSync() override;
  void OnStartSyncFile(const api::se::StartSyncFileEvent& e) override;
  void OnFinishSyncFile(const api::se::FinishSyncFileEvent& e) override;
  void OnMkdir(const api::se::MkdirEvent& e) override;
  void OnMove(const api::se::MoveEvent& e) override;
  void OnDelete(const api::se::DeleteEvent& e) override;
  void OnState(int32_t state) override;

 private:
  friend void RunEventLoop(SyncEngine*, cp::Client*, const std::function<bool(int)>&);
  // Stores `s` unless a transitional state is stored (polls and events).
  void StoreUnlessTransitional(int32_t s);
  // QueryState on `channel`.
  int32_t QueryStateOn(CommandChannel& channel);
  void PollLoop();
  // The poll's restart, unless a pause or an operation has begun meanwhile,
  // or the daemon answers by the time the restart may begin (true then);
  // true when the daemon answers.
  bool RestartUnlessStopped();
  void NoteDaemonDown(bool down, const std::string& reason);
  int32_t LogoutImpl(bool fromEvent);
  void QueueStateEvent();
  bool StateEventPending();
  int32_t StartTransitional(std::unique_ptr<IAsyncMethod> method, std::unique_ptr<IAsyncCallback> callback,
                            int32_t state);
  // Sleeps `ms` unless the engine is being destroyed; false then.
  bool Sleep(int ms);
  bool EnsureUpdater();
  // True while the updater this client started runs.
  bool UpdaterRunning();
  ProgramPaths Programs();

  CommandChannel daemonChannel_;
  CommandChannel updaterChannel_;
  std::string daemonSocket_;
  std::atomic<int32_t> state_{STATE_UNKNOWN};
  std::atomic<bool> paused_{false};
  std::atomic<bool> pollEnabled_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> subscribed_{false};  // set and cleared by the event thread
  std::mutex sleepLock_;  // with sleepCv_: sleeps that the destructor cuts short
  std::condition_variable sleepCv_;

  std::mutex lock_;  // the engine lock
  wxString daemonArgs_;
  wxString userName_, deviceName_, email_;
  bool activated_ = false;
  Progress progress_;
  api::se::Metric snapshot_;
  double usedPercent_ = 0, spaceQuota_ = 0;
  wxString syncPath_;
  std::deque<wxString> recent_;
  ProgramPaths programs_;
  bool programsSet_ = false;
  wxEvtHandler* stateSink_ = nullptr;
  bool stateEventPending_ = false;  // an ENGINE_STATE_EVENT the sink has not handled yet
  std::function<bool(const wxString&, const wxString&)> folderMover_;
  std::function<int64_t()> clock_;
  // Under pollRoundLock_ (one poll round at a time); -1: none yet.
  std::mutex pollRoundLock_;
  int64_t lastProgressPoll_ = -1, lastStatePoll_ = -1;
  int64_t nextRestart_ = -1, restartPause_ = 0;  // when the poll may restart the daemon again
  bool daemonDown_ = false;                       // engine lock
  wxString downReason_;                           // engine lock
  api::se::Tasks tasks_;                          // engine lock
  std::mutex pollLock_;  // guards pollWanted_, tasksWanted_, pollThread_'s start
  std::condition_variable pollWake_;
  bool pollWanted_ = false, tasksWanted_ = false;
  std::thread pollThread_;

  std::atomic<IEngineEventHandler*> handler_{nullptr};
  std::mutex asyncLock_;  // guards asyncThread_ and starting_; never held while a thread is joined
  std::unique_ptr<AsyncThread> asyncThread_;
  bool starting_ = false;  // an operation is being started
  std::unique_ptr<EngineEventThread> eventThread_;
  // Every start and stop holds processLock_ throughout: one thread at a time
  // launches, reaps or signals a child. Taken before a channel's lock.
  std::recursive_mutex processLock_;
  ProcessRecord daemonProcess_, updaterProcess_;  // processLock_
};
