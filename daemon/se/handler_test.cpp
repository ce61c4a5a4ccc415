// The local adapter's replacements and conflict copies seen through the real
// directory watcher and change handler: what the handler makes of the
// events must leave the model as the adapter left it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "daemon/base/cc/cc.h"
#include "daemon/base/etag/etag.h"
#include "daemon/entry/ignore.h"
#include "daemon/fswatcher/watcher.h"
#include "daemon/se/localfs.h"
#include "daemon/se/se_testing.h"

namespace se {
namespace {

using se_testing::Local;

constexpr int64_t kT = 1330837567LL * 1000000000LL;  // ns

bool WaitFor(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Holds the watcher's thread before it hands an event to the handler, so a
// test can make several changes before the handler sees the first event.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return !closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct Watched {
  explicit Watched(Local& l) : l(l) {
    evh = l.fs->OpenFSEvHandler(entry::IgnoreFor(l.tree.root), nullptr, 0);
    auto [w, e] = sys::OpenWatcher(l.tree.root);
    EXPECT_FALSE(e) << e;
    watcher = std::move(w);
    watcher->Start([this](const sys::Event& ev) {
      gate.Pass();
      evh->Do(ev);
    }, nullptr);
  }
  ~Watched() {
    gate.Open();
    watcher->Close();
  }
  // Every event before this call has been handled once the marker is in
  // the model (one thread handles events in order).
  void Settle() {
    std::string name = "marker" + std::to_string(++markers);
    l.tree.Write(name, "m");
    EXPECT_TRUE(WaitFor([&] { return !l.Row("/" + name).Id.empty(); })) << name;
  }
  Local& l;
  Gate gate;
  fsevh::Instance* evh;
  std::unique_ptr<sys::Watcher> watcher;
  int markers = 0;
};

TEST(AdapterUnderWatcher, ReplacementsAndConflictCopiesKeepTheModelRight) {
  se_testing::UtcZone utc;
  Local l;
  std::string id = l.AddFile("report.doc", "synced", kT);
  zse::BFSInstance pull(l.base, zse::kModePull);
  ASSERT_FALSE(pull.Mkfile("RemoteR000000000", id, se_testing::kRemoteRoot, lfs::RootId, "report.doc", "h1",
                           encodeHash(6, kT / 100)));
  Watched w(l);

  // An untouched file replaced by a new version.
  {
    const std::string data = "version two";
    cc::BytesReader src(data);
    zse::PutResult r = l.fs->Modfile(id, "report.doc", encodeHash(6, kT / 100), src,
                                     {static_cast<int64_t>(data.size()), kT / 100 + 10000000, 0}, etag::TextOf(data));
    ASSERT_FALSE(r.Err) << r.Err;
    ASSERT_FALSE(pull.Modfile("RemoteR000000000", "h2", r.Ret.Hash));
    w.Settle();
    auto [dest, ge] = pull.GetDestId("RemoteR000000000");
    EXPECT_EQ(l.Row("/report.doc").Id, dest);
    EXPECT_EQ(l.Row("/report.doc").Fsize, 11);
  }

  // Edited here and there: the user's edit becomes a new entry beside the
  // synced one.
  {
    auto [synced, ge] = pull.GetDestId("RemoteR000000000");
    lfs::Entry before = l.Row("/report.doc");
    l.tree.Write("report.doc", "local edit");
    ASSERT_TRUE(WaitFor([&] { return l.Row("/report.doc").Fsize == 10; }));
    const std::string data = "remote edit!";
    cc::BytesReader src(data);
    zse::PutResult r = l.fs->Modfile(synced, "report.doc", encodeHash(11, before.EditTime), src,
                                     {static_cast<int64_t>(data.size()), kT / 100, 0}, etag::TextOf(data));
    ASSERT_FALSE(r.Err) << r.Err;
    w.Settle();
    auto [dest, de] = pull.GetDestId("RemoteR000000000");
    lfs::Entry row = l.Row("/report.doc");
    lfs::Entry copy = l.Row("/report(2012-03-04_05_06_07).doc");
    EXPECT_EQ(row.Id, dest);
    EXPECT_EQ(row.Fsize, 12);
    ASSERT_FALSE(copy.Id.empty());
    EXPECT_NE(copy.Id, dest);
    EXPECT_EQ(copy.Fsize, 10);
    EXPECT_EQ(l.Read("report(2012-03-04_05_06_07).doc"), "local edit");
  }

  // A new remote file whose name a local file holds.
  {
    l.tree.Write("notes.txt", "mine");
    ASSERT_TRUE(WaitFor([&] { return !l.Row("/notes.txt").Id.empty(); }));
    std::string mine = l.Row("/notes.txt").Id;
    const std::string data = "theirs";
    cc::BytesReader src(data);
    zse::PutResult r =
        l.fs->Mkfile(lfs::RootId, "notes.txt", "notes.txt", src, {6, kT / 100, 0}, etag::TextOf(data));
    ASSERT_FALSE(r.Err) << r.Err;
    w.Settle();
    EXPECT_EQ(l.Row("/notes.txt").Id, r.Ret.Id);
    EXPECT_EQ(l.Read("notes.txt"), "theirs");
    EXPECT_EQ(l.Row("/notes(2012-03-04_05_06_07).txt").Id, mine);
    EXPECT_EQ(l.Read("notes(2012-03-04_05_06_07).txt"), "mine");
  }

  // The same right after the local file was written, when the handler may
  // not have seen it yet: the copy still ends as an entry of its own and
  // the name keeps the download.
  {
    l.tree.Write("todo.txt", "mine too");
    const std::string data = "theirs too";
    cc::BytesReader src(data);
    zse::PutResult r =
        l.fs->Mkfile(lfs::RootId, "todo.txt", "todo.txt", src, {10, kT / 100, 0}, etag::TextOf(data));
    ASSERT_FALSE(r.Err) << r.Err;
    w.Settle();
    EXPECT_EQ(l.Row("/todo.txt").Id, r.Ret.Id);
    EXPECT_EQ(l.Row("/todo.txt").Fsize, 10);
    lfs::Entry copy = l.Row("/todo(2012-03-04_05_06_07).txt");
    ASSERT_FALSE(copy.Id.empty());
    EXPECT_NE(copy.Id, r.Ret.Id);
    EXPECT_EQ(l.Read("todo(2012-03-04_05_06_07).txt"), "mine too");
  }
  auto [rows, le] = l.model().List(lfs::RootId);
  EXPECT_EQ(rows.size(), 10u);  // report, notes, todo, their copies, four markers
}

// The pull side deletes or moves an entry and at once gives its name to
// another one (remote "delete X" + "rename folder to X", or "rename folder"
// + "make a folder of the old name", in one pass). The watcher's events of
// the first change come in after the second: they must leave the entry that
// took the name alone (before, the moved folder and its files were deleted
// from the model, and so from the service).
TEST(AdapterUnderWatcher, LateEventsOfItsOwnChangesLeaveTheNameToItsNewEntry) {
  Local l;
  const std::string report = l.AddFile("Report.pdf", "report", kT);
  l.tree.Mkdir("deep");
  l.tree.Write("deep/data", "data");
  l.tree.Mkdir("old");
  l.tree.Write("old/a.txt", "a");
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "deep", nullptr));
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "old", nullptr));
  const std::string deep = l.Row("/deep").Id, data = l.Row("/deep/data").Id;
  const std::string old = l.Row("/old").Id, a = l.Row("/old/a.txt").Id;
  Watched w(l);

  w.gate.Close();
  zse::DeleteResult d = l.fs->Delete({{report, encodeHash(6, kT / 100)}});
  ASSERT_EQ(d.Code, 200) << d.Err;
  ASSERT_EQ(l.fs->Move(deep, lfs::RootId, "Report.pdf").Code, 200);
  ASSERT_EQ(l.fs->Move(old, lfs::RootId, "photo.jpg").Code, 200);
  zse::MkdirResult m = l.fs->MkdirAll(lfs::RootId, "old");
  ASSERT_EQ(m.Code, 200) << m.Err;
  w.gate.Open();
  w.Settle();

  EXPECT_EQ(l.Row("/Report.pdf").Id, deep);
  EXPECT_EQ(l.Row("/Report.pdf/data").Id, data);
  EXPECT_EQ(l.Row("/photo.jpg").Id, old);
  EXPECT_EQ(l.Row("/photo.jpg/a.txt").Id, a);
  EXPECT_EQ(l.Row("/old").Id, m.Id);
  EXPECT_TRUE(l.model().IsDeleted(report));
  for (const std::string& id : {deep, data, old, a, m.Id}) EXPECT_FALSE(l.model().IsDeleted(id)) << id;
}

