/*
 * Tests the fs client in two ways. Against an in-process devcloud signed in through a bearer
 * transport, the tests check the real behaviour of stat, folders, moves, batches, downloads and
 * uploads. Against an rpctest::Recorder, which answers fixed replies and records every request,
 * they check the exact paths, bodies and codes the client produces. The pure helpers MakeURL,
 * NameWithTime and OpenToUpload are checked without a server. Each devcloud test builds its own
 * Cloud, so no server state carries from one test to the next.
 */
#include "daemon/service/fs/fs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "daemon/base/cc/cc.h"
#include "daemon/base/etag/etag.h"
#include "daemon/base/oauth/oauth.h"
#include "daemon/base/rpc/rpctest.h"
#include "daemon/service/ios/sha1calc.h"
#include "testing/devcloud.h"

namespace {

// The daemon registers the client's error texts once at start; so do the tests.
const bool kRegistered = (fs::RegisterErrnos(), true);

// An fs client signed in to an in-process devcloud through the bearer
// transport, as the engine builds it.
struct Cloud {
  mivotest::DevCloud cloud;
  oauth::Config cfg;
  std::shared_ptr<oauth::Transport> bearer;
  std::unique_ptr<fs::Service> fs;
  // The devcloud's access token is set on the bearer transport. That same transport is given to
  // the fs client and later to ios::Service, so every request a test makes carries it.
  Cloud() {
    cfg.ClientId = "cid";
    cfg.TokenURL = cloud.account_url() + "/oauth2/token";
    bearer = std::make_shared<oauth::Transport>(&cfg);
    bearer->SetToken(std::make_shared<const oauth::Token>(oauth::Token{cloud.access_token(), "", 0}));
    fs = fs::New(cloud.fs_url(), bearer);
  }
  // The root folder's id; "<id>:<name>" addresses a child of it by name.
  std::string Root() { return cloud.root_id(); }
};

TEST(FsDevcloud, InitInfoStatMkdirMove) {
  Cloud c;
  auto [icode, ie] = c.fs->Init();
  ASSERT_EQ(icode, 200) << ie;
  auto [info, qcode, qe] = c.fs->Info();
  ASSERT_EQ(qcode, 200) << qe;
  EXPECT_GT(info.Quota, 0);

  auto [root, scode, se] = c.fs->Stat("/");
  ASSERT_EQ(scode, 200) << se;
  EXPECT_EQ(root.Type, 2);
  EXPECT_EQ(root.Id, c.Root());

  // MkdirAll returns the new folder's id, which here is 16 characters long.
  auto [a, acode, ae] = c.fs->MkdirAll(c.Root() + ":Alpha");
  ASSERT_EQ(acode, 200) << ae;
  ASSERT_EQ(a.size(), 16u);
  auto [again, gcode, ge] = c.fs->MkdirAll(c.Root() + ":Alpha");
  EXPECT_EQ(again, a);  // an existing folder of that name returns its id
  auto [b, bcode, be] = c.fs->MkdirAll(c.Root() + ":b c");
  ASSERT_EQ(bcode, 200) << be;

  // A rename onto a name taken without regard to case clashes.
  auto [mcode, me] = c.fs->Move(b + ":", c.Root() + ":ALPHA");
  // The clash reaches the caller as fs::EEntryExists with the registered text.
  EXPECT_EQ(mcode, fs::EEntryExists);
  EXPECT_EQ(me.Text(), "file exists");
  // b + ":" names the folder by its id alone, so the move keeps its id, and the Stat by path below
  // must find that same id.
  std::tie(mcode, me) = c.fs->Move(b + ":", a + ":moved");
  ASSERT_EQ(mcode, 200) << me;
  auto [moved, mscode, mse] = c.fs->Stat("/Alpha/moved");
  ASSERT_EQ(mscode, 200) << mse;
  EXPECT_EQ(moved.Id, b);

  // A missing path gives 612 with the registered text.
  auto [gone, ncode, ne] = c.fs->Stat("/no such");
  EXPECT_EQ(ncode, fs::ENoSuchEntry);
  EXPECT_EQ(ne.Text(), "no such file or directory");
}

TEST(FsDevcloud, BatchDeleteInOrder) {
  Cloud c;
  // Entries are put straight into the devcloud server, bypassing the client, so the batch is the
  // only client request that is logged.
  auto x = c.cloud.server().PutFile(c.cloud.user(), "/x.txt", "x");
  auto y = c.cloud.server().PutFile(c.cloud.user(), "/y.txt", "y");
  auto d = c.cloud.server().Mkdir(c.cloud.user(), "/full");
  c.cloud.server().PutFile(c.cloud.user(), "/full/inner", "i");
  ASSERT_EQ(x.code, 200);
  fs::Batcher batch;
  batch.Delete(x.id + ":");
  batch.Delete(y.id + ":");
  // x is deleted twice, so its second slot must answer 612, and the non-empty folder d answers
  // 618. Together they show that results follow queue order.
  batch.Delete(x.id + ":");
  batch.Delete(d.id + ":");
  ASSERT_EQ(batch.Len(), 4u);
  // The log is cleared here so that only the batch request remains in it.
  c.cloud.server().ClearRequests();
  auto [code, e] = batch.Do(*c.fs);
  ASSERT_FALSE(e) << e;
  // Some of the ops fail, so the batch's own code may be 200 or 298.
  EXPECT_TRUE(code == 200 || code == 298) << code;
  std::vector<int32_t> codes;
  for (const auto& r : batch.Rets()) codes.push_back(r.Code);
  EXPECT_EQ(codes, (std::vector<int32_t>{200, 200, 612, 618}));
  auto log = c.cloud.server().Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/fs/batch");
  std::vector<std::pair<std::string, std::string>> want = {{"op", "/delete/" + x.id + ":"},
                                                           {"op", "/delete/" + y.id + ":"},
                                                           {"op", "/delete/" + x.id + ":"},
                                                           {"op", "/delete/" + d.id + ":"}};
  // One request, carrying the ops as repeated form fields in queue order.
  EXPECT_EQ(log[0].form, want);
  batch.Reset();
  EXPECT_EQ(batch.Len(), 0u);
}

TEST(FsDevcloud, DownloadAndUnresumableCodes) {
  Cloud c;
  // 300003 bytes, which spans several 64 KiB reads.
  std::string data(300000, 'q');
  data += "end";
  auto f = c.cloud.server().PutFile(c.cloud.user(), "/f.bin", data);
  ASSERT_EQ(f.code, 200);
  auto [r, e] = c.fs->GetResumable(f.id + ":", "0123456789abcdef", f.hash);
  ASSERT_FALSE(e) << e;
  std::string got;
  char buf[65536];
  // Bytes are appended before the Eof check, since the last Read may return data together with
  // Eof.
  for (;;) {
    auto [k, re] = r->Read(buf, sizeof buf);
    got.append(buf, k);
    if (re == io::Eof()) break;
    ASSERT_FALSE(re) << re;
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(r->Ret.Code, 200);

  // Each case makes DoGet fail in a different way: a base of other content gives 608, an injected
  // 599 stays resumable, and a deleted file gives 612.
  struct Case {
    std::function<void()> setup;
    std::string base;
    int code;
    bool unresumable;
  } cases[] = {
      {[] {}, etag::TextOf("other"), 608, true},
      {[&] { c.cloud.server().FailNext("/fs/get", 599); }, f.hash, 599, false},
      {[&] { c.cloud.server().Delete(c.cloud.user(), "/f.bin"); }, f.hash, 612, true},
  };
  for (const Case& t : cases) {
    t.setup();
    // DoGet is called directly with the full request URL, just as the reader would build it.
    auto [ret, de] = c.fs->DoGet(c.fs->Host + "/get/" + f.id + ":/sid/0123456789abcdef/base/" + t.base);
    EXPECT_EQ(ret.Code, t.code);
    EXPECT_TRUE(de);
    EXPECT_EQ(ret.Unresumable, t.unresumable) << t.code;
    // No download address is returned on any failure.
    EXPECT_EQ(ret.URL, "");
  }
  auto dir = c.cloud.server().Mkdir(c.cloud.user(), "/dir");
  // An empty base is allowed; a folder answers 610, which is also unresumable.
  auto [ret, de] = c.fs->DoGet(c.fs->Host + "/get/" + dir.id + ":/sid/0123456789abcdef/base/");
  EXPECT_EQ(ret.Code, 610);
  EXPECT_TRUE(ret.Unresumable);

  // A base that is not a hash text never enters a URL.
  auto [bad, be] = c.fs->GetResumable(f.id + ":", "0123456789abcdef", "../x?y");
  EXPECT_EQ(bad, nullptr);
  EXPECT_TRUE(be);
}

TEST(FsDevcloud, ResumableUploadWith) {
  Cloud c;
  // ios::Service shares the bearer transport, so the transfer service sees the same user.
  ios::Service io(c.cloud.io_url(), rpc::Client(c.bearer));
  ios::ThreadRunner runner;
  // Past a chunk the hash is worked out beside the transfer: a body cut in
  // the middle and resumed must still be hashed once, in order.
  struct Case {
    int64_t size;
    int64_t cut;  // the data request's connection ends after this many bytes; 0: not cut
  } cases[] = {{1000, 0}, {5 * 1024 * 1024 + 7, 0}, {9 * 1024 * 1024 + 3, 6000001}};
  for (const auto& [size, cut] : cases) {
    SCOPED_TRACE(size);
    c.cloud.server().ClearRequests();
    // The cut makes the client ask once for the transfer's state, which is counted below as one
    // "/stat" request.
    if (cut) c.cloud.server().CutUploadAfter(cut);
    auto [ch, ccode, ce] = io.Mkchan();
    ASSERT_EQ(ccode, 200) << ce;
    std::string data(static_cast<size_t>(size), '\0');
    uint32_t x = static_cast<uint32_t>(size);  // no chunk the service holds already
    for (auto& b : data) {
      // A linear congruential sequence seeded with the size fills the data, with the top bits of
      // each step becoming a byte, so each case's bytes differ.
      x = x * 1103515245u + 12345u;
      b = static_cast<char>(x >> 23);
    }
    cc::BytesReader src(data);
    fs::UploadParams p;
    p.EditTime = 138000000000000000;
    p.Params.Fsize = size;
    // Fast upload is set up only from ios::kFastUploadMinFsize upward, leaving the choice to the
    // caller as ResumableUploadWith expects.
    if (size >= ios::kFastUploadMinFsize) p.Params.InitFastUpload(&runner, 64, etag::kChunkSize);
    std::string name = "up" + std::to_string(size);
    auto [put, code, e] = c.fs->ResumableUploadWith(ch, ch.CreateFid(), c.Root() + ":" + name, src, p);
    ASSERT_FALSE(e) << e;
    EXPECT_EQ(code, 200);
    // The reported hash must equal the hash of the data, the same pair that ResumableUploadWith's
    // own check compares.
    EXPECT_EQ(put.Hash, etag::TextOf(data));
    size_t stats = 0;
    for (const auto& r : c.cloud.server().Requests()) stats += r.path.ends_with("/stat");
    // Only the cut case may query the transfer's state.
    EXPECT_EQ(stats, cut ? 1u : 0u);
    EXPECT_EQ(c.cloud.server().ReadFile(c.cloud.user(), "/" + name), data);
    auto st = c.cloud.server().Stat(c.cloud.user(), "/" + name);
    ASSERT_TRUE(st.has_value());
    // The editTime sent in the callback path must reach the stored entry unchanged.
    EXPECT_EQ(st->edit_time, p.EditTime);
  }
}

TEST(FsDevcloud, ResumableUploadOfLocalFile) {
  Cloud c;
  ios::Service io(c.cloud.io_url(), rpc::Client(c.bearer));
  // A per-process folder keeps parallel test runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("fs_up_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string data(200000, 'w');
  data += "tail";
  std::string path = (dir / "local.bin").string();
  std::ofstream(path, std::ios::binary) << data;
  auto [ch, ccode, ce] = io.Mkchan();
  ASSERT_EQ(ccode, 200) << ce;
  // ResumableUpload opens the file itself and sets up fast upload whatever the file's size.
  auto [put, code, e] = c.fs->ResumableUpload(ch, ch.CreateFid(), c.Root() + ":resumed.bin", path);
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(code, 200);
  // The id must be present, since a missing one would have come back as 619.
  EXPECT_FALSE(put.Id.empty());
  EXPECT_EQ(put.Hash, etag::TextOf(data));
  EXPECT_EQ(c.cloud.server().ReadFile(c.cloud.user(), "/resumed.bin"), data);
  std::filesystem::remove_all(dir);
}

// The windowed upload without resume: the request it sends.
TEST(FsRecorded, UploadsWithoutResume) {
  rpctest::Recorder rec;
  // The recorder answers mkchan with a 4 MiB chunk size, then answers any create request with a
  // reply whose data carries an id.
  rec.Answer("/io/mkchan", 200, R"({"id":"C1","chunkSize":4194304})");
  rec.HandlePrefix("/io/chan/C1/create/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"fid":"9","data":{"id":"abcdefghijklmnop","hash":"H"}})", "application/json");
  });
  auto transport = rpc::NewCurlTransport();
  ios::Service io(rec.Url("/io"), rpc::Client(transport));
  auto svc = fs::New(rec.Url("/fs"), transport);
  auto [ch, ccode, ce] = io.Mkchan();
  ASSERT_EQ(ccode, 200) << ce;
  cc::BytesReader small("small");
  auto [put, code, e] = svc->UploadEx(ch, "pppppppppppppppp:s.txt", small, 5);
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(put.Id, "abcdefghijklmnop");
  auto seen = rec.Requests();
  // Two requests: the channel creation, then a single data request carrying the whole body.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, "small");
  // The size and the callback both travel in the data request's path.
  EXPECT_NE(seen[1].path.find("/fsize/5"), std::string::npos) << seen[1].path;
  EXPECT_NE(seen[1].path.find("put"), std::string::npos) << seen[1].path;

