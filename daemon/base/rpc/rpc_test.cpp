#include "daemon/base/rpc/rpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/base/cc/cc.h"

namespace {

using namespace std::chrono_literals;

// An HTTP server on an ephemeral loopback port, run on its own thread.
class TestServer {
 public:
  TestServer() = default;
  void Start() {
    port_ = svr.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!svr.is_running()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server did not start";
      std::this_thread::yield();
    }
  }
  ~TestServer() {
    Release();
    svr.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Blocks a handler until the test ends (bounded, so a broken test cannot
  // hang the server's shutdown).
  void Hold() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [this] { return released; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  httplib::Server svr;
  // Released by Release.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;

 private:
  int port_ = 0;
  std::thread thread_;
};

struct Item {
  std::string id = "untouched";
  int64_t size = -1;
  static auto WireFields() { return std::make_tuple(wire::F("id", &Item::id), wire::F("size", &Item::size)); }
};

// A reader of `n` bytes of a repeating pattern, read in odd-sized pieces;
// fails with `fail` after `fail_at` bytes when `fail` is set.
class PatternReader : public io::Reader {
 public:
  PatternReader(int64_t n, int64_t fail_at = -1, err::Error fail = nullptr) : n_(n), fail_at_(fail_at), fail_(fail) {}
  std::pair<size_t, err::Error> Read(void* buf, size_t want) override {
    if (fail_ && off_ >= fail_at_) return {0, fail_};
    if (off_ == n_) return {0, io::Eof()};
    size_t k = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(want), 7777, n_ - off_}));
    auto* p = static_cast<char*>(buf);
    for (size_t i = 0; i < k; i++) p[i] = static_cast<char>('a' + (off_ + i) % 26);
    off_ += k;
    return {k, nullptr};
  }

 private:
  int64_t n_, off_ = 0, fail_at_;
  err::Error fail_;
};

TEST(RpcCallRet, ReplyMapping) {
  TestServer s;
  s.svr.Post("/json404", [](const httplib::Request&, httplib::Response& r) {
    r.status = 404;
    r.set_content(R"({"error":"no such file or directory"})", "application/json");
  });
  s.svr.Post("/text404", [](const httplib::Request&, httplib::Response& r) {
    r.status = 404;
    r.set_content(R"({"error":"no such file or directory"})", "text/plain");
  });
  s.svr.Post("/charset404", [](const httplib::Request&, httplib::Response& r) {
    r.status = 404;
    r.set_content(R"({"error":"no such file or directory"})", "application/json; charset=utf-8");
  });
  s.svr.Post("/noerror404", [](const httplib::Request&, httplib::Response& r) {
    r.status = 404;
    r.set_content(R"({"message":"x"})", "application/json");
  });
  s.svr.Post("/badjson608", [](const httplib::Request&, httplib::Response& r) {
    r.status = 608;
    r.set_content("{oops", "application/json");
  });
  s.svr.Post("/empty599", [](const httplib::Request&, httplib::Response& r) { r.status = 599; });
  s.svr.Post("/empty200", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
  s.svr.Post("/html200", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("<html>hi</html>", "text/html");
  });
  s.svr.Post("/chunkedempty200", [](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      sink.done();
      return true;
    });
  });
  s.svr.Post("/ok200", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"ID":"abc","size":5000000000,"extra":[1,2]})", "application/json");
  });
  s.svr.Post("/chunked200", [](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [](size_t off, httplib::DataSink& sink) {
      sink.write(R"({"id":)", 6);
      sink.write(R"("c"})", 4);
      sink.done();
      return true;
    });
  });
  s.svr.Post("/partial298", [](const httplib::Request&, httplib::Response& r) {
    r.status = 298;
    r.set_content(R"({"id":"p"})", "application/json");
  });
  s.Start();

  struct Case {
    const char* path;
    bool with_record;
    int code;
    const char* text;  // "" for no error; a prefix for decoder errors
    const char* id;    // the record's id afterwards
  } cases[] = {
      {"/json404", true, 404, "no such file or directory", "untouched"},
      {"/text404", true, 404, "errno:404", "untouched"},
      {"/charset404", true, 404, "errno:404", "untouched"},
      {"/noerror404", true, 404, "errno:404", "untouched"},
      {"/badjson608", true, 608, "errno:608", "untouched"},
      {"/empty599", true, 599, "function fail", "untouched"},
      {"/empty200", true, 200, "", "untouched"},
      {"/html200", true, 9998, "invalid JSON", "untouched"},
      {"/html200", false, 200, "", "untouched"},
      {"/chunkedempty200", true, 9998, "unexpected end of JSON input", "untouched"},
      {"/ok200", true, 200, "", "abc"},
      {"/chunked200", true, 200, "", "c"},
      {"/partial298", true, 298, "", "p"},
  };
  rpc::Client c(rpc::NewCurlTransport());
  for (const Case& t : cases) {
    Item item;
    auto [code, e] = t.with_record ? c.Call(&item, s.Url(t.path)) : c.Call(nullptr, s.Url(t.path));
    EXPECT_EQ(code, t.code) << t.path;
    if (*t.text == 0) {
      EXPECT_FALSE(e) << t.path << ": " << e;
    } else {
      ASSERT_TRUE(e) << t.path;
      EXPECT_EQ(e.Text().rfind(t.text, 0), 0u) << t.path << ": " << e;
    }
    EXPECT_EQ(item.id, t.id) << t.path;
    if (std::string(t.path) == "/ok200") {
      EXPECT_EQ(item.size, 5000000000LL);
    }
  }
  // The error of a plain status is the coded api error of that status.
  auto [code, e] = c.Call(nullptr, s.Url("/empty599"));
  EXPECT_EQ(e, api::Errno(599));
}

