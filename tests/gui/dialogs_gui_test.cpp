// The link wizard, the sign-in dialog and the preferences as a user meets
// them: real windows on the private desktop of testing/gui.h, the real
// daemon started by the facade, signing in to a devcloud on this machine. Each test drives its modal
// window from a timer of that window's own event loop; message boxes are
// answered by a modal-dialog hook that records what they said. Every page
// is saved as a screenshot under build/gui-shots/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/bookctrl.h>
#include <wx/checkbox.h>
#include <wx/init.h>
#include <wx/eventfilter.h>
#include <wx/progdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/enginelink/syncengine.h"
#include "client/settings/settings.h"
#include "client/ui/app/off_gui.h"
#include "client/shell/shell.h"
#include "client/ui/dialogs/adapters.h"
#include "client/ui/dialogs/dialog_fakes.h"
#include "client/ui/dialogs/link_wizard.h"
#include "client/ui/dialogs/login_dialog.h"
#include "client/ui/dialogs/preference_dialog.h"
#include "client/ui/dialogs/services.h"
#include "client/ui/dialogs/signin_flow.h"
#include "client/ui/widgets/transparent_static_text.h"
#include "testing/gui.h"
#include "testing/gui_drive.h"
#include "tests/gui/session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mivotest::Click;
using mivotest::Find;


// Waits for `done` with a deadline, letting the GUI run meanwhile.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s) {
  // Returns false when `done` is still false at the deadline; PumpUntil keeps events flowing, so
  // timers and modal loops keep running while it waits.
  return mivotest::PumpUntil(done, deadline);
}

// Saves the screen as build/gui-shots/<test>-<step>.png, painted as it is now.
void Shot(const std::string& step) {
  // Refresh and Update repaint every top-level window first, and Settle lets the queued painting
  // finish, so the screenshot shows the current state; an empty path means the shot failed.
  for (wxWindow* w : wxTopLevelWindows) {
    w->Refresh();
    w->Update();
  }
  mivotest::Settle();
  EXPECT_NE(mivotest::Screenshot(mivotest::ShotName(step)), "") << step;
}

// Steps run one after another from a timer while a modal window runs. A
// step returns true when it is done; one that is not done by its deadline
// fails the test and ends every modal window.
class Driver : public wxTimer {
 public:
  using Step = std::function<bool()>;
  // Steps run in the order they were added and must all be added before Go.
  void Add(const std::string& name, Step step) { steps_.push_back({name, std::move(step)}); }
  // Restarts the deadline clock for the first step; the 50 ms timer fires from whichever event
  // loop is running, including a modal dialog's or wizard's.
  void Go() {
    since_ = Clock::now();
    Start(50);
  }
  const std::string& failed() const { return failed_; }
  bool finished() const { return next_ >= steps_.size(); }

  void Notify() override {
    // A step that clicks may pump events and so re-enter this timer; running_ makes the nested
    // tick return at once, so a step never runs twice at the same time.
    if (running_ || finished()) return;
    running_ = true;  // a step may yield into this timer again
    bool done = steps_[next_].second();
    running_ = false;
    // Each finished step restarts the clock, so every step gets its own 40 s counted from the end
    // of the one before it.
    if (done) {
      ++next_;
      since_ = Clock::now();
    } else if (Clock::now() - since_ > 40s) {
      failed_ = steps_[next_].first;
      next_ = steps_.size();
      for (wxWindow* w : wxTopLevelWindows) {
        if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal()) d->EndModal(wxID_CANCEL);
      }
    }
    // Stopping the timer once the steps are used up ends the ticks for good.
    if (finished()) Stop();
  }

 private:
  std::vector<std::pair<std::string, Step>> steps_;
  // Index of the next step to run; finished() is true once it reaches the number of steps.
  size_t next_ = 0;
  bool running_ = false;
  Clock::time_point since_;
  std::string failed_;
};

