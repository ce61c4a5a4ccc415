// The model store and its change operations.
#include "daemon/lfs/lfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "daemon/base/b64/b64.h"
#include "daemon/base/cc/cc.h"
#include "daemon/lfs/lfs_testing.h"

namespace {

using lfs_testing::kStart;
using lfs_testing::Model;
using lfs_testing::Recorder;
using lfs_testing::TempTree;

class LfsTest : public ::testing::Test {
 protected:
  LfsTest() : clock(kStart), m(clock) { m->SetEvent(&rec); }

  // A row made directly, with an identity of its own.
  std::string Mk(const std::string& pid, const std::string& name, int32_t type, int64_t size = 0) {
    auto lk = m->Lock();
    ino::FileInfo fi;
    fi.Ino = ++nextIno;
    fi.Dev = 7;
    auto [id, e] = m->DirtyMkentry(m->makeId(fi), pid, name, type, size, type == lfs::kTypeFile ? 5 : 0);
    EXPECT_FALSE(e) << name << ": " << e;
    return id;
  }
  int64_t Count(const std::string& sql) {
    lfs_testing::Model& mm = m;
    auto [st, e] = mm.conn->Prepare(sql);
    sqlite::Finalizer fin(st);
    int64_t n = -1;
    EXPECT_FALSE(st.Query());
    EXPECT_FALSE(st.NextRow(&n));
    return n;
  }

