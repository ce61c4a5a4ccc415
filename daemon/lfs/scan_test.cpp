// Disk scans, snapshot comparison and the start-up reconciliation, over real
// folders and real SQLite databases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "daemon/base/b64/b64.h"
#include "daemon/lfs/lfs.h"
#include "daemon/lfs/lfs_testing.h"

namespace {

using lfs_testing::kStart;
using lfs_testing::Model;
using lfs_testing::Recorder;
using lfs_testing::TempTree;

TEST(LfsIgnore, IgnoreDot) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {".mivo/lock", true}, {"a/.git/x", true}, {".hidden", true}, {"/r/a/.b", true},
      {"a/b.c", false},     {"a//b", false},    {"", false},        {"a./b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(lfs::IgnoreDot(c.path), c.want) << c.path;
  EXPECT_FALSE(lfs::IgnoreNothing(".x"));
}

// Takes away the permission-check override of a privileged test process for
// the calling thread, so that a folder without permissions is unreadable
// even when the tests run as root. Restores it when the scope ends.
class NoDacOverride {
 public:
  NoDacOverride() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    hdr_.pid = 0;
    if (syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct now[2];
    std::memcpy(now, saved_, sizeof now);
    now[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = syscall(SYS_capset, &hdr_, now) == 0;
  }
  ~NoDacOverride() {
    if (active_) syscall(SYS_capset, &hdr_, saved_);
  }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

bool Unreadable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) close(fd);
  return fd < 0;
}

// ---------------------------------------------------------------- reconciliation

struct Case {
  const char* name;
  std::function<void(const TempTree&)> before;  // the tree at the last sync
  std::function<void(const TempTree&)> after;   // what happened while stopped
  // The sink calls, as "<kind> <path before> -> <path after>" (see Render).
  std::vector<std::string> events;
  lfs::IgnoreFunc storedIgnore = {};  // what the stored model was loaded with
  lfs::IgnoreFunc scanIgnore = {};
  // Extra rows for the stored model (runs after its load).
  std::function<void(lfs::FileSystem&, const TempTree&)> stored = {};
  bool unreadable = false;  // scan without the permission-check override
};

std::string Render(const lfs_testing::Event& ev, std::map<std::string, std::string>& before,
                   std::map<std::string, std::string>& after) {
  if (ev.Kind == "delete") return "delete " + before[ev.Id];
  if (ev.Kind == "mk") return "mk " + after[ev.Id];
  if (ev.Kind == "modify") return "modify " + after[ev.Id];
  if (ev.Kind == "move") return "move " + before[ev.Id] + " -> " + after[ev.Id];
  return ev.Kind + " " + ev.Id;
}

std::map<std::string, std::string> PathsById(Model& m) {
  std::map<std::string, std::string> out;
  for (auto& [path, e] : m.Rows()) out[e.Id] = path;
  return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One reconciliation on its own folder and models.
struct Scenario {
  // Loads the stored model from `before`, applies `after`, scans and
  // reconciles. Returns the rendered sink calls.
  void Reconcile(const Case& c) {
    c.before(tree);
    {
      auto lk = stored->Lock();
      ASSERT_FALSE(stored->DirtyLoadNFS(tree.root, c.storedIgnore));
    }
    if (c.stored) {
      auto lk = stored->Lock();
      c.stored(*stored, tree);
    }
    if (flagged) {
      auto lk = stored->Lock();
      ASSERT_FALSE(stored->SetProcessingFlags());
    }
    idsBefore = PathsById(stored);
    c.after(tree);
    clock.Advance(5 * cc::time::kSecond);
    if (atOnce) {
      if (!c.unreadable) return LoadAtOnce(c.scanIgnore);
      NoDacOverride drop;
      if (!Unreadable(tree.Path("u"))) {
        skipped = true;
        return;
      }
      return LoadAtOnce(c.scanIgnore);
    }

    // The scan: into memory (as the daemon starts), or into a model of its
    // own; both must give the same outcome.
    Model scan(clock);
    lfs::DiskScan rows;
    std::vector<lfs::Entry> storedRows;  // with readBeside
    {
      auto lk = inMemory ? stored->Lock() : scan->Lock();
      auto load = [&] {
        err::Error e;
        if (readBeside) {
          std::tie(rows, e) = stored->DirtyScanDiskWhile(tree.root, c.scanIgnore, [&] {
            err::Error re;
            std::tie(storedRows, re) = stored->DirtyRows();
            return re;
          });
          return e;
        }
        if (inMemory) {
          std::tie(rows, e) = stored->DirtyScanDisk(tree.root, c.scanIgnore);
          return e;
        }
        return scan->DirtyLoadNFS(tree.root, c.scanIgnore);
      };
      if (c.unreadable) {
        NoDacOverride drop;
        if (!Unreadable(tree.Path("u"))) {
          skipped = true;
          return;
        }
        ASSERT_FALSE(load());
      } else {
        ASSERT_FALSE(load());
      }
    }
    stored->SetEvent(&rec);
    int64_t v0 = stored->GetVer();
    {
      auto lk = stored->Lock();
      if (inMemory) {
        const int mode = lfs::FileSystem::kRelateByIno | (flagged ? lfs::FileSystem::kStoredUnrelated : 0);
        if (readBeside) {
          ASSERT_FALSE(stored->DirtyTransform(std::move(rows), mode, std::move(storedRows)));
        } else {
          ASSERT_FALSE(stored->DirtyTransform(std::move(rows), mode));
        }
      } else {
        ASSERT_FALSE(stored->DirtyTransform(*scan, lfs::FileSystem::kRelateByIno));
      }
    }
    RenderEvents(v0);
  }

  // The stored model's rows, parents first and each folder's rows by
  // lower-case name (as the base table gives them), loaded into a new empty
  // model together with the scan and the reconciliation.
  void LoadAtOnce(const lfs::IgnoreFunc& scanIgnore) {
    Model fresh(clock);
    std::swap(stored.conn, fresh.conn);
    std::swap(stored.fs, fresh.fs);
    // `fresh` holds the stored model now: the load reads it, folder by
    // folder in name order as the base table lists them, while the scan runs.
    std::vector<lfs::Entry> given;
    auto load = [&](std::vector<lfs::Entry>& out, const std::function<void()>&) -> err::Error {
      std::function<err::Error(const std::string&)> walk = [&](const std::string& id) -> err::Error {
        auto [kids, e] = fresh->List(id);
        if (e) return e;
        std::sort(kids.begin(), kids.end(), [](auto& a, auto& b) { return a.IcsName < b.IcsName; });
        for (const lfs::Entry& k : kids) {
          out.push_back(k);
          if (k.Type != lfs::kTypeDir) continue;
          if (err::Error we = walk(k.Id)) return we;
        }
        return nullptr;
      };
      err::Error e = walk(lfs::RootId);
      given = out;
      return e;
    };
    stored->SetEvent(&rec);
    const int64_t v0 = stored->GetVer();
    int64_t loaded = 0;
    {
      auto lk = stored->Lock();
      std::vector<lfs::Entry> rows;
      err::Error e;
      std::tie(loaded, e) = stored->DirtyLoadAndReconcile(load, rows, tree.root, scanIgnore);
      ASSERT_FALSE(e) << e;
    }
    // The load's own events come first, one per row in the given order.
    ASSERT_GE(rec.events.size(), given.size());
    int64_t last = v0;
    for (size_t k = 0; k < given.size(); ++k) {
      EXPECT_EQ(rec.events[k].Kind + " " + rec.events[k].Id, "mk " + given[k].Id);
      EXPECT_GT(rec.events[k].Ver, last);
      last = rec.events[k].Ver;
    }
    EXPECT_EQ(loaded, last);
    rec.events.erase(rec.events.begin(), rec.events.begin() + static_cast<long>(given.size()));
    RenderEvents(loaded);
  }

  // Renders the sink's calls, which must carry new versions above v0.
  void RenderEvents(int64_t v0) {
    idsAfter = PathsById(stored);
    int64_t last = v0;
    std::string lastId;
    for (const auto& ev : rec.events) {
      rendered.push_back(Render(ev, idsBefore, idsAfter));
      // New, strictly increasing versions; a move and a modification of one
      // entry share theirs.
      if (ev.Id == lastId) {
        EXPECT_EQ(ev.Ver, last) << rendered.back();
      } else {
        EXPECT_GT(ev.Ver, last) << rendered.back();
      }
      last = ev.Ver;
      lastId = ev.Id;
    }
    EXPECT_EQ(stored->GetVer(), last);
    done = true;
  }

  // The stored model now says what a fresh scan of the disk says.
  void ExpectMatchesDisk(const lfs::IgnoreFunc& ignore) {
    Model fresh(clock);
    {
      auto lk = fresh->Lock();
      ASSERT_FALSE(fresh->DirtyLoadNFS(tree.root, ignore));
    }
    auto want = fresh.Rows();
    auto got = stored.Rows();
    std::set<std::string> wantPaths, gotPaths;
    for (auto& [p, e] : want) wantPaths.insert(p);
    for (auto& [p, e] : got) gotPaths.insert(p);
    ASSERT_EQ(gotPaths, wantPaths);
    for (auto& [p, e] : want) {
      SCOPED_TRACE(p);
      EXPECT_EQ(got[p].Type, e.Type);
      EXPECT_EQ(got[p].Name, e.Name);
      if (e.Type == lfs::kTypeFile) {
        EXPECT_EQ(got[p].Fsize, e.Fsize);
        EXPECT_EQ(got[p].EditTime, e.EditTime);
      }
    }
  }

  std::string IdBefore(const std::string& path) {
    for (auto& [id, p] : idsBefore)
      if (p == path) return id;
    return "";
  }
  std::string IdAfter(const std::string& path) {
    for (auto& [id, p] : idsAfter)
      if (p == path) return id;
    return "";
  }

  cc::time::ManualClock clock{kStart};
  TempTree tree;
  Model stored{clock};
  Recorder rec;
  std::map<std::string, std::string> idsBefore, idsAfter;
  std::vector<std::string> rendered;
  bool inMemory = true;  // scan with DirtyScanDisk, else DirtyLoadNFS into a model
  // The stored rows flagged before an in-memory reconciliation told to read
  // them as unrelated.
  bool flagged = false;
  // The stored rows loaded into an empty model with their reconciliation
  // (the scan in memory).
  bool atOnce = false;
  // The stored rows read while the disk is scanned, and handed to the
  // reconciliation (the scan in memory).
  bool readBeside = false;
  bool skipped = false;  // the folder could not be made unreadable here
  bool done = false;     // ran to its end
};

class ReconcileTest : public ::testing::Test, public Scenario {};

void Nothing(const TempTree&) {}

std::vector<Case> Cases() {
  auto unlessNew = [](const std::string& p) { return EndsWith(p, "/new.txt") || EndsWith(p, "/dir"); };
  return {
      {"rename", [](auto& t) { t.Write("a.txt", "aaa"); }, [](auto& t) { t.Rename("a.txt", "b.txt"); },
       {"move /a.txt -> /b.txt"}},
      {"edit", [](auto& t) { t.Write("f.txt", "1"); }, [](auto& t) { t.Write("f.txt", "12345"); },
       {"modify /f.txt"}},
      {"replace by another file",
       [](auto& t) { t.Write("f.txt", "one"); },
       [](auto& t) {
         t.Write("tmp", "three!!");
         t.Rename("tmp", "f.txt");
       },
       {"modify /f.txt"}},
      {"file deleted", [](auto& t) { t.Write("f.txt", "1"), t.Write("g.txt", "2"); },
       [](auto& t) { t.Remove("f.txt"); }, {"delete /f.txt"}},
      {"folder deleted",
       [](auto& t) {
         t.Mkdir("d");
         t.Write("d/x", "1");
         t.Write("d/y", "2");
       },
       [](auto& t) { t.Remove("d"); }, {"delete /d/x", "delete /d/y", "delete /d"}},
      {"new folder with files", Nothing,
       [](auto& t) {
         t.Mkdir("n");
         t.Write("n/a", "1");
         t.Write("n/b", "2");
       },
       {"mk /n", "mk /n/a", "mk /n/b"}},
      {"case-only rename", [](auto& t) { t.Write("Report.doc", "r"); },
       [](auto& t) { t.Rename("Report.doc", "report.doc"); }, {"move /Report.doc -> /report.doc"}},
      {"ignored name", [](auto& t) { t.Write(".hidden", "h"), t.Write("keep.txt", "k"); }, Nothing,
       {"delete /.hidden"}, lfs::IgnoreNothing, lfs::IgnoreDot},
      {"swap of two names",
       [](auto& t) { t.Write("a.txt", "A"), t.Write("b.txt", "BB"); },
       [](auto& t) {
         t.Rename("a.txt", "t");
         t.Rename("b.txt", "a.txt");
         t.Rename("t", "b.txt");
       },
       {"move /b.txt -> /a.txt", "move /a.txt -> /b.txt"}},
      {"rotation", [](auto& t) { t.Write("a.log", "old"); },
       [](auto& t) {
         t.Rename("a.log", "a.log.1");
         t.Write("a.log", "new");
       },
       {"mk /a.log", "move /a.log -> /a.log.1"}},
      // A name a deleted entry leaves is taken by a moved one and by a new
      // entry of another type.
      {"rename over a deleted name", [](auto& t) { t.Write("a.txt", "A"), t.Write("b.txt", "BB"); },
       [](auto& t) {
         t.Remove("a.txt");
         t.Rename("b.txt", "a.txt");
       },
       {"delete /a.txt", "move /b.txt -> /a.txt"}},
      {"file replaced by a folder of its name", [](auto& t) { t.Write("x", "1"); },
       [](auto& t) {
         t.Remove("x");
         t.Mkdir("x");
         t.Write("x/y", "2");
       },
       {"delete /x", "mk /x", "mk /x/y"}},
      {"move into a new folder", [](auto& t) { t.Write("a.txt", "a"); },
       [](auto& t) {
         t.Mkdir("n");
         t.Rename("a.txt", "n/a.txt");
       },
       {"mk /n", "move /a.txt -> /n/a.txt"}},
      {"swap of two folders",
       [](auto& t) {
         t.Mkdir("a"), t.Mkdir("b");
         t.Write("a/x", "1"), t.Write("b/y", "22");
       },
       [](auto& t) {
         t.Rename("a", "t");
         t.Rename("b", "a");
         t.Rename("t", "b");
       },
       {"move /b -> /a", "move /a -> /b"}},
      {"many moves at once",
       [](auto& t) {
         t.Mkdir("d1"), t.Mkdir("d2");
         for (int i = 0; i < 4; ++i) t.Write("d1/f" + std::to_string(i), std::string(i + 1, 'x'));
       },
       [](auto& t) {
         for (int i = 0; i < 4; ++i) t.Rename("d1/f" + std::to_string(i), "d2/g" + std::to_string(3 - i));
         t.Rename("d1", "e1");
       },
       {"move /d1/f3 -> /d2/g0", "move /d1/f2 -> /d2/g1", "move /d1/f1 -> /d2/g2", "move /d1/f0 -> /d2/g3",
        "move /d1 -> /e1"}},
      {"case-only moves of a folder and its file",
       [](auto& t) { t.Mkdir("Docs"), t.Write("Docs/a", "a"); },
       [](auto& t) {
         t.Rename("Docs", "docs");
         t.Rename("docs/a", "docs/A");
       },
       {"move /Docs -> /docs", "move /Docs/a -> /docs/A"}},
      // The folder is related by name, its file by identity: the file stays
      // where it was.
      {"folder made anew around its files",
       [](auto& t) { t.Mkdir("d"), t.Write("d/x", "x"); },
       [](auto& t) {
         t.Rename("d", "old");
         t.Mkdir("d");
         t.Rename("old/x", "d/x");
         t.Remove("old");
       },
       {}},
      {"links and FIFOs are skipped", [](auto& t) { t.Write("a.txt", "a"), t.Mkdir("d"); },
       [](auto& t) {
         ASSERT_EQ(symlink("a.txt", t.Path("l").c_str()), 0);
         ASSERT_EQ(symlink(t.root.c_str(), t.Path("d/loop").c_str()), 0);
         ASSERT_EQ(mkfifo(t.Path("p").c_str(), 0644), 0);
       },
       {}},
      {"reused identity with other content",
       [](auto& t) { t.Write("new.txt", "fresh content"); }, Nothing, {"delete /old.txt", "mk /new.txt"},
       unlessNew, nullptr,
       [](lfs::FileSystem& fs, const TempTree& t) {
         // old.txt was stored with the identity the disk now gives new.txt.
         ino::FileInfo fi = t.Stat("new.txt");
         ASSERT_FALSE(fs.DirtyMkentry(fs.makeId(fi), lfs::RootId, "old.txt", lfs::kTypeFile, 1, 1).second);
       }},
      {"reused identity of another type",
       [](auto& t) { t.Mkdir("dir"); }, Nothing, {"delete /oldfile", "mk /dir"}, unlessNew, nullptr,
       [](lfs::FileSystem& fs, const TempTree& t) {
         ino::FileInfo fi = t.Stat("dir");
         ASSERT_FALSE(fs.DirtyMkentry(fs.makeId(fi), lfs::RootId, "oldfile", lfs::kTypeFile, 0, 1).second);
       }},
  };
}

// Every way of reconciling gives the same outcome: the scan in memory or in
// a model of its own, the stored rows' flags read or taken as unrelated, the
// stored rows loaded with the reconciliation or read beside the scan.
TEST(ReconcileTable, Cases) {
  struct Form {
    const char* name;
    bool inMemory, flagged, atOnce, readBeside;
  } forms[] = {{"scan in memory", true, false, false, false},
               {"scan into a model", false, false, false, false},
               {"stored rows flagged", true, true, false, false},
               {"loaded with the reconciliation", true, false, true, false},
               {"stored rows read while the disk is scanned", true, true, false, true}};
  for (const Form& f : forms) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(c.name) + " (" + f.name + ")");
      Scenario sc;
      sc.inMemory = f.inMemory;
      sc.flagged = f.flagged;
      sc.atOnce = f.atOnce;
      sc.readBeside = f.readBeside;
      sc.Reconcile(c);
      if (!sc.done) continue;
      EXPECT_EQ(sc.rendered, c.events);
      sc.ExpectMatchesDisk(c.scanIgnore);
      // Rows kept from the stored model end flagged, rows made anew do not.
      for (auto& [path, e] : sc.stored.Rows()) EXPECT_EQ(e.State, sc.idsBefore.count(e.Id) ? 1 : 0) << path;
    }
  }
}

