/*
 * Implements the host-directory client: a process-wide agent text, guarded by a mutex, is sent as
 * the "agent" form field on each request. Connect goes through rpc::DefaultClient, while Hosts and
 * IoHosts go through the service's own Conn. The account URL that Connect returns is checked by
 * TrustedAccountHost, which is built from the URL splitter and two host tests in the anonymous
 * namespace; a refused account host becomes an error and is never returned.
 */
#include "daemon/service/mi/mi.h"

#include <cctype>
#include <mutex>

#include "daemon/base/log/log.h"

namespace mi {
namespace {

std::mutex g_mu;
std::string g_agent;  // guarded by g_mu

// Decodes the "account" field of the "/connect" reply.
struct ConnectRet {
  std::string Account;
  static auto WireFields() { return std::make_tuple(wire::F("account", &ConnectRet::Account)); }
};

// The scheme and lower-case host name of a URL ("" when it has none).
struct UrlParts {
  std::string scheme, host;
};

UrlParts Split(const std::string& url) {
  UrlParts p;
  size_t colon = url.find("://");
  if (colon == std::string::npos) return p;
  for (size_t i = 0; i < colon; i++) p.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
  std::string rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    size_t end = rest.find(']');
    p.host = end == std::string::npos ? "" : rest.substr(1, end - 1);
  } else {
    p.host = rest.substr(0, rest.find(':'));
  }
  for (char& c : p.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p;
}

bool Loopback(const std::string& host) {
  // A textual test: any host starting with "127." counts, with no check of the remaining octets.
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// A colon marks an IPv6 host; digits and dots alone mark IPv4. An empty host also passes, since it
// has no character outside the set.
bool IsAddress(const std::string& host) {
  return host.find(':') != std::string::npos ||
         host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

bool TrustedAccountHost(const std::string& directory, const std::string& account) {
  UrlParts dir = Split(directory), acc = Split(account);
  // An unparsable or host-less account is refused before any other rule.
  if (acc.host.empty()) return false;
  if (acc.scheme == "https") return true;
  if (acc.scheme != "http") return false;
  if (acc.host == dir.host) return true;
  if (Loopback(acc.host) && Loopback(dir.host)) return true;
  if (IsAddress(dir.host) || IsAddress(acc.host)) return false;
  // The parent domain must itself have two labels at least: "example.com"
  // may hold its own hosts, "com" may not.
  size_t dot = dir.host.find('.');
  if (dot == std::string::npos) return false;
  std::string parent = dir.host.substr(dot + 1);
  if (parent.find('.') == std::string::npos) return false;
  // The account must end in "." plus the parent: with parent "example.com", "a.example.com"
  // passes, "aexample.com" fails on the missing dot, and "example.com" fails the length test.
  return acc.host.size() > parent.size() + 1 && acc.host.compare(acc.host.size() - parent.size(), parent.size(), parent) == 0 &&
         acc.host[acc.host.size() - parent.size() - 1] == '.';
}

void SetAgent(std::string agent) {
  std::lock_guard lock(g_mu);
  g_agent = std::move(agent);
}

std::string Agent() {
  std::lock_guard lock(g_mu);
  return g_agent;
}

std::unique_ptr<Service> New(std::string host, std::shared_ptr<rpc::Transport> transport) {
  // Service is an aggregate: the host directory URL plus a Client over the given transport.
  return std::make_unique<Service>(Service{std::move(host), rpc::Client(std::move(transport))});
}

std::tuple<std::string, int, err::Error> Service::Connect() const {
  ConnectRet ret;
  // DefaultClient is used here rather than Conn, so no bearer header is added; on failure the
  // account is "" and the call's code is kept.
  auto [code, e] = rpc::DefaultClient().CallWithForm(&ret, Host + "/connect", {{"agent", Agent()}});
  if (e) return {"", code, e};
  if (!TrustedAccountHost(Host, ret.Account)) {
    // Both URLs are logged through StripQuery.
    MLOG << "mi.Connect: account host " << rpc::StripQuery(ret.Account) << " refused: neither https nor beside "
         << rpc::StripQuery(Host);
    return {"", api::EUnexceptedResponse, err::New("account host refused")};
  }
  return {ret.Account, code, nullptr};
}

std::tuple<mi::Host, int, err::Error> Service::Hosts() const {
  mi::Host ret;
  auto [code, e] = Conn.CallWithForm(&ret, Host + "/hosts", {{"agent", Agent()}});
  // On failure a default-constructed Host is returned, so every text is empty rather than partly
  // filled.
  if (e) return {mi::Host{}, code, e};
  return {ret, code, nullptr};
}

std::tuple<std::vector<std::string>, int, err::Error> Service::IoHosts() const {
  std::vector<std::string> ret;
  auto [code, e] = Conn.CallWithForm(&ret, Host + "/iohosts", {{"agent", Agent()}});
  if (e) return {{}, code, e};
  return {ret, code, nullptr};
}

}  // namespace mi
