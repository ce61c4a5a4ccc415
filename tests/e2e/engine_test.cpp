// The whole daemon as a process against devcloud: start-up states, sign-in
// through mivo-link, the folder's sync both ways with its events, quit,
// restart, kill -9 and logout.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/api_se.h"
#include "common/common.h"
#include "daemon/base/dev/encryptor.h"
#include "daemon/base/json/json.h"
#include "daemon/sqlite/sqlite.h"
#include "daemon/zse/config.h"
#include "testing/devcloud.h"
#include "testing/mivod.h"

namespace {

namespace fs = std::filesystem;

template <class F>
bool Eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

struct Reply {
  int32_t code = -1;
  std::string body;
  Json::Value json;
};

class EngineE2E : public ::testing::Test {
 protected:
  std::vector<std::string> Args() { return {"-h", "127.0.0.1", "-p", std::to_string(cloud.port())}; }
  void StartDaemon() {
    ASSERT_TRUE(d.Start(Args()));
    ASSERT_TRUE(d.WaitForSocket());
  }
  Reply Call(int32_t code, const std::string& body = "") {
    Reply r;
    int fd = d.Dial();
    EXPECT_GE(fd, 0);
    if (fd < 0) return r;
    if (common::WriteFrame(fd, code, body) == 0 && common::ReadFrame(fd, &r.code, &r.body) == 0) {
      if (!r.body.empty() && json::Parse(r.body, &r.json)) r.json = Json::Value();
    }
    ::close(fd);
    return r;
  }
  int State() { return Call(0x1003).json["state"].asInt(); }
  // A command's 200 reply read as its record, every key required, as the
  // client reads it.
  template <class T>
  T Read(int32_t code, const std::string& body = "") {
    T rec{};
    Reply r = Call(code, body);
    EXPECT_EQ(r.code, 200) << r.body;
    std::string why;
    EXPECT_TRUE(wire::FromJson(r.json, &rec, wire::kAllKeys, &why)) << code << ": " << why << " in " << r.body;
    return rec;
  }
  fs::path folder() const { return fs::path(d.Home()) / "Sync"; }
  std::string dbfile() const { return d.Home() + "/.mivo/mivod.db"; }

