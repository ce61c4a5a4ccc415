// A folder synced in-process with devcloud: the sync command, the work
// folder and lock file, both directions of change, the events, the stat,
// tasks and metric commands, a restart, an unclean end, and folder moves
// and deletes that meet each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "daemon/base/log/log.h"
#include "daemon/ipc/api_se.h"
#include "daemon/se/engine.h"
#include "daemon/se/engine_testutil.h"
#include "daemon/lfs/lfs.h"
#include "daemon/sqlite/sqlite.h"
#include "daemon/zse/db.h"

namespace {

namespace fs = std::filesystem;
using se_test::Reply;

// Polls `cond` every 20 ms until it holds or 30 s pass.
template <class F>
bool Eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Counts the log lines holding a text while alive; every line still goes to
// standard error.
class LogCounter {
 public:
  explicit LogCounter(std::string text) : text_(std::move(text)) {
    mlog::SetSink([this](const std::string& line) {
      std::fputs(line.c_str(), stderr);
      if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
      if (line.find(text_) == std::string::npos) return;
      std::lock_guard lk(mu_);
      ++n_;
    });
  }
  ~LogCounter() { mlog::SetSink(nullptr); }
  int Count() {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  const std::string text_;
  std::mutex mu_;
  int n_ = 0;
};

// Makes a folder immutable while alive: nothing is added to it, removed from
// it or renamed out of it, whoever asks (ok() is false where the file system
// or the process's capabilities do not allow it).
class Immutable {
 public:
  explicit Immutable(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    ok_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL) &&
          ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~Immutable() {
    Lift();
    if (fd_ >= 0) ::close(fd_);
  }
  void Lift() {
    int flags = 0;
    if (ok_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

using Tree = std::map<std::string, std::string>;

class SyncTest : public se_test::Fixture {
 protected:
  fs::path folder() const { return dir() / "Sync"; }
  std::string syncBody() const { return R"({"remote":"/","local":")" + folder().string() + R"("})"; }

  void SignIn() {
    Reply r = Call(1, R"({"userName":"demo","password":"demo-password","deviceName":"pc"})");
    ASSERT_EQ(r.code, 200) << r.body;
  }
  void StartFolder() {
    fs::create_directories(folder());
    Reply r = Call(0x1008, syncBody());
    ASSERT_EQ(r.code, 200) << r.body;
    ASSERT_TRUE(Eventually([&] { return engine->instance() && engine->instance()->listening(); }));
  }
  // A folder synced once, holding keep.txt ("k") from the service; the
  // engine is stopped again.
  void SyncAFileThenStop() {
    Start();
    engine->waitStartThread();
    SignIn();
    StartFolder();
    ASSERT_TRUE(cloud.server().PutFile("demo", "/keep.txt", "k").code == 200);
    ASSERT_TRUE(Eventually([&] { return fs::exists(folder() / "keep.txt"); }));
    Stop();
  }
  std::optional<std::string> Remote(const std::string& path) { return cloud.server().ReadFile("demo", path); }
  // Every entry of the folder (the work folder aside) as "/path" (folders
  // end in "/") with its content.
  Tree LocalTree() {
    Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Lexical: an entry the daemon moves away mid-walk must not throw.
      const std::string rel = "/" + it->path().lexically_relative(folder()).string();
      if (rel == "/.mivo") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory()) {
        t[rel + "/"] = "";
      } else {
        t[rel] = ReadAll(it->path());
      }
    }
    return t;
  }
  // Every entry of the user's space on the service, alike.
  Tree RemoteTree() {
    Tree t;
    for (const auto& [path, e] : cloud.server().List("demo")) {
      if (e.type == devcloud::kTypeFolder) {
        t[path + "/"] = "";
      } else {
        t[path] = Remote(path).value_or("(unreadable)");
      }
    }
    return t;
  }
  int State() { return Call(0x1003).json["state"].asInt(); }
  // Both sides hold `want` and the daemon reads all synced.
  bool Converged(const Tree& want) { return LocalTree() == want && RemoteTree() == want && State() == 0; }

  // Upload requests in the service's log.
  size_t Uploads() {
    size_t n = 0;
    for (const auto& r : cloud.server().Requests())
      if (r.path.rfind("/io/", 0) == 0) ++n;
    return n;
  }
  // Waits until the pull syncer has polled the service `n` more times.
  bool MorePolls(int n) {
    auto count = [&] {
      int c = 0;
      for (const auto& r : cloud.server().Requests())
        if (r.path.find("/pull/") != std::string::npos) ++c;
      return c;
    };
    int start = count();
    return Eventually([&] { return count() >= start + n; });
  }
};

TEST_F(SyncTest, SyncCommandStartsFolderOnce) {
  Start();
  engine->waitStartThread();
  SignIn();
  fs::create_directories(folder());
  for (const char* bad : {R"({"remote":"/x","local":"/tmp"})", R"({"remote":"/"})", "[1]", "nonsense"})
    EXPECT_EQ(Call(0x1008, bad).code, 400) << bad;

  StartFolder();
  Reply again = Call(0x1008, syncBody());
  EXPECT_EQ(again.code, 599);
  EXPECT_EQ(again.body, R"({"Error":"sync started already"})");

  EXPECT_TRUE(fs::is_directory(folder() / ".mivo"));
  EXPECT_TRUE(fs::exists(folder() / ".mivo" / "lock"));
  EXPECT_TRUE(fs::exists(folder() / ".mivo" / "demo.db"));
  EXPECT_TRUE(fs::is_directory(folder() / ".mivo" / "download"));
  Reply paths = Call(0x1005);
  EXPECT_EQ(paths.json[0]["local"].asString(), folder().string());
  EXPECT_EQ(ReadSettings()["sd"], folder().string());

  Reply tasks = Call(0x1006);
  ASSERT_EQ(tasks.code, 200) << tasks.body;
  EXPECT_TRUE(tasks.json["doing"].isArray());
  EXPECT_TRUE(tasks.json.isMember("todoCount"));
  int state = Call(0x1003).json["state"].asInt();
  EXPECT_TRUE(state == 0 || state == 1) << state;

  // stat: outside, ignored, synced.
  EXPECT_EQ(Call(0x1004, R"({"path":"/elsewhere/x"})").json["state"].asInt(), 19);
  std::string thumbs = R"({"path":")" + (folder() / "Thumbs.db").string() + R"("})";
  EXPECT_EQ(Call(0x1004, thumbs).json["state"].asInt(), 20);
  std::string root = R"({"path":")" + folder().string() + R"("})";
  EXPECT_EQ(Call(0x1004, root).code, 200);

  Stop();
  EXPECT_FALSE(fs::exists(folder() / ".mivo" / "lock"));
}

TEST_F(SyncTest, TwoWaySync) {
  Start();
  engine->waitStartThread();
  SignIn();
  auto events = Subscribe(0x1 | 0x2 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000);
  StartFolder();

  // Remote to local: one file, with its events.
  ASSERT_TRUE(cloud.server().PutFile("demo", "/r.txt", "from the cloud").code == 200);
  std::vector<std::pair<int32_t, std::string>> seen;
  ASSERT_TRUE(events->WaitFor(
      [](int32_t code, const std::string& body) {
        return code == 0x200 && body.find("r.txt") != std::string::npos;
      },
      &seen));
  ASSERT_TRUE(Eventually([&] { return ReadAll(folder() / "r.txt") == "from the cloud"; }));
  bool start = false, startFile = false;
  for (const auto& [code, body] : seen) {
    if (code == 0x1) start = true;
    if (code == 0x100 && body.find("r.txt") != std::string::npos) {
      startFile = true;
      EXPECT_NE(body.find(R"("type":18)"), std::string::npos) << body;
    }
  }
  EXPECT_TRUE(start);
  EXPECT_TRUE(startFile);
  EXPECT_NE(seen.back().second.find(R"("code":2)"), std::string::npos) << seen.back().second;
  EXPECT_TRUE(events->WaitFor([](int32_t code, const std::string&) { return code == 0x2; }));
  const std::string statR = R"({"path":")" + (folder() / "r.txt").string() + R"("})";
  EXPECT_TRUE(Eventually([&] { return Call(0x1004, statR).json["state"].asInt() == 0; }));

  // The daemon's own download is not uploaded again.
  ASSERT_TRUE(MorePolls(2));
  EXPECT_EQ(Uploads(), 0u);

  // Local to remote: create, edit, rename, move to another folder, delete.
  WriteAll(folder() / "l.txt", "local one");
  ASSERT_TRUE(events->WaitFor([](int32_t code, const std::string& body) {
    return code == 0x100 && body.find("l.txt") != std::string::npos && body.find(R"("type":17)") != std::string::npos;
  }));
  ASSERT_TRUE(Eventually([&] { return Remote("/l.txt") == std::optional<std::string>("local one"); }));
  WriteAll(folder() / "l.txt", "local two, longer");
  ASSERT_TRUE(Eventually([&] { return Remote("/l.txt") == std::optional<std::string>("local two, longer"); }));
  fs::rename(folder() / "l.txt", folder() / "m.txt");
  ASSERT_TRUE(Eventually([&] { return Remote("/m.txt").has_value() && !Remote("/l.txt"); }));
  fs::create_directories(folder() / "sub");
  ASSERT_TRUE(Eventually([&] { return cloud.server().Stat("demo", "/sub").has_value(); }));
  cloud.server().ClearRequests();
  fs::rename(folder() / "m.txt", folder() / "sub" / "m.txt");
  ASSERT_TRUE(Eventually([&] { return Remote("/sub/m.txt") == std::optional<std::string>("local two, longer"); }));
  EXPECT_FALSE(Remote("/m.txt"));
  EXPECT_EQ(Uploads(), 0u);  // one remote move, no upload
  fs::remove(folder() / "sub" / "m.txt");
  ASSERT_TRUE(Eventually([&] { return !Remote("/sub/m.txt"); }));

  // Remote to local: folder, move, delete by the second device.
  ASSERT_TRUE(cloud.server().Mkdir("demo", "/rd").code == 200);
  ASSERT_TRUE(cloud.server().PutFile("demo", "/rd/x.txt", "x").code == 200);
  ASSERT_TRUE(Eventually([&] { return ReadAll(folder() / "rd" / "x.txt") == "x"; }));
  ASSERT_TRUE(cloud.server().Move("demo", "/rd/x.txt", "/rd/y.txt") == 200);
  ASSERT_TRUE(Eventually([&] { return fs::exists(folder() / "rd" / "y.txt") && !fs::exists(folder() / "rd" / "x.txt"); }));
  ASSERT_EQ(cloud.server().Delete("demo", "/rd/y.txt"), 200);
  ASSERT_EQ(cloud.server().Delete("demo", "/rd"), 200);
  ASSERT_TRUE(Eventually([&] { return !fs::exists(folder() / "rd"); }));

  Reply metric = Call(0x2000);
  ASSERT_EQ(metric.code, 200);
  for (const char* dir : {"upload", "download"})
    for (const char* key : {"fsize", "fileCount", "otherCount", "throughput", "fileProcessed", "otherProcessed",
                            "transferringFsize", "transferring", "start", "end"})
      EXPECT_TRUE(metric.json[dir].isMember(key)) << dir << " " << key;
}

// Changes made on both sides while the daemon was stopped, each meeting a
// delete of the other side: a folder deleted here while the other device
// edited a file in it comes back with the edit; a folder the other device
// deleted while a file was made in it here is made again on the service
// with the file. Nothing is lost on either side.
TEST_F(SyncTest, DeletesThatMeetNewerContentOfTheOtherSide) {
  Start();
  engine->waitStartThread();
  SignIn();
  StartFolder();
  ASSERT_EQ(cloud.server().Mkdir("demo", "/d").code, 200);
  ASSERT_EQ(cloud.server().Mkdir("demo", "/e").code, 200);
  ASSERT_EQ(cloud.server().PutFile("demo", "/d/a.txt", "a").code, 200);
  ASSERT_EQ(cloud.server().PutFile("demo", "/e/b.txt", "b").code, 200);
  ASSERT_TRUE(Eventually([&] { return ReadAll(folder() / "d" / "a.txt") == "a" && fs::exists(folder() / "e" / "b.txt"); }));
  Stop();

  fs::remove_all(folder() / "d");
  ASSERT_EQ(cloud.server().PutFile("demo", "/d/a.txt", "edited on the other device").code, 200);
  ASSERT_EQ(cloud.server().Delete("demo", "/e/b.txt"), 200);
  ASSERT_EQ(cloud.server().Delete("demo", "/e"), 200);
  WriteAll(folder() / "e" / "new.txt", "made here");

  Start();
  const std::optional<std::string> edit("edited on the other device"), made("made here");
  ASSERT_TRUE(Eventually([&] {
    return ReadAll(folder() / "d" / "a.txt") == *edit && Remote("/d/a.txt") == edit &&
           Remote("/e/new.txt") == made && !Remote("/e/b.txt") && !fs::exists(folder() / "e" / "b.txt");
  })) << ReadAll(folder() / "d" / "a.txt") << " " << Remote("/d/a.txt").value_or("(none)") << " "
      << Remote("/e/new.txt").value_or("(none)");
  EXPECT_EQ(ReadAll(folder() / "e" / "new.txt"), *made);
}

// The push queue holds its transaction while it takes in a collection; the
// change handler changes the model at the same moment from another thread.
// Neither may run inside, or be refused by, the other's transaction.
TEST_F(SyncTest, ModelChangesDoNotMeetThePushQueuesTransaction) {
  Start();
  engine->waitStartThread();
  SignIn();
  StartFolder();
  WriteAll(folder() / "a.txt", "a");
  ASSERT_TRUE(Eventually([&] { return Remote("/a.txt") == std::optional<std::string>("a"); }));

  se::SyncInstance* inst = engine->instance();
  lfs::ExtractEntry snap;
  {
    zse::Transaction tx(*inst->dbLocal);
    ASSERT_FALSE(tx.Begin());
    EXPECT_FALSE(inst->fsLocal->model().Extract("a.txt", &snap, false));
    ASSERT_FALSE(tx.Rollback());
  }
  EXPECT_EQ(snap.Item.Name, "a.txt");
}

// The other device makes a folder whose name the ignore rule keeps out here,
// puts a file in it, and renames the folder to a name that is synced: the
// folder comes down with its file, though the file was given up for want of
// its folder before. Renamed back to an ignored name there, the folder leaves
// this side, as a rename here to such a name leaves the service, and the
// service keeps it; the other device makes the old name again, which comes
// down, and renames the kept folder into view once more: it comes down whole.
TEST_F(SyncTest, IgnoredFolderRenamedThereComesDownWithItsFiles) {
  Start();
  engine->waitStartThread();
  SignIn();
  StartFolder();
  zse::Syncer& pull = *engine->instance()->Pull;
  // The pull side has taken in the service's versions past `from` and has
  // nothing left queued.
  auto pulled = [&](int64_t from) {
    return Eventually([&] { return pull.GetVer() > from && pull.GetPullQ().pdb().Count().first == 0; });
  };
  int64_t from = pull.GetVer();
  ASSERT_EQ(cloud.server().Mkdir("demo", "/x.tmp").code, 200);
  ASSERT_EQ(cloud.server().PutFile("demo", "/x.tmp/f.txt", "f").code, 200);
  ASSERT_TRUE(pulled(from + 1));
  EXPECT_FALSE(fs::exists(folder() / "x.tmp"));

  ASSERT_EQ(cloud.server().Move("demo", "/x.tmp", "/x"), 200);
  EXPECT_TRUE(Eventually([&] { return ReadAll(folder() / "x" / "f.txt") == "f"; }));
  EXPECT_TRUE(Eventually([&] { return Call(0x1003).json["state"].asInt() == 0; }));

  from = pull.GetVer();
  ASSERT_EQ(cloud.server().Move("demo", "/x", "/x.tmp"), 200);
  ASSERT_TRUE(pulled(from));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(folder() / "x"); }));
  EXPECT_FALSE(fs::exists(folder() / "x.tmp"));
  EXPECT_EQ(Remote("/x.tmp/f.txt"), std::optional<std::string>("f"));

