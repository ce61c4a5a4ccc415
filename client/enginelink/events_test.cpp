/*
 * Tests of the client end of the event channel. Most run cp::Client against a FakeDaemon on a Unix
 * socket and check the subscription bytes, the framing rules and their printed messages, redial
 * with resubscription, dropped partial frames and Cancel. Recorder keeps raw frames, including the
 * daemon's 200 reply to each subscription. The dispatcher tests call SyncEventDispatcher::OnEvent
 * directly and flatten each handler call into a string through SyncRecorder. Two tests exercise
 * ipc::SyncNamedPipe alone: redials that must not nest, and parameter checks that leave the
 * connection untouched.
 */
#include "client/enginelink/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "client/enginelink/fake_daemon.h"
#include "common/common.h"

namespace {

using linktest::FakeDaemon;
using ::testing::HasSubstr;

// hasBody keeps a null body apart from an empty one, and a null body is stored as "".
struct Event {
  int32_t type;
  bool hasBody;
  std::string body;
  bool operator==(const Event&) const = default;
};

// Locked because ReadEvents calls OnEvent on the reader thread while the test thread polls Get.
class Recorder : public cp::IEventHandler {
 public:
  void OnEvent(int32_t type, const char* body) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back({type, body != nullptr, body ? body : ""});
  }
  std::vector<Event> Get() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
  std::mutex mu;
  std::vector<Event> events;
};

// Everything after the subscription's reply.
std::vector<Event> AfterReply(std::vector<Event> all) {
  // The fake daemon answers each subscription with a frame of type 200. That reply is always
  // recorded first, so it is checked here and stripped.
  EXPECT_FALSE(all.empty());
  if (!all.empty()) {
    EXPECT_EQ(all[0].type, 200);
    all.erase(all.begin());
  }
  return all;
}

TEST(EventClient, SubscribesWithTheBareBody) {
  FakeDaemon d;
  cp::Client c(d.Path());
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(d.WaitSubscriptions(1));
  auto reqs = d.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].code, 0x80FF);
  // Compared byte for byte, so any trailing newline would fail this check.
  EXPECT_EQ(reqs[0].body, "{\"evts\":-1}");  // no line feed after it
  EXPECT_EQ(c.mask, -1);
}

// Each case sends good frames followed by one that breaks a rule. ReadEvents must return false,
// print the matching message, and deliver only the good frames.
TEST(EventClient, ReadsFramesUntilOneBreaksTheRules) {
  struct Case {
    const char* name;
    std::string frames;  // pushed before the frame that ends the loop
    std::string ender;
    std::string said;    // what is printed for the ender
    std::vector<Event> want;
  };
  // Two bodies just under 1024 bytes, so that bodies of these sizes arrive whole and in order.
  std::string body1023(1023, 'a'), body1022(1022, 'b');
  const int32_t magic = static_cast<int32_t>(0x56789AEF);
  const Case cases[] = {
      {"empty body has no text", FakeDaemon::Frame(1, ""), FakeDaemon::Frame(2, "", 0x12345678),
       "Received LongPullEvents failed at CRC. Expected: 0x56789AEF, Actual: 305419896", {{1, false, ""}}},
      // A complete body of any length up to the frame cap is delivered.
      {"long bodies", FakeDaemon::Frame(0x100, body1022) + FakeDaemon::Frame(0x100, body1023),
       FakeDaemon::Frame(2, "", magic, common::kMaxBody + 1),
       "Received LongPullEvents has a too long body (>16777216). Len: 16777217",
       {{0x100, true, body1022}, {0x100, true, body1023}}},
      {"negative length", FakeDaemon::Frame(0x2000, "{\"state\":1}"), FakeDaemon::Frame(2, "", magic, -5),
       "Received LongPullEvents has a negative body length. Len: -5", {{0x2000, true, "{\"state\":1}"}}},
  };
  // A fresh daemon and client per case, because each ender leaves the read loop finished.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeDaemon d;
    cp::Client c(d.Path());
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(d.WaitSubscriptions(1));
    d.PushRaw(tc.frames + tc.ender);
    Recorder rec;
    // Say writes to standard output, so the message is captured there.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(c.ReadEvents(&rec));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(tc.said));
    EXPECT_EQ(AfterReply(rec.Get()), tc.want);
  }
}