  auto path = std::filesystem::temp_directory_path() / ("fs_win_" + std::to_string(getpid()));
  std::ofstream(path) << "from a file";
  std::tie(put, code, e) = svc->Upload(ch, "pppppppppppppppp:f.txt", path.string());
  ASSERT_FALSE(e) << e;
  // Upload sends the local file's content as the body of the last request.
  EXPECT_EQ(rec.Requests().back().body, "from a file");
  std::filesystem::remove(path);
}

TEST(FsRecorded, ResumableUploadWithoutIdIsBadData) {
  rpctest::Recorder rec;
  rec.Answer("/io/mkchan", 200, R"({"id":"C1","chunkSize":4194304})");
  rec.HandlePrefix("/io/chan/C1/create/", [](const httplib::Request&, httplib::Response& res) {
    // The create reply carries data without an id.
    res.set_content(R"({"data":{"hash":"x"}})", "application/json");
  });
  auto transport = rpc::NewCurlTransport();
  ios::Service io(rec.Url("/io"), rpc::Client(transport));
  auto svc = fs::New(rec.Url("/fs"), transport);
  auto [ch, ccode, ce] = io.Mkchan();
  ASSERT_EQ(ccode, 200) << ce;
  auto path = std::filesystem::temp_directory_path() / ("fs_noid_" + std::to_string(getpid()));
  std::ofstream(path) << "tiny";
  auto [put, code, e] = svc->ResumableUpload(ch, "1", "abcdefghijklmnop:t", path.string());
  // ResumableUpload maps the missing id to 619 "bad data".
  EXPECT_EQ(code, 619);
  EXPECT_EQ(e.Text(), "bad data");
  std::filesystem::remove(path);
}

