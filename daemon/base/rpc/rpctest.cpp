/*
 * Implements the recording test server. The constructor binds an ephemeral loopback port, runs the
 * listener on its own thread and waits up to 10 s for it to start. Every GET and POST then goes
 * through Serve. Serve stores a Seen copy of the request under the mutex and picks a handler: the
 * exact path first, else the longest matching prefix. It runs that handler after releasing the
 * lock. Requests and Clear work on the same mutex-guarded list.
 */
#include "daemon/base/rpc/rpctest.h"

#include <gtest/gtest.h>

#include <chrono>

namespace rpctest {
namespace {

// Decodes form encoding: '+' becomes a space and "%41" becomes 'A'. A '%' without two characters
// after it is kept as written, so "a%4" stays "a%4".
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and then at the first '='. A pair without '=' gets an empty value, so "a=1&b"
// yields (a,1),(b,""). Duplicate keys keep their order, and an empty body yields an empty form.
rpc::Form ParseForm(std::string_view body) {
  rpc::Form f;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    size_t eq = pair.find('=');
    f.emplace_back(Unescape(pair.substr(0, eq)), eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return f;
}

}  // namespace

// Scans in order, so the first of several duplicate keys wins.
std::string Seen::Form(std::string_view key) const {
  for (const auto& [k, v] : form)
    if (k == key) return v;
  return "";
}

Recorder::Recorder() {
  // Both patterns match every path, so each GET or POST is recorded, even when no handler is set.
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  svr_.Post(".*", serve);
  svr_.Get(".*", serve);
  // On failure the port is not positive. The expectation fails the test, but construction goes on.
  port_ = svr_.bind_to_any_port("127.0.0.1");
  EXPECT_GT(port_, 0);
  // listen_after_bind blocks until stop, so it needs a thread of its own.
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  // Spins until the server runs, so a client may use Url right after construction.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!svr_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(svr_.is_running());
}

Recorder::~Recorder() {
  // stop makes listen_after_bind return; without it the join would hang.
  svr_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string Recorder::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void Recorder::Answer(const std::string& path, int status, std::string body, std::string content_type) {
  // Captures by value so the handler outlives the arguments. An empty body leaves the response
  // without content.
  Handle(path, [status, body, content_type](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, content_type);
  });
}

void Recorder::Handle(const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  // Replaces any earlier handler for the same path.
  handlers_[path] = std::move(h);
}

void Recorder::HandlePrefix(const std::string& prefix, Handler h) {
  std::lock_guard lock(mu_);
  prefixes_[prefix] = std::move(h);
}

std::vector<Seen> Recorder::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can inspect it while the server keeps recording.
  return seen_;
}

void Recorder::Clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

void Recorder::Serve(const httplib::Request& req, httplib::Response& res) {
  Seen s;
  s.method = req.method;
  s.path = req.path;
  for (const auto& [k, v] : req.headers) s.headers.emplace_back(k, v);
  s.body = req.body;
  // Only an exact content type is decoded; with a charset parameter added, the form stays empty.
  if (req.get_header_value("Content-Type") == "application/x-www-form-urlencoded") s.form = ParseForm(req.body);
  Handler h;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    auto it = handlers_.find(req.path);
    if (it != handlers_.end()) {
      h = it->second;
    } else {
      size_t best = 0;
      for (const auto& [prefix, ph] : prefixes_) {
        // With prefixes "/a" and "/a/b", the path "/a/b/c" picks "/a/b" (size 4 ≥ 2). An empty
        // prefix matches every path.
        if (req.path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
          best = prefix.size();
          h = ph;
        }
      }
    }
  }
  // Runs outside the lock, so a handler may call Handle or Requests without deadlocking.
  if (h) {
    h(req, res);
  } else {
    res.status = 404;
  }
}

}  // namespace rpctest