// Three refusals: no Connect means no pipe; a missing socket makes Connect fail; a null handler is
// refused even when connected.
TEST(EventClient, ReadEventsRefusesWithoutHandlerOrConnection) {
  cp::Client c("/nonexistent/mivo.engine");
  Recorder rec;
  EXPECT_FALSE(c.ReadEvents(&rec));
  EXPECT_FALSE(c.Connect());
  EXPECT_FALSE(c.ReadEvents(&rec));
  FakeDaemon d;
  cp::Client ok(d.Path());
  ASSERT_TRUE(ok.Connect());
  EXPECT_FALSE(ok.ReadEvents(nullptr));
}

// After the hang-up the pipe redials and OnRedial subscribes again. The daemon sees a second
// subscription, and its 200 reply reaches the recorder as an ordinary frame. Once the daemon is
// stopped, the redial fails and the reader thread returns.
TEST(EventClient, RedialsAndSubscribesAgainWhenTheDaemonHangsUp) {
  FakeDaemon d;
  cp::Client c(d.Path());
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(d.WaitSubscriptions(1));
  Recorder rec;
  std::thread reader([&] { c.ReadEvents(&rec); });
  d.Push(0x1, "");
  ASSERT_TRUE(linktest::Until([&] { return rec.Get().size() >= 2; }));
  d.HangUpAll();
  ASSERT_TRUE(d.WaitSubscriptions(2));
  d.Push(0x2, "");
  ASSERT_TRUE(linktest::Until([&] { return rec.Get().size() >= 4; }));
  auto ev = rec.Get();
  EXPECT_EQ(ev[0].type, 200);
  EXPECT_EQ(ev[1], (Event{1, false, ""}));
  EXPECT_EQ(ev[2].type, 200);  // the new subscription's reply
  EXPECT_EQ(ev[3], (Event{2, false, ""}));
  EXPECT_EQ(d.Requests().back().body, "{\"evts\":-1}");
  // Gone for good: the redial fails and the read loop ends.
  d.Stop();
  reader.join();
}

bool HasType(const std::vector<Event>& ev, int32_t type) {
  return std::any_of(ev.begin(), ev.end(), [&](const Event& e) { return e.type == type; });
}

TEST(EventClient, AFrameCutOffByAHangUpIsDroppedAndTheClientSubscribesAfresh) {
  FakeDaemon d;
  cp::Client c(d.Path());
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(d.WaitSubscriptions(1));
  Recorder rec;
  std::thread reader([&] { c.ReadEvents(&rec); });
  ASSERT_TRUE(linktest::Until([&] { return rec.Get().size() == 1; }));
  // A move event announcing 1000 bytes of body, of which 10 come.
  d.PushRaw(FakeDaemon::Frame(0x800, std::string(1000, 'm')).substr(0, common::kHeaderSize + 10));
  d.HangUpAll();
  ASSERT_TRUE(d.WaitSubscriptions(2));
  d.Push(0x2000, "{\"state\":1}");
  EXPECT_TRUE(linktest::Until([&] { return HasType(rec.Get(), 0x2000); }, std::chrono::seconds(5)));
  d.Stop();
  reader.join();
  auto ev = rec.Get();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, 200);
  EXPECT_EQ(ev[1].type, 200);  // the new subscription's reply, read as a frame of its own
  EXPECT_EQ(ev[2], (Event{0x2000, true, "{\"state\":1}"}));
}

