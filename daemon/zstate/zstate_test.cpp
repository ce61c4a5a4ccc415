/*
 * Tests the sync state tracker in two ways. The first is a table of cases, each run on a fresh
 * World whose maps answer the tracker's look-ups. The second is a fixture that wires the tracker
 * as the sink of a real local model over a real base table. A case drives the tracker only through
 * its public sinks (model changes, OnPull listings and task results), then checks Get on paths to
 * see how work and errors roll up to the root. Each case must end with nothing tracked, so every
 * count it raises has to come back down.
 */
#include "daemon/zstate/zstate.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/sqlite/sqlite.h"
#include "daemon/zse/pullq.h"

namespace {

using zse::PullEntry;
const std::string& kRootId = lfs::RootId;

// One shared error for every failed look-up: the tracker only tests whether an error is set, never
// which one it is.
const err::Error& NotFound() {
  static const err::Error e = err::New("no such file or directory");
  return e;
}

// The local model and the pull side's base view, reduced to what the tracker
// reads: paths to ids, ids to parents, remote ids to local ids.
struct World {
  // Holds no "" key, so Resolve("") fails and Get falls back to the root id, as it does for any
  // empty path whose resolve fails.
  std::map<std::string, std::string> pathId;
  std::map<std::string, std::string> parent;
  // Remote id -> local id, the pairing GetDestId reads; erasing a key makes that remote entry pair
  // nothing, as when the base table no longer pairs it.
  std::map<std::string, std::string> localOf;
  std::unique_ptr<zstate::Instance> st;

  // Three model entries (folders a and c under the root, a/old.txt in a), each paired with a
  // remote id, plus the root's own pairing. InOneRead stays null, so OnPull runs each part of a
  // listing directly.
  World() {
    Add("a", "A", kRootId, "rA");
    Add("c", "C", kRootId, "rC");
    Add("a/old.txt", "O", "A", "rO");
    localOf["rRoot"] = kRootId;
    zstate::Lookups l;
    l.Resolve = [this](const std::string& path) -> std::pair<std::string, err::Error> {
      auto it = pathId.find(path);
      if (it == pathId.end()) return {"", NotFound()};
      return {it->second, nullptr};
    };
    l.DirtyParent = [this](const std::string& id) -> std::pair<std::string, err::Error> {
      auto it = parent.find(id);
      if (it == parent.end()) return {"", NotFound()};
      return {it->second, nullptr};
    };
    l.GetDestId = [this](const std::string& rid) -> std::pair<std::string, err::Error> {
      auto it = localOf.find(rid);
      if (it == localOf.end()) return {"", NotFound()};
      return {it->second, nullptr};
    };
    st = zstate::New(std::move(l));
  }

  // An entry of the local model; with a remote id, also of the base table.
  void Add(const std::string& path, const std::string& id, const std::string& pid,
           const std::string& remoteId = "") {
    // Only the maps change here; the tracker hears nothing until a sink is called, so a case can
    // order the model row and the sink as it needs.
    pathId[path] = id;
    parent[id] = pid;
    if (!remoteId.empty()) localOf[remoteId] = id;
  }
  // A local entry made by the model: the row, then the sink.
  void Make(const std::string& path, const std::string& id, const std::string& pid) {
    Add(path, id, pid);
    st->OnMkentry(id, pid, path.substr(path.rfind('/') + 1), 1, 1);
  }
  void Move(const std::string& from, const std::string& to, const std::string& pid) {
    // The id stays the same; only its path and parent change, so OnMove sees a tracked id arrive
    // under a new parent and shifts its counts from the old chain of parents to the new one.
    std::string id = pathId[from];
    pathId.erase(from);
    Add(to, id, pid);
    st->OnMove(id, pid, to.substr(to.rfind('/') + 1), 2);
  }

