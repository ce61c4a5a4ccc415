// The user acts at any moment, the helpers behave as they will: seeded
// plans (testing/tray_actions.h) drive the facade and the update flows the
// way the tray does, from a stand-in GUI thread that runs nested loops while
// steps wait on workers, as the client's does. After every step and at the
// end:
//   - the GUI thread was never kept from its events for more than 1 s;
//   - while syncing is paused and no operation runs, the state says paused;
//   - once things settle, the state agrees with what the daemon and the
//     pause really are (paused: no daemon runs; else the daemon's state, or
//     "not running" when it cannot start);
//   - Exit ends every program the client started within a few seconds, and
//     nothing the client started outlives it;
//   - a flow ended by Exit shows nothing afterwards.
//
//   MIVO_TRAY_SEED=N      run that one seed (replays a failure)
//   MIVO_TRAY_SEEDS=F:C   run C seeds from F (default: the CI seeds below)
//   MIVO_TRAY_STEPS=N     steps per seed (default 10)
//   MIVO_TRAY_VERBOSE=1   print the timeline as it happens
// A failing seed prints its plan and its timeline. bench/tray_soak.sh runs
// many seeds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/enginelink/syncengine.h"
#include "client/ui/update/facade_updater.h"
#include "client/ui/update/update_flow.h"
#include "testing/home.h"
#include "testing/tray_actions.h"
#include "testing/until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mivotest::tray::Act;
using mivotest::tray::Plan;
using mivotest::tray::Step;

constexpr auto kGuiBound = 1s;      // the longest the GUI thread may be kept from its events
constexpr auto kExitBound = 10s;    // Exit to the last helper gone
constexpr auto kSettleBound = 90s;  // the poll's restart back-off included

class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { init_ = std::make_unique<wxInitializer>(); }
  void TearDown() override { init_.reset(); }
  std::unique_ptr<wxInitializer> init_;
};
const auto* const kWx = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// The GUI thread's stand-in: timers, a 50 ms tick whose lateness is the time
// the thread was kept from its events, the tray's 1 s poll, and nested runs
// (a step that waits on a worker runs the loop meanwhile).
class Loop {
 public:
  std::function<void()> onPoll;
  std::function<void()> onTick;
  Clock::duration longest{};
  std::string longestDuring;  // the step that ran when the longest gap began
  std::string now;            // the step running now

  void At(Clock::time_point t, std::function<void()> f) { timers_.emplace(t, std::move(f)); }
  // Runs until done() holds (checked between events) or the deadline.
  bool RunUntil(const std::function<bool()>& done, Clock::duration deadline) {
    auto end = Clock::now() + deadline;
    for (;;) {
      Tick();
      if (done()) return true;
      auto t = Clock::now();
      if (t >= end) return false;
      if (!timers_.empty() && timers_.begin()->first <= t) {
        auto f = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        f();
        continue;
      }
      auto wake = std::min({end, nextTick_, timers_.empty() ? end : timers_.begin()->first});
      std::this_thread::sleep_until(std::min(wake, t + 10ms));
    }
  }

 private:
  void Tick() {
    auto t = Clock::now();
    if (nextTick_ == Clock::time_point{}) nextTick_ = t;
    if (t < nextTick_) return;
    if (t - nextTick_ > longest) {
      longest = t - nextTick_;
      longestDuring = now;
    }
    nextTick_ = t + 50ms;
    if (onTick) onTick();
    if (nextPoll_ == Clock::time_point{} || t >= nextPoll_) {
      nextPoll_ = t + 1s;
      if (onPoll) onPoll();
    }
  }
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  Clock::time_point nextTick_{}, nextPoll_{};
};

// One seed's run.
class SeedRun : public update::IUpdateUi {
 public:
  SeedRun(const Plan& plan, const std::string& root)
      : plan_(plan),
        runtime_(root + "/run"),
        state_(root + "/state"),
        stand_(root + "/standins", FAKE_PROGRAM, runtime_ + "/mivo.engine", runtime_ + "/mivo.autoupdate") {
    ::mkdir(runtime_.c_str(), 0700);
    ::mkdir(state_.c_str(), 0700);
    stand_.SetDaemon(plan.daemon);
    stand_.SetUpdater(plan.updater);
    engine_ = std::make_unique<SyncEngine>(runtime_ + "/mivo.engine", runtime_ + "/mivo.autoupdate");
    engine_->SetProgramPaths(stand_.Paths(state_));
    updater_ = std::make_unique<update::FacadeUpdater>(*engine_);
    loop_.onPoll = [this] {
      if (engine_) engine_->PollAsync();
    };
    loop_.onTick = [this] { CheckPaused(); };
  }
  ~SeedRun() override {
    if (account_.joinable()) account_.join();
    engine_.reset();
    stand_.KillAll();
  }