// Whether a label showing exactly `text` is shown in `top` (a page label
// draws its label as it is, a static text without its mnemonics).
bool Shows(wxWindow* top, const wxString& text) {
  // Depth first through the children; a hidden window is skipped together with everything under
  // it, so labels on pages not shown are never matched.
  for (wxWindow* w : top->GetChildren()) {
    if (!w->IsShown()) continue;
    if (auto* t = dynamic_cast<TransparentStaticText*>(w); t && t->GetLabel() == text) return true;
    if (auto* t = dynamic_cast<wxStaticText*>(w); t && t->GetLabelText() == text) return true;
    if (Shows(w, text)) return true;
  }
  return false;
}

// Records the app calls it receives, in order, so tests can check the sequence; RunLinkWizard
// reports false when no `wizard` function is set.
class TestApp : public dialogs::IClientApp {
 public:
  std::vector<std::string> calls;
  std::function<bool()> wizard;  // what RunLinkWizard does

  wxString ProgramPath() override { return wxString::FromUTF8(shell::ProgramPath()); }
  wxString EngineArgs() override { return ""; }
  void ScheduleAutoUpdate() override { calls.push_back("ScheduleAutoUpdate"); }
  void StopAutoUpdate() override { calls.push_back("StopAutoUpdate"); }
  bool RunLinkWizard() override {
    calls.push_back("RunLinkWizard");
    return wizard ? wizard() : false;
  }
  void ExitClient() override { calls.push_back("ExitClient"); }
  void RestartClient() override { calls.push_back("RestartClient"); }
  wxString Website() override { return "http://www.mivo.test"; }
  bool SystemLanguageIsChinese() override { return false; }
};

// The user's session (tests/gui/session.h) with the dialogs' services over
// it and the daemon started, waiting for a sign-in; message boxes are
// answered OK, or Yes to a question unless the test queues answers.
class DialogsGui : public mivotest::UserSession {
 protected:
  // The members are built in declaration order, and `services` takes references to the three
  // adapters and `app`, so they must stay declared above it.
  dialogs::EngineAdapter engineAdapter{engine};
  dialogs::SettingsAdapter settingsAdapter;
  dialogs::ShellAdapter shellAdapter;
  TestApp app;
  dialogs::DialogServices services{engineAdapter, settingsAdapter, shellAdapter, app};
  // Answers each message box and records an entry of the form "title: text", which the tests
  // compare against.
  mivotest::MessageHook hook;

  // The hook is registered before any dialog can open; the daemon is restarted and the test waits
  // for STATE_UNAUTHORIZED, so every test begins signed out.
  void SetUp() override {
    UserSession::SetUp();
    hook.Register();
    ASSERT_TRUE(engine.Start(nullptr));
    ASSERT_EQ(engine.RestartDaemon(), 0);
    ASSERT_TRUE(WaitFor([&] { return engine.QueryState() == STATE_UNAUTHORIZED; }));
  }
  // The hook is unregistered before the session it lives in is torn down.
  void TearDown() override {
    hook.Unregister();
    UserSession::TearDown();
  }

  // Signs in and links `folder` without the wizard.
  void Link(const fs::path& folder) {
    fs::create_directories(folder);
    // Signs in with the demo account and starts syncing the remote root into `folder`;
    // kAsyncStarted means the request was accepted and runs on.
    ASSERT_EQ(engine.DoLogin("demo", "demo-password", "box"), 0);
    ASSERT_EQ(engine.SyncAsync("/", wxString::FromUTF8(folder.string())), kAsyncStarted);
    // Only when the daemon reports this path and STATE_READY is the folder linked.
    ASSERT_TRUE(WaitFor([&] { return engine.GetSyncPath() == folder.string() && engine.QueryState() == STATE_READY; }));
  }

