// The updater for real: the built mivoupd copied into a private program
// folder, run with a private HOME and runtime folder, driven over its socket
// with the frames the client sends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/settings/settings.h"
#include "common/common.h"
#include "common/wire.h"
#include "testing/home.h"
#include "testing/mivod.h"
#include "testing/until.h"
#include "tools/mivoupd/feed.h"

namespace fs = std::filesystem;

namespace mivoupd {
namespace {

std::string Read(const std::string& p) {
  std::string s;
  settings::ReadFile(p, &s);
  return s;
}
// Files 0644 whatever the umask: the updater trusts nothing others may write.
void Write(const std::string& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0644);
}

// A ustar archive written by hand, so that tests can also make the entries a
// well-behaved archiver would not.
struct TarEntry {
  std::string name;
  char type = '0';
  std::string data;
  int mode = 0644;
};
std::string Tar(const std::vector<TarEntry>& entries, bool break_checksum = false) {
  std::string out;
  for (const TarEntry& e : entries) {
    std::string h(512, '\0');
    h.replace(0, std::min<size_t>(e.name.size(), 100), e.name.substr(0, 100));
    auto octal = [&](size_t at, size_t width, unsigned long v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*lo", static_cast<int>(width - 1), v);
      h.replace(at, width - 1, buf);
    };
    octal(100, 8, static_cast<unsigned long>(e.mode));
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, e.type == '0' ? e.data.size() : 0);
    octal(136, 12, 0);
    h[156] = e.type;
    if (e.type == '2') h.replace(157, e.data.size(), e.data);
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(148, 8, "        ");
    unsigned long sum = 0;
    for (unsigned char c : h) sum += c;
    if (break_checksum) ++sum;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06lo", sum);
    h.replace(148, 7, std::string(buf, 6) + '\0');
    out += h;
    if (e.type == '0') out += e.data + std::string((512 - e.data.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

std::string Sha256(const std::string& path) {
  int fd = -1;
  std::string hex;
  uint64_t n = 0;
  EXPECT_EQ(settings::OpenRegular(path, &fd), 0);
  EXPECT_EQ(CopyHashed(fd, -1, UINT64_MAX, nullptr, &n, &hex), 0);
  ::close(fd);
  return hex;
}

class MivoupdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = d_.Root() + "/program";
    feed_ = d_.Root() + "/feed";
    fs::create_directories(program_ + "/lang");
    fs::create_directories(feed_);
    ::chmod(feed_.c_str(), 0755);
    fs::copy_file(MIVOUPD_PATH, program_ + "/mivoupd");
    Write(program_ + "/mivo", "old client");
    Write(program_ + "/lang/en.mo", "old catalog");
    update_dir_ = settings::UpdateDir().first;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::string Socket() const { return d_.RuntimeDir() + "/mivo.autoupdate"; }

  // Starts the updater (again) and connects to it.
  void Start(const std::map<std::string, std::string>& env = {}) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ASSERT_TRUE(d_.Start({}, env, program_ + "/mivoupd"));
    ASSERT_TRUE(mivotest::Until(std::chrono::seconds(20), [&] { return (fd_ = Dial()) >= 0; })) << d_.Stderr();
  }
  // One more connection to the updater; -1 when it does not answer.
  int Dial() {
    int fd = common::Dial(Socket()).first;
    // A reply that never comes fails the call instead of holding the test.
    timeval tv{20, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // The environment that preloads the hold (see hold_shim.cpp) into the
  // updater, with `hold` saying which call it holds.
  std::map<std::string, std::string> Holding(std::map<std::string, std::string> hold) {
    const std::string fifo = d_.Root() + "/hold";
    ::unlink(fifo.c_str());
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    hold["HOLD_FIFO"] = fifo;
    hold["LD_PRELOAD"] = MIVOUPD_HOLD;
    // A sanitizer build wants its runtime first; the hold goes before it.
    hold["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return hold;
  }
  // Waits until the updater holds the call: the open end of the hold, which
  // releases it when closed; -1 when no call was held in time.
  int WaitHeld() {
    int fd = -1;
    mivotest::Until(std::chrono::seconds(20), [&] {
      fd = ::open((d_.Root() + "/hold").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    });
    return fd;
  }

  // A release in the feed: the installer file and its entry; `sha` empty:
  // the installer's own checksum; `size` -1: the installer's own size.
  void AddRelease(const std::string& version, const std::string& phase, const std::string& installer,
                  std::string sha = "", int64_t size = -1) {
    std::string file = "mivo-" + version + "-" + phase + ".tar";
    Write(feed_ + "/" + file, installer);
    if (sha.empty()) sha = Sha256(feed_ + "/" + file);
    if (size < 0) size = static_cast<int64_t>(installer.size());
    Json::Value r;
    r["version"] = version;
    r["os"] = "linux";
    r["arch"] = "x86";
    r["releasePhase"] = phase;
    r["file"] = file;
    r["sha256"] = sha;
    r["size"] = Json::Int64(size);
    feed_json_["releases"].append(r);
    Write(feed_ + "/feed.json", Json::writeString(Json::StreamWriterBuilder(), feed_json_));
    ASSERT_EQ(settings::Store().SetString(settings::kUpdateFeed, feed_), 0);
  }

  // One request as the client sends it; the reply's status and body.
  std::pair<int32_t, std::string> Call(int32_t code, const Json::Value& body = Json::Value()) {
    Send(fd_, code, body);
    return Reply(fd_);
  }
  static void Send(int fd, int32_t code, const Json::Value& body = Json::Value()) {
    EXPECT_EQ(common::WriteFrame(fd, code, body.isNull() ? "" : wire::Compact(body) + "\n"), 0);
  }
  static std::pair<int32_t, std::string> Reply(int fd) {
    int32_t status = 0;
    std::string reply;
    EXPECT_EQ(common::ReadFrame(fd, &status, &reply), 0);
    return {status, reply};
  }
  static Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, nullptr);
    return v;
  }
  int State() { return Parse(Call(7000).second)["state"].asInt(); }
  // Polls the state while it reads 4, as the client does.
  int WaitDownload() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int s;
    while ((s = State()) == 4 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return s;
  }
  Json::Value CheckBody(const std::string& phase = "beta") {
    Json::Value b;
    b["os"] = "linux";
    b["arch"] = "x86";
    b["releasePhase"] = phase;
    b["gui"] = "";
    return b;
  }
  Json::Value DownloadBody(const std::string& version, const std::string& path) {
    Json::Value b = CheckBody();
    b["version"] = version;
    b["localPath"] = path;
    return b;
  }
  Json::Value InstallBody(const std::string& path) {
    Json::Value b;
    b["str"] = path;
    return b;
  }
  // Every entry of the program folder but the updater itself, with contents.
  std::map<std::string, std::string> ProgramFiles() {
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(program_)) {
      std::string rel = fs::relative(e.path(), program_);
      if (rel != "mivoupd") files[rel] = e.is_regular_file() ? Read(e.path()) : "<dir>";
    }
    return files;
  }

  mivotest::Mivod d_;
  mivotest::PrivateHome home_{d_.Home()};
  std::string program_, feed_, update_dir_;
  Json::Value feed_json_;
  int fd_ = -1;
};

TEST_F(MivoupdTest, WithoutAFeedTheRunningVersionIsTheNewest) {
  Start();
  auto [status, body] = Call(7004, CheckBody());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Parse(body)["version"].asString(), MIVO_PRODUCT_VERSION);
  EXPECT_EQ(State(), 0);
  EXPECT_EQ(Call(7002, DownloadBody(MIVO_PRODUCT_VERSION, update_dir_ + "/x.exe")).first, 404);
  EXPECT_EQ(Call(7001).first, 404);
  EXPECT_EQ(Call(7004, Json::Value("not an object")).first, 400);

  // One updater per user.
  EXPECT_EQ(d_.RunAnother({}, "out2", "err2", program_ + "/mivoupd"), 3);

  EXPECT_EQ(Call(7005).first, 200);
  EXPECT_EQ(d_.WaitExit(), 0) << d_.Ended();
  EXPECT_FALSE(fs::exists(d_.RuntimeDir() + "/mivo.autoupdate"));
}

TEST_F(MivoupdTest, ANewerReleaseIsDownloadedAndInstalled) {
  const std::string next = Tar({{"lang", '5', "", 0755},
                                {"lang/zh.mo", '0', "new zh catalog"},
                                {"lang/en.mo", '0', "new catalog"},
                                {"share/icons/mivo.png", '0', "icon"},
                                {"./mivo", '0', "new client", 0755}});
  AddRelease("0.9.1.0", "beta", Tar({{"mivo", '0', "older"}}));
  AddRelease("99.0.0.1", "beta", next);
  AddRelease("99.0.0.2", "alpha", Tar({{"mivo", '0', "another channel"}}));
  Start();

  auto [status, body] = Call(7004, CheckBody());
  ASSERT_EQ(status, 200);
  EXPECT_EQ(Parse(body)["version"].asString(), "99.0.0.1");

  const std::string installer = update_dir_ + "/Mivo-v99.0.0.1-beta.exe";
  ASSERT_EQ(Call(7002, DownloadBody("99.0.0.1", installer)).first, 200);
  ASSERT_EQ(WaitDownload(), 5) << d_.Stderr();
  EXPECT_EQ(Read(installer), next);

  ASSERT_EQ(Call(7003, InstallBody(installer)).first, 200) << d_.Stderr();
  EXPECT_EQ(ProgramFiles(), (std::map<std::string, std::string>{{"mivo", "new client"},
                                                                 {"lang", "<dir>"},
                                                                 {"lang/en.mo", "new catalog"},
                                                                 {"lang/zh.mo", "new zh catalog"},
                                                                 {"share", "<dir>"},
                                                                 {"share/icons", "<dir>"},
                                                                 {"share/icons/mivo.png", "icon"}}));
  struct stat st;
  // New folders are open to all, like the rest of a program folder.
  for (const char* dir : {"share", "share/icons"}) {
    ASSERT_EQ(::stat((program_ + "/" + dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
  ASSERT_EQ(::stat((program_ + "/mivo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((program_ + "/lang/zh.mo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(MivoupdTest, AFailedDownloadKeepsNothingAndInstallsNothing) {
  const std::string bad = Tar({{"mivo", '0', "tampered client", 0755}});
  AddRelease("99.0.0.1", "beta", bad, std::string(64, 'a'));
  Start();
  const auto before = ProgramFiles();

  const std::string installer = update_dir_ + "/Mivo-v99.0.0.1-beta.exe";
  ASSERT_EQ(Call(7002, DownloadBody("99.0.0.1", installer)).first, 200);
  EXPECT_EQ(WaitDownload(), 6);
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_TRUE(fs::is_empty(update_dir_));

  // The same bytes handed over by path are no release of the feed either.
  EXPECT_EQ(Call(7003, InstallBody(feed_ + "/mivo-99.0.0.1-beta.tar")).first, 403);
  EXPECT_EQ(Call(7003, InstallBody(installer)).first, 404);
  EXPECT_EQ(ProgramFiles(), before);
  // A reply is the compact JSON of the socket, UTF-8 kept as it is.
  const std::string cafe = update_dir_ + "/Caf\u00e9.exe";
  EXPECT_EQ(Call(7003, InstallBody(cafe)),
            std::make_pair(404, wire::Compact(Json::Value("cannot open " + cafe + ": No such file or directory"))));

  // An installer missing from the feed folder, or a folder in its place.
  AddRelease("99.0.0.2", "beta", "x");
  AddRelease("99.0.0.3", "beta", "x");
  fs::remove(feed_ + "/mivo-99.0.0.2-beta.tar");
  fs::remove(feed_ + "/mivo-99.0.0.3-beta.tar");
  fs::create_directories(feed_ + "/mivo-99.0.0.3-beta.tar/inner");
  for (const char* v : {"99.0.0.2", "99.0.0.3"}) {
    EXPECT_EQ(Call(7002, DownloadBody(v, update_dir_ + "/Mivo-v" + v + "-beta.exe")).first, 404) << v;
    EXPECT_EQ(State(), 6) << v;
  }
  EXPECT_TRUE(fs::is_empty(update_dir_));
}

TEST_F(MivoupdTest, HostileArchivesAndPathsAreRefused) {
  fs::create_directories(program_ + "/res");
  struct {
    const char* what;
    std::string archive;
  } cases[] = {
      {"a name leaving the folder", Tar({{"mivo", '0', "new"}, {"../evil", '0', "x"}})},
      {"a name inside leaving it", Tar({{"lang/../../evil", '0', "x"}})},
      {"an absolute name", Tar({{"/tmp/evil", '0', "x"}})},
      {"a link", Tar({{"mivo", '0', "new"}, {"lib", '2', "/etc"}})},
      {"a hard link", Tar({{"lib", '1', "mivo"}})},
      {"a file over a folder", Tar({{"mivo", '0', "new"}, {"res", '0', "x"}})},
      {"a file below a file", Tar({{"lang/en.mo", '0', "new"}, {"mivo/x", '0', "x"}})},
      {"a file below a file's folder", Tar({{"res/a", '0', "new"}, {"lang/en.mo/x/y", '0', "x"}})},
      {"the same name twice", Tar({{"mivo", '0', "new"}, {"mivo", '0', "again"}})},
      {"a damaged header", Tar({{"mivo", '0', "new"}}, true)},
      {"a cut archive", Tar({{"mivo", '0', std::string(2000, 'n')}}).substr(0, 1024)},
  };
  int n = 0;
  for (auto& c : cases) AddRelease("1.0.0." + std::to_string(n++), "beta", c.archive);
  Start();
  const auto before = ProgramFiles();
  n = 0;
  for (auto& c : cases) {
    std::string v = "1.0.0." + std::to_string(n++);
    std::string installer = update_dir_ + "/Mivo-v" + v + "-beta.exe";
    ASSERT_EQ(Call(7002, DownloadBody(v, installer)).first, 200) << c.what;
    ASSERT_EQ(WaitDownload(), 5) << c.what;
    EXPECT_EQ(Call(7003, InstallBody(installer)).first, 500) << c.what;
    EXPECT_EQ(ProgramFiles(), before) << c.what;
  }
  EXPECT_FALSE(fs::exists(d_.Root() + "/evil"));
  EXPECT_FALSE(fs::exists("/tmp/evil"));

  // Downloads go into the private update folder and nowhere else.
  for (const std::string& path : {d_.Root() + "/x.exe", update_dir_ + "/../x.exe", update_dir_ + "/.hidden",
                                   update_dir_ + "/", std::string("x.exe")}) {
    EXPECT_EQ(Call(7002, DownloadBody("1.0.0.0", path)).first, 403) << path;
  }
  // Only files of the feed are installed.
  Write(d_.Root() + "/other.tar", Tar({{"mivo", '0', "other"}}));
  EXPECT_EQ(Call(7003, InstallBody(d_.Root() + "/other.tar")).first, 403);
  EXPECT_EQ(Call(7002, DownloadBody("7.7.7.7", update_dir_ + "/y.exe")).first, 404);
  EXPECT_EQ(ProgramFiles(), before);
}

// A folder marked immutable: nothing can be renamed into or out of it, so
// the swap fails after the checks passed. Unmarked at the end.
class Immutable {
 public:
  explicit Immutable(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    ok_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL) &&
          ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~Immutable() {
    int flags = 0;
    if (ok_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(MivoupdTest, AFailedSwapLeavesTheOldReleaseWhole) {
  fs::create_directories(program_ + "/res");
  Write(program_ + "/res/old.png", "old icon");
  AddRelease("99.0.0.1", "beta",
             Tar({{"mivo", '0', "new client", 0755},
                  {"lang/en.mo", '0', "new catalog"},
                  {"plugins/a.so", '0', "new plugin"},
                  {"res/new.png", '0', "new icon"}}));
  Start();
  const auto before = ProgramFiles();
  const std::string installer = update_dir_ + "/Mivo-v99.0.0.1-beta.exe";
  ASSERT_EQ(Call(7002, DownloadBody("99.0.0.1", installer)).first, 200);
  ASSERT_EQ(WaitDownload(), 5) << d_.Stderr();

  Immutable frozen(program_ + "/res");
  if (!frozen.ok()) GTEST_SKIP() << "this file system cannot mark a folder immutable";
  EXPECT_EQ(Call(7003, InstallBody(installer)).first, 500);
  EXPECT_EQ(ProgramFiles(), before);
  // Nothing of the attempt is left in the program folder.
  for (auto& e : fs::directory_iterator(program_)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// A release of many files: each of the old release's 40 files replaced, ten
// more in new folders. Puts the old release in place and returns the
// program folder the new one makes.
class ManyFiles : public MivoupdTest {
 protected:
  void SetUp() override {
    MivoupdTest::SetUp();
    std::vector<TarEntry> entries;
    PutOldRelease();
    new_files_ = ProgramFiles();
    for (int i = 0; i < 40; ++i) {
      std::string name = "bin/f" + std::to_string(i);
      entries.push_back({name, '0', "new " + std::to_string(i)});
      new_files_[name] = "new " + std::to_string(i);
    }
    new_files_["plugins"] = "<dir>";
    for (int i = 0; i < 10; ++i) {
      std::string dir = "plugins/p" + std::to_string(i);
      entries.push_back({dir + "/lib.so", '0', "plugin " + std::to_string(i)});
      new_files_[dir] = "<dir>";
      new_files_[dir + "/lib.so"] = "plugin " + std::to_string(i);
    }
    old_files_ = ProgramFiles();
    AddRelease("99.0.0.1", "beta", Tar(entries));
    installer_ = update_dir_ + "/Mivo-v99.0.0.1-beta.exe";
  }

  void PutOldRelease() {
    for (auto& e : fs::directory_iterator(program_)) {
      if (e.path().filename() != "mivoupd") fs::remove_all(e.path());
    }
    fs::create_directories(program_ + "/bin");
    fs::create_directories(program_ + "/lang");
    for (int i = 0; i < 40; ++i) Write(program_ + "/bin/f" + std::to_string(i), "old " + std::to_string(i));
    Write(program_ + "/lang/en.mo", "old catalog");
  }

  // Downloads the release with an updater that is then quit.
  void Download() {
    Start();
    ASSERT_EQ(Call(7002, DownloadBody("99.0.0.1", installer_)).first, 200);
    ASSERT_EQ(WaitDownload(), 5) << d_.Stderr();
    ASSERT_EQ(Call(7005).first, 200);
    ASSERT_EQ(d_.WaitExit(), 0) << d_.Ended();
  }

  // Holding after `renames` renames into the program folder.
  std::map<std::string, std::string> AfterRenames(int renames) {
    return {{"HOLD_RENAME_UNDER", program_}, {"HOLD_RENAME_AFTER", std::to_string(renames)}};
  }
  // Starts an updater that holds `hold` and asks it to install; the open
  // end of the hold.
  int HeldInstall(const std::map<std::string, std::string>& hold, int* connection) {
    Start(Holding(hold));
    *connection = Dial();
    Send(*connection, 7003, InstallBody(installer_));
    return WaitHeld();
  }

  std::string installer_;
  std::map<std::string, std::string> old_files_, new_files_;
};

TEST_F(ManyFiles, AnInstallKilledMidSwapIsUndoneBeforeTheNextUpdaterServes) {
  Download();
  // Before the swap (the release unpacked, nothing moved yet), then amid
  // the swap's renames: each replaced file set aside and put in place, each
  // new file put in place (and the updater's own bookkeeping besides).
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> points{
      {"before the swap", {{"HOLD_OPEN", "journal.new"}}}};
  for (int renames : {1, 2, 3, 30, 55, 80, 85, 90})
    points.push_back({"after " + std::to_string(renames) + " renames", AfterRenames(renames)});
  for (const auto& [point, hold] : points) {
    SCOPED_TRACE("killed " + point);
    PutOldRelease();
    int connection = -1;
    int held = HeldInstall(hold, &connection);
    ASSERT_GE(held, 0) << d_.Stderr();
    ASSERT_TRUE(d_.Signal(SIGKILL));
    EXPECT_EQ(d_.WaitExit(), std::nullopt);
    EXPECT_NE(d_.Ended().find("SIGKILL"), std::string::npos) << d_.Ended();
    ::close(held);
    ::close(connection);
    EXPECT_NE(ProgramFiles(), old_files_);

    Start();
    EXPECT_EQ(State(), 0);
    const auto files = ProgramFiles();
    EXPECT_TRUE(files == old_files_ || files == new_files_) << files.size() << " entries:\n" << d_.Stderr();
    EXPECT_EQ(Call(7005).first, 200);
    EXPECT_EQ(d_.WaitExit(), 0) << d_.Ended();
  }
}

TEST_F(ManyFiles, AnInstallEndsWholeBeforeTheUpdaterEndsOnSigterm) {
  Download();
  int connection = -1;
  int held = HeldInstall(AfterRenames(40), &connection);
  ASSERT_GE(held, 0) << d_.Stderr();
  ASSERT_TRUE(d_.Signal(SIGTERM));
  // It has begun to end (it no longer listens) while the install is held.
  EXPECT_TRUE(mivotest::Until(std::chrono::seconds(20), [&] { return !fs::exists(Socket()); }));
  ::close(held);
  EXPECT_EQ(d_.WaitExit(), 0) << d_.Ended() << "\n" << d_.Stderr();
  ::close(connection);
  EXPECT_EQ(ProgramFiles(), new_files_);
}

TEST_F(MivoupdTest, OneInstallRunsAtATime) {
  std::vector<TarEntry> a, b;
  for (int i = 0; i < 10; ++i) {
    a.push_back({"bin/f" + std::to_string(i), '0', "a"});
    b.push_back({"bin/f" + std::to_string(i), '0', "b"});
  }
  AddRelease("99.0.0.1", "beta", Tar(a));
  AddRelease("99.0.0.2", "beta", Tar(b));
  // The first install is held amid its swap while the second one asks.
  Start(Holding({{"HOLD_RENAME_UNDER", program_}, {"HOLD_RENAME_AFTER", "5"}}));
  const std::string first = update_dir_ + "/a.exe", second = update_dir_ + "/b.exe";
  ASSERT_EQ(Call(7002, DownloadBody("99.0.0.1", first)).first, 200);
  ASSERT_EQ(WaitDownload(), 5);
  ASSERT_EQ(Call(7002, DownloadBody("99.0.0.2", second)).first, 200);
  ASSERT_EQ(WaitDownload(), 5);
  int connection = Dial();
  Send(connection, 7003, InstallBody(first));
  int held = WaitHeld();
  ASSERT_GE(held, 0) << d_.Stderr();
  EXPECT_EQ(Call(7003, InstallBody(second)).first, 409);
  ::close(held);
  EXPECT_EQ(Reply(connection).first, 200) << d_.Stderr();
  ::close(connection);
  auto files = ProgramFiles();
  files.erase("lang");
  files.erase("lang/en.mo");
  files.erase("mivo");
  std::map<std::string, std::string> want{{"bin", "<dir>"}};
  for (int i = 0; i < 10; ++i) want["bin/f" + std::to_string(i)] = "a";
  EXPECT_EQ(files, want);
}

TEST_F(MivoupdTest, AReleaseOlderThanTheInstalledOneIsRefused) {
  AddRelease("99.0.0.1", "beta", Tar({{"mivo", '0', "between"}}));
  AddRelease("99.0.0.2", "beta", Tar({{"mivo", '0', "newest"}}));
  Start();
  for (const char* v : {"99.0.0.1", "99.0.0.2"}) {
    ASSERT_EQ(Call(7002, DownloadBody(v, update_dir_ + "/" + v + ".exe")).first, 200);
    ASSERT_EQ(WaitDownload(), 5);
  }
  ASSERT_EQ(Call(7003, InstallBody(update_dir_ + "/99.0.0.2.exe")).first, 200) << d_.Stderr();
  EXPECT_EQ(Call(7003, InstallBody(update_dir_ + "/99.0.0.1.exe")).first, 403);
  EXPECT_EQ(Read(program_ + "/mivo"), "newest");
  // The same release again is no downgrade.
  EXPECT_EQ(Call(7003, InstallBody(update_dir_ + "/99.0.0.2.exe")).first, 200) << d_.Stderr();
}

TEST_F(MivoupdTest, QuitEndsTheUpdaterWhileARequestIsStuckReadingTheFeed) {
  AddRelease("99.0.0.1", "beta", Tar({{"mivo", '0', "new client"}}));
  // The feed stops answering: reading it never returns.
  Start(Holding({{"HOLD_OPEN", "feed.json"}}));
  int stuck = Dial();
  Send(stuck, 7004, CheckBody());
  int held = WaitHeld();
  ASSERT_GE(held, 0) << d_.Stderr();
  EXPECT_EQ(Call(7005).first, 200);
  EXPECT_EQ(d_.WaitExit(), 0) << d_.Ended();
  EXPECT_FALSE(fs::exists(Socket()));
  ::close(held);
  ::close(stuck);
}

TEST_F(MivoupdTest, OnlyTheUsersOwnFeedIsTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const uid_t me = ::geteuid();
  const std::string archive = Tar({{"mivod", '0', "someone else's program", 0755}});
  AddRelease("99.0.0.1", "beta", archive);
  const std::string file = feed_ + "/mivo-99.0.0.1-beta.tar", json = feed_ + "/feed.json";
  Start();
  const auto before = ProgramFiles();
  struct Case {
    const char* what;
    std::string path;
    uid_t owner;
    mode_t mode;
    bool download;  // the refusal comes at the download, not at the check
  } cases[] = {
      {"a folder of another user", feed_, 65534, 0755, false},
      {"a folder others may write", feed_, me, 0777, false},
      {"a folder its group may write", feed_, me, 0775, false},
      {"a feed of another user", json, 65534, 0644, false},
      {"a feed others may write", json, me, 0646, false},
      {"an installer of another user", file, 65534, 0644, true},
      {"an installer its group may write", file, me, 0664, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(c.path.c_str(), c.owner, 0), 0) << c.what;
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0) << c.what;
    for (int i = 0; i < 3; ++i) {
      if (c.download) {
        EXPECT_EQ(Call(7002, DownloadBody("99.0.0.1", update_dir_ + "/Mivo-v99.0.0.1-beta.exe")).first, 403)
            << c.what;
        EXPECT_EQ(State(), 6) << c.what;
      } else {
        EXPECT_EQ(Call(7004, CheckBody()).first, 403) << c.what;
      }
    }
    EXPECT_TRUE(fs::is_empty(update_dir_)) << c.what;
    ASSERT_EQ(::chown(c.path.c_str(), me, 0), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.path == feed_ ? 0755 : 0644), 0);
  }
  EXPECT_EQ(ProgramFiles(), before);
  // Each refusal is said once in the log, however often it comes.
  const std::string log = d_.Stderr();
  for (const std::string& said : {feed_ + " belongs to another user", feed_ + " may be written by other users",
                                  json + " belongs to another user", json + " may be written by other users",
                                  file + " belongs to another user", file + " may be written by other users"}) {
    size_t first = log.find(said);
    EXPECT_NE(first, std::string::npos) << said << "\n" << log;
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << said << "\n" << log;
  }
  // Mended, the same feed serves again.
  EXPECT_EQ(Call(7004, CheckBody()).first, 200);
}

TEST_F(MivoupdTest, InstallTakesOnlyTheUsersOwnNewerDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string older = Tar({{"mivo", '0', "older client", 0755}});
  const std::string newer = Tar({{"mivo", '0', "newer client", 0755}});
  AddRelease("0.9.1.0", "beta", older);
  AddRelease("99.0.0.1", "beta", newer);
  Start();
  const auto before = ProgramFiles();

  // A release older than the running one is downloaded but never installed.
  const std::string old_installer = update_dir_ + "/Mivo-v0.9.1.0-beta.exe";
  ASSERT_EQ(Call(7002, DownloadBody("0.9.1.0", old_installer)).first, 200);
  ASSERT_EQ(WaitDownload(), 5);
  EXPECT_EQ(Call(7003, InstallBody(old_installer)).first, 403);
  EXPECT_EQ(ProgramFiles(), before);

  // The newer release's very bytes, from anywhere but the user's own file in
  // the update folder.
  const std::string elsewhere = d_.Root() + "/Mivo-v99.0.0.1-beta.exe";
  Write(elsewhere, newer);
  const std::string foreign = update_dir_ + "/foreign.exe", link = update_dir_ + "/link.exe";
  Write(foreign, newer);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  fs::create_symlink(elsewhere, link);
  for (const std::string& path : {feed_ + "/mivo-99.0.0.1-beta.tar", elsewhere, foreign, link}) {
    EXPECT_NE(Call(7003, InstallBody(path)).first, 200) << path;
    EXPECT_EQ(ProgramFiles(), before) << path;
  }

  const std::string installer = update_dir_ + "/Mivo-v99.0.0.1-beta.exe";
  ASSERT_EQ(Call(7002, DownloadBody("99.0.0.1", installer)).first, 200);
  ASSERT_EQ(WaitDownload(), 5);
  ASSERT_EQ(Call(7003, InstallBody(installer)).first, 200) << d_.Stderr();
  EXPECT_EQ(Read(program_ + "/mivo"), "newer client");
}

TEST_F(MivoupdTest, CopiesAndReadsAreBounded) {
  const std::string archive = Tar({{"mivo", '0', "new client", 0755}});
  const uint64_t size = archive.size();
  AddRelease("99.0.0.1", "beta", archive, "", static_cast<int64_t>(size - 1));
  AddRelease("99.0.0.2", "beta", archive, "", static_cast<int64_t>(size + 1));
  AddRelease("99.0.0.3", "beta", "", std::string(64, 'a'), 32 << 20);
  // A sparse installer larger than its feed entry says, and one in the
  // update folder larger than every release.
  ASSERT_EQ(::truncate((feed_ + "/mivo-99.0.0.3-beta.tar").c_str(), 64 << 20), 0);
  const std::string sparse = update_dir_ + "/Mivo-v99.0.0.3-beta.exe";
  // The updater may write files of no more than 4 MiB: a copy of what its
  // size already refuses ends it.
  rlimit old_limit, limit{4 << 20, 0};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  limit.rlim_max = old_limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Start();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);

  for (const char* v : {"99.0.0.1", "99.0.0.2", "99.0.0.3"}) {
    ASSERT_EQ(Call(7002, DownloadBody(v, update_dir_ + "/Mivo-v" + std::string(v) + "-beta.exe")).first, 403) << v;
    EXPECT_EQ(State(), 6) << v << d_.Stderr();
    EXPECT_TRUE(fs::is_empty(update_dir_)) << v;
  }
  Write(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), 64 << 20), 0);
  EXPECT_EQ(Call(7003, InstallBody(sparse)).first, 403) << d_.Stderr();

  // A feed larger than any real one is bad input, and so is a release
  // without its size.
  Json::Value padded = feed_json_;
  padded["padding"] = std::string(settings::kMaxTextFile, ' ');
  Write(feed_ + "/feed.json", Json::writeString(Json::StreamWriterBuilder(), padded));
  EXPECT_EQ(Call(7004, CheckBody()).first, 500);
  Json::Value sizeless = feed_json_;
  sizeless["releases"][0].removeMember("size");
  Write(feed_ + "/feed.json", Json::writeString(Json::StreamWriterBuilder(), sizeless));
  EXPECT_EQ(Call(7004, CheckBody()).first, 500);
  EXPECT_EQ(Call(7005).first, 200);
  EXPECT_EQ(d_.WaitExit(), 0) << d_.Ended();
}

TEST_F(MivoupdTest, PipesHoldNothing) {
  const std::string archive = Tar({{"mivo", '0', "new client", 0755}});
  AddRelease("99.0.0.1", "beta", archive);
  AddRelease("99.0.0.2", "beta", archive);
  const std::string json = Read(feed_ + "/feed.json");
  fs::remove(feed_ + "/mivo-99.0.0.2-beta.tar");
  ASSERT_EQ(::mkfifo((feed_ + "/mivo-99.0.0.2-beta.tar").c_str(), 0644), 0);
  fs::remove(feed_ + "/feed.json");
  ASSERT_EQ(::mkfifo((feed_ + "/feed.json").c_str(), 0644), 0);
  Start();

  EXPECT_EQ(Call(7004, CheckBody()).first, 500);
  fs::remove(feed_ + "/feed.json");
  Write(feed_ + "/feed.json", json);
  ::chmod((feed_ + "/feed.json").c_str(), 0644);
  EXPECT_EQ(Call(7002, DownloadBody("99.0.0.2", update_dir_ + "/Mivo-v99.0.0.2-beta.exe")).first, 404);
  EXPECT_EQ(State(), 6);
  // Later downloads still start, and the quit still ends the process.
  ASSERT_EQ(Call(7002, DownloadBody("99.0.0.1", update_dir_ + "/Mivo-v99.0.0.1-beta.exe")).first, 200);
  EXPECT_EQ(WaitDownload(), 5);
  EXPECT_EQ(Call(7005).first, 200);
  EXPECT_EQ(d_.WaitExit(), 0) << d_.Ended();
}

}  // namespace
}  // namespace mivoupd