  struct Want {
    std::string path;
    int32_t state;
    err::Error err = nullptr;
  };
  void Expect(const std::vector<Want>& wants, int line) {
    for (const Want& w : wants) {
      auto [state, e] = st->Get(w.path);
      EXPECT_EQ(state, w.state) << "path \"" << w.path << "\" (line " << line << ")";
      EXPECT_EQ(e, w.err) << "path \"" << w.path << "\" (line " << line << "): " << e;
    }
  }
};

// Uses the World named w in the enclosing lambda and passes the caller's line, so a failed check
// names the line of its case.
#define EXPECT_STATES(...) w.Expect(__VA_ARGS__, __LINE__)

// Name copies the id and the type defaults to 1; the cases pass 2 for folders, so that a finished
// pull of a folder hands on the entries waiting for it.
PullEntry Entry(const std::string& id, const std::string& pid = "", int32_t type = 1) {
  PullEntry e;
  e.Id = id;
  e.Pid = pid;
  e.Name = id;
  e.Type = type;
  return e;
}

const err::Error kUploadFailed = err::New("upload failed");
const err::Error kGivenUp = err::New("bad data");
// The error Get returns for any folder with a failed descendant, as opposed to an entry's own
// error.
const err::Error& kChild = zstate::EChildErrors();

struct Case {
  const char* name;
  std::function<void(World&)> run;
};

const Case kCases[] = {
    {"new local file, uploaded",
     [](World& w) {
       EXPECT_STATES({{"a", 0}, {"", 0}});
       w.Make("a/b.txt", "B", "A");
       // B is tracked with its local bit. a and the root are created by updateEntry through
       // DirtyParent, each with one pending child, and c is untouched.
       EXPECT_STATES({{"a/b.txt", 1}, {"a", 1}, {"", 1}, {"c", 0}});
       w.st->OnFinish(1, Entry("B", "A"), nullptr);
       // The push result clears B's bit. With no children, B is erased, and each parent it leaves
       // empty is erased in turn up to the root.
       EXPECT_STATES({{"a/b.txt", 0}, {"a", 0}, {"", 0}});
     }},
    {"failed upload, then a successful one",
     [](World& w) {
       w.Make("a/b.txt", "B", "A");
       w.st->OnError(1, Entry("B", "A"), 1, kUploadFailed);
       // The error counts once in A's errors and once in the root's, because each level passes on
       // only a change between in error and not.
       EXPECT_STATES({{"a/b.txt", 2, kUploadFailed}, {"a", 2, kChild}, {"", 2, kChild}});
       w.st->OnError(1, Entry("B", "A"), 1, kUploadFailed);  // a second failure counts once
       EXPECT_STATES({{"a", 2, kChild}, {"", 2, kChild}});
       w.st->OnFinish(1, Entry("B", "A"), nullptr);
       EXPECT_STATES({{"a/b.txt", 0}, {"a", 0}, {"", 0}});
     }},
    {"path not in the local model",
     [](World& w) { EXPECT_STATES({{"nothing/here", -1}, {"a/none", -1}, {"", 0}}); }},
    {"new remote folder listed with a file inside it",
     [](World& w) {
       // rF is new, but its folder rA pairs A, so it is counted under A. rx's folder rF pairs
       // nothing yet, so rx waits in entriesSub_ uncounted.
       w.st->OnPull({Entry("rF", "rA", 2), Entry("rx", "rF")});
       EXPECT_STATES({{"a", 1}, {"", 1}});
       // The pull side makes F: the model reports it, then the task ends.
       w.Add("a/F", "F", "A", "rF");
       w.st->OnMkentry("F", "A", "F", 2, 1);
       w.st->OnFinish(0, Entry("rF", "rA", 2), nullptr);
       // Finishing the folder rF moves rx into F's count before taking rF out of A's. F reads 1
       // through its local bit and rx, and A reads 1 through F.
       EXPECT_STATES({{"a/F", 1}, {"a", 1}});
       // The push side finds F in step before the file is down: F still waits.
       w.st->OnFinish(1, Entry("F", "A", 2), nullptr);
       EXPECT_STATES({{"a/F", 1}, {"a", 1}, {"", 1}});
       w.Add("a/F/x", "X", "F", "rx");
       w.st->OnMkentry("X", "F", "x", 1, 2);
       w.st->OnFinish(0, Entry("rx", "rF"), nullptr);
       // rx's pull result takes it out of F's children, but X still has its local bit, so F stays
       // pending through it.
       EXPECT_STATES({{"a/F/x", 1}, {"a/F", 1}});
       w.st->OnFinish(1, Entry("X", "F"), nullptr);
       EXPECT_STATES({{"a/F/x", 0}, {"a/F", 0}, {"a", 0}, {"", 0}});
     }},
    {"remote entry waiting for its folder, folder not found when made",
     [](World& w) {
       w.st->OnPull({Entry("rF", "rA", 2), Entry("rx", "rF")});
       // With no pairing for rF, tryAddSubEntries drops rx, and rF's own finish empties A.
       w.st->OnFinish(0, Entry("rF", "rA", 2), nullptr);  // no base row for rF
       EXPECT_STATES({{"a", 0}, {"", 0}});
     }},
    {"remote entry listed twice before it is made counts once",
     [](World& w) {
       w.st->OnPull({Entry("rn", "rA")});
       // The second listing finds rn already mapped to A and counts nothing; the failure that
       // follows is not done, so rn stays pending.
       w.st->OnPull({Entry("rn", "rA")});
       w.st->OnError(0, Entry("rn", "rA"), 1, kUploadFailed);  // stays pending
       EXPECT_STATES({{"a", 1}});
       w.st->OnFinish(0, Entry("rn", "rA"), nullptr);
       EXPECT_STATES({{"a", 0}, {"", 0}});
     }},
    {"remote change to an existing file",
     [](World& w) {
       // rO pairs O, so O itself gets the remote bit and is remembered in listedDest_, instead of
       // being counted as a child of A.
       w.st->OnPull({Entry("rO", "rA")});
       EXPECT_STATES({{"a/old.txt", 1}, {"a", 1}, {"", 1}});
       w.st->OnFinish(0, Entry("rO", "rA"), nullptr);
       EXPECT_STATES({{"a/old.txt", 0}, {"a", 0}, {"", 0}});
     }},
    {"both directions pending: each result clears its own bit",
     [](World& w) {
       w.st->OnModify("O", 1);
       w.st->OnPull({Entry("rO", "rA")});
       // The push result clears only the local bit; the remote bit keeps O pending.
       w.st->OnFinish(1, Entry("O", "A"), nullptr);
       EXPECT_STATES({{"a/old.txt", 1}});
       w.st->OnFinish(0, Entry("rO", "rA"), nullptr);
       EXPECT_STATES({{"a/old.txt", 0}, {"", 0}});
     }},
    {"tracked file moved to another folder",
     [](World& w) {
       w.Make("a/b.txt", "B", "A");
       w.Move("a/b.txt", "c/b.txt", "C");
       // OnMove takes B out of A's count, which empties A and then the root. It then counts B
       // under C, which creates the root's entry again.
       EXPECT_STATES({{"a", 0}, {"c", 1}, {"c/b.txt", 1}, {"", 1}});
       w.st->OnFinish(1, Entry("B", "C"), nullptr);
       EXPECT_STATES({{"a", 0}, {"c", 0}, {"", 0}});
     }},
    {"failed file moved keeps its error in the new folder",
     [](World& w) {
       w.Make("a/b.txt", "B", "A");
       w.st->OnError(1, Entry("B", "A"), 1, kUploadFailed);
       w.Move("a/b.txt", "c/b.txt", "C");
       // B's error moves with it: updateEntry(C, 1, 1) creates C with one error, and C in turn
       // adds one error to the root.
       EXPECT_STATES({{"a", 0}, {"c", 2, kChild}, {"", 2, kChild}});
       w.st->OnFinish(1, Entry("B", "C"), nullptr);
       EXPECT_STATES({{"c", 0}, {"", 0}});
     }},
    {"task results for untracked entries change nothing",
     [](World& w) {
       w.st->OnFinish(1, Entry("nobody"), nullptr);
       w.st->OnError(1, Entry("nobody"), 1, kUploadFailed);
       w.st->OnFinish(0, Entry("rUnknown"), nullptr);
       // A result that is not done never counts an entry that is not tracked yet; only a given-up
       // result does.
       w.st->OnError(0, Entry("rO"), 1, kUploadFailed);  // rO maps to O, which is not tracked
       EXPECT_STATES({{"a", 0}, {"", 0}, {"a/old.txt", 0}});
     }},
    {"local change twice before its upload",
     [](World& w) {
       w.st->OnModify("O", 1);
       w.st->OnModify("O", 2);
       EXPECT_STATES({{"a/old.txt", 1}, {"a", 1}});
       w.st->OnFinish(1, Entry("O", "A"), nullptr);
       EXPECT_STATES({{"a/old.txt", 0}, {"a", 0}, {"", 0}});
     }},
    {"changed file takes a new id",
     [](World& w) {
       w.st->OnModify("O", 1);
       w.Add("a/old.txt", "O2", "A");
       // The entry moves to the key O2 with its pid unchanged, so A's count stays at 1.
       w.st->OnModifyEx("O", "O2", 2);
       EXPECT_STATES({{"a/old.txt", 1}, {"a", 1}});
       w.st->OnFinish(1, Entry("O2", "A"), nullptr);
       EXPECT_STATES({{"a/old.txt", 0}, {"a", 0}, {"", 0}});
     }},
    {"new folder with a file, deleted before upload",
     [](World& w) {
       w.Make("c/d", "D", "C");
       w.Make("c/d/e", "E", "D");
       EXPECT_STATES({{"c/d/e", 1}, {"c/d", 1}, {"c", 1}});
       w.st->OnDelete("E", 3);
       // Deleting E leaves D with its own local bit; deleting D then empties C and the root.
       w.st->OnDelete("D", 4);
       EXPECT_STATES({{"c", 0}, {"", 0}});
     }},
    {"restored subtree reads pending until its move is pushed",
     [](World& w) {
       w.Add("c/a2", "A", "C");
       w.st->OnRestore("A", "C", "a2", 5);
       EXPECT_STATES({{"c/a2", 1}, {"c", 1}});
       w.st->OnFinish(1, Entry("A", "C", 2), nullptr);
       EXPECT_STATES({{"c/a2", 0}, {"c", 0}, {"", 0}});
     }},
    {"given-up upload reads in error until a later upload succeeds",
     [](World& w) {
       w.Make("a/b.txt", "B", "A");
       // Done with an error that is neither a clash nor an ignored name: B keeps both its local
       // bit and its error, and only a later result, change or removal clears them.
       w.st->OnFinish(1, Entry("B", "A"), kGivenUp);  // done, with an error: given up
       EXPECT_STATES({{"a/b.txt", 2, kGivenUp}, {"a", 2, kChild}, {"", 2, kChild}});
       EXPECT_TRUE(w.st->InError());
       w.st->OnModify("B", 3);
       w.st->OnFinish(1, Entry("B", "A"), nullptr);
       EXPECT_STATES({{"a/b.txt", 0}, {"a", 0}, {"", 0}});
       EXPECT_FALSE(w.st->InError());
     }},
    {"given-up file reads in error until it goes away",
     [](World& w) {
       w.Make("a/b.txt", "B", "A");
       w.st->OnError(1, Entry("B", "A"), 2, kGivenUp);  // its row changed meanwhile
       EXPECT_STATES({{"a/b.txt", 2, kGivenUp}, {"", 2, kChild}});
       w.st->OnDelete("B", 3);
       EXPECT_STATES({{"a", 0}, {"", 0}});
     }},
    {"given-up remote change of a file that was not counted yet",
     [](World& w) {
       w.st->OnFinish(0, Entry("rO", "rA"), kGivenUp);
       // O is not tracked and the result is given up, so onModify counts it first, so that its
       // error shows through a and the root.
       EXPECT_STATES({{"a/old.txt", 2, kGivenUp}, {"a", 2, kChild}, {"", 2, kChild}});
       w.st->OnPull({Entry("rO", "rA")});
       w.st->OnFinish(0, Entry("rO", "rA"), nullptr);
       EXPECT_STATES({{"a/old.txt", 0}, {"a", 0}, {"", 0}});
     }},
    {"given-up new remote file counts in error in its folder until its delete comes",
     [](World& w) {
       w.st->OnPull({Entry("rn", "rA")});
       // Given up, rn stays in A's child count and goes into failedRemote_, adding one error to A;
       // a second give-up finds it there and adds none.
       w.st->OnFinish(0, Entry("rn", "rA"), kGivenUp);
       EXPECT_STATES({{"a", 2, kChild}, {"", 2, kChild}});
       w.st->OnFinish(0, Entry("rn", "rA"), kGivenUp);  // counted once
       // rememberChild finds rn under the same folder, takes it out of failedRemote_ and passes
       // only -1 errors to A.
       w.st->OnPull({Entry("rn", "rA")});  // deleted there: listed again, pending
       EXPECT_STATES({{"a", 1}, {"", 1}});
       // rA still pairs A, so the folder is not out of view; the result takes the given-up path,
       // and rn counts as an error again.
       w.st->OnError(0, Entry("rn", "rA"), 2, zse::EParentNeverMade());  // parked and dropped
       EXPECT_STATES({{"a", 2, kChild}});
       w.st->OnFinish(0, Entry("rn", "rA"), nullptr);  // its delete skipped: done
       EXPECT_STATES({{"a", 0}, {"", 0}});
     }},
    {"new remote file dropped for want of its folder, which the other device renamed out of view meanwhile",
     [](World& w) {
       // Listed in folder a, which the pull side then takes out of this side
       // (renamed there to a name kept out here): rA pairs nothing any more.
       w.st->OnPull({Entry("rn", "rA")});
       EXPECT_STATES({{"a", 1}, {"", 1}});
       w.localOf.erase("rA");
       // Now rA pairs nothing, so rn leaves A's count without an error and is parked in
       // entriesSub_ under rA.
       w.st->OnError(0, Entry("rn", "rA"), 2, zse::EParentNeverMade());  // parked and dropped
       EXPECT_STATES({{"a", 0}, {"", 0}});
       EXPECT_FALSE(w.st->InError());
       // Renamed into view again, the folder is made here and the file comes
       // down into it.
       w.Add("b", "B2", kRootId, "rA");
       w.st->OnMkentry("B2", kRootId, "b", 2, 3);
       w.st->OnFinish(0, Entry("rA", "rRoot", 2), nullptr);
       // b reads pending through B2's own local bit; the pull result for rA clears a remote bit
       // that B2 never had.
       EXPECT_STATES({{"b", 1}, {"", 1}});
       w.Add("b/n", "N", "B2", "rn");
       w.st->OnMkentry("N", "B2", "n", 1, 4);
       w.st->OnFinish(0, Entry("rn", "rA"), nullptr);
       // N keeps its local bit past its pull result, so only this push result removes it; B2 goes
       // with its own push result.
       w.st->OnFinish(1, Entry("N", "B2"), nullptr);
       w.st->OnFinish(1, Entry("B2", kRootId, 2), nullptr);
       EXPECT_STATES({{"b/n", 0}, {"b", 0}, {"", 0}});
     }},
    {"an upload given up on a clash reads synced: the base table pairs its name already",
     [](World& w) {
       w.Make("a/b.txt", "B", "A");
       // Given up on an error this case takes as a clash, B is treated as done: its bit is cleared
       // and nothing reads in error.
       w.st->OnFinish(1, Entry("B", "A"), sqlite::Errno(19));
       EXPECT_STATES({{"a/b.txt", 0}, {"a", 0}, {"", 0}});
     }},
    {"an entry the ignore rule keeps out reads synced, new or renamed to an ignored name",
     [](World& w) {
       w.st->OnPull({Entry("rn", "rA"), Entry("rO", "rA")});
       EXPECT_STATES({{"a/old.txt", 1}, {"a", 1}, {"", 1}});
       // An ignored name is never given up: rn leaves A's count as if it had been made, and O's
       // remote bit is cleared by its result.
       w.st->OnFinish(0, Entry("rn", "rA"), zse::EIgnoredName());
       w.st->OnError(0, Entry("rO", "rA"), 2, zse::EIgnoredName());
       EXPECT_STATES({{"a/old.txt", 0}, {"a", 0}, {"", 0}});
       EXPECT_FALSE(w.st->InError());
     }},
    {"a folder in error removed at once with its last child clears its parent's error",
     [](World& w) {
       w.Make("c/x", "X", "C");  // keeps the root counting
       w.Make("a/b.txt", "B", "A");
       w.st->OnError(1, Entry("B", "A"), 1, kUploadFailed);
       EXPECT_STATES({{"", 2, kChild}});
       w.st->OnDelete("B", 3);
       // Removing B takes one child and one error from A. A empties, and its removal passes on the
       // error it had, leaving the root with only X's pending count.
       EXPECT_STATES({{"a", 0}, {"", 1}});
       EXPECT_FALSE(w.st->InError());
       w.st->OnFinish(1, Entry("X", "C"), nullptr);
       EXPECT_STATES({{"", 0}});
     }},
    {"a remote change's result clears the entry it marked, though its remote id is paired with nothing by then",
     [](World& w) {
       // The listing marks A itself, not a child, because rA pairs A when listed; listedDest_
       // keeps that pairing.
       w.st->OnPull({Entry("rA", "rRoot", 2)});  // the folder deleted there
       EXPECT_STATES({{"a", 1}, {"", 1}});
       w.st->OnError(0, Entry("rA", "rRoot", 2), 618, kUploadFailed);  // not empty here: tried again
       EXPECT_STATES({{"a", 2, kUploadFailed}, {"", 2, kChild}});
       // The push side makes the folder anew on the service: its row pairs
       // another remote id, and the delete is then skipped.
       w.localOf.erase("rA");
       w.localOf["rA2"] = "A";
       // GetDestId fails now, so OnFinishEntry falls back to listedDest_ to find A, then clears
       // its remote bit and its error.
       w.st->OnFinish(0, Entry("rA", "rRoot", 2), nullptr);
       EXPECT_STATES({{"a", 0}, {"", 0}});
       EXPECT_FALSE(w.st->InError());
     }},
    {"a listed change dropped for want of its folder reads synced once this side made its entry anew there",
     [](World& w) {
       w.st->OnPull({Entry("rO", "rA")});
       EXPECT_STATES({{"a/old.txt", 1}, {"a", 1}, {"", 1}});
       // The other device renamed a to a name kept out here; a stays here,
       // holding entries not sent, and the push side makes it, and old.txt
       // in it, anew on the service: neither old remote id pairs anything.
       w.localOf.erase("rA");
       w.localOf.erase("rO");
       w.localOf["rA2"] = "A";
       w.localOf["rO2"] = "O";
       // rO pairs nothing, so listedDest_ gives O. With rA also unpaired, the dropped result is
       // passed on without its error, and O clears instead of reading given up.
       w.st->OnError(0, Entry("rO", "rA"), zse::kResultDone, zse::EParentNeverMade());  // parked and dropped
       EXPECT_STATES({{"a/old.txt", 0}, {"a", 0}, {"", 0}});
       EXPECT_FALSE(w.st->InError());
     }},
    {"model lookup failure loses the count",
     [](World& w) {
       // DirtyParent fails for ghost, so updateEntry logs and counts nothing, and no entry is
       // left.
       w.st->OnModify("ghost", 1);  // not in the model
       EXPECT_STATES({{"", 0}});
     }},
};

TEST(StateTracker, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    World w;
    c.run(w);
    // Every count a case raises has to come back down, or an entry stays in the tracker's map.
    EXPECT_EQ(w.st->Tracked(), 0u) << "something is left tracked";
  }
}

