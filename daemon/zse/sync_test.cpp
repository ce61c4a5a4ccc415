// Both syncers of a sync folder over one base table, running at once, with
// changes arriving on both sides while they work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/zse/fakes.h"
#include "daemon/zse/syncer.h"
#include "daemon/zse/testutil.h"

namespace zse {
namespace {

using testing::Gate;
using testing::Eventually;
using testing::MemSide;
using testing::TestDB;

TEST(TwoSyncers, ConvergeOverOneBaseTable) {
  TestDB syncDb;
  // The push queue lives in a private temporary database of its own.
  auto [tmpConn, te] = sqlite::Open("");
  ASSERT_FALSE(te);
  auto tmpDb = std::make_shared<Database>(tmpConn.get());

  auto remote = std::make_shared<MemSide>("R");
  auto local = std::make_shared<MemSide>("L");
  auto r = OpenBaseFS(syncDb.db(), [&](std::array<std::string, 2>& ids) {
    ids = {remote->Root(), local->Root()};
    return err::Error();
  });
  ASSERT_FALSE(r.err);

  auto open = [&](std::shared_ptr<Database> db, int32_t mode) {
    auto [cfg, ce] = OpenConfig(db, kDbSerial);
    EXPECT_FALSE(ce);
    Env env;
    env.BFS = BFSInstance(r.fs, mode);
    env.FS = mode == kModePull ? remote : local;
    env.FSDest = mode == kModePull ? local : remote;
    env.Tag = mode == kModePull ? "[PULL]" : "[PUSH]";
    env.WorkerCount = 3;
    env.WaitExp = 1'000'000;
    auto [s, e] = zse::Open(cfg, env);
    EXPECT_FALSE(e);
    return std::move(s);
  };
  std::unique_ptr<Syncer> pull = open(syncDb.db(), kModePull);
  std::unique_ptr<Syncer> push = open(tmpDb, kModePush);
  ASSERT_TRUE(pull && push);
  ASSERT_FALSE(pull->Start(0));
  ASSERT_FALSE(push->Start(0));

  // The poll and debounce threads of the engine.
  std::atomic<bool> stop{false};
  auto poller = [&](Syncer* s) {
    while (!stop.load()) {
      s->Pull();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread pullPoll(poller, pull.get());
  std::thread pushPoll(poller, push.get());

  // Each side changes its own part of the tree while both syncers run.
  auto work = [](MemSide& side, const std::string& tag) {
    for (int i = 0; i < 4; i++) {
      std::string dir = side.Mkdir(side.Root(), tag + std::to_string(i));
      std::string sub = side.Mkdir(dir, "sub");
      for (int k = 0; k < 4; k++) side.Write(k % 2 ? dir : sub, "f" + std::to_string(k), tag + "data" + std::to_string(k));
      side.Write(dir, "f1", tag + "changed");
      std::string moved = side.Write(dir, "old", "x");
      side.Rename(moved, side.Root(), tag + "moved" + std::to_string(i));
      if (i == 2) side.Remove(dir);
    }
  };
  std::thread remoteWork(work, std::ref(*remote), "r");
  std::thread localWork(work, std::ref(*local), "l");
  remoteWork.join();
  localWork.join();

  auto settled = [&] {
    return remote->Tree() == local->Tree() && pull->GetPullQ().pdb().Count().first == 0 &&
           push->GetPullQ().pdb().Count().first == 0;
  };
  EXPECT_TRUE(Eventually(settled, std::chrono::seconds(60)));
  stop = true;
  pullPoll.join();
  pushPoll.join();
  EXPECT_FALSE(pull->Close(true));
  EXPECT_FALSE(push->Close(true));

  EXPECT_EQ(remote->Tree(), local->Tree());
  // Per side: 3 folders of 6 entries (one of 4 removed) and 4 moved files.
  EXPECT_EQ(remote->Tree().size(), 2u * (3 * 6 + 4));
  // Every live entry has exactly one base row besides the root.
  BFSInstance v(r.fs, kModePull);
  EXPECT_EQ(v.Count().first, static_cast<int64_t>(remote->Tree().size()) + 1);
  tmpDb.reset();
  tmpConn->Close();
}

// The service side of the push syncer, with a hook that runs once right
// after a move has been applied there (while the push side still holds the
// base table's lock): what happens on the service and in the pull side
// meanwhile.
class HookedSide : public MemSide {
 public:
  using MemSide::MemSide;
  std::function<void()> afterMove;
  OpResult Move(const std::string& id, const std::string& pid, const std::string& name) override {
    OpResult r = MemSide::Move(id, pid, name);
    if (!r.Err && afterMove) std::exchange(afterMove, nullptr)();
    return r;
  }
};

// Both syncers over one base table, run a round at a time; the push side
// tells the pull side of its moves as the engine wires them.
class EchoWorld {
 public:
  // pushGather: how long the push side's recorder gathers transfers' ends
  // (zero: its default).
  explicit EchoWorld(std::chrono::nanoseconds pushGather = {}) : pushGather_(pushGather) {
    auto [conn, te] = sqlite::Open("");  // the push queue's own database
    EXPECT_FALSE(te);
    tmpConn = std::move(conn);
    tmpDb = std::make_shared<Database>(tmpConn.get());
    auto r = OpenBaseFS(syncDb.db(), [&](std::array<std::string, 2>& ids) {
      ids = {remote->Root(), local->Root()};
      return err::Error();
    });
    EXPECT_FALSE(r.err);
    bfs = r.fs;
    pull = open(kModePull, nullptr);
    push = open(kModePush, pull.get());
    if (pull && push) pull->SetSender(push.get());
  }
  ~EchoWorld() {
    for (auto* s : {&push, &pull}) {
      if (*s) {
        EXPECT_FALSE((*s)->Close(true));
      }
      s->reset();
    }
    tmpDb.reset();
    if (tmpConn) tmpConn->Close();
  }
  bool ok() const { return pull && push; }
  bool idle() {
    return push->GetPullQ().pdb().Count().first == 0 && pull->GetPullQ().pdb().Count().first == 0;
  }
  // Both sides take turns until both queues are empty (a failing entry's
  // wait may be recorded just after a round ends: a few rounds more at most).
  void untilIdle() {
    for (int turn = 0; turn < 10 && !idle(); turn++) {
      clock.Advance(kMaxRetryDelay);
      round(*pull);
      round(*push);
    }
  }

  // Both sides take turns, each taking in what the other changed, until a
  // turn finds nothing to do on either side and both queues are empty (at
  // most `turns` turns).
  void untilQuiet(int turns = 16) {
    for (int turn = 0; turn < turns; turn++) {
      clock.Advance(kMaxRetryDelay);
      int64_t n = 0;
      for (Syncer* s : {pull.get(), push.get()}) {
        auto [k, e] = s->RunOneRound();
        EXPECT_FALSE(e) << e;
        settle(*s);
        n += k;
      }
      if (n == 0 && idle()) return;
    }
  }

  static void settle(Syncer& s) {
    EXPECT_TRUE(Eventually([&] { return s.GetPullQ().ProcessingCount().first == 0; }));
  }
  static void round(Syncer& s) {
    auto [n, e] = s.RunOneRound();
    EXPECT_FALSE(e) << e;
    settle(s);
  }
  // "one.txt" is made and synced, edited and uploaded; the edit's echo is
  // taken into the pull queue and the file is renamed to "uno.txt" locally,
  // the push side yet to send the move. The file's remote id.
  std::string renameWhileTheEchoWaits() {
    const std::string id = local->Write(local->Root(), "one.txt", "first");
    round(*push);
    const std::string rid = remote->Find("/one.txt");
    round(*pull);  // the upload's own echo: nothing to do
    local->Write(local->Root(), "one.txt", "edited");
    round(*push);
    EXPECT_EQ(remote->Data(rid), "edited");
    EXPECT_FALSE(pull->Pull());  // the edit's echo waits in the pull queue
    local->Rename(id, local->Root(), "uno.txt");
    return rid;
  }
  // The moves the pull side made in the local folder.
  int localMoves() {
    int n = 0;
    for (const std::string& c : local->Calls()) n += c.rfind("Move ", 0) == 0;
    return n;
  }

  // The clock of the failing entries' waits: it moves only when told to.
  cc::time::ManualClock clock;
  TestDB syncDb;
  std::unique_ptr<sqlite::Conn> tmpConn;
  std::shared_ptr<Database> tmpDb;
  std::shared_ptr<HookedSide> remote = std::make_shared<HookedSide>("R");
  std::shared_ptr<MemSide> local = std::make_shared<MemSide>("L");
  std::shared_ptr<BaseFS> bfs;
  std::unique_ptr<Syncer> pull, push;

 private:
  std::chrono::nanoseconds pushGather_;
  std::unique_ptr<Syncer> open(int32_t mode, Syncer* reverse) {
    auto [cfg, ce] = OpenConfig(mode == kModePull ? syncDb.db() : tmpDb, kDbSerial);
    EXPECT_FALSE(ce);
    Env env;
    env.BFS = BFSInstance(bfs, mode);
    env.FS = mode == kModePull ? std::shared_ptr<FileSystemSrc>(remote) : local;
    env.FSDest = mode == kModePull ? std::shared_ptr<FileSystemDest>(local) : remote;
    env.Tag = mode == kModePull ? "[PULL]" : "[PUSH]";
    env.Reverse = reverse;
    env.Clock = &clock;
    if (mode == kModePush) env.EndsGather = pushGather_.count();
    auto [s, e] = zse::Open(cfg, env);
    EXPECT_FALSE(e);
    return std::move(s);
  }
};

// A file is edited locally, the upload's echo is taken into the pull queue,
// and the file is renamed locally before the pull side gets to the echo. The
// echo must never rename the file back; whatever another device does to the
// file meanwhile, before, during or after the push side's move, must still
// arrive.
TEST(EchoAfterMove, TheEchoNeverUndoesALocalRenameAndNewerRemoteChangesArrive) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // Run before the push side's move, while it is sent, and after it.
    std::function<void(EchoWorld&, const std::string& rid)> before, during, after;
    Tree want;
    int wantLocalMoves;
  };
  auto theirEdit = [](const char* at) {
    return [at](EchoWorld& t, const std::string&) { t.remote->Write(t.remote->Root(), at, "theirs"); };
  };
  auto fetched = [](auto change) {
    return [change](EchoWorld& t, const std::string& rid) {
      change(t, rid);
      ASSERT_FALSE(t.pull->Pull());
    };
  };
  const Case cases[] = {
      {"nothing else changes", nullptr, nullptr, nullptr, {{"/uno.txt", "edited"}}, 0},
      {"another device edits it before the move, fetched after", theirEdit("one.txt"), nullptr, nullptr,
       {{"/uno.txt", "theirs"}}, 0},
      {"another device edits it right after the move, fetched while the move is sent",
       nullptr, fetched(theirEdit("uno.txt")), nullptr, {{"/uno.txt", "theirs"}}, 0},
      {"another device edits it after the move", nullptr, nullptr, fetched(theirEdit("uno.txt")),
       {{"/uno.txt", "theirs"}}, 0},
      {"another device renames it back after the move", nullptr, nullptr,
       fetched([](EchoWorld& t, const std::string& rid) { t.remote->Rename(rid, t.remote->Root(), "one.txt"); }),
       {{"/one.txt", "edited"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    const std::string rid = w.renameWhileTheEchoWaits();
    ASSERT_FALSE(rid.empty());
    if (c.before) c.before(w, rid);
    if (c.during) w.remote->afterMove = [&] { c.during(w, rid); };
    w.round(*w.push);
    if (c.after) c.after(w, rid);

    auto [n, e] = w.pull->Exec();
    EXPECT_FALSE(e) << e;
    w.settle(*w.pull);
    w.round(*w.pull);  // the move's own report
    EXPECT_EQ(w.local->Tree(), w.remote->Tree());
    EXPECT_EQ(w.local->Tree(), c.want);
    EXPECT_EQ(w.localMoves(), c.wantLocalMoves) << ::testing::PrintToString(w.local->Calls());
  }
}

// The pull side picks the echo while the push side sends its move: the
// pull side's decision waits for the base table and must then see the move.
TEST(EchoAfterMove, AnEchoPickedWhileTheMoveIsSentIsSkipped) {
  EchoWorld w;
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE(w.renameWhileTheEchoWaits().empty());
  std::thread picker;
  w.remote->afterMove = [&] {
    picker = std::thread([&] { w.pull->ExecOnce(); });
    EXPECT_TRUE(Eventually([&] { return w.pull->GetPullQ().ProcessingCount().first == 1; }));
  };
  w.round(*w.push);
  ASSERT_TRUE(picker.joinable());
  picker.join();
  w.settle(*w.pull);
  EXPECT_EQ(w.local->Tree(), (std::map<std::string, std::string>{{"/uno.txt", "edited"}}));
  w.round(*w.pull);
  EXPECT_EQ(w.local->Tree(), w.remote->Tree());
  EXPECT_EQ(w.localMoves(), 0) << ::testing::PrintToString(w.local->Calls());
}

// A local file is uploaded and the service lists the upload's own change
// while its base row still waits in the push side's recorder (held here for
// an hour); the file is edited again locally meanwhile. Taken as a change of
// another device, the echo would overwrite the local edit or set the file
// aside as a conflict copy. It waits until the row is recorded (here: by the
// push side's stop, which records what its recorder holds), then ends as the
// echo it is, with nothing written locally.
TEST(EchoOfAnUnrecordedUpload, WaitsForTheBaseRowAndLeavesTheLocalFileAlone) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    bool syncedBefore;  // the file came from the service earlier: the upload is an edit
  };
  const Case cases[] = {{"a new local file", false}, {"an edit of a synced file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoWorld w(std::chrono::hours(1));
    ASSERT_TRUE(w.ok());
    if (c.syncedBefore) {
      w.remote->Write(w.remote->Root(), "one.txt", "theirs");
      w.round(*w.pull);
      w.round(*w.push);  // the download's echo: nothing to send
      ASSERT_EQ(w.local->Tree(), (Tree{{"/one.txt", "theirs"}}));
    }
    w.local->Write(w.local->Root(), "one.txt", "first");
    auto [n, e] = w.push->RunOneRound();
    ASSERT_FALSE(e) << e;
    ASSERT_TRUE(Eventually([&] { return w.remote->Tree() == Tree{{"/one.txt", "first"}}; }));
    w.local->Write(w.local->Root(), "one.txt", "second");
    w.local->ClearCalls();

    w.round(*w.pull);
    EXPECT_EQ(w.local->Tree(), (Tree{{"/one.txt", "second"}}));
    EXPECT_EQ(w.pull->GetPullQ().pdb().Count().first, 1) << "the echo waits";
    w.clock.Advance(kMaxRetryDelay);
    w.round(*w.pull);
    EXPECT_EQ(w.pull->GetPullQ().pdb().Count().first, 1) << "the echo waits for as long as the row";

    EXPECT_FALSE(w.push->Close(false));
    w.clock.Advance(kMaxRetryDelay);
    w.round(*w.pull);
    EXPECT_EQ(w.pull->GetPullQ().pdb().Count().first, 0);
    EXPECT_EQ(w.local->Tree(), (Tree{{"/one.txt", "second"}}));
    EXPECT_TRUE(w.local->Calls().empty()) << ::testing::PrintToString(w.local->Calls());
  }
}

// An upload that ends without a base row (refused here) holds nothing back:
// a file another device puts at that name afterwards is taken in at once.
TEST(EchoOfAnUnrecordedUpload, AnUploadEndedWithoutARowHoldsNothingBack) {
  EchoWorld w(std::chrono::hours(1));
  ASSERT_TRUE(w.ok());
  w.remote->Fail("Mkfile:one.txt", kCodeBadData, err::New("bad data"));
  w.local->Write(w.local->Root(), "one.txt", "first");
  w.round(*w.push);
  ASSERT_TRUE(w.remote->Tree().empty());
  w.remote->Write(w.remote->Root(), "one.txt", "theirs");
  w.round(*w.pull);
  EXPECT_EQ(w.pull->GetPullQ().pdb().Count().first, 0);
}

// A folder deleted here holds, on the service, an entry that another device
// put there before this side heard of it: the service refuses the folder's
// delete. The delete waits and is tried again, never naming that entry.
// Once the other device removes it, the folder goes on the next try; while
// it stays, it comes down into the folder made again here, and the waiting
// delete ends without sending anything.
TEST(RefusedFolderDelete, IsTriedAgainAndNeverTakesAnotherDevicesEntry) {
  using Tree = std::map<std::string, std::string>;
  const Tree theirs = {{"/d/", ""}, {"/d/x", "theirs"}};
  struct Case {
    const char* name;
    bool theyRemoveIt;
    Tree want;
  };
  const Case cases[] = {
      {"the other device removes its entry", true, {}},
      {"the other device keeps its entry", false, theirs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    const std::string d = w.local->Mkdir(w.local->Root(), "d");
    w.local->Write(d, "f", "mine");
    w.round(*w.push);
    w.round(*w.pull);  // the echoes
    const std::string x = w.remote->Write(w.remote->Find("/d"), "x", "theirs");
    w.local->Remove(d);

    for (int attempt = 0; attempt < 2; attempt++) {
      w.clock.Advance(kMaxRetryDelay);
      w.round(*w.push);
      EXPECT_EQ(w.remote->Tree(), theirs);
      EXPECT_EQ(w.push->GetPullQ().pdb().Count().first, 1) << "the folder's delete waits";
    }
    if (c.theyRemoveIt) w.remote->Remove(x);
    w.untilIdle();
    EXPECT_EQ(w.remote->Tree(), c.want);
    EXPECT_EQ(w.local->Tree(), c.want);
    EXPECT_EQ(w.push->GetPullQ().pdb().Count().first, 0);
    EXPECT_EQ(w.pull->GetPullQ().pdb().Count().first, 0);
    for (const std::string& call : w.remote->Calls()) {
      if (call.rfind("Delete", 0) == 0) {
        EXPECT_EQ((call + " ").find(" " + x + " "), std::string::npos) << call;
      }
    }
  }
}

// The other device deletes a synced folder while the user here moves a
// synced file into it: the pull side's delete of the folder is refused, the
// folder holding the file. Whether the other device also deleted the file
// (the pull side then deletes it here, and the folder is left empty) or
// kept it (the push side makes the folder again there for the move), the
// two sides end alike: the folder's delete is tried again after the file's.
// Ended at once, it left the emptied folder here only. A folder the other
// device moved out of it first makes the delete wait for that move:
// picks take the lowest retry count first, so the file's delete, queued
// behind it, goes before the folder's second try as well, and that try
// meets the folder emptied or is refused and kept as before.
TEST(RefusedFolderDelete, LocalFolderIsTriedAgainAfterTheFilesQueuedBehindIt) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    bool theyDeleteTheFile;
    bool theyMoveAFolderOut;
    Tree want;
  };
  const Case cases[] = {
      {"the other device deletes the file too", true, false, {}},
      {"the other device keeps the file", false, false, {{"/d/", ""}, {"/d/f", "mine"}}},
      {"the other device deletes the file and moved a folder out", true, true, {{"/t/", ""}, {"/t/g", "kept"}}},
      {"the other device keeps the file and moved a folder out",
       false,
       true,
       {{"/d/", ""}, {"/d/f", "mine"}, {"/t/", ""}, {"/t/g", "kept"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    const std::string d = w.local->Mkdir(w.local->Root(), "d");
    const std::string f = w.local->Write(w.local->Root(), "f", "mine");
    Tree synced = {{"/d/", ""}, {"/f", "mine"}};
    if (c.theyMoveAFolderOut) {
      w.local->Write(w.local->Mkdir(d, "s"), "g", "kept");
      synced.insert({{"/d/s/", ""}, {"/d/s/g", "kept"}});
    }
    w.round(*w.push);
    w.round(*w.push);
    w.round(*w.pull);  // the echoes
    ASSERT_EQ(w.remote->Tree(), synced);

    if (c.theyMoveAFolderOut) w.remote->Rename(w.remote->Find("/d/s"), w.remote->Root(), "t");
    w.remote->Remove(w.remote->Find("/d"));
    if (c.theyDeleteTheFile) w.remote->Remove(w.remote->Find("/f"));
    w.local->Rename(f, d, "f");
    w.round(*w.push);  // the move meets the missing folder: tried again
    w.round(*w.pull);  // the folder's delete waits, or is refused
    w.untilIdle();
    EXPECT_EQ(w.remote->Tree(), c.want);
    EXPECT_EQ(w.local->Tree(), c.want);
    EXPECT_TRUE(w.idle());
  }
}

// A folder deleted on one side that the other side moved (out of its folder,
// which it deleted then, or renamed in place) and put an entry of its own
// into: the folder's delete is refused (by the service, or here where the
// folder holds an entry not synced yet), and its move can never be made on
// the side that deleted it, the folder being gone there (and, moved out, its
// old folder too, so it cannot be made again where it was). Neither may wait
// for the other for ever, however often making the folder fails: it comes
// back where the moving side put it, with what that side put into it, and
// the rest of what was deleted stays deleted.
TEST(RefusedFolderDelete, AFolderMovedOnTheOtherSideComesBackWhereItWasPut) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    bool movedHere;
    bool movedOut;
    int mkdirFails;
  };
  std::vector<Case> cases;
  for (bool here : {false, true}) {
    for (bool movedOut : {true, false}) {
      for (int fails : {0, 1, 3}) cases.push_back({here, movedOut, fails});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.movedHere ? "moved here" : "moved on the other device") +
                 (c.movedOut ? ", out of its deleted folder" : ", renamed in place") + ", making it again fails " +
                 std::to_string(c.mkdirFails) + " times");
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    const std::string p = w.local->Mkdir(w.local->Root(), "P");
    const std::string d = w.local->Mkdir(p, "D");
    w.local->Write(d, "f", "f");
    w.local->Write(p, "p", "p");
    w.untilQuiet();
    ASSERT_EQ(w.remote->Tree(), (Tree{{"/P/", ""}, {"/P/p", "p"}, {"/P/D/", ""}, {"/P/D/f", "f"}}));

    const err::Error unavailable = err::New("unavailable");
    std::shared_ptr<MemSide> mover = w.local, deleter = w.remote;
    if (!c.movedHere) std::swap(mover, deleter);
    const std::string md = mover->Find("/P/D");
    mover->Rename(md, c.movedOut ? mover->Root() : mover->Find("/P"), "E");
    mover->Write(mover->Mkdir(md, "n"), "x", "new");
    if (c.movedOut) mover->Remove(mover->Find("/P"));
    deleter->Fail("MkdirAll:E", 503, unavailable, c.mkdirFails);
    deleter->Remove(deleter->Find(c.movedOut ? "/P" : "/P/D"));
    w.untilQuiet(24);
    const Tree want = c.movedOut ? Tree{{"/E/", ""}, {"/E/n/", ""}, {"/E/n/x", "new"}}
                                 : Tree{{"/P/", ""}, {"/P/p", "p"}, {"/P/E/", ""}, {"/P/E/n/", ""}, {"/P/E/n/x", "new"}};
    EXPECT_EQ(w.remote->Tree(), want);
    EXPECT_EQ(w.local->Tree(), want);
    EXPECT_TRUE(w.idle());
  }
}

// The other device moved a file out of folder Y, deleted Y and then folder
// X, while the user here moved Y into X (its move refused there for a
// while, both gone). X's delete is refused here, X holding Y; Y's delete
// waits for the file's move out (see movedOut), which fails here for a
// while. Kept here for good once refused twice, X stayed here, empty, after
// Y's delete went: X waits for as long as a delete is queued that may
// empty it, however often the move it waits for fails.
TEST(RefusedFolderDelete, ALocalFolderWaitsForTheQueuedDeletesThatEmptyIt) {
  using Tree = std::map<std::string, std::string>;
  for (int fails : {0, 1, 2, 4}) {
    SCOPED_TRACE("the move out fails " + std::to_string(fails) + " times");
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    const std::string x = w.local->Mkdir(w.local->Root(), "X");
    const std::string y = w.local->Mkdir(w.local->Root(), "Y");
    w.local->Write(x, "x.txt", "x");
    w.local->Write(y, "y.txt", "y");
    const std::string r = w.local->Write(y, "r.txt", "r");
    w.untilQuiet();
    ASSERT_EQ(w.remote->Tree(), w.local->Tree());

    const std::string ry = w.remote->Find("/Y");
    w.remote->Rename(w.remote->Find("/Y/r.txt"), w.remote->Root(), "r.txt");
    w.remote->Remove(ry);
    w.remote->Remove(w.remote->Find("/X"));
    w.remote->Fail("Move:" + ry, 503, err::New("unavailable"), fails + 4);
    w.local->Fail("Move:" + r, 503, err::New("unavailable"), fails);
    w.local->Rename(y, x, "Y");
    w.untilQuiet(24);
    const Tree want = {{"/r.txt", "r"}};
    EXPECT_EQ(w.remote->Tree(), want);
    EXPECT_EQ(w.local->Tree(), want);
    EXPECT_TRUE(w.idle());
  }
}

// The user here moves folder B into folder A while the other device moves A
// into B: each side's move is refused on the other side as circular, and
// the two syncers would retry for ever. The local move wins: the service's
// A goes back to its place, B goes into it there, and nothing inside is
// lost.
TEST(CrossedFolderMoves, TheLocalMoveWinsAndBothSidesEndAlike) {
  using Tree = std::map<std::string, std::string>;
  EchoWorld w;
  ASSERT_TRUE(w.ok());
  const std::string a = w.local->Mkdir(w.local->Root(), "A");
  const std::string b = w.local->Mkdir(w.local->Root(), "B");
  w.local->Write(a, "a", "in A");
  w.local->Write(b, "b", "in B");
  w.round(*w.push);
  w.round(*w.pull);  // the echoes
  w.round(*w.push);
  ASSERT_EQ(w.remote->Tree(), w.local->Tree());

  w.remote->Rename(w.remote->Find("/A"), w.remote->Find("/B"), "A");
  w.local->Rename(b, a, "B");
  w.round(*w.push);  // refused: A is in B there
  w.round(*w.pull);  // refused: B is in A here
  w.untilIdle();
  const Tree want = {{"/A/", ""}, {"/A/a", "in A"}, {"/A/B/", ""}, {"/A/B/b", "in B"}};
  EXPECT_EQ(w.local->Tree(), want);
  EXPECT_EQ(w.remote->Tree(), want);
  EXPECT_TRUE(w.idle());
}

// Crossed moves where the folder that closes the cycle cannot go back as it
// stands: the other device moved A/S into B and A into P, while the user
// here moved P into A/S (sent first, so S holds P, and A, there) and B into
// A/S. B's move is refused as circular; S closes that cycle, yet its old
// folder A now lies inside S there, so its own move back is refused as
// circular too, for ever. A goes back first, then S, and the local moves
// stand on both sides, however often the service fails the moves back.
TEST(CrossedFolderMoves, AFolderWhoseMoveBackWouldCloseACycleWaitsForTheOneThatDoes) {
  using Tree = std::map<std::string, std::string>;
  for (int fails : {0, 1, 2}) {
    SCOPED_TRACE("the moves back fail " + std::to_string(fails) + " times");
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    const std::string a = w.local->Mkdir(w.local->Root(), "A");
    const std::string s = w.local->Mkdir(a, "S");
    const std::string b = w.local->Mkdir(w.local->Root(), "B");
    const std::string p = w.local->Mkdir(w.local->Root(), "P");
    w.local->Write(a, "a.txt", "a");
    w.local->Write(s, "s.txt", "s");
    w.local->Write(b, "b.txt", "b");
    w.local->Write(p, "p.txt", "p");
    w.untilQuiet();
    ASSERT_EQ(w.remote->Tree(), w.local->Tree());

    const std::string ra = w.remote->Find("/A"), rs = w.remote->Find("/A/S");
    w.remote->Rename(rs, w.remote->Find("/B"), "S");
    w.remote->Rename(ra, w.remote->Find("/P"), "A");
    w.local->Rename(p, s, "P");
    w.local->Rename(b, s, "B");
    w.round(*w.push);  // P goes into S there; B is refused: S is in B there
    w.round(*w.pull);  // refused here alike: B is in S here
    for (const std::string& id : {ra, rs}) w.remote->Fail("Move:" + id, 503, err::New("unavailable"), fails);
    w.untilQuiet(24);
    const Tree want = {{"/A/", ""},         {"/A/a.txt", "a"},   {"/A/S/", ""},         {"/A/S/s.txt", "s"},
                       {"/A/S/B/", ""},     {"/A/S/B/b.txt", "b"}, {"/A/S/P/", ""},     {"/A/S/P/p.txt", "p"}};
    EXPECT_EQ(w.local->Tree(), want);
    EXPECT_EQ(w.remote->Tree(), want);
    EXPECT_TRUE(w.idle());
  }
}

// The other device moves P and P/C into X, then Y into C; their rows are
// still queued here when the push side meets its move again (the local
// moves fail for a moment), Y's too when `yQueued`.
void theyMoveCAndPIntoXThenYIntoC(EchoWorld& w, bool yQueued) {
  const std::string x = w.remote->Find("/X");
  const std::string c = w.remote->Mkdir(w.remote->Mkdir(w.remote->Root(), "P"), "C");
  w.round(*w.pull);  // synced before the other device's moves
  w.round(*w.push);
  w.remote->Rename(c, x, "C");
  w.remote->Rename(w.remote->Find("/P"), x, "P");
  w.remote->Rename(w.remote->Find("/Y"), c, "Y");
  for (const char* path : {"/P/C", "/P"}) w.local->Fail("Move:" + w.local->Find(path), kCodeNetwork, err::New("network"));
  if (yQueued) w.local->Fail("Move:" + w.local->Find("/Y"), kCodeNetwork, err::New("network"));
}

// Crossed moves with more on the way: the other device moves Y into X and
// renames Y/Z to Z2 (its rename's row still queued here when the push side
// meets its refused move again, the first try having failed for a moment),
// or moves Y into a new folder N of X; the user here moves X into Y/Z. Only
// Y's move closes the cycle: it alone goes back, and the rename of Z and the
// new folder N stay on both sides.
TEST(CrossedFolderMoves, OnlyTheMoveThatClosesTheCycleGoesBack) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::function<void(EchoWorld&, const std::string& z)> theirs;
    Tree want;
  };
  const Case cases[] = {
      {"Z renamed on the way",
       [](EchoWorld& w, const std::string& z) {
         w.remote->Rename(w.remote->Find("/Y"), w.remote->Find("/X"), "Y");
         w.remote->Rename(w.remote->Find("/X/Y/Z"), w.remote->Find("/X/Y"), "Z2");
         w.local->Fail("Move:" + z, kCodeNetwork, err::New("network"));
       },
       {{"/Y/", ""}, {"/Y/y.txt", "y"}, {"/Y/Z2/", ""}, {"/Y/Z2/z.txt", "z"}, {"/Y/Z2/X/", ""}, {"/Y/Z2/X/x.txt", "x"}}},
      {"Y moved into a new folder",
       [](EchoWorld& w, const std::string&) {
         w.remote->Rename(w.remote->Find("/Y"), w.remote->Mkdir(w.remote->Find("/X"), "N"), "Y");
       },
       {{"/Y/", ""}, {"/Y/y.txt", "y"}, {"/Y/Z/", ""}, {"/Y/Z/z.txt", "z"}, {"/Y/Z/X/", ""}, {"/Y/Z/X/x.txt", "x"},
        {"/Y/Z/X/N/", ""}}},
      // P and P/C both into X, then Y into C, none of it taken in here yet:
      // C's place (P) is in X there too, so moving C back would leave the
      // cycle closed; Y's move alone goes back.
      {"Y moved into a folder whose old place moved into X as well",
       [](EchoWorld& w, const std::string&) { theyMoveCAndPIntoXThenYIntoC(w, true); },
       {{"/Y/", ""}, {"/Y/y.txt", "y"}, {"/Y/Z/", ""}, {"/Y/Z/z.txt", "z"}, {"/Y/Z/X/", ""}, {"/Y/Z/X/x.txt", "x"},
        {"/Y/Z/X/C/", ""}, {"/Y/Z/X/P/", ""}}},
      // The same with Y's move taken in here already: C's move goes back,
      // then P's, whose move still closes the cycle through C's old place.
      {"and Y's move taken in here",
       [](EchoWorld& w, const std::string&) { theyMoveCAndPIntoXThenYIntoC(w, false); },
       {{"/P/", ""}, {"/P/C/", ""}, {"/P/C/Y/", ""}, {"/P/C/Y/y.txt", "y"}, {"/P/C/Y/Z/", ""}, {"/P/C/Y/Z/z.txt", "z"},
        {"/P/C/Y/Z/X/", ""}, {"/P/C/Y/Z/X/x.txt", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    const std::string x = w.local->Mkdir(w.local->Root(), "X");
    const std::string y = w.local->Mkdir(w.local->Root(), "Y");
    const std::string z = w.local->Mkdir(y, "Z");
    w.local->Write(x, "x.txt", "x");
    w.local->Write(y, "y.txt", "y");
    w.local->Write(z, "z.txt", "z");
    w.round(*w.push);
    w.round(*w.pull);  // the echoes
    w.untilIdle();
    ASSERT_EQ(w.remote->Tree(), w.local->Tree());

    const std::string rx = w.remote->Find("/X");
    c.theirs(w, z);
    w.remote->ClearCalls();
    w.local->Rename(x, z, "X");
    w.round(*w.push);  // refused: Z is in X there
    w.round(*w.pull);  // refused: X is in Y here
    w.clock.Advance(kMaxRetryDelay);
    w.round(*w.push);  // met again: the move that closes the cycle goes back
    w.untilIdle();
    EXPECT_EQ(w.local->Tree(), c.want);
    EXPECT_EQ(w.remote->Tree(), c.want);
    EXPECT_TRUE(w.idle());
    // Each folder goes back once.
    std::map<std::string, int> moves;
    for (const std::string& call : w.remote->Calls()) {
      if (call.starts_with("Move ") && !call.starts_with("Move " + rx + " ")) moves[call.substr(5, call.find(' ', 5) - 5)]++;
    }
    for (const auto& [id, n] : moves) EXPECT_EQ(n, 1) << id << " " << ::testing::PrintToString(w.remote->Calls());
  }
}

// Crossed moves whose move back cannot go where the base table has the
// folder: the other device moved P/Y into X and then made a new folder at
// P/Y, or deleted P; the user here moved X into P/Y/Z. Retried for ever, the
// two sides would never end; they end alike: the folder goes back under a
// conflict name of its own, or into its old parent made again there, and
// the local move follows. The pull side's pass may go on after the move back
// before it lists again: its queued row of the folder is then skipped as
// older than the move back, and the new folder at the old name waits for the
// listing of the move back rather than being given up.
TEST(CrossedFolderMoves, AMoveBackThatCannotGoEndsWithBothSidesAlike) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::function<void(EchoWorld&)> then;  // the other device, after its move
    std::function<void(const Tree&)> check;
  };
  const Case cases[] = {
      {"its old name taken again",
       [](EchoWorld& w) { w.remote->Write(w.remote->Mkdir(w.remote->Find("/P"), "Y"), "n.txt", "n"); },
       [](const Tree& t) {
         std::vector<std::string> paths;
         for (const auto& [p, d] : t) paths.push_back(p + "=" + d);
         ASSERT_EQ(t.size(), 9u) << ::testing::PrintToString(paths);
         EXPECT_EQ(t.count("/P/Y/n.txt"), 1u);
         int moved = 0;
         for (const auto& [p, d] : t) moved += p.starts_with("/P/Y(") && p.ends_with(")/Z/X/x.txt") && d == "x";
         EXPECT_EQ(moved, 1) << ::testing::PrintToString(paths);
       }},
      {"its old parent gone", [](EchoWorld& w) { w.remote->Remove(w.remote->Find("/P")); },
       [](const Tree& t) {
         const Tree want = {{"/P/", ""},          {"/P/Y/", ""},      {"/P/Y/y.txt", "y"}, {"/P/Y/Z/", ""},
                            {"/P/Y/Z/z.txt", "z"}, {"/P/Y/Z/X/", ""}, {"/P/Y/Z/X/x.txt", "x"}};
         EXPECT_EQ(t, want);
       }},
  };
  for (const Case& c : cases) for (bool listedFirst : {true, false}) {
    SCOPED_TRACE(std::string(c.name) + (listedFirst ? "" : ", the pull side's pass going on before it lists"));
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    const std::string x = w.local->Mkdir(w.local->Root(), "X");
    const std::string p = w.local->Mkdir(w.local->Root(), "P");
    const std::string y = w.local->Mkdir(p, "Y");
    const std::string z = w.local->Mkdir(y, "Z");
    w.local->Write(x, "x.txt", "x");
    w.local->Write(y, "y.txt", "y");
    w.local->Write(z, "z.txt", "z");
    w.round(*w.push);
    w.round(*w.pull);  // the echoes
    w.untilIdle();
    ASSERT_EQ(w.remote->Tree(), w.local->Tree());

    w.remote->Rename(w.remote->Find("/P/Y"), w.remote->Find("/X"), "Y");
    c.then(w);
    w.local->Rename(x, z, "X");
    w.round(*w.push);  // refused: Z is in X there
    w.round(*w.pull);  // refused: X is in Y here
    w.clock.Advance(kMaxRetryDelay);
    w.round(*w.push);  // met again: Y goes back, and cannot go to its place
    if (!listedFirst) {
      w.clock.Advance(kMaxRetryDelay);
      EXPECT_FALSE(w.pull->Exec().second);
      w.settle(*w.pull);
    }
    w.untilIdle();
    EXPECT_EQ(w.local->Tree(), w.remote->Tree());
    c.check(w.remote->Tree());
    EXPECT_TRUE(w.idle());
  }
}

// The other device deleted a synced folder and made a new one of that name
// with a file in it, while this side put a file into the folder (kept here,
// its delete refused). The push side meets the missing folder twice, finds
// the new folder at the name and pairs the kept folder with it before the
// pull side tries the new folder again: the pull side's file, parked for
// want of that folder, must then come down (held parked, it would be dropped
// once nothing else was left), and this side's goes up.
TEST(FolderMadeAgainThere, ThePushSidesPairingFreesThePulledEntriesParkedForIt) {
  using Tree = std::map<std::string, std::string>;
  EchoWorld w;
  ASSERT_TRUE(w.ok());
  const std::string d = w.local->Mkdir(w.local->Root(), "d");
  w.round(*w.push);
  w.round(*w.pull);  // the echo
  const std::string old = w.remote->Find("/d");
  ASSERT_FALSE(old.empty());
  w.local->Write(d, "x", "mine");
  w.remote->Remove(old);
  const std::string made = w.remote->Mkdir(w.remote->Root(), "d");
  w.remote->Write(made, "n", "theirs");

  w.round(*w.pull);  // the delete refused here; the new folder retried, its file parked
  EXPECT_EQ(w.pull->GetPullQ().pdb().NaturalErrorCount().first, 1);
  w.round(*w.push);  // the file meets the missing folder: retried
  w.clock.Advance(kMaxRetryDelay);
  w.round(*w.push);  // met again: the folder is made again, found at the name
  EXPECT_EQ(BFSInstance(w.bfs, kModePush).GetDestId(d).first, made);
  EXPECT_EQ(w.pull->GetPullQ().pdb().NaturalErrorCount().first, 0);

  w.untilIdle();
  const Tree want = {{"/d/", ""}, {"/d/n", "theirs"}, {"/d/x", "mine"}};
  EXPECT_EQ(w.local->Tree(), want);
  EXPECT_EQ(w.remote->Tree(), want);
  EXPECT_TRUE(w.idle());
}

// A synced folder moved here into a new folder at once: the push side takes
// the moved folder in first as new entries and makes a new folder of it
// there, with a copy of its file, then learns of the move, deletes that new
// folder and moves the synced folder to its name. The pull side, which listed
// the new folder meanwhile, finds its name held by the moved folder, whose
// entry is alive there: the folder here must never take the deleted
// folder's id (the delete that follows would take it with its file), and
// both sides end alike.
TEST(FolderMovedIntoANewFolder, TheNewFolderMadeOfItFirstNeverTakesItsPlaceHere) {
  using Tree = std::map<std::string, std::string>;
  EchoWorld w;
  ASSERT_TRUE(w.ok());
  const std::string d = w.local->Mkdir(w.local->Root(), "D");
  w.local->Write(d, "a.txt", "a");
  w.untilQuiet();
  ASSERT_EQ(w.remote->Tree(), (Tree{{"/D/", ""}, {"/D/a.txt", "a"}}));
  const std::string rd = w.remote->Find("/D");

  // The walk of the new folder: the moved folder's entries as new ones.
  const std::string n = w.local->Mkdir(w.local->Root(), "N");
  const std::string walked = w.local->Mkdir(n, "R");
  w.local->Write(walked, "a.txt", "a");
  w.round(*w.push);
  const std::string made = w.remote->Find("/N/R");
  ASSERT_FALSE(made.empty());
  ASSERT_NE(made, rd);
  ASSERT_FALSE(w.pull->Pull());  // the new folder's echo waits in the pull queue

  // The move read: the new entries go, the synced folder moves to their place.
  w.local->Remove(walked);
  w.local->Rename(d, n, "R");
  w.round(*w.push);
  ASSERT_TRUE(w.remote->Find("/D").empty());
  ASSERT_EQ(w.remote->Find("/N/R"), rd);

  // The pull side runs the queued new folder twice before listing again.
  for (int i = 0; i < 2; i++) {
    auto [k, e] = w.pull->Exec();
    EXPECT_FALSE(e) << e;
    EchoWorld::settle(*w.pull);
    w.clock.Advance(kMaxRetryDelay);
  }
  w.untilQuiet();
  const Tree want = {{"/N/", ""}, {"/N/R/", ""}, {"/N/R/a.txt", "a"}};
  EXPECT_EQ(w.local->Tree(), want);
  EXPECT_EQ(w.remote->Tree(), want);
  EXPECT_EQ(w.local->Find("/N/R"), d);
  EXPECT_TRUE(w.idle());
}

// A folder moved out of a folder, then that folder deleted (a file manager's
// cut and paste followed by a delete), here or on the other device, to a
// name of its own or to its old folder's (mv D/F tmp; rm -r D; mv tmp D);
// the move fails for a while on its destination. The queue takes the
// delete first: it must never take the moved folder with it, however often
// the move fails, or the move would make the folder anew, empty, while its
// file was deleted on the service (or never came back here). Moved to its
// old folder's name, the move must not wait for ever for that folder, whose
// delete waits for the move.
TEST(FolderMovedOutThenItsFolderDeleted, NothingIsLostHoweverOftenTheMoveFails) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    bool here;
    int fails;
    std::string to;
    int asideFails = 0;  // of the old folder's move aside, moved to its name
  };
  std::vector<Case> cases;
  for (bool here : {true, false}) {
    for (int fails : {1, 2, 3}) {
      for (const char* to : {"F", "D"}) cases.push_back({here, fails, to});
    }
    // The old folder's move aside fails while the move itself would go.
    for (int fails : {0, 1}) cases.push_back({here, fails, "D", 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.here ? "moved here" : "moved on the other device") + " to " + c.to +
                 ", the move fails " + std::to_string(c.fails) + " times, its old folder's move aside " +
                 std::to_string(c.asideFails));
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    w.local->MoveToConflictNames();
    const std::string d = w.local->Mkdir(w.local->Root(), "D");
    const std::string f = w.local->Mkdir(d, "F");
    w.local->Write(f, "g.txt", "g");
    w.untilQuiet();
    ASSERT_EQ(w.remote->Tree(), (Tree{{"/D/", ""}, {"/D/F/", ""}, {"/D/F/g.txt", "g"}}));
    ASSERT_EQ(w.local->Tree(), w.remote->Tree());

    const err::Error unavailable = err::New("service unavailable");
    if (c.here) {
      w.remote->Fail("Move:" + w.remote->Find("/D/F"), 503, unavailable, c.fails);
      w.remote->Fail("Move:" + w.remote->Find("/D"), 503, unavailable, c.asideFails);
      w.local->Rename(f, w.local->Root(), c.to);
      w.local->Remove(d);
    } else {
      w.local->Fail("Move:" + f, 503, unavailable, c.fails);
      w.local->Fail("Move:" + d, 503, unavailable, c.asideFails);
      const std::string rd = w.remote->Find("/D");
      w.remote->Rename(w.remote->Find("/D/F"), w.remote->Root(), c.to);
      w.remote->Remove(rd);
    }
    w.untilQuiet();
    const Tree want = {{"/" + c.to + "/", ""}, {"/" + c.to + "/g.txt", "g"}};
    EXPECT_EQ(w.remote->Tree(), want);
    EXPECT_EQ(w.local->Tree(), want);
    EXPECT_TRUE(w.idle());
  }
}