  // mivo-link against this daemon's socket, the password in its
  // environment: the exit status.
  int Link(const std::string& password = "demo-password") {
    std::vector<std::string> args = {MIVO_LINK_PATH, "-S", d.SocketPath(), "demo", folder().string(), "pc"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string pw = "MIVO_PASSWORD=" + password, home = "HOME=" + d.Home();
    char* envp[] = {pw.data(), home.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (d.Root() + "/link.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (d.Root() + "/link.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  std::map<std::string, std::string> Settings() {
    std::map<std::string, std::string> kv;
    auto [conn, e] = sqlite::Open(dbfile());
    if (e) return kv;
    {
      auto db = std::make_shared<zse::Database>(conn.get());
      auto [cfg, ce] = zse::OpenConf(db);
      for (const char* k : {"rt", "sd", "u", "d"}) {
        std::string v;
        if (!ce && !cfg.Get(k, &v)) kv[k] = v;
      }
    }
    conn->Close();
    return kv;
  }

  mivotest::DevCloud cloud;
  mivotest::Mivod d;
};

// An event subscriber on its own connection.
class Subscriber {
 public:
  Subscriber(const mivotest::Mivod& d, int32_t mask) : fd_(d.Dial()) {
    EXPECT_EQ(common::WriteFrame(fd_, 0x80FF, "{\"evts\":" + std::to_string(mask) + "}"), 0);
    int32_t code;
    std::string body;
    EXPECT_TRUE(Next(&code, &body));
  }
  ~Subscriber() { ::close(fd_); }
  bool Next(int32_t* code, std::string* body) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    return common::ReadFrame(fd_, code, body) == 0;
  }
  template <class P>
  bool WaitFor(P pred) {
    int32_t code;
    std::string body;
    while (Next(&code, &body))
      if (pred(code, body)) return true;
    return false;
  }

 private:
  int fd_;
};

TEST_F(EngineE2E, StatesBeforeSignIn) {
  struct Case {
    int status;  // of /connect; 0: none
    int state;
  };
  for (Case c : {Case{0, 3}, Case{598, 6}, Case{500, 4}}) {
    SCOPED_TRACE(c.status);
    if (c.status) cloud.server().FailNext("/connect", c.status, 1000);
    mivotest::Mivod one;
    ASSERT_TRUE(one.Start(Args()));
    ASSERT_TRUE(one.WaitForSocket());
    int fd = -1;
    int state = -1;
    ASSERT_TRUE(Eventually([&] {
      fd = one.Dial();
      Reply r;
      if (common::WriteFrame(fd, 0x1003, "") == 0 && common::ReadFrame(fd, &r.code, &r.body) == 0 &&
          !json::Parse(r.body, &r.json))
        state = r.json["state"].asInt();
      ::close(fd);
      return state != 2;
    }));
    EXPECT_EQ(state, c.state);
    one.Signal(SIGTERM);
    EXPECT_EQ(one.WaitExit(), 0);
    cloud.server().ClearFaults();
  }
}

// A folder whose lock file another process holds ends the daemon with
// status 255, and the reason reaches standard error: the log's last lines
// die with the process.
TEST_F(EngineE2E, FolderLockedElsewhereEndsTheDaemonWithItsReason) {
  fs::create_directories(folder() / ".mivo");
  int fd = ::open((folder() / ".mivo" / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  StartDaemon();
  Link();  // its answer may never come: the daemon ends while it starts the folder
  EXPECT_EQ(d.WaitExit(), 255) << d.Ended();
  EXPECT_NE(d.Stderr().find("Remove lockfile failed (maybe sync engine started?) - "), std::string::npos)
      << d.Stderr();
  ::close(fd);
}

// The work folder is a private folder of the user's own: a link standing
// in its place is refused (nothing is created in its target), a relative
// folder is refused, and what the daemon creates is closed to others.
TEST_F(EngineE2E, WorkFolderIsPrivateAndNeverALink) {
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { return State() == 3; }));
  Reply in = Call(1, R"({"userName":"demo","password":"demo-password","deviceName":"pc"})");
  ASSERT_EQ(in.code, 200) << in.body;
  auto sync = [&](const std::string& local) { return Call(0x1008, R"({"remote":"/","local":")" + local + R"("})"); };

  EXPECT_EQ(sync("Sync").code, 400);
  EXPECT_FALSE(fs::exists(fs::current_path() / "Sync" / ".mivo"));

  fs::path elsewhere = fs::path(d.Root()) / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(folder());
  fs::create_directory_symlink(elsewhere, folder() / ".mivo");
  EXPECT_GE(sync(folder().string()).code, 400);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(folder() / ".mivo");

  ASSERT_EQ(sync(folder().string()).code, 200);
  struct Want {
    fs::path path;
    unsigned mode;
  } wants[] = {{folder() / ".mivo", 0700}, {folder() / ".mivo" / "download", 0700},
               {folder() / ".mivo" / "demo.db", 0600}, {folder() / ".mivo" / "lock", 0600},
               {fs::path(dbfile()), 0600}};
  for (const Want& w : wants) {
    struct stat st;
    ASSERT_EQ(::lstat(w.path.c_str(), &st), 0) << w.path;
    EXPECT_EQ(st.st_mode & 0777, w.mode) << w.path;
  }
  EXPECT_EQ(Call(0x8000).code, 200);
  EXPECT_EQ(d.WaitExit(), 0);
}

// A failed first full pull (an unavailable service) is tried again at the
// start-up retry's pace, with the error state shown meanwhile; the state
// never reads ready before the pull is done.
TEST_F(EngineE2E, FailedFirstPullIsRetried) {
  ASSERT_TRUE(d.Start(Args(), {{"MIVO_RETRY_MS", "300"}}));
  ASSERT_TRUE(d.WaitForSocket());
  ASSERT_TRUE(Eventually([&] { return State() == 3; }));
  ASSERT_EQ(cloud.server().PutFile("demo", "/remote.txt", "r").code, 200);
  Reply in = Call(1, R"({"userName":"demo","password":"demo-password","deviceName":"pc"})");
  ASSERT_EQ(in.code, 200) << in.body;
  cloud.server().FailNext("/fs/pull/", 503, 3);
  ASSERT_EQ(Call(0x1008, R"({"remote":"/","local":")" + folder().string() + R"("})").code, 200);
  bool sawError = false;
  ASSERT_TRUE(Eventually([&] {
    // The file is looked at after the state: a ready state read before the
    // file was there would be a ready state before the pull was done.
    int s = State();
    bool pulled = fs::exists(folder() / "remote.txt");
    EXPECT_TRUE(s != 0 || pulled) << "ready before the first pull was done";
    sawError = sawError || s == 4;
    return pulled;
  })) << d.Ended() << d.Stderr();
  EXPECT_TRUE(sawError);
  ASSERT_TRUE(Eventually([&] { return State() == 0; }));
  EXPECT_EQ(Call(0x8000).code, 200);
  EXPECT_EQ(d.WaitExit(), 0);
}

// Makes folders `levels` deep below `root`, each named `name`, with the
// file "deep.txt" at the bottom (the whole path may exceed PATH_MAX, so
// every step goes through a descriptor).
bool MakeDeep(const fs::path& root, const std::string& name, int levels) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < levels; ++i) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) break;
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  int f = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(fd);
  if (f < 0) return false;
  ::close(f);
  return true;
}

// A path longer than PATH_MAX in the folder is skipped with a log line;
// the daemon starts, stays up and syncs the rest, at every start.
TEST_F(EngineE2E, OverlongPathIsSkipped) {
  fs::create_directories(folder());
  ASSERT_TRUE(MakeDeep(folder(), std::string(250, 'd'), 18));
  std::ofstream(folder() / "plain.txt") << "p";
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { return State() == 3; }));
  ASSERT_EQ(Link(), 0) << mivotest::Mivod::ReadFile(d.Root() + "/link.err");
  ASSERT_TRUE(Eventually([&] { return cloud.server().ReadFile("demo", "/plain.txt").has_value(); }))
      << d.Ended() << d.Stderr();
  // The same again at the next start, with a second overlong path made
  // while it runs.
  ASSERT_TRUE(MakeDeep(folder(), std::string(250, 'e'), 18));
  std::ofstream(folder() / "later.txt") << "l";
  ASSERT_TRUE(Eventually([&] { return cloud.server().ReadFile("demo", "/later.txt").has_value(); }))
      << d.Ended() << d.Stderr();
  EXPECT_EQ(Call(0x8000).code, 200);
  EXPECT_EQ(d.WaitExit(), 0);
  StartDaemon();
  std::ofstream(folder() / "again.txt") << "a";
  ASSERT_TRUE(Eventually([&] { return cloud.server().ReadFile("demo", "/again.txt").has_value(); }))
      << d.Ended() << d.Stderr();
  EXPECT_EQ(Call(0x8000).code, 200);
  EXPECT_EQ(d.WaitExit(), 0);
}

