#include "client/enginelink/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/enginelink/syncengine.h"
#include "client/settings/settings.h"
#include "testing/home.h"
#include "testing/until.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
constexpr std::chrono::seconds kDeadline{20};

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fake program's record: its argv and, last, its working folder.
std::vector<std::string> Record(const std::string& path) {
  std::vector<std::string> out;
  std::string text = Read(path), part;
  std::istringstream in(text);
  while (std::getline(in, part, '\0')) out.push_back(part);
  return out;
}

// The test process's own environment for the programs it starts: a private
// home and runtime folder, and the fake program's switches.
class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCommandTimeout(kRunningIoTimeoutMs);
    runtime_ = home_.Path() + "/run";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    Env("XDG_RUNTIME_DIR", runtime_);
    socket_ = runtime_ + "/mivo.engine";
    record_ = home_.Path() + "/record";
    Env("FAKE_SOCKET", socket_);
    Env("FAKE_RECORD", record_);
    stateDir_ = StateFolder();
    ASSERT_FALSE(stateDir_.empty());
  }
  void TearDown() override {
    engine_.reset();
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    SetCommandTimeout(kStartupIoTimeoutMs);
  }
  void Env(const std::string& k, const std::string& v) {
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  SyncEngine& Engine(const std::string& updater = "/nonexistent/mivoupd") {
    engine_ = std::make_unique<SyncEngine>(socket_, runtime_ + "/mivo.autoupdate");
    engine_->SetProgramPaths({FAKE_PROGRAM, updater, stateDir_});
    return *engine_;
  }
  bool WaitRecord() {
    return mivotest::Until(kDeadline, [&] { return fs::exists(record_); });
  }

  mivotest::PrivateHome home_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::string runtime_, socket_, record_, stateDir_;
  std::unique_ptr<SyncEngine> engine_;
};

TEST_F(Processes, LaunchPassesEachArgumentAsItStands) {
  ::unsetenv("FAKE_SOCKET");
  const std::vector<std::string> args = {"-l", "-s", "/tmp/a b/\"q\" 'x'", "", "$(touch /tmp/x)"};
  ProcessRecord rec;
  pid_t pid = LaunchProcess(args, "", FAKE_PROGRAM, stateDir_, &rec);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(rec.pid, pid);
  ASSERT_TRUE(WaitRecord());
  std::vector<std::string> want = {FAKE_PROGRAM};
  want.insert(want.end(), args.begin(), args.end());
  want.push_back(fs::path(FAKE_PROGRAM).parent_path().string());  // its working folder
  EXPECT_EQ(Record(record_), want);
  TerminateChild(&rec);
  EXPECT_EQ(rec.pid, 0);
  EXPECT_FALSE(ProcessExists(pid));  // reaped

  std::string error;
  EXPECT_EQ(LaunchProcess({}, "", "/nonexistent/mivod", stateDir_, &rec, &error), 0);
  EXPECT_THAT(error, ::testing::HasSubstr("/nonexistent/mivod"));
  EXPECT_EQ(rec.pid, 0);
}

TEST_F(Processes, FilesInTheStateFolderAreNeverOpenedThroughALink) {
  ASSERT_TRUE(WritePidFile(0x01020304, stateDir_, "mivod.pid"));
  EXPECT_EQ(Read(stateDir_ + "/mivod.pid"), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(ReadPidFile(stateDir_, "mivod.pid"), 0x01020304);
  EXPECT_EQ(ReadPidFile(stateDir_, "missing.pid"), 0);

  const std::string target = home_.Path() + "/precious";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, stateDir_ + "/mivoupd.pid");
  fs::create_symlink(target, stateDir_ + "/mivoupd.log");
  EXPECT_FALSE(WritePidFile(42, stateDir_, "mivoupd.pid"));
  EXPECT_EQ(ReadPidFile(stateDir_, "mivoupd.pid"), 0);
  ProcessRecord rec;
  std::string error;
  EXPECT_EQ(LaunchProcess({}, "mivoupd.log", FAKE_PROGRAM, stateDir_, &rec, &error), 0);
  EXPECT_THAT(error, ::testing::HasSubstr("Open log file failed"));
  EXPECT_EQ(Read(target), "keep");
  EXPECT_EQ(rec.pid, 0);
}

