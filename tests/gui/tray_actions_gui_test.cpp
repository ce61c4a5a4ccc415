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
        watch_(this) {
    ::mkdir(runtime_.c_str(), 0700);
    ::mkdir(state_.c_str(), 0700);
    stand_.SetDaemon(plan.daemon);
    stand_.SetUpdater(plan.updater);
    engine_.SetProgramPaths(stand_.Paths(state_));
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Watch(); });
    hook_.Register();
  }
  ~SeedRun() override {
    hook_.Unregister();
    watch_.Stop();
    for (auto& t : timers_) t->Stop();
    for (auto& t : drivers_) t.join();
    if (frame_) {
      frame_->Destroy();
      frame_ = nullptr;
      mivotest::Settle();
    }
    stand_.KillAll();
  }

  std::string Play() {
    // Each step has a timer of its own: a timer does not fire again while
    // its own event is being handled, and a step may run nested in one
    // that waits.
    int at = 0;
    for (size_t i = 0; i < plan_.steps.size(); ++i) {
      at += plan_.steps[i].afterMs;
      CallAfterMs(std::max(at, 1), [this, i] { Due(i); });
    }
    watch_.Start(50);
    frame_ = new MivoMain(context_, "__MivoMain__", wxSize(1, 1));
    frame_->Hide();
    // Exit during the start-up ends it.
    if (!frame_->OnStartup() && !exitChosen_) Fault("the start-up failed");
    bool quitEarly = !plan_.steps.empty() && plan_.steps.back().act == Act::kExit;
    if (!PumpUntil([&] { return done_ == plan_.steps.size() && depth_ == 0; }, 300s))
      Fault("the steps did not end within 300 s");
    if (!quitEarly && Faults().empty()) {
      Settle();
      Exit();
    }
    CheckExit();
    if (ticker_.longest > kGuiBound)
      Fault("the GUI thread was kept from its events for " + std::to_string(Ms(ticker_.longest)) + " ms");
    if (!Faults().empty()) faults_ << "timeline:\n" << timeline_.Text();
    return Faults();
  }

 private:
  std::string Faults() const { return faults_.str(); }
  void Fault(const std::string& what) {
    timeline_.Note("fault: " + what);
    faults_ << "  - " << what << "\n";
  }

  // Runs xdotool off the GUI thread, as a user's hand.
  void Hand(std::vector<std::string> argv) {
    drivers_.emplace_back([argv] { mivotest::Run(argv, 5s); });
  }
  // A right click on the icon, wherever the tray host shows it now.
  void ClickIcon() {
    drivers_.emplace_back([] {
      auto at = mivotest::TrayPoint();
      if (at.size() == 2) mivotest::Run({"xdotool", "mousemove", at[0], at[1], "click", "3"}, 5s);
    });
  }

  // Notes what the tray shows as it changes, and closes the menu once the
  // user is done with it (a click may open it late, or again).
  void Watch() {
    if (!frame_) return;
    MivoTrayIcon* tray = frame_->GetTrayIcon();
    auto now = Clock::now();
    if (tray->MenuOpen() != menuShown_) timeline_.Note((menuShown_ = tray->MenuOpen()) ? "menu open" : "menu closed");
    if (tray->MenuOpen() && wantLabel_) {
      // The settled check's look at the menu (its own loop runs now).
      wantLabel_ = false;
      if (wxMenuItem* item = tray->OpenMenu()->FindItem(menu::kPauseResume)) label_ = item->GetItemLabelText();
      std::string shot = mivotest::ShotName("seed-" + std::to_string(plan_.seed));
      drivers_.emplace_back([shot] { mivotest::Screenshot(shot); });
      menuUntil_ = now + 1s;  // for the picture
    }
    if (tray->MenuOpen() && now > menuUntil_ && now > lastEscape_ + 300ms) {
      lastEscape_ = now;
      Hand({"xdotool", "key", "Escape"});
    }
    wxString shown = tray->ShownIcon() + " \"" + tray->ShownTooltip() + "\"";
    if (shown != lastShown_) timeline_.Note("shows " + (lastShown_ = shown).ToStdString());
  }

  // A step whose moment has come, as the tray's own event would run it:
  // nested in whatever the GUI thread is waiting in.
  void Due(size_t i) {
    ++done_;
    if (exitChosen_) return;
    ++depth_;
    timeline_.Note("step " + std::to_string(i + 1) + " begins");
    Do(plan_.steps[i]);
    timeline_.Note("step " + std::to_string(i + 1) + " ends");
    --depth_;
  }

  void Choose(int id) {
    wxCommandEvent ev(wxEVT_MENU, id);
    frame_->GetTrayIcon()->ProcessEvent(ev);
  }

  void Do(const Step& s) {
    switch (s.act) {
      case Act::kOpenMenu:
        menuUntil_ = Clock::now() + std::chrono::milliseconds(s.arg);
        ClickIcon();
        break;
      case Act::kPauseResume:
        Choose(menu::kPauseResume);
        break;
      case Act::kCheckYes:
      case Act::kCheckCancel:
        hook_.answers.push_back(s.act == Act::kCheckYes ? wxID_YES : wxID_NO);
        Choose(menu::kCheckForUpdates);
        break;
      case Act::kPreferences:
        // The dialog shows once its state is read: it is closed once it has.
        preferencesDue_ = true;
        CallAfterMs(s.arg, [this] { ClosePreferences(); });
        Choose(menu::kPreference);
        preferencesDue_ = false;
        break;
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
  }

  void ClosePreferences() {
    if (Preference* p = OpenPreferences()) {
      timeline_.Note("preferences closed");
      p->EndModal(wxID_CANCEL);
    } else if (preferencesDue_) {
      CallAfterMs(100, [this] { ClosePreferences(); });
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
    timeline_.Note("Exit chosen");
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
      for (const char* name : {"mivod", "mivoupd"})
        for (pid_t p : stand_.Running(name)) o << " " << name << " " << p;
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
    timeline_.Note("settling");
    stand_.SetDaemon(plan_.daemonEnd);
    if (plan_.daemonEnd.start == "fail") stand_.Kill("mivod");
    std::string last;
    if (!PumpUntil([&] { return (last = Disagreement()).empty(); }, kSettleBound)) {
      Fault("once things settled the tray did not show what is so: " + last);
      return;
    }
    // The menu offers what the pause is.
    wantLabel_ = true;
    menuUntil_ = Clock::now() + 10s;
    ClickIcon();
    PumpUntil([&] { return !wantLabel_ && !frame_->GetTrayIcon()->MenuOpen(); }, 20s);
    wantLabel_ = false;
    wxString want = engine_.IsPaused() ? "Resume Syncing" : "Pause Syncing";
    if (label_ != want) Fault("the menu offered \"" + label_.ToStdString() + "\" where \"" + want.ToStdString() + "\" was due");
  }

  mivotest::tray::Timeline timeline_;
  wxString lastShown_;
  bool preferencesDue_ = false;
  const Plan& plan_;
  std::string runtime_, state_;
  mivotest::tray::StandIns stand_;
  SyncEngine engine_;
  ClientContext context_{engine_};
  MivoMain* frame_ = nullptr;
  mivotest::Ticker ticker_;
  mivotest::MessageHook hook_{wxID_NO};
  wxTimer watch_;
  bool menuShown_ = false, wantLabel_ = false;
  wxString label_;
  Clock::time_point menuUntil_{}, lastEscape_{};
  size_t done_ = 0;
  int depth_ = 0;
  bool exitChosen_ = false;
  Clock::time_point exitAt_;
  size_t messagesAtExit_ = 0;
  std::vector<std::thread> drivers_;
  std::vector<std::unique_ptr<wxTimer>> timers_;
  std::ostringstream faults_;
};

const std::vector<uint64_t> kCiSeeds = {1, 2};

// Runs one plan on a private home; its faults, "" when none.
std::string Play(const Plan& plan) {
  mivotest::PrivateHome home;
  ::setenv("XDG_RUNTIME_DIR", (home.Path() + "/run").c_str(), 1);
  std::string faults;
  {
    SetCommandTimeout(kStartupIoTimeoutMs);
    SeedRun run(plan, home.Path());
    faults = run.Play();
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  SetCommandTimeout(kStartupIoTimeoutMs);
  return faults;
}

TEST(TrayActionsGui, SeededRuns) {
  mivotest::tray::DrawOptions o;
  o.preferences = true;
  if (const char* v = std::getenv("MIVO_TRAY_STEPS"); v && *v) o.steps = std::atoi(v);
  for (uint64_t seed : mivotest::tray::SeedsFromEnvironment(kCiSeeds)) {
    Plan plan = mivotest::tray::Draw(seed, o);
    auto begin = Clock::now();
    std::string faults = Play(plan);
    std::printf("tray gui seed %llu: %s, %.1f s\n", static_cast<unsigned long long>(seed),
                faults.empty() ? "ok" : "FAILED", std::chrono::duration<double>(Clock::now() - begin).count());
    std::fflush(stdout);
    EXPECT_TRUE(faults.empty()) << "tray gui " << mivotest::tray::Describe(plan) << "faults:\n" << faults;
  }
}

}  // namespace
