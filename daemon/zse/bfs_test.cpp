/*
 * Tests the base table through two BFSInstance views over one shared BaseFS, one view per
 * direction (kModePull, kModePush). SetUp opens a fresh TestDB, where OpenBaseFS takes the root
 * ids from its callback only because the table is new, and builds both views on that BaseFS. The
 * tests write through one view and read back through the other view or through raw SQL. This shows
 * that both views see the same rows with the two sides swapped. Further tests cover reopening,
 * refused writes and their error codes, dest-id changes that carry children along, and path
 * building over damaged rows.
 */
#include "daemon/zse/bfs.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "daemon/base/cc/cc.h"
#include "daemon/zse/testutil.h"

namespace zse {
namespace {

using testing::TestDB;

// The sqlite error code the table gives when a write clashes with a row already there, such as a
// name equal up to case under one parent or a dest id already taken.
constexpr int32_t kConstraint = 19;

class BaseTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a new table calls this: ids[0] becomes the pull view's root and ids[1] the push view's,
    // as ReopenFindsRootWithoutCallback reads back.
    auto r = OpenBaseFS(t.db(), [](std::array<std::string, 2>& ids) {
      ids = {"R0", "L0"};
      return err::Error();
    });
    ASSERT_FALSE(r.err) << r.err;
    // The TestDB is fresh, so the table must have just been made; the reopen test below relies on
    // this.
    ASSERT_TRUE(r.isNew);
    fs = r.fs;
    pull = BFSInstance(fs, kModePull);
    push = BFSInstance(fs, kModePush);
  }
  TestDB t;
  std::shared_ptr<BaseFS> fs;
  // Both views hold the same fs, so every row written through one is visible to the other.
  BFSInstance pull, push;
};

TEST_F(BaseTable, ReopenFindsRootWithoutCallback) {
  bool called = false;
  // The table exists now, so the callback must not run and the root ids come from the stored rows.
  auto r = OpenBaseFS(t.db(), [&](std::array<std::string, 2>&) {
    called = true;
    return err::Error();
  });
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(r.isNew);
  EXPECT_FALSE(called);
  EXPECT_EQ(r.fs->rootId, (std::array<std::string, 2>{"R0", "L0"}));
  EXPECT_EQ(pull.Getroot(), "R0");
  EXPECT_EQ(push.Getroot(), "L0");
}

TEST(BaseTableOpen, FailingRootCallbackStoresNothing) {
  TestDB t;
  err::Error boom = err::New("no root");
  auto r = OpenBaseFS(t.db(), [&](std::array<std::string, 2>&) { return boom; });
  EXPECT_EQ(r.err, boom);
  // A BaseFS built directly on the same database counts zero rows and no error, so the failing
  // callback left not even a root row behind.
  BFSInstance v(std::make_shared<BaseFS>(t.db()), 0);
  EXPECT_EQ(v.Count(), (std::pair<int64_t, err::Error>{0, nullptr}));
}

// ListOwn gives every row once, those of one parent together and in the
// order List gives them, in both views.
TEST_F(BaseTable, ListOwnGroupsRowsAsListGivesThem) {
  ASSERT_FALSE(push.Mkdir("LD", "RD", "L0", "R0", "docs"));
  ASSERT_FALSE(push.Mkdir("LA", "RA", "L0", "R0", "Alpha"));
  int n = 0;
  // Each name gives two files, one under docs and one at the top with ".top" appended, so rows are
  // spread over several parents; the counter k keeps every id distinct.
  for (const char* name : {"b", "A.txt", "a1", "\xc3\x89t\xc3\xa9", "_x", "Z", "~"}) {
    const std::string k = std::to_string(n++);
    ASSERT_FALSE(push.Mkfile("LF" + k, "RF" + k, "LD", "RD", name, "s" + k, "h" + k));
    ASSERT_FALSE(push.Mkfile("LT" + k, "RT" + k, "L0", "R0", std::string(name) + ".top", "s" + k, "h" + k));
  }
  for (BFSInstance* v : {&push, &pull}) {
    SCOPED_TRACE(v->Mode);
    auto [all, e] = v->ListOwn();
    ASSERT_FALSE(e) << e;
    std::vector<std::string> parents;  // in the order their groups come
    for (size_t k = 0; k < all.size(); ++k) {
      // A group starts wherever Pid differs from the row before it, so parents lists each group's
      // parent in the order the groups come.
      if (k == 0 || all[k].Pid != all[k - 1].Pid) parents.push_back(all[k].Pid);
    }
    std::set<std::string> distinct(parents.begin(), parents.end());
    // A parent listed twice means its rows were not contiguous.
    ASSERT_EQ(distinct.size(), parents.size()) << "a parent's rows are split";
    size_t at = 0;
    // Walking the groups in order and matching each List result row by row with `at` checks the
    // order inside every group as well as the grouping.
    for (const std::string& p : parents) {
      auto [kids, le] = v->List(p);
      ASSERT_FALSE(le) << le;
      for (const BaseEntry& want : kids) {
        ASSERT_LT(at, all.size());
        EXPECT_EQ(all[at].Id, want.Id);
        EXPECT_EQ(all[at].Name, want.Name);
        EXPECT_EQ(all[at].Hash, want.Hash);
        ++at;
      }
    }
    // Every row has been matched by some List result, and the total equals Count, so ListOwn
    // neither adds nor drops a row.
    EXPECT_EQ(at, all.size());
    EXPECT_EQ(static_cast<int64_t>(all.size()), v->Count().first);
  }
}