// Rows the model would not take whole are left to a load one by one: the
// model, its version, its sink and both arguments stay as they were.
TEST(LoadAndReconcile, RowsTheTableWouldRefuseAreLeftAsTheyWere) {
  auto row = [](const std::string& id, const std::string& pid, const std::string& name, int32_t type) {
    lfs::Entry en;
    en.Id = id, en.Pid = pid, en.Name = name, en.Type = type;
    return en;
  };
  const lfs::Entry d = row("D", lfs::RootId, "d", lfs::kTypeDir);
  struct Case {
    const char* name;
    std::vector<lfs::Entry> rows;
    bool tableHoldsARow;
  } cases[] = {
      {"the table holds a row", {d}, true},
      {"an id twice", {d, row("D", "D", "x", lfs::kTypeFile)}, false},
      {"one folder's names out of order", {d, row("B", "D", "b", lfs::kTypeFile), row("A", "D", "a", lfs::kTypeFile)}, false},
      {"names differing in case only", {d, row("A", "D", "A", lfs::kTypeFile), row("B", "D", "a", lfs::kTypeFile)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cc::time::ManualClock clock{kStart};
    TempTree tree;
    tree.Write("f", "1");
    Model m(clock);
    Recorder rec;
    m->SetEvent(&rec);
    auto lk = m->Lock();
    if (c.tableHoldsARow) {
      ASSERT_FALSE(m->DirtyMkentry("held", lfs::RootId, "held", lfs::kTypeFile, 1, 1).second);
    }
    const int64_t ver = m->GetVer();
    const size_t events = rec.events.size();
    std::vector<lfs::Entry> rows;
    auto load = [&c](std::vector<lfs::Entry>& out, const std::function<void()>&) -> err::Error {
      out = c.rows;
      return nullptr;
    };
    EXPECT_EQ(m->DirtyLoadAndReconcile(load, rows, tree.root, nullptr).second, lfs::ELoadOneByOne());
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k].Id, c.rows[k].Id);
    EXPECT_EQ(m->GetVer(), ver);
    EXPECT_EQ(rec.events.size(), events);
    EXPECT_EQ(m->DirtyListCount(lfs::RootId).first, c.tableHoldsARow ? 1 : 0);
  }
}

