// The update flows against the real updater stand-in: the facade starts the
// built mivoupd from a private program folder, which reads its releases
// from a feed folder, downloads into the per-user update folder and installs
// into its program folder.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <json/json.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/enginelink/channel.h"
#include "client/enginelink/syncengine.h"
#include "client/settings/settings.h"
#include "client/ui/update/facade_updater.h"
#include "client/ui/update/recording_ui.h"
#include "client/ui/update/update_flow.h"
#include "client/ui/update/version.h"
#include "testing/home.h"

// posix_spawnp gets the test's own environment, so the child sees this process's PATH and the
// XDG_RUNTIME_DIR that SetUp sets.
extern char** environ;

namespace update {
namespace {

namespace fs = std::filesystem;

// Binary mode, so the file holds exactly these bytes and Read returns them unchanged.
void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program (looked up in PATH) and waits; true when it exits with 0.
bool RunProgram(std::vector<std::string> args) {
  // The argv entries point into the strings of `args`, which is taken by value and outlives the
  // spawn because the call waits for the child.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawnp looks up argv[0] in PATH, so callers pass bare names like "tar" and "sh"; a
  // failed spawn counts as failure.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // Returns false when the wait fails, the child dies from a signal, or it exits non-zero.
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class UpdaterFlowTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temp root holding a home, a runtime folder, the program folder and the
  // feed folder, so tests do not see one another's installs or settings.
  void SetUp() override {
    char tmpl[] = "/tmp/mivo-upd-flow-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    // The runtime folder is owner-only, matching the mode the XDG base-directory spec requires of
    // XDG_RUNTIME_DIR.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // The old runtime folder is saved so TearDown can put it back, or unset the variable if it was
    // unset.
    const char* old = getenv("XDG_RUNTIME_DIR");
    if (old) oldRuntime_ = old;
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    home_ = std::make_unique<mivotest::PrivateHome>((root_ / "home").string());

    program_ = root_ / "program";
    feed_ = root_ / "feed";
    fs::create_directories(program_);
    fs::create_directories(feed_);
    // The built updater is copied into the program folder because it installs into its own folder,
    // which the test then checks.
    fs::copy_file(MIVOUPD_PATH, program_ / "mivoupd");
    // This is what a successful install replaces; the tests compare the file against "old client"
    // and "new client".
    Write(program_ / "mivo", "old client");

    // The update flows run in a started client, whose commands wait the
    // running time-out (an install writes and syncs files; the start-up
    // time-out is too short for that on a busy disk).
    SetCommandTimeout(kRunningIoTimeoutMs);
    engine_ = std::make_unique<SyncEngine>();
    ProgramPaths paths;
    paths.daemon = (program_ / "mivod").string();  // none: the flows' stop finds nothing
    paths.updater = (program_ / "mivoupd").string();
    paths.stateDir = StateFolder();
    engine_->SetProgramPaths(paths);
    updater_ = std::make_unique<FacadeUpdater>(*engine_);
    ctx_.engine = updater_.get();
    ctx_.ui = &ui_;
    ctx_.channel = "beta";
    ctx_.website = "https://mivo.example.com";
  }

  // The updater started by the flows is stopped while the engine that started it still exists.
  // Then the start-up time-out is restored, so later tests see the default, and the environment is
  // restored before the files are removed.
  void TearDown() override {
    engine_->StopUpdater();
    engine_.reset();
    SetCommandTimeout(kStartupIoTimeoutMs);
    home_.reset();
    if (oldRuntime_.empty()) unsetenv("XDG_RUNTIME_DIR");
    else setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    fs::remove_all(root_);
  }

  // A release of the running channel whose installer puts `client` in place
  // of the program folder's "mivo". `sha256` empty: the installer's own.
  // Without `keepFile` the feed names an installer that is not there.
  void AddRelease(const std::string& version, const std::string& client,
                  std::string sha256 = "", bool keepFile = true) {
    // The tar is built with -C staging, so the archive holds just "mivo" at its top level.
    const fs::path staging = root_ / "staging";
    fs::create_directories(staging);
    Write(staging / "mivo", client);
    const std::string file = "mivo-" + version + ".tar";
    ASSERT_TRUE(RunProgram({"tar", "--format=ustar", "-cf", (feed_ / file).string(), "-C",
                            staging.string(), "mivo"}));
    fs::remove_all(staging);
    if (sha256.empty()) {
      // sha256sum writes the hex digest first, and substr(0, 64) keeps exactly its 64 hex
      // characters. Inside sh -c the path arrives as $0.
      ASSERT_TRUE(RunProgram({"sh", "-c", "sha256sum \"$0\" > \"$0.sum\"", (feed_ / file).string()}));
      sha256 = Read(feed_ / (file + ".sum")).substr(0, 64);
    }
    // The size is read before the file may be removed, so a feed naming a missing installer still
    // gives a size.
    const auto size = fs::file_size(feed_ / file);
    if (!keepFile) fs::remove(feed_ / file);
    Json::Value r;
    r["version"] = version;
    r["os"] = "linux";
    r["arch"] = "x86";
    r["releasePhase"] = "beta";
    r["file"] = file;
    r["sha256"] = sha256;
    r["size"] = Json::UInt64(size);
    // The feed holds only this one release and is rewritten on each call, so a later AddRelease
    // replaces the earlier one.
    Json::Value feed;
    feed["releases"].append(r);
    Write(feed_ / "feed.json", Json::writeString(Json::StreamWriterBuilder(), feed));
    // Points the client's update feed setting at the feed folder; the store returns 0 on success.
    ASSERT_EQ(settings::Store().SetString(settings::kUpdateFeed, feed_.string()), 0);
  }

  // The installers in the per-user update folder.
  std::vector<std::string> Installers() {
    std::vector<std::string> names;
    // Lists every entry in the per-user update folder, files and folders alike, by name only.
    for (auto& e : fs::directory_iterator(settings::UpdateDir().first)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  fs::path root_, program_, feed_;
  std::string oldRuntime_;
  std::unique_ptr<mivotest::PrivateHome> home_;
  std::unique_ptr<SyncEngine> engine_;
  std::unique_ptr<FacadeUpdater> updater_;
  RecordingUi ui_;
  UpdateContext ctx_;
};

// The release version the tests publish; the flows must find it newer than the built client.
const std::string kNewer = "0.9.29.1";

TEST_F(UpdaterFlowTest, NewestAlreadyWithoutAFeed) {
  // No feed has been set, so the check finds no release and the manual flow ends with the "newest"
  // notice.
  RunManualUpdate(ctx_);
  EXPECT_EQ(ui_.log.back(),
            "Mivo Information: Congratulations! You're already running the newest version.");
}

TEST_F(UpdaterFlowTest, ANewerReleaseIsDownloadedAndInstalled) {
  AddRelease(kNewer, "new client");
  RunManualUpdate(ctx_);
  // Only screen calls appear in the log, because the engine here is the real updater, not a
  // recorder.
  EXPECT_EQ(ui_.log, (std::vector<std::string>{
                         "busy Checking new version ...", "idle",
                         "Mivo Information: Found a new version v0.9.29.1 of Mivo on server. Do "
                         "you want to update?",
                         "busy Prepare downloading...", "idle",
                         "busy Downloading new version of Mivo...", "idle",
                         "busy Downloading completed. Updating to new version...", "idle"}));
  EXPECT_EQ(Read(program_ / "mivo"), "new client");
  // The installer stays in the update folder after the install, named Mivo-v<version>-<channel>.
  EXPECT_EQ(Installers(), std::vector<std::string>{"Mivo-v0.9.29.1-beta"});
  struct stat st;
  ASSERT_EQ(stat(settings::UpdateDir().first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UpdaterFlowTest, TheAutomaticCheckInstallsWithBalloonsOnly) {
  AddRelease(kNewer, "new client");
  RunAutoUpdate(ctx_);
  EXPECT_EQ(ui_.log, (std::vector<std::string>{
                         "balloon Mivo Information: Found new Mivo version v0.9.29.1. "
                         "Downloading...",
                         "balloon! Mivo Information: Downloading completed. Installing new "
                         "updates..."}));
  EXPECT_EQ(Read(program_ / "mivo"), "new client");
}

TEST_F(UpdaterFlowTest, FailedDownloadsInstallNothing) {
  struct Case {
    const char* name;
    std::string sha256;
    bool keepFile;
  } cases[] = {
      {"installer missing from the feed", "", false},
      {"installer with another checksum", std::string(64, 'a'), true},
  };
  for (const Case& c : cases) {
    ui_.log.clear();
    // Each case rewrites the feed, and the log is cleared first, so the last line belongs to this
    // case alone.
    AddRelease(kNewer, "tampered client", c.sha256, c.keepFile);
    RunManualUpdate(ctx_);
    EXPECT_EQ(ui_.log.back(),
              "Mivo Warning: Failed to download the new version. Please try again later.")
        << c.name;
    // One case names an installer file that is absent, and the other gives a digest that cannot
    // match. Either way the download must fail, the client must be left as it was, and no partial
    // installer may remain.
    EXPECT_EQ(Read(program_ / "mivo"), "old client") << c.name;
    EXPECT_TRUE(Installers().empty()) << c.name;
    EXPECT_FALSE(IsUpdateRunning()) << c.name;
  }
}

}  // namespace
}  // namespace update
