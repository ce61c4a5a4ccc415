// Seeded plans of what a user does with the tray client and how its helper
// programs behave meanwhile, for the tests that act at any moment (the
// facade's in tests/tray, the tray's under Xvfb in tests/gui), and the
// stand-ins that play the daemon and the updater (the engine link's fake
// program in scripted mode).
//
// A plan is drawn from a seed alone: the same seed gives the same steps, so
// a failing seed is replayed by running it again. Describe() prints it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/enginelink/process.h"
#include "client/enginelink/scripted.h"
#include "client/enginelink/syncengine.h"

namespace mivotest::tray {

enum class Act {
  // The user.
  kOpenMenu,     // opens the tray menu (and closes it after `arg` ms)
  kPauseResume,  // chooses Pause Syncing / Resume Syncing
  kCheckYes,     // chooses Check for Updates and answers its question yes
  kCheckCancel,  // the same, answered no
  kPreferences,  // opens the preferences and closes them after `arg` ms
  kExit,         // chooses Exit
  // The daemon.
  kDaemonScript,  // behaves as `daemon` from now on
  kDaemonDies,    // the running daemon is killed
  // The updater.
  kUpdaterScript,
  kUpdaterDies,
};

struct Step {
  int afterMs = 0;  // after the step before (or the start)
  Act act = Act::kOpenMenu;
  int arg = 0;
  linktest::Script script;  // kDaemonScript, kUpdaterScript (socket left empty)
};

struct Plan {
  uint64_t seed = 0;
  linktest::Script daemon, updater;  // at the start (sockets left empty)
  std::vector<Step> steps;           // ends with kExit when the user quits early
  // When the plan does not end by Exit: how the daemon behaves for good
  // before the client is checked to show it, and then quit.
  linktest::Script daemonEnd;
};

struct DrawOptions {
  int steps = 10;
  bool preferences = false;  // the preferences need a display
  int maxPauseMs = 1500;     // between two steps
};

Plan Draw(uint64_t seed, const DrawOptions& o);
std::string Describe(const Plan& p);
std::string Describe(const Step& s);
std::string Describe(const linktest::Script& s);
// The version the stand-in updater offers as newer than this client's.
constexpr const char* kNewerVersion = "99.0.0.0";

// The seeds to run: MIVO_TRAY_SEED=N (that one), else MIVO_TRAY_SEEDS=F:C
// (C seeds from F), else `ci`.
std::vector<uint64_t> SeedsFromEnvironment(const std::vector<uint64_t>& ci);

// The daemon and updater stand-ins: the fake program under the helpers'
// names in `dir`/bin, their scripts in `dir`. FAKE_SCRIPT_DIR is set for the
// programs the client starts.
class StandIns {
 public:
  StandIns(const std::string& dir, const std::string& fakeProgram, const std::string& daemonSocket,
           const std::string& updaterSocket);
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  ProgramPaths Paths(const std::string& stateDir) const;
  void SetDaemon(linktest::Script s);
  void SetUpdater(linktest::Script s);
  const linktest::Script& Daemon() const { return daemon_; }
  // SIGKILL to every running program started as `name` ("mivod", "mivoupd").
  void Kill(const std::string& name);
  // Programs started as `name` ("" for all) that still run.
  std::vector<pid_t> Running(const std::string& name = "") const;
  // Ends whatever still runs (after a failed check).
  void KillAll();
  // Plays a step of the daemon or the updater; false for the user's steps.
  bool Play(const Step& s);

 private:
  std::string dir_, daemonSocket_, updaterSocket_;
  linktest::Script daemon_, updater_;
};

// What happened when, for a failing seed's report; with MIVO_TRAY_VERBOSE=1
// each line is printed as it happens too.
class Timeline : public IEngineEventHandler {
 public:
  Timeline();
  void Note(const std::string& what);
  void OnEngineStateChanged(int32_t oldState, int32_t newState) override;
  std::string Text();

 private:
  std::chrono::steady_clock::time_point start_;
  bool verbose_ = false;
  std::mutex mu_;
  std::ostringstream text_;
};

// The daemon's reported state as the client's state (STATE_READY, ...).
int32_t ClientStateOf(int daemonState);

}  // namespace mivotest::tray