  // Puts a file into the folder and waits until the service has it.
  bool Reaches(const fs::path& folder, const std::string& name, const std::string& text) {
    // The file is written, then the service's copy of demo's file is polled for up to 60 s until
    // it has exactly this text.
    std::ofstream(folder / name) << text;
    return WaitFor([&] { return cloud.server().ReadFile("demo", "/" + name) == text; }, 60s);
  }
};

TEST_F(DialogsGui, FirstRunSignsInLinksAFolderAndAFileReachesTheService) {
  // The "&" and "$HOME" in the folder name check that it is shown and used literally, neither as a
  // mnemonic nor as a variable.
  const fs::path folder = fs::path(home.Path()) / "Sync & $HOME";
  LinkWizard wizard;
  ASSERT_TRUE(wizard.Create(&services));
  // Gives back the current page only when it is shown and holds the control `id`, so a step can
  // wait for a given page and get nullptr until it appears.
  auto page = [&](int id) {
    wxWizardPage* p = wizard.GetCurrentPage();
    return p && p->IsShown() && p->FindWindow(id) ? p : nullptr;
  };
  Driver d;
  d.Add("welcome", [&] {
    if (!wizard.GetCurrentPage() || !page(LinkWizard::kSignUpButton)) return false;
    Shot("1-welcome");
    Click(&wizard, wxID_FORWARD);
    return true;
  });
  // With a user but no password, Forward stays on the page, shows the prompt to enter the account
  // and moves the focus to the password field.
  d.Add("empty password", [&] {
    wxWizardPage* p = page(LinkWizard::kUserField);
    if (!p) return false;
    EXPECT_EQ(Find<wxTextCtrl>(p, LinkWizard::kDeviceField)->GetValue(), wxGetFullHostName());
    EXPECT_TRUE(wizard.FindWindow(wxID_BACKWARD)->IsEnabled());
    Find<wxTextCtrl>(p, LinkWizard::kUserField)->SetValue("demo");
    Click(&wizard, wxID_FORWARD);
    EXPECT_TRUE(Shows(p, dialogs::kEnterAccountInfo));
    EXPECT_EQ(wxWindow::FindFocus(), p->FindWindow(LinkWizard::kPasswordField));
    Shot("2-signin-empty");
    return true;
  });
  // A wrong password keeps the wizard on this page with the verification message shown inline; no
  // message box is recorded.
  d.Add("wrong password", [&] {
    wxWizardPage* p = page(LinkWizard::kUserField);
    Find<wxTextCtrl>(p, LinkWizard::kPasswordField)->SetValue("wrong");
    Click(&wizard, wxID_FORWARD);
    EXPECT_EQ(wizard.GetCurrentPage(), p);
    EXPECT_TRUE(Shows(p, dialogs::kLoginFailedVerify));
    Shot("3-signin-wrong-password");
    return true;
  });
  // Typing a device name and going back sets up the check that the name is filled in again on
  // return.
  d.Add("back to welcome", [&] {
    wxWizardPage* p = page(LinkWizard::kUserField);
    Find<wxTextCtrl>(p, LinkWizard::kDeviceField)->SetValue("typed");
    Click(&wizard, wxID_BACKWARD);
    return true;
  });
  // Back on the sign-in page, the device field holds the host name again while the user and
  // password keep what was typed.
  d.Add("device name refilled", [&] {
    if (!page(LinkWizard::kSignUpButton)) return false;
    Click(&wizard, wxID_FORWARD);
    wxWizardPage* p = page(LinkWizard::kUserField);
    EXPECT_NE(p, nullptr);
    // With the page missing the step still reports done, after recording the failure, so the
    // driver moves on instead of waiting 40 s and nothing null is used.
    if (!p) return true;
    EXPECT_EQ(Find<wxTextCtrl>(p, LinkWizard::kDeviceField)->GetValue(), wxGetFullHostName());
    EXPECT_EQ(Find<wxTextCtrl>(p, LinkWizard::kUserField)->GetValue(), "demo");
    EXPECT_EQ(Find<wxTextCtrl>(p, LinkWizard::kPasswordField)->GetValue(), "wrong");
    return true;
  });
  d.Add("right password", [&] {
    wxWizardPage* p = page(LinkWizard::kUserField);
    Find<wxTextCtrl>(p, LinkWizard::kPasswordField)->SetValue("demo-password");
    Click(&wizard, wxID_FORWARD);
    return true;
  });
  // The location page starts at a folder ending in "/Mivo" with the My Computer box ticked and the
  // library box hidden.
  d.Add("location", [&] {
    wxWizardPage* p = page(LinkWizard::kLocationField);
    if (!p) return false;
    auto* field = Find<wxTextCtrl>(p, LinkWizard::kLocationField);
    EXPECT_TRUE(field->GetValue().EndsWith("/Mivo")) << field->GetValue();
    EXPECT_TRUE(Find<wxCheckBox>(p, LinkWizard::kMyComputerBox)->GetValue());
    EXPECT_FALSE(Find<wxCheckBox>(p, LinkWizard::kLibraryBox)->IsShown());
    // A first choice, taken back from the Finish page.
    field->SetValue(wxString::FromUTF8((folder / "first").string()));
    Find<wxCheckBox>(p, LinkWizard::kMyComputerBox)->SetValue(false);
    Click(&wizard, wxID_FORWARD);
    return true;
  });
  d.Add("back from finish", [&] {
    // The Finish page is recognised by its open-folder box.
    if (!page(LinkWizard::kOpenFolderBox)) return false;
    Click(&wizard, wxID_BACKWARD);
    return true;
  });
  // Going back from Finish resets the location page to its defaults, dropping the first choice and
  // unticking.
  d.Add("location reset", [&] {
    wxWizardPage* p = page(LinkWizard::kLocationField);
    if (!p) return false;
    auto* field = Find<wxTextCtrl>(p, LinkWizard::kLocationField);
    EXPECT_TRUE(field->GetValue().EndsWith("/Mivo")) << field->GetValue();
    EXPECT_TRUE(Find<wxCheckBox>(p, LinkWizard::kMyComputerBox)->GetValue());
    field->SetValue(wxString::FromUTF8(folder.string()));
    Shot("4-location");
    Click(&wizard, wxID_FORWARD);
    return true;
  });
  d.Add("finish", [&] {
    wxWizardPage* p = page(LinkWizard::kOpenFolderBox);
    if (!p) return false;
    EXPECT_TRUE(Shows(p, "demo"));
    EXPECT_TRUE(Shows(p, wxString::FromUTF8(folder.string())));  // "&" and "$" as they are
    Find<wxCheckBox>(p, LinkWizard::kOpenFolderBox)->SetValue(false);
    Shot("5-finish");
    Click(&wizard, wxID_FORWARD);
    return true;
  });
  d.Go();
  // Go must come before Run, which blocks in the wizard's own loop; the driver's ticks run inside
  // it.
  bool linked = wizard.Run();
  EXPECT_EQ(d.failed(), "");
  ASSERT_TRUE(linked);
  EXPECT_THAT(hook.messages, ::testing::IsEmpty());

  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder / "first"));  // nothing is made before Finish
  std::string stored;
  // GetString gives 0 on success; here the stored SyncPath has no trailing slash, unlike after a
  // move in the preferences.
  EXPECT_EQ(settings::Store().GetString("SyncPath", &stored), 0);
  EXPECT_EQ(stored, folder.string());
  // The My Computer box was ticked again on the reset page, so the shell entry exists afterwards.
  EXPECT_TRUE(shell::IsInMyComputer());
  EXPECT_FALSE(fs::exists(folder / "Desktop.ini"));
  // Once the daemon syncs the chosen folder, a file reaching the service proves the link end to
  // end.
  ASSERT_TRUE(WaitFor([&] { return engine.GetSyncPath() == folder.string(); }));
  EXPECT_TRUE(Reaches(folder, "hello.txt", "hello from the wizard"));
}