// Local names differing only in letter case from an entry of the model (the
// service could keep only one of them): the newcomer takes a conflict name
// of its own, a folder with its contents, and both reach the model.
TEST(AdapterUnderWatcher, CaseTwinsTakeConflictNames) {
  Local l;
  Watched w(l);
  l.tree.Write("data", "first");
  l.tree.Mkdir("docs");
  l.tree.Write("docs/a", "a");
  ASSERT_TRUE(WaitFor([&] { return !l.Row("/data").Id.empty() && !l.Row("/docs/a").Id.empty(); }));
  const std::string data = l.Row("/data").Id;

  l.tree.Write("Data", "second");
  l.tree.Mkdir("Docs");
  l.tree.Write("Docs/b", "b");
  // A file renamed to a case variant of another.
  l.tree.Write("notes", "third");
  ASSERT_TRUE(WaitFor([&] { return !l.Row("/notes").Id.empty(); }));
  l.tree.Write("report", "fourth");
  ASSERT_TRUE(WaitFor([&] { return !l.Row("/report").Id.empty(); }));
  const std::string report = l.Row("/report").Id;
  l.tree.Rename("report", "Notes");
  w.Settle();
  EXPECT_FALSE(l.Exists("Notes"));
  EXPECT_TRUE(l.Row("/report").Id.empty());
  EXPECT_EQ(l.Read("notes"), "third");
  EXPECT_FALSE(l.Exists("Data"));
  EXPECT_FALSE(l.Exists("Docs"));
  EXPECT_EQ(l.Row("/data").Id, data);
  EXPECT_EQ(l.Read("data"), "first");
  std::map<std::string, std::string> renamed;  // name on disk -> model id
  for (auto& de : std::filesystem::directory_iterator(l.tree.root)) {
    std::string name = de.path().filename();
    for (const char* base : {"Data(", "Docs(", "Notes("}) {
      if (name.rfind(base, 0) == 0) renamed[std::string(base, std::strlen(base) - 1)] = name;
    }
  }
  ASSERT_EQ(renamed.size(), 3u);
  EXPECT_EQ(l.Read(renamed["Notes"]), "fourth");
  EXPECT_EQ(l.Row("/" + renamed["Notes"]).Id, report);  // a move: the entry keeps its id
  EXPECT_EQ(l.Read(renamed["Data"]), "second");
  EXPECT_FALSE(l.Row("/" + renamed["Data"]).Id.empty());
  EXPECT_FALSE(l.Row("/" + renamed["Docs"]).Id.empty());
  EXPECT_EQ(l.Read(renamed["Docs"] + "/b"), "b");
  EXPECT_FALSE(l.Row("/" + renamed["Docs"] + "/b").Id.empty());
}

}  // namespace
}  // namespace se