  ASSERT_EQ(cloud.server().Mkdir("demo", "/x").code, 200);
  ASSERT_EQ(cloud.server().PutFile("demo", "/x/g.txt", "g").code, 200);
  EXPECT_TRUE(Eventually([&] { return ReadAll(folder() / "x" / "g.txt") == "g"; }));
  ASSERT_EQ(cloud.server().Move("demo", "/x.tmp", "/y"), 200);
  const Tree want = {{"/x/", ""}, {"/x/g.txt", "g"}, {"/y/", ""}, {"/y/f.txt", "f"}};
  EXPECT_TRUE(Eventually([&] { return Converged(want); })) << LocalTree().size() << " " << RemoteTree().size();
}

// The other device renames a synced folder to a name the ignore rule keeps
// out here while a folder in it holds a file this side keeps out (an editor
// leftover): what was synced leaves this side, the folders holding the
// leftover stay, and they are made again on the service under their names
// here, never sent into the renamed folder.
TEST_F(SyncTest, FolderRenamedThereOutOfViewKeepsWhatOnlyThisSideHolds) {
  Start();
  engine->waitStartThread();
  SignIn();
  StartFolder();
  ASSERT_EQ(cloud.server().Mkdir("demo", "/k").code, 200);
  ASSERT_EQ(cloud.server().Mkdir("demo", "/k/sub").code, 200);
  ASSERT_EQ(cloud.server().PutFile("demo", "/k/f.txt", "f").code, 200);
  ASSERT_EQ(cloud.server().PutFile("demo", "/k/sub/g.txt", "g").code, 200);
  ASSERT_TRUE(Eventually([&] { return ReadAll(folder() / "k" / "sub" / "g.txt") == "g" && State() == 0; }));
  WriteAll(folder() / "k" / "sub" / "draft.tmp", "mine");

  ASSERT_EQ(cloud.server().Move("demo", "/k", "/k.tmp"), 200);
  const Tree local = {{"/k/", ""}, {"/k/sub/", ""}, {"/k/sub/draft.tmp", "mine"}};
  const Tree remote = {{"/k/", ""},        {"/k/sub/", ""},         {"/k.tmp/", ""},
                       {"/k.tmp/f.txt", "f"}, {"/k.tmp/sub/", ""}, {"/k.tmp/sub/g.txt", "g"}};
  EXPECT_TRUE(Eventually([&] { return LocalTree() == local && RemoteTree() == remote && State() == 0; }))
      << LocalTree().size() << " " << RemoteTree().size() << " " << State();
}

