#include "daemon/se/rfs.h"

#include <gtest/gtest.h>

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

using se_testing::Local;

struct Recorded : RFSEvent {
  void OnPull(const std::vector<zse::PullEntry>& entries) override { calls.push_back(entries); }
  std::vector<std::vector<zse::PullEntry>> calls;
};

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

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

// A download continues from the work file's length: the ranged request
// starts at 3 MiB.
TEST(RFSDevcloud, DownloadResumesWithARangedRequest) {
  Cloud c;
  Local l;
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

}  // namespace
}  // namespace se
