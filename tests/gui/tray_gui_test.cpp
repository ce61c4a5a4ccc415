// The tray client's main frame, tray icon, menu and progress popup against
// the real daemon and devcloud, on the private desktop of testing/gui.h.
#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/timer.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include "client/enginelink/channel.h"
#include "client/enginelink/process.h"
#include "client/shell/shell.h"
#include "client/ui/app/menu_model.h"
#include "client/ui/dialogs/link_wizard.h"
#include "client/ui/dialogs/login_dialog.h"
#include "client/ui/dialogs/preference_dialog.h"
#include "client/ui/app/info_window.h"
#include "client/ui/widgets/account_menu_item.h"
#include "testing/gui.h"
#include "testing/gui_drive.h"
#include "tests/gui/fake_file_manager.h"
#include "tests/gui/session.h"

namespace fs = std::filesystem;
using mivotest::PumpUntil;
using namespace std::chrono_literals;

namespace {

// A stand-in for the desktop's opener (xdg-open), first on PATH while it
// lives: it records each argument it is given, one a line.
class OpenerStandIn {
 public:
  explicit OpenerStandIn(const fs::path& dir) : dir_(dir), record_(dir / "opened") {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                                     << record_.string() << "'; done\n";
    ::chmod((dir_ / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + saved_).c_str(), 1);
  }
  ~OpenerStandIn() { ::setenv("PATH", saved_.c_str(), 1); }
  std::string Opened() const {
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path dir_, record_;
  std::string saved_;
};

// The user's session with the tray client (tests/gui/session.h).
class TrayGui : public mivotest::ClientSession {
 protected:
  // Signs in and links the folder without the wizard, then starts the
  // client's frame as the application does; `settled`: once all is synced.
  void StartLinked(bool settled = true) {
    // The sign-in waits as long as in a started client: the start-up
    // time-out is too short for a sign-in on a busy machine.
    SetCommandTimeout(kRunningIoTimeoutMs);
    ASSERT_EQ(engine.RestartDaemon(), 0);
    ASSERT_TRUE(PumpUntil([&] { return engine.QueryState() == STATE_UNAUTHORIZED; }, 20s));
    fs::create_directories(folder);
    ASSERT_EQ(engine.DoLogin("demo", "demo-password", "box"), 0);
    ASSERT_EQ(engine.SyncAsync("/", wxString::FromUTF8(folder.string())), kAsyncStarted);
    ASSERT_TRUE(PumpUntil([&] { return !engine.IsBusy() && (!settled || engine.QueryState() == STATE_READY); }, 20s));
    frame = new MivoMain(context, "__MivoMain__", wxSize(1, 1));
    frame->Hide();
    ASSERT_TRUE(frame->OnStartup());
  }
};

TEST_F(TrayGui, SignedInClientShowsReadyIconAndTheProgressPopup) {
  ASSERT_NO_FATAL_FAILURE(StartLinked());
  ASSERT_TRUE(PumpUntil([&] {
    return Tray()->IsIconInstalled() && Tray()->ShownIcon() == "TRAY_SYNC0" &&
           Tray()->ShownTooltip() == "All files have been synced.";
  })) << engine.GetState() << " " << Tray()->ShownTooltip();
  EXPECT_TRUE(engine.IsPollEnabled());
  EXPECT_EQ(engine.GetSyncPath(), folder.string());

  Tray()->ShowInfoWindow();
  InfoWindow* popup = Tray()->GetInfoWindow();
  ASSERT_NE(popup, nullptr);
  // The popup reads the state when it opens, which the daemon's events may
  // have moved on from since the icon's last refresh; it follows the state
  // on the poll timer.
  ASSERT_TRUE(PumpUntil([&] {
    return popup->IsShownOnScreen() && popup->GetMessageText() == "All files have been synced.";
  })) << engine.GetState() << " " << popup->GetMessageText();
  EXPECT_TRUE(popup->GetVersionText().StartsWith("Mivo v"));
  EXPECT_EQ(popup->RowCount(), 0);
  EXPECT_FALSE(mivotest::Screenshot(mivotest::ShotName()).empty());
}

TEST_F(TrayGui, ProgressPopupShowsRunningDownloads) {
  // Files another device made, whose downloads the service holds for a
  // while: they stay in the daemon's list of running transfers.
  for (int i = 0; i < 3; ++i)
    cloud.server().PutFile("demo", "/report-" + std::to_string(i) + ".txt", std::string(300000 + i, 'x'));
  cloud.server().Delay("/dl/", 8s, 4);
  ASSERT_NO_FATAL_FAILURE(StartLinked(false));
  ASSERT_TRUE(PumpUntil([&] { return engine.GetState() == STATE_SYNCING; }, 30s));
  Tray()->ShowInfoWindow();
  InfoWindow* popup = Tray()->GetInfoWindow();
  ASSERT_TRUE(PumpUntil([&] { return popup->IsShownOnScreen() && popup->RowCount() > 0; }, 20s))
      << popup->GetVersionText() << " / " << popup->GetMessageText();
  EXPECT_TRUE(popup->GetMessageText().Contains("remaining"));
  EXPECT_FALSE(mivotest::Screenshot(mivotest::ShotName()).empty());
  // The downloads end; the popup follows the state on the poll timer.
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(folder / "report-2.txt") && engine.GetState() == STATE_READY; }, 60s));
  ASSERT_TRUE(PumpUntil([&] { return popup->GetMessageText() == "All files have been synced."; }, 10s));
  EXPECT_EQ(popup->RowCount(), 0);
}

