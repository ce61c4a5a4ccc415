#include "client/ui/update/update_flow.h"

#include "client/ui/update/recording_ui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/defs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

namespace update {
namespace {

namespace fs = std::filesystem;

// The flows' screen and engine in one: every call is one line of the log.
class Recorder : public IUpdateEngine, public RecordingUi {
 public:
  bool checkOk = true;
  wxString serverVersion = "0.9.29.1";
  bool downloadOk = true;
  bool installOk = true;
  std::string sawStaleAtDownload;
  bool waitForCancel = false;   // the download runs until cancelled
  bool onGuiThread = false;     // a step ran on the thread of the flow

  bool CheckUpdate(wxString* v, wxString* text, const wxString& channel) override {
    Note();
    log.push_back("check " + channel.ToStdString());
    if (checkOk) *v = serverVersion;
    return checkOk;
  }
  bool DownloadUpdate(const wxString& path, const wxString& channel, const wxString& v,
                      const std::atomic<bool>* cancel) override {
    Note();
    log.push_back("download " + fs::path(path.ToStdString()).filename().string() + " " +
                  channel.ToStdString() + " " + v.ToStdString());
    sawStaleAtDownload = fs::exists(path.ToStdString()) ? "stale" : "clean";
    if (waitForCancel) {
      EXPECT_NE(cancel, nullptr);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (cancel && !*cancel && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    }
    return downloadOk;
  }
  bool StopDaemon() override {
    Note();
    log.push_back("stop");
    return true;
  }
  bool InstallUpdate(const wxString& path) override {
    Note();
    log.push_back("install " + fs::path(path.ToStdString()).filename().string());
    return installOk;
  }
  void Note() {
    if (std::this_thread::get_id() == guiThread) onGuiThread = true;
  }
};

// One row of a flow's table: how the recorder is set up, and the whole log
// the flow must leave.
struct FlowCase {
  const char* name;
  std::function<void(Recorder&)> setup;
  std::vector<std::string> want;
};

class UpdateFlowTest : public ::testing::Test {
 protected:
  // Runs `flow` once a case, each from a fresh recorder; no flow is left
  // running after any of them.
  template <size_t N>
  void RunCases(void (*flow)(const UpdateContext&), const FlowCase (&cases)[N]) {
    for (const FlowCase& c : cases) {
      rec_ = Recorder();
      c.setup(rec_);
      flow(ctx_);
      EXPECT_EQ(rec_.log, c.want) << c.name;
      EXPECT_FALSE(IsUpdateRunning()) << c.name;
    }
  }

  void SetUp() override {
    char tmpl[] = "/tmp/mivo-update-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ / "mivo" / "update";
    setenv("XDG_STATE_HOME", root_.c_str(), 1);
    ctx_.engine = &rec_;
    ctx_.ui = &rec_;
    ctx_.channel = "beta";
    ctx_.website = "https://mivo.example.com";
    ctx_.restartClient = [this] { rec_.log.push_back("restart client"); };
  }
  void TearDown() override { fs::remove_all(root_); }

