#include "testing/tray_actions.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "client/enginelink/syncengine.h"

namespace mivotest::tray {

namespace {

// Draws from the seed alone (no library distribution, whose results may
// differ between library versions).
class Dice {
 public:
  explicit Dice(uint64_t seed) : rng_(seed) {}
  // Takes the 64-bit draw modulo n, so n must be positive.
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  // Both ends are included: Between(100, 2500) gives one of 2401 values from 100 to 2500.
  int Between(int lo, int hi) { return lo + Below(hi - lo + 1); }
  // True for draws 0 to percent-1, so Chance(60) holds for 60 of the 100 values.
  bool Chance(int percent) { return Below(100) < percent; }
  // An index into `weights`, drawn in proportion.
  int Pick(const std::vector<int>& weights) {
    // Walks the weights and subtracts each one until the draw falls inside a weight: with {35, 15,
    // ...} and r = 42, 42 is not below 35, r becomes 7, and 7 < 15 picks index 1. A zero weight is
    // never picked.
    int total = 0;
    for (int w : weights) total += w;
    int r = Below(total);
    for (size_t i = 0; i < weights.size(); ++i) {
      if (r < weights[i]) return static_cast<int>(i);
      r -= weights[i];
    }
    // Reached only when no weight took the draw.
    return 0;
  }

