/*
 * Exercises the frame layer from both ends. Pair joins an ipc::Client to a raw socket, so a test
 * can write or read frames with the common helpers. ServedPair runs a single session on its own
 * thread. ServerTest runs a full Server in a fresh temporary folder and stops it in TearDown. The
 * tests cover header and body framing, rejected headers, reply decoding, short error texts, record
 * decoding, dispatch of unknown codes, socket mode, the connection and request caps, and UnixConn
 * after Close.
 */
#include "daemon/ipc/ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <cstring>
#include <filesystem>
#include <thread>

#include "daemon/base/cc/cc.h"
#include "daemon/ipc/api_se.h"
#include "daemon/ipc/ipc_testutil.h"

namespace {

using namespace std::chrono_literals;

// A connected pair: `client` reads and writes frames through ipc::Client,
// `raw` is the other end.
struct Pair {
  // sv[1] goes to the UnixConn, whose destructor closes it; the raw end sv[0] is closed by ~Pair.
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    raw = sv[0];
    client = std::make_unique<ipc::Client>(std::make_shared<unixsock::UnixConn>(sv[1], unixsock::UnixAddr{"pair"}));
  }
  ~Pair() { ::close(raw); }
  // Writes a header alone, with any tag and length, so that malformed or oversized headers can be
  // fed without a body.
  void RawHeader(int32_t tag, int32_t code, int32_t len) {
    unsigned char h[common::kHeaderSize];
    common::EncodeHeader({tag, code, len}, h);
    ASSERT_EQ(common::WriteAll(raw, h, sizeof h), 0);
  }
  int raw;
  std::unique_ptr<ipc::Client> client;
};

TEST(Frames, EmptyBodyThenNextHeaderAndPartialReads) {
  Pair p;
  // A header-only frame must not swallow the header of the frame after it, so the two frames are
  // read back in order.
  ASSERT_FALSE(p.client->Send(7));
  ASSERT_FALSE(p.client->SendBytes(8, "raw"));
  int32_t code;
  std::string body;
  ASSERT_EQ(common::ReadFrame(p.raw, &code, &body), 0);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(body, "");
  ASSERT_EQ(common::ReadFrame(p.raw, &code, &body), 0);
  EXPECT_EQ(code, 8);
  EXPECT_EQ(body, "raw");

  // A frame trickling in one byte at a time is read whole.
  std::string frame(common::kHeaderSize, '\0');
  common::EncodeHeader({ipc::kMagic, 0x1001, 5}, reinterpret_cast<unsigned char*>(frame.data()));
  frame += "{\"a\"}";
  // Seventeen single-byte writes (12 header bytes and 5 body bytes) make RecvPacket loop over
  // short reads until the frame is whole.
  std::thread writer([&] {
    for (char c : frame) ASSERT_EQ(common::WriteAll(p.raw, &c, 1), 0);
  });
  auto [pkt, e] = p.client->RecvPacket();
  writer.join();
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(pkt.Code, 0x1001);
  EXPECT_EQ(pkt.Body, "{\"a\"}");
}

TEST(Frames, BadHeadersAreInputOutputErrors) {
  struct Case {
    int32_t tag, len;
  } cases[] = {{0x12345678, 0}, {ipc::kMagic, -1}, {ipc::kMagic, common::kMaxBody + 1}, {ipc::kMagic, INT32_MAX}};
  for (const Case& c : cases) {
    // A fresh Pair for each case, since a rejected header leaves the connection unread.
    Pair p;
    p.RawHeader(c.tag, 1, c.len);
    auto [pkt, e] = p.client->RecvPacket();
    EXPECT_EQ(e, cc::Errno(EIO)) << c.tag << " " << c.len;
  }
  // The peer closing inside a header is an unexpected end; before it, the end.
  Pair p;
  // Three bytes then end of stream means the header stopped part-way (UnexpectedEof); no bytes at
  // all is the plain Eof.
  ASSERT_EQ(common::WriteAll(p.raw, "abc", 3), 0);
  ::shutdown(p.raw, SHUT_WR);
  EXPECT_EQ(p.client->RecvPacket().second, io::UnexpectedEof());
  Pair q;
  ::shutdown(q.raw, SHUT_WR);
  EXPECT_EQ(q.client->RecvPacket().second, io::Eof());
}