// The account line sits at the menu's top at its own size, and the menu is
// not widened by it: a menu sized around the line as a small picture would
// leave empty space above it and push every text far to the right.
void ExpectAccountLineAtItsOwnSize(const std::string& shot) {
  wxImage screen(shot);
  ASSERT_TRUE(screen.IsOk()) << shot;
  const wxColour frame(0, 73, 147);
  int left = screen.GetWidth(), top = screen.GetHeight();
  for (int y = 0; y < screen.GetHeight(); ++y)
    for (int x = 0; x < screen.GetWidth(); ++x)
      if (wxColour(screen.GetRed(x, y), screen.GetGreen(x, y), screen.GetBlue(x, y)) == frame) {
        left = std::min(left, x);
        top = std::min(top, y);
      }
  ASSERT_LT(left, screen.GetWidth()) << "no account line in " << shot;
  auto light = [&](int x, int y) {
    return screen.GetRed(x, y) > 200 && screen.GetGreen(x, y) > 200 && screen.GetBlue(x, y) > 200;
  };
  const wxSize size = AccountMenuItem::Measure(0);
  int menuTop = top - 2, menuLeft = left - 2, menuRight = left + size.x + 2, y = top + size.y / 2;
  while (menuTop > 0 && light(left - 2, menuTop - 1)) --menuTop;
  while (menuLeft > 0 && light(menuLeft - 1, y)) --menuLeft;
  while (menuRight + 1 < screen.GetWidth() && light(menuRight + 1, y)) ++menuRight;
  EXPECT_LT(top - menuTop, 20) << shot;
  EXPECT_LT(menuRight - menuLeft, size.x + 120) << shot;
}