TEST_F(DialogsGui, LoginEndsOnlyWithASignInAndCancelEndsWithout) {
  Login dlg(services, nullptr, "Login");
  Driver d;
  d.Add("empty", [&] {
    if (!dlg.IsShown()) return false;
    Shot("1-empty");
    // With empty fields, Login shows no message box and puts the focus in the user field.
    Click(&dlg, Login::kLoginButton);
    EXPECT_THAT(hook.messages, ::testing::IsEmpty());
    EXPECT_EQ(wxWindow::FindFocus(), dlg.FindWindow(Login::kUserField));
    return true;
  });
  d.Add("wrong password", [&] {
    Find<wxTextCtrl>(&dlg, Login::kUserField)->SetValue("demo");
    Find<wxTextCtrl>(&dlg, Login::kPasswordField)->SetValue("wrong");
    Find<wxTextCtrl>(&dlg, Login::kDeviceField)->SetValue("box");
    Shot("2-filled");
    Click(&dlg, Login::kLoginButton);
    // A wrong password gives exactly one warning box while the dialog stays open with the typed
    // user kept.
    EXPECT_THAT(hook.messages,
                ::testing::ElementsAre(std::string("Mivo Warning: ") + dialogs::kLoginFailedVerify));
    EXPECT_TRUE(dlg.IsShown());
    EXPECT_EQ(Find<wxTextCtrl>(&dlg, Login::kUserField)->GetValue(), "demo");
    return true;
  });
  d.Add("right password", [&] {
    Find<wxTextCtrl>(&dlg, Login::kPasswordField)->SetValue("demo-password");
    Click(&dlg, Login::kLoginButton);
    return true;
  });
  d.Go();
  // A successful sign-in ends the dialog with the Login button's id, and the daemon then names the
  // signed-in user.
  EXPECT_EQ(dlg.ShowModal(), Login::kLoginButton);
  EXPECT_EQ(d.failed(), "");
  wxString user, email, device;
  bool activated;
  engine.GetAccountInfo(&user, &email, &device, &activated);
  EXPECT_EQ(user, "demo");

  // A second dialog, cancelled, ends with wxID_CANCEL.
  Login again(services, nullptr, "Login");
  Driver c;
  c.Add("cancel", [&] {
    if (!again.IsShown()) return false;
    Click(&again, Login::kCancelButton);
    return true;
  });
  c.Go();
  EXPECT_EQ(again.ShowModal(), wxID_CANCEL);
  EXPECT_EQ(c.failed(), "");
}