// A row written through one view reads back, sides swapped, through the other.
TEST_F(BaseTable, BothModesShareRows) {
  ASSERT_FALSE(push.Mkdir("LD", "RD", "L0", "R0", "Docs"));
  // Arguments run own id, dest id, own parent, dest parent, name, own hash, dest hash, all from
  // the push view's side.
  ASSERT_FALSE(push.Mkfile("L", "R", "LD", "RD", "x.TXT", "stampL", "hashR"));

  std::string i, j, p, q, n, c, h, y;
  // The stored row keeps the pull side first even though the push view wrote it; column c holds
  // the name folded to lower case (x.TXT gives x.txt).
  ASSERT_FALSE(t.db()->With("SELECT * FROM bfs WHERE j=='L'", [&](sqlite::Stmt& st) {
    if (auto e = st.Query()) return e;
    return st.NextRow(&i, &j, &p, &q, &n, &c, &h, &y);
  }));
  EXPECT_EQ((std::vector<std::string>{i, j, p, q, n, c, h, y}),
            (std::vector<std::string>{"R", "L", "RD", "LD", "x.TXT", "x.txt", "hashR", "stampL"}));

  BaseEntry b;
  ASSERT_FALSE(pull.Get("R", b));
  // Each view's Get swaps Id/IdDest, Pid/PidDest and Hash/HashDest so that its own side comes
  // first.
  EXPECT_EQ(b, (BaseEntry{"R", "L", "RD", "LD", "x.TXT", "x.txt", "hashR", "stampL", kTypeFile}));
  ASSERT_FALSE(push.Get("L", b));
  EXPECT_EQ(b, (BaseEntry{"L", "R", "LD", "RD", "x.TXT", "x.txt", "stampL", "hashR", kTypeFile}));
  ASSERT_FALSE(pull.Get("RD", b));
  EXPECT_EQ(b.Type, kTypeFolder);

  EXPECT_EQ(pull.GetDestId("R"), (std::pair<std::string, err::Error>{"L", nullptr}));
  EXPECT_EQ(push.GetDestId("L"), (std::pair<std::string, err::Error>{"R", nullptr}));
  // Resolve matches names without regard to case: "X.txt" finds the row named x.TXT.
  EXPECT_EQ(pull.Resolve("RD", "X.txt"), (std::pair<std::string, err::Error>{"R", nullptr}));
  EXPECT_EQ(push.Resolve("LD", "x.txt"), (std::pair<std::string, err::Error>{"L", nullptr}));
  // Path joins the names from the root, so it is the same through either view; the root's own path
  // is empty.
  EXPECT_EQ(pull.Path("R"), "/Docs/x.TXT");
  EXPECT_EQ(push.Path("L"), "/Docs/x.TXT");
  EXPECT_EQ(pull.Path("R0"), "");

  auto [kids, le] = push.List("LD");
  ASSERT_FALSE(le);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].Id, "L");

  // Modfile takes the calling view's own hash first, which is why push later reads "stampL2" as
  // its Hash.
  ASSERT_FALSE(pull.Modfile("R", "hashR2", "stampL2"));
  ASSERT_FALSE(push.Get("L", b));
  EXPECT_EQ(b.Hash, "stampL2");
  EXPECT_EQ(b.HashDest, "hashR2");

  // Move takes the calling view's id, the new parent on both sides, and the new name.
  ASSERT_FALSE(pull.Move("R", "R0", "L0", "y"));
  EXPECT_EQ(push.Path("L"), "/y");

  // ChgLocalId replaces the push-side id; the old id is then unknown, which gives ENOENT.
  ASSERT_FALSE(fs->ChgLocalId("L", "L2"));
  EXPECT_EQ(pull.GetDestId("R").first, "L2");
  EXPECT_EQ(fs->ChgLocalId("L", "L3"), cc::Errno(ENOENT));

  // From the pull view, the dest id is the push-side id; after the delete, Get reports
  // sqlite::Done() for the missing row.
  ASSERT_FALSE(pull.DeleteByDest("L2"));
  EXPECT_EQ(pull.Get("R", b), sqlite::Done());
  EXPECT_EQ(pull.DeleteByDest("L2"), cc::Errno(ENOENT));
  // Two rows remain: the root and Docs.
  EXPECT_EQ(pull.Count(), (std::pair<int64_t, err::Error>{2, nullptr}));
}

