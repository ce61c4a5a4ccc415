#include "daemon/se/rfs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "daemon/base/api/api.h"
#include "daemon/base/cc/cc.h"
#include "daemon/base/etag/etag.h"
#include "daemon/base/oauth/oauth.h"
#include "daemon/base/rpc/rpctest.h"
#include "daemon/se/se_testing.h"
#include "testing/devcloud.h"

namespace se {
namespace {

using se_testing::Bytes;
using se_testing::Local;

struct Recorded : RFSEvent {
  void OnPull(const std::vector<zse::PullEntry>& entries) override { calls.push_back(entries); }
  std::vector<std::vector<zse::PullEntry>> calls;
};

// The remote adapter over a recording server that answers as programmed.
struct Fake {
  Fake() : fs(rec.Url(""), rpc::DefaultClient()), rfs(&fs, nullptr) { rfs.Event = &event; }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& s : rec.Requests()) out.push_back(s.path);
    return out;
  }
  rpctest::Recorder rec;
  fs::Service fs;
  RFS rfs;
  Recorded event;
};

TEST(RFSPull, PagesUntilTheServiceStopsAnswering206) {
  Fake f;
  f.rec.Answer("/pull/100", 206, R"([{"id":"a","ver":110,"type":1},{"ID":"b","Ver":120,"type":2}])");
  f.rec.Answer("/pull/120", 200, R"([{"id":"c","ver":150,"deleted":1}])");
  zse::PullResult r = f.rfs.Pull(100);
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(r.Next, 150);
  ASSERT_EQ(r.Entries.size(), 3u);
  EXPECT_EQ(r.Entries[1].Id, "b");
  EXPECT_EQ(r.Entries[2].Deleted, 1);
  ASSERT_EQ(f.event.calls.size(), 1u);
  EXPECT_EQ(f.event.calls[0], r.Entries);
  EXPECT_EQ(f.Paths(), (std::vector<std::string>{"/pull/100", "/pull/120"}));
}

TEST(RFSPull, EmptyListKeepsTheVersion) {
  Fake f;
  f.rec.Answer("/pull/7", 200, "[]");
  zse::PullResult r = f.rfs.Pull(7);
  EXPECT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(r.Next, 7);
  EXPECT_TRUE(r.Entries.empty());
  EXPECT_TRUE(f.event.calls.empty());
}

TEST(RFSPull, VersionThatDoesNotGrowEndsThePass) {
  {
    Fake f;
    f.rec.Answer("/pull/5", 206, R"([{"id":"a","ver":4},{"id":"b","ver":5}])");
    zse::PullResult r = f.rfs.Pull(5);
    EXPECT_EQ(r.Err, api::Errno(9998));
    EXPECT_EQ(r.Next, 5);
    EXPECT_TRUE(r.Entries.empty());
    EXPECT_TRUE(f.event.calls.empty());
  }
  {
    // The pages taken before are returned with the error.
    Fake f;
    f.rec.Answer("/pull/0", 206, R"([{"id":"a","ver":120}])");
    f.rec.Answer("/pull/120", 206, R"([{"id":"b","ver":120}])");
    zse::PullResult r = f.rfs.Pull(0);
    EXPECT_EQ(r.Err, api::Errno(9998));
    EXPECT_EQ(r.Next, 120);
    ASSERT_EQ(r.Entries.size(), 1u);
    EXPECT_TRUE(f.event.calls.empty());
  }
  {
    Fake f;
    f.rec.Answer("/pull/1", 503, R"({"error":"busy"})");
    zse::PullResult r = f.rfs.Pull(1);
    EXPECT_TRUE(r.Err);
    EXPECT_EQ(r.Next, 1);
    auto [list, code, e] = PullOnce(f.fs, 1, 0);
    EXPECT_EQ(code, 503);
    f.rec.Answer("/pull/2", 200, R"({"not":"a list"})");
    std::tie(list, code, e) = PullOnce(f.fs, 2, 0);
    EXPECT_EQ(code, 9998);
  }
}

TEST(RFSDest, NeverReportsNotModified) {
  Fake f;
  zse::PullEntry e;
  e.Fsize = 0;
  e.Hash = etag::TextOf("");
  EXPECT_FALSE(f.rfs.IsNotModified("p", "n", e).Yes);
}