TEST(FsRecorded, UploadWithAnotherHashIsBadData) {
  rpctest::Recorder rec;
  std::string data = "hello upload";
  rec.Answer("/io/mkchan", 200, R"({"id":"C1","chunkSize":4194304})");
  rec.HandlePrefix("/io/chan/C1/create/", [&](const httplib::Request&, httplib::Response& res) {
    // The reply claims the hash of other content, while the data sent is "hello upload".
    res.set_content(R"({"data":{"id":"abcdefghijklmnop","hash":")" + etag::TextOf("other") + R"("}})",
                    "application/json");
  });
  auto transport = rpc::NewCurlTransport();
  ios::Service io(rec.Url("/io"), rpc::Client(transport));
  auto svc = fs::New(rec.Url("/fs"), transport);
  auto [ch, ccode, ce] = io.Mkchan();
  ASSERT_EQ(ccode, 200) << ce;
  cc::BytesReader src(data);
  fs::UploadParams p;
  p.Params.Fsize = static_cast<int64_t>(data.size());
  auto [put, code, e] = svc->ResumableUploadWith(ch, "1", "abcdefghijklmnop:a.txt", src, p);
  // The bad-data code, which the sync core gives up, not a network error,
  // which it would retry for ever.
  EXPECT_EQ(code, fs::EBadData);
  EXPECT_EQ(e, api::Errno(fs::EBadData));
  EXPECT_EQ(e.Text(), "bad data");
  // With no optional parameters set, the callback is just the put path.
  EXPECT_EQ(p.Params.Callback, rec.Url("/fs") + "/put/abcdefghijklmnop:a.txt");
}

