/*
 * Runs a devcloud server in a fresh temporary folder and creates and signs in the demo user,
 * throwing on any failure. Restart brings the server back on the same port and data folder.
 */
#include "testing/devcloud.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace mivotest {

DevCloud::DevCloud() : DevCloud(devcloud::Options{}) {}

DevCloud::DevCloud(devcloud::Options options) : options_(std::move(options)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "devcloud-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("devcloud fixture: mkdtemp failed");
  dir_ = tmpl;
  options_.data_dir = dir_;
  // With port 0 the server takes a free port, which Restart then reuses.
  options_.port = 0;
  Start();
  if (err::Error e = server_->AddUser(kUser, kPassword)) {
    throw std::runtime_error("devcloud fixture: " + e.Text());
  }
  auto [tokens, e] = server_->SignIn(kUser, kPassword);
  if (e) throw std::runtime_error("devcloud fixture: " + e.Text());
  tokens_ = tokens;
}

DevCloud::~DevCloud() {
  // The server is destroyed before its data folder is removed, and errors from the removal are
  // ignored.
  server_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void DevCloud::Start() {
  server_ = std::make_unique<devcloud::Server>(options_);
  if (err::Error e = server_->Start()) throw std::runtime_error("devcloud fixture: " + e.Text());
}

void DevCloud::Restart() {
  int port = server_->Port();
  server_.reset();
  options_.port = port;
  Start();
}

}  // namespace mivotest
