// The tray itself with the user acting at any moment: the seeded plans of
// tests/tray (testing/tray_actions.h) drive the real tray and main frame on
// the private desktop: the menu opened on the icon with the mouse, its
// commands chosen while whatever the last one started still runs (update
// flows, the preferences, the frame's start-up), against the scripted
// daemon and updater stand-ins. After every step and at the end:
//   - the GUI thread was never kept from its events for more than 1 s (a
//     100 ms wx timer's gaps);
//   - once things settle, the icon, its tooltip and the menu's Pause/Resume
//     item show what the daemon and the pause really are;
//   - Exit ends the client and every program it started within a few
//     seconds; a flow ended by Exit shows nothing afterwards.
//
//   MIVO_TRAY_SEED=N / MIVO_TRAY_SEEDS=F:C / MIVO_TRAY_STEPS=N as in
//   tests/tray. A failing seed prints its plan; the screen at the check is
//   build/gui-shots/TrayActionsGui.SeededRuns-seed-N.png.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/menu.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "client/enginelink/syncengine.h"
#include "client/ui/app/context.h"
#include "client/ui/app/main_frame.h"
#include "client/ui/app/menu_model.h"
#include "client/ui/app/tray_icon.h"
#include "client/ui/dialogs/preference_dialog.h"
#include "testing/gui.h"
#include "testing/gui_drive.h"
#include "testing/home.h"
#include "testing/tray_actions.h"
#include "testing/until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mivotest::PumpUntil;
using mivotest::tray::Act;
using mivotest::tray::Plan;
using mivotest::tray::Step;

constexpr auto kGuiBound = 1s;
constexpr auto kExitBound = 10s;
constexpr auto kSettleBound = 90s;

long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// The preferences dialog while it is open, else null.
Preference* OpenPreferences() {
  for (wxWindow* w : wxTopLevelWindows)
    if (auto* p = dynamic_cast<Preference*>(w); p && p->IsModal()) return p;
  return nullptr;
}