// The stored ids move the id counter on before the scan hands out ids: an
// id of an earlier run ahead of the counter is never given to a new file.
TEST(LoadAndReconcile, StoredIdsMoveTheCounterBeforeTheScan) {
  cc::time::ManualClock clock{kStart};
  TempTree tree;
  Model m(clock);
  auto counterOf = [](const std::string& id) {
    std::string raw = b64::DecodeURL(id).first;
    return uint32_t(uint8_t(raw[12])) | uint32_t(uint8_t(raw[13])) << 8 | uint32_t(uint8_t(raw[14])) << 16;
  };
  tree.Write("new.txt", "n");
  std::string raw = b64::DecodeURL(m->makeId(tree.Stat("new.txt"))).first;
  const uint32_t ahead = (counterOf(b64::EncodeURL(raw)) + 5000) & 0xFFFFFF;
  for (int i = 0; i < 3; ++i) raw[12 + i] = static_cast<char>(ahead >> (8 * i));
  lfs::Entry gone;
  gone.Id = b64::EncodeURL(raw);  // the new file's identity, an earlier run's counter
  gone.Pid = lfs::RootId, gone.Name = "gone.txt", gone.Type = lfs::kTypeFile, gone.Fsize = 9, gone.EditTime = 1;
  {
    // The scan runs before the load has given the row that moves the counter.
    auto load = [&gone](std::vector<lfs::Entry>& out, const std::function<void()>&) -> err::Error {
      out = {gone};
      return nullptr;
    };
    auto lk = m->Lock();
    std::vector<lfs::Entry> rows;
    ASSERT_FALSE(m->DirtyLoadAndReconcile(load, rows, tree.root, nullptr).second);
  }
  const std::string id = m->GetByPath("/new.txt").first.Id;
  EXPECT_NE(id, gone.Id);
  EXPECT_EQ(counterOf(id), (ahead + 1) & 0xFFFFFF);
  EXPECT_TRUE(m->IsDeleted(gone.Id));
}