// A port on which nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(RpcTransport, NoReplyAndStalls) {
  TestServer s;
  s.svr.Post("/silent", [&s](const httplib::Request&, httplib::Response& r) { s.Hold(); });
  s.svr.Post("/stall", [&s](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [&s](size_t off, httplib::DataSink& sink) {
      sink.write("{", 1);
      s.Hold();
      return false;
    });
  });
  s.Start();
  rpc::Client c(rpc::NewCurlTransport({.connect_timeout_ms = 5000, .low_speed_time_s = 1}));

  const std::string port = std::to_string(ClosedPort());
  std::string refused = "http://127.0.0.1:" + port + "/fs/stat/x?access_token=secret";
  Item item;
  auto [code, e] = c.Call(&item, refused);
  EXPECT_EQ(code, 9999);
  ASSERT_TRUE(e);
  EXPECT_NE(e, api::Errno(9999));  // the transport's own error
  EXPECT_EQ(e.Text().find("secret"), std::string::npos) << e;
  EXPECT_NE(e.Text().find("/fs/stat/x"), std::string::npos) << e;
  // The text after the last ':' (all a reply to a local client carries)
  // still says where the service was looked for.
  EXPECT_EQ(e.Text().substr(e.Text().rfind(':') + 1), " Couldn't connect to server (127.0.0.1 port " + port + ")");

  std::tie(code, e) = c.Call(&item, s.Url("/silent"));
  EXPECT_EQ(code, 9997);
  EXPECT_EQ(e, api::Errno(9997));
  EXPECT_EQ(e.Text(), "timeout");

  std::tie(code, e) = c.Call(&item, s.Url("/stall"));
  EXPECT_EQ(code, 9997);
  EXPECT_EQ(e.Text(), "timeout");
  EXPECT_EQ(item.id, "untouched");

  // Only http and https are spoken.
  std::tie(code, e) = c.Call(nullptr, "file:///etc/passwd");
  EXPECT_EQ(code, 9999);
  EXPECT_TRUE(e);
  s.Release();
}

