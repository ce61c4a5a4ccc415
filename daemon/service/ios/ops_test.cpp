// The transfer operations the daemon itself does not call, and the channel
// reply checks, against a small scripted HTTP server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "daemon/base/api/api.h"
#include "daemon/base/cc/cc.h"
#include "daemon/base/rpc/rpc.h"
#include "daemon/service/ios/channel.h"

namespace {

// One POST as the stub received it.
struct Seen {
  std::string path, body;
};

// Answers every POST with what `reply` gives for its path.
class Stub {
 public:
  using Reply = std::function<void(const std::string& path, httplib::Response&)>;
  explicit Stub(Reply reply) : reply_(std::move(reply)) {
    // Every POST path matches, and each request is recorded under the mutex before the reply is
    // built, since the server answers on its own thread.
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back({req.path, req.body});
      }
      reply_(req.path, res);
    });
    // Binding first gives the port before the listening thread starts.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    t_ = std::thread([this] { srv_.listen_after_bind(); });
    // The stub waits up to ten seconds for the server to run, so requests made right after
    // construction find it listening.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !srv_.is_running() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::yield();
    }
  }
  ~Stub() {
    // Stopping makes listen_after_bind return, which lets the join finish.
    srv_.stop();
    t_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/io"; }
  // This returns a copy, so callers can inspect it while the server keeps recording.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  Reply reply_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread t_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

void Json(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_content(body, "application/json");
}

bool EndsWith(const std::string& s, const std::string& t) { return s.size() >= t.size() && s.ends_with(t); }

TEST(ChannelReplies, MkchanNeedsAnIdAndAChunkSize) {
  // Each of these replies lacks an id or a positive chunk size, and each must be rejected as
  // unexpected.
  for (const char* body : {R"({"chunkSize":4194304})", R"({"id":"c1","chunkSize":0})", R"({"id":"c1"})"}) {
    Stub stub([&](const std::string&, httplib::Response& res) { Json(res, body); });
    ios::Service io(stub.Url(), rpc::DefaultClient());
    auto [ch, code, e] = io.Mkchan();
    EXPECT_FALSE(ch.Good()) << body;
    EXPECT_EQ(code, api::EUnexceptedResponse) << body;
    EXPECT_EQ(api::CodeOf(e), std::optional<int32_t>(api::EUnexceptedResponse)) << body;
  }
}

class Windowed : public ::testing::Test {
 protected:
  Windowed()
      : stub_([this](const std::string& path, httplib::Response& res) {
          // Replies are routed by path; any path not matched here is treated as a create.
          if (EndsWith(path, "/mkchan")) return Json(res, R"({"id":"c1","chunkSize":4194304})");
          if (path.find("/put-auth/") != std::string::npos) return Json(res, R"({"url":"u","expiresIn":60})");
          if (EndsWith(path, "/query")) return Json(res, query_reply_);
          Json(res, create_reply_);
        }),
        clock_(1000 * cc::time::kSecond),
        io_(stub_.Url(), rpc::DefaultClient(), clock_) {
    auto [ch, code, e] = io_.Mkchan();
    EXPECT_FALSE(e) << e;
    ch_ = ch;
  }

  std::string create_reply_ = R"({"fid":"F7","data":{"id":"x"}})";
  std::string query_reply_;
  Stub stub_;
  cc::time::ManualClock clock_;
  ios::Service io_;
  ios::Channel ch_;
};

// A create reply without "fid" is unexpected, both with a body and with keys.
TEST_F(Windowed, CreateWithoutFidIsAnUnexpectedReply) {
  create_reply_ = R"({"data":{}})";
  cc::BytesReader body("abc");
  auto [r, code, e] = ch_.CreateFileEx(nullptr, "/cb", 3, 0, body);
  EXPECT_EQ(code, api::EUnexceptedResponse);
  auto [r2, code2, e2] = ch_.CreateFileWithKeys(nullptr, "/cb", 3, 0, std::string(20, 'k'));
  EXPECT_EQ(code2, api::EUnexceptedResponse);
}

// 25 bytes in windows of 10 give 10, 10 and 5. The create carries the first window, and the puts
// name the fid and their offsets 10 and 20. Request 0 is the mkchan of the fixture.
TEST_F(Windowed, SplitsTheBodyIntoWindows) {
  io_.WindowSize = 10;
  const std::string data = "0123456789abcdefghijKLMNO";
  cc::BytesReader body(data);
  Json::Value result;
  auto [code, e] = ch_.UploadEx(&result, "/cb", 25, 420, body);
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(result["id"].asString(), "x");
  auto seen = stub_.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].path, "/io/chan/c1/create/!cb/fsize/25/mode/420");
  EXPECT_EQ(seen[1].body, "0123456789");
  EXPECT_EQ(seen[2].path, "/io/chan/c1/put/F7/10");
  EXPECT_EQ(seen[2].body, "abcdefghij");
  EXPECT_EQ(seen[3].path, "/io/chan/c1/put/F7/20");
  EXPECT_EQ(seen[3].body, "KLMNO");
}

TEST_F(Windowed, QueryWantsOneBytePerKey) {
  const std::string keys(40, 'k');
  // Built from a C string, the text stops at the zero byte; resize appends it back to give two
  // bytes.
  query_reply_ = "\x01\x00";
  query_reply_.resize(2);
  // 40 bytes of keys are two 20-byte keys, so the reply must hold two bytes.
  auto [held, code, e] = io_.Query(keys);
  EXPECT_FALSE(e) << e;
  EXPECT_EQ(held.size(), 2u);
  // One byte for two keys is unexpected, and the keys are still sent as the body.
  query_reply_ = "\x01";
  auto [held2, code2, e2] = io_.Query(keys);
  EXPECT_EQ(code2, api::EUnexceptedResponse);
  EXPECT_EQ(stub_.Requests().back().body, keys);
}

TEST_F(Windowed, PutAuthExpiryIsAbsolute) {
  auto [ret, code, e] = io_.PutAuth();
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(ret.Url, "u");
  // The fixture clock reads 1000 s, and with expiresIn 60 the expiry becomes 1060.
  EXPECT_EQ(ret.ExpiresIn, 1060);
}

}  // namespace