// The adapters over an in-process devcloud signed in as the demo user.
struct Cloud {
  Cloud() {
    fs::RegisterErrnos();
    ios::RegisterErrnos();
    cfg.ClientId = "cid";
    cfg.TokenURL = cloud.account_url() + "/oauth2/token";
    bearer = std::make_shared<oauth::Transport>(&cfg);
    bearer->SetToken(std::make_shared<const oauth::Token>(oauth::Token{cloud.access_token(), "", 0}));
    fs = fs::New(cloud.fs_url(), bearer);
    io = std::make_unique<ios::Service>(cloud.io_url(), rpc::Client(bearer));
    chans = ios::NewChannels(*io, 2);
    rfs = std::make_unique<RFS>(fs.get(), chans.get());
  }
  devcloud::Server& server() { return cloud.server(); }
  std::string user() { return cloud.user(); }
  std::string Root() { return cloud.root_id(); }

  mivotest::DevCloud cloud;
  oauth::Config cfg;
  std::shared_ptr<oauth::Transport> bearer;
  std::unique_ptr<fs::Service> fs;
  std::unique_ptr<ios::Service> io;
  std::unique_ptr<ios::Channels> chans;
  std::unique_ptr<RFS> rfs;
};

TEST(RFSDevcloud, PullsEveryPage) {
  Cloud c;
  Recorded ev;
  c.rfs->Event = &ev;
  c.server().SetPageSize(2);
  c.server().Mkdir(c.user(), "/d");
  for (const char* p : {"/d/1", "/d/2", "/d/3", "/4"}) ASSERT_EQ(c.server().PutFile(c.user(), p, p).code, 200);
  zse::PullResult r = c.rfs->Pull(0);
  ASSERT_FALSE(r.Err) << r.Err;
  ASSERT_EQ(r.Entries.size(), 5u);
  EXPECT_EQ(r.Next, r.Entries.back().Ver);
  EXPECT_EQ(r.Entries[0].Name, "d");
  EXPECT_EQ(r.Entries[0].Pid, c.Root());
  ASSERT_EQ(ev.calls.size(), 1u);
  zse::PullResult again = c.rfs->Pull(r.Next);
  EXPECT_FALSE(again.Err);
  EXPECT_TRUE(again.Entries.empty());
  EXPECT_EQ(again.Next, r.Next);
  EXPECT_EQ(ev.calls.size(), 1u);
}

TEST(RFSDevcloud, DestinationOperations) {
  Cloud c;
  auto [root, re] = c.rfs->RootId();
  ASSERT_FALSE(re) << re;
  EXPECT_EQ(root, c.Root());

  zse::MkdirResult d = c.rfs->MkdirAll(root, "docs");
  ASSERT_FALSE(d.Err) << d.Err;
  const std::string data = Bytes(100000, 1);  // large enough for a fast upload
  cc::BytesReader body(data);
  zse::PutResult put = c.rfs->Mkfile(d.Id, "a.bin", "a.bin", body, {100000, 13308375670000000LL, 0644}, "");
  ASSERT_FALSE(put.Err) << put.Code << " " << put.Err;
  EXPECT_EQ(put.Ret.Hash, etag::TextOf(data));
  EXPECT_EQ(c.server().ReadFile(c.user(), "/docs/a.bin"), data);
  auto st = c.server().Stat(c.user(), "/docs/a.bin");
  ASSERT_TRUE(st);

  const std::string v2 = "second version";
  cc::BytesReader body2(v2);
  zse::PutResult put2 = c.rfs->Modfile(put.Ret.Id, "a.bin", put.Ret.Hash, body2, {14, 13308375680000000LL, 0}, "");
  ASSERT_FALSE(put2.Err) << put2.Err;
  EXPECT_EQ(c.server().ReadFile(c.user(), "/docs/a.bin"), v2);
  // A stale base is refused by the service.
  cc::BytesReader body3(data);
  EXPECT_EQ(c.rfs->Modfile(put.Ret.Id, "a.bin", put.Ret.Hash, body3, {100000, 1, 0}, "").Code, 608);

  zse::OpResult m = c.rfs->Move(put.Ret.Id, root, "b.bin");
  ASSERT_FALSE(m.Err) << m.Err;
  EXPECT_EQ(c.server().ReadFile(c.user(), "/b.bin"), v2);

  auto gone = c.server().PutFile(c.user(), "/gone.txt", "x");
  ASSERT_EQ(c.server().Delete(c.user(), "/gone.txt"), 200);
  zse::DeleteResult del = c.rfs->Delete({{put.Ret.Id, put2.Ret.Hash}, {gone.id, gone.hash}, {d.Id, ""}});
  ASSERT_FALSE(del.Err) << del.Err;
  EXPECT_EQ(del.Results, (std::vector<int32_t>{200, 612, 200}));
  EXPECT_FALSE(c.server().Stat(c.user(), "/b.bin"));
  EXPECT_FALSE(c.server().Stat(c.user(), "/docs"));
}