// The tracker as the sink of a real local model, over a real base table.
class TrackerOnModel : public ::testing::Test {
 protected:
  // Builds a model over a fresh temporary folder holding a, and a base table whose root pairs
  // rRoot with the local root. It adds a pull view in which rA pairs a's local id, then makes the
  // tracker over both with the production New and sets it as the model's sink.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mivo-zstate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/a");
    auto [mc, me] = sqlite::Open("");
    ASSERT_FALSE(me) << me;
    modelConn_ = std::move(mc);
    auto [m, e] = lfs::Open(modelConn_.get());
    ASSERT_FALSE(e) << e;
    model_ = std::move(m);
    {
      auto l = model_->Lock();
      ASSERT_FALSE(model_->DirtyLoadNFS(root_, nullptr));
    }
    auto [bc, be] = sqlite::Open("");
    ASSERT_FALSE(be) << be;
    baseConn_ = std::move(bc);
    db_ = std::make_shared<zse::Database>(baseConn_.get());
    auto r = zse::OpenBaseFS(db_, [](std::array<std::string, 2>& ids) {
      ids = {"rRoot", lfs::RootId};
      return err::Error();
    });
    ASSERT_FALSE(r.err) << r.err;
    pull_ = zse::BFSInstance(r.fs, zse::kModePull);
    idA_ = model_->Resolve("a").first;
    ASSERT_FALSE(pull_.Mkdir("rA", idA_, "rRoot", lfs::RootId, "a"));
    st_ = zstate::New(*model_, pull_);
    model_->SetEvent(st_.get());
  }
  void TearDown() override {
    // The sink is unset before the tracker goes, and the tracker goes before the model, whose
    // reference its look-ups hold.
    model_->SetEvent(nullptr);
    st_.reset();
    model_.reset();
    pull_ = zse::BFSInstance();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string AddFile(const std::string& rel) {
    std::ofstream(root_ + "/" + rel) << rel;
    // AddFromLocal reports the new entry through the sink set in SetUp, so it reads pending
    // without any call here.
    EXPECT_FALSE(model_->AddFromLocal(root_, rel, nullptr));
    return model_->Resolve(rel).first;
  }
  int32_t State(const std::string& path) { return st_->Get(path).first; }

  std::string root_, idA_;
  std::unique_ptr<sqlite::Conn> modelConn_, baseConn_;
  std::unique_ptr<lfs::FileSystem> model_;
  std::shared_ptr<zse::Database> db_;
  zse::BFSInstance pull_;
  std::unique_ptr<zstate::Instance> st_;
};

