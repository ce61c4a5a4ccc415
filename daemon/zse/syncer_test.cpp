#include "daemon/zse/syncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "daemon/base/cc/cc.h"
#include "daemon/base/log/log.h"
#include "daemon/service/ios/errors.h"
#include "daemon/zse/syncer_world.h"

namespace zse {
namespace {

using testing::Digest;
using testing::Eventually;
using testing::Gate;
using testing::World;
using Lines = std::vector<std::string>;

// The decision table: each case starts from a synced folder /d holding the
// file /d/f ("v1"), changes the source, runs one round and checks the
// destination calls, the events, the base table and the queue.
TEST(Syncer, DecisionTable) {
  using Fn = std::function<void(World&, const std::string& d, const std::string& f)>;
  struct Case {
    const char* what;
    Fn change;
    Lines calls;   // destination calls
    Lines events;  // progress events
    Fn check;
  };
  std::vector<Case> cases = {
      {"new folder", [](World& w, auto& d, auto&) { w.remote->Mkdir(d, "sub"); },
       {"MkdirAll L1 sub"}, {"StartSync", "Mkdir /d/sub 2"},
       [](World& w, auto&, auto&) { EXPECT_NE(w.local->Find("/d/sub"), ""); }},
      {"new file", [](World& w, auto& d, auto&) { w.remote->Write(d, "g", "new"); },
       {"IsNotModified L1 g", "Mkfile L1 g"}, {"StartSync", "StartFile /d/g", "FinishFile /d/g 2"},
       [](World& w, auto&, auto&) { EXPECT_EQ(w.local->Data(w.local->Find("/d/g")), "new"); }},
      {"file the destination already holds: nothing fetched",
       [](World& w, auto& d, auto&) {
         w.local->Write(w.local->Find("/d"), "g", "same");
         w.local->ClearCalls();
         w.remote->Write(d, "g", "same");
       },
       {"IsNotModified L1 g"}, {"StartSync", "StartFile /d/g", "FinishFile /d/g 2"},
       [](World& w, auto&, auto&) {
         BaseEntry b;
         ASSERT_FALSE(w.View().Get(w.remote->Find("/d/g"), b));
         EXPECT_EQ(b.IdDest, w.local->Find("/d/g"));
         EXPECT_EQ(b.HashDest, w.local->Identity("same"));
       }},
      {"renamed file, same content", [](World& w, auto& d, auto& f) { w.remote->Rename(f, d, "F2"); },
       {"Move L2 L1 F2"}, {"StartSync", "Move /d/f /d/F2 2"},
       [](World& w, auto&, auto& f) { EXPECT_EQ(w.View().Path(f), "/d/F2"); }},
      {"moved and changed file",
       [](World& w, auto&, auto& f) {
         w.remote->Rename(f, w.remote->Root(), "top");
         w.remote->Write(w.remote->Root(), "top", "v2");
       },
       {"Move L2 L0 top", "Modfile L2 L:" + Digest("v1")},
       {"StartSync", "Move /d/f /top 2", "StartFile /top", "FinishFile /top 2"},
       [](World& w, auto&, auto& f) {
         EXPECT_EQ(w.local->Data(w.local->Find("/top")), "v2");
         BaseEntry b;
         ASSERT_FALSE(w.View().Get(f, b));
         EXPECT_EQ(b.HashDest, w.local->Identity("v2"));
       }},
      {"deleted file", [](World& w, auto&, auto& f) { w.remote->Remove(f); }, {"Delete L2"},
       {"StartSync", "Delete /d/f 2"},
       [](World& w, auto&, auto& f) { EXPECT_FALSE(w.HasBase(f)); }},
      {"deleted folder and its file: the older file first",
       [](World& w, auto& d, auto&) { w.remote->Remove(d); },
       {"Delete L2", "Delete L1"},
       {"StartSync", "Delete /d/f 2", "Delete /d 2"},
       [](World& w, auto& d, auto& f) {
         EXPECT_FALSE(w.HasBase(d));
         EXPECT_FALSE(w.HasBase(f));
         EXPECT_EQ(w.Row(f).first, -1);
       }},
      {"local deletion without a type",
       [](World& w, auto&, auto& f) {
         // As the local model reports one: id, version and the flag only.
         w.s->GetPullQ().pdb().db().Exec(
             "INSERT INTO pdb VALUES (?, '', '', '', 0, 0, 99, 0, 1, 0, 0, 0)", f);
       },
       {"Delete L2"}, {"StartSync", "Delete /d/f 2"},
       [](World& w, auto&, auto& f) { EXPECT_FALSE(w.HasBase(f)); }},
      {"deleted entry without a base row: skipped",
       [](World& w, auto& d, auto&) {
         std::string g = w.remote->Write(d, "g", "x");
         w.remote->Remove(g);
       },
       {}, {"StartSync"}, nullptr},
      {"folder whose parent has no destination: parked, no event",
       [](World& w, auto&, auto&) {
         w.s->GetPullQ().pdb().db().Exec(
             "INSERT INTO pdb VALUES ('Rq', 'Rnone', 'q', '', 0, 0, 99, 2, 0, 0, 0, 0)");
       },
       {}, {"StartSync"},
       [](World& w, auto&, auto&) { EXPECT_EQ(w.Row("Rq"), (std::pair<int32_t, int32_t>{3, 1})); }},
      {"folder whose creation fails",
       [](World& w, auto& d, auto&) {
         w.local->Fail("MkdirAll:sub", 500, err::New("refused"));
         w.remote->Mkdir(d, "sub");
       },
       {"MkdirAll L1 sub"}, {"StartSync", "Mkdir /d/sub 1"},
       [](World& w, auto&, auto&) {
         std::string sub = w.remote->Find("/d/sub");
         EXPECT_EQ(w.Row(sub), (std::pair<int32_t, int32_t>{0, 1}));
         EXPECT_EQ(w.results->Lines().back(), "Error " + sub + " 1");
       }},
      {"move that fails: no content change tried",
       [](World& w, auto& d, auto& f) {
         w.local->Fail("Move:L2", 500, err::New("refused"));
         w.remote->Rename(f, d, "F2");
         w.remote->Write(d, "F2", "v2");
       },
       {"Move L2 L1 F2"}, {"StartSync", "Move /d/f /d/F2 1"},
       [](World& w, auto&, auto& f) { EXPECT_EQ(w.Row(f), (std::pair<int32_t, int32_t>{0, 1})); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    std::string d = w.remote->Mkdir(w.remote->Root(), "d");
    std::string f = w.remote->Write(d, "f", "v1");
    w.Round();
    ASSERT_EQ(w.local->Tree(), w.remote->Tree());
    w.local->ClearCalls();
    w.events->Clear();

    c.change(w, d, f);
    w.Round();
    EXPECT_EQ(w.local->Calls(), c.calls);
    EXPECT_EQ(w.events->Lines(), c.events);
    if (c.check) c.check(w, d, f);
  }
}

// How a failed fetch or transfer ends: (code, error) -> result, queue row,
// and the code the per-entry sink hears.
TEST(Syncer, FailureMapping) {
  struct Case {
    const char* what;
    int32_t code;
    err::Error e;
    int32_t result;
  } cases[] = {
      {"bad data", kCodeBadData, err::New("bad data"), kResultDone},
      {"network", kCodeNetwork, err::New("network"), kResultRetry},
      {"time-out", kCodeTimeout, err::New("timeout"), kResultRetry},
      {"cancelled", 0, ios::EIoCanceled(), kResultRetry},
      {"unresumable", 0, ios::EIoUnresumable(), kResultDone},
      {"anything else", 500, err::New("server"), kResultFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    std::string f = w.remote->Write(w.remote->Root(), "f", "data");
    w.remote->Fail("Get:" + f, c.code, c.e);
    w.Round();
    EXPECT_EQ(w.events->Lines(),
              (Lines{"StartSync", "StartFile /f", "FinishFile /f " + std::to_string(c.result)}));
    EXPECT_FALSE(w.HasBase(f));
    if (c.result == kResultDone) {
      EXPECT_EQ(w.Row(f).first, -1);
      EXPECT_EQ(w.results->Lines(), Lines{"Finish " + f});
    } else {
      EXPECT_EQ(w.Row(f), (std::pair<int32_t, int32_t>{0, 1}));
      EXPECT_EQ(w.results->Lines(), Lines{"Error " + f + " 1"});
      w.RoundLater();  // retried, now without the failure
      EXPECT_EQ(w.local->Data(w.local->Find("/f")), "data");
    }
  }
}

// A name the destination refuses as bad data (an unsafe or ignored name) is
// given up with the error; any other failure is retried. A file's name is
// refused when the destination is asked whether it holds the content
// already, and the file is never fetched (the source's Get would fail here,
// and that failure is retried).
TEST(Syncer, RefusedNameIsGivenUp) {
  struct Case {
    bool folder;
    int32_t code;
    int32_t result;
  } cases[] = {{true, kCodeBadData, kResultDone},
               {true, kCodeNetwork, kResultRetry},
               {false, kCodeBadData, kResultDone},
               {false, kCodeNetwork, kResultRetry}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder ? "folder " : "file ") + std::to_string(c.code));
    World w;
    const std::string result = std::to_string(c.result);
    Lines events;
    if (c.folder) {
      w.remote->Mkdir(w.remote->Root(), "d");
      w.local->Fail("MkdirAll:d", c.code, err::New("refused"));
      events = {"StartSync", "Mkdir /d " + result};
    } else {
      std::string f = w.remote->Write(w.remote->Root(), "d", "data");
      w.remote->Fail("Get:" + f, 500, err::New("fetched"));
      w.local->Fail("IsNotModified:d", c.code, err::New("refused"));
      events = {"StartSync", "StartFile /d", "FinishFile /d " + result};
    }
    w.Round();
    EXPECT_EQ(w.events->Lines(), events);
    EXPECT_EQ(w.local->Find("/d"), "");
    for (const std::string& call : w.local->Calls()) EXPECT_EQ(call.rfind("Mkfile", 0), std::string::npos);
    EXPECT_EQ(w.s->GetPullQ().pdb().Count().first, c.result == kResultDone ? 0 : 1);
  }
}

TEST(Syncer, ParkedChildRetriedAfterFolderIsMade) {
  World w;
  // The child folder's change is older than its parent's: picked first.
  std::string a = w.remote->Mkdir(w.remote->Root(), "a");
  std::string b = w.remote->Mkdir(a, "b");
  w.remote->Rename(a, w.remote->Root(), "a");  // a is now newer than b
  w.Round();
  EXPECT_EQ(w.events->Lines(), (Lines{"StartSync", "Mkdir /a 2", "Mkdir /a/b 2"}));
  EXPECT_NE(w.local->Find("/a/b"), "");
  EXPECT_EQ(w.s->GetPullQ().pdb().Count().first, 0);
}

// The destination lost a folder that the base table still pairs (the other
// side deleted it, its delete refused here for new content): an entry made
// or moved into it finds it missing twice, the folder is made again,
// ancestors first, its row follows the new id, and the retried entry goes
// in.
TEST(Syncer, FolderLostOnTheDestinationIsMadeAgain) {
  using Fn = std::function<void(World&, const std::string& d, const std::string& f)>;
  struct Case {
    const char* what;
    Fn change;
    const char* remade;  // the folder whose row must follow
    std::map<std::string, std::string> tree;
  };
  auto lose = [](World& w, const char* path) { w.local->Remove(w.local->Find(path)); };
  std::vector<Case> cases = {
      {"new file",
       [&](World& w, auto& d, auto&) {
         lose(w, "/d");
         w.remote->Write(d, "g", "new");
       },
       "/d", {{"/d/", ""}, {"/d/g", "new"}}},
      {"new folder two levels down",
       [&](World& w, auto& d, auto&) {
         std::string s = w.remote->Mkdir(d, "s");
         w.Round();
         lose(w, "/d");
         w.remote->Mkdir(s, "t");
       },
       "/d/s", {{"/d/", ""}, {"/d/s/", ""}, {"/d/s/t/", ""}}},
      {"file moved in",
       [&](World& w, auto&, auto& f) {
         std::string e = w.remote->Mkdir(w.remote->Root(), "e");
         w.Round();
         lose(w, "/e");
         w.remote->Rename(f, e, "f");
       },
       "/e", {{"/d/", ""}, {"/e/", ""}, {"/e/f", "v1"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    std::string d = w.remote->Mkdir(w.remote->Root(), "d");
    std::string f = w.remote->Write(d, "f", "v1");
    w.Round();
    c.change(w, d, f);
    w.Round();  // meets the missing folder: retried
    w.RoundLater();  // meets it again: made again
    w.RoundLater();  // the retry goes in
    EXPECT_EQ(w.local->Tree(), c.tree);
    EXPECT_EQ(w.View().GetDestId(w.remote->Find(c.remade)).first, w.local->Find(c.remade));
    EXPECT_EQ(w.s->GetPullQ().pdb().Count().first, 0);
  }
}

// A file changed here whose twin the other device deleted, while the pull
// side's delete left the base row: the upload onto the gone id is refused
// as "no such file or directory", and the file goes up as a new one instead
// of being tried onto that id for ever.
TEST(Syncer, ChangedFileWhoseTwinIsGoneIsSentAsNew) {
  World w(2, 0, 1'000'000, false, kModePush);
  std::string f = w.local->Write(w.local->Root(), "f", "v1");
  w.Round();
  std::string gone = w.remote->Find("/f");
  ASSERT_NE(gone, "");
  w.remote->Remove(gone);
  w.local->Write(w.local->Root(), "f", "v2");
  w.Round();  // onto the gone id: refused, the row goes
  EXPECT_EQ(w.Row(f), (std::pair<int32_t, int32_t>{0, 1}));
  w.RoundLater();  // sent as a new file
  EXPECT_EQ(w.remote->Tree(), (std::map<std::string, std::string>{{"/f", "v2"}}));
  std::string made = w.remote->Find("/f");
  EXPECT_NE(made, gone);
  BaseEntry b;
  ASSERT_FALSE(w.View().Get(f, b));
  EXPECT_EQ(b.IdDest, made);
  EXPECT_EQ(w.Row(f).first, -1);
}

// A new folder whose name the destination gives a folder paired with another
// entry: either that entry's own move away is still queued (the retry finds
// the name free), or the twin was renamed to the name on the destination
// while its move to this side cannot go through (the name is taken here);
// met again, the twin is set aside under a name of its own, keeping its
// pairing, and the new folder is made.
TEST(Syncer, FolderNameHeldByAnotherEntrysTwin) {
  struct Case {
    const char* what;
    bool twinRenamedThere;  // else the twin's entry moves away on this side
    std::map<std::string, std::string> tree;
  };
  std::vector<Case> cases = {
      {"twin's move away still queued", false, {{"/Docs/", ""}, {"/Other/", ""}}},
      {"twin renamed to the name on the destination", true, {{"/Docs/", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    std::string sub = w.remote->Mkdir(w.remote->Root(), c.twinRenamedThere ? "sub" : "Docs");
    w.Round();
    std::string twin = w.local->Find(c.twinRenamedThere ? "/sub" : "/Docs");
    std::string docs;
    if (c.twinRenamedThere) {
      w.local->Rename(twin, w.local->Root(), "Docs");
      docs = w.remote->Mkdir(w.remote->Root(), "Docs");
    } else {
      // Moved away, then moved again after the new folder was made: the
      // newer folder change comes later, so the new folder is picked first.
      w.remote->Rename(sub, w.remote->Root(), "Gone");
      docs = w.remote->Mkdir(w.remote->Root(), "Docs");
      w.remote->Rename(sub, w.remote->Root(), "Other");
    }
    for (int i = 0; i < 3; i++) w.RoundLater();
    std::map<std::string, std::string> tree = w.local->Tree();
    if (c.twinRenamedThere) {
      // The twin's aside name carries a time; its move comes from the other side.
      auto aside = tree.lower_bound("/Docs(");
      ASSERT_TRUE(aside != tree.end() && aside->first.rfind("/Docs(", 0) == 0);
      EXPECT_EQ(w.local->Find(aside->first.substr(0, aside->first.size() - 1)), twin);
      tree.erase(aside);
    }
    EXPECT_EQ(tree, c.tree);
    EXPECT_EQ(w.View().GetDestId(docs).first, w.local->Find("/Docs"));
    EXPECT_EQ(w.View().GetDestId(sub).first, twin);
    EXPECT_EQ(w.s->GetPullQ().pdb().Count().first, 0);
  }
}

// A synced folder "d" that this side keeps, a local file "x" not yet sent
// in it, changed by the other side: deleted there (its delete is refused
// here, the folder not being empty), or renamed to "Other" there while its
// move here fails `moveFails` times (-1: always). The folder's remote and
// local ids.
std::pair<std::string, std::string> KeptFolderChangedThere(World& w, bool deleted, int moveFails) {
  std::string d = w.remote->Mkdir(w.remote->Root(), "d");
  w.Round();
  const std::string folder = w.local->Find("/d");
  w.local->Write(folder, "x", "mine");
  if (deleted) {
    w.remote->Remove(d);
  } else {
    w.local->Fail("Move:" + folder, 599, err::New("busy"), moveFails);
    w.remote->Rename(d, w.remote->Root(), "Other");
  }
  return {d, folder};
}

// A new file whose name the base table still gives a folder of this side:
// the other side deleted the folder (refused here, it holds a file not yet
// synced, and kept to be made again there) or renamed it (its move here
// still to come), and made the file. Nothing is written while the folder's
// own change may still be queued; met again, a folder still holding the
// name is set aside here under a name of its own with its row, and the file
// takes the name (no conflict copy of the file, which would go back as a
// duplicate while the name stayed apart on the two sides for good).
TEST(Syncer, FileNameHeldByAFolderKeptHere) {
  struct Case {
    const char* what;
    bool deleted;  // else renamed away, its move failing here once
    std::map<std::string, std::string> tree;
  };
  std::vector<Case> cases = {
      {"folder deleted there, kept here", true, {{"/d", "theirs"}, {"/d(*)/", ""}, {"/d(*)/x", "mine"}}},
      {"folder's move away still queued", false, {{"/d", "theirs"}, {"/Other/", ""}, {"/Other/x", "mine"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    const auto [d, folder] = KeptFolderChangedThere(w, c.deleted, 1);
    std::string f = w.remote->Write(w.remote->Root(), "d", "theirs");
    w.Round();
    EXPECT_EQ(w.local->Find("/d"), folder);
    EXPECT_EQ(w.local->Tree().size(), 2u);  // nothing written beside it
    EXPECT_EQ(w.Row(f).second, 1);
    w.RoundLater();
    std::map<std::string, std::string> tree;
    for (auto& [path, data] : w.local->Tree()) {
      size_t close = path.find(')');
      tree[path.rfind("/d(", 0) == 0 ? "/d(*)" + path.substr(close + 1) : path] = data;
    }
    EXPECT_EQ(tree, c.tree);
    EXPECT_EQ(w.View().GetDestId(f).first, w.local->Find("/d"));
    BaseEntry row;
    ASSERT_FALSE(w.View().Get(d, row));
    EXPECT_EQ(row.IdDest, folder);
    EXPECT_EQ(w.local->Find("/" + row.Name), folder);  // the row follows the folder
    EXPECT_EQ(w.s->GetPullQ().pdb().Count().first, 0);
  }
}

// The other side deleted a folder that this side keeps (its delete refused
// here, the folder holding a file not yet sent) and made a new folder of the
// same name with a file in it. The folder here is the new folder too: met
// again, the new folder pairs with it and its file comes down beside this
// side's. While the old folder's own change is still queued (renamed there,
// its move failing here) the name is not the new folder's: it waits for the
// name and the old pairing stays.
TEST(Syncer, FolderMadeAgainThereWhereAFolderIsKeptHere) {
  struct Case {
    const char* what;
    bool deleted;  // else renamed away there, its move failing here
    std::map<std::string, std::string> tree;
  };
  std::vector<Case> cases = {
      {"deleted there", true, {{"/d/", ""}, {"/d/x", "mine"}, {"/d/n", "theirs"}}},
      {"renamed there, its move failing here", false, {{"/d/", ""}, {"/d/x", "mine"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    const auto [d, folder] = KeptFolderChangedThere(w, c.deleted, -1);
    std::string made = w.remote->Mkdir(w.remote->Root(), "d");
    std::string n = w.remote->Write(made, "n", "theirs");
    w.Round();  // the new folder meets the folder here: retried; its file parked
    EXPECT_EQ(w.Row(n).first, 3);
    w.RoundLater();
    EXPECT_EQ(w.local->Tree(), c.tree);
    EXPECT_EQ(w.local->Find("/d"), folder);
    EXPECT_EQ(w.View().GetDestId(c.deleted ? made : d).first, folder);
    EXPECT_FALSE(w.HasBase(c.deleted ? d : made));
    if (c.deleted) {
      EXPECT_EQ(w.View().GetDestId(n).first, w.local->Find("/d/n"));
      EXPECT_EQ(w.s->GetPullQ().pdb().Count().first, 0);
    }
  }
}

// The other side renamed a folder this side keeps (holding a file not yet
// sent) and made a new folder of its old name. The new folder meets the
// kept folder's row at the name (the folder still there, or renamed here
// meanwhile); while the kept folder's move is still queued (failing here
// twice) the new folder waits for the name instead of being given up, and
// once the move went it is made and its file comes down.
TEST(Syncer, NewFolderWaitsForTheQueuedMoveOfTheFolderAtItsName) {
  for (bool renamedHere : {false, true}) {
    SCOPED_TRACE(renamedHere ? "kept folder renamed here" : "kept folder at the name");
    World w;
    const auto [d, folder] = KeptFolderChangedThere(w, false, 2);
    if (renamedHere) w.local->Rename(folder, w.local->Root(), "Mine");
    std::string made = w.remote->Mkdir(w.remote->Root(), "d");
    w.remote->Write(made, "n", "theirs");
    w.Round();
    w.RoundLater();  // met again, the move still failing: waits
    EXPECT_NE(w.Row(made).first, -1);
    for (int i = 0; i < 2; i++) w.RoundLater();
    EXPECT_EQ(w.local->Tree(), (std::map<std::string, std::string>{
                                   {"/Other/", ""}, {"/Other/x", "mine"}, {"/d/", ""}, {"/d/n", "theirs"}}));
    EXPECT_EQ(w.View().GetDestId(d).first, folder);
    EXPECT_EQ(w.View().GetDestId(made).first, w.local->Find("/d"));
    EXPECT_EQ(w.s->GetPullQ().pdb().Count().first, 0);
  }
}

// The other side moved a folder out of another folder and then deleted that
// one. The queue takes the deletion first; it waits for the move, so
// that the moved folder and its file are not deleted with it here (the move
// would then make the folder anew, empty, and its file would never come).
TEST(Syncer, FolderDeletedAfterAFolderMovedOutOfIt) {
  World w;
  std::string d = w.remote->Mkdir(w.remote->Root(), "d");
  std::string s = w.remote->Mkdir(d, "s");
  w.remote->Write(s, "g", "kept");
  w.Round();
  const std::string moved = w.local->Find("/d/s");
  w.remote->Rename(s, w.remote->Root(), "t");
  w.remote->Remove(d);
  w.Round();
  w.RoundLater();
  EXPECT_EQ(w.local->Tree(), (std::map<std::string, std::string>{{"/t/", ""}, {"/t/g", "kept"}}));
  EXPECT_EQ(w.local->Find("/t"), moved);
  EXPECT_FALSE(w.HasBase(d));
  EXPECT_EQ(w.s->GetPullQ().pdb().Count().first, 0);
}

// Two entries that swapped names (or a longer cycle of renames): each move
// meets the name the other still holds. Met again, an entry is parked under
// a name of its own on the destination, which frees its old name for the
// next move, and then goes on to its name.
TEST(Syncer, RenamesOntoEachOthersNames) {
  World w;
  std::string d = w.remote->Mkdir(w.remote->Root(), "d");
  std::string a = w.remote->Write(d, "a", "1");
  std::string b = w.remote->Write(d, "b", "2");
  std::string c = w.remote->Write(d, "c", "3");
  w.Round();
  w.remote->Rename(a, d, "tmp");
  w.remote->Rename(b, d, "a");
  w.remote->Rename(c, d, "b");
  w.remote->Rename(a, d, "c");
  for (int i = 0; i < 5; i++) w.RoundLater();
  EXPECT_EQ(w.local->Tree(), (std::map<std::string, std::string>{{"/d/", ""}, {"/d/a", "2"}, {"/d/b", "3"}, {"/d/c", "1"}}));
  for (const std::string& id : {a, b, c}) {
    BaseEntry row;
    ASSERT_FALSE(w.View().Get(id, row));
    EXPECT_EQ(w.local->Find("/d/" + row.Name), row.IdDest) << row.Name;
  }
  EXPECT_EQ(w.s->GetPullQ().pdb().Count().first, 0);
}

// A folder's deletion sends its whole subtree, every folder after its
// contents and the folder itself last; rows are forgotten only for items
// answered 200 or 612, over as many results as came back.
TEST(Syncer, DeleteOrderAndPartialSuccess) {
  World w;
  std::string d = w.remote->Mkdir(w.remote->Root(), "d");
  std::string f = w.remote->Write(d, "f", "1");
  std::string s = w.remote->Mkdir(d, "s");
  std::string g = w.remote->Write(s, "g", "2");
  w.Round();
  std::map<std::string, std::string> destIds;
  for (const std::string& id : {d, f, s, g}) destIds[id] = w.View().GetDestId(id).first;
  auto dest = [&](const std::string& id) { return destIds.at(id); };
  std::map<std::string, int32_t> answer = {
      {dest(f), kCodeDeleted}, {dest(g), 500}, {dest(s), kCodeNoEntry}};
  std::vector<std::string> sent;
  w.local->ScriptDelete([&](const std::vector<DeleteItem>& items) {
    DeleteResult r{{}, kCodePartial, err::New("partial")};
    for (const DeleteItem& i : items) sent.push_back(i.Id);
    for (size_t k = 0; k + 1 < items.size(); k++) r.Results.push_back(answer.at(items[k].Id));
    return r;  // one result short: the folder's own item gets none
  });
  w.events->Clear();
  // The folder's own deletion, as the only change.
  w.s->GetPullQ().pdb().db().Exec(
      "INSERT INTO pdb VALUES (?, '', '', '', 0, 0, 99, 2, 1, 0, 0, 0)", d);
  w.Round();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.back(), dest(d));
  auto at = [&](const std::string& id) { return std::find(sent.begin(), sent.end(), id) - sent.begin(); };
  EXPECT_LT(at(dest(g)), at(dest(s)));
  EXPECT_LT(at(dest(f)), 3);
  EXPECT_EQ(w.events->Lines(), (Lines{"StartSync", "Delete /d 2"}));
  EXPECT_FALSE(w.HasBase(f));
  EXPECT_TRUE(w.HasBase(g));
  EXPECT_FALSE(w.HasBase(s));
  EXPECT_TRUE(w.HasBase(d));
  EXPECT_EQ(w.Row(d).first, -1);  // not retried
}

TEST(Syncer, DeleteFailureIsRetried) {
  World w;
  std::string f = w.remote->Write(w.remote->Root(), "f", "1");
  w.Round();
  w.local->ScriptDelete([](const std::vector<DeleteItem>&) {
    return DeleteResult{{}, 500, err::New("refused")};
  });
  w.events->Clear();
  w.remote->Remove(f);
  w.Round();
  EXPECT_EQ(w.events->Lines(), (Lines{"StartSync", "Delete /f 1"}));
  EXPECT_TRUE(w.HasBase(f));
  EXPECT_EQ(w.Row(f), (std::pair<int32_t, int32_t>{0, 1}));
}

// A newer change of a file whose transfer is running cancels the transfer;
// the entry is transferred again with the new content.
TEST(Syncer, NewerPullCancelsRunningTransfer) {
  World w;
  Gate gate;
  w.local->Hold("f", &gate);
  std::string f = w.remote->Write(w.remote->Root(), "f", "old content");
  auto [n, e] = w.s->RunOneRound();
  ASSERT_FALSE(e);
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  Syncer::TaskList running = w.s->GetTasks();
  ASSERT_EQ(running.tasks.size(), 1u);
  EXPECT_EQ(running.rows, 1);
  // The task list reads the transfer's figures from its progress reader.
  auto* reader = dynamic_cast<TransferReader*>(running.tasks[0].get());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Metric().Tag, "/f");
  EXPECT_EQ(reader->Metric().Fsize.load(), 11);
  EXPECT_EQ(reader->Metric().Offset.load(), 4);
  w.remote->Write(w.remote->Root(), "f", "new content");
  ASSERT_FALSE(w.s->Pull());
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return w.s->GetPullQ().ProcessingCount().first == 0; }));
  EXPECT_EQ(w.Row(f), (std::pair<int32_t, int32_t>{0, 1}));
  w.local->Hold("f", nullptr);
  w.Round();
  EXPECT_EQ(w.local->Data(w.local->Find("/f")), "new content");
  EXPECT_EQ(w.events->Count("FinishFile /f 1"), 1u);
  EXPECT_EQ(w.events->Count("FinishFile /f 2"), 1u);
}

// An entry that keeps failing for now is tried once per pass, not again and
// again within one.
TEST(Syncer, TemporaryFailureWaitsForNextPass) {
  World w;
  w.local->Fail("MkdirAll:a", 500, err::New("refused"), -1);
  w.remote->Mkdir(w.remote->Root(), "a");
  ASSERT_FALSE(w.s->Pull());
  auto [n, e] = w.s->Exec();
  EXPECT_FALSE(e);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(w.local->Calls(), Lines{"MkdirAll L0 a"});
}

// An entry that keeps failing waits twice as long before each new try, up to
// the cap; a change of the entry tries it at once and starts the waits over.
// Other entries are not held up meanwhile.
TEST(Syncer, FailingEntryWaitsLongerEachTime) {
  World w(2, 0, 3 * cc::time::kSecond);
  w.local->Fail("MkdirAll:a", 500, err::New("refused"), -1);
  std::string a = w.remote->Mkdir(w.remote->Root(), "a");
  w.remote->Mkdir(w.remote->Root(), "b");
  std::map<std::string, std::vector<int>> tries;  // folder name -> seconds
  for (int t = 0; t <= 1100; t++) {
    if (t == 5) w.remote->Mkdir(w.remote->Root(), "c");
    if (t == 40) {  // its wait would end at 45
      w.remote->Rename(a, w.remote->Root(), "a2");
      w.local->Fail("MkdirAll:a2", 500, err::New("refused"), -1);
    }
    ASSERT_FALSE(w.s->Pull());
    ASSERT_FALSE(w.s->Exec().second);
    for (const std::string& call : w.local->Calls()) {
      tries[call.substr(call.rfind(' ') + 1)].push_back(t);
    }
    w.local->ClearCalls();
    w.clock.Advance(cc::time::kSecond);
  }
  EXPECT_EQ(tries["a"], (std::vector<int>{0, 3, 9, 21}));
  EXPECT_EQ(tries["a2"], (std::vector<int>{40, 43, 49, 61, 85, 133, 229, 421, 721, 1021}));
  EXPECT_EQ(tries["b"], std::vector<int>{0});
  EXPECT_EQ(tries["c"], std::vector<int>{5});
  EXPECT_EQ(w.Row(a), (std::pair<int32_t, int32_t>{0, 14}));
}

TEST(Syncer, RunLoopBatchesAndLifecycle) {
  std::vector<std::string> log;
  std::mutex logMu;
  mlog::SetSink([&](const std::string& line) {
    std::lock_guard lk(logMu);
    log.push_back(line);
  });
  {
    World w;
    w.remote->Mkdir(w.remote->Root(), "a");
    w.remote->Mkdir(w.remote->Root(), "b");
    ASSERT_FALSE(w.s->Pull());
    ASSERT_FALSE(w.s->Start(0));
    EXPECT_EQ(w.s->Start(0), cc::Errno(EINVAL));
    ASSERT_TRUE(Eventually([&] { return w.events->Count("FinishSync") == 1; }));
    EXPECT_EQ(w.events->Lines(),
              (Lines{"StartSync", "Mkdir /a 2", "Mkdir /b 2", "FinishSync"}));

    // Files: the pass hands them off; the batch ends after both reported.
    w.remote->Write(w.remote->Root(), "f", "1");
    w.remote->Write(w.remote->Root(), "g", "2");
    ASSERT_FALSE(w.s->Pull());
    ASSERT_TRUE(Eventually([&] { return w.events->Count("FinishSync") == 2; }));
    EXPECT_EQ(w.events->Count("FinishFile /f 2"), 1u);
    EXPECT_EQ(w.events->Count("FinishFile /g 2"), 1u);
    EXPECT_EQ(w.events->Count("StartSync"), 2u);
    // (the loop may see the queue empty just before a worker's result is
    // counted)
    ASSERT_TRUE(Eventually([&] { return w.s->metric().Result().ProcessedFileCount == 2; }));
    MetricResult m = w.s->metric().Result();
    EXPECT_EQ(m.ProcessedFsize, 2);
    EXPECT_EQ(m.ProcessedOtherCount, 2);

    // A row parked for a parent that never comes is dropped once nothing
    // else is left; the batch then ends.
    w.s->GetPullQ().pdb().db().Exec(
        "INSERT INTO pdb VALUES ('Rq', 'Rnone', 'q', '', 0, 0, 99, 2, 0, 0, 0, 0)");
    ASSERT_TRUE(Eventually([&] { return w.s->GetPullQ().pdb().Count().first == 0; }));
    ASSERT_TRUE(Eventually([&] { return w.events->Count("FinishSync") == 3; }));
    EXPECT_EQ(w.events->Count("Mkdir /q 2"), 0u);

    ASSERT_FALSE(w.s->Close(true));
    EXPECT_FALSE(w.s->Close(true));
  }
  mlog::SetSink(nullptr);
  Lines closing;
  for (const std::string& l : log) {
    for (const char* want : {"Syncer terminating ...", "Waiting tasks to be finished ...",
                             "Waiting syncLoop to exit ...", "Syncer terminated!"}) {
      if (l.find(std::string("[PULL] ") + want) != std::string::npos) closing.push_back(want);
    }
  }
  EXPECT_EQ(closing, (Lines{"Syncer terminating ...", "Waiting tasks to be finished ...",
                            "Waiting syncLoop to exit ...", "Syncer terminated!"}));
}

// The loop does not sit out its pause when there is work: a pull that
// queued rows, and a finished transfer (whose batch can then end), start the
// next pass at once.
TEST(Syncer, RunLoopWakesForNewWorkAndFinishedTransfers) {
  World w(2, 0, int64_t{3600} * 1'000'000'000);  // an hour between passes
  ASSERT_FALSE(w.s->Start(0));
  w.remote->Mkdir(w.remote->Root(), "a");
  ASSERT_FALSE(w.s->Pull());
  ASSERT_TRUE(Eventually([&] { return w.events->Count("FinishSync") == 1; }));
  EXPECT_EQ(w.events->Lines(), (Lines{"StartSync", "Mkdir /a 2", "FinishSync"}));

  Gate gate;
  w.local->Hold("f", &gate);
  w.remote->Write(w.remote->Root(), "f", "1");
  ASSERT_FALSE(w.s->Pull());
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return w.events->Count("FinishSync") == 2; }));
  EXPECT_EQ(w.events->Count("FinishFile /f 2"), 1u);
  ASSERT_FALSE(w.s->Close(true));
}

// A finished transfer's base row and its queue row's end appear together,
// whether the queue shares the base table's database or has one of its own
// (the push side's); the queue's result follows the file's own events, and
// the batch ends after the last of them. A base update that fails leaves the
// row queued.
class TransferRecord : public ::testing::TestWithParam<bool> {};

TEST_P(TransferRecord, ResultOrderAndRecord) {
  // The file's events and the queue's results in one log; at each file's
  // end, whether the queue row and the base row are there.
  class Results : public TaskEvent {
   public:
    explicit Results(testing::TextLog& log) : log_(log) {}
    void OnError(int32_t, const PullEntry& e, int32_t code, const err::Error&) override {
      log_.add("Error " + e.Id + " " + std::to_string(code));
    }
    void OnFinish(int32_t, const PullEntry& e, const err::Error&) override { log_.add("Finish " + e.Id); }

   private:
    testing::TextLog& log_;
  };
  World w(2, 0, int64_t{3600} * 1'000'000'000, GetParam());
  w.s->SetTaskEvent(std::make_shared<Results>(*w.events));
  std::string d = w.remote->Mkdir(w.remote->Root(), "d");
  std::string f = w.remote->Write(d, "f", "one");
  std::string g = w.remote->Write(d, "g", "two");
  ASSERT_FALSE(w.s->Pull());
  ASSERT_FALSE(w.s->Start(0));
  ASSERT_TRUE(Eventually([&] { return w.events->Count("FinishSync") == 1; }));
  w.remote->Write(d, "f", "one, changed");
  ASSERT_FALSE(w.s->Pull());
  ASSERT_TRUE(Eventually([&] { return w.events->Count("FinishSync") == 2; }));
  Lines lines = w.events->Lines();
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  for (const auto& [path, id] : {std::pair<std::string, std::string>{"/d/f", f}, {"/d/g", g}}) {
    SCOPED_TRACE(path);
    EXPECT_LT(at("StartFile " + path), at("FinishFile " + path + " 2"));
    EXPECT_LT(at("FinishFile " + path + " 2"), at("Finish " + id));
    EXPECT_LT(at("Finish " + id), at("FinishSync"));
  }
  // The change of f: its own batch, its events in the same order.
  auto second = std::find(lines.begin(), lines.end(), "FinishSync") + 1;
  EXPECT_EQ(Lines(second, lines.end()),
            (Lines{"StartSync", "StartFile /d/f", "FinishFile /d/f 2", "Finish " + f, "FinishSync"}));
  EXPECT_EQ(w.Row(f).first, -1);
  EXPECT_TRUE(w.HasBase(f));
  EXPECT_EQ(w.local->Data(w.local->Find("/d/f")), "one, changed");

  // Ends pile up while an earlier one is being reported. The held file's
  // end is committed before its events, yet counts as in progress until
  // they are out; the others stay picked, without base rows, until they
  // are recorded after it (their rows stay queued as they were: a pick is
  // kept by the queue, not written to the table).
  Gate reporting, later;
  w.events->HoldFinish("/d/a", &reporting);
  w.local->Hold("b", &later);
  w.local->Hold("c", &later);
  std::string a = w.remote->Write(d, "a", "four");
  std::string b = w.remote->Write(d, "b", "five");
  std::string c = w.remote->Write(d, "c", "six");
  ASSERT_FALSE(w.s->Pull());
  ASSERT_TRUE(Eventually([&] { return reporting.Waiting() == 1 && later.Waiting() == 2; }));
  later.Open();
  EXPECT_EQ(w.Row(a).first, -1);
  EXPECT_TRUE(w.HasBase(a));
  ASSERT_TRUE(Eventually([&] { return !w.local->Find("/d/b").empty() && !w.local->Find("/d/c").empty(); }));
  for (const std::string& id : {b, c}) {
    EXPECT_EQ(w.Row(id).first, 0);
    EXPECT_FALSE(w.HasBase(id));
  }
  EXPECT_EQ(w.s->GetPullQ().ProcessingCount().first, 3);
  EXPECT_EQ(w.events->Count("FinishSync"), 2);
  reporting.Open();
  ASSERT_TRUE(Eventually([&] { return w.events->Count("FinishSync") == 3; }));
  lines = w.events->Lines();
  const auto third =
      std::find(std::find(lines.begin(), lines.end(), "FinishSync") + 1, lines.end(), "FinishSync") + 1;
  for (const auto& [path, id] : {std::pair<std::string, std::string>{"/d/a", a}, {"/d/b", b}, {"/d/c", c}}) {
    SCOPED_TRACE(path);
    const auto at3 = [&](const std::string& line) { return std::find(third, lines.end(), line) - lines.begin(); };
    EXPECT_LT(at3("StartFile " + path), at3("FinishFile " + path + " 2"));
    EXPECT_LT(at3("FinishFile " + path + " 2"), at3("Finish " + id));
    EXPECT_EQ(lines.back(), "FinishSync");
    EXPECT_EQ(w.Row(id).first, -1);
    EXPECT_TRUE(w.HasBase(id));
  }

  // The folder's base row goes while h's transfer runs: its base update
  // fails, and neither a base row nor the row's end is recorded.
  Gate gate;
  w.local->Hold("h", &gate);
  std::string h = w.remote->Write(d, "h", "three");
  ASSERT_FALSE(w.s->Pull());
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  ASSERT_FALSE(w.t.db()->Exec("DELETE FROM bfs WHERE i==?", d));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return w.events->Count("FinishFile /d/h 0") == 1; }));
  ASSERT_TRUE(Eventually([&] { return w.events->Count("Error " + h + " " + std::to_string(kResultRetry)) == 1; }));
  EXPECT_FALSE(w.HasBase(h));
  EXPECT_EQ(w.Row(h), (std::pair<int32_t, int32_t>{0, 1}));
  ASSERT_FALSE(w.s->Close(true));
}

INSTANTIATE_TEST_SUITE_P(Syncer, TransferRecord, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "QueueApart" : "SharedDatabase";
                         });

TEST(Syncer, SetVerStoresTheBaseVersion) {
  World w;
  w.s->SetVer(42);
  EXPECT_EQ(w.s->GetVer(), 42);
  int64_t bv = 0;
  ASSERT_FALSE(w.s->GetPullQ().cfg().Get("bv", &bv));
  EXPECT_EQ(bv, 42);
  w.remote->Mkdir(w.remote->Root(), "a");  // version 1: older than what is taken
  EXPECT_EQ(w.Round(), 0);
  EXPECT_EQ(w.remote->PullsFrom(), std::vector<int64_t>{42});
}

// A decision reads the base table inside one transaction of the shared
// connection; the run loop must have ended it before it waits for a worker:
// the recorder, the other direction and the remote poll use that connection
// meanwhile. With one worker held and its mailbox full, the loop waits in
// the hand-off of the third file: the database is free and in no
// transaction then.
TEST(Syncer, DatabaseFreeWhileTheLoopWaitsForAWorker) {
  World w(1, 1);
  Gate gate;
  for (const char* name : {"f1", "f2", "f3"}) {
    w.local->Hold(name, &gate);
    w.remote->Write(w.remote->Root(), name, name);
  }
  ASSERT_FALSE(w.s->Pull());
  ASSERT_FALSE(w.s->Start(0));
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  ASSERT_TRUE(Eventually([&] { return w.s->GetPullQ().ProcessingCount().first == 3; }));
  Database& db = *w.t.db();
  bool free = Eventually(
      [&] {
        if (!db.mutex().try_lock()) return false;
        db.mutex().unlock();
        return true;
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(free) << "the run loop holds the database while it waits for a worker";
  if (free) {
    std::lock_guard lk(db.mutex());
    EXPECT_FALSE(db.conn().Exec("BEGIN")) << "a transaction is left open";
    EXPECT_FALSE(db.conn().Exec("COMMIT"));
  }
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return w.local->Tree() == w.remote->Tree(); }));
  ASSERT_FALSE(w.s->Close(true));
}

// An orderly close returns even while the loop waits for room in a full pool.
TEST(Syncer, CloseWithFullPoolReturns) {
  World w(1, 1);
  Gate gate;
  for (const char* name : {"f1", "f2", "f3", "f4"}) {
    w.local->Hold(name, &gate);
    w.remote->Write(w.remote->Root(), name, name);
  }
  ASSERT_FALSE(w.s->Pull());
  ASSERT_FALSE(w.s->Start(0));
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  auto closed = std::async(std::launch::async, [&] { return w.s->Close(true); });
  gate.Open();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(closed.get());
}

}  // namespace
}  // namespace zse