// 201 with no body still succeeds. "not json" fails decoding. The lower-case "error" key is found
// because keys are matched without regard to case. An empty Error text, a body that is a JSON
// string rather than an object, and an empty body all fall back to Errno(code). 404 has no
// registered text, so it gives "errno:404".
TEST(Recv, ReplyTable) {
  struct Case {
    int32_t code;
    std::string body;
    std::string error;  // "" for success
  } cases[] = {
      {201, "", ""},
      {200, R"({"fd":5})", ""},
      {200, "not json", "invalid JSON"},
      {400, R"({"Error":"no such user"})", "no such user"},
      {400, R"({"error":"lower-case key"})", "lower-case key"},
      {400, R"({"Error":""})", "invalid arguments"},
      {401, "", "bad token"},
      {599, R"("timeout")", "function fail"},
      {404, "", "errno:404"},
      {1001, "", "not started"},
  };
  // Registers the code texts the table expects ("bad token", "function fail", and so on) before
  // any reply is read.
  api::se::RegisterErrnos();
  for (const Case& c : cases) {
    Pair p;
    ASSERT_EQ(common::WriteFrame(p.raw, c.code, c.body), 0);
    Json::Value result;
    auto [code, e] = p.client->Recv(&result);
    EXPECT_EQ(code, c.code);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.code << " " << e;
    } else {
      // rfind at position 0 is a prefix test, so the error only has to begin with the expected
      // text.
      EXPECT_EQ(e.Text().rfind(c.error, 0), 0u) << c.code << " got " << e;
    }
    if (c.body == R"({"fd":5})") {
      EXPECT_EQ(result["fd"].asInt(), 5);
    }
  }
}

// Only the last ':' and one blank after it are dropped. "a:  b" keeps its second blank (" b"),
// "abc:" gives "", and text without ':' comes back whole.
TEST(Errors, ShortErrorAndCodeTexts) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {{"a: b: c", "c"}, {"a:b", "b"}, {"abc", "abc"}, {"abc:", ""}, {"a:  b", " b"}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(ipc::GetShortError(std::string_view(c.text)), c.want) << c.text;
  // Only the part after the innermost ':' survives wrapping, so this gives "denied".
  EXPECT_EQ(ipc::GetShortError(err::Wrap("open", err::New("x: denied"))), "denied");

  api::se::RegisterErrnos();
  EXPECT_EQ(ipc::Errno(599).Text(), "function fail");
  EXPECT_EQ(ipc::Errno(404).Text(), "errno:404");
  EXPECT_EQ(ipc::Errno(1000).Text(), "unexcepted error");
  EXPECT_EQ(ipc::Errno(1002).Text(), "no sync directory");
  // Two Errno values for the same code compare equal.
  EXPECT_EQ(ipc::Errno(401), ipc::Errno(401));
}

// Fields start at -1 and "keep" so that untouched fields show. Keys match in any case, "other" is
// ignored, and a missing "str" keeps "keep". A string for the number, an array, an empty body and
// trailing text all fail, leaving both fields as they were.
TEST(Decode, CaseInsensitiveKeysAndTypes) {
  struct Rec {
    int32_t n = -1;
    std::string s = "keep";
    static auto WireFields() { return std::make_tuple(wire::F("num", &Rec::n), wire::F("str", &Rec::s)); }
  };
  struct Case {
    std::string body;
    bool ok;
    int32_t n;
    std::string s;
  } cases[] = {
      {R"({"NUM":3,"Str":"x","other":1})", true, 3, "x"},
      {R"({"num":4})", true, 4, "keep"},
      {R"({"num":"4"})", false, -1, "keep"},
      {R"([1])", false, -1, "keep"},
      {"", false, -1, "keep"},
      {R"({"num":1} trailing)", false, -1, "keep"},
  };
  for (const Case& c : cases) {
    ipc::Packet p{1, c.body};
    Rec r;
    // A null error tests false, so !Decode is true on success.
    EXPECT_EQ(!p.Decode(r), c.ok) << c.body;
    EXPECT_EQ(r.n, c.n) << c.body;
    EXPECT_EQ(r.s, c.s) << c.body;
  }
}

