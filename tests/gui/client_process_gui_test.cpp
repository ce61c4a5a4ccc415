// The real `mivo` program on the private desktop: one client per user, and
// the mode that only stops the helper programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/gui.h"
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

TEST_F(ClientProcess, QuitModeWithNothingRunningEndsWithoutAWindow) {
  ASSERT_TRUE(Quit());
  EXPECT_TRUE(mivotest::FindWindows("Mivo").empty());
}

}  // namespace
