// The engine in-process against devcloud: start-up states, sign-in, stored
// settings and the pipe commands, driven through the event channel's
// dispatcher over socket pairs.
#include "daemon/se/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include "daemon/ipc/api_se.h"
#include "daemon/ipc/ipc_testutil.h"
#include "daemon/se/engine_testutil.h"
#include "testing/devcloud.h"
#include "testing/until.h"

namespace {

using se_test::Fixture;
using se_test::Reply;

TEST(SplitList, PiecesAndLowerCase) {
  auto parts = se::SplitList("D:\\Sync\\Docs");
  se::ToLower(parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"d:", "sync", "docs"}));
  EXPECT_EQ(se::SplitList("//home/u//Sync/"), (std::vector<std::string>{"home", "u", "Sync"}));
  EXPECT_TRUE(se::SplitList("").empty());
}

class EngineTest : public Fixture {};

TEST_F(EngineTest, WithoutTokenFiresUnauthorizedAndAnswersCommands) {
  auto events = Subscribe(api::se::kEventSyncStateChanged);
  Start();
  EXPECT_EQ(events->NextState(), 3);
  engine->waitStartThread();

  EXPECT_EQ(Call(0x1003).json["state"].asInt(), 3);
  Reply paths = Call(0x1005);
  EXPECT_EQ(paths.code, 200);
  EXPECT_EQ(paths.body, R"([{"local":"","remote":"/"}])");
  Reply tasks = Call(0x1006);
  EXPECT_EQ(tasks.code, 1001);
  EXPECT_EQ(tasks.body, R"("not started")");
  EXPECT_EQ(Call(0x1004, R"({"path":"/x"})").code, 1001);
  EXPECT_EQ(Call(3).code, 401);
  EXPECT_EQ(Call(0x2004).code, 401);
  EXPECT_EQ(Call(0x2003, R"({"url":"/help"})").code, 401);
  EXPECT_EQ(Call(0x1008, R"({"remote":"/","local":"/tmp"})").code, 401);
  Reply bad = Call(0x1007);
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.body, R"({"Error":"Bad method"})");
  Reply rate = Call(0x2001);
  EXPECT_EQ(rate.body, R"({"downloadSpeed":0,"uploadSpeed":0})");
  EXPECT_EQ(Call(0x1009, "whatever").code, 200);
  Reply quota = Call(0x2002);
  EXPECT_GE(quota.code, 300) << quota.body;
  Reply metric = Call(0x2000);
  EXPECT_EQ(metric.code, 200);
  EXPECT_EQ(metric.json["upload"]["fileCount"].asInt(), 0);
  EXPECT_TRUE(metric.json["download"].isMember("transferringFsize"));
}

TEST_F(EngineTest, DiscoveryFailuresAreReportedAndRetried) {
  struct Case {
    int status;
    int state;
  };
  for (Case c : {Case{598, 6}, Case{500, 4}}) {
    SCOPED_TRACE(c.status);
    cloud.server().FailNext("/connect", c.status, 2);
    auto events = Subscribe(api::se::kEventSyncStateChanged);
    Start();
    EXPECT_EQ(events->NextState(), c.state);
    EXPECT_EQ(events->NextState(), c.state);  // the retry
    // The third attempt gets through and finds no token.
    int next = events->NextState();
    EXPECT_EQ(next, 3);
    engine->waitStartThread();
    // A version too old stays reported for the rest of the run.
    EXPECT_EQ(Call(0x1003).json["state"].asInt(), c.status == 598 ? 6 : 3);
    events.reset();
    Stop();
    cloud.server().ClearFaults();
  }
}

// A sign-in that comes while the account host is still unknown (the first
// start attempt failed and its retry is far off, or it has not run yet)
// finds the host itself; it never calls the token endpoint without one.
TEST_F(EngineTest, SignInBeforeTheAccountHostIsKnownFindsItFirst) {
  struct Case {
    int failures;  // host-directory answers that fail before one succeeds
    int code;      // the sign-in's answer
    int state;     // the sync state afterwards
  };
  for (Case c : {Case{1, 200, 2}, Case{2, 500, 4}}) {
    SCOPED_TRACE(c.failures);
    cloud.server().FailNext("/connect", 500, c.failures);
    auto events = Subscribe(api::se::kEventSyncStateChanged);
    se::GlobalConfig conf = Config();
    conf.NetworkRetryExp = 3600 * se::kSecond;
    Start(conf);
    EXPECT_EQ(events->NextState(), 4);

    Reply login = Call(1, R"({"userName":"demo","password":"demo-password","deviceName":"pc"})");
    EXPECT_EQ(login.code, c.code) << login.body;
    EXPECT_EQ(engine->hasToken(), c.code == 200);
    if (c.code != 200) { EXPECT_TRUE(login.json.isString()) << login.body; }
    // Until a start attempt ends the state stays "initializing"; a failed
    // discovery is reported as such.
    EXPECT_EQ(Call(0x1003).json["state"].asInt(), c.state);
    events.reset();
    Stop();
    cloud.server().ClearFaults();
  }
}