// A refused sign-in through the link tool says the service's reason and
// leaves no folder behind.
TEST_F(EngineE2E, LinkRefusedSaysWhyAndMakesNoFolder) {
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { return State() == 3; }));
  EXPECT_EQ(Link("wrong"), 1);
  EXPECT_NE(mivotest::Mivod::ReadFile(d.Root() + "/link.err").find("sign-in refused: invalid username or password"),
            std::string::npos)
      << mivotest::Mivod::ReadFile(d.Root() + "/link.err");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(Call(0x8000).code, 200);
  EXPECT_EQ(d.WaitExit(), 0);
}

// When the daemon cannot reach the service, the link tool says where the
// daemon looked for it, and makes no folder.
TEST_F(EngineE2E, LinkToAnUnreachableServiceSaysWhere) {
  // A bound socket that never listens: every connection to it is refused.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  ASSERT_TRUE(d.Start({"-h", "127.0.0.1", "-p", port}));
  ASSERT_TRUE(d.WaitForSocket());

  EXPECT_EQ(Link(), 1);
  const std::string err = mivotest::Mivod::ReadFile(d.Root() + "/link.err");
  EXPECT_NE(err.find("cannot reach the service: Couldn't connect to server (127.0.0.1 port " + port + ")"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(Call(0x8000).code, 200);
  EXPECT_EQ(d.WaitExit(), 0);
  ::close(held);
}

TEST_F(EngineE2E, SignInSyncQuitRestartKillLogout) {
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { return State() == 3; }));

  // A wrong password.
  Reply wrong = Call(1, R"({"userName":"demo","password":"wrong","deviceName":"pc"})");
  EXPECT_GE(wrong.code, 400);
  EXPECT_TRUE(wrong.json.isString()) << wrong.body;

  // A remote file before the folder starts: the first full pull fetches it
  // (the remote poll runs every 300 s).
  ASSERT_EQ(cloud.server().PutFile("demo", "/remote.txt", "r").code, 200);
  auto sub = std::make_unique<Subscriber>(d, 0x1 | 0x2 | 0x100 | 0x200);

  // Sign in and start the folder through the link tool.
  ASSERT_EQ(Link(), 0) << mivotest::Mivod::ReadFile(d.Root() + "/link.err");
  EXPECT_NE(mivotest::Mivod::ReadFile(d.Root() + "/link.out").find("sync: 200"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder() / ".mivo" / "lock"));
  EXPECT_TRUE(fs::exists(folder() / ".mivo" / "demo.db"));
  Reply again = Call(0x1008, R"({"remote":"/","local":")" + folder().string() + R"("})");
  EXPECT_EQ(again.code, 599);
  EXPECT_EQ(again.body, R"({"Error":"sync started already"})");
  Reply info = Call(3);
  EXPECT_EQ(info.body, R"({"deviceName":"pc","fullName":"demo","userName":"demo"})");
  EXPECT_EQ(Call(0x2004).json["userName"].asString(), "demo");
  EXPECT_TRUE(Call(0x2002).json.isMember("spaceUsage"));
  EXPECT_EQ(Call(0x1005).json[0]["local"].asString(), folder().string());
  EXPECT_TRUE(Call(0x1006).json["doing"].isArray());
  EXPECT_TRUE(Call(0x2000).json["upload"].isMember("fileCount"));
  EXPECT_EQ(Call(0x1004, R"({"path":"/nowhere/x"})").json["state"].asInt(), 19);
  EXPECT_EQ(Call(0x1009).code, 200);

  // Every reply reads strictly as its record.
  EXPECT_EQ(Read<api::se::AccountInfo>(3).DeviceName, "pc");
  EXPECT_EQ(Read<api::se::AccountInfoEx>(0x2004).UserName, "demo");
  EXPECT_EQ(Read<se::syncState>(0x1004, R"({"path":"/nowhere/x"})").State, 19);
  EXPECT_LE(Read<se::syncState>(0x1003).State, 1);
  auto paths = Read<std::vector<api::se::SyncPath>>(0x1005);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].Remote, "/");
  EXPECT_EQ(paths[0].Local, folder().string());
  EXPECT_GE(Read<api::se::Tasks>(0x1006).TodoCount, 0);
  EXPECT_TRUE(Read<api::se::NetworkRate>(0x2001) == api::se::NetworkRate{});
  EXPECT_GT(Read<api::se::QuotaUsage>(0x2002).SpaceQuota, 0);
  EXPECT_GT(Read<api::se::Metric>(0x2000).Download.EndTime, 0);

  // The remote file's events, then one local file.
  {
    std::vector<int32_t> codes;
    ASSERT_TRUE(sub->WaitFor([&](int32_t code, const std::string& body) {
      if (code == 0x1 || code == 0x2) codes.push_back(code);
      if (body.find("remote.txt") != std::string::npos) {
        codes.push_back(code);
        EXPECT_NE(body.find(R"("type":18)"), std::string::npos) << body;
        if (code == 0x200) { EXPECT_NE(body.find(R"("code":2)"), std::string::npos) << body; }
      }
      return code == 0x2 && std::count(codes.begin(), codes.end(), 0x200) > 0;
    }));
    ASSERT_GE(codes.size(), 4u);
    EXPECT_EQ(codes.front(), 0x1);
    EXPECT_EQ(codes.back(), 0x2);
    EXPECT_TRUE(fs::exists(folder() / "remote.txt"));

    std::ofstream(folder() / "local.txt") << "l";
    ASSERT_TRUE(sub->WaitFor([](int32_t code, const std::string& body) {
      return code == 0x100 && body.find("local.txt") != std::string::npos &&
             body.find(R"("type":17)") != std::string::npos;
    }));
    ASSERT_TRUE(Eventually([&] { return cloud.server().ReadFile("demo", "/local.txt").has_value(); }));
    sub.reset();
  }

  // The stored settings.
  auto kv = Settings();
  EXPECT_EQ(kv["u"], "demo");
  EXPECT_EQ(kv["d"], "pc");
  EXPECT_EQ(kv["sd"], folder().string());
  auto [rt, de] = encryptor::Encryptor("qpmz7kx2hr9vbn4tjc6wsd1yl0gu8eoia5fxnq").DecodeBytes(kv["rt"]);
  EXPECT_FALSE(de) << de;
  EXPECT_FALSE(rt.empty());

  // Quit: exit 0, the lock file is gone, and the sync database's log was
  // copied back and cut, so that the next start has none to read through.
  EXPECT_EQ(Call(0x8000).code, 200);
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_FALSE(fs::exists(folder() / ".mivo" / "lock"));
  {
    std::error_code ec;
    const auto log = fs::file_size(folder() / ".mivo" / "demo.db-wal", ec);
    EXPECT_TRUE(ec || log == 0) << log;
  }

  // A restart with the stored token resumes the folder by itself.
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { int s = State(); return s == 0 || s == 1; }));
  EXPECT_TRUE(fs::exists(folder() / ".mivo" / "lock"));

  // kill -9 leaves the lock file; the next start rebuilds the sync database
  // and still syncs.
  d.Signal(SIGKILL);
  d.WaitExit();
  EXPECT_TRUE(fs::exists(folder() / ".mivo" / "lock"));
  ASSERT_EQ(cloud.server().PutFile("demo", "/after.txt", "a").code, 200);
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { int s = State(); return s == 0 || s == 1; }));
  ASSERT_TRUE(Eventually([&] { return fs::exists(folder() / "after.txt"); }));

  // Logout: exit 0, the token and the folder are forgotten, the names stay.
  EXPECT_EQ(Call(2).code, 200);
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_FALSE(fs::exists(folder() / ".mivo" / "lock"));
  kv = Settings();
  EXPECT_EQ(kv.count("rt"), 0u);
  EXPECT_EQ(kv.count("sd"), 0u);
  EXPECT_EQ(kv["u"], "demo");
}