// A call that is not a file transfer ends at its total deadline even while
// the reply keeps trickling in (the low-speed abort never fires then); a
// download GET has no total deadline.
TEST(RpcTransport, TrickledReplyEndsAtTheCallDeadline) {
  TestServer s;
  auto trickle = [&s](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [&s](size_t, httplib::DataSink& sink) {
      sink.write(" ", 1);
      std::unique_lock lock(s.mu);
      return !s.cv.wait_for(lock, 100ms, [&s] { return s.released; });
    });
  };
  s.svr.Post("/trickle", trickle);
  s.svr.Get("/trickle", trickle);
  s.Start();
  const int64_t saved = rpc::CallDeadlineMs;
  rpc::CallDeadlineMs = 1000;
  rpc::Client c(rpc::NewCurlTransport({.connect_timeout_ms = 5000, .low_speed_time_s = 60}));

  auto start = std::chrono::steady_clock::now();
  Item item;
  auto [code, e] = c.Call(&item, s.Url("/trickle"));
  EXPECT_EQ(code, 9997);
  EXPECT_EQ(e.Text(), "timeout");
  std::tie(code, e) = c.CallWithJson(&item, s.Url("/trickle"), Json::Value(1));
  EXPECT_EQ(code, 9997);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  rpc::Request get;
  get.method = "GET";
  get.url = s.Url("/trickle");
  auto [resp, ge] = c.Do(get);
  ASSERT_FALSE(ge) << ge;
  char buf[64];
  size_t got = 0;
  auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto [k, re] = resp->body->Read(buf, sizeof buf);
    ASSERT_FALSE(re) << "a transfer has no total deadline: " << re;
    got += k;
  }
  EXPECT_GT(got, 0u);
  rpc::CallDeadlineMs = saved;
  s.Release();
}

// Reply bodies read whole are capped: a longer JSON reply is bad data, read
// no further than the cap (announced or streamed).
TEST(RpcCallRet, OversizeReplyIsBadData) {
  TestServer s;
  auto stream = [](size_t, httplib::DataSink& sink) {
    static const std::string chunk(1 << 20, ' ');
    sink.write(chunk.data(), chunk.size());
    return true;
  };
  s.svr.Post("/chunked", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", stream);
  });
  s.svr.Post("/announced", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content_provider(rpc::kMaxReply + 1, "application/json",
                           [&](size_t, size_t, httplib::DataSink& sink) { return stream(0, sink); });
  });
  s.Start();
  rpc::Client c(rpc::NewCurlTransport());
  for (const char* path : {"/chunked", "/announced"}) {
    SCOPED_TRACE(path);
    Item item;
    auto [code, e] = c.Call(&item, s.Url(path));
    EXPECT_EQ(code, 9998);
    EXPECT_EQ(e, rpc::ErrReplyTooLarge());
    EXPECT_EQ(item.id, "untouched");
  }
  s.Release();
}

