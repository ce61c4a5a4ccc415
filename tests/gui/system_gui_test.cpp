// The whole system as a new user meets it: the tray client's main frame
// starts the real daemon against a devcloud, the link wizard signs in and
// links a folder, files travel both ways (another device writes through the
// service), the tray menu pauses and resumes, the preferences open and
// close, a manual update check asks the real updater stand-in, and quitting
// ends the daemon and the updater with the client. Screenshots of each step
// go to build/gui-shots/.
#include <gtest/gtest.h>
#include <signal.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client/enginelink/process.h"
#include "client/ui/app/menu_model.h"
#include "client/ui/dialogs/link_wizard.h"
#include "client/ui/dialogs/preference_dialog.h"
#include "testing/gui.h"
#include "testing/gui_drive.h"
#include "tests/gui/session.h"

namespace fs = std::filesystem;
using mivotest::Click;
using mivotest::Find;
using mivotest::PumpUntil;
using namespace std::chrono_literals;

namespace {

// Steps run in turn from a timer while a modal window's loop runs; each
// returns true when done. The current step's name is kept for failures.
class Steps : public wxTimer {
 public:
  std::vector<std::pair<std::string, std::function<bool()>>> steps;
  size_t next = 0;
  void Notify() override {
    if (busy || next >= steps.size()) return;
    busy = true;
    if (steps[next].second()) ++next;
    busy = false;
  }
  std::string Current() const { return next < steps.size() ? steps[next].first : "done"; }

 private:
  bool busy = false;
};

bool Running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The user's session with the tray client and the updater stand-in
// (tests/gui/session.h); message boxes are answered OK, or No to a question.
class SystemGui : public mivotest::ClientSession {
 protected:
  SystemGui() : ClientSession(MIVOUPD_PATH) {}
  mivotest::MessageHook hook{wxID_NO};

  void SetUp() override {
    ClientSession::SetUp();
    // The daemon asks the service for changes every second, not every 5 minutes.
    ::setenv("MIVO_REMOTE_POLL_MS", "1000", 1);
    hook.Register();
  }
  void TearDown() override {
    hook.Unregister();
    ClientSession::TearDown();
    ::unsetenv("MIVO_REMOTE_POLL_MS");
  }