// A folder made again on one side: its row and its children follow the new
// dest id of that side, the other side's ids stay.
TEST_F(BaseTable, ChgDestIdMovesTheFolderAndItsChildren) {
  ASSERT_FALSE(pull.Mkdir("RD", "LD", "R0", "L0", "Docs"));
  ASSERT_FALSE(pull.Mkfile("Rf", "Lf", "RD", "LD", "f", "h", "y"));
  ASSERT_FALSE(pull.Mkdir("RE", "LE", "R0", "L0", "Else"));

  // The pull view's dest side is the push side, so the change renames LD; the file's push-side
  // parent follows to LD2 while its pull-side parent RD stays.
  ASSERT_FALSE(pull.ChgDestId("LD", "LD2"));  // the pull syncer's dest: local
  EXPECT_EQ(pull.GetDestId("RD").first, "LD2");
  BaseEntry b;
  ASSERT_FALSE(push.Get("Lf", b));
  EXPECT_EQ(b.Pid, "LD2");
  EXPECT_EQ(b.PidDest, "RD");
  EXPECT_EQ(push.Path("Lf"), "/Docs/f");

  ASSERT_FALSE(push.ChgDestId("RD", "RD2"));  // the push syncer's dest: remote
  EXPECT_EQ(push.GetDestId("LD2").first, "RD2");
  ASSERT_FALSE(pull.Get("Rf", b));
  EXPECT_EQ(b.Pid, "RD2");
  EXPECT_EQ(pull.Path("Rf"), "/Docs/f");

  // RD was renamed to RD2 above, so the old id is no longer found.
  EXPECT_EQ(push.ChgDestId("RD", "RD3"), cc::Errno(ENOENT));
  // RE already belongs to another row, so the change is refused; the check below shows Rf's parent
  // untouched.
  EXPECT_EQ(push.ChgDestId("RD2", "RE"), sqlite::Errno(kConstraint));  // taken: nothing changes
  ASSERT_FALSE(pull.Get("Rf", b));
  EXPECT_EQ(b.Pid, "RD2");
}

TEST_F(BaseTable, RefusedEntries) {
  ASSERT_FALSE(pull.Mkdir("Ra", "La", "R0", "L0", "a"));
  ASSERT_FALSE(pull.Mkfile("Rf", "Lf", "R0", "L0", "f", "h", "y"));
  // Each case captures its result when the array is built; every call is expected to fail, so none
  // changes what a later case sees.
  struct Case {
    const char* what;
    err::Error got;
    err::Error want;
  } cases[] = {
      {"name differing in case only", pull.Mkdir("RA", "LA", "R0", "L0", "A"),
       sqlite::Errno(kConstraint)},
      {"same dest id", pull.Mkdir("Rb", "La", "R0", "L0", "b"), sqlite::Errno(kConstraint)},
      {"parent is a file", pull.Mkdir("Rc", "Lc", "Rf", "Lf", "c"), cc::Errno(ENOTDIR)},
      {"parent missing", pull.Mkdir("Rd", "Ld", "Rx", "Lx", "d"), sqlite::Done()},
      {"empty dest content", pull.Mkfile("Re", "Le", "R0", "L0", "e", "h", ""), cc::Errno(EINVAL)},
      {"empty name", pull.Mkdir("Rg", "Lg", "R0", "L0", ""), cc::Errno(EINVAL)},
      {"move to empty name", pull.Move("Ra", "R0", "L0", ""), cc::Errno(EINVAL)},
      {"move of a missing row", pull.Move("Rz", "R0", "L0", "z"), cc::Errno(ENOENT)},
      {"modify a missing row", pull.Modfile("Rz", "h", "y"), cc::Errno(ENOENT)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what << ": " << c.got;
  // Three rows: the root, "a" and "f". No refused call left a row behind.
  EXPECT_EQ(pull.Count().first, 3);
}

TEST_F(BaseTable, PathWithMissingAncestorOrCycle) {
  // Raw inserts bypass the table's checks; the columns run in the stored order seen in
  // BothModesShareRows, with empty hashes.
  ASSERT_FALSE(t.db()->Exec("INSERT INTO bfs VALUES ('Rb','Lb','Rgone','Lgone','b','b','','')"));
  ASSERT_FALSE(t.db()->Exec("INSERT INTO bfs VALUES ('Rc','Lc','Rb','Lb','c','c','','')"));
  // An ancestor that has no row appears as "?" at the head of the path.
  EXPECT_EQ(pull.Path("Rc"), "?/b/c");
  // A damaged table whose rows form a loop still gives a path.
  ASSERT_FALSE(t.db()->Exec("INSERT INTO bfs VALUES ('Rx','Lx','Ry','Ly','x','x','','')"));
  ASSERT_FALSE(t.db()->Exec("INSERT INTO bfs VALUES ('Ry','Ly','Rx','Lx','y','y','','')"));
  // Path stops climbing a loop of rows instead of running forever, and marks the cut with "?".
  std::string p = pull.Path("Rx");
  EXPECT_EQ(p.substr(0, 2), "?/");
  EXPECT_EQ(p.substr(p.size() - 4), "/y/x");
}

}  // namespace
}  // namespace zse
