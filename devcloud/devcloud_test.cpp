// Contract tests of devcloud over real HTTP with a plain client.
#include <httplib.h>
#include <json/json.h>

#include <gtest/gtest.h>

#include "daemon/base/etag/etag.h"
#include "daemon/base/etag/sha1.h"
#include "daemon/base/json/json.h"
#include "devcloud/escape.h"
#include "testing/devcloud.h"

namespace {

using devcloud::EncodeSegment;

struct Rep {
  int status = 0;  // 0: no reply (broken connection)
  std::string body;
  std::string content_type;
  Json::Value json;
};

// Copies status, body and Content-Type out of an httplib result. The body is parsed as JSON only
// when it is non-empty, and a parse failure is ignored, so json is then left null.
Rep Wrap(const httplib::Result& r) {
  Rep rep;
  if (!r) return rep;
  rep.status = r->status;
  rep.body = r->body;
  rep.content_type = r->get_header_value("Content-Type");
  if (!rep.body.empty()) json::Parse(rep.body, &rep.json);
  return rep;
}

// A plain client of one devcloud, sending what the daemon sends.
class Client {
 public:
  // Starts out sending the service's ready-made access token; set_token("") makes later calls go
  // without an Authorization header.
  explicit Client(mivotest::DevCloud& cloud)
      : cloud_(cloud), cli_("127.0.0.1", cloud.port()), token_(cloud.access_token()) {}

  void set_token(std::string t) { token_ = std::move(t); }

  Rep Post(const std::string& path, const std::string& body = "",
           const std::string& type = "application/x-www-form-urlencoded") {
    httplib::Headers h;
    if (!token_.empty()) h.emplace("Authorization", "Bearer " + token_);
    return Wrap(cli_.Post(path.c_str(), h, body, type.c_str()));
  }
  Rep Form(const std::string& path, const httplib::Params& form) {
    httplib::Headers h;
    if (!token_.empty()) h.emplace("Authorization", "Bearer " + token_);
    // Sends Params as a url-encoded form body, with the same bearer token as Post.
    return Wrap(cli_.Post(path.c_str(), h, form));
  }
  Rep Get(const std::string& url, const std::string& sid, const std::string& range) {
    // Download addresses are absolute, and cli_ already points at the host, so the host_url prefix
    // is cut off. The sid goes as a cookie, and Range is added only when non-empty, so "" asks for
    // the whole body.
    std::string path = url.substr(cloud_.host_url().size());
    httplib::Headers h{{"Cookie", "sid=" + sid}};
    if (!range.empty()) h.emplace("Range", range);
    return Wrap(cli_.Get(path.c_str(), h));
  }

  // fs helpers: names are pid:name texts escaped as the daemon does.
  Rep Fs(const std::string& op, const std::string& arg) {
    // The whole pid:name text is escaped as one path segment, so a ':' or a '/' inside a name, as
    // in mkdir_p of p/q/r, stays part of the argument.
    return Post("/fs/" + op + "/" + EncodeSegment(arg));
  }
  std::string Mkdir(const std::string& pid, const std::string& name) {
    Rep r = Fs("mkdir_p", pid + ":" + name);
    // Fails the test unless the folder was made or found, and returns its id from the reply.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["id"].asString();
  }

 private:
  mivotest::DevCloud& cloud_;
  httplib::Client cli_;
  std::string token_;
};

// Deterministic bytes that differ from block to block. With seed 0, byte 0 is 0 and byte 1 is 131,
// while byte 4096 is (536576 + 1) & 0xff = 1, so each 4096-byte block is shifted by one; seed 1
// adds 7 to every byte.
std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xff);
  return s;
}