TEST_F(DialogsGui, PreferencesMoveTheFolderWithItsContentAndTheDaemonFollows) {
  const fs::path from = fs::path(home.Path()) / "Mivo";
  const fs::path to = fs::path(home.Path()) / "Moved" / "Mivo";
  // Link uses ASSERT in a void helper, which only returns from Link; wrapping it stops this test
  // as well.
  ASSERT_NO_FATAL_FAILURE(Link(from));
  ASSERT_TRUE(Reaches(from, "before.txt", "synced before the move"));

  Preference dlg(services, nullptr, "Preference");
  Driver d;
  d.Add("general", [&] {
    if (!dlg.IsShown()) return false;
    EXPECT_TRUE(Shows(&dlg, "demo"));
    EXPECT_TRUE(dlg.FindWindow(Preference::kUnlinkButton)->IsEnabled());
    EXPECT_FALSE(dlg.FindWindow(Preference::kLibraryBox)->IsShown());
    Shot("1-general");
    // Book pages by index: 0 general, 1 network, 2 advanced; each step selects the next page for
    // the following tick.
    dlg.GetBookCtrl()->SetSelection(1);
    return true;
  });
  d.Add("network", [&] {
    Shot("2-network");
    dlg.GetBookCtrl()->SetSelection(2);
    return true;
  });
  d.Add("advanced", [&] {
    auto* field = Find<wxTextCtrl>(&dlg, Preference::kLocationField);
    // The field shows the current sync path without a trailing slash.
    EXPECT_EQ(field->GetValue(), from.string());
    EXPECT_TRUE(field->IsEnabled());
    field->SetValue(wxString::FromUTF8(to.string()));
    Shot("3-advanced");
    Click(&dlg, wxID_OK);
    return true;
  });
  d.Go();
  EXPECT_EQ(dlg.ShowModal(), wxID_OK);
  EXPECT_EQ(d.failed(), "");
  EXPECT_THAT(hook.messages, ::testing::IsEmpty());

  // After OK the old folder is gone, its content is at the new place and the daemon follows the
  // new path.
  EXPECT_FALSE(fs::exists(from));
  EXPECT_TRUE(fs::exists(to / "before.txt"));
  EXPECT_EQ(engine.GetSyncPath(), to.string());
  std::string stored;
  EXPECT_EQ(settings::Store().GetString("SyncPath", &stored), 0);
  // The stored path gains a trailing "/", so ".../Moved/Mivo" is stored as ".../Moved/Mivo/".
  EXPECT_EQ(stored, to.string() + "/");
  // The daemon must be READY again before a new file can be expected to reach the service.
  ASSERT_TRUE(WaitFor([&] { return engine.QueryState() == STATE_READY; }));
  EXPECT_TRUE(Reaches(to, "after.txt", "synced after the move"));
}