TEST_F(TrayGui, MenuOpensFromTheIconAndPausesSyncing) {
  ASSERT_NO_FATAL_FAILURE(StartLinked());
  ASSERT_TRUE(PumpUntil([&] { return Tray()->IsIconInstalled(); }));
  auto at = mivotest::TrayPoint();
  ASSERT_EQ(at.size(), 2u);

  // While the menu is up (its own loop runs), look at it and choose
  // "Pause Syncing" with the keyboard: the sixth item that can be chosen.
  bool chosen = false;
  std::string shot;
  wxTimer watcher;
  watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (!Tray()->MenuOpen() || chosen) return;
    chosen = true;
    shot = mivotest::Screenshot(mivotest::ShotName("menu"));
    mivotest::Run({"xdotool", "key", "--delay", "50", "Down", "Down", "Down", "Down", "Down", "Down", "Return"});
  });
  watcher.Start(100);
  ASSERT_TRUE(mivotest::Run({"xdotool", "mousemove", at[0], at[1], "click", "3"}));
  ASSERT_TRUE(PumpUntil([&] { return chosen && !Tray()->MenuOpen(); }, 20s));
  watcher.Stop();
  ExpectAccountLineAtItsOwnSize(shot);
  ASSERT_TRUE(PumpUntil([&] { return engine.GetState() == STATE_PAUSED; }, 20s)) << engine.GetState();
  ASSERT_TRUE(PumpUntil([&] { return Tray()->ShownIcon() == "TRAY_DISABLED"; }));
  EXPECT_EQ(Tray()->ShownTooltip(), "Sync is paused.");
  EXPECT_FALSE(mivotest::Screenshot(mivotest::ShotName("paused")).empty());
}

// Where GTK shows an open menu on the screen; empty until it is on it.
wxRect MenuOnScreen(wxMenu* menu) {
  auto find = [](const char* name) { return dlsym(RTLD_DEFAULT, name); };
  auto toplevel = reinterpret_cast<void* (*)(void*)>(find("gtk_widget_get_toplevel"));
  auto window = reinterpret_cast<void* (*)(void*)>(find("gtk_widget_get_window"));
  auto viewable = reinterpret_cast<int (*)(void*)>(find("gdk_window_is_viewable"));
  auto origin = reinterpret_cast<int (*)(void*, int*, int*)>(find("gdk_window_get_origin"));
  auto width = reinterpret_cast<int (*)(void*)>(find("gdk_window_get_width"));
  auto height = reinterpret_cast<int (*)(void*)>(find("gdk_window_get_height"));
  if (!menu || !toplevel || !window || !viewable || !origin || !width || !height) return wxRect();
  void* w = window(toplevel(menu->m_menu));
  if (!w || !viewable(w)) return wxRect();
  int x = 0, y = 0;
  origin(w, &x, &y);
  return wxRect(x, y, width(w), height(w));
}

TEST_F(TrayGui, LeftClickShowsTheProgressPopupAndTheMenu) {
  ASSERT_NO_FATAL_FAILURE(StartLinked());
  ASSERT_TRUE(PumpUntil([&] { return Tray()->IsIconInstalled(); }));
  auto at = mivotest::TrayPoint();
  ASSERT_EQ(at.size(), 2u);
  bool seen = false;
  wxRect menu, shown;
  int ticks = 0;
  wxTimer watcher;
  watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (!Tray()->MenuOpen() || seen) return;
    menu = MenuOnScreen(Tray()->OpenMenu());
    if (menu.IsEmpty()) return;
    // The popup moves aside once the menu is on the screen.
    InfoWindow* popup = Tray()->GetInfoWindow();
    shown = popup && popup->IsShown() ? popup->GetScreenRect() : wxRect();
    if (shown.Intersects(menu) && ++ticks < 50) return;
    seen = true;
    mivotest::Screenshot(mivotest::ShotName());
    mivotest::Run({"xdotool", "key", "Escape"});
  });
  watcher.Start(100);
  // The menu comes one double-click time after the click.
  ASSERT_TRUE(mivotest::Run({"xdotool", "mousemove", at[0], at[1], "click", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return seen && !Tray()->MenuOpen(); }, 20s));
  watcher.Stop();
  // The popup is whole on the screen and the menu covers none of it.
  EXPECT_FALSE(shown.IsEmpty());
  EXPECT_TRUE(wxRect(wxGetDisplaySize()).Contains(shown)) << shown.x << "," << shown.y;
  EXPECT_FALSE(shown.Intersects(menu)) << "popup " << shown.x << "," << shown.y << " " << shown.width << "x"
                                       << shown.height << " menu " << menu.x << "," << menu.y << " " << menu.width
                                       << "x" << menu.height;
  // It goes with the menu.
  EXPECT_FALSE(Tray()->GetInfoWindow() && Tray()->GetInfoWindow()->IsShown());
}

