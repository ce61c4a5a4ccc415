/*
 * Tests the typed commands and raw channel calls against a FakeDaemon on a local socket. The tests
 * cover request framing, result and status codes, reconnection, the process-wide deadline, the
 * kinds of reply members, and two threads sharing one channel. The fixture owns one daemon and one
 * channel to it. Cases that need a fresh connection build their own CommandChannel from d.Path().
 * d.Set scripts the reply to a command code, and d.Requests records what arrived.
 */
#include "client/enginelink/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "client/enginelink/fake_daemon.h"
#include "common/common.h"

namespace {

using linktest::FakeDaemon;
using linktest::Reply;

// The transfer time-out is process-wide: each test starts from the
// start-up value and puts it back.
class Commands : public ::testing::Test {
 protected:
  // The time-out is reset in both SetUp and TearDown because some tests raise it to
  // kRunningIoTimeoutMs, and the value outlives the fixture.
  void SetUp() override { SetCommandTimeout(kStartupIoTimeoutMs); }
  void TearDown() override { SetCommandTimeout(kStartupIoTimeoutMs); }
  FakeDaemon d;
  CommandChannel ch{d.Path()};
};

TEST_F(Commands, FirstRequestOpensTheChannelAndSendsCompactJsonWithALineFeed) {
  EXPECT_EQ(ch.fd, -1);
  // Starting from -7 checks that success overwrites the status with 0.
  int32_t st = -7;
  EXPECT_EQ(EngineLogin(ch, &st, "ann", "p\"w", "desk"), 0);
  EXPECT_EQ(st, 0);
  // The first request opens the connection lazily, and the connection is kept after it.
  EXPECT_GE(ch.fd, 0);
  auto reqs = d.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].code, kCmdLogin);
  const std::string& body = reqs[0].body;
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n');
  // No space anywhere shows the compact form. The quote in the password checks that JSON escaping
  // survives the round trip.
  EXPECT_EQ(body.find(' '), std::string::npos);
  Json::Value v;
  ASSERT_TRUE(Json::Reader().parse(body, v));
  EXPECT_EQ(v["userName"].asString(), "ann");
  EXPECT_EQ(v["password"].asString(), "p\"w");
  EXPECT_EQ(v["deviceName"].asString(), "desk");
  // Commands without a body send a frame of length 0.
  EXPECT_EQ(EngineQuit(ch, &st), 0);
  EXPECT_EQ(d.Requests().back().body, "");
}

TEST_F(Commands, ResultCodes) {
  struct Case {
    const char* name;
    Reply reply;
    int32_t want, status;
    bool channelStaysOpen;
  };
  // This is the frame tag the client accepts. It lets the cases below build frames whose only
  // fault is their length.
  const int32_t magic = static_cast<int32_t>(0x56789AEF);
  // A reply frame with any status keeps the connection open. A bad header or a failed transfer
  // closes it. At the cap, kMaxReplyBody - 2 x's plus two quotes make exactly kMaxReplyBody bytes
  // of valid JSON.
  const Case cases[] = {
      {"201 without a body is success", {201, ""}, 0, 201, true},
      {"a failure status is returned as it stands, its body unread", {401, "\"no token\""}, 401, 401, true},
      {"1001 likewise", {1001, "{"}, 1001, 1001, true},
      {"a 2xx body that is not JSON", {200, "{not json"}, kResultNoHandle, 200, true},
      {"a wrong magic", {.raw = FakeDaemon::Frame(200, "", 0x12345678)}, kResultNoHandle, kResultNoHandle, false},
      {"a negative length", {.raw = FakeDaemon::Frame(200, "", magic, -1)}, kResultNoHandle, kResultNoHandle,
       false},
      // Replies have a cap of their own, far below the frame cap.
      {"a body over the reply cap", {.raw = FakeDaemon::Frame(200, "", magic, kMaxReplyBody + 1)}, kResultNoHandle,
       kResultNoHandle, false},
      {"a body at the reply cap", {200, "\"" + std::string(kMaxReplyBody - 2, 'x') + "\""}, 0, 200, true},
      {"the daemon hangs up instead of replying", {.hangUp = true}, kErrBrokenPipe, kErrBrokenPipe, false},
      {"the daemon hangs up in the middle of a body", {.hangUp = true, .raw = FakeDaemon::Frame(200, "{}", magic, 10)},
       kErrShortTransfer, kErrShortTransfer, false},
  };
  // Each case gets a fresh channel, so a connection closed by one case cannot affect the next.
  // CallRaw expects the caller to hold c.lock.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    d.Set(kCmdLogout, tc.reply);
    CommandChannel c{d.Path()};
    int32_t st = 0;
    Json::Value out;
    std::lock_guard<std::mutex> g(c.lock);
    EXPECT_EQ(CallRaw(c, "", &st, &out, kCmdLogout), tc.want);
    // CallRaw keeps the reply status, such as 201 or the 200 of a non-JSON body, apart from the
    // result. The typed commands store the result as the status instead.
    EXPECT_EQ(st, tc.status);
    EXPECT_EQ(c.fd >= 0, tc.channelStaysOpen);
  }
  // A typed command returns the result and stores it as its status.
  d.Set(kCmdLogout, Reply{401, ""});
  int32_t st = 0;
  EXPECT_EQ(EngineLogout(ch, &st), 401);
  EXPECT_EQ(st, 401);
}