TEST_F(DialogsGui, PreferencesRefuseAMoveIntoANonEmptyFolder) {
  const fs::path from = fs::path(home.Path()) / "Mivo";
  const fs::path busy = fs::path(home.Path()) / "Busy";
  ASSERT_NO_FATAL_FAILURE(Link(from));
  // A subfolder makes the target non-empty, which is the case the preferences refuse.
  fs::create_directories(busy / "sub");

  Preference dlg(services, nullptr, "Preference");
  Driver d;
  d.Add("refused", [&] {
    if (!dlg.IsShown()) return false;
    dlg.GetBookCtrl()->SetSelection(2);
    Find<wxTextCtrl>(&dlg, Preference::kLocationField)->SetValue(wxString::FromUTF8(busy.string()));
    Click(&dlg, wxID_OK);
    EXPECT_TRUE(dlg.IsShown());
    // The warning is answered and recorded by the time the click returns, with the dialog still
    // open.
    EXPECT_EQ(hook.messages.size(), 1u);
    Shot("refused");
    Click(&dlg, wxID_CANCEL);
    return true;
  });
  d.Go();
  EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
  EXPECT_EQ(d.failed(), "");
  ASSERT_EQ(hook.messages.size(), 1u);
  EXPECT_THAT(hook.messages[0], ::testing::StartsWith("Mivo Warning: The target path is not empty"));
  // After the refusal nothing changed: the folder, the daemon's path and its READY state stay as
  // they were.
  EXPECT_TRUE(fs::exists(from));
  EXPECT_EQ(engine.GetSyncPath(), from.string());
  EXPECT_EQ(engine.QueryState(), STATE_READY);
}