// A name that is not valid UTF-8 never reaches the service: the operation
// fails with 400 before any request.
TEST(RFSDevcloud, NamesThatAreNotUtf8AreNotSent) {
  Cloud c;
  auto [root, re] = c.rfs->RootId();
  ASSERT_FALSE(re) << re;
  auto put = c.server().PutFile(c.user(), "/ok.txt", "x");
  ASSERT_EQ(put.code, 200);
  c.server().ClearRequests();
  const std::string bad = "caf\xE9.txt";  // Latin-1, not UTF-8
  cc::BytesReader body("x");
  EXPECT_EQ(c.rfs->MkdirAll(root, bad).Code, 400);
  EXPECT_EQ(c.rfs->Mkfile(root, bad, bad, body, {1, 13308375670000000LL, 0644}, "").Code, 400);
  EXPECT_EQ(c.rfs->Modfile(put.id, bad, put.hash, body, {1, 13308375670000000LL, 0644}, "").Code, 400);
  EXPECT_EQ(c.rfs->Move(put.id, root, bad).Code, 400);
  EXPECT_TRUE(c.server().Requests().empty());
}

// A delete made here from a stale base: files that another device changed
// since the last sync stay (answered 200, so their base rows go and the
// newer versions come down as new files); a folder that still holds one
// stays too (618). Unchanged files and folders go.
TEST(RFSDevcloud, DeleteKeepsFilesChangedByAnotherDevice) {
  Cloud c;
  auto dir = c.server().Mkdir(c.user(), "/d");
  ASSERT_EQ(dir.code, 200);
  auto edited = c.server().PutFile(c.user(), "/d/edited.txt", "v1");
  auto same = c.server().PutFile(c.user(), "/d/same.txt", "s");
  auto top = c.server().PutFile(c.user(), "/top.txt", "t1");
  ASSERT_EQ(c.server().PutFile(c.user(), "/d/edited.txt", "v2 from the other device").code, 200);
  ASSERT_EQ(c.server().PutFile(c.user(), "/top.txt", "t2").code, 200);

  zse::DeleteResult del = c.rfs->Delete({{edited.id, edited.hash}, {same.id, same.hash}, {dir.id, ""}});
  EXPECT_EQ(del.Results, (std::vector<int32_t>{200, 200, 618}));
  EXPECT_EQ(c.server().ReadFile(c.user(), "/d/edited.txt"), "v2 from the other device");
  EXPECT_FALSE(c.server().Stat(c.user(), "/d/same.txt"));

  // Every item kept: no batch is sent at all.
  c.server().ClearRequests();
  zse::DeleteResult kept = c.rfs->Delete({{top.id, top.hash}});
  EXPECT_FALSE(kept.Err) << kept.Err;
  EXPECT_EQ(kept.Results, std::vector<int32_t>{200});
  EXPECT_EQ(c.server().ReadFile(c.user(), "/top.txt"), "t2");
  for (const auto& r : c.server().Requests()) EXPECT_EQ(r.path.find("/batch"), std::string::npos) << r.path;
}