// After an unknown code gets 400 "Bad method", the same session still serves the next request.
// Handler 1 replies with GetShortError("a: b"), which is "b", sent as the JSON string "\"b\"".
TEST(ServeMux, UnknownCodeThenNextRequest) {
  ipc::ServeMux mux;
  mux.HandleFunc(1, [](ipc::ResponseWriter& w, const ipc::Request& r) { w.ReplyWithError(599, err::New("a: b")); });
  ipc_test::ServedPair s(mux);
  int32_t code;
  std::string body;
  s.Send(0x9999, "{}");
  ASSERT_TRUE(s.Read(&code, &body));
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body, R"({"Error":"Bad method"})");
  s.Send(1);
  ASSERT_TRUE(s.Read(&code, &body));
  EXPECT_EQ(code, 599);
  EXPECT_EQ(body, R"("b")");
}

// A served socket in a private runtime folder.
class ServerTest : public ::testing::Test {
 protected:
  // mkdtemp creates the folder with mode 0700. Handler 5 echoes the raw request body back as a
  // JSON string.
  void SetUp() override {
    char t[] = "/tmp/ipc_test.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    path_ = dir_ + "/mivo.engine";
    mux_ = ipc::NewServeMux();
    mux_->HandleFunc(5, [](ipc::ResponseWriter& w, const ipc::Request& r) { w.ReplyWith(200, Json::Value(r.packet.Body)); });
    auto [l, e] = unixsock::Listen("unix", path_);
    ASSERT_FALSE(e) << e;
    server_ = std::make_unique<ipc::Server>(std::move(l), mux_);
    thread_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
    // Stop closes the listener, so the error that ended Serve is always set.
    EXPECT_TRUE(serve_err_);
    for (int fd : fds_) ::close(fd);
    std::filesystem::remove_all(dir_);
  }
  // Dialed descriptors are closed in TearDown only after the server has stopped.
  int Dial() {
    auto [fd, e] = common::Dial(path_);
    EXPECT_EQ(e, 0);
    fds_.push_back(fd);
    return fd;
  }
  std::vector<int> fds_;
  std::string dir_, path_;
  std::shared_ptr<ipc::ServeMux> mux_;
  std::unique_ptr<ipc::Server> server_;
  std::thread thread_;
  err::Error serve_err_;
};

TEST_F(ServerTest, SocketModeConnectionsAndBadFrames) {
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Listen chmods the socket to 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int a = Dial(), b = Dial();
  int32_t code;
  std::string body;
  // A bad magic on one connection ends it; the other goes on.
  ASSERT_EQ(common::WriteAll(b, "xxxxxxxxxxxx", 12), 0);
  EXPECT_EQ(common::ReadFrame(b, &code, &body), EPIPE);
  ASSERT_EQ(common::WriteFrame(a, 5, "\"hi\""), 0);
  ASSERT_EQ(common::ReadFrame(a, &code, &body), 0);
  EXPECT_EQ(code, 200);
  // The body "\"hi\"" comes back re-encoded as a JSON string, escapes included.
  EXPECT_EQ(body, R"("\"hi\"")");

  // Listen fails in ResolveUnixAddr before touching the path, so the served socket is not
  // unlinked.
  EXPECT_TRUE(unixsock::Listen("tcp", path_).second);
  EXPECT_EQ(unixsock::Listen("tcp", path_).second.Text(), "unknown network tcp");
  // a stays open: Stop must close it and end its session.
  (void)a;
}