// A load that tells of its rows as it appends them has them written while
// it goes on, hundreds at a time: the outcome is the one of a load handed
// over whole, and a load that fails, or rows the table would refuse, found
// after some were written, leave the model as it was.
TEST(LoadAndReconcile, RowsWrittenWhileTheLoadGoesOn) {
  struct Case {
    const char* name;
    bool failAfterRows, idTwice;
  } cases[] = {
      {"a load of many rows", false, false},
      {"the load fails once rows were written", true, false},
      {"an id twice, once rows were written", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cc::time::ManualClock clock{kStart};
    TempTree tree;
    for (int d = 0; d < 3; ++d) {
      tree.Mkdir("d" + std::to_string(d));
      for (int f = 0; f < 200; ++f) tree.Write("d" + std::to_string(d) + "/f" + std::to_string(1000 + f), "x");
    }
    // The stored rows: a scan of the tree, parents first and each folder's
    // rows by lower-case name, as the base table lists them.
    Model before(clock);
    {
      auto lk = before->Lock();
      ASSERT_FALSE(before->DirtyLoadNFS(tree.root, nullptr));
    }
    std::vector<lfs::Entry> given;
    std::function<void(const std::string&)> walk = [&](const std::string& id) {
      auto [kids, e] = before->List(id);
      ASSERT_FALSE(e) << e;
      std::sort(kids.begin(), kids.end(), [](auto& a, auto& b) { return a.IcsName < b.IcsName; });
      for (lfs::Entry& k : kids) {
        k.Ver = k.State = 0;
        if (k.Type == lfs::kTypeDir) k.EditTime = 0;  // given a version by the load
        given.push_back(k);
        if (k.Type == lfs::kTypeDir) walk(k.Id);
      }
    };
    walk(lfs::RootId);
    ASSERT_EQ(given.size(), 603u);
    if (c.idTwice) given[500].Id = given[400].Id;
    // Changes on disk: a file of the first rows written goes, one of the
    // last is changed, one is new.
    const std::string goneId = before->GetByPath("/d0/f1000").first.Id;
    ASSERT_EQ(::unlink(tree.Path("d0/f1000").c_str()), 0);
    clock.Advance(5 * cc::time::kSecond);
    tree.Write("d2/f1199", "changed");
    tree.Write("d1/new", "n");

    Model m(clock);
    Recorder rec;
    m->SetEvent(&rec);
    const int64_t v0 = m->GetVer();
    const err::Error loadFailed = err::New("base rows unreadable");
    auto load = [&](std::vector<lfs::Entry>& out, const std::function<void()>& added) -> err::Error {
      out.reserve(given.size());
      for (const lfs::Entry& en : given) {
        if (c.failAfterRows && out.size() == 550) return loadFailed;
        out.push_back(en);
        added();
      }
      return nullptr;
    };
    std::vector<lfs::Entry> rows;
    int64_t loaded = 0;
    err::Error e;
    {
      auto lk = m->Lock();
      std::tie(loaded, e) = m->DirtyLoadAndReconcile(load, rows, tree.root, nullptr);
    }
    if (c.failAfterRows || c.idTwice) {
      if (c.failAfterRows) {
        EXPECT_EQ(e, loadFailed);
      } else {
        EXPECT_EQ(e, lfs::ELoadOneByOne());
        // Handed back for the load one by one, edit times as given.
        ASSERT_EQ(rows.size(), given.size());
        for (size_t k = 0; k < rows.size(); ++k) {
          EXPECT_EQ(rows[k].Id, given[k].Id);
          EXPECT_EQ(rows[k].EditTime, given[k].EditTime) << rows[k].Name;
        }
      }
      EXPECT_EQ(m->DirtyListCount(lfs::RootId).first, 0);
      EXPECT_EQ(m->GetVer(), v0);
      EXPECT_TRUE(rec.events.empty());
      continue;
    }
    ASSERT_FALSE(e) << e;
    // The load's events first, one per row in the given order, with
    // increasing versions; then the deletion, the change and the new file.
    ASSERT_GE(rec.events.size(), given.size());
    int64_t last = v0;
    for (size_t k = 0; k < given.size(); ++k) {
      EXPECT_EQ(rec.events[k].Kind + " " + rec.events[k].Id, "mk " + given[k].Id);
      EXPECT_GT(rec.events[k].Ver, last);
      last = rec.events[k].Ver;
    }
    EXPECT_EQ(loaded, last);
    EXPECT_TRUE(m->IsDeleted(goneId));
    auto rowsNow = m.Rows();
    EXPECT_EQ(rowsNow.size(), given.size());  // one gone, one new
    EXPECT_EQ(rowsNow.count("/d0/f1000"), 0u);
    ASSERT_EQ(rowsNow.count("/d1/new"), 1u);
    EXPECT_EQ(rowsNow["/d2/f1199"].Fsize, 7);
    // Kept rows keep their ids and end flagged as related.
    EXPECT_EQ(rowsNow["/d1/f1100"].Id, before->GetByPath("/d1/f1100").first.Id);
    for (auto& [path, en] : rowsNow) EXPECT_EQ(en.State, path == "/d1/new" ? 0 : 1) << path;
  }
}

// A failed load or scan writes nothing; the load's error comes first, as
// it did when the scan followed the load.
TEST(LoadAndReconcile, FailuresComeBackAndWriteNothing) {
  const err::Error loadFailed = err::New("base rows unreadable");
  struct Case {
    const char* name;
    bool loadFails, rootMissing;
  } cases[] = {
      {"the load fails", true, false},
      {"the load fails and the folder is gone", true, true},
      {"the folder is gone", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cc::time::ManualClock clock{kStart};
    TempTree tree;
    tree.Write("d/f", "1");
    const std::string root = c.rootMissing ? tree.Path("missing") : tree.root;
    Model m(clock);
    auto lk = m->Lock();
    lfs::Entry d;
    d.Id = "D", d.Pid = lfs::RootId, d.Name = "d", d.Type = lfs::kTypeDir;
    auto load = [&](std::vector<lfs::Entry>& out, const std::function<void()>&) -> err::Error {
      out = {d};
      return c.loadFails ? loadFailed : nullptr;
    };
    std::vector<lfs::Entry> rows;
    err::Error e = m->DirtyLoadAndReconcile(load, rows, root, nullptr).second;
    if (c.loadFails) {
      EXPECT_EQ(e, loadFailed);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(ino::ErrnoOf(e).value_or(0), ENOENT) << e;
    }
    EXPECT_EQ(m->DirtyListCount(lfs::RootId).first, 0);
  }
}

TEST_F(ReconcileTest, RenamedAndReplacedEntriesKeepTheirIds) {
  Case c{"ids",
         [](auto& t) {
           t.Mkdir("dir");
           t.Write("dir/a", "a");
           t.Write("r", "r");
         },
         [](auto& t) {
           t.Rename("dir", "moved");
           t.Write("tmp", "replaced");
           t.Rename("tmp", "r");
         },
         {}};
  Reconcile(c);
  EXPECT_EQ(IdAfter("/moved"), IdBefore("/dir"));
  EXPECT_EQ(IdAfter("/moved/a"), IdBefore("/dir/a"));
  EXPECT_EQ(IdAfter("/r"), IdBefore("/r"));
  EXPECT_EQ(rendered, (std::vector<std::string>{"move /dir -> /moved", "modify /r"}));
}

// Related rows end flagged, rows the reconciliation made do not.
TEST_F(ReconcileTest, ProcessingFlagsAfterwards) {
  Reconcile({"flags",
             [](auto& t) {
               t.Mkdir("d");
               t.Write("d/x", "x");
               t.Write("a.txt", "a");
             },
             [](auto& t) {
               t.Rename("a.txt", "b.txt");
               t.Write("d/n.txt", "n");
             },
             {"move /a.txt -> /b.txt", "mk /d/n.txt"}});
  EXPECT_EQ(rendered, (std::vector<std::string>{"move /a.txt -> /b.txt", "mk /d/n.txt"}));
  std::map<std::string, int32_t> flags;
  for (auto& [path, e] : stored.Rows()) flags[path] = e.State;
  EXPECT_EQ(flags, (std::map<std::string, int32_t>{{"/b.txt", 1}, {"/d", 1}, {"/d/x", 1}, {"/d/n.txt", 0}}));
}

TEST_F(ReconcileTest, DeletedIdsAreListed) {
  Reconcile({"del", [](auto& t) { t.Write("f", "1"); }, [](auto& t) { t.Remove("f"); }, {"delete /f"}});
  EXPECT_TRUE(stored->IsDeleted(IdBefore("/f")));
}

TEST_F(ReconcileTest, NewEntriesKeepTheScansIds) {
  Reconcile({"new", Nothing, [](auto& t) {
         t.Mkdir("n");
         t.Write("n/a", "1");
       },
       {"mk /n", "mk /n/a"}});
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].Pid, rec.events[0].Id);
  EXPECT_EQ(lfs::getIno(rec.events[1].Id), lfs::getInoFromFileInfo(tree.Stat("n/a")));
}

