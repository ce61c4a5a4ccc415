// The tray client's menu commands that outlast the menu, the update flow and
// the dialogs it opens, with stand-ins for the daemon (the engine link's
// fake program, started by the facade) and the updater (an in-process frame
// server), on the private desktop of testing/gui.h.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/timer.h>

#include <functional>
#include <string>
#include <thread>

#include "client/enginelink/channel.h"
#include "client/enginelink/fake_daemon.h"
#include "client/enginelink/syncengine.h"
#include "client/ui/app/context.h"
#include "client/ui/app/info_window.h"
#include "client/ui/app/main_frame.h"
#include "client/ui/app/menu_model.h"
#include "client/ui/app/tray_icon.h"
#include "client/ui/dialogs/preference_dialog.h"
#include "testing/gui.h"
#include "testing/gui_drive.h"
#include "testing/home.h"

namespace {

using linktest::FakeDaemon;
using linktest::Reply;
using mivotest::PumpUntil;
using namespace std::chrono_literals;

// A few GTK calls, found by name in the libraries wx has loaded.
template <class F>
F Gtk(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// Whether GTK has the open menu on the screen.
bool MenuViewable(wxMenu* menu) {
  static auto toplevel = Gtk<void* (*)(void*)>("gtk_widget_get_toplevel");
  static auto window = Gtk<void* (*)(void*)>("gtk_widget_get_window");
  static auto viewable = Gtk<int (*)(void*)>("gdk_window_is_viewable");
  if (!menu || !menu->m_menu || !toplevel || !window || !viewable) return false;
  void* w = window(toplevel(menu->m_menu));
  return w && viewable(w);
}

// Chooses the open menu's item `id` as a click on it does: GTK closes the
// menu, then the item's command runs.
void ChooseInOpenMenu(wxMenu* menu, int id) {
  static auto activate = Gtk<void (*)(void*, void*, int)>("gtk_menu_shell_activate_item");
  wxMenuItem* item = menu ? menu->FindItem(id) : nullptr;
  ASSERT_NE(item, nullptr) << id;
  ASSERT_NE(activate, nullptr);
  activate(menu->m_menu, item->GetMenuItem(), 1);
}

// Lets message boxes show on the screen and keeps the last one, so that a
// test sees it up and answers it with `Answer`.
class ShownBoxes : public wxModalDialogHook {
 public:
  wxMessageDialog* box = nullptr;
  std::vector<std::string> messages;

  // The box is on the screen.
  bool Up() const {
    static auto mapped = Gtk<int (*)(void*)>("gtk_widget_get_mapped");
    return box && box->m_widget && mapped && mapped(box->m_widget);
  }
  // Answers the box shown now with a GTK response (GTK_RESPONSE_NO: -9).
  void Answer(int response) {
    static auto respond = Gtk<void (*)(void*, int)>("gtk_dialog_response");
    if (Up() && respond) respond(box->m_widget, response);
    box = nullptr;
  }

 protected:
  int Enter(wxDialog* dialog) override {
    box = dynamic_cast<wxMessageDialog*>(dialog);
    if (box) messages.push_back((box->GetTitle() + ": " + box->GetMessage()).utf8_string());
    return wxID_NONE;  // shown as usual
  }
  void Exit(wxDialog* dialog) override {
    if (dialog == box) box = nullptr;
  }
};

class TrayUpdateGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(state.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The daemon stand-in answers "ready" on the daemon's socket; a quit
    // ends it.
    ::setenv("FAKE_SOCKET", (runtime + "/mivo.engine").c_str(), 1);
    // The updater stand-in offers a newer version and then downloads for good.
    updater.Set(kCmdUpdaterState, Reply{200, R"({"state":4})"});
    updater.Set(kCmdUpdaterCheckVersion, Reply{200, R"({"version":"9.9.9.9"})"});
    engine.SetProgramPaths({FAKE_PROGRAM, "/nonexistent/mivoupd", state});
    frame = new MivoMain(context, "__MivoMain__", wxSize(1, 1));
    frame->Hide();
    ASSERT_TRUE(frame->OnStartup());
    ASSERT_TRUE(PumpUntil([&] { return Tray()->IsIconInstalled() && Tray()->ShownIcon() == "TRAY_SYNC0"; }, 30s))
        << Tray()->ShownTooltip().utf8_string();
  }
  void TearDown() override {
    if (frame) {
      frame->Close(false);
      frame->Destroy();
      mivotest::Settle();
    }
    ::unsetenv("FAKE_SOCKET");
    ::unsetenv("XDG_RUNTIME_DIR");
    SetCommandTimeout(kStartupIoTimeoutMs);
  }

  MivoTrayIcon* Tray() { return frame->GetTrayIcon(); }
  bool PopupShown() { return Tray()->GetInfoWindow() && Tray()->GetInfoWindow()->IsShown(); }
  void Choose(int id) {
    wxCommandEvent ev(wxEVT_MENU, id);
    Tray()->ProcessEvent(ev);
  }

  mivotest::PrivateHome home;
  std::string runtime = home.Path() + "/run";
  std::string state = home.Path() + "/state";
  FakeDaemon updater{"mivo.autoupdate"};
  SyncEngine engine{runtime + "/mivo.engine", updater.Path()};
  ClientContext context{engine};
  MivoMain* frame = nullptr;
};

// The user pauses syncing while a new version downloads: the pause stops the
// updater and the daemon, the download ends with them, nothing tells of a
// failed download, and the tray reads paused for good.
TEST_F(TrayUpdateGui, APauseDuringAnUpdateDownloadEndsItQuietlyAndTheTrayReadsPaused) {
  mivotest::MessageHook hook;  // answers the question Yes
  hook.Register();
  // A stopped updater answers no more.
  std::thread quits([&] {
    if (updater.WaitRequests(kCmdUpdaterQuit, 1, 60s)) updater.Set(kCmdUpdaterState, Reply{.hangUp = true});
  });
  bool paused = false;
  wxTimer user;
  user.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (paused) return;
    bool downloading = false;
    size_t polls = 0;
    for (const auto& r : updater.Requests()) {
      downloading |= r.code == kCmdUpdaterStartUpdate;
      polls += downloading && r.code == kCmdUpdaterState;
    }
    if (polls < 2) return;
    paused = true;
    mivotest::Screenshot(mivotest::ShotName("1-downloading"));
    Choose(menu::kPauseResume);
  });
  user.Start(100);
  Choose(menu::kCheckForUpdates);  // returns when the flow has ended
  user.Stop();
  quits.join();
  hook.Unregister();
  EXPECT_TRUE(paused);
  EXPECT_EQ(hook.messages, std::vector<std::string>{"Mivo Information: Found a new version v9.9.9.9 of Mivo on "
                                                    "server. Do you want to update?"});
  ASSERT_TRUE(PumpUntil([&] { return !engine.IsBusy() && Tray()->ShownTooltip() == "Sync is paused."; }, 20s))
      << Tray()->ShownTooltip().utf8_string();
  EXPECT_TRUE(engine.IsPaused());
  // The next polls change nothing.
  const size_t asked = updater.Requests().size();
  int ticks = 0;
  wxTimer clock;
  clock.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ++ticks; });
  clock.Start(100);
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 40; }, 20s));
  EXPECT_EQ(Tray()->ShownTooltip().utf8_string(), "Sync is paused.");
  EXPECT_EQ(Tray()->ShownIcon().utf8_string(), "TRAY_DISABLED");
  EXPECT_EQ(engine.GetState(), STATE_PAUSED);
  EXPECT_EQ(updater.Requests().size(), asked);
  mivotest::Screenshot(mivotest::ShotName("2-paused"));
}

