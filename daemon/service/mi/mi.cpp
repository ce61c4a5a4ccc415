#include "daemon/service/mi/mi.h"

#include <mutex>

namespace mi {
namespace {

std::mutex g_mu;
std::string g_agent;  // guarded by g_mu

struct ConnectRet {
  std::string Account;
  static auto JsonFields() { return std::make_tuple(json::F("account", &ConnectRet::Account)); }
};

}  // namespace

void SetAgent(std::string agent) {
  std::lock_guard lock(g_mu);
  g_agent = std::move(agent);
}

std::string Agent() {
  std::lock_guard lock(g_mu);
  return g_agent;
}

std::unique_ptr<Service> New(std::string host, std::shared_ptr<rpc::Transport> transport) {
  return std::make_unique<Service>(Service{std::move(host), rpc::Client(std::move(transport))});
}

std::tuple<std::string, int, err::Error> Service::Connect() const {
  ConnectRet ret;
  auto [code, e] = rpc::DefaultClient().CallWithForm(&ret, Host + "/connect", {{"agent", Agent()}});
  if (e) return {"", code, e};
  return {ret.Account, code, nullptr};
}

std::tuple<mi::Host, int, err::Error> Service::Hosts() const {
  mi::Host ret;
  auto [code, e] = Conn.CallWithForm(&ret, Host + "/hosts", {{"agent", Agent()}});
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