  cc::time::ManualClock clock;
  Model m;
  Recorder rec;
  uint64_t nextIno = 100;
};

TEST_F(LfsTest, SchemaIsExact) {
  auto [st, e] = m.conn->Prepare("SELECT sql FROM sqlite_master WHERE name=='lfs'");
  sqlite::Finalizer fin(st);
  ASSERT_FALSE(st.Query());
  std::string sql;
  ASSERT_FALSE(st.NextRow(&sql));
  EXPECT_EQ(sql,
            "CREATE TABLE lfs(\n\ti TEXT PRIMARY KEY,\n\tp TEXT,\n\tn TEXT NOT NULL,\n\tc TEXT NOT NULL,\n"
            "\tf INTEGER,\n\te INTEGER,\n\tv INTEGER,\n\tt INTEGER,\n\ts INTEGER,\n\tUNIQUE(p, c))");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('index_lfs1','index_lfs2','index_el1','el')"), 4);
  // A second Init on the same database is harmless.
  EXPECT_FALSE(m->Init(m.conn.get()));
}

TEST_F(LfsTest, IdsCarryIdentityAndCounter) {
  EXPECT_EQ(lfs::RootId, b64::EncodeURL(std::string(15, '\0')));
  ino::FileInfo fi;
  fi.Ino = 0x0102030405060708ULL;
  fi.Dev = 0xAABBCCDD11223344ULL;
  auto lk = m->Lock();
  std::string a = m->makeId(fi), b = m->makeId(fi);
  ASSERT_EQ(a.size(), 20u);
  auto [raw, e] = b64::DecodeURL(a);
  ASSERT_FALSE(e);
  EXPECT_EQ(raw.substr(0, 12), std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x44\x33\x22\x11", 12));
  // The counter starts no lower than the Init time in seconds (other models
  // of the process may have moved it on); ids take it after +1.
  auto counterOf = [](const std::string& raw) {
    return uint32_t(uint8_t(raw[12])) | uint32_t(uint8_t(raw[13])) << 8 | uint32_t(uint8_t(raw[14])) << 16;
  };
  uint32_t least = (static_cast<uint32_t>(kStart / 1000000000) + 1) & 0xFFFFFF;
  EXPECT_GE(counterOf(raw), least);
  EXPECT_NE(a, b);
  EXPECT_EQ(lfs::getIno(a), lfs::getIno(b));

  // A second model started in the same second (the start-up scan's) never
  // gives a reused inode an id the first one gave out.
  Model other(clock);
  auto olk = other->Lock();
  std::string c = other->makeId(fi);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_NE(m->makeId(fi), c);
  EXPECT_EQ(lfs::getIno(a), lfs::getInoFromFileInfo(fi));
}

// Each run starts counting at its start second; an earlier run that made
// more ids than seconds passed left ids ahead of that. Loading them moves
// the counter past them, so a reused inode never gets a stored entry's id.
TEST_F(LfsTest, StoredIdsAheadOfTheCounterMoveItOn) {
  ino::FileInfo fi;
  fi.Ino = 77;
  fi.Dev = 5;
  auto lk = m->Lock();
  auto counterOf = [](const std::string& id) {
    std::string raw = b64::DecodeURL(id).first;
    return uint32_t(uint8_t(raw[12])) | uint32_t(uint8_t(raw[13])) << 8 | uint32_t(uint8_t(raw[14])) << 16;
  };
  const std::string sameInode = b64::DecodeURL(m->makeId(fi)).first;
  auto withCounter = [&](uint32_t counter) {
    std::string raw = sameInode;
    for (int i = 0; i < 3; ++i) raw[12 + i] = static_cast<char>(counter >> (8 * i));
    return b64::EncodeURL(raw);
  };
  struct Case {
    const char* what;
    int32_t offset;  // of the stored id's counter from the last one given out
    int32_t next;    // the next id's counter, from the last one given out
  } cases[] = {
      {"just ahead", 1, 2},
      {"far ahead", 5000, 5001},
      {"behind (an old run's)", -10, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    const uint32_t last = counterOf(m->makeId(fi));
    const std::string stored = withCounter((last + c.offset) & 0xFFFFFF);
    const std::string name = "stored" + std::to_string(n++);
    auto [id, e] = m->DirtyMkentry(stored, lfs::RootId, name, lfs::kTypeFile, 1, 1);
    ASSERT_FALSE(e) << c.what;
    ASSERT_EQ(id, stored);
    const std::string fresh = m->makeId(fi);
    EXPECT_NE(fresh, stored) << c.what;
    EXPECT_EQ(counterOf(fresh), (last + c.next) & 0xFFFFFF) << c.what;
  }
}

TEST_F(LfsTest, VersionsStrictlyIncreaseWhateverTheClockDoes) {
  EXPECT_EQ(m->GetVer(), kStart / 100);
  auto lk = m->Lock();
  struct Step {
    int64_t clockNs;
    int64_t want;
  } steps[] = {
      {kStart, kStart / 100 + 1},             // clock stands still
      {kStart + 50, kStart / 100 + 2},        // within the same 100 ns
      {kStart + 1000, kStart / 100 + 10},     // clock moved on: its value
      {kStart - 100000, kStart / 100 + 11},   // clock stepped back
      {kStart + 1100, kStart / 100 + 12},     // not caught up yet
      {kStart + 100000, kStart / 100 + 1000}, // caught up
  };
  for (const Step& s : steps) {
    clock.Set(s.clockNs);
    EXPECT_EQ(m->makeVer(), s.want);
    EXPECT_EQ(m->GetVer(), s.want);
  }
}

TEST_F(LfsTest, PathResolution) {
  std::string a = Mk(lfs::RootId, "a", lfs::kTypeDir);
  std::string b = Mk(a, "b", lfs::kTypeDir);
  std::string c = Mk(b, "c", lfs::kTypeFile);
  Mk(lfs::RootId, "x.txt", lfs::kTypeFile);
  err::Error einval = lfs::EInvalidArgument();
  struct Case {
    const char* path;
    std::string id;
    err::Error err;
  } cases[] = {
      {"a/b/c", c, nullptr},
      {"/a//b/./c", c, nullptr},
      {"a/b/c/", c, nullptr},
      {"a/b", b, nullptr},
      {"", "", einval},
      {"/", "", einval},
      {"./.", "", einval},
      {"a/../a/b", "", einval},
      {"x.txt/b", "", lfs::ENotADirectory()},
      {"a/zz", "", lfs::ENoSuchEntry()},
      {"A/b/c", "", lfs::ENoSuchEntry()},  // names match exactly
      {"a/b/C", "", lfs::ENoSuchEntry()},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.path);
    auto [id, e] = m->Resolve(cs.path);
    EXPECT_EQ(e, cs.err) << e;
    EXPECT_EQ(id, cs.id);
  }
  EXPECT_EQ(einval, cc::Errno(EINVAL));

  auto [root, re] = m->ResolvePath(lfs::RootId);
  EXPECT_FALSE(re);
  EXPECT_EQ(root.Path, "");
  EXPECT_EQ(root.Type, lfs::kTypeDir);
  auto [pb, be] = m->ResolvePath(b);
  EXPECT_EQ(pb.Path, "/a/b");
  auto [pc, ce] = m->ResolvePath(c);
  EXPECT_EQ(pc.Path, "/a/b/c");
  EXPECT_EQ(pc.Type, lfs::kTypeFile);
  auto [none, ne] = m->ResolvePath("unknown");
  EXPECT_EQ(ne, sqlite::Done());
  // A row whose folder the model does not hold has no path, however deep.
  std::string orphan = Mk(Mk("gone", "o", lfs::kTypeDir), "f", lfs::kTypeFile);
  auto [po, oe] = m->ResolvePath(orphan);
  EXPECT_EQ(oe, sqlite::Done());
  EXPECT_EQ(po.Path, "");

  auto [en, ge] = m->GetByPath("a/b/c");
  EXPECT_FALSE(ge);
  EXPECT_EQ(en.Id, c);
  EXPECT_EQ(en.Pid, b);
}

// A folder's path, once found, is kept; every change of the rows must show
// in the next answer, whichever statement made it, and a rolled-back change
// must not stay in it.
TEST_F(LfsTest, FolderPathsFollowEveryChange) {
  std::string a = Mk(lfs::RootId, "a", lfs::kTypeDir);
  std::string b = Mk(a, "b", lfs::kTypeDir);
  std::string other = Mk(lfs::RootId, "other", lfs::kTypeDir);
  auto pathOf = [&](const std::string& id) {
    auto lk = m->Lock();
    auto [pt, e] = m->DirtyResolvePath(id);
    return e ? "error: " + e.Text() : pt.Path;
  };
  auto exec = [&](const std::string& sql, const auto&... args) {
    auto lk = m->Lock();
    EXPECT_FALSE(m.conn->Exec(sql, args...));
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string want;
  } cases[] = {
      {"a move of the folder above", [&] { auto lk = m->Lock(); EXPECT_FALSE(m->DirtyMove(a, other, "a2")); },
       "/other/a2/b"},
      {"a rename by a statement of its own", [&] { exec("UPDATE lfs SET n=? WHERE i=?", "o2", other); },
       "/o2/a2/b"},
      {"a move rolled back, after a walk inside it",
       [&] {
         auto lk = m->Lock();
         ASSERT_FALSE(m.conn->BeginTransaction());
         ASSERT_FALSE(m->DirtyMove(b, lfs::RootId, "b"));
         EXPECT_EQ(m->DirtyResolvePath(b).first.Path, "/b");
         ASSERT_FALSE(m.conn->Rollback());
       },
       "/o2/a2/b"},
      {"a folder made beside it", [&] { Mk(other, "new", lfs::kTypeDir); }, "/o2/a2/b"},
      {"the folder deleted", [&] { exec("DELETE FROM lfs WHERE i=?", b); }, "error: " + sqlite::Done().Text()},
  };
  EXPECT_EQ(pathOf(b), "/a/b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(pathOf(b), "");  // found (and kept) before the change
    c.change();
    EXPECT_EQ(pathOf(b), c.want);
  }
}

TEST_F(LfsTest, MkentryIsIdempotentAndRefusesTypeAndCaseChanges) {
  auto lk = m->Lock();
  std::string dir;
  {
    ino::FileInfo fi;
    fi.Ino = 1;
    auto [id, e] = m->DirtyMkdir(lfs::RootId, "docs", fi);
    ASSERT_FALSE(e);
    dir = id;
  }
  auto [d, de] = m->DirtyGet(dir);
  EXPECT_EQ(d.EditTime, d.Ver);  // a folder made with edit time 0 takes its version
  EXPECT_EQ(d.IcsName, "docs");
  EXPECT_EQ(d.State, 0);

  auto [id1, e1] = m->DirtyMkentry("ID-ONE", dir, "a.txt", lfs::kTypeFile, 3, 9);
  ASSERT_FALSE(e1);
  int64_t ver = m->GetVer();
  size_t events = rec.events.size();

  auto [again, e2] = m->DirtyMkentry("ID-TWO", dir, "a.txt", lfs::kTypeFile, 4, 10);
  EXPECT_FALSE(e2);
  EXPECT_EQ(again, "ID-ONE");
  auto [asDir, e3] = m->DirtyMkentry("ID-THREE", dir, "a.txt", lfs::kTypeDir, 0, 0);
  EXPECT_EQ(e3, lfs::ETypeChanged());
  EXPECT_EQ(e3.Text(), "entry type changed");
  // A name that differs only in case is another entry on this platform: it is
  // refused instead of being merged into a.txt's row.
  auto [upper, e4] = m->DirtyMkentry("ID-FOUR", dir, "A.txt", lfs::kTypeFile, 4, 10);
  EXPECT_EQ(e4, lfs::ECaseConflict());
  EXPECT_EQ(upper, "");

  EXPECT_EQ(m->GetVer(), ver);
  EXPECT_EQ(rec.events.size(), events);
  auto [row, ge] = m->DirtyGet("ID-ONE");
  EXPECT_EQ(row.Fsize, 3);
  EXPECT_EQ(row.Name, "a.txt");
}

// A model larger than its small page cache (its pages go out to the
// temporary file between commits, and a refused statement is undone over
// them) answers as one with the large cache: the same script of single-row
// changes, refusals among them, gives the same outcomes, the same rows and
// the same changes in version order.
TEST(LfsCache, SmallCacheAnswersAsTheLargeOne) {
  struct Outcome {
    std::vector<std::string> results;  // each operation's error text ("" for none)
    std::vector<std::string> rows;     // every row, in id order
    std::vector<std::string> pulled;   // Pull from the start, in its order
  };
  auto run = [](bool bulk) {
    cc::time::ManualClock clock(kStart);
    lfs_testing::Model m(clock);
    Outcome out;
    auto lk = m->Lock();
    EXPECT_FALSE(m->DirtySetBulkCache(bulk));
    const int64_t start = m->GetVer();
    auto note = [&](const err::Error& e) { out.results.push_back(e ? e.Text() : ""); };
    auto file = [](int d, int f) {
      char b[64];
      std::snprintf(b, sizeof b, "a-file-with-a-rather-long-name-%04d-%04d.txt", d, f);
      return std::string(b);
    };
    constexpr int kDirs = 60, kFiles = 120;
    for (int d = 0; d < kDirs; ++d) {
      const std::string dir = "D" + std::to_string(d);
      note(m->DirtyMkentry(dir, lfs::RootId, "folder-" + std::to_string(d), lfs::kTypeDir, 0, 0).second);
      for (int f = 0; f < kFiles; ++f) {
        const std::string id = dir + "F" + std::to_string(f);
        note(m->DirtyMkentry(id, dir, file(d, f), lfs::kTypeFile, f, 1000 + f).second);
        if (f % 9 == 0) {
          std::string upper = file(d, f);
          upper[0] = 'A';
          note(m->DirtyMkentry(id + "c", dir, upper, lfs::kTypeFile, 1, 1).second);     // case twin
          note(m->DirtyMkentry(id + "t", dir, file(d, f), lfs::kTypeDir, 0, 0).second);  // type change
        }
        if (f % 7 == 3 && d > 0) {
          note(m->DirtyMove(id, "D" + std::to_string(d - 1), file(d - 1, f)));  // taken: refused
          note(m->DirtyMove(id, "D" + std::to_string(d - 1), file(d, f)));
        }
        if (f % 11 == 5) note(m->DirtyDelete(dir + "F" + std::to_string(f - 1)));
        if (f % 13 == 6) note(m->DirtyModfile(dir + "F" + std::to_string(f - 2), 77, 88));
      }
    }
    // The fixture shows the case: the model is several times the small cache.
    lk.unlock();
    {
      auto [st, e] = m.conn->Prepare("PRAGMA page_count");
      sqlite::Finalizer fin(st);
      int64_t pages = 0;
      EXPECT_FALSE(st.Query());
      EXPECT_FALSE(st.NextRow(&pages));
      EXPECT_GT(pages, 2 * lfs::FileSystem::kSmallCachePages);
    }
    auto entry = [](const lfs::Entry& en) {
      return en.Id + " " + en.Pid + " " + en.Name + " " + en.IcsName + " " + std::to_string(en.Fsize) + " " +
             std::to_string(en.EditTime) + " " + std::to_string(en.Ver) + " " + std::to_string(en.Type) + " " +
             std::to_string(en.State);
    };
    {
      auto lk2 = m->Lock();
      auto [rows, e] = m->DirtyRows();
      EXPECT_FALSE(e) << e;
      std::sort(rows.begin(), rows.end(), [](const lfs::Entry& a, const lfs::Entry& b) { return a.Id < b.Id; });
      for (const lfs::Entry& en : rows) out.rows.push_back(entry(en));
    }
    auto [next, pe] = m->Pull(
        start, [&](const std::string& id, int64_t v) { out.pulled.push_back("deleted " + id + " " + std::to_string(v)); },
        [&](const lfs::Entry& en) { out.pulled.push_back(entry(en)); });
    EXPECT_FALSE(pe) << pe;
    return out;
  };
  const Outcome large = run(true), small = run(false);
  EXPECT_EQ(small.results, large.results);
  EXPECT_EQ(small.rows, large.rows);
  EXPECT_EQ(small.pulled, large.pulled);
  // The script refused what it should, and its rows are all there.
  EXPECT_NE(std::count(large.results.begin(), large.results.end(), lfs::ECaseConflict().Text()), 0);
  EXPECT_NE(std::count(large.results.begin(), large.results.end(), lfs::ETypeChanged().Text()), 0);
  EXPECT_NE(std::count(large.results.begin(), large.results.end(), lfs::EEntryExists().Text()), 0);
  EXPECT_GT(large.rows.size(), size_t{6000});
}

TEST_F(LfsTest, DeleteAndMoveFailuresChangeNothing) {
  std::string a = Mk(lfs::RootId, "a", lfs::kTypeDir);
  std::string b = Mk(a, "b", lfs::kTypeDir);
  Mk(lfs::RootId, "Taken.txt", lfs::kTypeFile);
  std::string f = Mk(lfs::RootId, "f.txt", lfs::kTypeFile);
  rec.events.clear();
  int64_t ver = m->GetVer();
  {
    auto lk = m->Lock();
    EXPECT_EQ(m->DirtyDelete("nope"), lfs::ENoSuchEntry());
    EXPECT_EQ(m->DirtyMove(f, lfs::RootId, "taken.TXT"), lfs::EEntryExists());
    EXPECT_EQ(m->DirtyMove("nope", lfs::RootId, "new"), lfs::ENoSuchEntry());
  }
  EXPECT_FALSE(m->IsDeleted("nope"));
  EXPECT_EQ(m->OnMove("a", "a/b/a"), lfs::EInvalidArgument());  // into itself
  EXPECT_EQ(m->OnMove("a", "a/a"), lfs::EInvalidArgument());
  EXPECT_EQ(m->OnMove("f.txt", "missing/f.txt"), lfs::ENoSuchEntry());
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM el"), 0);
  auto [pa, pe] = m->ResolvePath(b);
  EXPECT_EQ(pa.Path, "/a/b");

  // A case-only rename is a move onto the entry's own lower-case name.
  ASSERT_FALSE(m->OnMove("f.txt", "F.txt"));
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].Kind, "move");
  EXPECT_EQ(rec.events[0].Name, "F.txt");
  EXPECT_GT(rec.events[0].Ver, ver);
  ASSERT_FALSE(m->OnMove("F.txt", "a/b/g.txt"));
  auto [pf, fe] = m->ResolvePath(f);
  EXPECT_EQ(pf.Path, "/a/b/g.txt");
}

