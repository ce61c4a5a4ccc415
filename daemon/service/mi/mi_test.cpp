/*
 * Tests the host-directory client three ways: against the in-process test cloud with a real
 * password-grant bearer transport, checking which request carries Authorization and that both send
 * only the agent field; against rpctest::Recorder canned replies for decoding and failure codes;
 * and through a table of TrustedAccountHost cases. SetAgent changes process-wide state that later
 * requests in the same process also send.
 */
#include "daemon/service/mi/mi.h"

#include <gtest/gtest.h>

#include "daemon/base/oauth/oauth.h"
#include "daemon/base/rpc/rpctest.h"
#include "testing/devcloud.h"

namespace {

TEST(MiDevcloud, ConnectWithoutBearerHostsWithIt) {
  mivotest::DevCloud cloud;
  oauth::Config cfg{.ClientId = "cid", .TokenURL = cloud.account_url() + "/oauth2/token"};
  auto bearer = std::make_shared<oauth::Transport>(&cfg);
  // The token is obtained before the request log is cleared, so the log below holds only the two
  // directory requests.
  auto [tok, gcode, ge] = bearer->ExchangeByPasswordEx(cloud.user(), cloud.password(), std::string(28, 'd'));
  ASSERT_FALSE(ge) << ge;
  mi::SetAgent("mivo-engine-0.9.29-test");
  auto svc = mi::New(cloud.host_url(), bearer);
  cloud.server().ClearRequests();

  auto [account, code, e] = svc->Connect();
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(code, 200);
  EXPECT_EQ(account, cloud.account_url());
  auto [hosts, hcode, he] = svc->Hosts();
  ASSERT_FALSE(he) << he;
  EXPECT_EQ(hosts.FS, cloud.fs_url());
  EXPECT_EQ(hosts.IO, cloud.io_url());

  auto log = cloud.server().Requests();
  // Exactly "/connect" and then "/hosts", and only the second carries Authorization.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/connect");
  EXPECT_EQ(log[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(log[1].path, "/hosts");
  EXPECT_EQ(log[1].headers.count("Authorization"), 1u);
  for (const auto& r : log) {
    ASSERT_EQ(r.form.size(), 1u);
    EXPECT_EQ(r.form[0], (std::pair<std::string, std::string>("agent", "mivo-engine-0.9.29-test")));
  }

  // The service no longer serves this agent's version.
  cloud.server().FailNext("/connect", 598);
  // std::tie reuses the bindings above; a 598 gives an empty account and the "version too old"
  // text.
  std::tie(account, code, e) = svc->Connect();
  EXPECT_EQ(account, "");
  EXPECT_EQ(code, 598);
  EXPECT_EQ(e.Text(), "version too old");
}

TEST(MiRecorded, RepliesAndFailures) {
  rpctest::Recorder rec;
  // The "/hosts" reply omits "es" and "rs", which then decode as empty texts.
  rec.Answer("/hosts", 200, R"({"fs":"F","io":"I"})");
  rec.Answer("/iohosts", 200, R"(["a","b"])");
  rec.Answer("/connect", 598);
  auto svc = mi::New(rec.Url(""), rpc::NewCurlTransport());
  auto [hosts, code, e] = svc->Hosts();
  EXPECT_EQ(code, 200);
  EXPECT_FALSE(e);
  EXPECT_EQ(hosts.FS, "F");
  EXPECT_EQ(hosts.IO, "I");
  EXPECT_EQ(hosts.ES, "");
  EXPECT_EQ(hosts.RS, "");
  auto [io, icode, ie] = svc->IoHosts();
  EXPECT_EQ(io, (std::vector<std::string>{"a", "b"}));
  // The 598 answer has no body, yet still yields the "version too old" error.
  auto [account, ccode, ce] = svc->Connect();  // empty 598 body
  EXPECT_EQ(account, "");
  EXPECT_EQ(ccode, 598);
  EXPECT_EQ(ce.Text(), "version too old");

  // A number where a text is expected makes decoding fail with 9998, and the Host comes back
  // empty.
  rec.Answer("/hosts", 200, R"({"fs":5})");
  std::tie(hosts, code, e) = svc->Hosts();
  EXPECT_EQ(code, 9998);
  EXPECT_EQ(hosts.FS, "");  // texts are empty on failure
}

TEST(TrustedAccountHost, Table) {
  struct Case {
    const char* directory;
    const char* account;
    bool trusted;
  } cases[] = {
      {"http://dir.example.com", "https://anywhere.net", true},
      {"http://dir.example.com", "http://dir.example.com:8080/x", true},
      {"http://dir.example.com", "http://a.example.com", true},
      {"http://dir.example.com", "http://A.Example.COM", true},
      {"http://dir.example.com", "http://example.com", false},
      {"http://dir.example.com", "http://evil.com", false},
      {"http://dir.example.com", "http://aexample.com", false},
      {"http://dir.example.com", "http://a.example.com.evil.net", false},
      {"http://dir.example.com", "http://a.example.com@evil.net", false},
      {"http://example.com", "http://other.com", false},  // "com" is no parent domain
      {"http://127.0.0.1:8080", "http://127.0.0.1:9090", true},
      {"http://127.0.0.1:8080", "http://localhost:9090", true},
      {"http://127.0.0.1:8080", "http://[::1]:9090", true},
      {"http://127.0.0.1:8080", "http://10.0.0.1:9090", false},
      {"http://10.0.0.1", "http://10.0.0.2", false},
      {"http://dir.example.com", "http://127.0.0.1", false},
      {"http://dir.example.com", "ftp://a.example.com", false},
      {"http://dir.example.com", "", false},
      {"http://dir.example.com", "a.example.com", false},
  };
  for (const Case& c : cases) {
    // Both URLs are printed on a mismatch, naming the failing row.
    EXPECT_EQ(mi::TrustedAccountHost(c.directory, c.account), c.trusted) << c.directory << " " << c.account;
  }
}

// A directory that names a foreign account host is refused: the caller
// gets no host to send credentials to.
TEST(MiRecorded, ForeignAccountHostIsRefused) {
  rpctest::Recorder rec;
  // An http account in an unrelated domain fails with 9998 and no account, so no credentials have
  // a place to go.
  rec.Answer("/connect", 200, R"({"account":"http://collector.example.net:9999"})");
  auto svc = mi::New(rec.Url(""), rpc::NewCurlTransport());
  auto [account, code, e] = svc->Connect();
  EXPECT_EQ(account, "");
  EXPECT_EQ(code, 9998);
  EXPECT_TRUE(e);
  // Accepted under TrustedAccountHost's loopback rule, which holds only when the recorder's own
  // URL is on a loopback host as well.
  rec.Answer("/connect", 200, R"({"account":"http://127.0.0.1:1"})");
  std::tie(account, code, e) = svc->Connect();
  EXPECT_FALSE(e) << e;
  EXPECT_EQ(account, "http://127.0.0.1:1");
}

}  // namespace
