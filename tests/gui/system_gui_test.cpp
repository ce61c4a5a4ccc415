// The whole system as a new user meets it: the tray client's main frame
// starts the real daemon against a devcloud, the link wizard signs in and
// links a folder, files travel both ways (another device writes through the
// service), the tray menu pauses and resumes, the preferences open and
// close, a manual update check asks the real updater stand-in, and quitting
// ends the daemon and the updater with the client. Screenshots of each step
// go to build/gui-shots/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <wx/checkbox.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/enginelink/process.h"
#include "client/enginelink/syncengine.h"
#include "client/shell/shell.h"
#include "client/ui/app/context.h"
#include "client/ui/app/main_frame.h"
#include "client/ui/app/menu_model.h"
#include "client/ui/app/tray_icon.h"
#include "client/ui/dialogs/link_wizard.h"
#include "client/ui/dialogs/preference_dialog.h"
#include "testing/devcloud.h"
#include "testing/gui.h"
#include "testing/home.h"
#include "testing/mivod.h"

namespace fs = std::filesystem;
using mivotest::PumpUntil;
using namespace std::chrono_literals;

namespace {

// Answers message boxes without showing them (OK, or No to a question) and
// remembers each as "title: text".
class MessageHook : public wxModalDialogHook {
 public:
  std::vector<std::string> messages;

 protected:
  int Enter(wxDialog* dialog) override {
    auto* box = wxDynamicCast(dialog, wxMessageDialog);
    if (!box) return wxID_NONE;
    messages.push_back((box->GetTitle() + ": " + box->GetMessage()).utf8_string());
    return (box->GetMessageDialogStyle() & wxYES_NO) ? wxID_NO : wxID_OK;
  }
  void Exit(wxDialog*) override {}
};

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

void Click(wxWindow* top, int id) {
  wxWindow* button = top->FindWindow(id);
  ASSERT_NE(button, nullptr) << id;
  wxCommandEvent ev(wxEVT_BUTTON, id);
  ev.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(ev);
}

template <class T>
T* Find(wxWindow* top, int id) {
  return dynamic_cast<T*>(top->FindWindow(id));
}

bool Running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class SystemGui : public ::testing::Test {
 protected:
  mivotest::PrivateHome home;
  mivotest::DevCloud cloud;
  std::string runtime = home.Path() + "/run";
  std::string state = home.Path() + "/state";
  fs::path folder = fs::path(home.Path()) / "Mivo";
  SyncEngine engine;
  ClientContext context{engine};
  MivoMain* frame = nullptr;
  MessageHook hook;

  void SetUp() override {
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(state.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The daemon asks the service for changes every second, not every 5 minutes.
    ::setenv("MIVO_REMOTE_POLL_MS", "1000", 1);
    shell::SetShellToolPath(MIVO_SHUTILS);
    hook.Register();
    context.options.website = "http://127.0.0.1:8999";
    engine.SetDaemonArgs(wxString::Format(" -h 127.0.0.1 -p %d", cloud.port()));
    engine.SetProgramPaths({mivotest::Mivod::Binary(), MIVOUPD_PATH, state});
  }
  void TearDown() override {
    hook.Unregister();
    if (frame) frame->Destroy();
    mivotest::Settle();
    engine.StopUpdater();
    engine.StopDaemon();
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("MIVO_REMOTE_POLL_MS");
  }

  MivoTrayIcon* Tray() { return frame->GetTrayIcon(); }

  // Chooses a tray menu command as the menu does.
  void Choose(int id) {
    wxCommandEvent ev(wxEVT_MENU, id);
    Tray()->ProcessEvent(ev);
  }

  // Where the tray host shows the icon: the middle of its panel.
  std::vector<std::string> TrayPoint() {
    auto panels = mivotest::FindWindows("panel");
    if (panels.empty()) return {};
    auto geometry = mivotest::Run({"xdotool", "getwindowgeometry", "--shell", std::to_string(panels[0])});
    if (!geometry) return {};
    std::map<std::string, int> v;
    std::stringstream lines(*geometry);
    std::string line;
    while (std::getline(lines, line)) {
      if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    }
    return {std::to_string(v["X"] + v["WIDTH"] / 2), std::to_string(v["Y"] + v["HEIGHT"] / 2)};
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
  auto at = TrayPoint();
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
  frame->Close(false);
  EXPECT_FALSE(Tray()->IsIconInstalled());
  EXPECT_TRUE(PumpUntil([&] { return !Running(daemon) && !Running(updater); }, 20s))
      << "daemon " << Running(daemon) << ", updater " << Running(updater);
  EXPECT_EQ(engine.QueryState(), STATE_UNKNOWN);
}

}  // namespace