TEST_F(Commands, OpenFailures) {
  CommandChannel missing{d.Dir() + "/no-such-socket"};
  int32_t st = 0, state = 5;
  EXPECT_EQ(EngineSyncState(missing, &st, &state), kErrNoPipe);
  EXPECT_EQ(st, kErrNoPipe);
  // state keeps 5 because the out value is written only after a successful reply.
  EXPECT_EQ(state, 5);
  // The updater's state is -1 whenever the call fails.
  EXPECT_EQ(UpdaterState(missing, &st, &state), kErrNoPipe);
  EXPECT_EQ(state, -1);
}

TEST_F(Commands, ReopensOnceWhenTheDaemonClosedTheConnectionBetweenRequests) {
  d.SetState(1);
  int32_t st = 0, s = 0;
  ASSERT_EQ(EngineSyncState(ch, &st, &s), 0);
  // The loop waits until the client's socket sees end of stream. The next command therefore starts
  // on a connection the daemon has already closed, and it must still succeed through one reopen.
  d.HangUpAll();
  ASSERT_TRUE(linktest::Until([&]() -> bool {
    // The hang-up reaches the client's side of the connection.
    char c;
    return ::recv(ch.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }));
  s = 0;
  EXPECT_EQ(EngineSyncState(ch, &st, &s), 0);
  EXPECT_EQ(s, 1);
}

TEST_F(Commands, TransferWaitFollowsTheProcessWideTimeout) {
  // With 700 in the reply's third member, the answer misses the 400 ms start-up time-out but
  // arrives within 3500 ms.
  d.Set(kCmdSyncState, Reply{200, "{\"state\":0}", 700});
  int32_t st = 0, s = -1;
  // Before the facade starts: 400 ms.
  EXPECT_EQ(EngineSyncState(ch, &st, &s), kErrTimeout);
  // The timed-out transfer closed the connection, so the next call dials again.
  EXPECT_EQ(ch.fd, -1);
  EXPECT_EQ(s, -1);
  SetCommandTimeout(kRunningIoTimeoutMs);
  EXPECT_EQ(EngineSyncState(ch, &st, &s), 0);
  EXPECT_EQ(s, 0);
}

TEST_F(Commands, OneDeadlineBoundsARequestAndItsWholeReply) {
  // The time-out holds for the request and its reply, however the bytes
  // arrive.
  struct Case {
    const char* name;
    int timeoutMs, trickleMs;
    int32_t want, state;
  };
  // Each gap of 100 ms is shorter than the 400 ms time-out. Only a deadline shared by every read
  // of the reply can stop the case's 2.3 s trickle.
  const Case cases[] = {
      {"a reply in pieces within the time-out", kRunningIoTimeoutMs, 5, 0, 1},
      {"a reply a byte every 100 ms, 2.3 s in all", kStartupIoTimeoutMs, 100, kErrTimeout, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetCommandTimeout(tc.timeoutMs);
    d.Set(kCmdSyncState, Reply{.status = 200, .body = "{\"state\":1}", .trickleMs = tc.trickleMs});
    int32_t st = 0, s = -1;
    EXPECT_EQ(EngineSyncState(ch, &st, &s), tc.want);
    EXPECT_EQ(s, tc.state);
    // The connection survives only when the call succeeds.
    EXPECT_EQ(ch.fd >= 0, tc.want == 0);
  }
}

TEST_F(Commands, ReplyMembersAreCheckedForTheirKinds) {
  int32_t st = 0;
  struct StateCase {
    const char* body;
    int32_t want, state;
  };
  // The state must be an integral number that fits int32. true reads as 1. Whole reals, strings, a
  // missing member, a non-object and 2^32 give kResultBadMember and leave s at -9.
  const StateCase states[] = {
      {R"({"state":3})", 0, 3},   {R"({"state":true})", 0, 1},          {R"({"state":1.5})", kResultBadMember, -9},
      {R"({"state":1.0})", kResultBadMember, -9}, {R"({"state":"1"})", kResultBadMember, -9},
      {R"({})", kResultBadMember, -9}, {R"([])", kResultBadMember, -9}, {R"({"state":4294967296})", kResultBadMember, -9},
  };
  for (const auto& tc : states) {
    SCOPED_TRACE(tc.body);
    d.Set(kCmdSyncState, Reply{200, tc.body});
    int32_t s = -9;
    EXPECT_EQ(EngineSyncState(ch, &st, &s), tc.want);
    EXPECT_EQ(st, tc.want);
    EXPECT_EQ(s, tc.state);
  }

  struct PathsCase {
    const char* body;
    int32_t want;
    size_t pairs;
  };
  // null, an empty body and [] all mean no pairs, while an object is refused.
  const PathsCase paths[] = {
      {"null", 0, 0},
      {"", 0, 0},
      {"[]", 0, 0},
      {"{}", kResultBadMember, 0},
      {R"([{"remote":"/","local":"/home/a/Mivo"},{"remote":"/b","local":"/x"}])", 0, 2},
      // The pairs before a bad one stay.
      {R"([{"remote":"/","local":"/l"},{"remote":"/b"},{"remote":"/c","local":"/c"}])", kResultBadMember, 1},
  };
  for (const auto& tc : paths) {
    SCOPED_TRACE(tc.body);
    d.Set(kCmdSyncPaths, Reply{200, tc.body});
    std::vector<api::se::SyncPath> out;
    EXPECT_EQ(EngineSyncPaths(ch, &st, &out), tc.want);
    EXPECT_EQ(out.size(), tc.pairs);
  }

  const std::string half = R"({"fsize":10,"fileCount":3,"otherCount":1,"throughput":4,"fileProcessed":1,)"
                           R"("otherProcessed":0,"transferringFsize":0,"transferring":2,"start":100,"end":200})";
  std::string badHalf = half;
  // 13 is the length of "fileCount":3. Replacing it with a real makes the download half bad.
  badHalf.replace(badHalf.find("\"fileCount\":3"), 13, "\"fileCount\":3.0");
  d.Set(kCmdMetric, Reply{200, "{\"upload\":" + half + ",\"download\":" + half + "}"});
  api::se::Metric m;
  ASSERT_EQ(EngineMetric(ch, &st, &m), 0);
  EXPECT_EQ(m.Download.FileCount, 3);
  EXPECT_EQ(m.Download.Fsize, 10);
  EXPECT_EQ(m.Upload.EndTime, 200);
  d.Set(kCmdMetric, Reply{200, "{\"upload\":" + half + ",\"download\":" + badHalf + "}"});
  api::se::Metric m2;
  EXPECT_EQ(EngineMetric(ch, &st, &m2), kResultBadMember);
  EXPECT_EQ(m2.Upload.FileCount, 3);  // the good half before the bad one is kept
  EXPECT_EQ(m2.Download.FileCount, 0);
  // Byte counts and times are numeric: a real is cut toward zero.
  std::string realHalf = half;
  // 10 and 9 are the lengths of the replaced texts. 10.5 must read as 10 and 2.0e2 as 200.
  realHalf.replace(realHalf.find("\"fsize\":10"), 10, "\"fsize\":10.5");
  realHalf.replace(realHalf.find("\"end\":200"), 9, "\"end\":2.0e2");
  d.Set(kCmdMetric, Reply{200, "{\"upload\":" + realHalf + ",\"download\":" + half + "}"});
  api::se::Metric m3;
  EXPECT_EQ(EngineMetric(ch, &st, &m3), 0);
  EXPECT_EQ(m3.Upload.Fsize, 10);
  EXPECT_EQ(m3.Upload.EndTime, 200);
  d.Set(kCmdQuotaUsage,
        Reply{200, R"({"spaceQuota":1.5e12,"spaceUsage":3.0,"throughputQuota":1e300,"throughputUsage":-0.5})"});
  // Quota members are cut toward zero: 1.5e12 gives 1500000000000, -0.5 gives 0, and 1e300 is held
  // at INT64_MAX.
  api::se::QuotaUsage q;
  ASSERT_EQ(EngineQuotaUsage(ch, &st, &q), 0);
  EXPECT_EQ(q, (api::se::QuotaUsage{1500000000000, 3, INT64_MAX, 0}));

  d.Set(kCmdTasks, Reply{200, R"({"doing":[{"path":"/a","fsize":5,"transferred":1,"speed":2,"type":17}],"todoCount":4})"});
  api::se::Tasks t;
  ASSERT_EQ(EngineTasks(ch, &st, &t), 0);
  ASSERT_EQ(t.Doing.size(), 1u);
  EXPECT_EQ(t.Doing[0].Path, "/a");
  EXPECT_EQ(t.Doing[0].Transferred, 1);
  EXPECT_EQ(t.TodoCount, 4);
  d.Set(kCmdTasks, Reply{200, R"({"doing":null,"todoCount":0})"});
  api::se::Tasks none;
  // "doing": null is accepted, as an empty list.
  EXPECT_EQ(EngineTasks(ch, &st, &none), 0);

  d.Set(kCmdAccountInfoEx, Reply{200, R"({"userName":"a","email":"a@b","activated":1})"});
  std::string u, e;
  bool act = false;
  EXPECT_EQ(EngineAccountInfoEx(ch, &st, &u, &e, &act), kResultBadMember);  // activated must be a boolean

  // The updater's state and version never give 9998.
  d.Set(kCmdUpdaterState, Reply{200, R"({"state":"x"})"});
  int32_t us = 9;
  // A string state is not an error for the updater. The call returns 0 and the state stays at the
  // -1 stored before the call.
  EXPECT_EQ(UpdaterState(ch, &st, &us), 0);
  EXPECT_EQ(us, -1);
  d.Set(kCmdUpdaterCheckVersion, Reply{200, R"({"version":7})"});
  std::string version = "old", text = "t";
  EXPECT_EQ(UpdaterCheckVersion(ch, &st, "linux", "x86", "beta", "", &version, &text), 0);
  // A number is not a string "version", so version keeps "old".
  EXPECT_EQ(version, "old");
  d.Set(kCmdUpdaterCheckVersion, Reply{500, R"("boom")"});
  EXPECT_EQ(UpdaterCheckVersion(ch, &st, "linux", "x86", "beta", "", &version, &text), 500);
  // A failed check empties the error text.
  EXPECT_EQ(text, "");
}

TEST_F(Commands, UnsyncAllUnsyncsEveryPairInOrder) {
  int32_t st = 0;
  d.Set(kCmdSyncPaths, Reply{200, R"([{"remote":"/","local":"/a"},{"remote":"/r","local":"/b"}])"});
  // Every unsync fails with 599. Both pairs are still sent in the listed order, and the result is
  // the last failure.
  d.Set(kCmdUnsync, Reply{599, ""});
  EXPECT_EQ(EngineUnsyncAll(ch, &st), 599);
  std::vector<std::string> unsynced;
  for (const auto& r : d.Requests())
    if (r.code == kCmdUnsync) unsynced.push_back(r.body);
  // JsonCpp writes object members in key order, so local comes before remote.
  EXPECT_EQ(unsynced, (std::vector<std::string>{"{\"local\":\"/a\",\"remote\":\"/\"}\n",
                                                "{\"local\":\"/b\",\"remote\":\"/r\"}\n"}));
  // A null list sends no unsync and returns 0.
  d.Set(kCmdSyncPaths, Reply{200, "null"});
  EXPECT_EQ(EngineUnsyncAll(ch, &st), 0);
}

TEST_F(Commands, ThreadsSharingAChannelNeverInterleaveFrames) {
  SetCommandTimeout(kRunningIoTimeoutMs);
  d.SetState(1);
  d.Set(kCmdQuickOpen, Reply{200, R"({"url":"http://x/?t=1"})"});
  constexpr int kRounds = 200;
  std::atomic<int> bad{0};
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      int32_t st = 0, s = -1;
      if (EngineSyncState(ch, &st, &s) != 0 || s != 1) ++bad;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      int32_t st = 0;
      std::string url;
      // The 2000-character address makes each quick-open frame long, so bytes from the two threads
      // would mix if the lock did not span whole exchanges.
      if (EngineQuickOpen(ch, &st, "http://x/" + std::string(2000, 'p'), &url) != 0 || url != "http://x/?t=1") ++bad;
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(bad, 0);
  // Exactly one request per call reached the daemon, so no resend took place.
  EXPECT_EQ(d.Requests().size(), 2u * kRounds);
}

}  // namespace