TEST(FsRecorded, MakeReplies) {
  rpctest::Recorder rec;
  auto svc = fs::New(rec.Url("/fs"), rpc::NewCurlTransport());
  // A 200 whose id is empty.
  rec.Answer("/fs/mkdir_p/!a", 200, R"({"id":""})");
  auto [id, code, e] = svc->MkdirAll("a");
  EXPECT_EQ(id, "");
  EXPECT_EQ(code, 9998);
  EXPECT_EQ(e, api::Errno(9998));
  rec.Answer("/fs/mkdir_p/!a", 614, R"({"error":"file exists"})");
  std::tie(id, code, e) = svc->MkdirAll("a");
  EXPECT_EQ(code, 614);
  EXPECT_EQ(e.Text(), "file exists");
  // No body here, so the error text comes from the registry that RegisterErrnos filled.
  rec.Answer("/fs/mkdir_p/!a", 614);
  std::tie(id, code, e) = svc->MkdirAll("a");
  EXPECT_EQ(e.Text(), "file exists");  // the registered text
}

// The requests of the operations the daemon does not call.
TEST(FsRecorded, Requests) {
  rpctest::Recorder rec;
  auto svc = fs::New(rec.Url("/fs"), rpc::NewCurlTransport());
  const std::string h = etag::TextOf("h");
  using Op = std::function<int(fs::Service&)>;
  struct Case {
    Op op;
    std::string path;
  } cases[] = {
      {[](auto& s) { return std::get<1>(s.List("/a")); }, "/fs/list/!a"},
      {[](auto& s) { return std::get<1>(s.ListWith("/a", 3)); }, "/fs/list/!a/showType/3"},
      {[](auto& s) { return std::get<1>(s.Get("abcdefghijklmnop:", "S")); }, "/fs/get/abcdefghijklmnop:/sid/S"},
      {[&](auto& s) { return std::get<1>(s.GetIfNotModified("/a b", "S", h)); }, "/fs/get/!a'20b/sid/S/base/" + h},
      {[](auto& s) { return std::get<1>(s.Mkdir("p:x")); }, "/fs/mkdir/!p:x"},
      {[](auto& s) { return std::get<1>(s.Mklink("/l")); }, "/fs/mklink/!l"},
      {[](auto& s) { return s.Delete("/d").first; }, "/fs/delete/!d"},
      {[](auto& s) { return s.Undelete("/d").first; }, "/fs/undelete/!d"},
      {[](auto& s) { return s.Purge("/d").first; }, "/fs/purge/!d"},
      {[](auto& s) { return s.Copy("/s", "/t u").first; }, "/fs/copy/!s/!t'20u"},
  };
  // Each case clears the log and answers only its expected path, so each check sees only that
  // case's request.
  for (const Case& c : cases) {
    rec.Clear();
    bool list = c.path.rfind("/fs/list/", 0) == 0;
    // List decodes an array, so list paths get "[]". The others get an object with an id, which
    // also keeps Make's empty-id check from firing.
    rec.Answer(c.path, 200, list ? "[]" : R"({"id":"abcdefghijklmnop"})");
    EXPECT_EQ(c.op(*svc), 200) << c.path;
    auto seen = rec.Requests();
    ASSERT_EQ(seen.size(), 1u) << c.path;
    EXPECT_EQ(seen[0].path, c.path);
    // Every operation is a POST with an empty form body, since all of its arguments are in the
    // path.
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].body, "");
  }
  // A base that is not a hash text is refused before anything is sent.
  rec.Clear();
  auto [ret, code, e] = svc->GetIfNotModified("/a", "S", "x/../../y");
  // The bad base is refused before sending: the call gives 400 and the log stays empty.
  EXPECT_EQ(code, 400);
  EXPECT_TRUE(rec.Requests().empty());

  fs::Batcher b;
  b.Undelete("/u");
  b.Purge("/p");
  b.Move("/m", "q:n");
  b.Copy("/c", "/d");
  b.Mkdir("/k");
  b.MkdirAll("/k2");
  b.Mklink("/l");
  // Queued ops are stored as paths without the host, in queue order.
  EXPECT_EQ(b.Ops(), (std::vector<std::string>{"/undelete/!u", "/purge/!p", "/move/!m/!q:n", "/copy/!c/!d",
                                               "/mkdir/!k", "/mkdir_p/!k2", "/mklink/!l"}));
  // The reply mixes key cases and answers the batch with 298. Slot 1 reads "CODE", slot 4 reads
  // "Code" and "Data", and slot 6 carries a 614.
  rec.Answer("/fs/batch", 298,
             R"([{"code":200},{"CODE":612},{"code":200},{"code":200},{"Code":200,"Data":{"id":"K"}},)"
             R"({"code":200,"data":{"id":"K2"}},{"code":614}])");
  auto [bcode, be] = b.Do(*svc);
  EXPECT_EQ(bcode, 298);
  EXPECT_FALSE(be);
  EXPECT_EQ(b.Rets()[1].Code, 612);
  EXPECT_EQ(b.Rets()[4].Made.Id, "K");
  EXPECT_EQ(b.Rets()[5].Made.Id, "K2");
  EXPECT_EQ(b.Rets()[6].Code, 614);
  // An object in place of the array gives 9998.
  rec.Answer("/fs/batch", 200, R"({"not":"an array"})");
  std::tie(bcode, be) = b.Do(*svc);
  EXPECT_EQ(bcode, 9998);
}

