// The host-directory client: the daemon's first contact with the cloud. It
// learns the account host ("/connect", without a bearer token) and, after
// sign-in, the file-system and transfer hosts ("/hosts", with one).
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/base/err/err.h"
#include "daemon/base/json/json.h"
#include "daemon/base/rpc/rpc.h"

namespace mi {

// The agent text every host-directory request sends as the form field
// "agent" ("mivo-engine-0.9.29-<agent name>"). Set by the engine before its
// discovery call; safe to read and set from any thread.
void SetAgent(std::string agent);
std::string Agent();

// The reply of "/hosts": base URLs of the services.
struct Host {
  std::string FS;
  std::string ES;
  std::string RS;
  std::string IO;
  static auto WireFields() {
    return std::make_tuple(wire::F("fs", &Host::FS), wire::F("es", &Host::ES), wire::F("rs", &Host::RS),
                           wire::F("io", &Host::IO));
  }
};

// Keeps no state between requests; safe to share between threads.
struct Service {
  std::string Host;  // base URL of the host directory
  rpc::Client Conn;  // over the transport given to New (the bearer transport)

  // Host + "/connect" through rpc::DefaultClient (never the bearer
  // transport): (account host, code, error). 598 means the agent's version
  // is no longer served ("version too old"). An account host that
  // TrustedAccountHost refuses is logged and fails with 9998: sign-in sends
  // the password and the refresh token there.
  std::tuple<std::string, int, err::Error> Connect() const;
  // Host + "/hosts" through Conn.
  std::tuple<mi::Host, int, err::Error> Hosts() const;
  // Host + "/iohosts" through Conn: a JSON array of texts.
  std::tuple<std::vector<std::string>, int, err::Error> IoHosts() const;
};

// Whether the account host `account` (a base URL) named by the host
// directory at `directory` may receive credentials: an https URL; or an
// http one whose host name is the directory's own, lies under the
// directory's parent domain ("a.example.com" beside "dir.example.com"), or
// is a loopback address beside a loopback directory.
bool TrustedAccountHost(const std::string& directory, const std::string& account);

std::unique_ptr<Service> New(std::string host, std::shared_ptr<rpc::Transport> transport);

}  // namespace mi
