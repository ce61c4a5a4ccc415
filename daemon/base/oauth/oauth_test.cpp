/*
 * Tests the bearer transport against a recording HTTP server and against a local development
 * cloud. The Fixture wires a Transport to a manual clock and to a config whose token endpoint is
 * the recorder. Tests then script replies per path, move time by hand, and inspect each recorded
 * request's headers and form. Expiry is checked by setting the clock around TokenExpiry. Refresh,
 * rejection and grant failure are checked by counting requests to the token and api paths and
 * reading the current token afterwards.
 */
#include "daemon/base/oauth/oauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon/base/rpc/rpctest.h"
#include "testing/devcloud.h"

namespace {

// The fixture's start time; expiries in the tests are written as offsets from it.
constexpr int64_t kT = 1700000000;  // seconds

struct Fixture {
  rpctest::Recorder rec;
  // ManualClock counts in kSecond units, so kT is scaled; the tests move it with Set.
  cc::time::ManualClock clock{kT * cc::time::kSecond};
  oauth::Config cfg;
  std::shared_ptr<oauth::Transport> t;
  Fixture() {
    cfg.ClientId = "0123456789abcdef0123456789abcdef01234567";
    cfg.Scope = "<Scope>";
    cfg.TokenURL = rec.Url("/oauth2/token");
    // The transport keeps a reference to clock and a pointer to cfg. Both are declared before t,
    // so they are destroyed after it.
    t = std::make_shared<oauth::Transport>(&cfg, nullptr, clock);
  }
  // Posts to the recorder's /api through the bearer transport.
  std::pair<int, err::Error> CallApi() { return t->Client().Call(nullptr, rec.Url("/api")); }
  // Every recorded request to path, in the order the recorder lists them.
  std::vector<rpctest::Seen> Seen(const std::string& path) {
    std::vector<rpctest::Seen> out;
    for (auto& s : rec.Requests())
      if (s.path == path) out.push_back(s);
    return out;
  }
};

TEST(OauthTransport, ExpiryAndRefresh) {
  Fixture f;
  f.rec.Answer("/api", 200);
  f.rec.Answer("/oauth2/token", 200, R"({"access_token":"A1","refresh_token":"R1","expires_in":3600})");
  auto [tok, code, e] = f.t->ExchangeByPasswordEx("u", "p", "D");
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(code, 200);
  // expires_in is made absolute at grant time: kT + 3600.
  EXPECT_EQ(tok->TokenExpiry, kT + 3600);

  // One second before expiry (kT+3599 < kT+3600) the token is still used as it is, so the token
  // count stays 1.
  f.clock.Set((kT + 3599) * cc::time::kSecond);
  ASSERT_EQ(f.CallApi().first, 200);
  EXPECT_EQ(f.Seen("/oauth2/token").size(), 1u);
  EXPECT_EQ(f.Seen("/api").back().Header("Authorization"), "Bearer A1");

  // At the expiry the token is refreshed first; a reply without
  // refresh_token keeps the old one.
  f.rec.Answer("/oauth2/token", 200, R"({"access_token":"A2","expires_in":60})");
  // At exactly kT+3600 the token counts as expired, because expired() tests at-or-past.
  f.clock.Set((kT + 3600) * cc::time::kSecond);
  ASSERT_EQ(f.CallApi().first, 200);
  auto grants = f.Seen("/oauth2/token");
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[1].Form("grant_type"), "refresh_token");
  EXPECT_EQ(grants[1].Form("refresh_token"), "R1");
  EXPECT_EQ(grants[1].Form("client_id"), f.cfg.ClientId);
  EXPECT_EQ(f.Seen("/api").back().Header("Authorization"), "Bearer A2");
  auto cur = f.t->CurrentToken();
  EXPECT_EQ(cur->RefreshToken, "R1");
  // The refresh ran at kT+3600, so expires_in 60 gives kT+3660.
  EXPECT_EQ(cur->TokenExpiry, kT + 3600 + 60);

