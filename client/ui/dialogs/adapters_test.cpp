/*
 * Tests the adapters against real processes, files and a running daemon. LaunchProgram and
 * LaunchClient start a shell script that writes its argument count to a marker file.
 * SettingsAdapter works on a store inside a private home. EngineAdapter signs in to a local
 * development cloud through a real daemon. WaitFor polls for each effect because the launched
 * programs and the sign-in finish asynchronously.
 */
#include "client/ui/dialogs/adapters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "client/enginelink/syncengine.h"
#include "testing/devcloud.h"
#include "testing/home.h"
#include "testing/mivod.h"

namespace dialogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 20 ms until done is true. Returns false once the deadline, 20 s by default, has
// passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(LaunchProgram, StartsTheProgramWithoutArguments) {
  mivotest::PrivateHome home;
  const fs::path script = fs::path(home.Path()) / "client";
  const fs::path marker = fs::path(home.Path()) / "started";
  // The script writes "$#", the number of arguments it received, so a call with no arguments
  // leaves "0" in the marker.
  std::ofstream(script) << "#!/bin/sh\necho \"$#\" > '" << marker.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_TRUE(LaunchProgram(wxString::FromUTF8(script.string())));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  std::ifstream in(marker);
  std::string args;
  in >> args;
  EXPECT_EQ(args, "0");
  // A path that does not exist must be reported as a failure to start.
  EXPECT_FALSE(LaunchProgram(wxString::FromUTF8((fs::path(home.Path()) / "missing").string())));
}

// A client started as `mivo -l` comes back as `mivo -l`, against the same
// service; a one-shot mode is not repeated.
TEST(ClientAppBase, ARestartKeepsTheServiceSwitch) {
  mivotest::PrivateHome home;
  const fs::path script = fs::path(home.Path()) / "client";
  const fs::path marker = fs::path(home.Path()) / "started";
  // Writes to a .tmp file and then renames it, so the marker only appears once complete and is
  // never read half-written.
  std::ofstream(script) << "#!/bin/sh\necho \"$# $*\" > '" << marker.string() << ".tmp' && mv '" << marker.string()
                        << ".tmp' '" << marker.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  struct App : ClientAppBase {
    wxString program, args;
    wxString ProgramPath() override { return program; }
    wxString EngineArgs() override { return args; }
    void ScheduleAutoUpdate() override {}
    void StopAutoUpdate() override {}
    bool RunLinkWizard() override { return false; }
    void ExitClient() override {}
    wxString Website() override { return ""; }
  };
  // Each case clears the marker first. " -l" should arrive as "1 -l", while an empty EngineArgs
  // arrives as "0 ": a zero count followed by an empty $*.
  for (const char* args : {" -l", " -d", ""}) {
    App app;
    app.program = wxString::FromUTF8(script.string());
    app.args = args;
    fs::remove(marker);
    ASSERT_TRUE(app.LaunchClient());
    ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); }));
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    // The expected switch is args with its leading space trimmed.
    const std::string word = wxString(args).Trim(false).utf8_string();
    EXPECT_EQ(line, word.empty() ? "0 " : "1 " + word) << args;
  }
}

TEST(SettingsAdapter, StringsAndNumbersStayApart) {
  mivotest::PrivateHome home;
  SettingsAdapter s;
  wxString text;
  long number = 0;
  EXPECT_FALSE(s.GetString("Language", &text));
  ASSERT_TRUE(s.SetString("Language", wxString::FromUTF8("wxLANGUAGE_ENGLISH")));
  ASSERT_TRUE(s.SetNumber("LangSelectCode", 2));
  EXPECT_TRUE(s.GetString("Language", &text));
  EXPECT_EQ(text, "wxLANGUAGE_ENGLISH");
  EXPECT_TRUE(s.GetNumber("LangSelectCode", &number));
  EXPECT_EQ(number, 2);
  // A name stored as one kind is absent when read as the other, so strings and numbers never
  // answer for each other.
  EXPECT_FALSE(s.GetNumber("Language", &number));
  EXPECT_FALSE(s.GetString("LangSelectCode", &text));
}

// The sign-in's own result, against the real daemon: a failed sign-in
// while an earlier account is still held is a failure.
TEST(EngineAdapter, LoginSucceededTellsThisSignInsOwnResult) {
  mivotest::PrivateHome home;
  mivotest::DevCloud cloud;
  const std::string runtime = home.Path() + "/run", state = home.Path() + "/state";
  ::mkdir(runtime.c_str(), 0700);
  ::mkdir(state.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  {
    SyncEngine engine;
    // Points the daemon at the local test cloud's port.
    engine.SetDaemonArgs(wxString::Format(" -h 127.0.0.1 -p %d", cloud.port()));
    engine.SetProgramPaths({mivotest::Mivod::Binary(), "", state});
    ASSERT_TRUE(engine.Start(nullptr));
    ASSERT_EQ(engine.RestartDaemon(), 0);
    EngineAdapter adapter(engine);
    EXPECT_FALSE(adapter.LoginSucceeded());  // none started yet

    auto signIn = [&](const char* password) {
      EXPECT_EQ(adapter.LoginAsync("demo", password, "box"), kAsyncStarted);
      // Until the operation's thread has ended: the next sign-in finds the
      // engine free, and the result was stored before the state changed.
      EXPECT_TRUE(WaitFor([&] { return !engine.IsBusy(); }));
      EXPECT_NE(engine.GetState(), STATE_LOGGING_IN);
      return adapter.LoginSucceeded();
    };
    EXPECT_TRUE(signIn("demo-password"));
    wxString user, device;
    adapter.GetAccount(&user, &device);
    EXPECT_EQ(user, "demo");
    // A wrong password after a good sign-in must read as a failure even though the earlier account
    // is still held. The next good one succeeds again.
    EXPECT_FALSE(signIn("wrong"));
    EXPECT_TRUE(signIn("demo-password"));
    engine.StopDaemon();
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace dialogs