// At 100 ms a byte, the body misses the 300 ms frame wait long before it ends. The frame is
// dropped, and a second subscription appears before the trickle is over. No 0x100 event is ever
// recorded, while later frames still get through.
TEST(EventClient, ABodyThatTricklesPastTheFrameWaitIsDropped) {
  FakeDaemon d;
  cp::Client c(d.Path());
  c.frameWaitMs = 300;
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(d.WaitSubscriptions(1));
  Recorder rec;
  std::thread reader([&] { c.ReadEvents(&rec); });
  ASSERT_TRUE(linktest::Until([&] { return rec.Get().size() == 1; }));
  // The header at once, then the body a byte every 100 ms (2 s in all).
  const std::string body = R"({"id":"1","path":"/slow","type":17})";
  d.PushRaw(FakeDaemon::Frame(0x100, body).substr(0, common::kHeaderSize));
  std::thread trickle([&] { d.PushTrickle(body, 100); });
  EXPECT_TRUE(d.WaitSubscriptions(2));
  trickle.join();
  d.Push(0x2000, "{\"state\":1}");
  EXPECT_TRUE(linktest::Until([&] { return HasType(rec.Get(), 0x2000); }));
  d.Stop();
  reader.join();
  EXPECT_FALSE(HasType(rec.Get(), 0x100));
}

TEST(EventPipe, RedialsDoNotNestWhileTheDaemonKeepsHangingUp) {
  // A listener that closes every connection as soon as it comes.
  FakeDaemon dir;
  const std::string path = dir.Dir() + "/closing";
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 16), 0);
  std::atomic<int> closed{0};
  std::thread closer([&] {
    for (int fd; (fd = ::accept(ls, nullptr, nullptr)) >= 0;) {
      ::close(fd);
      ++closed;
    }
  });

  // Subscribes again on every redial, as the event client does.
  struct Resubscriber : ipc::IRedialEvent {
    // Capped at 5 calls so that a nesting redial would show as a count above 1 instead of
    // recursing forever.
    void OnRedial() override {
      if (++calls > 5) return;  // enough to tell
      // Waits until the listener has also closed the redialed connection, so the write inside
      // OnRedial is sure to fail.
      EXPECT_TRUE(linktest::Until([&] { return closed >= calls + 1; }));
      ipc::PipeError e;
      pipe->Write("x", 1, e);
    }
    ipc::SyncNamedPipe* pipe = nullptr;
    std::atomic<int>& closed;
    int calls = 0;
    explicit Resubscriber(std::atomic<int>& c) : closed(c) {}
  } handler(closed);
  ipc::SyncNamedPipe p(path);
  p.autoRedial = true;
  p.redialHandler = &handler;
  handler.pipe = &p;
  ipc::PipeError err;
  ASSERT_TRUE(p.Connect(err));
  ASSERT_TRUE(linktest::Until([&] { return closed >= 1; }));
  // The outer write fails with kTransfer after a single OnRedial. The failed write inside the
  // handler does not start another redial, and the pipe ends up unconnected.
  EXPECT_EQ(p.Write("x", 1, err), 0u);
  EXPECT_EQ(err.code, ipc::PipeError::kTransfer);
  EXPECT_EQ(handler.calls, 1);
  EXPECT_FALSE(p.IsConnected());
  ::shutdown(ls, SHUT_RDWR);
  closer.join();
  ::close(ls);
}

// Cancel from the test thread wakes the blocked read, which returns false. A later Connect is
// refused, and the subscription count staying at 1 shows that no redial followed.
TEST(EventClient, CancelEndsABlockedReadAndRefusesNewConnections) {
  FakeDaemon d;
  cp::Client c(d.Path());
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(d.WaitSubscriptions(1));
  Recorder rec;
  std::thread reader([&] { EXPECT_FALSE(c.ReadEvents(&rec)); });
  ASSERT_TRUE(linktest::Until([&] { return rec.Get().size() == 1; }));
  c.Cancel();
  reader.join();
  EXPECT_FALSE(c.Connect());
  EXPECT_EQ(d.Subscriptions(), 1u);  // no redial after the cancel
}

