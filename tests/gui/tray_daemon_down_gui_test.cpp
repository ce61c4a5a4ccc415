// The tray client with a daemon that cannot run: one that ends at once
// saying why, and one that takes connections and never answers. The start-up
// and the tray's polls wait for it on workers: the GUI thread goes on (a wx
// timer keeps firing) and the tray says the daemon is not running.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/timer.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "client/enginelink/channel.h"
#include "client/enginelink/fake_daemon.h"
#include "client/enginelink/syncengine.h"
#include "client/ui/app/context.h"
#include "client/ui/app/main_frame.h"
#include "client/ui/app/menu_model.h"
#include "client/ui/app/tray_icon.h"
#include "testing/gui.h"
#include "testing/gui_drive.h"
#include "testing/home.h"

namespace {

using mivotest::PumpUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using mivotest::Ticker;

// A socket that takes connections (into its backlog) and never answers.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 64) == 0;
  }
  ~SilentSocket() { ::close(fd); }
  int fd = -1;
  bool ok = false;
};

class TrayDaemonDown : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(state.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("FAKE_SAY");
    SetCommandTimeout(kStartupIoTimeoutMs);
  }

  // Starts the client's frame as the application does and waits until the
  // tray says the daemon is not running; the GUI must stay free meanwhile.
  // `then`, when given, runs next with the tray and the ticker.
  void StartAndExpect(const wxString& tooltip, const std::function<void(MivoTrayIcon*, Ticker&)>& then = {}) {
    SyncEngine engine(runtime + "/mivo.engine", runtime + "/mivo.autoupdate");
    engine.SetProgramPaths({FAKE_PROGRAM, "/nonexistent/mivoupd", state});
    ClientContext context{engine};
    Ticker ticker;
    auto* frame = new MivoMain(context, "__MivoMain__", wxSize(1, 1));
    frame->Hide();
    EXPECT_TRUE(frame->OnStartup());
    MivoTrayIcon* tray = frame->GetTrayIcon();
    EXPECT_TRUE(PumpUntil([&] { return tray->ShownTooltip() == tooltip; }, 60s)) << tray->ShownTooltip();
    EXPECT_EQ(tray->ShownIcon(), "TRAY_WARN");
    // The poll goes on meanwhile, on its worker.
    int before = ticker.ticks;
    EXPECT_TRUE(PumpUntil([&] { return ticker.ticks >= before + 30; }, 20s));
    EXPECT_LT(ticker.longest, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(ticker.longest).count()
                                  << " ms without events";
    if (then) then(tray, ticker);
    mivotest::Screenshot(mivotest::ShotName());
    frame->Close(false);
    frame->Destroy();
    mivotest::Settle();
  }

  mivotest::PrivateHome home;
  std::string runtime = home.Path() + "/run";
  std::string state = home.Path() + "/state";
};

TEST_F(TrayDaemonDown, ADaemonThatEndsAtOnceIsShownWithItsReason) {
  ::setenv("FAKE_SAY", "runtime folder: /run/user/1000 has mode 0755; it must have mode 0700", 1);
  StartAndExpect(
      "The Mivo sync service is not running.\nruntime folder: /run/user/1000 has mode 0755; it must have mode 0700");
}

// What it says may name a folder with a byte that is no UTF-8: shown
// escaped, as names are.
TEST_F(TrayDaemonDown, ItsReasonShowsAStrayByteEscaped) {
  ::setenv("FAKE_SAY", "cannot make /home/caf\xe9/.mivo: Permission denied", 1);
  StartAndExpect("The Mivo sync service is not running.\ncannot make /home/caf\\xe9/.mivo: Permission denied");
}

TEST_F(TrayDaemonDown, ADaemonThatNeverAnswersKeepsTheGuiFree) {
  SilentSocket silent(runtime + "/mivo.engine");
  ASSERT_TRUE(silent.ok);
  StartAndExpect("The Mivo sync service is not running.");
}

// The menu's web links ask the daemon to sign the address: with a daemon
// that never answers the GUI goes on until the channel gives up.
TEST_F(TrayDaemonDown, ASignedWebLinkWaitsForTheDaemonOffTheGuiThread) {
  SilentSocket silent(runtime + "/mivo.engine");
  ASSERT_TRUE(silent.ok);
  StartAndExpect("The Mivo sync service is not running.", [](MivoTrayIcon* tray, Ticker& ticker) {
    ticker.longest = {};
    // The start page of an empty site is "/start", which no browser is
    // asked to open, signed or not.
    wxCommandEvent click(wxEVT_MENU, menu::kMoreSpace);
    auto begin = Clock::now();
    tray->ProcessEvent(click);
    auto took = Clock::now() - begin;
    EXPECT_GT(took, 1s) << "the daemon was not waited for";
    int after = ticker.ticks;  // a blocked GUI thread shows at the next tick
    EXPECT_TRUE(PumpUntil([&] { return ticker.ticks > after; }, 5s));
    EXPECT_LT(ticker.longest, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(ticker.longest).count()
                                  << " ms without events";
  });
}

// A daemon that answered the start-up and then holds its answers to the
// account queries: menus opened meanwhile share one query, and quitting
// does not wait for it.
TEST_F(TrayDaemonDown, MenusShareOneAccountQueryAndQuittingDoesNotWaitForIt) {
  linktest::FakeDaemon daemon;
  daemon.SetState(0);
  daemon.Set(kCmdAccountInfo, linktest::Reply{200, R"({"userName":"ann","fullName":"Ann","deviceName":"desk"})"});
  SyncEngine engine(daemon.Path(), runtime + "/mivo.autoupdate");
  engine.SetProgramPaths({FAKE_PROGRAM, "/nonexistent/mivoupd", state});
  ClientContext context{engine};
  auto* frame = new MivoMain(context, "__MivoMain__", wxSize(1, 1));
  frame->Hide();
  ASSERT_TRUE(frame->OnStartup());
  engine.SetPollEnabled(false);  // only the menus ask the daemon from here on
  MivoTrayIcon* tray = frame->GetTrayIcon();
  ASSERT_TRUE(PumpUntil([&] { return tray->IsIconInstalled(); }));
  // Held far longer than a query may wait: each query would wait a minute.
  constexpr int kHeldMs = 20000;
  SetCommandTimeout(60000);
  daemon.ClearRequests();
  daemon.Set(kCmdAccountInfoEx, linktest::Reply{200, R"({"userName":"ann","email":"a@x","activated":true})", kHeldMs});

  auto at = mivotest::TrayPoint();
  ASSERT_EQ(at.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    bool seen = false;
    wxTimer watcher;
    watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      if (!tray->MenuOpen() || seen) return;
      seen = true;
      mivotest::Run({"xdotool", "key", "Escape"});
    });
    watcher.Start(50);
    ASSERT_TRUE(mivotest::Run({"xdotool", "mousemove", at[0], at[1], "click", "3"}));
    ASSERT_TRUE(PumpUntil([&] { return seen && !tray->MenuOpen(); }, 20s));
    if (i == 0) {
      ASSERT_TRUE(daemon.WaitRequests(kCmdAccountInfoEx, 1));
    }
  }
  auto began = Clock::now();
  frame->Close(false);
  frame->Destroy();
  mivotest::Settle();
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(kHeldMs)) << "the quit waited for the daemon's answer";
  size_t asked = 0;
  for (int32_t code : daemon.Codes()) asked += code == kCmdAccountInfoEx;
  EXPECT_EQ(asked, 1u);
}

}  // namespace
