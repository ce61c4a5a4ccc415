// The real `mivo` program on the private desktop: one client per user, and
// the mode that only stops the helper programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/gui.h"
#include "testing/gui_drive.h"
#include "testing/until.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class ClientProcess : public ::testing::Test {
 protected:
  fs::path home = fs::path(mivotest::LogDir()) / ("home-" + std::to_string(::getpid()));
  std::vector<std::string> env;

  void SetUp() override {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(), "XDG_CONFIG_HOME=",
           "XDG_STATE_HOME=", "XDG_DATA_HOME="};
  }
  void TearDown() override { fs::remove_all(home); }

  // The daemon this user's client started, from the client's pid file.
  pid_t DaemonPid() {
    std::ifstream in(home / ".local/state/mivo/mivod.pid", std::ios::binary);
    unsigned char b[4] = {};
    if (!in.read(reinterpret_cast<char*>(b), 4)) return 0;
    return static_cast<pid_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
  }
  bool Quit() {
    mivotest::Child quit;
    if (!quit.Start({MIVO_CLIENT, "-m", "quitengine"}, "quitengine", env)) return false;
    return quit.Wait(20s) == 255;
  }
};

TEST_F(ClientProcess, SecondClientEndsAndLeavesTheFirstRunning) {
  // No service answers: the first client's daemon waits for a sign-in.
  mivotest::Child first;
  ASSERT_TRUE(first.Start({MIVO_CLIENT, "-l"}, "first", env));
  // The daemon's pid file is written after the client took its lock.
  ASSERT_TRUE(mivotest::Until(30s, [&] { return DaemonPid() > 0; })) << first.Output();
  pid_t daemon = DaemonPid();

  // The second client brings a wizard of the first one forward, or, with
  // none shown, says that the client runs already; either way it ends.
  mivotest::Child second;
  ASSERT_TRUE(second.Start({MIVO_CLIENT, "-l"}, "second", env));
  bool told = false;
  ASSERT_TRUE(mivotest::Until(20s, [&] {
    auto boxes = mivotest::FindWindows("^Mivo Information$");
    if (!boxes.empty() && !told) {
      told = true;
      mivotest::Screenshot(mivotest::ShotName("already-running"));
      mivotest::Run({"xdotool", "windowfocus", "--sync", std::to_string(boxes[0]), "key", "Return"});
    }
    return !second.Running();
  }));
  EXPECT_EQ(second.Wait(1s), 255) << second.Output();
  EXPECT_TRUE(first.Running());

  first.Stop();
  // The quit mode stops the daemon the first client left behind.
  ASSERT_TRUE(Quit());
  EXPECT_TRUE(mivotest::Until(10s, [&] { return ::kill(daemon, 0) != 0; })) << "daemon " << daemon << " still runs";
}

// A copy of the client with a stand-in daemon beside it (the engine link's
// fake program) that takes connections and never answers: the start-up
// waits on it for many seconds.
class ClientWithSilentDaemon : public ClientProcess {
 protected:
  void SetUp() override {
    ClientProcess::SetUp();
    fs::create_directories(bin);
    fs::copy_file(MIVO_CLIENT, bin / "mivo");
    fs::copy_file(FAKE_PROGRAM, bin / "mivod");
    env.push_back("FAKE_SOCKET=" + (home / "run/mivo.engine").string());
    env.push_back("FAKE_SILENT=1");
    env.push_back("FAKE_PIDS=" + (home / "daemons").string());
  }

  // The daemons the client started, in order.
  std::vector<pid_t> Daemons() {
    std::ifstream in(home / "daemons");
    std::vector<pid_t> out;
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
  // The client has ended and so has every daemon it started.
  bool AllEnded(mivotest::Child& client) {
    if (client.Running()) return false;
    for (pid_t pid : Daemons())
      if (::kill(pid, 0) == 0) return false;
    return true;
  }
  std::string Left(mivotest::Child& client) {
    std::ostringstream out;
    out << "client " << (client.Running() ? "runs" : "ended") << "; daemons:";
    for (pid_t pid : Daemons()) out << " " << pid << (::kill(pid, 0) == 0 ? " (runs)" : "");
    return out.str();
  }

  // Opens the tray menu of `client` and presses `keys` in it.
  bool Choose(mivotest::Child& client, const std::vector<std::string>& keys) {
    auto windows = [&] {
      auto found = mivotest::Run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(client.Pid())});
      return found ? *found : std::string();
    };
    return mivotest::Until(30s, [&] {
      auto at = mivotest::TrayPoint();
      if (at.size() != 2) return false;
      std::string before = windows();
      mivotest::Run({"xdotool", "mousemove", at[0], at[1], "click", "3"});
      // The menu is a window of its own.
      if (!mivotest::Until(2s, [&] { return windows().size() > before.size(); })) return false;
      mivotest::Screenshot(mivotest::ShotName("menu"));
      std::vector<std::string> press = {"xdotool", "key", "--delay", "50"};
      press.insert(press.end(), keys.begin(), keys.end());
      mivotest::Run(press);
      return true;
    });
  }

  fs::path bin = home / "bin";
};