TEST_F(DialogsGui, UnlinkSignsOutAndACancelledWizardEndsTheClient) {
  ASSERT_NO_FATAL_FAILURE(Link(fs::path(home.Path()) / "Mivo"));
  // Polling is switched on first, so the unlink can be seen switching it off.
  engine.SetPollEnabled(true);
  // The wizard the unlink opens: its first page shown, then cancelled.
  app.wizard = [&] {
    EXPECT_EQ(engine.QueryState(), STATE_UNAUTHORIZED);
    EXPECT_FALSE(engine.IsPollEnabled());
    LinkWizard wizard;
    wizard.Create(&services);
    Driver w;
    w.Add("cancel", [&] {
      if (!wizard.GetCurrentPage() || !wizard.GetCurrentPage()->IsShown()) return false;
      Shot("2-wizard");
      Click(&wizard, wxID_CANCEL);
      return true;
    });
    w.Go();
    bool ok = wizard.Run();
    EXPECT_EQ(w.failed(), "");
    // A cancelled wizard gives false, after which the client is asked to exit.
    return ok;
  };
  Preference dlg(services, nullptr, "Preference");
  Driver d;
  d.Add("unlink", [&] {
    if (!dlg.IsShown()) return false;
    Shot("1-preference");
    Click(&dlg, Preference::kUnlinkButton);
    return true;
  });
  d.Go();
  EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
  EXPECT_EQ(d.failed(), "");
  // The wizard runs first and ExitClient follows only because the wizard returned false.
  EXPECT_THAT(app.calls, ::testing::ElementsAre("RunLinkWizard", "ExitClient"));
  EXPECT_EQ(engine.GetSyncPath(), "");
  EXPECT_FALSE(engine.IsPollEnabled());
  EXPECT_EQ(engine.QueryState(), STATE_UNAUTHORIZED);
}

// The preferences ask the daemon for its state and the shell tool for the
// file manager's entries before they show, on a worker: the GUI thread waits
// on neither, and the dialog shows what they said.
TEST(PreferencesGui, TheirStateIsReadOffTheGuiThreadBeforeTheyShow) {
  namespace dt = dialogs::testing;
  dt::Log log;
  dt::FakeEngine engine(&log);
  engine.user = "demo";
  engine.syncPath = "/home/demo/Mivo";
  // The fake engine answers with one state, the one after kStateUnauthorized, so the dialog treats
  // the user as signed in.
  engine.states = {dialogs::kStateUnauthorized + 1};
  dt::FakeSettings settings(&log);
  dt::FakeShell shell(&log);
  dt::FakeApp app(&log);
  dialogs::DialogServices services{engine, settings, shell, app};
  Preference dlg(services, nullptr, "Preference");
  Driver d;
  d.Add("shown", [&] {
    if (!dlg.IsShown()) return false;
    EXPECT_TRUE(Shows(&dlg, "demo"));
    EXPECT_TRUE(dlg.FindWindow(Preference::kUnlinkButton)->IsEnabled());
    EXPECT_TRUE(dlg.FindWindow(Preference::kLocationField)->IsEnabled());
    // EndModal is called directly, since only what the dialog showed on opening is checked.
    dlg.EndModal(wxID_CANCEL);
    return true;
  });
  d.Go();
  EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
  EXPECT_EQ(d.failed(), "");
  // The fake counted two queries, and no wait was recorded on the GUI thread.
  EXPECT_EQ(engine.queries, 2);
  EXPECT_THAT(engine.guiThreadWaits, ::testing::IsEmpty());
}

// A sync folder named with a byte that is no UTF-8 shows it escaped in the
// location field, as names are shown elsewhere; left as shown, the field
// names that folder byte for byte, and OK moves nothing.
TEST(PreferencesGui, AFolderWithAStrayByteShowsItEscapedAndKeepsItsBytes) {
  namespace dt = dialogs::testing;
  dt::Log log;
  dt::FakeEngine engine(&log);
  engine.user = "demo";
  // The name holds the single byte 0xE9, which is not valid UTF-8 on its own.
  engine.syncPath = Utf8ToWide("/home/demo/caf\xe9");
  engine.states = {dialogs::kStateUnauthorized + 1};
  dt::FakeSettings settings(&log);
  dt::FakeShell shell(&log);
  dt::FakeApp app(&log);
  dialogs::DialogServices services{engine, settings, shell, app};
  Preference dlg(services, nullptr, "Preference");
  Driver d;
  d.Add("advanced", [&] {
    if (!dlg.IsShown()) return false;
    dlg.GetBookCtrl()->SetSelection(2);
    auto* field = Find<wxTextCtrl>(&dlg, Preference::kLocationField);
    EXPECT_TRUE(field->IsEnabled());
    // The byte appears as the four characters backslash, "x", "e", "9".
    EXPECT_EQ(field->GetValue().utf8_string(), "/home/demo/caf\\xe9");
    Shot("advanced");
    Click(&dlg, wxID_OK);
    return true;
  });
  d.Go();
  EXPECT_EQ(dlg.ShowModal(), wxID_OK);
  EXPECT_EQ(d.failed(), "");
  // OK with the field left as shown logs no MoveSyncPath, and the engine's path keeps its raw
  // byte.
  EXPECT_THAT(log, ::testing::Not(::testing::Contains(::testing::StartsWith("MoveSyncPath"))));
  EXPECT_EQ(WideToUtf8(engine.syncPath), "/home/demo/caf\xe9");
}