// Both sides make a folder of one name at once, this side with a file in
// it; making it on the service fails for a moment, so the file waits for its
// folder, and the other direction pairs the two folders meanwhile. The run
// loop's end of a pass then drops the waiting file: it must come again, now
// that its folder is paired, and go up.
TEST(FolderMadeOnBothSides, AFileWaitingForItGoesUpOnceTheOtherDirectionPairsIt) {
  using Tree = std::map<std::string, std::string>;
  EchoWorld w;
  ASSERT_TRUE(w.ok());
  const std::string mine = w.local->Mkdir(w.local->Root(), "P");
  w.local->Write(mine, "a.txt", "a");
  const std::string theirs = w.remote->Mkdir(w.remote->Root(), "P");
  w.remote->Write(theirs, "r.txt", "r");
  w.remote->Fail("MkdirAll:P", 503, err::New("service unavailable"));
  w.round(*w.push);  // the mkdir fails; a.txt waits for its folder
  w.round(*w.pull);  // the folders are paired; r.txt comes down
  w.clock.Advance(kMaxRetryDelay);
  w.round(*w.push);  // the mkdir's retry finds the folder paired
  // The run loop's end of a pass with only waiting rows left.
  w.push->GetPullQ().SkipNaturalErrors(kModePush);
  w.untilQuiet();
  const Tree want = {{"/P/", ""}, {"/P/a.txt", "a"}, {"/P/r.txt", "r"}};
  EXPECT_EQ(w.remote->Tree(), want);
  EXPECT_EQ(w.local->Tree(), want);
  EXPECT_TRUE(w.idle());
}