TEST_F(LfsTest, PullReportsInVersionOrder) {
  // A new model pulled from any version returns it and calls nothing.
  int calls = 0;
  auto count = [&](auto&&...) { ++calls; };
  auto [v0, e0] = m->Pull(12345, count, count);
  EXPECT_FALSE(e0);
  EXPECT_EQ(v0, 12345);
  EXPECT_EQ(calls, 0);

  int64_t base = m->GetVer();
  std::string x = Mk(lfs::RootId, "x", lfs::kTypeFile);
  std::string y = Mk(lfs::RootId, "y", lfs::kTypeFile);
  std::string z = Mk(lfs::RootId, "z", lfs::kTypeFile);
  {
    auto lk = m->Lock();
    ASSERT_FALSE(m->DirtyModfile(x, 99, 99));  // x is now newer than y
    ASSERT_FALSE(m->DirtyDelete(z));
  }
  std::vector<std::string> seen;
  auto [next, e] = m->Pull(
      base, [&](const std::string& id, int64_t v) { seen.push_back("-" + id); },
      [&](const lfs::Entry& en) { seen.push_back(en.Name); });
  ASSERT_FALSE(e);
  EXPECT_EQ(seen, (std::vector<std::string>{"-" + z, "y", "x"}));
  EXPECT_EQ(next, m->GetVer());  // the deletion was the last change
  auto [again, e2] = m->Pull(next, count, count);
  EXPECT_EQ(again, next);
  EXPECT_EQ(calls, 0);
}

