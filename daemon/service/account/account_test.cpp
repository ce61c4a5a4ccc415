/*
 * Tests the account client three ways: against a live development cloud for real user info and
 * login tokens, and against an rpctest::Recorder that answers canned replies to check how statuses
 * and bodies map to codes and error text. A closed local port checks the failure log. The Requests
 * test pins the exact path and form each operation posts, including the trailing client_id and the
 * absence of any Authorization header or client secret.
 */
#include "daemon/service/account/account.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "daemon/base/log/log.h"
#include "daemon/base/rpc/rpctest.h"
#include "testing/devcloud.h"

namespace {

TEST(AccountDevcloud, UserInfoAndLoginToken) {
  mivotest::DevCloud cloud;
  auto svc = account::New(cloud.account_url(), "cid", "secret");
  auto [info, code, e] = svc->UserInfo(cloud.access_token());
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(code, 200);
  EXPECT_EQ(info.UserId, cloud.user());
  EXPECT_TRUE(info.IsActivated);
  EXPECT_GT(info.Uid, 0u);
  auto [lt, lcode, le] = svc->LoginToken(cloud.access_token());
  ASSERT_FALSE(le) << le;
  EXPECT_FALSE(lt.LoginToken.empty());

  // An invalid token must yield the server's 401 and its "error" text from the JSON body.
  auto [bad, bcode, be] = svc->UserInfo("not-a-token");
  EXPECT_EQ(bcode, 401);
  EXPECT_EQ(be.Text(), "bad token");
}

TEST(AccountRecorded, ReplyMapping) {
  // Registers a text for 612 so api::Errno(612) has a message for the third case to match.
  api::RegisterErrno({{612, "no such file or directory"}});
  struct Case {
    int status;
    const char* type;
    const char* body;
    int code;
    const char* text;
  } cases[] = {
      {401, "application/json", R"({"error":"bad token"})", 401, "bad token"},
      {401, "text/html", "<html>no</html>", 401, "bad token"},
      {400, "application/json", R"({"error_code":612})", 612, "no such file or directory"},
      {400, "application/json; charset=utf-8", R"({"error":"x","error_code":612})", 400, "invalid arguments"},
      {400, "application/json", R"({"error":"odd","error_code":200})", 9998, "odd"},
      {200, "text/plain", "not json", 9998, "invalid JSON"},
      {200, "application/json", R"({"userid":"u","uid":-1})", 9998, "field \"uid\""},
  };
  // Each case gets its own Recorder and Service, so no earlier canned answer can leak into a later
  // case.
  for (const Case& c : cases) {
    rpctest::Recorder rec;
    rec.Answer("/user/info", c.status, c.body, c.type);
    auto svc = account::New(rec.Url(""), "cid", "secret");
    auto [info, code, e] = svc->UserInfo("AT");
    EXPECT_EQ(code, c.code) << c.body;
    ASSERT_TRUE(e) << c.body;
    // rfind(text, 0) == 0 is a prefix test: decode errors can append detail, as in the uid case,
    // where -1 does not fit the uint32_t field and the message starts with field "uid".
    EXPECT_EQ(e.Text().rfind(c.text, 0), 0u) << c.body << ": " << e;
  }
}

TEST(AccountRecorded, RefusedConnectionIsLogged) {
  std::mutex mu;
  std::string lines;
  // The sink appends under a mutex because log lines may be written from another thread. It is
  // reset before the checks so no later log call reaches the lambda, whose captured locals die
  // with the test.
  mlog::SetSink([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines += line;
  });
  // Port 1 on loopback is expected to refuse the connection, giving 9999 (api::EInternal) rather
  // than a timeout.
  auto svc = account::New("http://127.0.0.1:1", "cid", "secret");
  auto [code, e] = svc->SendActivation("a@b");
  mlog::SetSink(nullptr);
  EXPECT_EQ(code, 9999);
  EXPECT_TRUE(e);
  EXPECT_NE(lines.find("POST Failed: http://127.0.0.1:1/user/send_activation\n\nError: "), std::string::npos)
      << lines;
}

// What each operation posts.
TEST(AccountRecorded, Requests) {
  using Op = std::function<int(const account::Service&)>;
  struct Case {
    Op op;
    const char* path;
    rpc::Form form;
  } cases[] = {
      {[](auto& s) { return std::get<1>(s.UserInfo("AT")); }, "/user/info", {{"access_token", "AT"}}},
      {[](auto& s) { return std::get<1>(s.LoginToken("AT")); }, "/user/login_token", {{"access_token", "AT"}}},
      {[](auto& s) { return std::get<1>(s.QuickLogin("LT")); }, "/user/quick_login", {{"login_token", "LT"}}},
      {[](auto& s) { return std::get<1>(s.Signup("e@x", "pw", "web")); },
       "/user/signup",
       {{"email", "e@x"}, {"password", "pw"}, {"from", "web"}}},
      {[](auto& s) { return s.SendInvitation("AT", "e@x").first; },
       "/user/send_invitation",
       {{"access_token", "AT"}, {"email", "e@x"}}},
      {[](auto& s) { return s.SendActivation("e@x").first; }, "/user/send_activation", {{"email", "e@x"}}},
      {[](auto& s) { return s.Activate("ACT").first; }, "/user/activate", {{"activation_token", "ACT"}}},
      {[](auto& s) { return s.ForgetPassword("e@x").first; }, "/user/forget_password", {{"email", "e@x"}}},
      {[](auto& s) { return s.ResetPassword("np", "RT").first; },
       "/user/reset_password",
       {{"new_password", "np"}, {"reset_password_token", "RT"}}},
      {[](auto& s) { return s.ChangePassword("AT", "p", "np").first; },
       "/user/change_password",
       {{"access_token", "AT"}, {"password", "p"}, {"new_password", "np"}}},
      {[](auto& s) { return s.Logout("AT", "RT").first; },
       "/user/logout",
       {{"access_token", "AT"}, {"refresh_token", "RT"}}},
      {[](auto& s) { return s.SetUserType("AT", "U", "2").first; },
       "/set_user_type",
       {{"access_token", "AT"}, {"user_id", "U"}, {"user_type", "2"}}},
  };
  rpctest::Recorder rec;
  auto svc = account::New(rec.Url("/acct"), "cid", "secret");
  for (const Case& c : cases) {
    rec.Clear();
    // One body carries both access_token and login_token, so every operation that decodes a reply
    // succeeds and returns 200. Clear() beforehand makes Requests() hold only this call.
    rec.Answer(std::string("/acct") + c.path, 200, R"({"access_token":"A","login_token":"L"})");
    EXPECT_EQ(c.op(*svc), 200) << c.path;
    auto seen = rec.Requests();
    ASSERT_EQ(seen.size(), 1u) << c.path;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, std::string("/acct") + c.path);
    rpc::Form want = c.form;
    // client_id is expected after the operation's own fields, matching where sendPostRequest
    // appends it.
    want.emplace_back("client_id", "cid");
    EXPECT_EQ(seen[0].form, want) << c.path;
    EXPECT_FALSE(seen[0].HasHeader("Authorization"));
    EXPECT_EQ(seen[0].body.find("secret"), std::string::npos);
  }
}

}  // namespace