// Unlocked: the dispatcher tests call it only from the test thread.
class SyncRecorder : public cp::ISyncEventHandler {
 public:
  void OnStartSync() override { calls.push_back("start"); }
  void OnFinishSync() override { calls.push_back("finish"); }
  void OnStartSyncFile(const api::se::StartSyncFileEvent& e) override {
    calls.push_back("startfile " + e.Id + " " + e.File + " " + std::to_string(e.Type));
  }
  void OnFinishSyncFile(const api::se::FinishSyncFileEvent& e) override {
    calls.push_back("finishfile " + e.Id + " " + e.File + " " + e.Error + " " + std::to_string(e.Code) + " " +
                    std::to_string(e.Type));
  }
  void OnMkdir(const api::se::MkdirEvent& e) override {
    calls.push_back("mkdir " + e.Dir + " " + std::to_string(e.Code));
  }
  void OnMove(const api::se::MoveEvent& e) override {
    calls.push_back("move " + e.From + " " + e.To + " " + std::to_string(e.Code) + " " + std::to_string(e.Type));
  }
  void OnDelete(const api::se::DeleteEvent& e) override {
    calls.push_back("delete " + e.Path + " " + std::to_string(e.Code));
  }
  void OnState(int32_t s) override { calls.push_back("state " + std::to_string(s)); }
  std::vector<std::string> calls;
};

// Any failed decode gives the empty record, shown as "finishfile    0 0" (empty id, path and
// error). That covers a real 2.0, a string "2", -1, 2^32, a missing code, non-JSON and no body. A
// boolean true passes as 1. Keys match exactly, so "From" fails. Sync finish ignores its body.
TEST(EventDispatcher, ParsesEachRecordWithItsKindsOrHandsOnAnEmptyOne) {
  struct Case {
    int32_t type;
    const char* body;  // null: no body
    std::string want;
  };
  const Case cases[] = {
      {0x1, nullptr, "start"},
      {0x2, "ignored", "finish"},
      {0x100, R"({"id":"7","path":"/a b","type":17})", "startfile 7 /a b 17"},
      {0x200, R"({"id":"7","path":"/a","error":"","code":2,"type":18})", "finishfile 7 /a  2 18"},
      // Integral admits a boolean, never a real or a string.
      {0x200, R"({"id":"7","path":"/a","error":"","code":true,"type":18})", "finishfile 7 /a  1 18"},
      {0x200, R"({"id":"7","path":"/a","error":"","code":2.0,"type":18})", "finishfile    0 0"},
      {0x200, R"({"id":"7","path":"/a","error":"","code":"2","type":18})", "finishfile    0 0"},
      // Negative or too large for unsigned 32 bits: malformed.
      {0x200, R"({"id":"7","path":"/a","error":"","code":-1,"type":18})", "finishfile    0 0"},
      {0x200, R"({"id":"7","path":"/a","error":"","code":4294967296,"type":18})", "finishfile    0 0"},
      {0x200, R"({"id":"7","path":"/a","error":"","type":18})", "finishfile    0 0"},
      {0x200, "not json", "finishfile    0 0"},
      {0x200, nullptr, "finishfile    0 0"},
      {0x400, R"({"path":"/d","error":"","code":2,"type":18})", "mkdir /d 2"},
      {0x800, R"({"from":"/a","to":"/b","error":"","code":2,"type":17})", "move /a /b 2 17"},
      {0x800, R"({"From":"/a","to":"/b","error":"","code":2,"type":17})", "move   0 0"},  // keys are exact
      {0x1000, R"({"path":"/a","error":"x","code":3,"type":17})", "delete /a 3"},
      {0x2000, R"({"state":5})", "state 5"},
      {0x2000, R"({"state":true})", "state 1"},
      {0x2000, R"({"state":"1"})", "state -1"},
      {0x2000, R"({"state":1.0})", "state -1"},
      {0x2000, R"({})", "state -1"},
      {0x2000, nullptr, "state -1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.type) + " " + (tc.body ? tc.body : "(none)"));
    SyncRecorder r;
    cp::SyncEventDispatcher d(&r);
    d.OnEvent(tc.type, tc.body);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0], tc.want);
  }
}