TEST_F(TrayGui, DoubleClickOnTheIconOpensTheFolderAndNoMenu) {
  OpenerStandIn opener(fs::path(home.Path()) / "bin");
  ASSERT_NO_FATAL_FAILURE(StartLinked());
  ASSERT_TRUE(PumpUntil([&] { return Tray()->IsIconInstalled(); }));
  auto at = mivotest::TrayPoint();
  ASSERT_EQ(at.size(), 2u);
  bool menuSeen = false;
  wxTimer watcher;
  watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (!Tray()->MenuOpen() || menuSeen) return;
    menuSeen = true;
    mivotest::Run({"xdotool", "key", "Escape"});
  });
  watcher.Start(50);
  ASSERT_TRUE(mivotest::Run({"xdotool", "mousemove", at[0], at[1], "click", "--repeat", "2", "--delay", "60", "1"}));
  EXPECT_TRUE(PumpUntil([&] { return opener.Opened() == folder.string() + "\n"; }, 10s)) << opener.Opened();
  // The click timer ends without the single click's menu.
  ASSERT_TRUE(PumpUntil([&] { return !Tray()->ClickPending(); }));
  mivotest::Settle();
  watcher.Stop();
  EXPECT_FALSE(menuSeen);
}

// A recent file is shown selected by the desktop's file manager; without
// one on the bus its folder opens.
TEST_F(TrayGui, RecentFileIsShownSelectedInTheFileManager) {
  OpenerStandIn opener(fs::path(home.Path()) / "bin");
  ASSERT_NO_FATAL_FAILURE(StartLinked());
  const fs::path file = folder / "a, b #1.txt";
  std::ofstream(file) << "x";
  auto choose = [&] {
    wxMenu recent;
    recent.Append(menu::kRecentFirst, "a, b #1.txt", wxString::FromUTF8(file.string()));
    wxCommandEvent event(wxEVT_MENU, menu::kRecentFirst);
    event.SetEventObject(&recent);
    Tray()->ProcessEvent(event);
  };
  choose();
  EXPECT_TRUE(PumpUntil([&] { return opener.Opened() == folder.string() + "\n"; })) << opener.Opened();

  mivotest::FakeFileManager fileManager;
  ASSERT_TRUE(fileManager.Start());
  ASSERT_TRUE(PumpUntil([&] { return fileManager.Owned(); }));
  choose();
  ASSERT_TRUE(PumpUntil([&] { return !fileManager.Calls().empty(); }));
  EXPECT_EQ(fileManager.Calls()[0], "(['" + shell::FileUri(file.string()) + "'], '')");
  EXPECT_EQ(opener.Opened(), folder.string() + "\n") << "the folder was opened again";
}

TEST_F(TrayGui, SignInRequestOpensTheWizardWhileTheProgressPopupIsUp) {
  ASSERT_EQ(engine.RestartDaemon(), 0);
  frame = new MivoMain(context, "__MivoMain__", wxSize(1, 1));
  frame->Hide();
  // "Show Progress" leaves the popup up; the daemon then asks for a sign-in.
  Tray()->ShowInfoWindow();
  ASSERT_TRUE(PumpUntil([&] { return Tray()->GetInfoWindow()->IsShownOnScreen(); }));
  bool sawWizard = false;
  wxTimer watcher;
  watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    for (wxWindow* w : wxTopLevelWindows) {
      auto* wizard = wxDynamicCast(w, LinkWizard);
      if (!wizard || sawWizard || !wizard->IsShownOnScreen()) continue;
      sawWizard = true;
      mivotest::Screenshot(mivotest::ShotName());
      wizard->EndModal(wxID_CANCEL);
    }
  });
  watcher.Start(100);
  EXPECT_FALSE(RunLinkWizard(context));
  watcher.Stop();
  EXPECT_TRUE(sawWizard);
}