  // Chooses a tray menu command as the menu does.
  void Choose(int id) {
    wxCommandEvent ev(wxEVT_MENU, id);
    Tray()->ProcessEvent(ev);
  }
};

TEST_F(SystemGui, FirstRunSyncPauseResumePreferencesUpdateCheckAndQuit) {
  // First run: no daemon, nobody signed in. The main frame's start-up starts
  // the daemon and runs the link wizard.
  frame = new MivoMain(context, "__MivoMain__", wxSize(1, 1));
  frame->Hide();
  auto wizardPage = [&](int id) -> wxWizardPage* {
    auto* wizard = wxDynamicCast(FindShownTopLevel(LinkWizard::kId), wxWizard);
    wxWizardPage* p = wizard ? wizard->GetCurrentPage() : nullptr;
    return p && p->IsShownOnScreen() && p->FindWindow(id) ? p : nullptr;
  };
  auto wizard = [&] { return FindShownTopLevel(LinkWizard::kId); };
  Steps steps;
  steps.steps = {
      {"welcome", [&] {
         if (!wizardPage(LinkWizard::kSignUpButton)) return false;
         mivotest::Screenshot(mivotest::ShotName("1-welcome"));
         Click(wizard(), wxID_FORWARD);
         return true;
       }},
      {"sign in", [&] {
         wxWizardPage* p = wizardPage(LinkWizard::kUserField);
         if (!p) return false;
         Find<wxTextCtrl>(p, LinkWizard::kUserField)->SetValue(cloud.user());
         Find<wxTextCtrl>(p, LinkWizard::kPasswordField)->SetValue(cloud.password());
         mivotest::Settle();
         mivotest::Screenshot(mivotest::ShotName("2-signin"));
         Click(wizard(), wxID_FORWARD);
         return true;
       }},
      {"location", [&] {
         wxWizardPage* p = wizardPage(LinkWizard::kLocationField);
         if (!p) return false;
         Find<wxTextCtrl>(p, LinkWizard::kLocationField)->SetValue(wxString::FromUTF8(folder.string()));
         Click(wizard(), wxID_FORWARD);
         return true;
       }},
      {"finish", [&] {
         wxWizardPage* p = wizardPage(LinkWizard::kOpenFolderBox);
         if (!p) return false;
         Find<wxCheckBox>(p, LinkWizard::kOpenFolderBox)->SetValue(false);
         mivotest::Screenshot(mivotest::ShotName("3-finish"));
         Click(wizard(), wxID_FORWARD);
         return true;
       }},
  };
  steps.Start(100);
  // The wizard runs from the start-up, or, when the new daemon had not yet
  // told that a sign-in is needed, as soon as it does.
  ASSERT_TRUE(frame->OnStartup()) << "wizard stopped at " << steps.Current();
  ASSERT_TRUE(PumpUntil([&] { return steps.Current() == "done" && !wizard() && !engine.IsBusy(); }, 60s))
      << "wizard stopped at " << steps.Current();
  steps.Stop();
  // The application restarts the daemon after its start-up.
  ASSERT_EQ(engine.RestartDaemon(), 0);
  const pid_t daemon = ReadPidFile(state, "mivod.pid");
  ASSERT_TRUE(Running(daemon));
  ASSERT_TRUE(PumpUntil([&] { return engine.GetSyncPath() == folder.string(); }, 30s));
  ASSERT_TRUE(PumpUntil([&] { return Tray()->IsIconInstalled() && Tray()->ShownIcon() == "TRAY_SYNC0"; }, 30s))
      << Tray()->ShownIcon();

  // A file made here reaches the service.
  std::ofstream(folder / "from-this-box.txt") << "written here";
  ASSERT_TRUE(PumpUntil([&] { return cloud.server().ReadFile("demo", "/from-this-box.txt") == "written here"; }, 60s));

  // Another device writes through the service while syncing is paused (the
  // real tray menu, chosen with the keyboard); resuming brings its file.
  auto at = mivotest::TrayPoint();
  ASSERT_EQ(at.size(), 2u);
  bool chosen = false;
  wxTimer watcher;
  watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (!Tray()->MenuOpen() || chosen) return;
    chosen = true;
    mivotest::Screenshot(mivotest::ShotName("4-menu"));
    mivotest::Run({"xdotool", "key", "--delay", "50", "Down", "Down", "Down", "Down", "Down", "Down", "Return"});
  });
  watcher.Start(100);
  ASSERT_TRUE(mivotest::Run({"xdotool", "mousemove", at[0], at[1], "click", "3"}));
  ASSERT_TRUE(PumpUntil([&] { return chosen && !Tray()->MenuOpen(); }, 20s));
  watcher.Stop();
  ASSERT_TRUE(PumpUntil([&] { return engine.GetState() == STATE_PAUSED; }, 30s)) << engine.GetState();
  ASSERT_TRUE(PumpUntil([&] { return Tray()->ShownIcon() == "TRAY_DISABLED"; }));
  ASSERT_EQ(cloud.server().PutFile("demo", "/from-the-other-device.txt", "written there").code, 200);
  Choose(menu::kPauseResume);
  ASSERT_TRUE(PumpUntil([&] { return engine.GetState() == STATE_READY || engine.GetState() == STATE_SYNCING; }, 30s))
      << engine.GetState();
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(folder / "from-the-other-device.txt"); }, 60s));
  std::ifstream in(folder / "from-the-other-device.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "written there");

  // The preferences open from the menu and close with OK, changing nothing.
  Steps prefs;
  prefs.steps = {{"preferences", [&] {
                    wxWindow* dlg = FindShownTopLevel(Preference::kId);
                    if (!dlg || !dlg->IsShownOnScreen()) return false;
                    mivotest::Settle();
                    EXPECT_EQ(Find<wxTextCtrl>(dlg, Preference::kLocationField)->GetValue(),
                              wxString::FromUTF8(folder.string()));
                    mivotest::Screenshot(mivotest::ShotName("5-preferences"));
                    Click(dlg, wxID_OK);
                    return true;
                  }}};
  prefs.Start(100);
  Choose(menu::kPreference);
  prefs.Stop();
  EXPECT_EQ(prefs.Current(), "done");
  EXPECT_EQ(engine.GetSyncPath(), folder.string());

  // A manual update check: the facade starts the updater, which has no
  // newer release to offer.
  Choose(menu::kCheckForUpdates);
  ASSERT_FALSE(hook.messages.empty());
  EXPECT_EQ(hook.messages.back(),
            "Mivo Information: Congratulations! You're already running the newest version.");
  const pid_t updater = ReadPidFile(state, "mivoupd.pid");
  EXPECT_TRUE(Running(updater));

  // Quitting (the menu's Exit without ending this test's own event loop)
  // stops the daemon and the updater with the client.
  CloseFrame();
  EXPECT_FALSE(Tray()->IsIconInstalled());
  EXPECT_TRUE(PumpUntil([&] { return !Running(daemon) && !Running(updater); }, 20s))
      << "daemon " << Running(daemon) << ", updater " << Running(updater);
  EXPECT_EQ(engine.QueryState(), STATE_UNKNOWN);
}

}  // namespace