// A folder deleted here whose twin on the service holds entries this side
// never takes (a folder of the other device under a name the ignore rule
// keeps out here): the service refuses the folder's delete for as long as
// they are there, and nothing of them ever comes down. The delete of what
// was synced goes; the folder stays there with the other device's entries
// and comes back here, empty, instead of the delete being tried for ever.
TEST(FolderDeletedHere, HoldingEntriesKeptOutHereItStaysAndComesBack) {
  using Tree = std::map<std::string, std::string>;
  EchoWorld w;
  ASSERT_TRUE(w.ok());
  w.local->Fail("MkdirAll:x.tmp", kCodeBadData, EIgnoredName(), -1);
  const std::string d = w.local->Mkdir(w.local->Root(), "D");
  w.local->Write(d, "f.txt", "f");
  w.untilQuiet();
  const std::string x = w.remote->Mkdir(w.remote->Find("/D"), "x.tmp");
  w.remote->Write(x, "g.txt", "g");
  w.round(*w.pull);
  w.pull->GetPullQ().SkipNaturalErrors(kModePull);
  ASSERT_EQ(w.local->Tree(), (Tree{{"/D/", ""}, {"/D/f.txt", "f"}}));

  w.local->Remove(d);
  w.untilQuiet();
  EXPECT_EQ(w.remote->Tree(), (Tree{{"/D/", ""}, {"/D/x.tmp/", ""}, {"/D/x.tmp/g.txt", "g"}}));
  EXPECT_EQ(w.local->Tree(), (Tree{{"/D/", ""}}));
  EXPECT_TRUE(w.idle());
}