  // A refresh reply without expires_in gives a token that never expires
  // (not the old absolute expiry shifted by the current time).
  f.rec.Answer("/oauth2/token", 200, R"({"access_token":"A3"})");
  // kT+3660 is A2's expiry, so this call refreshes again and gets A3 with no expiry.
  f.clock.Set((kT + 3660) * cc::time::kSecond);
  ASSERT_EQ(f.CallApi().first, 200);
  EXPECT_EQ(f.t->CurrentToken()->TokenExpiry, 0);
  // A TokenExpiry of 0 never expires, so even this far ahead no fourth token request is made.
  f.clock.Set((kT + 999999) * cc::time::kSecond);
  ASSERT_EQ(f.CallApi().first, 200);
  EXPECT_EQ(f.Seen("/oauth2/token").size(), 3u);
  EXPECT_EQ(f.Seen("/api").back().Header("Authorization"), "Bearer A3");

  // A failed refresh fails the request, which is not sent.
  f.t->SetToken(std::make_shared<const oauth::Token>(oauth::Token{"A4", "R4", kT}));
  // The token installed just above expires at kT, already past, so the next call must refresh, and
  // this refresh is refused.
  f.rec.Answer("/oauth2/token", 400, R"({"error":"invalid_grant"})");
  size_t apis = f.Seen("/api").size();
  auto [c2, e2] = f.CallApi();
  EXPECT_EQ(c2, 9999);
  EXPECT_EQ(e2.Text(), "invalid_grant");
  // Nothing reached /api, and the refused refresh left A4 as the current token.
  EXPECT_EQ(f.Seen("/api").size(), apis);
  EXPECT_EQ(f.t->CurrentToken()->AccessToken, "A4");
}

TEST(OauthTransport, GrantFailures) {
  struct Case {
    int status;
    const char* body;
    const char* type;
    int code;
    const char* text;
  } cases[] = {
      {400, R"({"error":"some text","error_code":401})", "application/json", 401, "some text"},
      {400, R"({"error":"some text"})", "application/json", 400, "some text"},
      {502, "<html>bad</html>", "text/html", 502, "invalid response: 502 Bad Gateway"},
      {201, R"({"access_token":"X"})", "application/json", 9998, "invalid response: 201 Created"},
      {400, R"({"error":"odd","error_code":200})", "application/json", 9998, "odd"},
      {200, "not json", "text/plain", 9998, "invalid JSON"},
  };
  // Traced through updateToken: with error_code 401 the body's code replaces the status 400. With
  // error_code 200 the code lies in 200..299 and becomes the unexpected-response code, 9998, with
  // text "odd". Status 201 is a failure too, since only 200 succeeds; with no "error" in the body
  // the text is "invalid response: " plus the status text. Status 200 with a body that does not
  // decode also gives 9998.
  for (const Case& c : cases) {
    Fixture f;
    // A prior token with no expiry, so the test can check that a failed grant leaves it in place.
    f.t->SetToken(std::make_shared<const oauth::Token>(oauth::Token{"OLD", "R", 0}));
    f.rec.Answer("/oauth2/token", c.status, c.body, c.type);
    auto [tok, code, e] = f.t->ExchangeByPassword("u", "p");
    EXPECT_FALSE(tok.has_value()) << c.body;
    EXPECT_EQ(code, c.code) << c.body;
    ASSERT_TRUE(e) << c.body;
    // rfind at position 0 is a prefix test, so the decoder's longer message only has to start with
    // the expected words.
    EXPECT_EQ(e.Text().rfind(c.text, 0), 0u) << c.body << ": " << e;
    EXPECT_EQ(f.t->CurrentToken()->AccessToken, "OLD") << c.body;  // left as it was
  }

  // No reply at all: code 0 with the transport's error.
  Fixture f;
  // Nothing is expected to answer on port 1, so no reply comes and the grant returns code 0 with
  // the transport's error.
  f.cfg.TokenURL = "http://127.0.0.1:1/oauth2/token";
  auto [tok, code, e] = f.t->ExchangeByRefreshToken("R");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(e);
  // "%zz" is not a complete escape, so UrlProblem rejects the URL before anything is sent; the
  // code is again 0.
  f.cfg.TokenURL = "http://h/%zz";
  std::tie(tok, code, e) = f.t->ExchangeByRefreshToken("R");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(e.Text(), "parse \"http://h/%zz\": invalid URL escape \"%zz\"");
}