TEST_F(Processes, MovingTheSyncFolderRestartsTheDaemonWithTheFolderAsOneArgument) {
  SyncEngine& e = Engine();
  e.SetDaemonArgs(" -l");
  ASSERT_TRUE(e.StartDaemon());
  ASSERT_TRUE(WaitRecord());
  std::vector<std::string> rec = Record(record_);
  ASSERT_GE(rec.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(rec.begin() + 1, rec.end() - 1), ElementsAre("-l"));
  pid_t first = ReadPidFile(stateDir_, "mivod.pid");
  EXPECT_TRUE(ProcessExists(first));

  const std::string old = home_.Path() + "/Mivo", moved = home_.Path() + "/my \"new\" place";
  fs::create_directory(old);
  std::ofstream(old + "/file") << "data";
  ASSERT_EQ(e.DoSync(old, "/"), kOpOk);
  ASSERT_EQ(e.GetSyncPath(), old);
  fs::remove(record_);
  Env("FAKE_TERM_MARK", home_.Path() + "/terminated");
  EXPECT_EQ(e.MoveSyncPath(moved + "//"), kOpOk);
  ASSERT_TRUE(WaitRecord());
  rec = Record(record_);
  EXPECT_THAT(std::vector<std::string>(rec.begin() + 1, rec.end() - 1), ElementsAre("-l", "-s", moved));
  EXPECT_EQ(Read(moved + "/file"), "data");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(e.GetSyncPath(), moved);
  EXPECT_EQ(e.GetState(), STATE_READY);
  // The first daemon obeyed the quit command: it was never signalled.
  EXPECT_FALSE(fs::exists(home_.Path() + "/terminated"));
  EXPECT_FALSE(ProcessExists(first));
  pid_t second = ReadPidFile(stateDir_, "mivod.pid");
  EXPECT_NE(second, first);
  EXPECT_TRUE(e.StopDaemon());
  EXPECT_FALSE(ProcessExists(second));

  // A move that fails leaves the daemon stopped.
  ASSERT_TRUE(e.StartDaemon());
  e.SetFolderMover([](const wxString&, const wxString&) { return false; });
  EXPECT_EQ(e.MoveSyncPath(home_.Path() + "/elsewhere"), kOpFailed);
  EXPECT_EQ(e.GetState(), STATE_UNKNOWN);
  EXPECT_EQ(e.GetSyncPath(), moved);
}

TEST_F(Processes, StopEndsADaemonThatIgnoresQuitAndReapsIt) {
  struct Case {
    const char* name;
    bool ignoreTerm;
  };
  for (const Case& tc : {Case{"ends on SIGTERM", false}, Case{"ignores SIGTERM too", true}}) {
    SCOPED_TRACE(tc.name);
    Env("FAKE_IGNORE_QUIT", "1");
    if (tc.ignoreTerm) Env("FAKE_IGNORE_TERM", "1");
    SyncEngine& e = Engine();
    ASSERT_TRUE(e.StartDaemon());
    pid_t pid = ReadPidFile(stateDir_, "mivod.pid");
    ASSERT_TRUE(ProcessExists(pid));
    EXPECT_TRUE(e.StopDaemon());
    EXPECT_FALSE(ProcessExists(pid));  // ended and reaped: no zombie keeps the id
    ::unsetenv("FAKE_IGNORE_TERM");
  }
}