class SeedRun : public wxEvtHandler {
 public:
  SeedRun(const Plan& plan, const std::string& root)
      : plan_(plan),
        runtime_(root + "/run"),
        state_(root + "/state"),
        stand_(root + "/standins", FAKE_PROGRAM, runtime_ + "/mivo.engine", runtime_ + "/mivo.autoupdate"),
        engine_(runtime_ + "/mivo.engine", runtime_ + "/mivo.autoupdate"),
        clock_(this) {
    ::mkdir(runtime_.c_str(), 0700);
    ::mkdir(state_.c_str(), 0700);
    stand_.SetDaemon(plan.daemon);
    stand_.SetUpdater(plan.updater);
    engine_.SetProgramPaths(stand_.Paths(state_));
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Due(); });
  }
  ~SeedRun() override {
    clock_.Stop();
    for (auto& t : drivers_) t.join();
    if (frame_) {
      frame_->Destroy();
      frame_ = nullptr;
      mivotest::Settle();
    }
    stand_.KillAll();
  }

  std::string Play() {
    auto at = Clock::now();
    for (const Step& s : plan_.steps) {
      at += std::chrono::milliseconds(s.afterMs);
      due_.push_back(at);
    }
    clock_.Start(20);
    frame_ = new MivoMain(context_, "__MivoMain__", wxSize(1, 1));
    frame_->Hide();
    if (!frame_->OnStartup()) Fault("the start-up failed");
    bool quitEarly = !plan_.steps.empty() && plan_.steps.back().act == Act::kExit;
    if (!PumpUntil([&] { return next_ == plan_.steps.size() && depth_ == 0; }, 300s))
      Fault("the steps did not end within 300 s");
    if (!quitEarly && Faults().empty()) {
      Settle();
      Exit();
    }
    CheckExit();
    if (ticker_.longest > kGuiBound)
      Fault("the GUI thread was kept from its events for " + std::to_string(Ms(ticker_.longest)) + " ms");
    return Faults();
  }

 private:
  std::string Faults() const { return faults_.str(); }
  void Fault(const std::string& what) { faults_ << "  - " << what << "\n"; }

  // Runs xdotool off the GUI thread, as a user's hand.
  void Hand(std::vector<std::string> argv) {
    drivers_.emplace_back([argv] { mivotest::Run(argv, 5s); });
  }

  // The steps whose moment has come, each as the tray's own event would
  // run it: nested in whatever the GUI thread is waiting in.
  void Due() {
    while (next_ < due_.size() && Clock::now() >= due_[next_] && !exitChosen_) {
      size_t i = next_++;
      ++depth_;
      Do(plan_.steps[i]);
      --depth_;
    }
    if (exitChosen_) next_ = due_.size();
  }

  void Choose(int id) {
    wxCommandEvent ev(wxEVT_MENU, id);
    frame_->GetTrayIcon()->ProcessEvent(ev);
  }

  void Do(const Step& s) {
    switch (s.act) {
      case Act::kOpenMenu: {
        auto at = mivotest::TrayPoint();
        if (at.size() == 2) {
          Hand({"xdotool", "mousemove", at[0], at[1], "click", "3"});
          CallAfterMs(s.arg, [this] { Hand({"xdotool", "key", "Escape"}); });
        }
        break;
      }
      case Act::kPauseResume:
        Choose(menu::kPauseResume);
        break;
      case Act::kCheckYes:
      case Act::kCheckCancel:
        hook_.answers.push_back(s.act == Act::kCheckYes ? wxID_YES : wxID_NO);
        Choose(menu::kCheckForUpdates);
        break;
      case Act::kPreferences:
        CallAfterMs(s.arg, [] {
          if (Preference* p = OpenPreferences()) p->EndModal(wxID_CANCEL);
        });
        Choose(menu::kPreference);
        break;
      case Act::kExit:
        Exit();
        break;
      case Act::kDaemonScript:
        stand_.SetDaemon(s.script);
        break;
      case Act::kDaemonDies:
        stand_.Kill("mivod");
        break;
      case Act::kUpdaterScript:
        stand_.SetUpdater(s.script);
        break;
      case Act::kUpdaterDies:
        stand_.Kill("mivoupd");
        break;
    }
  }

  void CallAfterMs(int ms, std::function<void()> f) {
    auto* t = new wxTimer;
    t->Bind(wxEVT_TIMER, [t, f](wxTimerEvent&) {
      f();
      t->Stop();
    });
    t->StartOnce(ms);
    timers_.emplace_back(t);
  }

  void Exit() {
    exitChosen_ = true;
    exitAt_ = Clock::now();
    messagesAtExit_ = hook_.messages.size();
    Choose(menu::kExit);
  }

  void CheckExit() {
    if (!exitChosen_) return;
    for (size_t i = messagesAtExit_; i < hook_.messages.size(); ++i)
      Fault("after Exit the client said \"" + hook_.messages[i] + "\"");
    // The program's end: its windows and the tray go, then the facade.
    if (frame_) {
      frame_->Destroy();
      frame_ = nullptr;
      mivotest::Settle();
    }
    bool gone = mivotest::Until(std::chrono::duration_cast<std::chrono::milliseconds>(kExitBound),
                                [&] { return stand_.Running().empty(); });
    auto took = Clock::now() - exitAt_;
    if (!gone) {
      std::ostringstream o;
      for (pid_t p : stand_.Running()) o << " " << p;
      Fault("after Exit these helpers still run:" + o.str());
    } else if (took > kExitBound) {
      Fault("Exit took " + std::to_string(Ms(took)) + " ms to end the client and its helpers");
    }
  }

  // What the tray shows against what is so; "" when they agree.
  std::string Disagreement() {
    if (engine_.IsBusy()) return "an operation still runs";
    MivoTrayIcon* tray = frame_->GetTrayIcon();
    wxString icon = tray->ShownIcon(), tip = tray->ShownTooltip();
    auto daemons = stand_.Running("mivod");
    std::ostringstream o;
    o << "icon " << icon << ", tooltip \"" << tip << "\", paused " << engine_.IsPaused() << ", " << daemons.size()
      << " daemon(s) running";
    if (engine_.IsPaused()) {
      if (icon != "TRAY_DISABLED" || !daemons.empty()) return o.str() + "; expected: paused, no daemon";
    } else if (plan_.daemonEnd.start == "fail") {
      if (icon != "TRAY_WARN" || !tip.StartsWith("The Mivo sync service is not running."))
        return o.str() + "; expected: not running";
    } else if (plan_.daemonEnd.state == 0) {
      if (icon != "TRAY_SYNC0" || tip != "All files have been synced." || daemons.size() != 1)
        return o.str() + "; expected: all synced, 1 daemon";
    } else if (!icon.StartsWith("TRAY_SYNC") || daemons.size() != 1) {
      return o.str() + "; expected: syncing, 1 daemon";
    }
    return "";
  }

  void Settle() {
    stand_.SetDaemon(plan_.daemonEnd);
    if (plan_.daemonEnd.start == "fail") stand_.Kill("mivod");
    std::string last;
    if (!PumpUntil([&] { return (last = Disagreement()).empty(); }, kSettleBound)) {
      Fault("once things settled the tray did not show what is so: " + last);
      return;
    }
    // The menu offers what the pause is.
    auto at = mivotest::TrayPoint();
    MivoTrayIcon* tray = frame_->GetTrayIcon();
    wxString label;
    if (at.size() == 2) {
      Hand({"xdotool", "mousemove", at[0], at[1], "click", "3"});
      if (PumpUntil([&] { return tray->MenuOpen(); }, 10s)) {
        if (wxMenuItem* item = tray->OpenMenu()->FindItem(menu::kPauseResume)) label = item->GetItemLabelText();
        mivotest::Screenshot(mivotest::ShotName("seed-" + std::to_string(plan_.seed)));
        Hand({"xdotool", "key", "Escape"});
        PumpUntil([&] { return !tray->MenuOpen(); }, 10s);
      }
    }
    wxString want = engine_.IsPaused() ? "Resume Syncing" : "Pause Syncing";
    if (label != want) Fault("the menu offered \"" + label.ToStdString() + "\" where \"" + want.ToStdString() + "\" was due");
  }

  const Plan& plan_;
  std::string runtime_, state_;
  mivotest::tray::StandIns stand_;
  SyncEngine engine_;
  ClientContext context_{engine_};
  MivoMain* frame_ = nullptr;
  mivotest::Ticker ticker_;
  mivotest::MessageHook hook_{wxID_NO};
  wxTimer clock_;
  std::vector<Clock::time_point> due_;
  size_t next_ = 0;
  int depth_ = 0;
  bool exitChosen_ = false;
  Clock::time_point exitAt_;
  size_t messagesAtExit_ = 0;
  std::vector<std::thread> drivers_;
  std::vector<std::unique_ptr<wxTimer>> timers_;
  std::ostringstream faults_;
};