// A folder wrapped into a new folder of its own name (mv A tmp; mkdir A;
// mv tmp A/inner), here or on the other device, the new folder directly
// holding the old one or a few folders above it; the old folder's moves on
// the destination (its move aside, its move in) may fail for a while. The
// new folder's name is still the old folder's on the other side, and the
// old folder's move waits for the new folder: the two must not wait for
// each other for ever.
TEST(FolderWrappedIntoANewFolderOfItsName, BothSidesEndAlike) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    bool here;
    int depth;  // folders between the new folder and the old one
    int fails;  // of the old folder's moves on the destination
  };
  std::vector<Case> cases;
  for (bool here : {true, false}) {
    for (int depth : {0, 2}) {
      for (int fails : {0, 2}) cases.push_back({here, depth, fails});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.here ? "wrapped here" : "wrapped on the other device") + ", " +
                 std::to_string(c.depth) + " folders between, its moves fail " + std::to_string(c.fails) + " times");
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    MemSide& side = c.here ? static_cast<MemSide&>(*w.local) : *w.remote;
    MemSide& dest = c.here ? static_cast<MemSide&>(*w.remote) : *w.local;
    const std::string a = side.Mkdir(side.Root(), "A");
    side.Write(a, "f.txt", "f");
    w.untilQuiet();
    ASSERT_EQ(w.remote->Tree(), (Tree{{"/A/", ""}, {"/A/f.txt", "f"}}));
    ASSERT_EQ(w.local->Tree(), w.remote->Tree());

    if (c.fails > 0) dest.Fail("Move:" + dest.Find("/A"), 503, err::New("service unavailable"), c.fails);
    side.Rename(a, side.Root(), "tmp");
    std::string parent = side.Mkdir(side.Root(), "A");
    Tree want = {{"/A/", ""}};
    std::string path = "/A";
    for (int i = 0; i < c.depth; i++) {
      const std::string name = "B" + std::to_string(i);
      parent = side.Mkdir(parent, name);
      path += "/" + name;
      want[path + "/"] = "";
    }
    side.Rename(a, parent, "inner");
    want[path + "/inner/"] = "";
    want[path + "/inner/f.txt"] = "f";
    w.untilQuiet();
    EXPECT_EQ(w.remote->Tree(), want);
    EXPECT_EQ(w.local->Tree(), want);
    EXPECT_TRUE(w.idle());
  }
}

