#include "daemon/ipc/connectpoints.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "daemon/base/cc/time.h"
#include "daemon/ipc/api_se.h"
#include "daemon/ipc/ipc_testutil.h"

namespace {

namespace cp = ipc::connectpoints;
using ::connectpoints::kDefaultLogAccessCode;

// Reads n frames.
std::vector<std::pair<int32_t, std::string>> ReadN(ipc_test::ServedPair& s, size_t n) {
  std::vector<std::pair<int32_t, std::string>> frames;
  int32_t code;
  std::string body;
  while (frames.size() < n && s.Read(&code, &body)) frames.emplace_back(code, body);
  return frames;
}

// Reads frames until the end of the connection.
std::vector<std::pair<int32_t, std::string>> ReadToEnd(ipc_test::ServedPair& s) {
  std::vector<std::pair<int32_t, std::string>> frames;
  int32_t code;
  std::string body;
  while (s.Read(&code, &body)) frames.emplace_back(code, body);
  return frames;
}

// Subscribes on `s` and returns the connection number from the reply.
int64_t Subscribe(ipc_test::ServedPair& s, const std::string& body) {
  s.Send(0x80FF, body);
  int32_t code = 0;
  std::string reply;
  EXPECT_TRUE(s.Read(&code, &reply));
  EXPECT_EQ(code, 200);
  Json::Value v;
  EXPECT_FALSE(json::Parse(reply, &v)) << reply;
  return v["fd"].asInt64();
}

TEST(ConnectPoints, MaskSelectsEvents) {
  auto c = cp::New(0);
  ipc_test::ServedPair s(*c);
  int64_t fd = Subscribe(s, R"({"evts":8704})");
  c->Fire(api::se::kEventSyncStart);
  c->Fire(api::se::kEventSyncStateChanged, api::se::SyncStateChangedEvent{3});
  c->Fire(api::se::kEventStartSyncFile, api::se::StartSyncFileEvent{"i", "a", 18});
  api::se::FinishSyncFileEvent fin{"i", "a/b", "", 2, 17};
  c->Fire(api::se::kEventFinishSyncFile, fin);
  c->FireIntern("log line\n");
  c->Fire(api::se::kEventSyncStateChanged, api::se::SyncStateChangedEvent{7});
  // Events arrive in firing order, so anything not subscribed would show up
  // before the last one.
  auto frames = ReadN(s, 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], std::make_pair(0x2000, std::string(R"({"state":3})")));
  EXPECT_EQ(frames[1].first, 0x200);
  EXPECT_EQ(frames[1].second, R"({"code":2,"error":"","id":"i","path":"a/b","type":17})");
  EXPECT_EQ(frames[2], std::make_pair(0x2000, std::string(R"({"state":7})")));
  c->Close(fd);
  EXPECT_TRUE(ReadToEnd(s).empty());
}

// Wanted is the union of the live subscriptions' masks: a type leaves it
// when its last subscriber ends, whichever way (unsubscribed, hung up, the
// server shut down), and the log bit needs the access code.
TEST(ConnectPoints, WantedFollowsTheSubscriptions) {
  constexpr int32_t kLog = ::connectpoints::kLogEvent;
  auto c = cp::New(0);
  for (int32_t t : {1, 0x100, 0x200, kLog}) EXPECT_FALSE(c->Wanted(t)) << t;

  ipc_test::ServedPair files(*c), logWithout(*c), logWith(*c);
  int64_t fdFiles = Subscribe(files, R"({"evts":768})");  // 0x100 | 0x200
  Subscribe(logWithout, R"({"evts":1073741825})");
  Subscribe(logWith, std::string(R"({"evts":1073741824,"CODE":")") + kDefaultLogAccessCode + "\"}");
  struct Case {
    int32_t type;
    bool wanted;
  };
  for (Case k : {Case{0x100, true}, Case{0x200, true}, Case{1, true}, Case{kLog, true}, Case{0x400, false},
                 Case{0x2000, false}}) {
    EXPECT_EQ(c->Wanted(k.type), k.wanted) << k.type;
  }

  // Unsubscribed: the file events go; the others stay.
  c->Close(fdFiles);
  EXPECT_TRUE(ReadToEnd(files).empty());
  EXPECT_FALSE(c->Wanted(0x100));
  EXPECT_FALSE(c->Wanted(0x200));
  EXPECT_TRUE(c->Wanted(1));

  // Hung up: gone once its session has ended.
  logWith.CloseClient();
  logWith.Join();
  EXPECT_FALSE(c->Wanted(kLog));
  EXPECT_TRUE(c->Wanted(1));

  // An event nobody takes is dropped, and one fired after a subscription
  // arrives: the first frame the new subscriber reads is the later event.
  c->Fire(0x400, Json::Value(1));
  ipc_test::ServedPair late(*c);
  Subscribe(late, R"({"evts":1024})");
  EXPECT_TRUE(c->Wanted(0x400));
  c->Fire(0x400, Json::Value(2));
  EXPECT_EQ(ReadN(late, 1), (std::vector<std::pair<int32_t, std::string>>{{0x400, "2"}}));

  c->OnShutdown();
  for (int32_t t : {1, 0x400}) EXPECT_FALSE(c->Wanted(t)) << t;
}

