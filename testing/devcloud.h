// Test fixture: a devcloud running in-process with a signed-in demo user.
//
//   mivotest::DevCloud cloud;                 // starts; throws on failure
//   fs::New(cloud.fs_url(), ...)              // service base URLs
//   "Authorization: Bearer " + cloud.access_token()
//   cloud.server().PutFile(cloud.user(), "/a.txt", "hello");  // second device
//   cloud.server().FailNext("/io/chan/", 701);                // faults
//
// Each fixture has its own temporary data folder (removed by the
// destructor) and its own port on 127.0.0.1. The demo user "demo" with the
// password "demo-password" exists and is signed in: access_token() and
// refresh_token() are valid (the access token never expires unless options
// say otherwise). Restart() stops and starts the server on the same port and
// data folder, for tests of state kept across restarts.
//
// The control API (second device, request log, faults, page size, token
// lifetime, clock) is devcloud::Server's; see devcloud/server.h.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "devcloud/server.h"

namespace mivotest {

class DevCloud {
 public:
  static constexpr const char* kUser = "demo";
  static constexpr const char* kPassword = "demo-password";

  DevCloud();
  // With options (data_dir and port are the fixture's own).
  explicit DevCloud(devcloud::Options options);
  ~DevCloud();
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  devcloud::Server& server() { return *server_; }

  // Host directory base (what the daemon's host option names), and the
  // bases that /connect and /hosts hand out.
  std::string host_url() const { return server_->BaseUrl(); }
  std::string account_url() const { return server_->AccountUrl(); }
  std::string fs_url() const { return server_->FsUrl(); }
  std::string io_url() const { return server_->IoUrl(); }
  int port() const { return server_->Port(); }

  std::string user() const { return kUser; }
  std::string password() const { return kPassword; }
  const std::string& access_token() const { return tokens_.access_token; }
  const std::string& refresh_token() const { return tokens_.refresh_token; }
  // The id of the demo user's root folder.
  std::string root_id() const { return server_->RootId(kUser); }
  const std::filesystem::path& data_dir() const { return dir_; }

  // Stops and starts again on the same port and data folder. Tokens stay valid.
  void Restart();

 private:
  void Start();

  devcloud::Options options_;
  std::filesystem::path dir_;
  std::unique_ptr<devcloud::Server> server_;
  devcloud::Tokens tokens_;
};

}  // namespace mivotest