// The preferences move the folder on a worker: a move between file systems
// copies, and its progress window is still made, shown and removed on the
// GUI thread.
TEST(FolderMoveGui, ACopyingMoveOnAWorkerShowsItsProgressOnTheGuiThread) {
  // mkdtemp fills in the X's in place; one folder goes under /dev/shm and one under the temporary
  // folder, and equal st_dev values mean one file system, where a move would not copy, so the test
  // is skipped.
  std::string base = "/dev/shm/mivo-move-XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  std::string src = (fs::temp_directory_path() / "mivo-move-XXXXXX").string();
  ASSERT_NE(mkdtemp(src.data()), nullptr);
  struct stat a {}, b {};
  ASSERT_EQ(::stat(base.c_str(), &a), 0);
  ASSERT_EQ(::stat(src.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(base), fs::remove_all(src);
    GTEST_SKIP() << "/dev/shm and the temporary folder are one file system here";
  }
  const fs::path from = fs::path(src) / "Mivo", to = fs::path(base) / "Mivo";
  fs::create_directory(from);
  // 40 files of 256 KiB each, 10 MiB in all, give the copy enough work to show its progress
  // window.
  const std::string block(256 * 1024, 'x');
  for (int i = 0; i < 40; ++i) std::ofstream(from / ("f" + std::to_string(i))) << block;

  // Every event of a progress window, and whether one came on another thread.
  struct Watch : wxEventFilter {
    std::atomic<int> events{0};
    std::atomic<bool> offGuiThread{false};
    int FilterEvent(wxEvent& e) override {
      if (wxDynamicCast(e.GetEventObject(), wxProgressDialog)) {
        ++events;
        if (!wxIsMainThread()) offGuiThread = true;
      }
      return Event_Skip;
    }
  } watch;
  // The filter is added before the move starts and removed before `watch`, a local, goes out of
  // scope.
  wxEvtHandler::AddFilter(&watch);
  auto progressShown = [] {
    for (wxWindow* w : wxTopLevelWindows)
      if (wxDynamicCast(w, wxProgressDialog)) return true;
    return false;
  };
  bool moved = false;
  // The move is handed to RunOffGuiThread, and this thread then pumps events until no progress
  // window is left.
  RunOffGuiThread([&] { moved = dialogs::MoveFolderWithProgress(wxString::FromUTF8(from.string()),
                                                                wxString::FromUTF8(to.string())); });
  EXPECT_TRUE(mivotest::PumpUntil([&] { return !progressShown(); }));
  wxEvtHandler::RemoveFilter(&watch);
  EXPECT_TRUE(moved);
  EXPECT_GT(watch.events, 0);  // the copy was shown
  EXPECT_FALSE(watch.offGuiThread);
  EXPECT_FALSE(fs::exists(from));
  // f39 is the last of the 40 files; its full size shows the copy ran to the end.
  EXPECT_EQ(fs::file_size(to / "f39"), block.size());
  fs::remove_all(base), fs::remove_all(src);
}

}  // namespace