TEST(RpcClient, RequestBodiesAndHeaders) {
  TestServer s;
  std::mutex mu;
  struct Seen {
    std::string content_type, length, encoding, body_head, location;
    size_t count = 0;
    bool pattern = true;  // every byte so far is PatternReader's
  } seen;
  s.svr.Post("/sink", [&](const httplib::Request& req, httplib::Response& r, const httplib::ContentReader& read) {
    Seen got;
    got.content_type = req.get_header_value("Content-Type");
    got.length = req.get_header_value("Content-Length");
    got.encoding = req.get_header_value("Transfer-Encoding");
    bool whole = read([&](const char* p, size_t n) {
      if (got.body_head.size() < 64) got.body_head.append(p, std::min<size_t>(n, 64 - got.body_head.size()));
      for (size_t i = 0; i < n && got.pattern; i++) got.pattern = p[i] == static_cast<char>('a' + (got.count + i) % 26);
      got.count += n;
      return true;
    });
    // A request the client aborted may end here after later ones: keep only
    // bodies that arrived whole.
    if (!whole) return;
    {
      std::lock_guard lock(mu);
      seen = got;
    }
    r.set_content(R"({"size":)" + std::to_string(got.count) + "}", "application/json");
  });
  // Uploads the client gives up on go to their own route: their handlers may
  // still be draining when the next request arrives, and must not overwrite
  // what that request's handler recorded.
  s.svr.Post("/abandoned", [](const httplib::Request&, httplib::Response& r, const httplib::ContentReader& read) {
    read([](const char*, size_t) { return true; });
    r.set_content("{}", "application/json");
  });
  s.svr.Post("/moved", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/sink"); });
  s.Start();
  rpc::Client c(rpc::NewCurlTransport());

  // Known length, 64-bit call: sent with Content-Length, streamed.
  const int64_t big = 9 * 1024 * 1024 + 3;
  PatternReader r1(big);
  Item item;
  auto [code, e] = c.CallWithBinary64(&item, s.Url("/sink"), &r1, big);
  ASSERT_EQ(code, 200) << e;
  EXPECT_EQ(item.size, big);
  EXPECT_EQ(seen.length, std::to_string(big));
  EXPECT_EQ(seen.content_type, "application/octet-stream");
  EXPECT_EQ(seen.body_head.substr(0, 3), "abc");
  EXPECT_TRUE(seen.pattern);

  // Known length under 64 KiB: read whole first, sent with the headers.
  PatternReader r0(5000);
  std::tie(code, e) = c.CallWithBinary(&item, s.Url("/sink"), &r0, 5000);
  ASSERT_EQ(code, 200) << e;
  EXPECT_EQ(item.size, 5000);
  EXPECT_EQ(seen.length, "5000");
  EXPECT_TRUE(seen.pattern);

  // Unknown length: chunked, every byte in order whether the body is read
  // whole first (under 64 KiB, empty too), just does not fit that, or is
  // streamed and ends inside, at or just past one of the pieces it is sent
  // in.
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{4096}, int64_t{64 * 1024 - 1}, int64_t{64 * 1024},
                    int64_t{100000}, int64_t{256 * 1024 - 1}, int64_t{256 * 1024}, int64_t{256 * 1024 + 1},
                    int64_t{3 * 256 * 1024 + 7}}) {
    SCOPED_TRACE(n);
    PatternReader r2(n);
    std::tie(code, e) = c.CallWithBinary1(&item, s.Url("/sink"), &r2);
    ASSERT_EQ(code, 200) << e;
    EXPECT_EQ(item.size, n);
    EXPECT_EQ(seen.encoding, "chunked");
    EXPECT_TRUE(seen.pattern);
  }

  // A reader that fails mid-body: the call fails with the reader's error.
  static const err::Error canceled = err::New("io canceled");
  PatternReader r3(1 << 20, 300000, canceled);
  std::tie(code, e) = c.CallWithBinaryEx(&item, s.Url("/abandoned"), "application/x-test", &r3, 1 << 20);
  EXPECT_EQ(code, 9999);
  EXPECT_EQ(e, canceled);

  // The same for a chunked body, failing after several pieces were sent,
  // and failing before the first 64 KiB were read.
  for (int64_t failAt : {int64_t{700000}, int64_t{1000}}) {
    SCOPED_TRACE(failAt);
    PatternReader r5(2 << 20, failAt, canceled);
    std::tie(code, e) = c.CallWithBinary1(&item, s.Url("/abandoned"), &r5);
    EXPECT_EQ(code, 9999);
    EXPECT_EQ(e, canceled);
  }

  // A reader shorter than the length it announced.
  PatternReader r4(10);
  std::tie(code, e) = c.CallWithBinary(&item, s.Url("/abandoned"), &r4, 20);
  EXPECT_EQ(code, 9999);
  EXPECT_EQ(e, io::UnexpectedEof());

  // Form, bytes and JSON bodies.
  std::tie(code, e) = c.CallWithForm(&item, s.Url("/sink"), {{"agent", "a b&c"}, {"op", "/x"}, {"op", "é"}});
  ASSERT_EQ(code, 200) << e;
  EXPECT_EQ(seen.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.body_head, "agent=a+b%26c&op=%2Fx&op=%C3%A9");
  std::tie(code, e) = c.CallWithParam(&item, s.Url("/sink"), "application/octet-stream", std::string(40, '\0'));
  ASSERT_EQ(code, 200) << e;
  EXPECT_EQ(item.size, 40);
  Json::Value v;
  v["a"] = 1;
  std::tie(code, e) = c.CallWithJson(nullptr, s.Url("/sink"), v);
  ASSERT_EQ(code, 200) << e;
  EXPECT_EQ(seen.body_head, R"({"a":1})");
  EXPECT_EQ(seen.content_type, "application/json");
  std::tie(code, e) = c.Call(&item, s.Url("/sink"));
  ASSERT_EQ(code, 200) << e;
  EXPECT_EQ(item.size, 0);
  EXPECT_EQ(seen.length, "0");

  // Redirects are not followed.
  auto [resp, re] = c.PostNoParam(s.Url("/moved"));
  ASSERT_FALSE(re) << re;
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->status_text, "302 Found");
}