const std::vector<uint64_t> kCiSeeds = {1, 2};

TEST(TrayActionsGui, SeededRuns) {
  mivotest::tray::DrawOptions o;
  o.preferences = true;
  if (const char* v = std::getenv("MIVO_TRAY_STEPS"); v && *v) o.steps = std::atoi(v);
  for (uint64_t seed : mivotest::tray::SeedsFromEnvironment(kCiSeeds)) {
    Plan plan = mivotest::tray::Draw(seed, o);
    mivotest::PrivateHome home;
    ::setenv("XDG_RUNTIME_DIR", (home.Path() + "/run").c_str(), 1);
    auto begin = Clock::now();
    std::string faults;
    {
      SetCommandTimeout(kStartupIoTimeoutMs);
      SeedRun run(plan, home.Path());
      faults = run.Play();
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    SetCommandTimeout(kStartupIoTimeoutMs);
    std::printf("tray gui seed %llu: %s, %.1f s\n", static_cast<unsigned long long>(seed),
                faults.empty() ? "ok" : "FAILED", std::chrono::duration<double>(Clock::now() - begin).count());
    std::fflush(stdout);
    EXPECT_TRUE(faults.empty()) << "tray gui " << mivotest::tray::Describe(plan) << "faults:\n" << faults;
  }
}

}  // namespace