// A folder wrapped into a new folder of its own name (mv A tmp; mkdir A;
// mv tmp A/inner, the new folder directly holding the old one or a few
// folders above it), here or on the other device, and at once a file moved
// out of the old folder into the new one and the old folder deleted; or a
// wrapped folder unwrapped again (mv A/inner tmp; rm -r A; mv tmp A). The
// destination's moves, the new folder's making and the delete may fail for a
// while. The new folder's making waits for its name, which the old folder
// holds there; the old folder's delete waits for the file's move out of it;
// the file's move waits for the new folder. No file may be lost, and the
// three must not wait for each other for ever.
TEST(FolderWrappedIntoANewFolderOfItsName, ThenEmptiedAndDeletedOrUnwrappedBothSidesEndAlike) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    bool here;
    int depth;  // folders between the new folder and the old one
    bool unwrap;
    int fails;  // of the moves, the new folder's making and the delete
  };
  std::vector<Case> cases;
  for (bool here : {true, false}) {
    for (int depth : {0, 2}) {
      for (bool unwrap : {false, true}) {
        for (int fails : {0, 1, 3}) cases.push_back({here, depth, unwrap, fails});
      }
    }
  }
  const err::Error unavailable = err::New("service unavailable");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.here ? "here" : "on the other device") + ", " + std::to_string(c.depth) +
                 " folders between, " + (c.unwrap ? "unwrapped" : "emptied and deleted") + ", failing " +
                 std::to_string(c.fails) + " times");
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    w.local->MoveToConflictNames();
    MemSide& side = c.here ? static_cast<MemSide&>(*w.local) : *w.remote;
    MemSide& dest = c.here ? static_cast<MemSide&>(*w.remote) : *w.local;
    const std::string a = side.Mkdir(side.Root(), "A");
    const std::string f = side.Write(a, "f.txt", "f");
    side.Write(a, "h.txt", "h");
    w.untilQuiet();
    ASSERT_EQ(w.remote->Tree(), (Tree{{"/A/", ""}, {"/A/f.txt", "f"}, {"/A/h.txt", "h"}}));
    ASSERT_EQ(w.local->Tree(), w.remote->Tree());

    auto wrap = [&] {
      side.Rename(a, side.Root(), "tmp");
      std::string parent = side.Mkdir(side.Root(), "A");
      const std::string made = parent;
      std::string path = "/A";
      for (int i = 0; i < c.depth; i++) {
        parent = side.Mkdir(parent, "B" + std::to_string(i));
        path += "/B" + std::to_string(i);
      }
      side.Rename(a, parent, "inner");
      return std::make_tuple(made, parent, path);
    };
    // The destination's entries at these paths.
    auto failing = [&](const std::vector<std::string>& paths) {
      if (c.fails == 0) return;
      dest.Fail("MkdirAll:A", 503, unavailable, c.fails);
      for (const std::string& p : paths) {
        const std::string id = dest.Find(p);
        ASSERT_FALSE(id.empty()) << p;
        dest.Fail("Move:" + id, 503, unavailable, c.fails);
        dest.Fail("Delete:" + id, 503, unavailable, c.fails);
      }
    };
    Tree want;
    if (c.unwrap) {
      auto [made, parent, path] = wrap();
      w.untilQuiet();
      ASSERT_EQ(w.local->Tree(), w.remote->Tree());
      failing({"/A", path + "/inner"});
      side.Rename(a, side.Root(), "tmp");
      side.Remove(made);
      side.Rename(a, side.Root(), "A");
      want = {{"/A/", ""}, {"/A/f.txt", "f"}, {"/A/h.txt", "h"}};
    } else {
      failing({"/A", "/A/f.txt"});
      auto [made, parent, path] = wrap();
      side.Rename(f, parent, "f.txt");
      side.Remove(a);
      want = {{"/A/", ""}, {path + "/f.txt", "f"}};
      for (std::string p = path; p != "/A"; p = p.substr(0, p.rfind('/'))) want[p + "/"] = "";
    }
    w.untilQuiet();
    EXPECT_EQ(w.remote->Tree(), want);
    EXPECT_EQ(w.local->Tree(), want);
    EXPECT_TRUE(w.idle());
  }
}