TEST_F(ReconcileTest, UnreadableFolderKeepsItsStoredContents) {
  Case c{"unreadable",
         [](auto& t) {
           t.Mkdir("u/sub");
           t.Write("u/x", "x");
           t.Write("u/sub/y", "y");
         },
         [](auto& t) {
           t.Write("new.txt", "n");
           ASSERT_EQ(chmod(t.Path("u").c_str(), 0), 0);
         },
         {"mk /new.txt"}};
  c.unreadable = true;
  Reconcile(c);
  if (skipped) GTEST_SKIP() << "cannot make a folder unreadable here";
  if (HasFatalFailure()) return;
  EXPECT_EQ(rendered, c.events);
  auto rows = stored.Rows();
  EXPECT_TRUE(rows.count("/u/x"));
  EXPECT_TRUE(rows.count("/u/sub/y"));
}

TEST_F(ReconcileTest, UnreadableRootKeepsEverything) {
  Case c{"unreadable root", [](auto& t) { t.Mkdir("u"), t.Write("u/x", "x"); }, Nothing, {}};
  c.before(tree);
  {
    auto lk = stored->Lock();
    ASSERT_FALSE(stored->DirtyLoadNFS(tree.root, nullptr));
  }
  ASSERT_EQ(chmod(tree.Path("u").c_str(), 0), 0);
  Model scan(clock);
  {
    NoDacOverride drop;
    if (!Unreadable(tree.Path("u"))) GTEST_SKIP() << "cannot make a folder unreadable here";
    auto lk = scan->Lock();
    ASSERT_FALSE(scan->DirtyLoadNFS(tree.Path("u"), nullptr));  // the root itself
  }
  stored->SetEvent(&rec);
  // The stored model here holds u's contents under the root: nothing of it
  // may be taken as deleted.
  auto lk = stored->Lock();
  ASSERT_FALSE(stored->DirtyTransform(*scan, lfs::FileSystem::kRelateByIno));
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(ReconcileTest, CaseVariantsOnDiskNeverFailTheScan) {
  Reconcile({"variants", [](auto& t) { t.Write("x.txt", "lower"); },
       [](auto& t) {
         t.Write("X.txt", "upper!");
         t.Mkdir("D");
         t.Write("D/one", "1");
         t.Mkdir("d");
         t.Write("d/two", "2");
       },
       {}});
  auto rows = stored.Rows();
  // One variant of each name; nothing of the other merged into it.
  EXPECT_EQ(rows.count("/x.txt") + rows.count("/X.txt"), 1u);
  EXPECT_TRUE(rows.count("/D/one"));
  EXPECT_FALSE(rows.count("/D/two"));
  EXPECT_FALSE(rows.count("/d"));
}

// ---------------------------------------------------------------- snapshots

class Snapshot : public ::testing::Test {
 protected:
  Snapshot() {
    tree.Mkdir("d/s");
    tree.Write("d/a", "aaa");
    tree.Write("d/s/b", "bb");
    {
      auto lk = m->Lock();
      EXPECT_FALSE(m->DirtyLoadNFS(tree.root, nullptr));
    }
    EXPECT_FALSE(m->Extract("d", &snap, true));
  }

  // Copies d to c with the same names, sizes and times but new identities.
  void CopyBack() {
    tree.Mkdir("c/s");
    for (const char* f : {"a", "s/b"}) {
      std::string from = std::string("d/") + f, to = std::string("c/") + f;
      std::ifstream in(tree.Path(from), std::ios::binary);
      tree.Write(to, std::string(std::istreambuf_iterator<char>(in), {}));
      ino::FileInfo fi = tree.Stat(from);
      struct timespec ts[2] = {{0, UTIME_OMIT}, {fi.Mtime_ns / 1000000000, fi.Mtime_ns % 1000000000}};
      ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(to).c_str(), ts, 0), 0);
    }
  }

  cc::time::ManualClock clock{kStart};
  TempTree tree;
  Model m{clock};
  lfs::ExtractEntry snap;
};