  Recorder rec_;
  UpdateContext ctx_;
  fs::path root_;
  fs::path folder_;
};

TEST_F(UpdateFlowTest, ManualFlowOutcomes) {
  const FlowCase cases[] = {
      {"check fails", [](Recorder& r) { r.checkOk = false; },
       {"busy Checking new version ...", "check beta", "idle",
        "Mivo Warning: Could not retrieve update information right now. Please try again later."}},
      {"same version", [](Recorder& r) { r.serverVersion = "0.9.29.0"; },
       {"busy Checking new version ...", "check beta", "idle",
        "Mivo Information: Congratulations! You're already running the newest version."}},
      {"older version", [](Recorder& r) { r.serverVersion = "0.9.9.999"; },
       {"busy Checking new version ...", "check beta", "idle",
        "Mivo Information: Congratulations! You're already running the newest version."}},
      {"two-part version", [](Recorder& r) { r.serverVersion = "1.0"; },
       {"busy Checking new version ...", "check beta", "idle",
        "Mivo Information: Congratulations! You're already running the newest version."}},
      {"user says no", [](Recorder& r) { r.answer = wxNO; },
       {"busy Checking new version ...", "check beta", "idle",
        "Mivo Information: Found a new version v0.9.29.1 of Mivo on server. Do you want to "
        "update?"}},
      {"download fails", [](Recorder& r) { r.downloadOk = false; },
       {"busy Checking new version ...", "check beta", "idle",
        "Mivo Information: Found a new version v0.9.29.1 of Mivo on server. Do you want to "
        "update?",
        "busy Prepare downloading...", "idle", "busy Downloading new version of Mivo...",
        "download Mivo-v0.9.29.1-beta beta 0.9.29.1", "idle",
        "Mivo Warning: Failed to download the new version. Please try again later."}},
      {"install fails", [](Recorder& r) { r.installOk = false; },
       {"busy Checking new version ...", "check beta", "idle",
        "Mivo Information: Found a new version v0.9.29.1 of Mivo on server. Do you want to "
        "update?",
        "busy Prepare downloading...", "idle", "busy Downloading new version of Mivo...",
        "download Mivo-v0.9.29.1-beta beta 0.9.29.1", "idle",
        "busy Downloading completed. Updating to new version...", "stop",
        "install Mivo-v0.9.29.1-beta", "idle",
        "Mivo Warning: Failed to apply the updates. Please download from "
        "https://mivo.example.com and install manually."}},
      {"installed", [](Recorder&) {},
       {"busy Checking new version ...", "check beta", "idle",
        "Mivo Information: Found a new version v0.9.29.1 of Mivo on server. Do you want to "
        "update?",
        "busy Prepare downloading...", "idle", "busy Downloading new version of Mivo...",
        "download Mivo-v0.9.29.1-beta beta 0.9.29.1", "idle",
        "busy Downloading completed. Updating to new version...", "stop",
        "install Mivo-v0.9.29.1-beta", "idle", "restart client"}},
      // A version from the updater that would lead out of the update folder
      // names no file: nothing is downloaded.
      {"version with a slash", [](Recorder& r) { r.serverVersion = "0.9.29.1/../../x"; },
       {"busy Checking new version ...", "check beta", "idle",
        "Mivo Information: Found a new version v0.9.29.1/../../x of Mivo on server. Do you want "
        "to update?",
        "busy Prepare downloading...", "idle",
        "Mivo Warning: Failed to download the new version. Please try again later."}},
  };
  RunCases(RunManualUpdate, cases);
}

// Every step that waits for the updater or the daemon runs off the flow's
// (the GUI's) thread, in both flows.
TEST_F(UpdateFlowTest, StepsRunOffTheGuiThread) {
  RunManualUpdate(ctx_);
  EXPECT_NE(std::find(rec_.log.begin(), rec_.log.end(), "install Mivo-v0.9.29.1-beta"), rec_.log.end())
      << "the whole flow ran";
  EXPECT_FALSE(rec_.onGuiThread);
  rec_ = Recorder();
  RunAutoUpdate(ctx_);
  EXPECT_NE(std::find(rec_.log.begin(), rec_.log.end(), "install Mivo-v0.9.29.1-beta"), rec_.log.end())
      << "the whole flow ran";
  EXPECT_FALSE(rec_.onGuiThread);
}

// The download shows its progress with a Cancel button; a cancelled
// download ends the flow without a warning and installs nothing.
TEST_F(UpdateFlowTest, ManualDownloadCanBeCancelled) {
  rec_.waitForCancel = true;
  rec_.onProgress = [](std::atomic<bool>* cancel) { *cancel = true; };
  RunManualUpdate(ctx_);
  std::vector<std::string> tail(rec_.log.end() - 3, rec_.log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"busy Downloading new version of Mivo...",
                                            "download Mivo-v0.9.29.1-beta beta 0.9.29.1", "idle"}));
  EXPECT_FALSE(IsUpdateRunning());
}

// A flow the user ends (a pause of syncing stops the updater; the client's
// quit stops everything) stops where it is and says nothing: what its step
// reports then is the user's own doing. The download is told at once.
TEST_F(UpdateFlowTest, AFlowTheUserEndsStopsWithoutAWord) {
  const std::string check = "check beta", question =
      "Mivo Information: Found a new version v0.9.29.1 of Mivo on server. Do you want to update?";
  const std::string download = "download Mivo-v0.9.29.1-beta beta 0.9.29.1";
  const std::string found = "balloon Mivo Information: Found new Mivo version v0.9.29.1. Downloading...";
  auto endDuring = [](const std::string& notice) {
    return [notice](Recorder& r) {
      r.onBusy = [notice](const std::string& text) {
        if (text == notice) EndRunningFlow();
      };
    };
  };
  // The check's updater is stopped under it: the check fails.
  auto endDuringCheck = [&](Recorder& r) {
    endDuring("Checking new version ...")(r);
    r.checkOk = false;
  };
  // The download ends when told (its updater is stopped).
  auto endDuringDownload = [](Recorder& r) {
    r.waitForCancel = true;
    r.onProgress = [](std::atomic<bool>*) { EndRunningFlow(); };
    // The automatic flow's steps show no notice: its second is the download.
    r.onBusy = [steps = 0](const std::string& text) mutable {
      if (text.empty() && ++steps == 2) EndRunningFlow();
    };
  };
  const FlowCase manual[] = {
      {"during the check", endDuringCheck, {"busy Checking new version ...", check, "idle"}},
      {"while the question is open", [](Recorder& r) { r.onQuestion = [] { EndRunningFlow(); }; },
       {"busy Checking new version ...", check, "idle", question}},
      {"during the download", endDuringDownload,
       {"busy Checking new version ...", check, "idle", question, "busy Prepare downloading...", "idle",
        "busy Downloading new version of Mivo...", download, "idle"}},
      {"during a failing install",
       [&](Recorder& r) {
         endDuring("Downloading completed. Updating to new version...")(r);
         r.installOk = false;
       },
       {"busy Checking new version ...", check, "idle", question, "busy Prepare downloading...", "idle",
        "busy Downloading new version of Mivo...", download, "idle",
        "busy Downloading completed. Updating to new version...", "stop", "install Mivo-v0.9.29.1-beta",
        "idle"}},
  };
  RunCases(RunManualUpdate, manual);
  // The automatic flow is silent anyway; ended during its install it does
  // not start the installed client.
  auto endDuringAutoInstall = [](Recorder& r) {
    r.onBusy = [steps = 0](const std::string&) mutable {
      if (++steps == 3) EndRunningFlow();
    };
  };
  const FlowCase automatic[] = {
      {"during the download", endDuringDownload, {check, found, download}},
      {"during the install", endDuringAutoInstall,
       {check, found, download, "balloon! Mivo Information: Downloading completed. Installing new updates...",
        "stop", "install Mivo-v0.9.29.1-beta"}},
  };
  RunCases(RunAutoUpdate, automatic);
  // With no flow running there is nothing to end; the next flow runs whole.
  EndRunningFlow();
  rec_ = Recorder();
  RunManualUpdate(ctx_);
  EXPECT_EQ(rec_.log.back(), "restart client");
}

TEST_F(UpdateFlowTest, ManualFlowInstallerFromAnEarlierRun) {
  // A stale installer of the same name is deleted before the download.
  fs::create_directories(folder_);
  std::ofstream(folder_ / "Mivo-v0.9.29.1-beta") << "old";
  RunManualUpdate(ctx_);
  EXPECT_EQ(rec_.sawStaleAtDownload, "clean");
  EXPECT_EQ(rec_.log.back(), "restart client");

  // One that cannot be removed stops the flow with the "locked" warning.
  rec_ = Recorder();
  fs::remove(folder_ / "Mivo-v0.9.29.1-beta");
  fs::create_directories(folder_ / "Mivo-v0.9.29.1-beta" / "busy");
  RunManualUpdate(ctx_);
  EXPECT_EQ(rec_.log.back(),
            "Mivo Warning: Failed to download updates as the local temp file is locked. Please try "
            "again later.");
  EXPECT_EQ(rec_.sawStaleAtDownload, "");
}

TEST_F(UpdateFlowTest, ManualFlowWithoutTheUpdateFolder) {
  // The folder's parent is a file: the folder cannot be made.
  std::ofstream((root_ / "mivo").string()) << "not a folder";
  RunManualUpdate(ctx_);
  EXPECT_EQ(rec_.log.back(),
            "Mivo Warning: The required temp folder could not be created. Please create manually "
            "and try again. \nPath:" +
                folder_.string());
  EXPECT_FALSE(IsUpdateRunning());
}

TEST_F(UpdateFlowTest, UpdateFolderIsPrivate) {
  RunManualUpdate(ctx_);
  struct stat st;
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UpdateFlowTest, SecondFlowWhileOneRunsIsRefused) {
  std::vector<std::string> nested;
  rec_.answer = wxNO;
  rec_.onQuestion = [&] {
    EXPECT_TRUE(IsUpdateRunning());
    Recorder inner;
    UpdateContext c = ctx_;
    c.engine = &inner;
    c.ui = &inner;
    RunManualUpdate(c);
    RunAutoUpdate(c);
    nested = inner.log;
  };
  RunManualUpdate(ctx_);
  EXPECT_EQ(nested, std::vector<std::string>{"Mivo Information: Mivo Update is already running."});
  EXPECT_FALSE(IsUpdateRunning());
}

TEST_F(UpdateFlowTest, AutomaticFlowOutcomes) {
  const std::string found = "balloon Mivo Information: Found new Mivo version v0.9.29.1. Downloading...";
  const FlowCase cases[] = {
      {"check fails", [](Recorder& r) { r.checkOk = false; }, {"check beta"}},
      {"newest", [](Recorder& r) { r.serverVersion = "0.9.29.0"; }, {"check beta"}},
      {"download fails", [](Recorder& r) { r.downloadOk = false; },
       {"check beta", found, "download Mivo-v0.9.29.1-beta beta 0.9.29.1"}},
      {"no tray icon", [](Recorder& r) { r.trayInstalled = false; },
       {"check beta", "download Mivo-v0.9.29.1-beta beta 0.9.29.1",
        "balloon! Mivo Information: Downloading completed. Installing new updates...", "stop",
        "install Mivo-v0.9.29.1-beta", "restart client"}},
      {"installed", [](Recorder&) {},
       {"check beta", found, "download Mivo-v0.9.29.1-beta beta 0.9.29.1",
        "balloon! Mivo Information: Downloading completed. Installing new updates...", "stop",
        "install Mivo-v0.9.29.1-beta", "restart client"}},
      // A failed install changes nothing more: the running client stays.
      {"install fails", [](Recorder& r) { r.installOk = false; },
       {"check beta", found, "download Mivo-v0.9.29.1-beta beta 0.9.29.1",
        "balloon! Mivo Information: Downloading completed. Installing new updates...", "stop",
        "install Mivo-v0.9.29.1-beta"}},
  };
  RunCases(RunAutoUpdate, cases);
}

TEST(InstallerNameTest, OnlySafeVersionsNameAFile) {
  EXPECT_EQ(InstallerName("0.9.30.1", "release"), "Mivo-v0.9.30.1-release");
  for (const char* bad : {"", "..", "1.0/..", "1.0\n", "1 0", "../1.2.3.4"}) {
    EXPECT_EQ(InstallerName(bad, "beta"), "") << bad;
  }
}

}  // namespace
}  // namespace update
