/*
 * Runs a scripted frame server for tests. The constructor binds a Unix socket in a fresh temporary
 * folder and starts an acceptor thread, which gives each connection its own Serve thread. Serve
 * reads one frame at a time and logs it under mu_. It then picks a reply from table_ (a
 * subscription instead gets its own descriptor back) and writes it, optionally delayed, trickled
 * or followed by a hang-up. mu_ guards the table, the log, both descriptor lists and the counter,
 * and cv_ wakes the Wait methods on each logged request and each new subscription.
 */
#include "client/enginelink/fake_daemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/common.h"

namespace linktest {

// cond is checked before the clock, so a condition that already holds returns true even with a
// zero deadline; otherwise it is polled every 5 ms until the first check after the deadline.
bool Until(std::function<bool()> cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The header length is the body's size unless len is given, which lets a test send a header that
// disagrees with its body; for example Frame(1, "abc") carries length 3.
std::string FakeDaemon::Frame(int32_t code, const std::string& body, int32_t magic, int32_t len) {
  unsigned char h[common::kHeaderSize];
  common::EncodeHeader({magic, code, len == kAutoLen ? static_cast<int32_t>(body.size()) : len}, h);
  return std::string(reinterpret_cast<char*>(h), sizeof h) + body;
}

FakeDaemon::FakeDaemon(const std::string& name) {
  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array.
  char t[] = "/tmp/mivo-link.XXXXXX";
  if (!::mkdtemp(t)) throw std::runtime_error("mkdtemp failed");
  dir_ = t;
  path_ = dir_ + "/" + name;
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed sockaddr_un keeps its last byte as the terminator, so a path that is too long is
  // cut short.
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
    throw std::runtime_error("fake daemon: cannot listen on " + path_);
  // Started last, once the socket listens, so Accept never runs on a listen_ that failed.
  acceptor_ = std::thread([this] { Accept(); });
}

FakeDaemon::~FakeDaemon() {
  // Stop joins every thread that uses this object before the folder goes; the error_code overload
  // keeps a failed removal from throwing out of the destructor.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeDaemon::Stop() {
  // exchange lets only the first call proceed, so the destructor's call after an explicit Stop
  // returns here.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_, SHUT_RDWR);
  // Shutting down the listening socket makes the blocked accept4 fail, so the acceptor returns and
  // is joined before listen_ is closed.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_);
  ::unlink(path_.c_str());
  // Each shutdown makes that connection's next read fail, so its Serve thread leaves its loop.
  HangUpAll();
  // The threads are moved out under the lock and joined without it, since each Serve takes mu_ on
  // its way out.
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> g(mu_);
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
}

void FakeDaemon::Accept() {
  for (;;) {
    // Any error other than EINTR, including the one Stop's shutdown causes, ends the acceptor.
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A connection accepted while Stop runs is closed at once instead of getting a thread that
    // Stop would never join.
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeDaemon::Serve(int fd) {
  for (;;) {
    int32_t code = 0;
    std::string body;
    // A read error or the peer closing ends the loop; the descriptor is then dropped from both
    // lists and closed.
    if (common::ReadFrame(fd, &code, &body) != 0) break;
    Reply r;
    {
      std::lock_guard<std::mutex> g(mu_);
      log_.push_back({code, body});
      // A subscription always gets 200 with its descriptor number as the body, whatever table_
      // holds; a code with no entry gets a default Reply, 200 and no body.
      if (code == 0x80FF) {
        r.body = "{\"fd\":" + std::to_string(fd) + "}";
      } else if (auto it = table_.find(code); it != table_.end()) {
        r = it->second;
      }
    }
    // Waiters are woken for each logged request, before its reply goes out.
    cv_.notify_all();
    if (r.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
    // With hangUp and no raw bytes nothing is written and the connection is served no more; with
    // raw bytes they are sent first and the shutdown follows below.
    if (r.hangUp && r.raw.empty()) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
    std::string out = r.raw.empty() ? Frame(r.status, r.body) : r.raw;
    // Trickled bytes are written without mu_, so a push may land between them; a failed byte ends
    // the connection, and the hang-up and subscription steps below are skipped.
    if (r.trickleMs) {
      bool sent = true;
      for (size_t i = 0; sent && i < out.size(); ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(r.trickleMs));
        sent = common::WriteAll(fd, &out[i], 1) == 0;
      }
      if (sent) continue;
      break;
    }
    std::lock_guard<std::mutex> g(mu_);  // pushes to a subscriber never interleave with this
    common::WriteAll(fd, out.data(), out.size());
    if (r.hangUp) {
      ::shutdown(fd, SHUT_RDWR);
      continue;  // the next read ends the connection
    }
    // The subscriber is added only after its 200 was written, under the same lock, so no push can
    // reach it before that reply.
    if (code == 0x80FF) {
      subscribers_.push_back(fd);
      ++subscriptions_;
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  // The descriptor leaves both lists under mu_ before it is closed, so no push or HangUpAll
  // touches it afterwards.
  std::erase(subscribers_, fd);
  std::erase(conns_, fd);
  ::close(fd);
}

void FakeDaemon::Set(int32_t code, Reply r) {
  std::lock_guard<std::mutex> g(mu_);
  table_[code] = std::move(r);
}

void FakeDaemon::SetState(int32_t daemonState) {
  // For example SetState(2) makes this code answer 200 {"state":2}.
  Set(0x1003, Reply{200, "{\"state\":" + std::to_string(daemonState) + "}"});
}

std::vector<Request> FakeDaemon::Requests() {
  std::lock_guard<std::mutex> g(mu_);
  // Returns a copy, so the caller reads it while servers keep logging.
  return log_;
}

std::vector<int32_t> FakeDaemon::Codes() {
  std::vector<int32_t> out;
  for (const auto& r : Requests()) out.push_back(r.code);
  return out;
}

void FakeDaemon::ClearRequests() {
  std::lock_guard<std::mutex> g(mu_);
  // Only the log is cleared; the reply table and the subscription count stay.
  log_.clear();
}

bool FakeDaemon::WaitRequests(int32_t code, size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, deadline, [&] {
    size_t k = 0;
    // The whole log is recounted at each wakeup; after ClearRequests only later requests count.
    for (const auto& r : log_) k += r.code == code;
    return k >= n;
  });
}

size_t FakeDaemon::Subscriptions() {
  std::lock_guard<std::mutex> g(mu_);
  // Counts every subscription ever made; it never falls when a subscriber disconnects.
  return subscriptions_;
}

bool FakeDaemon::WaitSubscriptions(size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, deadline, [&] { return subscriptions_ >= n; });
}

void FakeDaemon::Push(int32_t code, const std::string& body) { PushRaw(Frame(code, body)); }

void FakeDaemon::PushRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  // Holding mu_ keeps each push whole against replies on the same descriptor; a failed write to
  // one subscriber is ignored and the rest still get the bytes.
  for (int fd : subscribers_) common::WriteAll(fd, bytes.data(), bytes.size());
}

void FakeDaemon::PushTrickle(const std::string& bytes, int everyMs) {
  std::vector<int> to;  // only the subscribers of now: a later one never gets half a frame
  {
    std::lock_guard<std::mutex> g(mu_);
    to = subscribers_;
  }
  for (size_t i = 0; i < bytes.size() && !to.empty(); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    std::lock_guard<std::mutex> g(mu_);
    // Each byte retakes the lock; a descriptor drops out once it is no longer subscribed or a
    // write to it fails, and the loop ends when none is left.
    std::erase_if(to, [&](int fd) {
      return std::find(subscribers_.begin(), subscribers_.end(), fd) == subscribers_.end() ||
             common::WriteAll(fd, &bytes[i], 1) != 0;
    });
  }
}

void FakeDaemon::HangUpAll() {
  std::lock_guard<std::mutex> g(mu_);
  // Only shuts down; each Serve thread then fails its read and closes its own descriptor.
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace linktest