// Exit chosen from the tray menu while the start-up waits on the daemon.
TEST_F(ClientWithSilentDaemon, ExitDuringTheStartUpEndsTheClientAndItsDaemon) {
  mivotest::Child client;
  ASSERT_TRUE(client.Start({(bin / "mivo").string()}, "client", env));
  ASSERT_TRUE(mivotest::Until(30s, [&] { return !Daemons().empty(); })) << client.Output();
  // The menu's last item is Exit.
  ASSERT_TRUE(Choose(client, {"Up", "Return"}));
  EXPECT_TRUE(mivotest::Until(10s, [&] { return AllEnded(client); })) << Left(client) << "\n" << client.Output();
}

// Exit chosen while the menu's update check waits on an updater that takes
// connections and never answers: the check says nothing, and the client
// ends with its daemon (one that answers here) and its updater.
TEST_F(ClientWithSilentDaemon, ExitDuringAnUpdateCheckSaysNothingAndEnds) {
  env.erase(std::find(env.begin(), env.end(), "FAKE_SILENT=1"));
  {
    std::ofstream script(bin / "mivoupd");
    script << "#!/bin/sh\nexec env FAKE_SOCKET=" << (home / "run/mivo.autoupdate").string()
           << " FAKE_SILENT=1 FAKE_PIDS=" << (home / "updaters").string() << " " << (bin / "mivod").string() << "\n";
  }
  fs::permissions(bin / "mivoupd", fs::perms::owner_all);
  auto updaters = [&] {
    std::ifstream in(home / "updaters");
    std::vector<pid_t> out;
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  };
  mivotest::Child client;
  ASSERT_TRUE(client.Start({(bin / "mivo").string()}, "client", env));
  // The start-up's last restart: the main loop runs next.
  ASSERT_TRUE(mivotest::Until(30s, [&] { return Daemons().size() >= 2; })) << client.Output();
  // "Check for Updates" is the third item from the end.
  ASSERT_TRUE(Choose(client, {"Up", "Up", "Up", "Return"}));
  ASSERT_TRUE(mivotest::Until(20s, [&] { return !updaters().empty(); })) << client.Output();
  ASSERT_TRUE(Choose(client, {"Up", "Return"}));
  bool warned = false;
  EXPECT_TRUE(mivotest::Until(10s, [&] {
    warned = warned || !mivotest::FindWindows("^Mivo Warning$").empty();
    if (!AllEnded(client)) return false;
    for (pid_t pid : updaters())
      if (::kill(pid, 0) == 0) return false;
    return true;
  })) << Left(client) << "\n" << client.Output();
  EXPECT_FALSE(warned);
}

// SIGTERM and SIGINT while the start-up waits on the daemon, and once it is
// done (with a daemon that answers).
TEST_F(ClientWithSilentDaemon, ASignalEndsTheClientAndItsDaemon) {
  const struct {
    const char* name;
    int sig;
    bool silent;
    size_t launched;  // the signal comes once this many daemons were launched
  } cases[] = {
      {"SIGTERM during the start-up", SIGTERM, true, 1},
      {"SIGINT during the start-up", SIGINT, true, 1},
      {"SIGTERM once started", SIGTERM, false, 2},  // the start-up's last restart
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home / "daemons");
    std::vector<std::string> e = env;
    if (!c.silent) e.erase(std::find(e.begin(), e.end(), "FAKE_SILENT=1"));
    mivotest::Child client;
    ASSERT_TRUE(client.Start({(bin / "mivo").string()}, "client", e));
    ASSERT_TRUE(mivotest::Until(30s, [&] { return Daemons().size() >= c.launched; })) << client.Output();
    ::kill(client.Pid(), c.sig);
    EXPECT_TRUE(mivotest::Until(10s, [&] { return AllEnded(client); })) << Left(client) << "\n" << client.Output();
  }
}

TEST_F(ClientProcess, QuitModeWithNothingRunningEndsWithoutAWindow) {
  ASSERT_TRUE(Quit());
  EXPECT_TRUE(mivotest::FindWindows("Mivo").empty());
}

}  // namespace