TEST_F(Snapshot, SameFolderMovedIsEqual) {
  tree.Rename("d", "e");
  EXPECT_TRUE(lfs::IsEqualEntry(snap, tree.Path("e"), nullptr));
  EXPECT_FALSE(lfs::IsEqualEntry(snap, tree.Path("missing"), nullptr));
  EXPECT_FALSE(lfs::IsEqualEntry(snap.Entries[0], tree.Path("e"), nullptr));  // a file against a folder
}

TEST_F(Snapshot, CopiedBackFolderIsComparedByContent) {
  struct Change {
    const char* name;
    std::function<void(const TempTree&)> apply;
    bool want;
  } changes[] = {
      {"identical copy", Nothing, true},
      {"extra ignored name", [](auto& t) { t.Write("c/.junk", "j"); }, true},
      {"extra link", [](auto& t) { ASSERT_EQ(symlink("a", t.Path("c/l").c_str()), 0); }, true},
      {"extra file", [](auto& t) { t.Write("c/s/extra", "e"); }, false},
      {"missing file", [](auto& t) { t.Remove("c/s/b"); }, false},
      {"other size", [](auto& t) { t.Write("c/a", "aaaa"); }, false},
      {"file became folder", [](auto& t) { t.Remove("c/a"), t.Mkdir("c/a"); }, false},
  };
  for (const Change& ch : changes) {
    SCOPED_TRACE(ch.name);
    tree.Remove("c");
    CopyBack();
    ch.apply(tree);
    EXPECT_EQ(lfs::IsEqualEntry(snap, tree.Path("c"), lfs::IgnoreDot), ch.want);
  }
}