// While the daemon is stopped, the user renames a synced folder here to a
// name the ignore rule keeps out, and the other device renames it there to
// another such name; there it also holds a file this side keeps out, so the
// service refuses to delete the folder. The folder has left this side
// already, and the other device's rename of it finds nothing to move: both
// renames end, each side keeps the folder under its own name, and the
// daemon reads all synced.
TEST_F(SyncTest, FolderRenamedOutOfViewOnBothSidesAtOnceEnds) {
  Start();
  engine->waitStartThread();
  SignIn();
  StartFolder();
  ASSERT_EQ(cloud.server().Mkdir("demo", "/k").code, 200);
  ASSERT_EQ(cloud.server().PutFile("demo", "/k/f.txt", "f").code, 200);
  ASSERT_EQ(cloud.server().PutFile("demo", "/k/x.tmp", "x").code, 200);
  ASSERT_TRUE(Eventually([&] { return ReadAll(folder() / "k" / "f.txt") == "f" && State() == 0; }));
  const int64_t from = engine->instance()->Pull->GetVer();
  Stop();

  fs::rename(folder() / "k", folder() / "k.part");
  ASSERT_EQ(cloud.server().Move("demo", "/k", "/k.tmp"), 200);
  Start();
  ASSERT_TRUE(Eventually([&] { return engine->instance() && engine->instance()->listening(); }));
  zse::Syncer& pull = *engine->instance()->Pull;
  zse::Syncer& push = *engine->instance()->Push;
  // The other device's rename taken in, and nothing left queued either way.
  auto idle = [&] {
    return pull.GetVer() > from && pull.GetPullQ().pdb().Count().first == 0 &&
           push.GetPullQ().pdb().Count().first == 0 && State() == 0;
  };
  const Tree local = {{"/k.part/", ""}, {"/k.part/f.txt", "f"}};
  EXPECT_TRUE(Eventually([&] { return idle() && LocalTree() == local; }))
      << pull.GetPullQ().pdb().Count().first << " " << push.GetPullQ().pdb().Count().first << " " << State();
  const Tree remote = RemoteTree();
  EXPECT_EQ(remote.count("/k/"), 0u);
  EXPECT_EQ(remote.count("/k.tmp/x.tmp"), 1u);
}