TEST_F(EngineTest, LoginStoresEncryptedTokenAndNames) {
  Start();
  engine->waitStartThread();

  Reply wrong = Call(1, R"({"userName":"demo","password":"nope","deviceName":"pc"})");
  EXPECT_GE(wrong.code, 400);
  EXPECT_TRUE(wrong.json.isString()) << wrong.body;
  EXPECT_EQ(Call(1, R"({"userName":"demo","password":"","deviceName":"pc"})").code, 400);
  EXPECT_EQ(Call(1, "not json").code, 400);
  EXPECT_EQ(Call(3).code, 401);

  Reply ok = Call(1, R"({"userName":"demo","password":"demo-password","deviceName":"pc"})");
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(ok.body, "");

  Reply info = Call(3);
  EXPECT_EQ(info.body, R"({"deviceName":"pc","fullName":"demo","userName":"demo"})");
  Reply ex = Call(0x2004);
  ASSERT_EQ(ex.code, 200) << ex.body;
  EXPECT_EQ(ex.json["userName"].asString(), "demo");
  Reply quota = Call(0x2002);
  ASSERT_EQ(quota.code, 200) << quota.body;
  EXPECT_TRUE(quota.json.isMember("spaceQuota"));
  EXPECT_EQ(quota.json["throughputQuota"].asInt(), 0);
  Reply open1 = Call(0x2003, R"({"url":"/help"})");
  ASSERT_EQ(open1.code, 200) << open1.body;
  EXPECT_EQ(open1.json["url"].asString().rfind("/help?t=", 0), 0u);
  EXPECT_GT(open1.json["url"].asString().size(), 8u);
  Reply open2 = Call(0x2003, R"({"url":"/help?a=1"})");
  EXPECT_EQ(open2.json["url"].asString().rfind("/help?a=1&t=", 0), 0u);
  EXPECT_EQ(Call(0x2003, R"({})").code, 400);
  EXPECT_EQ(Call(0x1003).json["state"].asInt(), 5);

  Stop();
  struct stat st {};
  ASSERT_EQ(::stat(dbfile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto kv = ReadSettings();
  EXPECT_EQ(kv["u"], "demo");
  EXPECT_EQ(kv["d"], "pc");
  ASSERT_FALSE(kv["rt"].empty());
  auto [rt, e] = encryptor::Encryptor(se::kDefaultPassPhrase).DecodeBytes(kv["rt"]);
  ASSERT_FALSE(e) << e;
  EXPECT_FALSE(rt.empty());
  EXPECT_EQ(kv["rt"].find(rt), std::string::npos);
}

TEST_F(EngineTest, WrongPasswordKeepsStoredNames) {
  Start();
  engine->waitStartThread();
  ASSERT_EQ(Call(1, R"({"userName":"demo","password":"demo-password","deviceName":"pc"})").code, 200);
  EXPECT_GE(Call(1, R"({"userName":"other","password":"bad","deviceName":"x"})").code, 400);
  EXPECT_EQ(Call(3).json["userName"].asString(), "demo");
}

TEST_F(EngineTest, StoredTokenSignsInAtStart) {
  StoreToken(cloud.refresh_token());
  auto events = Subscribe(api::se::kEventSyncStateChanged);
  Start();
  EXPECT_EQ(events->NextState(), 5);
  engine->waitStartThread();
  EXPECT_TRUE(engine->hasToken());
  EXPECT_EQ(Call(0x2002).code, 200);
}

TEST_F(EngineTest, RejectedStoredTokenIsForgotten) {
  StoreToken("not-a-valid-refresh-token");
  auto events = Subscribe(api::se::kEventSyncStateChanged);
  Start();
  EXPECT_EQ(events->NextState(), 3);
  EXPECT_EQ(events->NextState(), 3);  // one more attempt, then the thread ends
  engine->waitStartThread();
  Stop();
  EXPECT_EQ(ReadSettings().count("rt"), 0u);
}

// The daemon's quit ends the process at once (nothing the handler does after
// it happens), so logout and quit must have their reply out before they quit:
// the quit here waits, as long as the test allows, for the caller to have it.
TEST_F(EngineTest, LogoutRemovesTokenAndFolderAndQuitsAfterItsReply) {
  std::atomic<int> replies{0}, repliedFirst{0};
  se::GlobalConfig c = Config();
  c.Quit = [this, &replies, &repliedFirst] {
    const int want = quits.load() + 1;
    if (mivotest::Until(std::chrono::seconds(5), [&] { return replies.load() >= want; })) ++repliedFirst;
    ++quits;
  };
  Start(std::move(c));
  engine->waitStartThread();
  ASSERT_EQ(Call(1, R"({"userName":"demo","password":"demo-password","deviceName":"pc"})").code, 200);
  for (int32_t code : {2, 0x8000}) {  // logout, then quit
    EXPECT_EQ(Call(code).code, 200);
    const int n = ++replies;
    EXPECT_TRUE(mivotest::Until(std::chrono::seconds(20), [&] { return quits.load() == n; }));
  }
  EXPECT_EQ(repliedFirst.load(), 2);
  Stop();
  auto kv = ReadSettings();
  EXPECT_EQ(kv.count("rt"), 0u);
  EXPECT_EQ(kv.count("sd"), 0u);
  EXPECT_EQ(kv["u"], "demo");
}

TEST_F(EngineTest, UnusableDatabaseStillAnswers) {
  std::filesystem::create_directories(dbfile());  // a folder where the file should be
  Start();
  engine->waitStartThread();
  EXPECT_EQ(Call(0x1003).json["state"].asInt(), 3);
  Reply login = Call(1, R"({"userName":"demo","password":"demo-password","deviceName":"pc"})");
  EXPECT_GE(login.code, 300);
  EXPECT_TRUE(login.json.isString());
}

}  // namespace