// Types 200 and 0x8FFF have no case. A null body prints as empty, and the target gets no call.
TEST(EventDispatcher, PrintsTypesItDoesNotHandle) {
  SyncRecorder r;
  cp::SyncEventDispatcher d(&r);
  testing::internal::CaptureStdout();
  d.OnEvent(200, "{\"fd\":3}");
  d.OnEvent(0x8FFF, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Received uninterested events. Type: 200, Body: {\"fd\":3}\n"
            "Received uninterested events. Type: 36863, Body: \n");
  EXPECT_TRUE(r.calls.empty());
}

// The body is "line one\nline two" (17 bytes) plus 64 KiB, 65553 bytes in all. The 64-byte head
// holds those 17 bytes and 47 x's, with the newline shown as \x0a. Of 100 calls, the burst prints
// 10 lines, plus one more if a second passes meanwhile.
TEST(EventDispatcher, PrintsLongBodiesOfTypesItDoesNotHandleInShortAndSeldom) {
  SyncRecorder r;
  cp::SyncEventDispatcher d(&r);
  const std::string body = "line one\nline two" + std::string(64 << 10, 'x');
  testing::internal::CaptureStdout();
  for (int i = 0; i < 100; ++i) d.OnEvent(0x4000, body.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(out.size(), 4096u);
  const std::string first = out.substr(0, out.find('\n'));
  EXPECT_EQ(first, "Received uninterested events. Type: 16384, Body: line one\\x0aline two" +
                       std::string(cp::SyncEventDispatcher::kShownHead - 17, 'x') + "... (65553 bytes)");
  // The burst, and at most one more line should a second pass meanwhile.
  const auto lines = std::count(out.begin(), out.end(), '\n');
  EXPECT_GE(lines, cp::SyncEventDispatcher::kShownBurst);
  EXPECT_LE(lines, cp::SyncEventDispatcher::kShownBurst + 1);
  EXPECT_TRUE(r.calls.empty());
}

// Each refusal leaves the pipe connected and sends nothing. A read before Connect gives kNotOpen;
// writes of 0 or more than kMaxBody bytes, and a read into null, give kInvalidParam. A missing
// socket fails Connect with kWait.
TEST(EventPipe, RefusesBadParametersWithoutTouchingTheConnection) {
  FakeDaemon d;
  ipc::SyncNamedPipe p(d.Path());
  ipc::PipeError err;
  char buf[4] = {};
  EXPECT_EQ(p.Read(buf, 4, err), 0u);
  EXPECT_EQ(err.code, ipc::PipeError::kNotOpen);
  EXPECT_EQ(err.message, "Read invalid named pipe");
  ASSERT_TRUE(p.Connect(err));
  for (size_t n : {size_t{0}, static_cast<size_t>(common::kMaxBody) + 1}) {
    ipc::PipeError e;
    EXPECT_EQ(p.Write(buf, n, e), 0u);
    EXPECT_EQ(e.code, ipc::PipeError::kInvalidParam);
    EXPECT_EQ(e.message, "Invalid parameter");
  }
  ipc::PipeError e;
  EXPECT_EQ(p.Read(nullptr, 4, e), 0u);
  EXPECT_EQ(e.code, ipc::PipeError::kInvalidParam);
  EXPECT_TRUE(p.IsConnected());
  EXPECT_TRUE(d.Requests().empty());

  ipc::SyncNamedPipe none("/nonexistent/mivo.engine");
  EXPECT_FALSE(none.Connect(e));
  EXPECT_EQ(e.code, ipc::PipeError::kWait);
  EXPECT_EQ(e.message, "WaitNamedPipe failed");
}

}  // namespace