class LfsDiskTest : public LfsTest {
 protected:
  TempTree tree;
};

TEST_F(LfsDiskTest, ModifyOfUnknownFileAddsItsFoldersFromDisk) {
  tree.Mkdir("p/q");
  tree.Write("p/q/f.txt", "hello");
  ino::FileInfo fi = tree.Stat("p/q/f.txt");
  ASSERT_FALSE(m->OnModify(tree.root, "p/q/f.txt", fi));
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.events[0].Name, "p");
  EXPECT_EQ(rec.events[1].Name, "q");
  EXPECT_EQ(rec.events[2].Name, "f.txt");
  EXPECT_EQ(lfs::getIno(rec.events[0].Id), lfs::getInoFromFileInfo(tree.Stat("p")));
  auto [en, e] = m->GetByPath("p/q/f.txt");
  EXPECT_EQ(en.Fsize, 5);
  EXPECT_EQ(en.EditTime, fi.Mtime_ns / 100);

  // Unchanged: no version, no event. Changed: one OnModify.
  int64_t ver = m->GetVer();
  ASSERT_FALSE(m->OnModify(tree.root, "p/q/f.txt", fi));
  EXPECT_EQ(m->GetVer(), ver);
  EXPECT_EQ(rec.events.size(), 3u);
  fi.Size = 6;
  ASSERT_FALSE(m->OnModify(tree.root, "p/q/f.txt", fi));
  ASSERT_EQ(rec.events.size(), 4u);
  EXPECT_EQ(rec.events[3].Kind, "modify");

  // A case variant of a known file is another file: refused, not merged.
  tree.Write("p/q/F.txt", "other");
  EXPECT_EQ(m->OnModify(tree.root, "p/q/F.txt", tree.Stat("p/q/F.txt")), lfs::ECaseConflict());
  // A file in place of a missing folder is not taken for one.
  tree.Write("p/file", "x");
  EXPECT_EQ(m->OnModify(tree.root, "p/file/sub/g", fi), lfs::ENotADirectory());
}