TEST(RpcClient, StreamedReplyBody) {
  TestServer s;
  const size_t total = 6 * 1024 * 1024 + 11;
  s.svr.Get("/blob", [&](const httplib::Request& req, httplib::Response& r) {
    r.set_header("X-Range", req.get_header_value("Range"));
    r.set_content_provider(total, "application/octet-stream", [](size_t off, size_t len, httplib::DataSink& sink) {
      std::string chunk(std::min<size_t>(len, 65536), 'z');
      sink.write(chunk.data(), chunk.size());
      return true;
    });
  });
  s.Start();
  rpc::Client c(rpc::NewCurlTransport());
  rpc::Request req;
  req.method = "GET";
  req.url = s.Url("/blob");
  req.headers = {{"Range", "bytes=5-"}, {"Cookie", "sid=1"}};
  auto [resp, e] = c.Do(req);
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(resp->status, 206);  // the server honoured the Range header
  EXPECT_EQ(resp->content_length, static_cast<int64_t>(total - 5));
  EXPECT_EQ(resp->Header("x-range"), "bytes=5-");
  size_t got = 0;
  std::vector<char> buf(100000);
  for (;;) {
    auto [k, re] = resp->body->Read(buf.data(), buf.size());
    got += k;
    if (re == io::Eof()) break;
    ASSERT_FALSE(re) << re;
  }
  EXPECT_EQ(got, total - 5);
  // Closing early is fine too.
  auto [resp2, e2] = c.Do(req);
  ASSERT_FALSE(e2);
  auto [k, re] = resp2->body->Read(buf.data(), 10);
  EXPECT_EQ(k, 10u);
  EXPECT_FALSE(resp2->body->Close());
}