// A folder holding a folder unwrapped (mv A/inner tmp; rm -r A; mv tmp A)
// and wrapped again at once (mv A tmp; mkdir A [mkdir A/B];
// mv tmp A[/B]/inner), here or on the other device, while the destination's
// side renames the old folder away from the name. The destination makes the
// new folder at the free name at once, but the base table still gives the
// name to the old folder, whose delete waits for the inner folder's move out
// of it, the move waits for the new folder, and the new folder for the name.
// No file may be lost, and the three must not wait for each other for ever.
TEST(FolderWrappedIntoANewFolderOfItsName, AfterAnUnwrapWhileTheOtherSideRenamesTheOldFolderBothSidesEndAlike) {
  using Tree = std::map<std::string, std::string>;
  for (bool here : {true, false}) {
    for (int depth : {0, 1}) {  // folders between the new folder and the old inner one
      for (int fails : {0, 2}) {  // of the inner folder's move on the destination
        SCOPED_TRACE(std::string(here ? "here" : "on the other device") + ", " + std::to_string(depth) +
                     " folders between, its move failing " + std::to_string(fails) + " times");
        EchoWorld w;
        ASSERT_TRUE(w.ok());
        w.local->MoveToConflictNames();
        MemSide& side = here ? static_cast<MemSide&>(*w.local) : *w.remote;
        MemSide& dest = here ? static_cast<MemSide&>(*w.remote) : *w.local;
        const std::string a = side.Mkdir(side.Root(), "A");
        side.Write(a, "h.txt", "h");
        const std::string inner = side.Mkdir(a, "inner");
        side.Write(inner, "f.txt", "f");
        w.untilQuiet();
        ASSERT_EQ(w.remote->Tree(), (Tree{{"/A/", ""}, {"/A/h.txt", "h"}, {"/A/inner/", ""}, {"/A/inner/f.txt", "f"}}));
        ASSERT_EQ(w.local->Tree(), w.remote->Tree());

        if (fails > 0) dest.Fail("Move:" + dest.Find("/A/inner"), 503, err::New("service unavailable"), fails);
        side.Rename(inner, side.Root(), "tmp");
        side.Remove(a);
        side.Rename(inner, side.Root(), "A");
        side.Rename(inner, side.Root(), "tmp");
        std::string parent = side.Mkdir(side.Root(), "A");
        Tree want = {{"/A/", ""}};
        std::string path = "/A";
        for (int i = 0; i < depth; i++) {
          parent = side.Mkdir(parent, "B" + std::to_string(i));
          path += "/B" + std::to_string(i);
          want[path + "/"] = "";
        }
        side.Rename(inner, parent, "inner");
        want[path + "/inner/"] = "";
        want[path + "/inner/f.txt"] = "f";
        dest.Rename(dest.Find("/A"), dest.Root(), "R");
        w.untilQuiet();
        EXPECT_EQ(w.remote->Tree(), want);
        EXPECT_EQ(w.local->Tree(), want);
        EXPECT_TRUE(w.idle());
      }
    }
  }
}

// A folder and a folder below it swap places, here or on the other device:
// the inner one takes the outer one's name and the outer one moves into it
// (mv A/B t; mv A t/A; mv t A), as the start-up scan reads a wrapped folder
// whose new folder took the identity of a deleted one below it. On the
// destination the outer folder's move is circular until the inner one has
// left it, and the inner one's move waits for the name the outer one holds:
// the two must not wait for each other for ever.
TEST(FolderAndAFolderBelowItSwapPlaces, BothSidesEndAlike) {
  using Tree = std::map<std::string, std::string>;
  for (bool here : {true, false}) {
    for (int depth : {0, 1}) {  // folders between the two
      SCOPED_TRACE(std::string(here ? "here" : "on the other device") + ", " + std::to_string(depth) +
                   " folders between");
      EchoWorld w;
      ASSERT_TRUE(w.ok());
      w.local->MoveToConflictNames();
      MemSide& side = here ? static_cast<MemSide&>(*w.local) : *w.remote;
      const std::string a = side.Mkdir(side.Root(), "A");
      side.Write(a, "a.txt", "a");
      std::string parent = a;
      for (int i = 0; i < depth; i++) parent = side.Mkdir(parent, "x" + std::to_string(i));
      const std::string b = side.Mkdir(parent, "B");
      side.Write(b, "b.txt", "b");
      w.untilQuiet();
      ASSERT_EQ(w.local->Tree(), w.remote->Tree());

      side.Rename(b, side.Root(), "t");
      side.Rename(a, b, "A");
      side.Rename(b, side.Root(), "A");
      Tree want = {{"/A/", ""}, {"/A/b.txt", "b"}, {"/A/A/", ""}, {"/A/A/a.txt", "a"}};
      for (int i = 0; i < depth; i++) want["/A/A/x" + std::to_string(i) + "/"] = "";
      w.untilQuiet();
      EXPECT_EQ(w.remote->Tree(), want);
      EXPECT_EQ(w.local->Tree(), want);
      EXPECT_TRUE(w.idle());
    }
  }
}

// A folder wrapped here into a new folder of its name (mv sub t; mkdir sub;
// mv t sub/Docs) while the other device renames it, to a name differing only
// in letter case or to another one; the service refuses the new folder's
// making for a while. The old folder's move into the new folder waits for
// it, parked; the pull side's rename then takes the old folder out of the
// new one here, and this side lists that newer change of it. The new
// folder's making waits for the old folder's change, which holds the name
// (letters' case aside) in the base table: that change must be tried, not
// left parked behind the move it replaced.
TEST(FolderWrappedHereWhileRenamedThere, BothSidesEndAlike) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    const char* name;  // the other device's new name of the folder
    int fails;         // of the new folder's making on the service
  };
  const Case cases[] = {{"Sub", 1}, {"Sub", 4}, {"Other", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("renamed there to ") + c.name + ", the new folder's making failing " +
                 std::to_string(c.fails) + " times");
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    const std::string sub = w.local->Mkdir(w.local->Root(), "sub");
    w.local->Write(sub, "a.txt", "a");
    w.untilQuiet();
    ASSERT_EQ(w.remote->Tree(), (Tree{{"/sub/", ""}, {"/sub/a.txt", "a"}}));
    ASSERT_EQ(w.local->Tree(), w.remote->Tree());

    w.remote->Fail("MkdirAll:sub", 503, err::New("service unavailable"), c.fails);
    w.local->Rename(sub, w.local->Root(), "deep");
    const std::string made = w.local->Mkdir(w.local->Root(), "sub");
    w.local->Rename(sub, made, "Docs");
    EchoWorld::round(*w.push);  // the new folder waits, the old one's move parks for it
    const std::string rid = w.remote->Find("/sub");
    w.remote->Rename(rid, w.remote->Root(), c.name);
    w.untilQuiet();
    // The other device's rename came down first and took the old folder out
    // of the new one: it stays renamed, and the new folder stays empty.
    const std::string renamed = std::string("/") + c.name;
    const Tree want = {{renamed + "/", ""}, {renamed + "/a.txt", "a"}, {"/sub/", ""}};
    EXPECT_EQ(w.remote->Tree(), want);
    EXPECT_EQ(w.local->Tree(), want);
    EXPECT_EQ(w.remote->Find(renamed), rid);
    EXPECT_TRUE(w.idle());
  }
}

// A folder made here while the other device moves one of its folders onto
// that name (and deletes the folder it came from). The folder moved here
// takes a conflict name of its own, as a local folder does when the name is
// taken, and the base table learns of that name only once this side lists
// it. The new folder's making, tried again before that, must not give up
// for the old row at its name: it would stay here only.
TEST(FolderMadeHere, WhileTheOtherDeviceMovesAFolderOntoItsNameBothEndAlike) {
  using Tree = std::map<std::string, std::string>;
  EchoWorld w;
  ASSERT_TRUE(w.ok());
  w.local->MoveToConflictNames();
  const std::string d = w.local->Mkdir(w.local->Root(), "D");
  w.local->Write(w.local->Mkdir(w.local->Mkdir(d, "sub"), "x"), "f.txt", "f");
  w.untilQuiet();
  ASSERT_EQ(w.remote->Tree(), (Tree{{"/D/", ""}, {"/D/sub/", ""}, {"/D/sub/x/", ""}, {"/D/sub/x/f.txt", "f"}}));

  const std::string rsub = w.remote->Find("/D/sub");
  w.remote->Rename(w.remote->Find("/D/sub/x"), w.remote->Find("/D"), "x");
  w.remote->Remove(rsub);
  w.local->Write(w.local->Mkdir(d, "x"), "g.txt", "g");
  w.round(*w.push);  // the service holds the moved folder at the name: retried
  w.round(*w.pull);  // the moved folder comes here under a conflict name
  w.clock.Advance(kMaxRetryDelay);
  auto [n, e] = w.push->Exec();  // tried again before that name is listed here
  EXPECT_FALSE(e) << e;
  EchoWorld::settle(*w.push);
  w.untilQuiet();
  const Tree local = w.local->Tree();
  EXPECT_EQ(local, w.remote->Tree());
  EXPECT_EQ(local.count("/D/x/g.txt"), 1u);
  int f = 0;
  for (const auto& [path, data] : local) f += data == "f";
  EXPECT_EQ(f, 1);
  EXPECT_TRUE(w.idle());
}

// The other device makes a folder that this side gives up (its name kept out
// here by the ignore rule, or refused), puts entries in it, and renames it
// later to a name this side takes. Its entries, parked for want of the
// folder and dropped once nothing else was left, must come down with it:
// the service lists them no more. A synced folder renamed there to a name
// kept out here leaves this side (see SyncedEntryRenamedThereOutOfView); to
// a name refused for another reason it stays where it is here, paired. Either
// way a later rename there to an acceptable name brings it back whole.
TEST(GivenUpFolder, ItsEntriesComeDownOnceARenameMakesItAcceptable) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    err::Error refusal;
  };
  const Case cases[] = {{"a name kept out by the ignore rule", EIgnoredName()},
                        {"a name refused as bad data", err::New("bad data")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    w.local->Fail("MkdirAll:x.tmp", kCodeBadData, c.refusal, -1);
    const std::string x = w.remote->Mkdir(w.remote->Root(), "x.tmp");
    w.remote->Write(x, "f.txt", "f");
    w.remote->Write(w.remote->Mkdir(x, "sub"), "g.txt", "g");
    w.round(*w.pull);
    // The run loop's end of a pass with only parked rows left.
    w.pull->GetPullQ().SkipNaturalErrors(kModePull);
    ASSERT_TRUE(w.idle());
    ASSERT_TRUE(w.local->Tree().empty());

    w.remote->Rename(x, w.remote->Root(), "x");
    w.round(*w.pull);
    w.untilIdle();
    const Tree want = {{"/x/", ""}, {"/x/f.txt", "f"}, {"/x/sub/", ""}, {"/x/sub/g.txt", "g"}};
    EXPECT_EQ(w.local->Tree(), want);
    EXPECT_EQ(w.remote->Tree(), want);
    EXPECT_TRUE(w.idle());

    // The reverse: renamed there to a refused name, then to another name.
    w.local->Fail("Move:" + w.local->Find("/x"), kCodeBadData, c.refusal);
    w.remote->Rename(x, w.remote->Root(), "x.tmp");
    w.round(*w.pull);
    w.untilIdle();
    EXPECT_EQ(w.local->Tree(), c.refusal == EIgnoredName() ? Tree{} : want);
    EXPECT_TRUE(w.idle());
    w.remote->Rename(x, w.remote->Root(), "y");
    w.round(*w.pull);
    w.untilIdle();
    const Tree moved = {{"/y/", ""}, {"/y/f.txt", "f"}, {"/y/sub/", ""}, {"/y/sub/g.txt", "g"}};
    EXPECT_EQ(w.local->Tree(), moved);
    EXPECT_EQ(w.remote->Tree(), moved);
    EXPECT_TRUE(w.idle());
  }
}