TEST_F(TrackerOnModel, LocalAndRemoteWorkRollsUp) {
  const std::string idB = AddFile("a/b.txt");
  EXPECT_EQ(State("a/b.txt"), 1);
  EXPECT_EQ(State("a"), 1);
  EXPECT_EQ(State(""), 1);
  EXPECT_EQ(State("a/none"), -1);
  st_->OnFinish(zse::kModePush, Entry(idB, idA_), nullptr);
  EXPECT_EQ(State("a/b.txt"), 0);
  EXPECT_EQ(State(""), 0);

  st_->OnPull({Entry("rNew", "rA"), Entry("rA", "rRoot", 2)});
  EXPECT_EQ(State("a"), 1);
  st_->OnFinish(zse::kModePull, Entry("rA", "rRoot", 2), nullptr);
  EXPECT_EQ(State("a"), 1);  // still waiting for rNew
  st_->OnFinish(zse::kModePull, Entry("rNew", "rA"), nullptr);
  EXPECT_EQ(State("a"), 0);
  EXPECT_EQ(State(""), 0);
  EXPECT_EQ(st_->Tracked(), 0u);
}

// A listing of thousands of files the base table knows, looked up in parts:
// each one is pending after it, whatever part it fell in, also when listed
// again, and each is done with its result.
TEST_F(TrackerOnModel, LongListingMarksEveryEntry) {
  constexpr int kListed = 2600;
  std::vector<PullEntry> list;
  std::vector<std::string> paths;
  for (int i = 0; i < kListed; ++i) {
    paths.push_back("a/f" + std::to_string(i));
    const std::string id = AddFile(paths.back());
    // Clears the local bit at once, so the listing below is the only pending work.
    st_->OnFinish(zse::kModePush, Entry(id, idA_), nullptr);
    list.push_back(Entry("r" + std::to_string(i), "rA"));
    ASSERT_FALSE(pull_.Mkfile(list.back().Id, id, "rA", idA_, "f" + std::to_string(i), "h", "y"));
  }
  ASSERT_EQ(State("a"), 0);
  // The 2600 entries go through three calls of InOneRead, in parts of 1024, 1024 and 552. Every
  // entry is paired, so each gets the remote bit and none is counted as a child.
  st_->OnPull(list);
  // Listing the first 100 again only sets a bit that is already set, so one result still clears
  // each of them.
  st_->OnPull(std::vector<PullEntry>(list.begin(), list.begin() + 100));
  for (int i = 0; i < kListed; ++i) ASSERT_EQ(State(paths[i]), 1) << paths[i];
  for (int i = 0; i < kListed; ++i) {
    st_->OnFinish(zse::kModePull, list[i], nullptr);
    ASSERT_EQ(State(paths[i]), 0) << paths[i];
  }
  EXPECT_EQ(State("a"), 0);
  EXPECT_EQ(st_->Tracked(), 0u);
}

