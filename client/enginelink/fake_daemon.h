// Test fixture: an in-process frame server on a Unix socket in a private
// folder, standing in for the daemon (or the updater). Each connection is
// served on its own thread, strictly in order. Replies come from a scripted
// table (code -> reply) that tests change at any time; every request is
// logged. A subscription (code 0x80FF) gets 200 {"fd":n} and then whatever
// the test pushes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace linktest {

struct Reply {
  int32_t status = 200;
  std::string body;
  int delayMs = 0;        // before the reply is written
  bool hangUp = false;    // close the connection instead of replying (after `raw` when set)
  std::string raw;        // when set: these bytes instead of a frame
  int trickleMs = 0;      // when set: the reply goes out one byte at a time, this far apart
};

struct Request {
  int32_t code = 0;
  std::string body;
};

class FakeDaemon {
 public:
  static constexpr std::chrono::seconds kDeadline{10};

  // Listens on `name` in a private folder; Path() is what the client dials.
  explicit FakeDaemon(const std::string& name = "mivo.engine");
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& Dir() const { return dir_; }

  // The reply to a code; codes without one get 200 and no body.
  void Set(int32_t code, Reply r);
  void SetState(int32_t daemonState);
  std::vector<Request> Requests();
  std::vector<int32_t> Codes();
  void ClearRequests();
  // Waits until `n` requests with `code` have arrived.
  bool WaitRequests(int32_t code, size_t n, std::chrono::milliseconds deadline = kDeadline);

  // Event subscribers.
  size_t Subscriptions();  // how many subscriptions ever arrived
  bool WaitSubscriptions(size_t n, std::chrono::milliseconds deadline = kDeadline);
  // To every live subscriber: a frame, or raw bytes.
  void Push(int32_t code, const std::string& body);
  void PushRaw(const std::string& bytes);
  // The same one byte at a time, `everyMs` apart; returns when all went out
  // or no subscriber is left.
  void PushTrickle(const std::string& bytes, int everyMs);
  // Ends every open connection (the daemon's side closes).
  void HangUpAll();
  // Stops listening and ends every connection; the socket file goes.
  void Stop();

  // A frame's bytes.
  static std::string Frame(int32_t code, const std::string& body, int32_t magic = static_cast<int32_t>(0x56789AEF),
                           int32_t len = kAutoLen);
  static constexpr int32_t kAutoLen = INT32_MIN;  // the body's own length

 private:
  void Accept();
  void Serve(int fd);

  std::string dir_, path_;
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int32_t, Reply> table_;
  std::vector<Request> log_;
  std::vector<int> conns_, subscribers_;
  size_t subscriptions_ = 0;
  std::vector<std::thread> servers_;
};

// Polls `cond` until it holds or the deadline passes.
bool Until(std::function<bool()> cond, std::chrono::milliseconds deadline = FakeDaemon::kDeadline);

}  // namespace linktest