  // The faults seen, "" when none.
  std::string Play() {
    // Start-up as the client's: the daemon's first steps on a worker while
    // the GUI goes on, and the user may act meanwhile.
    auto start = Clock::now();
    auto at = start;
    for (size_t i = 0; i < plan_.steps.size(); ++i) {
      at += std::chrono::milliseconds(plan_.steps[i].afterMs);
      loop_.At(at, [this, i] { Do(i); });
    }
    loop_.now = "start-up";
    timeline_.Note("start-up");
    OffGui([this] {
      engine_->Start(&timeline_);
      if (engine_->QueryState() == STATE_UNKNOWN) engine_->RestartDaemonUnlessPaused();
    });
    engine_->SetPollEnabled(true);
    timeline_.Note("start-up done");
    loop_.now = "after start-up";
    bool quitEarly = !plan_.steps.empty() && plan_.steps.back().act == Act::kExit;
    if (!loop_.RunUntil([&] { return done_ == plan_.steps.size() && flows_ == 0; }, 300s))
      Fault("the steps did not end within 300 s (at: " + loop_.now + ")");
    if (!quitEarly && faults_.str().empty()) {
      loop_.now = "settling";
      Settle();
      Exit();
    }
    CheckExit();
    if (loop_.longest > kGuiBound)
      Fault("the GUI thread was kept from its events for " + std::to_string(Ms(loop_.longest)) + " ms (during " +
            loop_.longestDuring + ")");
    if (!faults_.str().empty()) faults_ << "timeline:\n" << timeline_.Text();
    return faults_.str();
  }

  // update::IUpdateUi
  void RunBusy(const wxString&, const std::function<void()>& step) override { OffGui(step); }
  void RunCancellable(const wxString&, std::atomic<bool>*, const std::function<void()>& step) override {
    OffGui(step);
  }
  int ShowMessage(const wxString& text, const wxString& title, long style) override {
    std::string said = title.ToStdString() + ": " + text.ToStdString();
    timeline_.Note("message " + said);
    if (exitChosen_) Fault("after Exit the client said \"" + said + "\"");
    // The user reads the box for a moment; the GUI goes on.
    loop_.RunUntil([] { return false; }, 200ms);
    return (style & wxYES_NO) ? answer_ : wxOK;
  }
  bool IsTrayInstalled() override { return !exitChosen_; }
  void ShowBalloon(bool, const wxString&, const wxString&) override {}

 private:
  void Fault(const std::string& what) {
    timeline_.Note("fault: " + what);
    faults_ << "  - " << what << "\n";
  }

  // Runs `work` on a worker; the loop runs meanwhile.
  void OffGui(const std::function<void()>& work) {
    std::atomic<bool> finished{false};
    std::thread worker([&] {
      work();
      finished = true;
    });
    loop_.RunUntil([&] { return finished.load(); }, 3600s);
    worker.join();
  }

  void Do(size_t i) {
    const Step& s = plan_.steps[i];
    ++done_;
    if (exitChosen_) return;
    std::string before = loop_.now;
    timeline_.Note("step " + std::to_string(i + 1) + " begins");
    loop_.now = "step " + std::to_string(i + 1) + " (" + mivotest::tray::Describe(s) + ")";
    switch (s.act) {
      case Act::kOpenMenu:
        // The menu asks for the account on a worker; one at a time.
        if (!account_.joinable() || accountDone_) {
          if (account_.joinable()) account_.join();
          accountDone_ = false;
          account_ = std::thread([this] {
            engine_->UpdateAccount();
            accountDone_ = true;
          });
        }
        break;
      case Act::kPauseResume:
        // A pause stops the updater too: a running update flow ends there.
        if (engine_->GetState() == STATE_PAUSED)
          engine_->ResumeAsync();
        else if (engine_->PauseAsync() == kAsyncStarted)
          update::EndRunningFlow();
        break;
      case Act::kCheckYes:
      case Act::kCheckCancel: {
        answer_ = s.act == Act::kCheckYes ? wxYES : wxNO;
        update::UpdateContext ctx;
        ctx.engine = updater_.get();
        ctx.ui = this;
        ctx.channel = "stable";
        ++flows_;
        update::RunManualUpdate(ctx);
        --flows_;
        break;
      }
      case Act::kPreferences:
        break;  // a window: the GUI test's
      case Act::kExit:
        Exit();
        break;
      case Act::kDaemonScript:
      case Act::kDaemonDies:
      case Act::kUpdaterScript:
      case Act::kUpdaterDies:
        stand_.Play(s);
        break;
    }
    timeline_.Note("step " + std::to_string(i + 1) + " ends");
    loop_.now = before;
  }

  // What the main frame's close does: whatever waits on a helper ends and
  // launches nothing more; an operation still running ends first, then the
  // stop, waited for with the GUI going on.
  void Exit() {
    exitChosen_ = true;
    timeline_.Note("Exit chosen");
    exitAt_ = Clock::now();
    loop_.now = "Exit";
    update::EndRunningFlow();
    engine_->Shutdown();
    loop_.RunUntil([&] { return !engine_->IsBusy(); }, 3600s);
    engine_->StopAsync();
    loop_.RunUntil([&] { return !engine_->IsBusy(); }, 3600s);
  }