// ---------------------------------------------------------------- subtree adds

TEST(AddFromLocal, AddsSubtreeSkippingWhatTheModelCannotHold) {
  cc::time::ManualClock clock{kStart};
  TempTree tree;
  Model m(clock);
  Recorder rec;
  m->SetEvent(&rec);
  tree.Mkdir("n/sub");
  tree.Mkdir("n/.git");
  tree.Write("n/.git/config", "c");
  tree.Write("n/a", "1");
  tree.Write("n/sub/b", "2");
  tree.Write("n/c.txt", "3");
  tree.Write("n/C.txt", "4");  // a case variant of c.txt
  tree.Mkdir("n/D");
  tree.Write("n/D/one", "1");
  tree.Mkdir("n/d");
  tree.Write("n/d/two", "2");
  ASSERT_EQ(symlink(tree.root.c_str(), tree.Path("n/loop").c_str()), 0);
  ASSERT_EQ(mkfifo(tree.Path("n/p").c_str(), 0644), 0);

  std::string rootSlash = tree.root + "/";  // as the change handler passes it
  ASSERT_FALSE(m->AddFromLocal(rootSlash, "n", lfs::IgnoreDot));
  auto rows = m.Rows();
  std::set<std::string> paths;
  for (auto& [p, e] : rows) paths.insert(p);
  EXPECT_EQ(paths, (std::set<std::string>{"/n", "/n/C.txt", "/n/D", "/n/D/one", "/n/a", "/n/sub", "/n/sub/b"}));
  EXPECT_EQ(rec.events.front().Name, "n");  // the folder before its contents

  // Entries already in the model stay as they are.
  size_t events = rec.events.size();
  ASSERT_FALSE(m->AddFromLocal(rootSlash, "n", lfs::IgnoreDot));
  EXPECT_EQ(rec.events.size(), events);

  // A single file; the empty path adds the whole root.
  tree.Write("top.txt", "t");
  ASSERT_FALSE(m->AddFromLocal(tree.root, "", nullptr));
  EXPECT_TRUE(m.Rows().count("/top.txt"));
}

// A folder wrapped into a new folder of its own name before its events came:
// the model still holds it at its old place, so the path of the addition runs
// through the folder's own row. The folder is not taken in a second time
// below itself (its rename and the new folder's addition bring it in).
TEST(AddFromLocal, FolderMetBelowItsOwnRowIsLeftToItsMove) {
  cc::time::ManualClock clock{kStart};
  TempTree tree;
  Model m(clock);
  tree.Mkdir("dir/p q");
  tree.Write("dir/p q/a.txt", "1");
  std::string rootSlash = tree.root + "/";
  ASSERT_FALSE(m->AddFromLocal(rootSlash, "dir", lfs::IgnoreDot));
  tree.Rename("dir", "deep");
  tree.Mkdir("dir/p q");
  tree.Rename("deep", "dir/p q/deep");

  ASSERT_FALSE(m->AddFromLocal(rootSlash, "dir/p q/deep", lfs::IgnoreDot));
  std::set<std::string> paths;
  for (auto& [p, e] : m.Rows()) paths.insert(p);
  EXPECT_EQ(paths, (std::set<std::string>{"/dir", "/dir/p q", "/dir/p q/a.txt"}));
}

