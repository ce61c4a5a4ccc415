// The engine link against the real daemon, started by the facade itself,
// and devcloud: the road a user takes from a fresh start to a synced folder
// and back.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <wx/init.h>

#include <filesystem>
#include <fstream>

#include "client/enginelink/syncengine.h"
#include "testing/devcloud.h"
#include "testing/home.h"
#include "testing/mivod.h"
#include "testing/until.h"

namespace {

namespace fs = std::filesystem;
constexpr std::chrono::seconds kDeadline{60};

class StateLog : public IEngineEventHandler {
 public:
  void OnEngineStateChanged(int32_t, int32_t) override {}
};

TEST(EngineLinkE2E, FromAFreshStartToASyncedFolderAndBack) {
  wxInitializer wx;
  mivotest::PrivateHome home;
  const std::string runtime = home.Path() + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
  std::string savedRuntime = oldRuntime ? oldRuntime : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  mivotest::DevCloud cloud;
  {
    SetCommandTimeout(kStartupIoTimeoutMs);
    StateLog log;  // outlives the engine, whose threads call it
    SyncEngine engine;  // the daemon's and the updater's usual sockets
    engine.SetProgramPaths({mivotest::Mivod::Binary(), "/nonexistent/mivoupd", StateFolder()});
    engine.SetDaemonArgs(" -h 127.0.0.1 -p " + std::to_string(cloud.port()));
    ASSERT_TRUE(engine.Start(&log));
    EXPECT_EQ(engine.GetState(), STATE_UNKNOWN);  // nothing runs yet

    ASSERT_EQ(engine.RestartDaemon(), kOpOk);
    pid_t pid = ReadPidFile(StateFolder(), "mivod.pid");
    ASSERT_TRUE(ProcessExists(pid));
    ASSERT_TRUE(mivotest::Until(kDeadline, [&] { return engine.QueryState() == STATE_UNAUTHORIZED; }));

    ASSERT_EQ(engine.DoLogin(cloud.user(), cloud.password(), "desk"), kOpOk);
    EXPECT_EQ(engine.GetState(), STATE_NOT_STARTED);
    wxString user, email, device;
    bool activated = false;
    engine.GetAccountInfo(&user, &email, &device, &activated);
    EXPECT_EQ(user, cloud.user());
    EXPECT_EQ(device, "desk");

    const std::string folder = home.Path() + "/Mivo folder";
    fs::create_directories(folder);
    ASSERT_EQ(engine.DoSync(folder, "/"), kOpOk);
    EXPECT_EQ(engine.GetSyncPath(), folder);
    ASSERT_TRUE(mivotest::Until(kDeadline, [&] {
      engine.SetState(engine.QueryState());
      return engine.GetState() == STATE_READY;
    }));

    // A local file goes up; its finish event reaches the recent list. The
    // event thread subscribes on its own schedule: an event fired before the
    // daemon has registered it reaches no one.
    ASSERT_TRUE(mivotest::Until(kDeadline, [&] { return engine.EventsSubscribed(); }));
    std::ofstream(folder + "/hello.txt") << "hello";
    ASSERT_TRUE(mivotest::Until(kDeadline, [&] {
      for (const wxString& p : engine.GetRecent())
        if (p.EndsWith("hello.txt")) return true;
      return false;
    }));
    EXPECT_EQ(cloud.server().ReadFile(cloud.user(), "/hello.txt").value_or(""), "hello");
    EXPECT_EQ(engine.UpdateProgress(), 0);

    const wxString page = wxString::Format("http://127.0.0.1:%d/start", cloud.port());
    wxString signedUrl;
    ASSERT_EQ(engine.GetUrl(page, &signedUrl), kOpOk);
    EXPECT_TRUE(signedUrl.StartsWith(page + "?t=")) << signedUrl;

    // The stop asks the daemon to quit; it ends by itself.
    EXPECT_TRUE(engine.StopDaemon());
    EXPECT_EQ(engine.QueryState(), STATE_UNKNOWN);
    EXPECT_FALSE(ProcessExists(pid));

    // Started again, it signs in with its stored token and syncs the folder;
    // signing out ends it.
    ASSERT_EQ(engine.RestartDaemon(), kOpOk);
    pid = ReadPidFile(StateFolder(), "mivod.pid");
    ASSERT_TRUE(mivotest::Until(kDeadline, [&] { return engine.QueryState() == STATE_READY; }));
    EXPECT_EQ(engine.GetSyncPath(), folder);
    engine.AddRecent("/somewhere");
    ASSERT_EQ(engine.Logout(), kOpOk);
    EXPECT_TRUE(engine.GetRecent().empty());
    EXPECT_EQ(engine.GetSyncPath(), "");
    engine.GetAccountInfo(&user, &email, &device, &activated);
    EXPECT_EQ(user, "");
    EXPECT_EQ(device, "");
    ASSERT_TRUE(mivotest::Until(kDeadline, [&] { return engine.QueryState() == STATE_UNKNOWN; }));
    EXPECT_TRUE(engine.StopDaemon());
    EXPECT_FALSE(ProcessExists(pid));
  }
  if (oldRuntime) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