// The service clients' error codes have their texts in the daemon's events
// (a download address that keeps answering 704 is "expired").
TEST_F(EngineE2E, TransferErrorsReadAsTheirTexts) {
  ASSERT_EQ(cloud.server().PutFile("demo", "/stale.txt", "s").code, 200);
  cloud.server().FailNext("/dl/", 704, 1000000);
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { return State() == 3; }));
  Subscriber sub(d, 0x200);
  ASSERT_EQ(Link(), 0) << mivotest::Mivod::ReadFile(d.Root() + "/link.err");
  std::string finished;
  ASSERT_TRUE(sub.WaitFor([&](int32_t, const std::string& body) {
    finished = body;
    return body.find("stale.txt") != std::string::npos;
  }));
  EXPECT_NE(finished.find(R"("error":"expired")"), std::string::npos) << finished;
  EXPECT_EQ(finished.find("errno:"), std::string::npos) << finished;
  EXPECT_EQ(Call(0x8000).code, 200);
  EXPECT_EQ(d.WaitExit(), 0);
}

// A file the daemon gives up on (the service's data never matches its
// content hash) keeps the folder out of "all synced": the sync state stays
// "syncing" and the folder's stat "not synced" after everything else is
// done, until the file goes away on the service.
TEST_F(EngineE2E, GivenUpFileKeepsTheFolderFromReadingSynced) {
  ASSERT_EQ(cloud.server().PutFile("demo", "/fine.txt", "fine").code, 200);
  devcloud::DeviceResult bad = cloud.server().PutFile("demo", "/broken.txt", "the stored data");
  ASSERT_EQ(bad.code, 200);
  // The stored data no longer matches its hash: every download of it fails
  // its check, and after the last try the file is given up.
  const fs::path blob = cloud.data_dir() / "blobs" / bad.hash.substr(0, 2) / bad.hash;
  ASSERT_TRUE(fs::exists(blob)) << blob;
  fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(blob, std::ios::binary | std::ios::trunc) << "THE STORED DATA";

  ASSERT_TRUE(d.Start(Args(), {{"MIVO_WAIT_MS", "100"}, {"MIVO_REMOTE_POLL_MS", "250"}}));
  ASSERT_TRUE(d.WaitForSocket());
  ASSERT_TRUE(Eventually([&] { return State() == 3; }));
  Subscriber sub(d, 0x200);
  ASSERT_EQ(Link(), 0) << mivotest::Mivod::ReadFile(d.Root() + "/link.err");
  std::string finished;
  ASSERT_TRUE(sub.WaitFor([&](int32_t, const std::string& body) {
    finished = body;
    return body.find("broken.txt") != std::string::npos && body.find(R"("code":0)") != std::string::npos &&
           body.find("bad data") != std::string::npos;
  })) << finished;
  ASSERT_TRUE(Eventually([&] { return fs::exists(folder() / "fine.txt"); }));
  EXPECT_FALSE(fs::exists(folder() / "broken.txt"));
  const std::string stat = R"({"path":")" + folder().string() + R"("})";
  // Nothing is left to do, and the folder still does not read as synced.
  ASSERT_TRUE(Eventually([&] {
    api::se::Tasks t = Read<api::se::Tasks>(0x1006);
    return t.TodoCount == 0 && t.Doing.empty();
  }));
  EXPECT_EQ(State(), 1);
  EXPECT_EQ(Call(0x1004, stat).json["state"].asInt(), 1);

  // Gone on the service, the file is no longer work left undone.
  ASSERT_EQ(cloud.server().Delete("demo", "/broken.txt"), 200);
  EXPECT_TRUE(Eventually([&] { return State() == 0; }));
  EXPECT_EQ(Call(0x1004, stat).json["state"].asInt(), 0);
  EXPECT_EQ(Call(0x8000).code, 200);
  EXPECT_EQ(d.WaitExit(), 0);
}