// A file that cannot be looked at is not deleted blindly: the whole delete
// fails with the service's code and is retried by the syncer.
TEST(RFSDest, DeleteFailsWhenAFileCannotBeLookedAt) {
  Fake f;
  f.rec.HandlePrefix("/stat/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error":"busy"})", "application/json");
  });
  zse::DeleteResult del = f.rfs.Delete({{"AAAAAAAAAAAAAAAA", "h"}, {"BBBBBBBBBBBBBBBB", ""}});
  EXPECT_EQ(del.Code, 503);
  EXPECT_TRUE(del.Err);
  for (const std::string& p : f.Paths()) EXPECT_EQ(p.find("/batch"), std::string::npos) << p;
}

// A download continues from the work file's length: the ranged request
// starts at 3 MiB.
TEST(RFSDevcloud, DownloadResumesWithARangedRequest) {
  Cloud c;
  Local l(c.Root());
  const std::string data = Bytes(5 << 20, 2);
  auto f = c.server().PutFile(c.user(), "/big.bin", data, 13308375670000000LL);
  ASSERT_EQ(f.code, 200);
  l.tree.Write(".mivo/download/" + f.hash, data.substr(0, 3 << 20));
  c.server().ClearRequests();

  zse::GetResult g = c.rfs->Get(f.id, f.hash);
  ASSERT_FALSE(g.Err) << g.Code << " " << g.Err;
  EXPECT_EQ(g.Meta.Fsize, 5 << 20);
  EXPECT_EQ(g.Meta.EditTime, 13308375670000000LL);
  zse::PutResult put = l.fs->Mkfile(lfs::RootId, "big.bin", "big.bin", *g.Body, g.Meta, f.hash);
  g.Body->Close();
  ASSERT_FALSE(put.Err) << put.Code << " " << put.Err;
  EXPECT_EQ(l.Read("big.bin"), data);

  std::vector<std::string> ranges;
  for (const auto& r : c.server().Requests()) {
    if (r.method != "GET") continue;
    auto it = r.headers.find("Range");
    if (it != r.headers.end()) ranges.push_back(it->second);
  }
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=3145728-"});

  // A file that changed meanwhile is refused before any data moves.
  ASSERT_EQ(c.server().PutFile(c.user(), "/big.bin", "changed").code, 200);
  zse::GetResult stale = c.rfs->Get(f.id, f.hash);
  EXPECT_EQ(stale.Code, 608);
  EXPECT_FALSE(stale.Body);
}


// ---- Scenarios: both adapters between a real sync folder and the service,
// driven the way the two syncers drive them.

constexpr int64_t kT = 13308375670000000LL;  // 2012-03-04 05:06:07 UTC, 100-ns units

// A new remote file brought down as the pull syncer does it; its base row
// is written on success.
zse::PutResult SyncDown(Cloud& c, Local& l, const zse::PullEntry& e) {
  zse::GetResult g = c.rfs->Get(e.Id, e.Hash);
  if (g.Err) return {{}, g.Code, g.Err};
  zse::PutResult p = l.fs->Mkfile(lfs::RootId, e.Name, e.Name, *g.Body, g.Meta, e.Hash);
  g.Body->Close();
  if (!p.Err) {
    zse::BFSInstance pull(l.base, zse::kModePull);
    err::Error be = pull.Mkfile(e.Id, p.Ret.Id, e.Pid, lfs::RootId, e.Name, e.Hash, p.Ret.Hash);
    EXPECT_FALSE(be) << be;
  }
  return p;
}

// A new local file uploaded as the push syncer does it.
zse::PutResult PushUp(Cloud& c, Local& l, const zse::PullEntry& e) {
  zse::GetResult g = l.fs->Get(e.Id, e.Hash);
  if (g.Err) return {{}, g.Code, g.Err};
  zse::PutResult p = c.rfs->Mkfile(c.Root(), e.Name, e.Name, *g.Body, g.Meta, e.Hash);
  g.Body->Close();
  return p;
}

const zse::PullEntry* Named(const std::vector<zse::PullEntry>& list, const std::string& name) {
  for (const auto& e : list)
    if (e.Name == name && e.Deleted == 0) return &e;
  return nullptr;
}