TEST(ConnectPoints, BadSubscriptionsGet400AndClose) {
  for (std::string body : {R"({"evts":0})", "not json", "", R"({"evts":"1"})"}) {
    auto c = cp::New(0);
    ipc_test::ServedPair s(*c);
    s.Send(0x80FF, body);
    auto frames = ReadToEnd(s);
    ASSERT_EQ(frames.size(), 1u) << body;
    EXPECT_EQ(frames[0], std::make_pair(400, std::string())) << body;
  }
}

TEST(ConnectPoints, LogEventsNeedTheAccessCode) {
  auto c = cp::New(0);
  cp::Writer w(c);
  ipc_test::ServedPair without(*c), with(*c);
  int64_t fd1 = Subscribe(without, R"({"evts":1073741825})");
  int64_t fd2 = Subscribe(with, std::string(R"({"evts":1073741824,"CODE":")") + kDefaultLogAccessCode + "\"}");
  std::string line = "2026/01/01 00:00:00 x.cpp:1: hello\n";
  ASSERT_EQ(w.Write(line.data(), line.size()).first, line.size());
  c->Fire(1);
  // Without the code the log bit was cleared: the next frame is event 1.
  EXPECT_EQ(ReadN(without, 1), (std::vector<std::pair<int32_t, std::string>>{{1, ""}}));
  EXPECT_EQ(ReadN(with, 1), (std::vector<std::pair<int32_t, std::string>>{{0x40000000, line}}));
  c->Close(fd1);
  c->Close(fd2);
}

TEST(ConnectPoints, NumberingAndUnsubscribe) {
  int64_t before = cc::time::Seconds();
  auto c = cp::New(0);
  int64_t after = cc::time::Seconds();
  ipc_test::ServedPair sub(*c);
  int64_t fd = Subscribe(sub, R"({"evts":1})");
  ipc_test::ServedPair ctl(*c);
  EXPECT_GE(fd, before + 1);
  EXPECT_LE(fd, after + 1);

  // Unknown number and bad body: still 200 without body.
  int32_t code;
  std::string body;
  for (std::string b : {R"({"fd":1})", "junk"}) {
    ctl.Send(0x80FE, b);
    ASSERT_TRUE(ctl.Read(&code, &body));
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body, "");
  }
  // Other requests on a command connection reach the mux.
  ctl.Send(0x9999);
  ASSERT_TRUE(ctl.Read(&code, &body));
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body, R"({"Error":"Bad method"})");

  ctl.Send(0x80FE, R"({"fd":)" + std::to_string(fd) + "}");
  ASSERT_TRUE(ctl.Read(&code, &body));
  EXPECT_EQ(code, 200);
  EXPECT_TRUE(ReadToEnd(sub).empty());

  // Consecutive connections get consecutive numbers.
  ipc::ResponseWriter w(sub.conn);
  int64_t n1 = c->OnConnect(w).first;
  EXPECT_EQ(c->OnConnect(w).first, n1 + 1);
}

TEST(ConnectPoints, GoneSubscriberIsRemovedOnNextWrite) {
  auto c = cp::New(0);
  auto gone = std::make_unique<ipc_test::ServedPair>(*c);
  ipc_test::ServedPair stays(*c);
  Subscribe(*gone, R"({"evts":1})");
  int64_t fd = Subscribe(stays, R"({"evts":1})");
  gone->CloseClient();
  c->Fire(1);
  gone->Join();  // the pump's write fails, the session ends
  gone.reset();
  c->Fire(1);
  EXPECT_EQ(ReadN(stays, 2).size(), 2u);
  c->Close(fd);
}