// Names the ignore rule keeps out of the folder are not synced on purpose:
// put on the service by another device, before the first sync or after it,
// they never keep the folder from reading as all synced.
TEST_F(EngineE2E, IgnoredNamesOnTheServiceLeaveTheFolderSynced) {
  ASSERT_EQ(cloud.server().Mkdir("demo", "/docs").code, 200);
  ASSERT_EQ(cloud.server().PutFile("demo", "/docs/report.txt", "report").code, 200);
  ASSERT_EQ(cloud.server().PutFile("demo", "/docs/~$report.docx", "lock").code, 200);
  ASSERT_EQ(cloud.server().PutFile("demo", "/docs/report.txt.swp", "swap").code, 200);
  ASSERT_TRUE(d.Start(Args(), {{"MIVO_WAIT_MS", "100"}, {"MIVO_REMOTE_POLL_MS", "250"}}));
  ASSERT_TRUE(d.WaitForSocket());
  ASSERT_TRUE(Eventually([&] { return State() == 3; }));
  Subscriber sub(d, 0x200);
  ASSERT_EQ(Link(), 0) << mivotest::Mivod::ReadFile(d.Root() + "/link.err");
  ASSERT_TRUE(Eventually([&] { return fs::exists(folder() / "docs" / "report.txt"); }));
  const std::string stat = R"({"path":")" + folder().string() + R"("})";
  EXPECT_TRUE(Eventually([&] { return State() == 0; }));
  EXPECT_EQ(Call(0x1004, stat).json["state"].asInt(), 0);

  // Another device adds more of them once all is synced.
  ASSERT_EQ(cloud.server().PutFile("demo", "/Thumbs.db", "thumbs").code, 200);
  ASSERT_EQ(cloud.server().Mkdir("demo", "/.cache").code, 200);
  ASSERT_EQ(cloud.server().PutFile("demo", "/.cache/blob.bin", "blob").code, 200);
  std::string finished;
  ASSERT_TRUE(sub.WaitFor([&](int32_t, const std::string& body) {
    finished = body;
    return body.find("Thumbs.db") != std::string::npos && body.find(R"("code":0)") != std::string::npos;
  })) << finished;
  EXPECT_TRUE(Eventually([&] {
    api::se::Tasks t = Read<api::se::Tasks>(0x1006);
    return t.TodoCount == 0 && t.Doing.empty() && State() == 0;
  })) << State();
  EXPECT_EQ(Call(0x1004, stat).json["state"].asInt(), 0);
  for (const char* name : {"Thumbs.db", ".cache", "docs/~$report.docx", "docs/report.txt.swp"}) {
    EXPECT_FALSE(fs::exists(folder() / name)) << name;
  }
  EXPECT_EQ(Call(0x8000).code, 200);
  EXPECT_EQ(d.WaitExit(), 0);
}

}  // namespace