TEST(OauthTransport, NothingSentWithoutConfigOrToken) {
  Fixture f;
  f.rec.Answer("/api", 200);
  // No grant has run yet, so Fresh fails with ErrNoToken before any request is made.
  auto [code, e] = f.CallApi();
  EXPECT_EQ(code, 9999);
  EXPECT_EQ(e, oauth::ErrNoToken());
  EXPECT_TRUE(f.rec.Requests().empty());

  // With a null config, grants return EInvalidArgs (here 400) and RoundTrip returns ErrNoConfig,
  // neither sending anything.
  auto bare = std::make_shared<oauth::Transport>(nullptr);
  auto [tok, gcode, ge] = bare->ExchangeByPasswordEx("u", "p", "d");
  EXPECT_EQ(gcode, 400);
  EXPECT_EQ(ge.Text(), "no Config supplied");
  std::tie(code, e) = bare->Client().Call(nullptr, f.rec.Url("/api"));
  EXPECT_EQ(e, oauth::ErrNoConfig());
  EXPECT_TRUE(f.rec.Requests().empty());
}

// What each grant posts (a table over the recording fixture).
TEST(OauthTransport, GrantForms) {
  using Grant = std::function<oauth::GrantResult(oauth::Transport&)>;
  struct Case {
    const char* name;
    Grant grant;
    rpc::Form want;
    // Headers the token request must carry; empty for most cases.
    rpc::Headers headers = {};
  } cases[] = {
      {"PasswordEx", [](oauth::Transport& t) { return t.ExchangeByPasswordEx("u", "p w", "DEV"); },
       {{"grant_type", "password"}, {"username", "u"}, {"password", "p w"}, {"device_id", "DEV"},
        {"scope", "<Scope>"}, {"client_id", "cid"}}},
      {"Refresh", [](oauth::Transport& t) { return t.ExchangeByRefreshToken("R"); },
       {{"grant_type", "refresh_token"}, {"refresh_token", "R"}, {"client_id", "cid"}}},
      {"Password", [](oauth::Transport& t) { return t.ExchangeByPassword("u", "p"); },
       {{"grant_type", "password"}, {"username", "u"}, {"password", "p"}, {"scope", "<Scope>"}, {"client_id", "cid"}}},
      {"PasswordEx2",
       [](oauth::Transport& t) {
         // FormSet drops the caller's username "x" and appends "u" after the caller's other keys.
         // user_agent and remote_ip stay in the form and also become the User-Agent and
         // X-Forwarded-For headers. The expected order is therefore the caller's keys, then the
         // grant's, then client_id, which updateToken appends last.
         return t.ExchangeByPasswordEx2("u", "p", {{"user_agent", "UA"}, {"remote_ip", "1.2.3.4"}, {"username", "x"}});
       },
       {{"user_agent", "UA"}, {"remote_ip", "1.2.3.4"}, {"grant_type", "password"}, {"username", "u"},
        {"password", "p"}, {"scope", "<Scope>"}, {"client_id", "cid"}},
       {{"User-Agent", "UA"}, {"X-Forwarded-For", "1.2.3.4"}}},
      {"RefreshEx", [](oauth::Transport& t) { return t.ExchangeByRefreshTokenEx("R", {{"k", "v"}}); },
       {{"k", "v"}, {"grant_type", "refresh_token"}, {"refresh_token", "R"}, {"client_id", "cid"}},
       {{"User-Agent", "cfg-agent"}}},
      {"Code", [](oauth::Transport& t) { return t.Exchange("C"); },
       {{"grant_type", "authorization_code"}, {"redirect_uri", "oob"}, {"scope", "<Scope>"}, {"code", "C"},
        {"client_id", "cid"}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.cfg.ClientId = "cid";
    f.cfg.ClientSecret = "never-sent";
    // Only this case sets Agent; its form has no user_agent, so its User-Agent header can only
    // come from the config.
    if (std::string(c.name) == "RefreshEx") f.cfg.Agent = "cfg-agent";
    f.rec.Answer("/oauth2/token", 200, R"({"access_token":"A"})");
    auto [tok, code, e] = c.grant(*f.t);
    ASSERT_FALSE(e) << c.name << ": " << e;
    ASSERT_TRUE(tok.has_value());
    // None of the replies carries expires_in, so updateToken leaves the expiry at 0.
    EXPECT_EQ(tok->TokenExpiry, 0) << c.name;  // no expires_in: never expires
    auto seen = f.Seen("/oauth2/token");
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].form, c.want) << c.name;
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    // ClientSecret is set on every case and must appear nowhere in the body.
    EXPECT_EQ(seen[0].body.find("never-sent"), std::string::npos);
    // Token requests go straight to the base transport, so they bear no token.
    EXPECT_FALSE(seen[0].HasHeader("Authorization"));
    for (const auto& [k, v] : c.headers) EXPECT_EQ(seen[0].Header(k), v) << c.name << " " << k;
  }
}