 private:
  std::mt19937_64 rng_;
};

linktest::Script DrawDaemon(Dice& d) {
  linktest::Script s;
  // 60 of 100 draws start the daemon ready (0), the rest syncing (1).
  s.state = d.Chance(60) ? 0 : 1;  // ready or syncing
  // The weights sum to 100, so 35 of 100 daemons keep the script's default behaviour.
  switch (d.Pick({35, 15, 10, 15, 10, 15})) {
    case 0: break;
    case 1: s.mode = "slow"; s.delayMs = d.Between(100, 2500); break;
    case 2: s.mode = "trickle"; s.trickleMs = d.Between(20, 150); break;
    case 3: s.mode = "hang"; break;
    case 4: s.start = "silent"; break;
    case 5: s.start = "fail"; break;
  }
  return s;
}

linktest::Script DrawUpdater(Dice& d) {
  linktest::Script s;
  // An install never succeeds: a successful one starts the client anew.
  s.installOk = false;
  s.version = kNewerVersion;
  // The updater answers between 0 and 6 download polls.
  s.polls = d.Between(0, 6);
  s.downloadOk = d.Chance(70);
  // Eight cases whose weights sum to 100; case 0 keeps the newer version and the drawn download.
  switch (d.Pick({35, 10, 10, 10, 8, 10, 7, 10})) {
    case 0: break;
    case 1: s.version = "0.0.0.1"; break;  // nothing newer
    case 2: s.version = ""; break;       // the check fails
    case 3: s.mode = "slow"; s.delayMs = d.Between(100, 2500); break;
    case 4: s.mode = "trickle"; s.trickleMs = d.Between(20, 150); break;
    case 5: s.mode = "hang"; break;
    case 6: s.start = "silent"; break;
    case 7: s.start = "fail"; break;
  }
  return s;
}

const char* Name(Act a) {
  switch (a) {
    case Act::kOpenMenu: return "open the menu";
    case Act::kPauseResume: return "Pause/Resume";
    case Act::kCheckYes: return "Check for Updates, answer yes";
    case Act::kCheckCancel: return "Check for Updates, answer no";
    case Act::kPreferences: return "Preferences";
    case Act::kExit: return "Exit";
    case Act::kDaemonScript: return "daemon";
    case Act::kDaemonDies: return "daemon dies";
    case Act::kUpdaterScript: return "updater";
    case Act::kUpdaterDies: return "updater dies";
  }
  return "?";
}

}  // namespace

Plan Draw(uint64_t seed, const DrawOptions& o) {
  Dice d(seed);
  Plan p;
  p.seed = seed;
  p.daemon = DrawDaemon(d);
  p.updater = DrawUpdater(d);
  for (int i = 0; i < o.steps; ++i) {
    Step s;
    // 15 of 100 steps follow the one before at once; the rest wait up to maxPauseMs.
    s.afterMs = d.Chance(15) ? 0 : d.Between(0, o.maxPauseMs);
    // The weights follow the order of Act, and the drawn index becomes the Act. Without a display
    // the Preferences weight is 0, so that step is never drawn. The total is 93, or 87 without
    // Preferences.
    s.act = static_cast<Act>(d.Pick({15, 20, 10, 6, o.preferences ? 6 : 0, 3, 15, 6, 8, 4}));
    switch (s.act) {
      case Act::kOpenMenu: s.arg = d.Between(100, 2000); break;
      case Act::kPreferences: s.arg = d.Between(200, 3000); break;
      case Act::kDaemonScript: s.script = DrawDaemon(d); break;
      case Act::kUpdaterScript: s.script = DrawUpdater(d); break;
      default: break;
    }
    p.steps.push_back(s);
    // Exit ends the steps, so fewer than o.steps may be drawn before daemonEnd.
    if (s.act == Act::kExit) break;
  }
  // daemonEnd is drawn even after an Exit, which keeps every seed's draws complete; Describe shows
  // it only when the plan did not exit.
  p.daemonEnd.state = d.Chance(60) ? 0 : 1;
  if (d.Chance(20)) p.daemonEnd.start = "fail";
  return p;
}

std::string Describe(const linktest::Script& s) {
  std::ostringstream o;
  // The usual "ok" start is left out to keep lines short.
  if (s.start != "ok") o << "start " << s.start << ", ";
  o << s.mode;
  if (s.mode == "slow") o << " " << s.delayMs << " ms";
  if (s.mode == "trickle") o << " a byte per " << s.trickleMs << " ms";
  o << ", state " << s.state;
  // Skipped when the script has neither a version nor polls.
  if (!s.version.empty() || s.polls) {
    o << ", version \"" << s.version << "\", download " << s.polls << " polls " << (s.downloadOk ? "ok" : "fails");
  }
  return o.str();
}

std::string Describe(const Step& s) {
  std::ostringstream o;
  o << "+" << s.afterMs << " ms: " << Name(s.act);
  if (s.act == Act::kOpenMenu || s.act == Act::kPreferences) o << " for " << s.arg << " ms";
  if (s.act == Act::kDaemonScript || s.act == Act::kUpdaterScript) o << " " << Describe(s.script);
  return o.str();
}

std::string Describe(const Plan& p) {
  std::ostringstream o;
  o << "seed " << p.seed << " (replay: MIVO_TRAY_SEED=" << p.seed << ")\n  daemon at the start: " << Describe(p.daemon)
    << "\n  updater at the start: " << Describe(p.updater) << "\n";
  for (size_t i = 0; i < p.steps.size(); ++i) o << "  " << i + 1 << ". " << Describe(p.steps[i]) << "\n";
  // The closing line shows the daemonEnd phase that a plan without a final Exit goes through.
  if (p.steps.empty() || p.steps.back().act != Act::kExit)
    o << "  then: daemon " << Describe(p.daemonEnd) << "; settle; Exit\n";
  return o.str();
}

std::vector<uint64_t> SeedsFromEnvironment(const std::vector<uint64_t>& ci) {
  // A single seed wins over a range; text that is not a number reads as seed 0.
  if (const char* v = std::getenv("MIVO_TRAY_SEED"); v && *v) return {std::strtoull(v, nullptr, 10)};
  if (const char* v = std::getenv("MIVO_TRAY_SEEDS"); v && *v) {
    char* end = nullptr;
    uint64_t first = std::strtoull(v, &end, 10);
    // "40:3" gives seeds 40, 41 and 42; without a colon the range holds only the first seed.
    uint64_t count = (end && *end == ':') ? std::strtoull(end + 1, nullptr, 10) : 1;
    std::vector<uint64_t> out;
    for (uint64_t k = 0; k < count; ++k) out.push_back(first + k);
    return out;
  }
  return ci;
}

StandIns::StandIns(const std::string& dir, const std::string& fakeProgram, const std::string& daemonSocket,
                   const std::string& updaterSocket)
    : dir_(dir), daemonSocket_(daemonSocket), updaterSocket_(updaterSocket) {
  std::filesystem::create_directories(dir_ + "/bin");
  std::filesystem::create_directories(dir_ + "/pids");
  for (const char* name : {"mivod", "mivoupd"}) {
    std::string link = dir_ + "/bin/" + name;
    ::unlink(link.c_str());
    if (::symlink(fakeProgram.c_str(), link.c_str()) != 0) std::perror("symlink");
  }
  ::setenv("FAKE_SCRIPT_DIR", dir_.c_str(), 1);
  // Writes the default scripts at once, so helpers started before any SetDaemon or SetUpdater find
  // one.
  SetDaemon(daemon_);
  SetUpdater(updater_);
}

StandIns::~StandIns() {
  KillAll();
  ::unsetenv("FAKE_SCRIPT_DIR");
}

ProgramPaths StandIns::Paths(const std::string& stateDir) const {
  return {dir_ + "/bin/mivod", dir_ + "/bin/mivoupd", stateDir};
}

void StandIns::SetDaemon(linktest::Script s) {
  // The socket is filled in here, which is why the scripts in a plan leave it empty.
  s.socket = daemonSocket_;
  daemon_ = s;
  linktest::WriteScript(dir_, "mivod", s);
}

void StandIns::SetUpdater(linktest::Script s) {
  s.socket = updaterSocket_;
  updater_ = s;
  linktest::WriteScript(dir_, "mivoupd", s);
}

std::vector<pid_t> StandIns::Running(const std::string& name) const {
  std::vector<pid_t> out;
  for (const auto& p : linktest::StartedPrograms(dir_, name)) {
    // Runs, is not a zombie, and is the program recorded (not another
    // that has its pid now).
    std::string now = linktest::ProcessStart(p.pid);
    // The first character of the process's start record is its state and the text after the first
    // space is its start time. A pid counts only if it is not a zombie and its start time equals
    // the recorded one, so a reused pid is not taken for the helper.
    if (!now.empty() && now[0] != 'Z' && now.substr(now.find(' ') + 1) == p.startTime) out.push_back(p.pid);
  }
  return out;
}

void StandIns::Kill(const std::string& name) {
  for (pid_t p : Running(name)) ::kill(p, SIGKILL);
}

// An empty name matches every program started from this directory.
void StandIns::KillAll() { Kill(""); }

bool StandIns::Play(const Step& s) {
  switch (s.act) {
    case Act::kDaemonScript:
      SetDaemon(s.script);
      return true;
    case Act::kDaemonDies:
      Kill("mivod");
      return true;
    case Act::kUpdaterScript:
      SetUpdater(s.script);
      return true;
    case Act::kUpdaterDies:
      Kill("mivoupd");
      return true;
    default:
      // The user's steps are left for the caller to play on the client.
      return false;
  }
}

Timeline::Timeline() : start_(std::chrono::steady_clock::now()) {
  const char* v = std::getenv("MIVO_TRAY_VERBOSE");
  // Verbose unless the variable is unset, empty or starts with '0'.
  verbose_ = v && *v && *v != '0';
}

void Timeline::Note(const std::string& what) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  // Notes may come from the engine's callback thread as well as the test's, hence the lock.
  std::lock_guard<std::mutex> g(mu_);
  text_ << "  " << ms << " ms: " << what << "\n";
  if (verbose_) std::fprintf(stderr, "  %lld ms: %s\n", static_cast<long long>(ms), what.c_str());
}

void Timeline::OnEngineStateChanged(int32_t oldState, int32_t newState) {
  Note("state " + std::to_string(oldState) + " -> " + std::to_string(newState));
}

std::string Timeline::Text() {
  std::lock_guard<std::mutex> g(mu_);
  return text_.str();
}

int32_t ClientStateOf(int daemonState) {
  switch (daemonState) {
    case api::se::kReady: return STATE_READY;
    case api::se::kSyncing: return STATE_SYNCING;
    // Any other daemon state reads as unknown.
    default: return STATE_UNKNOWN;
  }
}

}  // namespace mivotest::tray