TEST_F(TrayGui, FirstRunGreetingReachesTheNotificationServiceAndItsClickOpensTheReadme) {
  mivotest::NotificationWatch watch;
  ASSERT_TRUE(watch.Start());
  context.options.mode = "firstrun";
  ASSERT_NO_FATAL_FAILURE(StartLinked());
  EXPECT_TRUE(watch.WaitFor("Congratulations! You have successfully installed Mivo v")) << watch.Seen();
  EXPECT_TRUE(watch.WaitFor("Click to view the changelog."));
  std::vector<std::string> bubble;
  ASSERT_TRUE(PumpUntil([&] { return (bubble = mivotest::NotificationPoint()).size() == 2; }));
  EXPECT_FALSE(mivotest::Screenshot(mivotest::ShotName()).empty());
  // The user clicks the greeting: no readme beside the test program.
  mivotest::MessageHook hook;
  hook.Register();
  ASSERT_TRUE(mivotest::Run({"xdotool", "mousemove", bubble[0], bubble[1], "click", "1"}));
  EXPECT_TRUE(PumpUntil([&] { return !hook.messages.empty(); }, 10s));
  hook.Unregister();
  EXPECT_EQ(hook.messages, std::vector<std::string>{"Mivo Warning: Readme file is missing."});
}

TEST_F(TrayGui, SignedOutStartShowsTheWizardAndCancellingEndsTheStart) {
  ASSERT_EQ(engine.RestartDaemon(), 0);
  frame = new MivoMain(context, "__MivoMain__", wxSize(1, 1));
  frame->Hide();
  bool sawWizard = false;
  wxTimer watcher;
  watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    auto* wizard = wxDynamicCast(FindShownTopLevel(10000), wxDialog);
    if (!wizard || sawWizard || !wizard->IsShownOnScreen()) return;
    if (Tray()->ShownIcon() != "TRAY_AUTH") return;  // the next refresh shows it
    sawWizard = true;
    mivotest::Screenshot(mivotest::ShotName());
    wizard->EndModal(wxID_CANCEL);
  });
  watcher.Start(100);
  EXPECT_FALSE(frame->OnStartup());
  watcher.Stop();
  EXPECT_TRUE(sawWizard);
}

// Watches, while it lives, for a shown link wizard or sign-in dialog: it
// records the window, calls `onShown` (once) and ends the window unanswered
// when `onShown` has not, so that no test waits on it.
class WizardWatch : public wxTimer {
 public:
  explicit WizardWatch(std::function<void()> onShown = {}) : onShown_(std::move(onShown)) { Start(50); }
  ~WizardWatch() override { Stop(); }
  std::vector<std::string> seen;

  void Notify() override {
    for (wxWindow* w : wxTopLevelWindows) {
      auto* dialog = wxDynamicCast(w, wxDialog);
      if (!dialog || !dialog->IsShown() || !dialog->IsModal()) continue;
      if (!wxDynamicCast(w, LinkWizard) && !wxDynamicCast(w, Login)) continue;
      seen.push_back(wxDynamicCast(w, LinkWizard) ? "LinkWizard" : "Login");
      if (onShown_) std::exchange(onShown_, {})();
      if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
    }
  }

 private:
  std::function<void()> onShown_;
};

// Once the client is quitting, neither the link wizard (no folder linked) nor
// the sign-in dialog (a folder linked) shows, whichever caller asks.
void ExpectNothingShownOnceQuitting(ClientContext& context) {
  context.engine.Shutdown();
  WizardWatch watch;
  EXPECT_FALSE(RunLinkWizard(context));
  mivotest::Settle();
  EXPECT_EQ(watch.seen, std::vector<std::string>{});
  EXPECT_FALSE(context.engine.IsBusy());
}

TEST_F(TrayGui, NoWizardShowsOnceTheClientQuits) {
  ASSERT_EQ(engine.RestartDaemon(), 0);
  ASSERT_TRUE(PumpUntil([&] { return engine.QueryState() == STATE_UNAUTHORIZED; }, 20s));
  ASSERT_TRUE(engine.GetSyncPath().empty());
  ExpectNothingShownOnceQuitting(context);
}