// A connection whose thread cannot start, and one beyond the cap, are closed
// at once; the server goes on serving and stops without waiting for them.
TEST(Server, RefusedConnectionsAreClosedAndServingGoesOn) {
  char t[] = "/tmp/ipc_test.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = t, path = dir + "/mivo.engine";
  auto mux = ipc::NewServeMux();
  mux->HandleFunc(5, [](ipc::ResponseWriter& w, const ipc::Request&) { w.Reply(); });
  auto [l, e] = unixsock::Listen("unix", path);
  ASSERT_FALSE(e) << e;
  std::atomic<int> starts{0};
  auto start = [&starts](std::function<void()> body) {
    // fetch_add returns the old count, so only the first start throws; later ones start normally.
    if (starts.fetch_add(1) == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  // A cap of two live connections.
  auto server = std::make_unique<ipc::Server>(std::move(l), mux, 2, start);
  std::thread serving([&] { server->Serve(); });

  auto dial = [&] { return common::Dial(path).first; };
  int32_t code;
  std::string body;
  int first = dial();  // its thread fails to start
  EXPECT_EQ(common::ReadFrame(first, &code, &body), EPIPE);
  // a and b fill both slots.
  int a = dial(), b = dial();
  for (int fd : {a, b}) {
    ASSERT_EQ(common::WriteFrame(fd, 5, "{}"), 0);
    ASSERT_EQ(common::ReadFrame(fd, &code, &body), 0);
    EXPECT_EQ(code, 200);
  }
  // A third live connection goes over the cap of 2 and is closed at once.
  int excess = dial();  // a third one at once
  EXPECT_EQ(common::ReadFrame(excess, &code, &body), EPIPE);
  ::close(a);
  // Once a connection ended there is room again (its end is noticed a
  // moment later: dial until one is served).
  bool served = false;
  // The slot freed by closing a is reclaimed only after the server notices its thread ended, so
  // dial for up to 10s until a request is served.
  for (auto until = std::chrono::steady_clock::now() + 10s; !served && std::chrono::steady_clock::now() < until;) {
    int fd = dial();
    served = common::WriteFrame(fd, 5, "{}") == 0 && common::ReadFrame(fd, &code, &body) == 0;
    ::close(fd);
  }
  EXPECT_TRUE(served);
  server->Stop();
  serving.join();
  for (int fd : {first, b, excess}) ::close(fd);
  std::filesystem::remove_all(dir);
}

// A request longer than the request cap ends the connection before its body
// is read; a request within it is served.
TEST_F(ServerTest, OversizeRequestEndsTheConnection) {
  // The header claims kMaxRequest + 1 = 65537 bytes. The session ends the connection on the header
  // alone, without waiting for a body.
  int fd = Dial();
  int32_t code;
  std::string body;
  const std::string header = [] {
    unsigned char h[common::kHeaderSize];
    common::EncodeHeader({common::kFrameMagic, 5, ipc::kMaxRequest + 1}, h);
    return std::string(reinterpret_cast<char*>(h), sizeof h);
  }();
  ASSERT_EQ(common::WriteAll(fd, header.data(), header.size()), 0);
  EXPECT_EQ(common::ReadFrame(fd, &code, &body), EPIPE);
  int ok = Dial();
  // Exactly kMaxRequest (65536) bytes is accepted: the cap includes its own value.
  ASSERT_EQ(common::WriteFrame(ok, 5, std::string(ipc::kMaxRequest, ' ')), 0);
  ASSERT_EQ(common::ReadFrame(ok, &code, &body), 0);
  EXPECT_EQ(code, 200);
}

// Close is idempotent, and later calls fail: Read gives EBADF, SetTimeout is an invalid argument,
// and Redial gives EIO.
TEST(UnixConn, CloseTwiceAndTimeouts) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  unixsock::UnixConn c(sv[1], unixsock::UnixAddr{"x"});
  EXPECT_FALSE(c.Close());
  EXPECT_FALSE(c.Close());
  char b;
  EXPECT_EQ(c.Read(&b, 1).second.CodeIn(cc::ErrnoDomain()), EBADF);
  EXPECT_EQ(c.SetTimeout(1), io::InvalidArgument());
  EXPECT_EQ(c.Redial(), cc::Errno(EIO));
  // The peer sees the end.
  EXPECT_EQ(::read(sv[0], &b, 1), 0);
  ::close(sv[0]);
}

}  // namespace
