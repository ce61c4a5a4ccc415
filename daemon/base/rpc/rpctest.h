// Test support: a recording HTTP server on an ephemeral loopback port. It
// answers each path as programmed (404 with an empty body otherwise) and
// records every request, so tests can check what a client sent.
//
//   rpctest::Recorder rec;
//   rec.Answer("/oauth2/token", 200, R"({"access_token":"A"})");
//   ... client posts to rec.Url("/oauth2/token") ...
//   auto seen = rec.Requests();   // method, path, headers, body, form
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/base/rpc/rpc.h"

namespace rpctest {

struct Seen {
  std::string method;
  std::string path;
  rpc::Headers headers;
  std::string body;
  rpc::Form form;  // the body decoded when it is URL-encoded

  std::string Header(std::string_view name) const { return rpc::HeaderValue(headers, name); }
  bool HasHeader(std::string_view name) const {
    bool found = false;
    rpc::HeaderValue(headers, name, &found);
    return found;
  }
  // The first value of a form key ("" when absent).
  std::string Form(std::string_view key) const;
};

class Recorder {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Starts serving; fails the current test when it cannot.
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::string Url(const std::string& path) const;

  // Answers requests to exactly `path` (the query not counted).
  void Answer(const std::string& path, int status, std::string body = "",
              std::string content_type = "application/json");
  void Handle(const std::string& path, Handler h);
  // Answers requests whose path starts with `prefix` and that have no
  // exact answer (the longest prefix wins).
  void HandlePrefix(const std::string& prefix, Handler h);

  std::vector<Seen> Requests() const;
  void Clear();

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);

  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, Handler> prefixes_;
  std::vector<Seen> seen_;
};

}  // namespace rpctest