TEST_F(SyncTest, RestartResumesFolderAndUncleanEndRebuilds) {
  ASSERT_NO_FATAL_FAILURE(SyncAFileThenStop());

  // A stored token and folder: the next engine signs in and resumes alone.
  {
    auto events = Subscribe(api::se::kEventSyncStateChanged);
    Start();
    EXPECT_EQ(events->NextState(), 1);
    ASSERT_NE(engine->instance(), nullptr);
    EXPECT_TRUE(fs::exists(folder() / ".mivo" / "lock"));
  }
  // A second engine on the same folder finds the lock held and ends.
  {
    se::GlobalConfig c = Config();
    c.Dbfile = (dir() / "other.db").string();
    auto [other, e] = se::NewEngine(c, nullptr);
    other->waitStartThread();
    auto [code, le] = other->doLogin("demo", "demo-password");
    ASSERT_FALSE(le) << le;
    auto [scode, serr] = other->doSync(folder().string());
    EXPECT_EQ(scode, 599);
    EXPECT_TRUE(serr);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(exitStatus.load(), -1);
  }
  Stop();

  // An unclean end leaves the lock file: the next start rebuilds the sync
  // database from scratch and the folder still matches.
  WriteAll(folder() / ".mivo" / "lock", "");
  WriteAll(folder() / ".mivo" / "demo.db", "not a database");
  Start();
  ASSERT_TRUE(Eventually([&] { return engine->instance() && engine->instance()->listening(); }));
  EXPECT_EQ(exits.load(), 1);
  ASSERT_TRUE(cloud.server().PutFile("demo", "/after.txt", "a").code == 200);
  ASSERT_TRUE(Eventually([&] { return ReadAll(folder() / "after.txt") == "a"; }));
  EXPECT_EQ(ReadAll(folder() / "keep.txt"), "k");
}