TEST(OauthConfig, AuthCodeURL) {
  // An empty RedirectURL is sent as "oob". Scope "s s" is form-encoded as "s+s", and the keys come
  // out in sorted order.
  oauth::Config c{.ClientId = "id", .Scope = "s s", .AuthURL = "https://a/auth", .RedirectURL = ""};
  auto [u, e] = c.AuthCodeURL("st");
  EXPECT_FALSE(e);
  EXPECT_EQ(u, "https://a/auth?client_id=id&redirect_uri=oob&response_type=code&scope=s+s&state=st");
  // An AuthURL that already has a query gets the new parameters after "&".
  c.AuthURL = "https://a/auth?x=1";
  c.RedirectURL = "http://r/";
  EXPECT_EQ(c.AuthCodeURL("st").first,
            "https://a/auth?x=1&client_id=id&redirect_uri=http%3A%2F%2Fr%2F&response_type=code&scope=s+s&state=st");
  // "%g1" is an incomplete escape, so UrlProblem's text is returned with the "AuthURL malformed: "
  // prefix and no URL.
  c.AuthURL = "https://a/%g1";
  EXPECT_EQ(c.AuthCodeURL("st").second.Text(),
            "AuthURL malformed: parse \"https://a/%g1\": invalid URL escape \"%g1\"");
}

// A token the service turns down (401) although it has not expired by our
// clock: that request fails as it is, the next one refreshes first. Tokens
// with and without an expiry alike.
TEST(OauthTransport, RejectedTokenIsRefreshedByTheNextRequest) {
  // One pass with a never-expiring token and one with a token valid for an hour: a 401 must force
  // a refresh in both.
  for (int64_t expiry : {int64_t{0}, kT + 3600}) {
    SCOPED_TRACE(expiry);
    Fixture f;
    std::atomic<int> rejections{1};
    f.rec.Handle("/api", [&](const httplib::Request&, httplib::Response& res) {
      // The first /api request gets 401, and every later one gets 200.
      res.status = rejections-- > 0 ? 401 : 200;
      res.set_content(res.status == 401 ? R"({"error":"bad token"})" : "", "application/json");
    });
    f.rec.Answer("/oauth2/token", 200, R"({"access_token":"A2","expires_in":60})");
    f.t->SetToken(std::make_shared<const oauth::Token>(oauth::Token{"A1", "R1", expiry}));

    // The 401 is returned as it is and sets the token's expiry to 1, which the clock at kT is
    // already past.
    auto [code, e] = f.CallApi();
    EXPECT_EQ(code, 401);
    EXPECT_TRUE(f.Seen("/oauth2/token").empty());  // not retried here
    ASSERT_EQ(f.Seen("/api").size(), 1u);

    ASSERT_EQ(f.CallApi().first, 200);
    auto grants = f.Seen("/oauth2/token");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].Form("grant_type"), "refresh_token");
    EXPECT_EQ(grants[0].Form("refresh_token"), "R1");
    EXPECT_EQ(f.Seen("/api").back().Header("Authorization"), "Bearer A2");
    // The refresh ran with the clock still at kT and expires_in 60.
    EXPECT_EQ(f.t->CurrentToken()->TokenExpiry, kT + 60);
    // The refreshed token is valid, so a third call makes no further token request.
    ASSERT_EQ(f.CallApi().first, 200);
    EXPECT_EQ(f.Seen("/oauth2/token").size(), 1u);
  }
}