TEST_F(LfsTest, DeleteAllRemovesChildrenFirst) {
  std::string d = Mk(lfs::RootId, "d", lfs::kTypeDir);
  std::string f1 = Mk(d, "f1", lfs::kTypeFile);
  std::string f2 = Mk(d, "f2", lfs::kTypeFile);
  rec.events.clear();
  std::vector<std::string> handled;
  ASSERT_FALSE(m->OnDeleteAll("d", [&](const lfs::Entry& e) { handled.push_back(e.Name); }));
  EXPECT_EQ(handled, (std::vector<std::string>{"f1", "f2", "d"}));
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.events[0].Id, f1);
  EXPECT_EQ(rec.events[1].Id, f2);
  EXPECT_EQ(rec.events[2].Id, d);
  EXPECT_LT(rec.events[0].Ver, rec.events[1].Ver);
  EXPECT_LT(rec.events[1].Ver, rec.events[2].Ver);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM el"), 3);
  EXPECT_TRUE(m->IsDeleted(d));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lfs"), 0);
  EXPECT_EQ(m->OnDeleteAll("d", nullptr), lfs::ENoSuchEntry());
}

TEST_F(LfsTest, ExtractThenRestoreKeepsIds) {
  std::string d = Mk(lfs::RootId, "d", lfs::kTypeDir);
  std::string s = Mk(d, "s", lfs::kTypeDir);
  std::string f = Mk(s, "f", lfs::kTypeFile, 42);
  std::string other = Mk(lfs::RootId, "other", lfs::kTypeDir);
  auto [fBefore, fe] = [&] { auto lk = m->Lock(); return m->DirtyGet(f); }();

  lfs::ExtractEntry snap;
  ASSERT_FALSE(m->Extract("d", &snap, true));
  EXPECT_EQ(snap.Item.Id, d);
  ASSERT_EQ(snap.Entries.size(), 1u);
  EXPECT_EQ(snap.Entries[0].Entries[0].Item.Id, f);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lfs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM el"), 3);

  rec.events.clear();
  int64_t before = m->GetVer();
  ASSERT_FALSE(m->Restore("other/moved", snap));
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].Kind, "restore");
  EXPECT_EQ(rec.events[0].Id, d);
  EXPECT_EQ(rec.events[0].Pid, other);
  EXPECT_EQ(rec.events[0].Name, "moved");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM el"), 0);
  auto [pf, pe] = m->ResolvePath(f);
  EXPECT_EQ(pf.Path, "/other/moved/s/f");
  {
    auto lk = m->Lock();
    auto [top, te] = m->DirtyGet(d);
    EXPECT_GT(top.Ver, before);
    auto [fAfter, ae] = m->DirtyGet(f);
    EXPECT_EQ(fAfter.Ver, fBefore.Ver);  // only the top entry is new
  }
  // One extraction allows one restore.
  EXPECT_EQ(m->Restore("again", snap), lfs::EUnrestorable());
}

TEST_F(LfsTest, RestoreAfterPullIsRefusedAndChangesNothing) {
  std::string d = Mk(lfs::RootId, "d", lfs::kTypeDir);
  Mk(d, "f", lfs::kTypeFile);
  lfs::ExtractEntry snap;
  ASSERT_FALSE(m->Extract("d", &snap, true));
  ASSERT_FALSE(m->Pull(0, nullptr, nullptr).second);
  int64_t ver = m->GetVer();
  err::Error e = m->Restore("d", snap);
  EXPECT_EQ(e, lfs::EUnrestorable());
  EXPECT_EQ(e.Text(), "unrestorable");
  EXPECT_EQ(m->GetVer(), ver);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lfs"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM el"), 2);

  // A restore whose target name is taken rolls back and leaves the model.
  std::string e2 = Mk(lfs::RootId, "e", lfs::kTypeDir);
  Mk(e2, "g", lfs::kTypeFile);
  Mk(lfs::RootId, "taken", lfs::kTypeFile);
  ASSERT_FALSE(m->Extract("e", &snap, true));
  EXPECT_TRUE(m->Restore("TAKEN", snap));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM lfs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM el"), 4);
}

}  // namespace