TEST_F(TrayGui, NoSignInShowsOnceTheClientQuits) {
  ASSERT_NO_FATAL_FAILURE(StartLinked(false));
  ASSERT_FALSE(engine.GetSyncPath().empty());
  ExpectNothingShownOnceQuitting(context);
}

// Whether the facade has entered one state (told on any thread). It outlives
// the facade's last state change.
class StateSeen : public IEngineEventHandler {
 public:
  explicit StateSeen(int32_t state) : state_(state) {}
  void OnEngineStateChanged(int32_t, int32_t now) override {
    if (now == state_) seen = true;
  }
  std::atomic<bool> seen{false};

 private:
  int32_t state_;
};

// The quit ends a shown wizard: the account it was signed in to stays as it
// is, and nothing more is started.
TEST_F(TrayGui, AWizardEndedByTheQuitLeavesTheAccountAlone) {
  static StateSeen loggingOut(STATE_LOGGING_OUT);
  ASSERT_EQ(engine.RestartDaemon(), 0);
  ASSERT_TRUE(PumpUntil([&] { return engine.QueryState() == STATE_UNAUTHORIZED; }, 20s));
  ASSERT_TRUE(engine.Start(&loggingOut));
  ASSERT_EQ(engine.DoLogin("demo", "demo-password", "box"), 0);
  wxString user;
  engine.GetAccountInfo(&user, nullptr, nullptr, nullptr);
  ASSERT_EQ(user, "demo");
  ASSERT_TRUE(engine.GetSyncPath().empty());
  WizardWatch watch([&] { context.Quit(); });
  EXPECT_FALSE(RunLinkWizard(context));
  EXPECT_EQ(watch.seen, std::vector<std::string>{"LinkWizard"});
  EXPECT_FALSE(loggingOut.seen);
  EXPECT_FALSE(engine.IsBusy());
}

// Whether a shown control in `top` says `text`.
bool Says(wxWindow* top, const wxString& text) {
  for (wxWindow* w : top->GetChildren()) {
    if (!w->IsShown()) continue;
    if (auto* c = wxDynamicCast(w, wxControl); c && c->GetLabelText() == text) return true;
    if (Says(w, text)) return true;
  }
  return false;
}

// The quit comes while the unlink's sign-out waits on a daemon that holds
// its answer: the unlink then shows no wizard and no sign-in dialog.
TEST_F(TrayGui, AnUnlinkEndedByTheQuitShowsNothingMore) {
  ASSERT_NO_FATAL_FAILURE(StartLinked());
  pid_t daemon = ReadPidFile(state, "mivod.pid");
  ASSERT_GT(daemon, 0);
  Preference dlg(context.Services(), nullptr, "Preference");
  bool quitDuringBusy = false;
  WizardWatch watch;
  // Two timers: a timer's handler is not entered again while it runs, and
  // the click runs the whole unlink.
  wxTimer clicker, quitter;
  clicker.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (!dlg.IsShownOnScreen()) return;
    clicker.Stop();
    // The daemon answers nothing until the quit.
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    quitter.Start(50);
    mivotest::Click(&dlg, Preference::kUnlinkButton);
  });
  quitter.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    for (wxWindow* w : wxTopLevelWindows) {
      if (!w->IsShown() || !Says(w, "Quitting the current account...")) continue;
      quitter.Stop();
      quitDuringBusy = true;
      mivotest::Screenshot(mivotest::ShotName("busy"));
      // The quit ends the waits on the daemon first; the daemon may then
      // answer its own stop.
      engine.Shutdown();
      ::kill(daemon, SIGCONT);
      context.Quit();
      return;
    }
  });
  clicker.Start(50);
  dlg.ShowModal();
  clicker.Stop();
  quitter.Stop();
  ::kill(daemon, SIGCONT);
  EXPECT_TRUE(quitDuringBusy);
  EXPECT_EQ(watch.seen, std::vector<std::string>{});
  EXPECT_FALSE(engine.IsBusy());
}

}  // namespace