// A stored sync database is kept when it is current, and thrown away and
// built anew from the service when its layout is older or its first full
// pull never finished; the folder keeps its files either way.
TEST_F(SyncTest, StoredSyncDatabaseKeptOrBuiltAnew) {
  ASSERT_NO_FATAL_FAILURE(SyncAFileThenStop());
  const std::string dbfile = (folder() / ".mivo" / "demo.db").string();
  auto exec = [&](const std::string& sql) {
    auto [db, e] = sqlite::Open(dbfile);
    ASSERT_FALSE(e) << e;
    EXPECT_FALSE(db->Exec(sql)) << sql;
    db->Close();
  };
  auto marked = [&] {
    auto [db, e] = sqlite::Open(dbfile);
    EXPECT_FALSE(e) << e;
    zse::Database d(db.get());
    const bool found = d.Count("SELECT COUNT(*) FROM kv WHERE k = 'marker'").first == 1;
    db->Close();
    return found;
  };
  struct Case {
    const char* name;
    const char* change;
    bool kept;
  };
  const Case cases[] = {
      {"current", "UPDATE kv SET v = v WHERE k = 'sn'", true},
      {"older layout", "UPDATE kv SET v = 1 WHERE k = 'sn'", false},
      {"first pull unfinished", "REPLACE INTO kv VALUES ('fini', 1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(exec("REPLACE INTO kv VALUES ('marker', 1)"));
    ASSERT_NO_FATAL_FAILURE(exec(c.change));
    Start();
    ASSERT_TRUE(Eventually([&] { return engine->instance() && engine->instance()->listening(); }));
    EXPECT_EQ(marked(), c.kept);
    EXPECT_EQ(ReadAll(folder() / "keep.txt"), "k");
    Stop();
  }
  EXPECT_EQ(exits.load(), 0);
}

// The local side cannot start (a stored stamp of the base table that does
// not decode): the daemon ends, as on a failed first pull, rather than stay
// up with the push side never started while it reports a normal state.
TEST_F(SyncTest, LocalSideThatCannotStartEndsTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(SyncAFileThenStop());
  {
    auto [db, e] = sqlite::Open((folder() / ".mivo" / "demo.db").string());
    ASSERT_FALSE(e) << e;
    ASSERT_FALSE(db->Exec("UPDATE bfs SET h = '!', y = '!' WHERE n = 'keep.txt'"));
    db->Close();
  }
  ASSERT_EQ(exits.load(), 0);
  Start();
  // The local side may fail before the engine has taken the new instance:
  // the end is reported first, the instance is set right after.
  ASSERT_TRUE(Eventually([&] { return exits.load() == 1 && engine->instance() != nullptr; }));
  EXPECT_EQ(exitStatus.load(), -1);
  EXPECT_FALSE(engine->instance()->listening());
}

// A folder moved out of a folder, then that folder deleted (a file manager's
// cut and paste followed by a delete), here or on the other device. The
// move fails for a while on its destination: the service answers it with
// passing 503s, or the disk refuses it here. Nothing is lost on either side,
// and the daemon reads all synced only once both sides hold the same.
class FolderMovedOutThenItsFolderDeleted : public SyncTest {
 protected:
  void Run(bool here) {
    Start();
    engine->waitStartThread();
    SignIn();
    StartFolder();
    struct Case {
      int fails;
      bool toItsFoldersName;  // mv D/F tmp; rm -r D; mv tmp D
    };
    // Here, the change handler takes a folder moved twice at once (out to a
    // free name, then to its old folder's) in as made anew, not as moved.
    const Case cases[] = {{1, false}, {2, false}, {3, false}, {1, true}, {3, true}};
    int n = 0;
    for (const Case& c : cases) {
      if (here && c.toItsFoldersName) continue;
      SCOPED_TRACE("the move fails " + std::to_string(c.fails) + " times" +
                   (c.toItsFoldersName ? ", to its folder's name" : ""));
      const std::string d = "/D" + std::to_string(n), f = "/F" + std::to_string(n++);
      const std::string to = c.toItsFoldersName ? d : f, tmp = d + "tmp";
      fs::create_directories(folder() / d.substr(1) / f.substr(1));
      WriteAll(folder() / d.substr(1) / f.substr(1) / "g.txt", "g");
      Tree before = LocalTree();
      ASSERT_TRUE(Eventually([&] { return Converged(before); })) << ::testing::PrintToString(RemoteTree());
      Tree want = before;
      want.erase(d + "/");
      want.erase(d + f + "/");
      want.erase(d + f + "/g.txt");
      want[to + "/"] = "";
      want[to + "/g.txt"] = "g";

      if (here) {
        LogCounter failed("Move failed: 503");
        cloud.server().FailNext("/fs/move/", 503, c.fails);
        fs::rename(folder() / d.substr(1) / f.substr(1), folder() / to.substr(1));
        fs::remove_all(folder() / d.substr(1));
        ASSERT_TRUE(Eventually([&] { return failed.Count() >= c.fails; })) << failed.Count();
      } else {
        LogCounter failed("lfs.Move failed");
        Immutable held(folder() / d.substr(1));
        if (!held.ok()) GTEST_SKIP() << "cannot make a folder immutable here";
        ASSERT_EQ(cloud.server().Move("demo", d + f, tmp), 200);
        ASSERT_EQ(cloud.server().Delete("demo", d), 200);
        ASSERT_EQ(cloud.server().Move("demo", tmp, to), 200);
        ASSERT_TRUE(Eventually([&] { return failed.Count() >= c.fails; })) << failed.Count();
        held.Lift();
      }
      ASSERT_TRUE(Eventually([&] { return Converged(want); }))
          << "local " << ::testing::PrintToString(LocalTree()) << "\nremote "
          << ::testing::PrintToString(RemoteTree()) << "\nstate " << State();
    }
  }
};

TEST_F(FolderMovedOutThenItsFolderDeleted, HereWhileTheServiceFailsTheMove) { Run(true); }
TEST_F(FolderMovedOutThenItsFolderDeleted, OnTheOtherDeviceWhileTheMoveFailsHere) { Run(false); }

// A folder wrapped into a new folder of its own name (mv A tmp; mkdir A;
// mv tmp A/inner), here or on the other device, the new folder directly
// holding the old one or two folders above it: both sides end alike and the
// daemon reads all synced.
class FolderWrappedIntoANewFolderOfItsName : public SyncTest {
 protected:
  void Run(bool here) {
    Start();
    engine->waitStartThread();
    SignIn();
    StartFolder();
    int n = 0;
    for (int depth : {0, 2}) {
      SCOPED_TRACE(std::to_string(depth) + " folders between");
      const std::string a = "/A" + std::to_string(n++);
      fs::create_directories(folder() / a.substr(1));
      WriteAll(folder() / a.substr(1) / "f.txt", "f");
      Tree before = LocalTree();
      ASSERT_TRUE(Eventually([&] { return Converged(before); })) << ::testing::PrintToString(RemoteTree());

      Tree want = before;
      want.erase(a + "/f.txt");
      std::string inner = a;
      for (int i = 0; i < depth; i++) {
        inner += "/B" + std::to_string(i);
        want[inner + "/"] = "";
      }
      inner += "/inner";
      want[inner + "/"] = "";
      want[inner + "/f.txt"] = "f";
      const std::string tmp = a + "tmp";
      if (here) {
        fs::rename(folder() / a.substr(1), folder() / tmp.substr(1));
        fs::create_directories(folder() / fs::path(inner.substr(1)).parent_path());
        fs::rename(folder() / tmp.substr(1), folder() / inner.substr(1));
      } else {
        ASSERT_EQ(cloud.server().Move("demo", a, tmp), 200);
        ASSERT_EQ(cloud.server().Mkdir("demo", fs::path(inner).parent_path().string()).code, 200);
        ASSERT_EQ(cloud.server().Move("demo", tmp, inner), 200);
      }
      ASSERT_TRUE(Eventually([&] { return Converged(want); }))
          << "local " << ::testing::PrintToString(LocalTree()) << "\nremote "
          << ::testing::PrintToString(RemoteTree()) << "\nstate " << State();
    }
  }
};

TEST_F(FolderWrappedIntoANewFolderOfItsName, Here) { Run(true); }
TEST_F(FolderWrappedIntoANewFolderOfItsName, OnTheOtherDevice) { Run(false); }
}  // namespace