// The other device renames a synced folder or file to a name the ignore rule
// keeps out here, or moves it into a folder under such a name. As when the
// user renames it here to such a name, it leaves this side: the service
// keeps it, with everything in it, under the new name.
// A folder holding an entry made here and not sent yet stays here with it,
// as one the other device deletes does, and is made again there under its
// name: the entry never goes into the renamed folder. An upload already on
// its way into the folder when the rename is taken in lands there, and is
// sent again into the folder made again: it never reads as synced where the
// service does not have it. The old
// name is then free here for what the other device makes there again, and a
// later rename there into view brings the entry back whole, though the
// service lists only the renamed entry then. A change the other device made
// inside the folder before renaming it, come down into the kept folder while
// the service failed to make it again, is not undone by that rename into
// view.
TEST(SyncedEntryRenamedThereOutOfView, LeavesThisSideAndComesBackWhole) {
  using Tree = std::map<std::string, std::string>;
  auto keptOut = [](const std::string& name) { return name.size() > 4 && name.substr(name.size() - 4) == ".bak"; };
  // The tree without what lies under a name kept out.
  auto visible = [&](const Tree& t) {
    Tree v;
    for (const auto& [path, data] : t) {
      bool out = false;
      for (size_t b = 1, e; b < path.size() && !out; b = e + 1) {
        e = path.find('/', b);
        if (e == std::string::npos) e = path.size();
        out = keptOut(path.substr(b, e - b));
      }
      if (!out) v[path] = data;
    }
    return v;
  };
  struct Case {
    const char* name;
    bool file;        // a file renamed, else the folder D
    bool madeHere;    // a file made here in D/sub, its upload failing twice
    bool inFlight;    // a file made here in D/sub, its upload in flight while the rename is taken in
    bool nameAgain;   // the other device makes D again after the rename
    bool into;        // D moved into a new folder x.bak instead
    Tree out;         // the service once the rename has been taken in
    bool inside = false;  // the other device renames D/f.txt first, and D is made again there only at the third try
  };
  const Case cases[] = {
      {"a folder", false, false, false, false, false,
       {{"/D.bak/", ""}, {"/D.bak/f.txt", "f"}, {"/D.bak/sub/", ""}, {"/D.bak/sub/g.txt", "g"}, {"/h.txt", "h"}}},
      {"a file", true, false, false, false, false,
       {{"/D/", ""}, {"/D/f.txt", "f"}, {"/D/sub/", ""}, {"/D/sub/g.txt", "g"}, {"/h.txt.bak", "h"}}},
      {"a folder holding a file made here a level down, not sent yet", false, true, false, false, false,
       {{"/D/", ""},
        {"/D/sub/", ""},
        {"/D/sub/n.txt", "n"},
        {"/D.bak/", ""},
        {"/D.bak/f.txt", "f"},
        {"/D.bak/sub/", ""},
        {"/D.bak/sub/g.txt", "g"},
        {"/h.txt", "h"}}},
      {"a folder holding a file made here a level down, its upload in flight", false, false, true, false, false,
       {{"/D/", ""},
        {"/D/sub/", ""},
        {"/D/sub/n.txt", "n"},
        {"/D.bak/", ""},
        {"/D.bak/f.txt", "f"},
        {"/D.bak/sub/", ""},
        {"/D.bak/sub/g.txt", "g"},
        {"/D.bak/sub/n.txt", "n"},
        {"/h.txt", "h"}}},
      {"a folder whose name the other device makes again", false, false, false, true, false,
       {{"/D/", ""},
        {"/D/new.txt", "new"},
        {"/D.bak/", ""},
        {"/D.bak/f.txt", "f"},
        {"/D.bak/sub/", ""},
        {"/D.bak/sub/g.txt", "g"},
        {"/h.txt", "h"}}},
      {"a folder moved into a new folder under a name kept out", false, false, false, false, true,
       {{"/x.bak/", ""},
        {"/x.bak/D/", ""},
        {"/x.bak/D/f.txt", "f"},
        {"/x.bak/D/sub/", ""},
        {"/x.bak/D/sub/g.txt", "g"},
        {"/h.txt", "h"}}},
      {"a folder holding a file made here, a file in it renamed there first", false, true, false, false, false,
       {{"/D/", ""},
        {"/D/sub/", ""},
        {"/D/sub/n.txt", "n"},
        {"/D.bak/", ""},
        {"/D.bak/f2.txt", "f"},
        {"/D.bak/sub/", ""},
        {"/D.bak/sub/g.txt", "g"},
        {"/h.txt", "h"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate uploading;  // outlives the syncers' workers
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    w.local->KeepOut(keptOut);
    const std::string d = w.remote->Mkdir(w.remote->Root(), "D");
    w.remote->Write(d, "f.txt", "f");
    w.remote->Write(w.remote->Mkdir(d, "sub"), "g.txt", "g");
    const std::string h = w.remote->Write(w.remote->Root(), "h.txt", "h");
    w.untilQuiet();
    ASSERT_EQ(w.local->Tree(), w.remote->Tree());

    std::string renamed = c.file ? h : d;
    if (c.madeHere) {
      w.local->Write(w.local->Find("/D/sub"), "n.txt", "n");
      w.remote->Fail("Mkfile:n.txt", 503, err::New("service unavailable"), 2);
    }
    if (c.inFlight) {
      w.local->Write(w.local->Find("/D/sub"), "n.txt", "n");
      w.remote->Hold("n.txt", &uploading);
      auto [n, e] = w.push->RunOneRound();
      EXPECT_FALSE(e) << e;
      const bool held = Eventually([&] { return uploading.Waiting() == 1; });
      if (!held) uploading.Open();
      ASSERT_TRUE(held);
    }
    if (c.inside) {
      w.remote->Rename(w.remote->Find("/D/f.txt"), d, "f2.txt");
      w.remote->Fail("MkdirAll:D", 503, err::New("service unavailable"), 2);
    }
    if (c.into) {
      renamed = w.remote->Mkdir(w.remote->Root(), "x.bak");
      w.remote->Rename(d, renamed, "D");
    } else {
      w.remote->Rename(renamed, w.remote->Root(), c.file ? "h.txt.bak" : "D.bak");
    }
    if (c.nameAgain) w.remote->Write(w.remote->Mkdir(w.remote->Root(), "D"), "new.txt", "new");
    w.round(*w.pull);  // before the push side sends anything made here
    if (c.inFlight) {
      uploading.Open();
      w.settle(*w.push);
    }
    w.untilQuiet();
    // The run loop's end of a pass with only parked rows left.
    w.pull->SkipParked();
    w.untilQuiet();
    EXPECT_EQ(w.remote->Tree(), c.out);
    EXPECT_EQ(w.local->Tree(), visible(c.out));
    EXPECT_TRUE(w.idle());

    // Renamed into view again: it comes down with everything in it.
    w.remote->Rename(renamed, w.remote->Root(), c.file ? "h2.txt" : "E");
    w.untilQuiet();
    Tree back;
    for (const auto& [path, data] : c.out) {
      std::string p = path;
      if (p.rfind("/D.bak/", 0) == 0 || p.rfind("/x.bak/", 0) == 0) p = "/E/" + p.substr(7);
      if (p == "/h.txt.bak") p = "/h2.txt";
      back[p] = data;
    }
    EXPECT_EQ(w.remote->Tree(), back);
    EXPECT_EQ(w.local->Tree(), back);
    EXPECT_TRUE(w.idle());
  }
}

// A synced file is renamed here while the service fails its moves, and a new
// file takes the old name here: in another letter case (a rename of the case
// only, seen after a restart as a new file beside the old one, which was set
// aside) or as it was. The new file's upload is recorded while the old file's
// move still waits, the base table still giving the old file the name, and
// the service giving back the old file's entry for one of the same content
// (it takes names without regard to case) or refusing the name for another.
// The new file must wait for that move however often it fails: given up, it
// would stay here only. Nor may it take the old file's entry there.
TEST(NewFileAtTheNameOfAFileMovedAway, WaitsForTheMoveHoweverOftenItFails) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    const char* data;
    int fails;
  };
  const Case cases[] = {{"A.txt", "old", 1}, {"A.txt", "old", 3}, {"a.txt", "old", 2},
                        {"A.txt", "new", 2}, {"a.txt", "new", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with " + c.data + " content, the move failing " +
                 std::to_string(c.fails) + " times");
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    w.remote->NamesWithoutCase();
    const std::string old = w.local->Write(w.local->Root(), "a.txt", "old");
    w.untilQuiet();
    ASSERT_EQ(w.remote->Tree(), (Tree{{"/a.txt", "old"}}));
    const std::string rid = w.remote->Find("/a.txt");

    w.remote->Fail("Move:" + rid, 503, err::New("service unavailable"), c.fails);
    w.local->Rename(old, w.local->Root(), "a (1).txt");
    w.local->Write(w.local->Root(), c.name, c.data);
    w.untilQuiet();
    const Tree want = {{"/a (1).txt", "old"}, {std::string("/") + c.name, c.data}};
    EXPECT_EQ(w.remote->Tree(), want);
    EXPECT_EQ(w.local->Tree(), want);
    EXPECT_EQ(w.remote->Find("/a (1).txt"), rid);
    EXPECT_TRUE(w.idle());
  }
}

// Both sides restructure one folder at once, each in one of four ways:
// unwrap the folder it holds (mv A/inner t; rm -r A; mv t A), move that
// folder out (to the root, or to another folder) and delete A, or wrap A
// into a new folder of its name (mv A t; mkdir A; mv t A/A). The moves of A
// and of the inner folder may fail for a while on both destinations, and
// the push side may go a few rounds ahead. Whatever either side makes of
// the inner folder, its file must stay, and both sides must end alike.
TEST(FolderRestructuredOnBothSides, NothingIsLostAndBothSidesEndAlike) {
  using Tree = std::map<std::string, std::string>;
  enum Half { kUnwrap, kMoveOut, kMoveOutElsewhere, kWrap };
  const char* names[] = {"unwraps", "moves out and deletes", "moves out elsewhere and deletes", "wraps"};
  struct Case {
    Half here, there;
    int fails;      // of the moves of A and of the inner folder, both sides
    int pushFirst;  // rounds of the push side before both take turns
  };
  std::vector<Case> cases;
  for (Half here : {kUnwrap, kMoveOut, kMoveOutElsewhere, kWrap}) {
    for (Half there : {kUnwrap, kMoveOut, kMoveOutElsewhere, kWrap}) {
      for (int fails : {0, 2}) {
        for (int pushFirst : {0, 1, 2}) cases.push_back({here, there, fails, pushFirst});
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("here ") + names[c.here] + ", there " + names[c.there] + ", failing " +
                 std::to_string(c.fails) + " times, " + std::to_string(c.pushFirst) + " push rounds first");
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    w.local->MoveToConflictNames();
    const std::string a = w.local->Mkdir(w.local->Root(), "A");
    w.local->Write(a, "g.txt", "g");
    w.local->Write(w.local->Mkdir(a, "inner"), "f.txt", "f");
    w.local->Mkdir(w.local->Root(), "O");
    w.untilQuiet();
    ASSERT_EQ(w.remote->Tree(),
              (Tree{{"/A/", ""}, {"/A/g.txt", "g"}, {"/A/inner/", ""}, {"/A/inner/f.txt", "f"}, {"/O/", ""}}));
    ASSERT_EQ(w.local->Tree(), w.remote->Tree());

    const err::Error unavailable = err::New("service unavailable");
    for (MemSide* side : {static_cast<MemSide*>(w.local.get()), static_cast<MemSide*>(w.remote.get())}) {
      if (c.fails == 0) break;
      side->Fail("Move:" + side->Find("/A/inner"), 503, unavailable, c.fails);
      side->Fail("Move:" + side->Find("/A"), 503, unavailable, c.fails);
    }
    for (MemSide* side : {static_cast<MemSide*>(w.local.get()), static_cast<MemSide*>(w.remote.get())}) {
      const Half half = side == w.local.get() ? c.here : c.there;
      const std::string sa = side->Find("/A"), in = side->Find("/A/inner");
      switch (half) {
        case kUnwrap:
          side->Rename(in, side->Root(), "t");
          side->Remove(sa);
          side->Rename(in, side->Root(), "A");
          break;
        case kMoveOut:
          side->Rename(in, side->Root(), "inner");
          side->Remove(sa);
          break;
        case kMoveOutElsewhere:
          side->Rename(in, side->Find("/O"), "inner");
          side->Remove(sa);
          break;
        case kWrap:
          side->Rename(sa, side->Root(), "t");
          side->Rename(sa, side->Mkdir(side->Root(), "A"), "A");
          break;
      }
    }
    for (int i = 0; i < c.pushFirst; i++) {
      w.clock.Advance(kMaxRetryDelay);
      w.round(*w.push);
    }
    w.untilQuiet();
    const Tree local = w.local->Tree();
    EXPECT_EQ(w.remote->Tree(), local);
    int kept = 0;
    for (const auto& [path, data] : local) {
      kept += path.size() >= 6 && path.compare(path.size() - 6, 6, "/f.txt") == 0 && data == "f";
    }
    EXPECT_EQ(kept, 1) << "the inner folder's file";
    EXPECT_TRUE(w.idle());
  }
}

// One side renames an entry away from its name and moves another entry
// onto that name out of a folder, then deletes the folder (mv b c; mv D/b b;
// rm -r D), or swaps two names; the destination (a local folder gives a
// taken name's mover a conflict name) may fail the first move for a while.
// The moved entry must never stay recorded in its old folder, whose delete
// would take it, and both sides must end alike.
TEST(NameFreedByARename, TheEntryMovedOntoItIsNeverLost) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    bool here;
    bool folder;  // the entries are folders holding a file
    bool swap;    // the two names are swapped, no folder deleted
    int fails;    // of the rename away on the destination
  };
  std::vector<Case> cases;
  for (bool here : {true, false}) {
    for (bool folder : {false, true}) {
      for (bool swap : {false, true}) {
        for (int fails : {0, 2}) cases.push_back({here, folder, swap, fails});
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.here ? "here" : "on the other device") + (c.folder ? ", folders" : ", files") +
                 (c.swap ? ", swapped" : ", moved out") + ", the rename away fails " + std::to_string(c.fails) +
                 " times");
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    w.local->MoveToConflictNames();
    MemSide& side = c.here ? static_cast<MemSide&>(*w.local) : *w.remote;
    MemSide& dest = c.here ? static_cast<MemSide&>(*w.remote) : *w.local;
    auto make = [&](const std::string& pid, const std::string& name, const std::string& data) {
      if (!c.folder) return side.Write(pid, name, data);
      const std::string f = side.Mkdir(pid, name);
      side.Write(f, "in", data);
      return f;
    };
    const std::string d = side.Mkdir(side.Root(), "D");
    const std::string old = make(side.Root(), "b", "old");
    const std::string moved = make(c.swap ? side.Root() : d, c.swap ? "c" : "b", "moved");
    w.untilQuiet();
    ASSERT_EQ(w.local->Tree(), w.remote->Tree());

    if (c.fails > 0) dest.Fail("Move:" + dest.Find("/b"), 503, err::New("service unavailable"), c.fails);
    side.Rename(old, side.Root(), c.swap ? "t" : "c");
    side.Rename(moved, side.Root(), "b");
    if (c.swap) {
      side.Rename(old, side.Root(), "c");
    } else {
      side.Remove(d);
    }
    w.untilQuiet();
    Tree want;
    if (c.swap) want["/D/"] = "";
    if (c.folder) {
      want.insert({{"/b/", ""}, {"/b/in", "moved"}, {"/c/", ""}, {"/c/in", "old"}});
    } else {
      want.insert({{"/b", "moved"}, {"/c", "old"}});
    }
    EXPECT_EQ(w.remote->Tree(), want);
    EXPECT_EQ(w.local->Tree(), want);
    EXPECT_TRUE(w.idle());
  }
}