TEST_F(Processes, OnlyTheChildThisClientStartedIsEverSignalled) {
  // Another process's id in the pid file (a daemon of an earlier client, or
  // an id handed out again).
  pid_t other = 0;
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(::posix_spawn(&other, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(WritePidFile(other, stateDir_, "mivod.pid"));
  SyncEngine& e = Engine();
  EXPECT_TRUE(e.StopDaemon());
  int status;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);  // still running
  // A pid file naming a process that is gone: a stop returns at once.
  ::kill(other, SIGKILL);
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(e.StopDaemon());
  // No updater ever ran: its stop says so after asking it to quit.
  EXPECT_FALSE(e.StopUpdater());
}

TEST_F(Processes, StartFailsWhenTheDaemonCannotStart) {
  SyncEngine& e = Engine();
  e.SetProgramPaths({"/nonexistent/mivod", "/nonexistent/mivoupd", stateDir_});
  EXPECT_FALSE(e.StartDaemon());
  EXPECT_EQ(e.RestartDaemon(), kOpFailed);
  EXPECT_EQ(e.GetState(), STATE_UNKNOWN);
  wxString version = "kept", text = "kept";
  EXPECT_FALSE(e.CheckUpdate(&version, &text, "beta"));
  EXPECT_EQ(version, "kept");
  EXPECT_EQ(text, "kept");
}

TEST_F(Processes, ChildrenGetOnlyTheStandardDescriptors) {
  // A descriptor of the client's that is not close-on-exec, such as a lock
  // file opened by a library.
  int leak = ::open((home_.Path() + "/held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leak, 3);
  const std::string fds = home_.Path() + "/fds";
  Env("FAKE_FDS", fds);
  SyncEngine& e = Engine();
  ASSERT_TRUE(e.StartDaemon());
  ASSERT_TRUE(mivotest::Until(kDeadline, [&] { return fs::exists(fds); }));
  std::vector<std::string> open;
  std::istringstream in(Read(fds));
  for (std::string line; std::getline(in, line);) open.push_back(line);
  EXPECT_THAT(open, ElementsAre("0", "1", "2"));
  ::close(leak);
}

// A daemon that says why it cannot start and ends: the start gives up at
// once and keeps what it said for the tray.
TEST_F(Processes, ADaemonThatEndsAtOnceLeavesItsReason) {
  Env("FAKE_SAY", "runtime folder: /run/x has mode 0755; it must have mode 0700");
  SyncEngine& e = Engine();
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.StartDaemon());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  wxString reason;
  EXPECT_TRUE(e.DaemonNotRunning(&reason));
  EXPECT_EQ(reason, "runtime folder: /run/x has mode 0755; it must have mode 0700");
  // What it says may name a folder with a stray byte: kept as names are.
  Env("FAKE_SAY", "cannot make /home/caf\xe9/.mivo: Permission denied");
  EXPECT_FALSE(e.StartDaemon());
  EXPECT_TRUE(e.DaemonNotRunning(&reason));
  EXPECT_EQ(WideToUtf8(reason), "cannot make /home/caf\xe9/.mivo: Permission denied");
  EXPECT_EQ(ShownText(reason), "cannot make /home/caf\\xe9/.mivo: Permission denied");
  ::unsetenv("FAKE_SAY");
  ASSERT_TRUE(e.StartDaemon());
  EXPECT_FALSE(e.DaemonNotRunning(&reason));
  EXPECT_EQ(reason, "");
}

// The child the client started is ended by its stop even when the pid file
// could not be written, and by the client's end when an operation it could
// not wait for started one.
TEST_F(Processes, NoChildOutlivesTheClient) {
  Env("FAKE_IGNORE_QUIT", "1");
  {
    SCOPED_TRACE("pid file not written");
    fs::create_directory(stateDir_ + "/mivod.pid");  // cannot be opened for writing
    SyncEngine& e = Engine();
    ASSERT_TRUE(e.StartDaemon());
    EXPECT_TRUE(e.StopDaemon());
    EXPECT_EQ(e.QueryState(), STATE_UNKNOWN);  // the daemon is gone
    fs::remove(stateDir_ + "/mivod.pid");
  }
  {
    SCOPED_TRACE("the client ends while a resume runs");
    fs::remove(record_);
    SyncEngine& e = Engine();
    ASSERT_EQ(e.ResumeAsync(), kAsyncStarted);
    ASSERT_TRUE(WaitRecord());  // the daemon has been launched
    pid_t pid = 0;
    ASSERT_TRUE(mivotest::Until(kDeadline, [&] { return (pid = ReadPidFile(stateDir_, "mivod.pid")) != 0; }));
    ASSERT_TRUE(ProcessExists(pid));
    engine_.reset();
    EXPECT_FALSE(ProcessExists(pid));
  }
  {
    SCOPED_TRACE("an updater of ours that does not answer");
    SyncEngine& e = Engine(FAKE_PROGRAM);
    ::unsetenv("FAKE_SOCKET");  // the fake then answers nothing
    EXPECT_FALSE(e.StartUpdater());
    pid_t first = ReadPidFile(stateDir_, "mivoupd.pid");
    ASSERT_TRUE(ProcessExists(first));
    EXPECT_FALSE(e.StartUpdater());
    EXPECT_FALSE(ProcessExists(first));  // ended and reaped, not forgotten
    pid_t second = ReadPidFile(stateDir_, "mivoupd.pid");
    EXPECT_NE(second, first);
    EXPECT_TRUE(e.StopUpdater());
    EXPECT_FALSE(ProcessExists(second));
  }
}

// Two threads start and stop the daemon at once (the poll's restart and an
// operation): one child at a time, each reaped, none signalled after.
TEST_F(Processes, StartsAndStopsFromTwoThreadsKeepOneRecord) {
  SyncEngine& e = Engine();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&e] {
      for (int i = 0; i < 3; ++i) {
        e.StartDaemon();
        e.StopDaemon();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(e.QueryState(), STATE_UNKNOWN);
  pid_t last = ReadPidFile(stateDir_, "mivod.pid");
  EXPECT_FALSE(ProcessExists(last));
}

// A daemon this client did not start lets go of its socket before its
// lock: the folder is moved only once the lock is free.
TEST_F(Processes, TheFolderMovesOnlyOnceTheDaemonsLockIsFree) {
  const std::string lockFile = runtime_ + "/Mivo.Engine.Mutex";
  Env("FAKE_LOCK", lockFile);
  Env("FAKE_QUIT_LINGER_MS", "1500");
  pid_t other = 0;
  std::string program = FAKE_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&other, FAKE_PROGRAM, nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(WritePidFile(other, stateDir_, "mivod.pid"));
  ASSERT_TRUE(WaitRecord());
  SyncEngine& e = Engine();
  ASSERT_TRUE(mivotest::Until(kDeadline, [&] { return e.QueryState() == STATE_READY; }));
  ::unsetenv("FAKE_LOCK");
  ::unsetenv("FAKE_QUIT_LINGER_MS");
  const std::string old = home_.Path() + "/Mivo", moved = home_.Path() + "/Moved";
  fs::create_directory(old);
  ASSERT_EQ(e.DoSync(old, "/"), kOpOk);
  bool lockFreeAtMove = false;
  e.SetFolderMover([&](const wxString& from, const wxString& to) {
    int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    lockFreeAtMove = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    fs::rename(std::string(from.utf8_str()), std::string(to.utf8_str()));
    return true;
  });
  EXPECT_EQ(e.MoveSyncPath(moved), kOpOk);
  EXPECT_TRUE(lockFreeAtMove);
  int status;
  EXPECT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(e.StopDaemon());
}

// An updater that takes connections and never answers: the wait for it
// holds no lock that the daemon's stop and start need, and it gives up.
TEST_F(Processes, AnUpdaterThatNeverAnswersHoldsNoLockAndIsGivenUp) {
  Env("FAKE_SOCKET", runtime_ + "/mivo.autoupdate");
  Env("FAKE_SILENT", "1");
  SyncEngine& e = Engine(FAKE_PROGRAM);
  std::atomic<bool> checked{false};
  bool result = true;
  std::thread check([&] {
    wxString version, text;
    result = e.CheckUpdate(&version, &text, "beta");
    checked = true;
  });
  ASSERT_TRUE(WaitRecord());  // the updater has been launched
  // The daemon's stop takes the process lock while the check still waits.
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    e.StopDaemon();
    stopped = true;
  });
  EXPECT_TRUE(mivotest::Until(kDeadline, [&] { return stopped.load(); }));
  EXPECT_FALSE(checked) << "the check ended before the stop could run";
  EXPECT_TRUE(mivotest::Until(kDeadline, [&] { return checked.load(); }));
  stop.join();
  check.join();
  EXPECT_FALSE(result);
  pid_t pid = ReadPidFile(stateDir_, "mivoupd.pid");
  EXPECT_TRUE(e.StopUpdater());
  EXPECT_FALSE(ProcessExists(pid));
}

// The start-up restarts the daemon while the poll finds it unreachable:
// the poll waits for that restart and then leaves the daemon it brought up.
TEST_F(Processes, ThePollKeepsADaemonThatARestartBroughtUpMeanwhile) {
  const std::string pids = home_.Path() + "/pids";
  Env("FAKE_PIDS", pids);
  Env("FAKE_START_DELAY_MS", "2000");
  SyncEngine& e = Engine();
  e.SetClock([] { return int64_t{100}; });
  e.SetPollEnabled(true);
  std::thread startup([&] { EXPECT_EQ(e.RestartDaemon(), kOpOk); });
  ASSERT_TRUE(WaitRecord());  // launched; it listens two seconds later
  e.Poll();
  startup.join();
  EXPECT_EQ(e.GetState(), STATE_READY);
  std::vector<std::string> started;
  std::istringstream in(Read(pids));
  for (std::string line; std::getline(in, line);) started.push_back(line);
  ASSERT_EQ(started.size(), 1u) << "the daemon was replaced";
  EXPECT_TRUE(ProcessExists(std::stoi(started[0])));
  EXPECT_TRUE(e.StopDaemon());
}

// Shutting down ends what waits on a daemon that never answers; the stop
// still reaches the daemon afterwards, and nothing is launched any more.
TEST_F(Processes, ShutdownEndsTheWaitsAndLaunchesNothing) {
  const std::string pids = home_.Path() + "/pids";
  Env("FAKE_PIDS", pids);
  Env("FAKE_SILENT", "1");
  SetCommandTimeout(600000);  // a request would otherwise wait ten minutes
  SyncEngine& e = Engine();
  std::atomic<bool> started{false};
  bool ok = true;
  std::thread startup([&] {
    ok = e.StartDaemon();
    started = true;
  });
  ASSERT_TRUE(WaitRecord());
  e.Shutdown();
  EXPECT_TRUE(mivotest::Until(kDeadline, [&] { return started.load(); }));
  startup.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(e.QueryState(), STATE_UNKNOWN);
  pid_t pid = ReadPidFile(stateDir_, "mivod.pid");
  EXPECT_TRUE(ProcessExists(pid));
  // A restart now does nothing; the quit's stop ends the daemon, which
  // does not take the quit.
  EXPECT_EQ(e.RestartDaemon(), kOpFailed);
  SetCommandTimeout(kRunningIoTimeoutMs);
  EXPECT_TRUE(e.StopDaemon());
  EXPECT_FALSE(ProcessExists(pid));
  std::string launched = Read(pids);
  EXPECT_EQ(std::count(launched.begin(), launched.end(), '\n'), 1) << "launched again after the shutdown";
}

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

TEST_F(Processes, UpdateStepsDriveTheUpdater) {
  const std::string feed = home_.Path() + "/feed", installer(300000, 'i');
  fs::create_directories(feed);
  std::ofstream(feed + "/mivo-99.0.0.1-beta.tar", std::ios::binary) << installer;
  Json::Value release;
  release["version"] = "99.0.0.1";
  release["os"] = "linux";
  release["arch"] = "x86";
  release["releasePhase"] = "beta";
  release["file"] = "mivo-99.0.0.1-beta.tar";
  release["sha256"] = Sha256(installer);
  release["size"] = Json::UInt64(installer.size());
  Json::Value root;
  root["releases"].append(release);
  std::ofstream(feed + "/feed.json") << Json::writeString(Json::StreamWriterBuilder(), root);
  ASSERT_EQ(settings::Store().SetString(settings::kUpdateFeed, feed), 0);

  SyncEngine& e = Engine(MIVOUPD_PROGRAM);
  e.SetState(STATE_SYNCING);
  wxString version, text = "x";
  ASSERT_TRUE(e.CheckUpdate(&version, &text, "beta"));  // starts the updater first
  EXPECT_EQ(version, "99.0.0.1");
  EXPECT_EQ(text, "");
  pid_t pid = ReadPidFile(stateDir_, "mivoupd.pid");
  EXPECT_TRUE(ProcessExists(pid));
  EXPECT_TRUE(fs::exists(stateDir_ + "/mivoupd.log"));

  const std::string target = settings::UpdateDir().first + "/mivo-99.0.0.1-beta.tar";
  EXPECT_TRUE(e.DownloadUpdate(target, "beta", version));
  EXPECT_EQ(Read(target), installer);
  EXPECT_EQ(e.GetState(), STATE_SYNCING);
  // No such release: the refused start fails though the updater's state
  // still tells of the last download.
  EXPECT_FALSE(e.DownloadUpdate(target, "beta", "1.0.0.0"));

  EXPECT_TRUE(e.StopUpdater());
  EXPECT_FALSE(ProcessExists(pid));
}

}  // namespace