// The client quits while a new version downloads: the flow ends without a
// word (the quit closes the main frame as the menu's Exit does).
TEST_F(TrayUpdateGui, AQuitDuringAnUpdateDownloadSaysNothing) {
  mivotest::MessageHook hook;  // answers the question Yes
  hook.Register();
  bool quit = false;
  wxTimer user;
  user.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (quit || updater.Codes().empty() || updater.Codes().back() != kCmdUpdaterState) return;
    for (int32_t code : updater.Codes()) {
      if (code != kCmdUpdaterStartUpdate) continue;
      quit = true;
      frame->Close(false);
      return;
    }
  });
  user.Start(100);
  Choose(menu::kCheckForUpdates);  // returns when the flow has ended
  user.Stop();
  hook.Unregister();
  EXPECT_TRUE(quit);
  EXPECT_EQ(hook.messages, std::vector<std::string>{"Mivo Information: Found a new version v9.9.9.9 of Mivo on "
                                                    "server. Do you want to update?"});
  EXPECT_TRUE(updater.WaitRequests(kCmdUpdaterQuit, 1));
}

// A click on the icon shows the progress popup with the menu. A command of
// the menu that opens a window (the preferences, the update check's answer)
// runs after GTK has closed the menu: the popup goes with the menu and is not
// on the screen while the window is up.
TEST_F(TrayUpdateGui, TheProgressPopupGoesWithTheMenuWhileItsDialogIsUp) {
  auto at = mivotest::TrayPoint();
  ASSERT_EQ(at.size(), 2u);
  ShownBoxes boxes;
  boxes.Register();
  const struct {
    const char* name;
    int command;
    std::function<bool()> dialogUp;
    std::function<void()> close;
  } cases[] = {
      {"preference", menu::kPreference,
       [] {
         wxWindow* d = FindShownTopLevel(Preference::kId);
         return d && d->IsShownOnScreen();
       },
       [] { wxDynamicCast(FindShownTopLevel(Preference::kId), wxDialog)->EndModal(wxID_CANCEL); }},
      {"update-question", menu::kCheckForUpdates, [&] { return boxes.Up(); }, [&] { boxes.Answer(-9); }},
      // Yes to the question (GTK_RESPONSE_YES: -8): the download's progress
      // window, which the user then cancels.
      {"update-download", menu::kCheckForUpdates,
       [&] {
         if (boxes.Up()) boxes.Answer(-8);
         for (wxWindow* w : wxTopLevelWindows)
           if (wxDynamicCast(w, wxProgressDialog) && w->IsShownOnScreen()) return true;
         return false;
       },
       [] { update::EndRunningFlow(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enum { kMenu, kDialog, kDone } step = kMenu;
    bool popupWithMenu = false, popupWithDialog = true;
    // The command runs inside the choice, from a timer of its own: GLib
    // never runs a timer again while its handler runs.
    wxTimer user, choice;
    choice.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ChooseInOpenMenu(Tray()->OpenMenu(), c.command); });
    user.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      if (step == kMenu) {
        if (!Tray()->MenuOpen() || !MenuViewable(Tray()->OpenMenu()) || !PopupShown()) return;
        popupWithMenu = true;
        mivotest::Screenshot(mivotest::ShotName(std::string(c.name) + "-1-menu"));
        step = kDialog;
        choice.StartOnce(1);
      } else if (step == kDialog && c.dialogUp()) {
        popupWithDialog = PopupShown();
        mivotest::Screenshot(mivotest::ShotName(std::string(c.name) + "-2-dialog"));
        step = kDone;
        c.close();
      }
    });
    user.Start(100);
    ASSERT_TRUE(mivotest::Run({"xdotool", "mousemove", at[0], at[1], "click", "1"}));
    EXPECT_TRUE(PumpUntil([&] { return step == kDone && !Tray()->MenuOpen() && !update::IsUpdateRunning(); }, 30s))
        << step;
    user.Stop();
    EXPECT_TRUE(popupWithMenu);
    EXPECT_FALSE(popupWithDialog);
    EXPECT_FALSE(PopupShown());
  }
  boxes.Unregister();
  const std::string question = "Mivo Information: Found a new version v9.9.9.9 of Mivo on server. Do you want to update?";
  EXPECT_EQ(boxes.messages, (std::vector<std::string>{question, question}));
}

}  // namespace