// A 401 to a request sent with a token that a sign-in has replaced since
// leaves the new token alone.
TEST(OauthTransport, LateRejectionKeepsANewerToken) {
  Fixture f;
  f.t->SetToken(std::make_shared<const oauth::Token>(oauth::Token{"OLD", "R1", 0}));
  // The handler installs a new token while the old one's request is in flight. RoundTrip then
  // finds token_ no longer equal to the token it sent, and leaves it unmarked.
  f.rec.Handle("/api", [&](const httplib::Request&, httplib::Response& res) {
    // The sign-in lands while the old token's request is on its way.
    f.t->SetToken(std::make_shared<const oauth::Token>(oauth::Token{"NEW", "R2", 0}));
    res.status = 401;
  });
  EXPECT_EQ(f.CallApi().first, 401);
  EXPECT_EQ(f.t->CurrentToken()->AccessToken, "NEW");
  EXPECT_EQ(f.t->CurrentToken()->TokenExpiry, 0);
}

// Many callers across an expiry: one refresh, every request carries a
// valid token.
TEST(OauthTransport, ConcurrentCallersRefreshOnce) {
  Fixture f;
  f.rec.Answer("/api", 200);
  f.rec.Answer("/oauth2/token", 200, R"({"access_token":"NEW","expires_in":3600})");
  // Expiry kT+10 with the clock at kT+10: already expired, since the test is at-or-past.
  f.t->SetToken(std::make_shared<const oauth::Token>(oauth::Token{"OLD", "R", kT + 10}));
  f.clock.Set((kT + 10) * cc::time::kSecond);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // 8 threads × 3 calls = 24 requests. The first thread to take refresh_mu_ refreshes, and the
  // others re-read the token under that lock and find it fresh.
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; j++)
        if (f.CallApi().first == 200) ok++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 24);
  EXPECT_EQ(f.Seen("/oauth2/token").size(), 1u);
  for (const auto& s : f.Seen("/api")) EXPECT_EQ(s.Header("Authorization"), "Bearer NEW");
}

// The service's clock runs past the token's lifetime while ours does not:
// one call is turned down, the next goes through with a refreshed token.
TEST(OauthDevcloud, TokenExpiredOnTheServiceClockIsRefreshed) {
  mivotest::DevCloud cloud;
  // The transport runs on the system clock, which AdvanceClock does not move. So after the
  // service's clock passes 900 seconds, the token still looks valid here.
  cloud.server().SetTokenLifetime(900);
  oauth::Config cfg;
  cfg.ClientId = "0123456789abcdef0123456789abcdef01234567";
  cfg.TokenURL = cloud.account_url() + "/oauth2/token";
  auto t = std::make_shared<oauth::Transport>(&cfg);
  auto [tok, code, e] = t->ExchangeByPasswordEx(cloud.user(), cloud.password(), std::string(28, 'd'));
  ASSERT_FALSE(e) << e;
  auto hosts = [&] { return t->Client().CallWithForm(nullptr, cloud.host_url() + "/hosts", {{"agent", "a"}}); };
  EXPECT_EQ(hosts().first, 200);

  cloud.server().AdvanceClock(std::chrono::seconds(901));
  // The refused call returns 401 and marks the token expired; the following call refreshes it.
  EXPECT_EQ(hosts().first, 401);
  auto [hc, he] = hosts();
  EXPECT_EQ(hc, 200) << he;
  EXPECT_NE(t->CurrentToken()->AccessToken, tok->AccessToken);
}