TEST(Devcloud, HostDirectoryAndRequestLog) {
  mivotest::DevCloud cloud;
  Client c(cloud);
  // No token for the connect call, which still succeeds.
  c.set_token("");
  Rep r = c.Form("/connect", {{"agent", "mivo-engine-0.9.29-aio_local"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["account"].asString(), cloud.account_url());

  // Injects one failing reply for the next /connect; its error body is still JSON.
  cloud.server().FailNext("/connect", 598);
  r = c.Form("/connect", {{"agent", "mivo-engine-0.9.29-aio_local"}});
  EXPECT_EQ(r.status, 598);
  EXPECT_EQ(r.content_type, "application/json");

  r = c.Form("/hosts", {{"agent", "x"}});
  EXPECT_EQ(r.status, 401);
  c.set_token(cloud.access_token());
  r = c.Form("/hosts", {{"agent", "x"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["fs"].asString(), cloud.fs_url());
  EXPECT_EQ(r.json["io"].asString(), cloud.io_url());

  // Every request is logged in order, including the injected failure and the 401: connect,
  // connect, hosts without a token, and hosts with one.
  std::vector<devcloud::LoggedRequest> log = cloud.server().Requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].path, "/connect");
  EXPECT_EQ(log[0].method, "POST");
  ASSERT_EQ(log[0].form.size(), 1u);
  EXPECT_EQ(log[0].form[0].second, "mivo-engine-0.9.29-aio_local");
  EXPECT_EQ(log[1].status, 598);
  EXPECT_EQ(log[3].headers.count("Authorization"), 1u);
}

TEST(Devcloud, TokensBadExpiredRefreshed) {
  mivotest::DevCloud cloud;
  Client c(cloud);
  // No token, a made-up token: 401 with a JSON error body.
  c.set_token("");
  Rep r = c.Post("/fs/stat/!");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.json["error"].asString(), "bad token");
  c.set_token("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(c.Post("/fs/stat/!").status, 401);

  // Password grant with a lifetime; wrong password refused.
  cloud.server().SetTokenLifetime(60);
  c.set_token("");
  r = c.Form("/acct/oauth2/token", {{"grant_type", "password"},
                                    {"username", "demo"},
                                    {"password", "wrong"},
                                    {"client_id", "x"}});
  EXPECT_TRUE(r.status == 400 || r.status == 401) << r.status;
  EXPECT_FALSE(r.json["error"].asString().empty());
  r = c.Form("/acct/oauth2/token", {{"grant_type", "password"},
                                    {"username", "demo"},
                                    {"password", "demo-password"},
                                    {"device_id", std::string(28, 'd')},
                                    {"scope", "<Scope>"},
                                    {"client_id", "x"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["expires_in"].asInt64(), 60);
  std::string access = r.json["access_token"].asString();
  std::string refresh = r.json["refresh_token"].asString();
  c.set_token(access);
  EXPECT_EQ(c.Post("/fs/stat/!").status, 200);

  // Expired on the service clock.
  cloud.server().AdvanceClock(std::chrono::seconds(60));
  EXPECT_EQ(c.Post("/fs/stat/!").status, 401);

  // Refresh: a new access token, the same refresh token.
  c.set_token("");
  r = c.Form("/acct/oauth2/token",
             {{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", "x"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.json["access_token"].asString(), access);
  EXPECT_EQ(r.json["refresh_token"].asString(), refresh);
  c.set_token(r.json["access_token"].asString());
  EXPECT_EQ(c.Post("/fs/stat/!").status, 200);

  // The account service reads the token from the form.
  c.set_token("");
  // The header is cleared, so only the form field carries the token.
  r = c.Form("/acct/user/info", {{"access_token", cloud.access_token()}, {"client_id", "x"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["userid"].asString(), "demo");
  r = c.Form("/acct/user/login_token", {{"access_token", "nope"}, {"client_id", "x"}});
  EXPECT_EQ(r.status, 401);

  r = c.Form("/acct/oauth2/token",
             {{"grant_type", "refresh_token"}, {"refresh_token", "unknown"}, {"client_id", "x"}});
  // An unknown refresh token is a client error, any 4xx.
  EXPECT_GE(r.status, 400);
  EXPECT_LT(r.status, 500);
}

TEST(Devcloud, ChangeListPagesTombstonesAndOwnChanges) {
  mivotest::DevCloud cloud;
  devcloud::Server& s = cloud.server();
  Client c(cloud);
  std::string root = cloud.root_id();

  Rep r = c.Post("/fs/stat/!");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["id"].asString(), root);
  EXPECT_EQ(r.json["type"].asInt(), 2);

  // Page size 3: the four entries changed below come as a full 206 page of three, then a final 200
  // page with one.
  s.SetPageSize(3);
  ASSERT_EQ(s.Mkdir("demo", "/a").code, 200);
  ASSERT_EQ(s.PutFile("demo", "/a/x.txt", "hello").code, 200);
  ASSERT_EQ(s.PutFile("demo", "/b.txt", "bye").code, 200);
  std::string own = c.Mkdir(root, "c");  // the daemon's own change
  std::string b_id = s.Stat("demo", "/b.txt")->id;
  // b.txt is deleted through /fs/batch, so its record becomes a tombstone instead of disappearing.
  r = c.Form("/fs/batch", {{"op", "/delete/" + EncodeSegment(b_id + ":")}});
  ASSERT_EQ(r.status, 200);

  std::map<std::string, Json::Value> seen;
  int64_t ver = 0;
  std::vector<int> statuses;
  // ver is the cursor: each pull asks for records newer than the last ver seen, and 206 means more
  // remain; guard stops a server that never ends the list.
  for (int guard = 0; guard < 20; ++guard) {
    r = c.Post("/fs/pull/" + std::to_string(ver));
    statuses.push_back(r.status);
    ASSERT_TRUE(r.json.isArray());
    for (const Json::Value& rec : r.json) {
      EXPECT_GT(rec["ver"].asInt64(), ver);
      ver = rec["ver"].asInt64();
      EXPECT_NE(rec["id"].asString(), root);
      // Keyed by name, so a later record for the same entry would replace an earlier one.
      seen[rec["name"].asString()] = rec;
    }
    if (r.status != 206) break;
    EXPECT_EQ(r.json.size(), 3u);
  }
  EXPECT_EQ(statuses, (std::vector<int>{206, 200}));
  // Four names: a, x.txt, b.txt and c; the root itself never appears.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen["a"]["pid"].asString(), root);
  EXPECT_EQ(seen["a"]["type"].asInt(), 2);
  EXPECT_EQ(seen["a"]["hash"].asString(), "");
  EXPECT_EQ(seen["x.txt"]["pid"].asString(), seen["a"]["id"].asString());
  EXPECT_EQ(seen["x.txt"]["hash"].asString(), etag::TextOf("hello"));
  EXPECT_EQ(seen["x.txt"]["fsize"].asInt64(), 5);
  EXPECT_EQ(seen["x.txt"]["deleted"].asInt(), 0);
  EXPECT_NE(seen["b.txt"]["deleted"].asInt(), 0);
  EXPECT_EQ(seen["c"]["id"].asString(), own);

  // Nothing newer: 200 and [].
  r = c.Post("/fs/pull/" + std::to_string(ver));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  // A later change by a second device comes alone.
  ASSERT_EQ(s.Move("demo", "/a/x.txt", "/x2.txt"), 200);
  r = c.Post("/fs/pull/" + std::to_string(ver));
  ASSERT_EQ(r.json.size(), 1u);
  EXPECT_EQ(r.json[0]["name"].asString(), "x2.txt");
  EXPECT_EQ(r.json[0]["pid"].asString(), root);
}

TEST(Devcloud, MkdirMoveAndBatchErrors) {
  mivotest::DevCloud cloud;
  devcloud::Server& s = cloud.server();
  Client c(cloud);
  std::string root = cloud.root_id();

  // mkdir_p: idempotent, case-insensitive, makes missing levels.
  std::string a = c.Mkdir(root, "Docs");
  // The same folder id comes back whatever the case of the name.
  EXPECT_EQ(c.Mkdir(root, "docs"), a);
  // The slashes in p/q/r make three levels under Docs, which Stat then finds through the lowercase
  // path.
  std::string deep = c.Mkdir(a, "p/q/r");
  EXPECT_EQ(s.Stat("demo", "/docs/p/q/r")->id, deep);
  ASSERT_EQ(s.PutFile("demo", "/docs/f.txt", "f").code, 200);
  ASSERT_EQ(s.PutFile("demo", "/docs/été.txt", "e").code, 200);
  std::string f = s.Stat("demo", "/docs/f.txt")->id;
  struct Case {
    std::string arg;
    int status;
  };
  // Expected codes as these cases show them. 614 comes when a file already holds the name in any
  // case, also for É against é, and for a path through that file. 616 is for a parent id no entry
  // has, 611 for a file given as the parent, and 400 for ..
  for (const Case& k : std::vector<Case>{{a + ":F.TXT", 614},
                                         {a + ":ÉTÉ.TXT", 614},
                                         {a + ":f.txt/sub", 614},
                                         {"AAAAAAAAAAAAAAAA:x", 616},
                                         {f + ":x", 611},
                                         {a + ":..", 400}}) {
    Rep r = c.Fs("mkdir_p", k.arg);
    EXPECT_EQ(r.status, k.status) << k.arg;
    EXPECT_EQ(r.content_type, "application/json");
  }

  // move: clash without regard to case, into its own subtree, missing ends.
  std::string p = s.Stat("demo", "/docs/p")->id;
  std::string q = s.Stat("demo", "/docs/p/q")->id;
  ASSERT_EQ(s.PutFile("demo", "/docs/p/g.txt", "g").code, 200);
  std::string g = s.Stat("demo", "/docs/p/g.txt")->id;
  auto move = [&](const std::string& src, const std::string& dst) {
    return c.Post("/fs/move/" + EncodeSegment(src) + "/" + EncodeSegment(dst)).status;
  };
  // Moving g onto file f's name in another case clashes with 614. Moving p into q below it, or
  // into itself, gives 615. A missing source gives 612, and a missing target parent gives 616.
  EXPECT_EQ(move(g + ":", a + ":F.txt"), 614);
  EXPECT_EQ(move(p + ":", q + ":p"), 615);
  EXPECT_EQ(move(p + ":", p + ":p"), 615);
  EXPECT_EQ(move("AAAAAAAAAAAAAAAA:", a + ":z"), 612);
  EXPECT_EQ(move(g + ":", "AAAAAAAAAAAAAAAA:z"), 616);
  // A rename that only changes case is fine and is a change.
  int64_t before = s.Stat("demo", "/docs/p/g.txt")->ver;
  EXPECT_EQ(move(g + ":", p + ":G.txt"), 200);
  EXPECT_EQ(s.Stat("demo", "/docs/p/g.txt")->name, "G.txt");
  EXPECT_GT(s.Stat("demo", "/docs/p/g.txt")->ver, before);
  // Moved to the root, g is no longer found at its old path.
  EXPECT_EQ(move(g + ":", root + ":g.txt"), 200);
  EXPECT_FALSE(s.Stat("demo", "/docs/p/g.txt"));

  // batch: one result per op, in order.
  Rep r = c.Form("/fs/batch", {{"op", "/delete/" + EncodeSegment(f + ":")},
                               {"op", "/delete/" + EncodeSegment(f + ":")},
                               {"op", "/delete/" + EncodeSegment(p + ":")},
                               {"op", "/delete/" + EncodeSegment(g + ":")}});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json.size(), 4u);
  std::vector<int> codes;
  for (const Json::Value& item : r.json) codes.push_back(item["code"].asInt());
  // The results are for f, then f again once it is gone (612), then p, which still holds q (618),
  // then g at the root.
  EXPECT_EQ(codes, (std::vector<int>{200, 612, 618, 200}));
}

TEST(Devcloud, ListGivesLiveEntriesWithPaths) {
  mivotest::DevCloud cloud;
  devcloud::Server& s = cloud.server();
  // An unknown user lists nothing, like a user without entries.
  EXPECT_TRUE(s.List("demo").empty());
  EXPECT_TRUE(s.List("nobody").empty());
  ASSERT_EQ(s.Mkdir("demo", "/A/b").code, 200);
  ASSERT_EQ(s.PutFile("demo", "/A/b/f.txt", "f").code, 200);
  ASSERT_EQ(s.PutFile("demo", "/gone.txt", "g").code, 200);
  ASSERT_EQ(s.Delete("demo", "/gone.txt"), 200);
  ASSERT_EQ(s.Move("demo", "/A/b/f.txt", "/A/F.txt"), 200);
  std::vector<std::string> paths;
  for (const auto& [path, e] : s.List("demo")) paths.push_back(path + (e.type == devcloud::kTypeFolder ? "/" : ""));
  // Deleted gone.txt is left out, and f.txt shows at its moved path. The expected order puts
  // "/A/F.txt" before "/A/b/" since 'F' < 'b' in byte order.
  EXPECT_EQ(paths, (std::vector<std::string>{"/A/", "/A/F.txt", "/A/b/"}));
}

// A second device's write over what it last saw: refused when the daemon
// changed the place meanwhile, and nothing is stored then.
TEST(Devcloud, DeviceWritesOverWhatItSaw) {
  mivotest::DevCloud cloud;
  devcloud::Server& s = cloud.server();
  ASSERT_EQ(s.PutFile("demo", "/seen.txt", "one").code, 200);
  const std::string seen = s.Stat("demo", "/seen.txt")->hash;
  // expect "" asks for a create. A hash asks for a change only while the file still has that hash,
  // and nullopt writes regardless.
  struct Case {
    const char* what;
    const char* path;
    std::optional<std::string> expect;
    int code;
  } cases[] = {
      {"create on a free name", "/new.txt", "", 200},
      {"create on a taken name (other case)", "/SEEN.txt", "", 614},
      {"modify what was seen", "/seen.txt", seen, 200},
      {"modify after it changed", "/seen.txt", seen, 608},
      {"modify a file that is gone", "/none.txt", seen, 612},
      {"unconditional", "/seen.txt", std::nullopt, 200},
  };
  // The cases run in order and build on each other: the third one changes seen.txt, so the fourth,
  // still holding the old hash, is refused with 608.
  for (const Case& c : cases) {
    std::string data = std::string("data of ") + c.what;
    EXPECT_EQ(s.PutFile("demo", c.path, data, 0, c.expect).code, c.code) << c.what;
    std::optional<std::string> now = s.ReadFile("demo", c.path);
    // The stored content equals this case's data exactly when the write was accepted, so refused
    // writes leave nothing behind.
    EXPECT_EQ(now && *now == data, c.code == 200) << c.what;
  }
}

TEST(Devcloud, GetAndRangedDownload) {
  mivotest::DevCloud cloud;
  devcloud::Server& s = cloud.server();
  Client c(cloud);
  std::string data = Pattern(1000);
  devcloud::DeviceResult put = s.PutFile("demo", "/d.bin", data);
  ASSERT_EQ(put.code, 200);
  // The sid rides in the /get path and must come back as the download cookie.
  std::string sid = "AQAAAAIAAAAAAAAA";
  auto get = [&](const std::string& base) {
    return c.Post("/fs/get/" + EncodeSegment(put.id + ":") + "/sid/" + sid + "/base/" + base);
  };

  // A base that is not the file's hash is refused with 608; an empty base asks for no check.
  EXPECT_EQ(get(etag::TextOf("other")).status, 608);
  Rep r = get("");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["hash"].asString(), put.hash);
  EXPECT_EQ(r.json["fsize"].asInt64(), 1000);
  std::string url = r.json["url"].asString();
  // The download address is absolute and lies under the service's host.
  ASSERT_EQ(url.rfind(cloud.host_url() + "/", 0), 0u) << url;
  r = get(put.hash);
  ASSERT_EQ(r.status, 200);

  struct Case {
    std::string range;
    int status;
    size_t from, len;
  };
  // Ranges as the cases show them: open-ended from an offset, an inclusive end (100-199 is 100
  // bytes) and the last byte alone. A start at or past the 1000-byte size gives 416 with a JSON
  // body.
  for (const Case& k : std::vector<Case>{{"", 200, 0, 1000},
                                         {"bytes=0-", 206, 0, 1000},
                                         {"bytes=100-", 206, 100, 900},
                                         {"bytes=100-199", 206, 100, 100},
                                         {"bytes=999-", 206, 999, 1},
                                         {"bytes=1000-", 416, 0, 0},
                                         {"bytes=5000-", 416, 0, 0}}) {
    Rep d = c.Get(url, sid, k.range);
    EXPECT_EQ(d.status, k.status) << k.range;
    if (k.status == 416) {
      EXPECT_EQ(d.content_type, "application/json");
    } else {
      EXPECT_EQ(d.body, data.substr(k.from, k.len)) << k.range;
    }
  }
  // Another sid on the same address is refused with 403.
  EXPECT_EQ(c.Get(url, "BBBBBBBBBBBBBBBB", "bytes=0-").status, 403);

  // Faults: a cut body, an expired address.
  s.CutDownloadAfter(10);
  Rep cut = c.Get(url, sid, "bytes=0-");
  EXPECT_TRUE(cut.status == 0 || cut.body.size() < 1000);
  // Two injected failures for download paths, then normal service again.
  s.FailNext("/dl/", 704, 2);
  EXPECT_EQ(c.Get(url, sid, "bytes=0-").status, 704);
  EXPECT_EQ(c.Get(url, sid, "bytes=0-").status, 704);
  EXPECT_EQ(c.Get(url, sid, "bytes=0-").status, 206);

  // Changed content: the old address expires, /get with the old base says 608.
  ASSERT_EQ(s.PutFile("demo", "/d.bin", "new").code, 200);
  EXPECT_EQ(c.Get(url, sid, "bytes=0-").status, 704);
  EXPECT_EQ(get(put.hash).status, 608);
  // A folder is not a file; a deleted file is gone.
  std::string folder = c.Mkdir(cloud.root_id(), "dir");
  // A folder's id gives 610.
  EXPECT_EQ(c.Post("/fs/get/" + EncodeSegment(folder + ":") + "/sid/" + sid + "/base/").status,
            610);
  ASSERT_EQ(s.Delete("demo", "/d.bin"), 200);
  EXPECT_EQ(get("").status, 612);
}

TEST(Devcloud, DownloadAddressesPastTheCapAgeOut) {
  mivotest::DevCloud cloud;
  devcloud::Server& s = cloud.server();
  Client c(cloud);
  devcloud::DeviceResult put = s.PutFile("demo", "/d.bin", "data");
  ASSERT_EQ(put.code, 200);
  std::string sid = "AQAAAAIAAAAAAAAA";
  auto get = [&] {
    Rep r = c.Post("/fs/get/" + EncodeSegment(put.id + ":") + "/sid/" + sid + "/base/");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["url"].asString();
  };
  // A full map of young addresses keeps them all.
  std::string first = get();
  // 10001 addresses are issued without the clock moving, and the first one still downloads.
  for (int i = 1; i < 10000; i++) get();
  std::string young = get();
  EXPECT_EQ(c.Get(first, sid, "bytes=0-").status, 206);
  // Once they are a day old, the next address drops them.
  s.AdvanceClock(std::chrono::hours(25));
  std::string fresh = get();
  EXPECT_EQ(c.Get(first, sid, "bytes=0-").status, 704);
  EXPECT_EQ(c.Get(young, sid, "bytes=0-").status, 704);
  EXPECT_EQ(c.Get(fresh, sid, "bytes=0-").status, 206);
}

// The callback the daemon builds for a new file.
std::string Callback(mivotest::DevCloud& cloud, const std::string& pid, const std::string& name) {
  // Edit time 7 is what UploadResumedAfterCut later reads back from the entry.
  return cloud.fs_url() + "/put/" + EncodeSegment(pid + ":" + name) + "/editTime/7";
}

std::string CreatePath(const std::string& op, const std::string& cid, const std::string& callback,
                       const std::string& fid, size_t size) {
  // The callback is escaped into a single segment, followed by the fid and the total size.
  return "/io/chan/" + cid + "/" + op + "/" + EncodeSegment(callback) + "/fid/" + fid + "/fsize/" +
         std::to_string(size);
}

TEST(Devcloud, UploadResumedAfterCut) {
  mivotest::DevCloud cloud;
  Client c(cloud);
  Rep ch = c.Post("/io/mkchan");
  ASSERT_EQ(ch.status, 200);
  // The channel reports the chunk size, 4194304 bytes (4 MiB).
  EXPECT_EQ(ch.json["chunkSize"].asInt(), 4194304);
  std::string cid = ch.json["id"].asString();
  std::string data = Pattern(20000);
  std::string cb = Callback(cloud, cloud.root_id(), "up load.bin");

  // The next upload body is cut after 5000 bytes; the create fails, but the channel keeps what
  // came.
  cloud.server().CutUploadAfter(5000);
  Rep r = c.Post(CreatePath("create", cid, cb, "11", data.size()), data, "application/octet-stream");
  EXPECT_NE(r.status, 200);

  r = c.Post("/io/chan/" + cid + "/stat");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["fid"].asString(), "11");
  EXPECT_EQ(r.json["callback"].asString(), cb);
  EXPECT_EQ(r.json["fsize"].asInt64(), 20000);
  // stat shows what was held: the fid, callback and total size given at create, and pos 5000.
  EXPECT_EQ(r.json["pos"].asInt64(), 5000);

  // A position beyond what is held, or another fid: 702.
  EXPECT_EQ(c.Post("/io/chan/" + cid + "/put/11/6000", "x", "application/octet-stream").status, 702);
  EXPECT_EQ(c.Post("/io/chan/" + cid + "/put/12/5000", "x", "application/octet-stream").status, 702);

  // Resuming at exactly pos with the rest completes the file under the callback's name, space
  // included.
  r = c.Post("/io/chan/" + cid + "/put/11/5000", data.substr(5000), "application/octet-stream");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["data"]["hash"].asString(), etag::TextOf(data));
  std::string id = r.json["data"]["id"].asString();
  EXPECT_EQ(id.size(), 16u);
  std::optional<devcloud::Entry> e = cloud.server().Stat("demo", "/up load.bin");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, id);
  EXPECT_EQ(e->edit_time, 7);
  EXPECT_EQ(cloud.server().ReadFile("demo", "/up load.bin"), data);

  // The final request repeated after a lost reply gets the stored answer.
  r = c.Post("/io/chan/" + cid + "/put/11/20000", "", "application/octet-stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["data"]["id"].asString(), id);

  // Unknown channels, another user's channels, the injected fault: 701.
  EXPECT_EQ(c.Post("/io/chan/AAAAAAAAAAAAAAAA/stat").status, 701);
  // AddUser returns no error for a new user; SignIn gives that user's tokens.
  ASSERT_FALSE(cloud.server().AddUser("other", "pw"));
  auto [other, e2] = cloud.server().SignIn("other", "pw");
  ASSERT_FALSE(e2);
  Client o(cloud);
  o.set_token(other.access_token);
  EXPECT_EQ(o.Post("/io/chan/" + cid + "/stat").status, 701);
  // The other user sees neither the channel nor the file, and pulls an empty list.
  EXPECT_EQ(o.Post("/fs/stat/" + EncodeSegment(id + ":")).status, 612);
  EXPECT_EQ(o.Post("/fs/pull/0").body, "[]");
  // One injected 701, then the real channel answers again.
  cloud.server().FailNext("/io/chan/", 701);
  EXPECT_EQ(c.Post("/io/chan/" + cid + "/stat").status, 701);
  EXPECT_EQ(c.Post("/io/chan/" + cid + "/stat").status, 200);
}

TEST(Devcloud, KeyUploadOfHeldChunks) {
  mivotest::DevCloud cloud;
  devcloud::Server& s = cloud.server();
  Client c(cloud);
  const size_t kChunk = 4194304;
  // kChunk + 100 bytes: one full chunk and a 100-byte tail.
  std::string data = Pattern(kChunk + 100, 1);
  ASSERT_EQ(s.PutFile("demo", "/orig.bin", data).code, 200);
  // The keys are the chunk SHA-1s concatenated in order, 20 raw bytes each.
  std::string keys = sha1::Of(std::string_view(data).substr(0, kChunk)) +
                     sha1::Of(std::string_view(data).substr(kChunk));
  std::string cid = c.Post("/io/mkchan").json["id"].asString();

  // Every chunk held: the whole size is required at once, no data sent.
  Rep r = c.Post(CreatePath("createWithKeys", cid, Callback(cloud, cloud.root_id(), "copy.bin"), "1",
                            data.size()),
                 keys, "application/octet-stream");
  ASSERT_EQ(r.status, 200) << r.body;
  // required equals the whole size when every key is held, and the file is made without sending
  // data.
  EXPECT_EQ(r.json["required"].asInt64(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(r.json["data"]["hash"].asString(), etag::TextOf(data));
  EXPECT_EQ(s.ReadFile("demo", "/copy.bin"), data);

  // First chunk held, the second one changed: data from 4 MiB on.
  std::string changed = data;
  // Flipping the last byte changes only the second chunk's key.
  changed.back() ^= 1;
  std::string keys2 = sha1::Of(std::string_view(changed).substr(0, kChunk)) +
                      sha1::Of(std::string_view(changed).substr(kChunk));
  // Only the first key goes with create; required comes back as kChunk, where data is first
  // needed.
  r = c.Post(CreatePath("createWithKeys", cid, Callback(cloud, cloud.root_id(), "changed.bin"), "2",
                        changed.size()),
             keys2.substr(0, 20), "application/octet-stream");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["required"].asInt64(), static_cast<int64_t>(kChunk));
  // The second key is not held, so required stays at kChunk, and the tail is then sent as data
  // from that offset.
  r = c.Post("/io/chan/" + cid + "/putWithKeys/2/" + std::to_string(kChunk), keys2.substr(20),
             "application/octet-stream");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["required"].asInt64(), static_cast<int64_t>(kChunk));
  r = c.Post("/io/chan/" + cid + "/put/2/" + std::to_string(kChunk), changed.substr(kChunk),
             "application/octet-stream");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["data"]["hash"].asString(), etag::TextOf(changed));
  EXPECT_EQ(s.ReadFile("demo", "/changed.bin"), changed);
}

TEST(Devcloud, UploadCallbacksAndVersions) {
  mivotest::DevCloud cloud;
  devcloud::Server& s = cloud.server();
  Client c(cloud);
  std::string cid = c.Post("/io/mkchan").json["id"].asString();
  auto upload = [&](const std::string& callback, const std::string& body) {
    return c.Post(CreatePath("create", cid, callback, "5", body.size()), body,
                  "application/octet-stream");
  };
  // Only callbacks under the service's own fs base are accepted.
  std::string root = cloud.root_id();
  // Each of these is refused with a JSON 400: a foreign host, the account base, an fs call other
  // than put, and an unknown trailing parameter.
  for (const std::string& bad :
       {"http://example.com/fs/put/" + EncodeSegment(root + ":x"),
        cloud.account_url() + "/put/" + EncodeSegment(root + ":x"),
        cloud.fs_url() + "/stat/" + EncodeSegment(root + ":x"),
        cloud.fs_url() + "/put/" + EncodeSegment(root + ":x") + "/unknown/1"}) {
    Rep r = upload(bad, "abc");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.content_type, "application/json");
  }
  // A refused callback creates nothing.
  EXPECT_FALSE(s.Stat("demo", "/x"));

  // A new file, an idempotent retry, a name taken by different content.
  Rep r = upload(Callback(cloud, root, "v.txt"), "one");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json["data"]["id"].asString();
  // The same content under the same name in another case returns the existing id; different
  // content under that name clashes with 614.
  EXPECT_EQ(upload(Callback(cloud, root, "V.TXT"), "one").json["data"]["id"].asString(), id);
  EXPECT_EQ(upload(Callback(cloud, root, "v.txt"), "two").status, 614);
  // A new version: base checked after "same content".
  std::string one = etag::TextOf("one");
  std::string by_id = cloud.fs_url() + "/put/" + EncodeSegment(id + ":");
  // Same content passes even with a wrong base; only a real change checks the base and gets 608.
  EXPECT_EQ(upload(by_id + "/base/" + etag::TextOf("zzz"), "one").status, 200);
  EXPECT_EQ(upload(by_id + "/base/" + etag::TextOf("zzz"), "two").status, 608);
  // The right base and a perm parameter give a new version.
  r = upload(by_id + "/base/" + one + "/perm/420", "two");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["data"]["hash"].asString(), etag::TextOf("two"));
  EXPECT_EQ(s.ReadFile("demo", "/v.txt"), "two");
  // The empty file.
  r = upload(Callback(cloud, root, "empty"), "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["data"]["hash"].asString(), etag::TextOf(""));
}

TEST(Devcloud, StateSurvivesRestart) {
  mivotest::DevCloud cloud;
  // The parent folder does not exist yet, so this first put fails with 616.
  ASSERT_EQ(cloud.server().PutFile("demo", "/keep/me.txt", "kept").code, 616);
  ASSERT_EQ(cloud.server().Mkdir("demo", "/keep").code, 200);
  devcloud::DeviceResult put = cloud.server().PutFile("demo", "/keep/me.txt", "kept");
  ASSERT_EQ(put.code, 200);
  cloud.Restart();
  Client c(cloud);
  // /fs/stat also takes a path, escaped as one segment, and the id survives the restart.
  Rep r = c.Post("/fs/stat/" + EncodeSegment("/keep/me.txt"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["id"].asString(), put.id);
  EXPECT_EQ(cloud.server().ReadFile("demo", "/keep/me.txt"), "kept");
  r = c.Post("/fs/pull/0");
  // Two records: the folder and the file.
  EXPECT_EQ(r.json.size(), 2u);
  // Versions go on from where they were.
  std::string id = c.Mkdir(cloud.root_id(), "later");
  // Two changes were stored before the restart and the refused put stored none, so the next change
  // gets ver 3.
  EXPECT_EQ(cloud.server().Stat("demo", "/later")->ver, 3);
  EXPECT_EQ(cloud.server().Stat("demo", "/later")->id, id);
}

}  // namespace