// A thread's requests go over one kept connection, and nothing of one
// request (its headers, its body, a reply left unread) reaches the next.
TEST(RpcTransport, KeptConnectionCarriesNothingOver) {
  TestServer s;
  std::mutex mu;
  struct Got {
    std::string method, auth, cookie, range, length, body;
    int port = 0;
  };
  std::vector<Got> got;
  auto record = [&](const httplib::Request& req, httplib::Response& r) {
    std::lock_guard lock(mu);
    got.push_back({req.method, req.get_header_value("Authorization"), req.get_header_value("Cookie"),
                   req.get_header_value("Range"), req.get_header_value("Content-Length"), req.body,
                   req.remote_port});
    r.set_content(R"({"id":"r)" + std::to_string(got.size()) + R"("})", "application/json");
  };
  s.svr.Post("/r", record);
  s.svr.Get("/r", record);
  s.svr.Get("/big", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
  });
  s.Start();
  rpc::Client c(rpc::NewCurlTransport());

  rpc::Request first;
  first.method = "POST";
  first.url = s.Url("/r");
  first.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "sid=1"}, {"Range", "bytes=5-"}};
  PatternReader body(100);
  first.body = &body;
  first.length = 100;
  auto [r1, e1] = c.Do(first);
  ASSERT_FALSE(e1) << e1;
  std::vector<char> buf(64);
  while (r1->body->Read(buf.data(), buf.size()).second == nullptr) {
  }
  r1.reset();

  rpc::Request second;
  second.method = "GET";
  second.url = s.Url("/r");
  auto [r2, e2] = c.Do(second);
  ASSERT_FALSE(e2) << e2;
  r2.reset();

  // A reply dropped before its end closes its connection; the next request
  // still gets its own whole reply.
  rpc::Request big;
  big.method = "GET";
  big.url = s.Url("/big");
  auto [r3, e3] = c.Do(big);
  ASSERT_FALSE(e3) << e3;
  ASSERT_EQ(r3->body->Read(buf.data(), 10).first, 10u);
  r3.reset();
  Item item;
  auto [code, e4] = c.Call(&item, s.Url("/r"));
  ASSERT_EQ(code, 200) << e4;
  EXPECT_EQ(item.id, "r3");

  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].auth, "Bearer secret");
  EXPECT_EQ(got[0].cookie, "sid=1");
  EXPECT_EQ(got[0].length, "100");
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].port, got[0].port);  // the same connection
  for (const Got& g : {got[1], got[2]}) {
    EXPECT_EQ(g.auth, "");
    EXPECT_EQ(g.cookie, "");
    EXPECT_EQ(g.range, "");
    EXPECT_EQ(g.body, "");
  }
  EXPECT_EQ(got[2].method, "POST");
  EXPECT_EQ(got[2].length, "0");
}

TEST(RpcEncodeURI, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"/a b/c.txt", "!a'20b!c.txt"},
      {"ab", "!ab"},
      {"a/b", "!a!b"},
      {"/", "!"},
      {"4f3a:report.doc", "4f3a:report.doc"},
      {"1234:", "!1234:"},
      {"12345:x", "12345:x"},
      {"abcdefghijklmnop:x", "abcdefghijklmnop:x"},
      {"abcdefghijklmno:x", "!abcdefghijklmno:x"},
      {"Ab3_-xYz09AbCdEf:new name.txt", "Ab3_-xYz09AbCdEf:new'20name.txt"},
      {"Ab3_-xYz09AbCdEf:", "Ab3_-xYz09AbCdEf:"},
      {":x", ":x"},
      {"100%", "!100'25"},
      {"\xC3\xA9", "!'C3'A9"},
      {"!'", "!'21'27"},
      {"a?b#c\x01", "!a'3Fb'23c'01"},
      {"-_.~*()$&+,:;=@", "!-_.~*()$&+,:;=@"},
  };
  for (const Case& c : cases) EXPECT_EQ(rpc::EncodeURI(c.in), c.out) << c.in;
}

TEST(RpcClient, DefaultClientAndHeaders) {
  EXPECT_NE(rpc::DefaultClient().transport(), nullptr);
  rpc::Headers h = {{"Content-Type", "a"}, {"content-type", "b"}};
  EXPECT_EQ(rpc::HeaderValue(h, "CONTENT-TYPE"), "a");
  rpc::SetHeader(&h, "Content-Type", "c");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(rpc::HeaderValue(h, "content-type"), "c");
  EXPECT_EQ(rpc::StripQuery("http://h/p?access_token=x#f"), "http://h/p");
  EXPECT_EQ(rpc::EncodeForm({{"k", "v w"}, {"a*", "~"}}), "k=v+w&a%2A=~");
}

}  // namespace