TEST(Fs, MakeURL) {
  fs::UploadParams p;
  // With the defaults, nothing optional is sent.
  EXPECT_EQ(p.MakeURL("http://h/fs", "abcdefghijklmnop:n.txt"), "http://h/fs/put/abcdefghijklmnop:n.txt");
  p.EditTime = 7;
  p.Alt = "a.txt";
  p.Base = "b";
  p.Perm = 420;
  EXPECT_EQ(p.MakeURL("http://h/fs", "/x"), "http://h/fs/put/!x/editTime/7/alt/!a.txt/base/b/perm/420");
}

TEST(Fs, NameWithTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // TZ is forced to UTC so that local time is predictable, and it is restored afterwards.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2012-03-04 05:06:07 UTC in 100-ns units.
  int64_t t = int64_t{1330837567} * 10000000 + 1234567;
  EXPECT_EQ(fs::NameWithTime("report.final.doc", t), "report.final(2012-03-04_05_06_07).doc");
  EXPECT_EQ(fs::NameWithTime("README", t), "README(2012-03-04_05_06_07)");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Fs, OpenToUpload) {
  auto dir = std::filesystem::temp_directory_path() / ("fs_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f").string();
  std::ofstream(path) << "12345";
  // Permissions are set explicitly, overriding the umask, so Perm can be compared exactly.
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  auto [file, p, e] = fs::OpenToUpload(path);
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(p.Params.Fsize, 5);
  EXPECT_EQ(p.Perm, 0640u);
  EXPECT_GT(p.EditTime, 0);
  // A folder path is refused, and no file is returned.
  auto [dfile, dp, de] = fs::OpenToUpload(dir.string());
  EXPECT_TRUE(de);
  EXPECT_EQ(dfile, nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