TEST(Scenario, UnsafeRemoteNamesNeverReachTheDisk) {
  Fake f;
  Local l;
  const std::string h = etag::TextOf("x");
  f.rec.Answer("/pull/0", 200,
               R"([{"id":"a","name":"..","type":1,"fsize":1,"ver":1,"hash":")" + h + R"("},
                   {"id":"b","name":"../../escape","type":1,"fsize":1,"ver":2,"hash":")" + h + R"("},
                   {"id":"c","name":"sub/dir","type":2,"ver":3},
                   {"id":"d","name":"","type":1,"fsize":1,"ver":4,"hash":")" + h + R"("},
                   {"id":"e","name":".mivo","type":2,"ver":5},
                   {"id":"f","name":"ok","type":1,"fsize":1,"ver":6,"hash":"../../../etc/passwd"}])");
  zse::PullResult r = f.rfs.Pull(0);
  ASSERT_FALSE(r.Err) << r.Err;
  ASSERT_EQ(r.Entries.size(), 6u);
  for (const zse::PullEntry& e : r.Entries) {
    SCOPED_TRACE(e.Id);
    if (e.Type == zse::kTypeFolder) {
      EXPECT_EQ(l.fs->MkdirAll(lfs::RootId, e.Name).Code, 619);
    } else {
      EXPECT_FALSE(l.fs->IsNotModified(lfs::RootId, e.Name, e).Yes);
      cc::BytesReader body("x");
      EXPECT_EQ(l.fs->Mkfile(lfs::RootId, e.Name, e.Name, body, {1, kT, 0}, e.Hash).Code, 619);
    }
  }
  std::vector<std::string> names;
  for (auto& de : std::filesystem::recursive_directory_iterator(l.tree.root)) names.push_back(de.path());
  EXPECT_EQ(names, (std::vector<std::string>{l.tree.root + "/.mivo", l.DownloadDir()}));
  struct stat st;
  EXPECT_NE(::lstat((l.tree.root + "/../escape").c_str(), &st), 0);
}

// A remote file with an ignored name is not written here, so the next start
// does not take it for a local deletion.
TEST(Scenario, RemoteIgnoredFileSurvivesARestart) {
  Cloud c;
  Local l(c.Root());
  ASSERT_EQ(c.server().PutFile(c.user(), "/.gitignore", "*.o\n").code, 200);
  ASSERT_EQ(c.server().PutFile(c.user(), "/a.txt", "aaa").code, 200);
  zse::PullResult r = c.rfs->Pull(0);
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(SyncDown(c, l, *Named(r.Entries, ".gitignore")).Code, 619);
  ASSERT_FALSE(SyncDown(c, l, *Named(r.Entries, "a.txt")).Err);
  EXPECT_FALSE(l.Exists(".gitignore"));

  l.Open();  // restart
  zse::BFSInstance push(l.base, zse::kModePush);
  auto [ver, se] = l.fs->Start(push);
  ASSERT_FALSE(se) << se;
  zse::PullResult local = l.fs->Pull(ver);
  EXPECT_TRUE(local.Entries.empty());  // nothing for the push side to delete
  EXPECT_EQ(c.server().ReadFile(c.user(), "/.gitignore"), "*.o\n");
}

// The other device deleted a file that was edited here since the last sync:
// the edit stays and goes up again as a new file.
TEST(Scenario, RemoteDeleteOfLocallyEditedFileKeepsIt) {
  Cloud c;
  Local l(c.Root());
  ASSERT_EQ(c.server().PutFile(c.user(), "/notes.txt", "synced", kT).code, 200);
  zse::PullResult r = c.rfs->Pull(0);
  zse::PutResult down = SyncDown(c, l, r.Entries.at(0));
  ASSERT_FALSE(down.Err) << down.Err;
  l.tree.Write("notes.txt", "edited here");
  ASSERT_EQ(c.server().Delete(c.user(), "/notes.txt"), 200);

  zse::PullResult gone = c.rfs->Pull(r.Next);
  ASSERT_EQ(gone.Entries.size(), 1u);
  EXPECT_EQ(gone.Entries[0].Deleted, 1);
  int64_t v0 = l.model().GetVer();
  zse::DeleteResult del = l.fs->Delete({{down.Ret.Id, down.Ret.Hash}});
  EXPECT_EQ(del.Results, std::vector<int32_t>{200});
  EXPECT_EQ(l.Read("notes.txt"), "edited here");

  zse::PullResult local = l.fs->Pull(v0);
  const zse::PullEntry* again = Named(local.Entries, "notes.txt");
  ASSERT_TRUE(again);
  EXPECT_NE(again->Id, down.Ret.Id);
  zse::PutResult up = PushUp(c, l, *again);
  ASSERT_FALSE(up.Err) << up.Err;
  EXPECT_EQ(c.server().ReadFile(c.user(), "/notes.txt"), "edited here");
}