TEST(ConnectPoints, HungUpSubscriberEndsWithoutWaitingForAnEvent) {
  auto c = cp::New(0);
  ipc_test::ServedPair gone(*c);
  Subscribe(gone, R"({"evts":1})");
  gone.CloseClient();
  std::promise<void> ended;
  std::future<void> f = ended.get_future();
  std::thread joiner([&] {
    gone.Join();
    ended.set_value();
  });
  bool ok = f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ok) c->Fire(1);  // the pump's failing write ends it
  joiner.join();
  EXPECT_TRUE(ok) << "the pump kept waiting for an event after its subscriber hung up";
}

// A connection whose writes block while `blocked` is set, and record frames.
class LatchConn : public ipc::Conn {
 public:
  // Like a socket whose peer sends nothing: blocks until closed.
  std::pair<size_t, err::Error> Read(void*, size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return {0, io::Eof()};
  }
  std::pair<size_t, err::Error> Write(const void* buf, size_t n) override {
    std::unique_lock lock(mu_);
    ++writes_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !blocked_ || closed_; });
    if (closed_) return {0, err::New("closed")};
    data_.append(static_cast<const char*>(buf), n);
    return {n, nullptr};
  }
  err::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return nullptr;
  }
  std::string String() const override { return "latch"; }

  void Block() {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  // Waits until n writes have started; false after a deadline.
  bool WaitWrites(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return writes_ >= n; });
  }
  // Frames written so far: (code, body).
  std::vector<std::pair<int32_t, std::string>> Frames() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<int32_t, std::string>> out;
    size_t off = 0;
    while (off + common::kHeaderSize <= data_.size()) {
      auto h = common::DecodeHeader(reinterpret_cast<const unsigned char*>(data_.data() + off));
      off += common::kHeaderSize;
      out.emplace_back(h.code, data_.substr(off, static_cast<size_t>(h.len)));
      off += static_cast<size_t>(h.len);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false, closed_ = false;
  int writes_ = 0;
  std::string data_;
};

TEST(ConnectPoints, FullMailboxDropsAndNoticePrecedesNextEvent) {
  auto c = cp::New(0);
  auto conn = std::make_shared<LatchConn>();
  ipc::ResponseWriter w(conn);
  int64_t fd = c->OnConnect(w).first;
  std::thread pump([&] {
    c->Process(w, ipc::Request{ipc::Packet{0x80FF, R"({"evts":256})"}, fd});
  });
  // The reply is a header and a body: 2 writes. Then block the first event.
  EXPECT_TRUE(conn->WaitWrites(2));
  conn->Block();
  c->Fire(0x100, Json::Value(0));
  EXPECT_TRUE(conn->WaitWrites(3));  // the pump is inside the write of event 0
  for (int i = 1; i <= 129; ++i) c->Fire(0x100, Json::Value(i));  // 128 fit, event 129 is dropped
  conn->Release();
  // Event 0, the notice, then events 1 to 128.
  EXPECT_TRUE(conn->WaitWrites(2 + 2 + 1 + 128 * 2));
  c->Close(fd);
  pump.join();

  auto frames = conn->Frames();
  ASSERT_EQ(frames.size(), 1u + 1 + 1 + 128);
  EXPECT_EQ(frames[0].first, 200);
  EXPECT_EQ(frames[1], std::make_pair(0x100, std::string("0")));
  EXPECT_EQ(frames[2], std::make_pair(0x8FFF, std::string()));
  for (int i = 1; i <= 128; ++i) EXPECT_EQ(frames[2 + i].second, std::to_string(i));
}

TEST(SyncState, Names) {
  EXPECT_EQ(api::se::SyncState{3}.String(), "unauthorized");
  EXPECT_EQ(api::se::SyncState{0}.String(), "ready");
  EXPECT_EQ(api::se::SyncState{6}.String(), "versionTooOld");
  EXPECT_EQ(api::se::SyncState{7}.String(), "7");
  EXPECT_EQ(api::se::SyncState{-1}.String(), "-1");
}

}  // namespace