// The other device renames a synced file onto a name that a new file takes
// here, with the same content; the service gives back that file's entry for
// the new one, which the base table pairs with the file's old name here. The
// new file must wait for the rename, queued for this side (and failing here
// for a while), never be given up: the rename takes a conflict name here,
// its move follows there, and the new file goes up after it.
TEST(NewFileAtTheNameOfAFileMovedAway, WaitsForTheOtherDevicesRenameOntoIt) {
  for (int fails : {0, 2}) {
    SCOPED_TRACE("the local move failing " + std::to_string(fails) + " times");
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    w.remote->NamesWithoutCase();
    w.local->MoveToConflictNames();
    const std::string old = w.local->Write(w.local->Root(), "b.txt", "same");
    w.untilQuiet();
    const std::string rid = w.remote->Find("/b.txt");
    ASSERT_FALSE(rid.empty());

    if (fails > 0) w.local->Fail("Move:" + old, 503, err::New("busy"), fails);
    w.remote->Rename(rid, w.remote->Root(), "A.txt");
    w.local->Write(w.local->Root(), "A.txt", "same");
    EXPECT_FALSE(w.pull->Pull());  // the rename is queued here first
    w.round(*w.push);
    w.untilQuiet();
    EXPECT_EQ(w.remote->Tree().size(), 2u);
    EXPECT_EQ(w.remote->Tree(), w.local->Tree());
    EXPECT_TRUE(w.idle());
  }
}

// One side moves a folder X out of its folder D and deletes D; the other
// unwraps X at once (mv D/X/in t; rm -r D/X; mv t D/X). The moved folder is
// gone on the other side, and the name of X in D is the unwrapped
// folder's: both sides must end alike, with the unwrapped folder's file.
TEST(FolderMovedOutWhileUnwrappedThere, BothSidesEndAlike) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    bool here;      // the move out is made here
    int pushFirst;  // rounds of the push side before both take turns
  };
  std::vector<Case> cases;
  for (bool here : {true, false}) {
    for (int pushFirst : {0, 1, 2}) cases.push_back({here, pushFirst});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.here ? "moved out here" : "moved out on the other device") + ", " +
                 std::to_string(c.pushFirst) + " push rounds first");
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    w.local->MoveToConflictNames();
    const std::string d = w.local->Mkdir(w.local->Root(), "D");
    const std::string x = w.local->Mkdir(d, "X");
    w.local->Write(w.local->Mkdir(x, "in"), "f.txt", "f");
    w.untilQuiet();
    ASSERT_EQ(w.remote->Tree(), (Tree{{"/D/", ""}, {"/D/X/", ""}, {"/D/X/in/", ""}, {"/D/X/in/f.txt", "f"}}));
    ASSERT_EQ(w.local->Tree(), w.remote->Tree());

    MemSide& mover = c.here ? static_cast<MemSide&>(*w.local) : *w.remote;
    MemSide& unwrapper = c.here ? static_cast<MemSide&>(*w.remote) : *w.local;
    const std::string md = mover.Find("/D"), mx = mover.Find("/D/X");
    mover.Rename(mx, mover.Root(), "Y");
    mover.Remove(md);
    const std::string ud = unwrapper.Find("/D"), ux = unwrapper.Find("/D/X"), in = unwrapper.Find("/D/X/in");
    unwrapper.Rename(in, ud, "t");
    unwrapper.Remove(ux);
    unwrapper.Rename(in, ud, "X");
    for (int i = 0; i < c.pushFirst; i++) {
      w.clock.Advance(kMaxRetryDelay);
      w.round(*w.push);
    }
    w.untilQuiet();
    const Tree local = w.local->Tree();
    EXPECT_EQ(w.remote->Tree(), local);
    int kept = 0;
    for (const auto& [path, data] : local) {
      kept += path.size() >= 6 && path.compare(path.size() - 6, 6, "/f.txt") == 0 && data == "f";
    }
    EXPECT_EQ(kept, 1) << "the unwrapped folder's file";
    EXPECT_TRUE(w.idle());
  }
}

// A synced file is moved here while another device deletes it, the local
// side missing it at its old place at first (the move not taken in yet).
// The delete must find it where it went: both sides end alike, without the
// file, and nothing is tried for ever.
TEST(FileMovedHereWhileDeletedThere, TheDeleteFindsItWhereItWent) {
  using Tree = std::map<std::string, std::string>;
  EchoWorld w;
  ASSERT_TRUE(w.ok());
  const std::string lid = w.local->Write(w.local->Root(), "a.txt", "kept");
  w.untilQuiet();
  const std::string rid = w.remote->Find("/a.txt");
  ASSERT_FALSE(rid.empty());

  w.remote->Remove(rid);
  const std::string dir = w.local->Mkdir(w.local->Root(), "dir");
  w.local->Rename(lid, dir, "Report.pdf");
  w.local->ScriptDelete([](const std::vector<DeleteItem>& items) {
    DeleteResult r;
    r.Code = kCodePartial;
    r.Err = err::New("no such file or directory");
    r.Results.assign(items.size(), 599);
    return r;
  });
  EXPECT_FALSE(w.pull->Pull());
  EchoWorld::round(*w.pull);
  w.local->ScriptDelete(nullptr);
  w.untilQuiet();
  const Tree want = {{"/dir/", ""}};
  EXPECT_EQ(w.local->Tree(), want);
  EXPECT_EQ(w.remote->Tree(), want);
  EXPECT_TRUE(w.idle());
}


// The user takes a synced folder out of sync here (deleted, or renamed to a
// name kept out) and at once renames another folder to its name, while the
// other device puts a new entry into the first folder. The service refuses
// the folder's delete (it holds that entry), so the rename onto the name
// waits for it; the new entry comes down only into the folder made again
// here, whose name here is the renamed folder's. None of the three may wait
// for ever: the refused folder goes aside under a name of its own, with the
// other device's entry in it, and the rename takes the name.
TEST(RefusedFolderDelete, AFolderRenamedOntoItsNameHereTakesItAndNothingIsLost) {
  using Tree = std::map<std::string, std::string>;
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "the other device adds a folder" : "the other device adds a file");
    EchoWorld w;
    ASSERT_TRUE(w.ok());
    const std::string n = w.local->Mkdir(w.local->Root(), "N");
    w.local->Write(n, "f", "mine");
    const std::string d = w.local->Mkdir(w.local->Root(), "D");
    w.local->Write(d, "g", "renamed");
    w.untilQuiet();
    ASSERT_EQ(w.local->Tree(), w.remote->Tree());

    const std::string rn = w.remote->Find("/N");
    if (folder) {
      w.remote->Write(w.remote->Mkdir(rn, "deep"), "h", "theirs");
    } else {
      w.remote->Write(rn, "h", "theirs");
    }
    w.local->Remove(n);
    w.local->Rename(d, w.local->Root(), "N");
    w.untilQuiet(24);

    const Tree tree = w.remote->Tree();
    EXPECT_EQ(w.local->Tree(), tree);
    EXPECT_EQ(tree.count("/N/g"), 1u);
    EXPECT_EQ(tree.count("/N/f"), 0u);
    int theirs = 0;
    for (const auto& [path, data] : tree) theirs += data == "theirs";
    EXPECT_EQ(theirs, 1) << "the other device's entry is kept";
    EXPECT_TRUE(w.idle());
  }
}
}  // namespace
}  // namespace zse