// Model changes (model lock, then the tracker's), task results and listings
// (no model lock) and Get (model lock released before the tracker's) from
// several threads at once.
TEST_F(TrackerOnModel, FeedsFromSeveralThreads) {
  constexpr int kFiles = 60;
  std::atomic<bool> done{false};
  std::thread local([&] {
    for (int i = 0; i < kFiles; ++i) {
      std::string id = AddFile("a/f" + std::to_string(i));
      st_->OnFinish(zse::kModePush, Entry(id, idA_), nullptr);
    }
    done = true;
  });
  std::thread remote([&] {
    for (int i = 0; !done; ++i) {
      std::string rid = "r" + std::to_string(i % 7);
      st_->OnPull({Entry(rid, "rA")});
      // Each remote id is unpaired, so it is counted under a. As in the earlier case with code 1,
      // this failure returns early and adds no error, which is why a never reads 2.
      st_->OnError(zse::kModePull, Entry(rid, "rA"), 1, kUploadFailed);
      st_->OnFinish(zse::kModePull, Entry(rid, "rA"), nullptr);
    }
  });
  while (!done) {
    // Get resolves under the model's lock and releases it before taking the tracker's, following
    // the header's lock order while the local thread holds the model lock.
    int32_t s = State("a");
    EXPECT_TRUE(s == 0 || s == 1) << s;
  }
  local.join();
  remote.join();
  // After both joins, every listing has had its done result and every file its push result, so
  // nothing is left pending.
  EXPECT_EQ(State("a"), 0);
  EXPECT_EQ(State(""), 0);
}

}  // namespace