// Both sides changed one file: the user's version becomes a conflict copy
// that is uploaded as a new file; no version is lost on either side.
TEST(Scenario, BothSidesEditKeepsBothVersions) {
  se_testing::UtcZone utc;
  Cloud c;
  Local l(c.Root());
  ASSERT_EQ(c.server().PutFile(c.user(), "/report.doc", "v1", kT).code, 200);
  zse::PullResult r = c.rfs->Pull(0);
  zse::PutResult down = SyncDown(c, l, r.Entries.at(0));
  ASSERT_FALSE(down.Err) << down.Err;

  l.tree.Write("report.doc", "local edit");
  ASSERT_EQ(c.server().PutFile(c.user(), "/report.doc", "remote edit", kT + 600000000).code, 200);
  zse::PullResult changed = c.rfs->Pull(r.Next);
  ASSERT_EQ(changed.Entries.size(), 1u);
  const zse::PullEntry& e = changed.Entries[0];
  int64_t v0 = l.model().GetVer();
  zse::GetResult g = c.rfs->Get(e.Id, e.Hash);
  ASSERT_FALSE(g.Err) << g.Err;
  zse::PutResult mod = l.fs->Modfile(down.Ret.Id, e.Name, down.Ret.Hash, *g.Body, g.Meta, e.Hash);
  g.Body->Close();
  ASSERT_FALSE(mod.Err) << mod.Code << " " << mod.Err;
  EXPECT_EQ(l.Read("report.doc"), "remote edit");
  const std::string copyName = "report(2012-03-04_05_07_07).doc";
  EXPECT_EQ(l.Read(copyName), "local edit");

  zse::PullResult local = l.fs->Pull(v0);
  const zse::PullEntry* copy = Named(local.Entries, copyName);
  ASSERT_TRUE(copy);
  zse::BaseEntry b;
  EXPECT_TRUE(zse::BFSInstance(l.base, zse::kModePush).Get(copy->Id, b));  // new: no base row
  ASSERT_FALSE(PushUp(c, l, *copy).Err);
  EXPECT_EQ(c.server().ReadFile(c.user(), "/report.doc"), "remote edit");
  EXPECT_EQ(c.server().ReadFile(c.user(), "/" + copyName), "local edit");
}

// The other device renamed a file onto a name that a new local file holds:
// neither file is overwritten.
TEST(Scenario, RenameOntoAnExistingFileKeepsBoth) {
  se_testing::UtcZone utc;
  Cloud c;
  Local l(c.Root());
  ASSERT_EQ(c.server().PutFile(c.user(), "/a.txt", "from a", kT).code, 200);
  zse::PullResult r = c.rfs->Pull(0);
  zse::PutResult down = SyncDown(c, l, r.Entries.at(0));
  ASSERT_FALSE(down.Err) << down.Err;
  l.tree.Write("b.txt", "new here");
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "b.txt", nullptr));

  ASSERT_EQ(c.server().Move(c.user(), "/a.txt", "/b.txt"), 200);
  zse::PullResult moved = c.rfs->Pull(r.Next);
  ASSERT_EQ(moved.Entries.size(), 1u);
  zse::OpResult m = l.fs->Move(down.Ret.Id, lfs::RootId, moved.Entries[0].Name);
  ASSERT_FALSE(m.Err) << m.Err;
  EXPECT_EQ(l.Read("b.txt"), "new here");
  EXPECT_EQ(l.Read("b(2012-03-04_05_06_07).txt"), "from a");
  EXPECT_FALSE(l.Exists("a.txt"));
}

}  // namespace
}  // namespace se