  void CheckExit() {
    if (!exitChosen_) return;
    // The flows Exit interrupted have unwound: the program ends.
    if (account_.joinable()) account_.join();
    timeline_.Note("the flows have unwound");
    engine_.reset();
    timeline_.Note("the engine is gone");
    bool gone = mivotest::Until(std::chrono::duration_cast<std::chrono::milliseconds>(kExitBound), [&] {
      return stand_.Running().empty();
    });
    auto took = Clock::now() - exitAt_;
    if (!gone) {
      std::ostringstream o;
      for (const char* name : {"mivod", "mivoupd"})
        for (pid_t p : stand_.Running(name)) o << " " << name << " " << p;
      Fault("after Exit these helpers still run:" + o.str());
    } else if (took > kExitBound) {
      Fault("Exit took " + std::to_string(Ms(took)) + " ms to end the client and its helpers");
    }
  }

  // While syncing is paused and no operation runs, the client says so:
  // nothing else may put another state in its place. Operations start on
  // this thread only, so none begins between the reads.
  void CheckPaused() {
    if (!engine_ || exitChosen_ || pausedFault_ || engine_->IsBusy()) return;
    bool paused = engine_->IsPaused();
    int32_t st = engine_->GetState();
    if (!paused || engine_->IsBusy() || st == STATE_PAUSED) return;
    pausedFault_ = true;
    Fault("while syncing was paused and no operation ran the client showed state " + std::to_string(st) +
          " (during " + loop_.now + ")");
  }

  // The client shows what is so.
  std::string Disagreement() {
    if (engine_->IsBusy()) return "an operation still runs";
    int32_t st = engine_->GetState();
    auto daemons = stand_.Running("mivod");
    std::ostringstream o;
    o << "state " << st << ", paused " << engine_->IsPaused() << ", " << daemons.size() << " daemon(s) running";
    if (engine_->IsPaused()) {
      if (st != STATE_PAUSED || !daemons.empty()) return o.str() + "; expected: paused, no daemon";
      return "";
    }
    if (plan_.daemonEnd.start == "fail") {
      if (st != STATE_UNKNOWN || !engine_->DaemonNotRunning()) return o.str() + "; expected: not running";
      return "";
    }
    int32_t want = mivotest::tray::ClientStateOf(plan_.daemonEnd.state);
    if (st != want || daemons.size() != 1) return o.str() + "; expected: state " + std::to_string(want) + ", 1 daemon";
    return "";
  }

  void Settle() {
    timeline_.Note("settling");
    stand_.SetDaemon(plan_.daemonEnd);
    if (plan_.daemonEnd.start == "fail") stand_.Kill("mivod");
    std::string last;
    bool agreed = loop_.RunUntil([&] { return (last = Disagreement()).empty(); }, kSettleBound);
    if (!agreed) Fault("once things settled the client did not show what is so: " + last);
  }

  mivotest::tray::Timeline timeline_;  // before the engine, which reports to it
  const Plan& plan_;
  std::string runtime_, state_;
  mivotest::tray::StandIns stand_;
  std::unique_ptr<SyncEngine> engine_;
  std::unique_ptr<update::FacadeUpdater> updater_;
  Loop loop_;
  size_t done_ = 0;
  int flows_ = 0;
  int answer_ = wxYES;
  bool exitChosen_ = false;
  bool pausedFault_ = false;
  Clock::time_point exitAt_;
  std::thread account_;
  std::atomic<bool> accountDone_{false};
  std::ostringstream faults_;
};

// Seeds CI runs.
const std::vector<uint64_t> kCiSeeds = {1, 2, 3, 4, 5, 6};

TEST(TrayActions, SeededRuns) {
  mivotest::tray::DrawOptions o;
  if (const char* v = std::getenv("MIVO_TRAY_STEPS"); v && *v) o.steps = std::atoi(v);
  for (uint64_t seed : mivotest::tray::SeedsFromEnvironment(kCiSeeds)) {
    Plan plan = mivotest::tray::Draw(seed, o);
    mivotest::PrivateHome home;
    auto begin = Clock::now();
    std::string faults;
    {
      SetCommandTimeout(kStartupIoTimeoutMs);
      SeedRun run(plan, home.Path());
      faults = run.Play();
    }
    SetCommandTimeout(kStartupIoTimeoutMs);
    std::printf("tray seed %llu: %s, %.1f s\n", static_cast<unsigned long long>(seed), faults.empty() ? "ok" : "FAILED",
                std::chrono::duration<double>(Clock::now() - begin).count());
    std::fflush(stdout);
    EXPECT_TRUE(faults.empty()) << "tray " << mivotest::tray::Describe(plan) << "faults:\n" << faults;
  }
}

}  // namespace