// The same wrap seen from an entry inside the wrapped folder: the folder
// holding it stands where the model has another folder (the one it held
// of the same name), and the model has it higher on that path. The entry is
// not taken into that other folder; the wrapped folder's rename brings it
// along, or the new folder's addition takes it in.
TEST(AddFromLocal, EntryInAFolderMetBelowItsOwnRowIsLeftToItsMove) {
  for (const char* added : {"deep/deep/notes.txt", "deep/deep/new"}) {
    SCOPED_TRACE(added);
    cc::time::ManualClock clock{kStart};
    TempTree tree;
    Model m(clock);
    tree.Mkdir("deep/deep");
    tree.Write("deep/notes.txt", "n");
    tree.Write("deep/deep/b.txt", "b");
    std::string rootSlash = tree.root + "/";
    ASSERT_FALSE(m->AddFromLocal(rootSlash, "deep", lfs::IgnoreDot));
    tree.Rename("deep", "Docs");
    tree.Mkdir("deep");
    tree.Rename("Docs", "deep/deep");
    tree.Mkdir("deep/deep/new");
    tree.Write("deep/deep/new/c.txt", "c");

    ASSERT_FALSE(m->AddFromLocal(rootSlash, added, lfs::IgnoreDot));
    std::set<std::string> paths;
    for (auto& [p, e] : m.Rows()) paths.insert(p);
    EXPECT_EQ(paths, (std::set<std::string>{"/deep", "/deep/notes.txt", "/deep/deep", "/deep/deep/b.txt"}));
  }
}

// The same wrap while the folder's addition is walked: the walk, going by
// path, may list the wrapped folder where it met the inner one a moment
// before. No file is taken into a folder's row that the folder on disk does
// not hold. The wrap may come at any instant of the walk: the case runs many
// times, the wrap on a thread of its own.
TEST(AddFromLocal, WalkRacingAWrapTakesNoFileIntoAnotherFolder) {
  cc::time::ManualClock clock{kStart};
  TempTree tree;
  Model m(clock);
  std::string rootSlash = tree.root + "/";
  for (int i = 0; i < 300; ++i) {
    const std::string d = "d" + std::to_string(i);
    tree.Mkdir(d + "/" + d);
    tree.Write(d + "/notes.txt", "n");
    tree.Write(d + "/" + d + "/b.txt", "b");
    std::atomic<bool> go{false};
    std::thread wrap([&] {
      while (!go.load()) std::this_thread::yield();
      tree.Rename(d, "w");
      tree.Mkdir(d);
      tree.Rename("w", d + "/" + d);
    });
    go = true;
    ASSERT_FALSE(m->AddFromLocal(rootSlash, d, lfs::IgnoreDot));
    wrap.join();
  }
  std::map<std::string, std::string> where;  // identity -> its path on disk
  for (const auto& p : std::filesystem::recursive_directory_iterator(tree.root)) {
    const std::string rel = p.path().string().substr(tree.root.size() + 1);
    where[lfs::getInoFromFileInfo(tree.Stat(rel))] = rel;
  }
  for (auto& [p, e] : m.Rows()) {
    if (e.Type != lfs::kTypeFile) continue;
    const std::string file = where[lfs::getIno(e.Id)];
    EXPECT_EQ(file.substr(0, file.rfind('/')), where[lfs::getIno(e.Pid)]) << p;
  }
}

// With a case-twin handler, the variant a folder cannot hold is renamed on
// disk and added under its new name, a folder's contents included: nothing
// stays out of the model. The same for the start-up scan and a subtree add.
TEST(CaseTwins, HandlerGivesTheSecondVariantANameOfItsOwn) {
  struct Way {
    const char* name;
    std::function<err::Error(Model&, const TempTree&)> add;
  } ways[] = {
      {"start-up scan",
       [](Model& m, const TempTree& t) {
         auto lk = m->Lock();
         return m->DirtyLoadNFS(t.root, nullptr);
       }},
      {"start-up scan in memory",
       [](Model& m, const TempTree& t) {
         auto lk = m->Lock();
         auto [scan, e] = m->DirtyScanDisk(t.root, nullptr);
         return e ? e : m->DirtyTransform(std::move(scan), lfs::FileSystem::kRelateByIno);
       }},
      {"subtree add", [](Model& m, const TempTree& t) { return m->AddFromLocal(t.root + "/", "n", nullptr); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    cc::time::ManualClock clock{kStart};
    TempTree tree;
    Model m(clock);
    tree.Mkdir("n/D");
    tree.Mkdir("n/d");
    tree.Write("n/C.txt", "upper");
    tree.Write("n/c.txt", "lower");
    tree.Write("n/D/one", "1");
    tree.Write("n/d/two", "2");
    tree.Write("n/É.txt", "upper");  // every letter folds, not ASCII only
    tree.Write("n/é.txt", "lower");
    std::vector<std::string> asked;
    m->SetCaseTwin([&](const std::string& folder, const std::string& name, const ino::FileInfo&) {
      asked.push_back(name);
      std::string to = name + "~2";
      EXPECT_EQ(::rename((folder + "/" + name).c_str(), (folder + "/" + to).c_str()), 0);
      return std::pair<std::string, err::Error>{to, nullptr};
    });
    ASSERT_FALSE(way.add(m, tree));
    std::set<std::string> paths;
    for (auto& [p, e] : m.Rows()) paths.insert(p);
    EXPECT_EQ(paths, (std::set<std::string>{"/n", "/n/C.txt", "/n/D", "/n/D/one", "/n/c.txt~2", "/n/d~2",
                                            "/n/d~2/two", "/n/É.txt", "/n/é.txt~2"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"c.txt", "d", "é.txt"}));
  }
}

TEST(LoadNFS, FolderReplacedByFileFailsTheScan) {
  cc::time::ManualClock clock{kStart};
  TempTree tree;
  tree.Write("f", "x");
  Model m(clock);
  auto lk = m->Lock();
  err::Error e = m->DirtyLoadDir(lfs::RootId, tree.Path("f"), nullptr, true);
  EXPECT_EQ(ino::ErrnoOf(e), ENOTDIR);
  EXPECT_TRUE(m->DirtyLoadNFS(tree.Path("missing"), nullptr));
  auto [n, ce] = m->DirtyListCount(lfs::RootId);
  EXPECT_EQ(n, 0);
}

}  // namespace