TEST(OauthDevcloud, PasswordAndRefreshGrants) {
  mivotest::DevCloud cloud;
  oauth::Config cfg;
  cfg.ClientId = "0123456789abcdef0123456789abcdef01234567";
  cfg.TokenURL = cloud.account_url() + "/oauth2/token";
  auto t = std::make_shared<oauth::Transport>(&cfg);
  auto [tok, code, e] = t->ExchangeByPasswordEx(cloud.user(), cloud.password(), std::string(28, 'd'));
  ASSERT_FALSE(e) << e;
  EXPECT_FALSE(tok->AccessToken.empty());
  EXPECT_FALSE(tok->RefreshToken.empty());
  auto [hc, he] = t->Client().CallWithForm(nullptr, cloud.host_url() + "/hosts", {{"agent", "a"}});
  EXPECT_EQ(hc, 200) << he;

  // A refused password grant returns no token and leaves the earlier token current.
  auto [wrong, wc, we] = t->ExchangeByPassword(cloud.user(), "wrong");
  EXPECT_FALSE(wrong.has_value());
  EXPECT_TRUE(wc == 400 || wc == 401) << wc;
  EXPECT_EQ(t->CurrentToken()->AccessToken, tok->AccessToken);

  auto [tok2, c2, e2] = t->ExchangeByRefreshToken(tok->RefreshToken);
  ASSERT_FALSE(e2) << e2;
  EXPECT_NE(tok2->AccessToken, tok->AccessToken);
  std::tie(hc, he) = t->Client().CallWithForm(nullptr, cloud.host_url() + "/hosts", {{"agent", "a"}});
  EXPECT_EQ(hc, 200) << he;
}

// A sign-in with the stored refresh token (a fresh transport, as after a
// restart) whose reply leaves "refresh_token" out keeps the token it sent:
// once the access token runs out, the refresh still works.
TEST(OauthDevcloud, RefreshReplyWithoutRefreshTokenKeepsTheStoredOne) {
  mivotest::DevCloud cloud;
  cloud.server().SetTokenLifetime(900);
  oauth::Config cfg;
  cfg.ClientId = "0123456789abcdef0123456789abcdef01234567";
  cfg.TokenURL = cloud.account_url() + "/oauth2/token";
  std::string stored;
  {
    // A scoped transport stands for the session before a restart; only its refresh token is kept.
    auto first = std::make_shared<oauth::Transport>(&cfg);
    auto [tok, code, e] = first->ExchangeByPasswordEx(cloud.user(), cloud.password(), std::string(28, 'd'));
    ASSERT_FALSE(e) << e;
    stored = tok->RefreshToken;
  }
  // From here on, refresh replies leave out refresh_token. Grant seeds the token with the one it
  // sent, so that one is kept.
  cloud.server().SetRefreshOmitsToken(true);
  auto t = std::make_shared<oauth::Transport>(&cfg);
  auto [tok, code, e] = t->ExchangeByRefreshToken(stored);
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(tok->RefreshToken, stored);
  EXPECT_EQ(t->CurrentToken()->RefreshToken, stored);
  auto hosts = [&] { return t->Client().CallWithForm(nullptr, cloud.host_url() + "/hosts", {{"agent", "a"}}); };
  EXPECT_EQ(hosts().first, 200);

  cloud.server().AdvanceClock(std::chrono::seconds(901));
  // The 401 marks the token expired, and the next call refreshes with the stored refresh token,
  // which still works.
  EXPECT_EQ(hosts().first, 401);
  auto [hc, he] = hosts();
  EXPECT_EQ(hc, 200) << he;
  EXPECT_EQ(t->CurrentToken()->RefreshToken, stored);
}

}  // namespace
