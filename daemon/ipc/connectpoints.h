// Event subscriptions: the request handler of every daemon connection.
//
// ConnectPoints numbers connections, dispatches requests through its
// ServeMux, owns the subscribe (0x80FF) and end-subscription (0x80FE)
// commands, and fans fired events out to the subscribers' mailboxes without
// ever blocking the firing thread. A subscriber's own connection thread
// becomes its event pump.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/base/io/io.h"
#include "daemon/base/json/json.h"
#include "daemon/ipc/ipc.h"

namespace connectpoints {

constexpr int32_t kSubscribe = 0x80FF;
constexpr int32_t kUnsubscribe = 0x80FE;
// Sent without body before the next event after at least one was dropped.
constexpr int32_t kDropNotice = 0x8FFF;
// The internal log-line event (raw bytes); only for subscribers that give
// the log-access code.
constexpr int32_t kLogEvent = 0x40000000;

// The log-access code used when no setting gives another one.
constexpr const char* kDefaultLogAccessCode = "kemubcrdlsbqgbcnnchcrnbsdhuus";

// A mailbox item. Data is the frame body as written (JSON text, raw bytes);
// null for a frame without body. Shared by all subscribers of one event.
struct Event {
  int32_t EventType = 0;
  std::shared_ptr<const std::string> Data;
};

// Body of 0x80FF: {"evts": mask, "code": log-access code}.
struct LongPollingArgs {
  int32_t EventTypes = 0;
  std::string EventCode;
  static auto WireFields() {
    return std::make_tuple(wire::F("evts", &LongPollingArgs::EventTypes),
                           wire::F("code", &LongPollingArgs::EventCode));
  }
};

// Reply of 0x80FF and body of 0x80FE: {"fd": connection number}.
struct LongPollingFd {
  int64_t Fd = 0;
  static auto WireFields() { return std::make_tuple(wire::F("fd", &LongPollingFd::Fd)); }
};

}  // namespace connectpoints

namespace ipc::connectpoints {

// Default mailbox capacity of New(0).
inline std::atomic<int> MailBoxSize{128};

// One subscriber.
class connection {
 public:
  connection(std::shared_ptr<Conn> conn, int32_t eventTypes, int mailBoxSize);

  int32_t eventTypes() const { return eventTypes_; }
  // Queues the event when the mailbox has room; else drops it, marks the
  // drop notice and returns false. Never waits.
  bool Push(int32_t type, std::shared_ptr<const std::string> data);
  // Closes the connection and ends the pump (any thread).
  void Close();
  // The event pump: writes the drop notice when one is pending, else the
  // next mailbox item, until a write fails, Close, or the subscriber hangs
  // up (a second thread reads the connection and drops what it reads); then
  // closes the connection and logs "cp.Session closed".
  void session();

 private:
  Client client_;
  const int32_t eventTypes_;
  const size_t capacity_;
  std::mutex mu_;  // guards the fields below; taken inside ConnectPoints::mu_
  std::condition_variable cv_;
  std::deque<::connectpoints::Event> events_;
  int32_t errno_ = 0;  // pending notice code
  bool closed_ = false;
};

class ConnectPoints : public Handler {
 public:
  // mailBoxSize 0 means MailBoxSize. Only a subscription whose "code" equals
  // logAccessCode receives log events.
  ConnectPoints(int mailBoxSize, std::string logAccessCode);

  // Registers a command handler (before serving starts).
  void HandleFunc(int32_t code, HandlerFunc fn) { mux_.HandleFunc(code, std::move(fn)); }

  // Numbers the connection: the last number + 1; the first number is the
  // creation time in seconds + 1.
  std::pair<Cookie, err::Error> OnConnect(ResponseWriter& w) override;
  // Forgets the subscriber of that number, if any.
  void OnClose(Cookie cookie, const err::Error& e) override;
  void Process(ResponseWriter& w, const Request& r) override { mux_.Process(w, r); }
  // Closes every subscriber.
  void OnShutdown() override;

  // Ends the subscription of connection `fd` and closes its connection; an
  // unknown number does nothing.
  err::Error Close(int64_t fd);

  // Hands the event to every subscriber whose mask shares a bit with `type`.
  // Never blocks on a subscriber. Callable from any thread.
  void Fire(int32_t type);
  void Fire(int32_t type, const Json::Value& data);
  template <wire::Record T>
  void Fire(int32_t type, const T& rec) { Fire(type, json::Encode(rec)); }
  void FireBytes(int32_t type, std::string bytes);
  // A log line: FireBytes(kLogEvent, line).
  void FireIntern(std::string line) { FireBytes(::connectpoints::kLogEvent, std::move(line)); }
  // Whether a subscriber takes events of `type` now: a caller may leave an
  // event's body unbuilt when none does. Without a lock; an event skipped
  // while a subscription is being made counts as fired before it.
  bool Wanted(int32_t type) const { return (wanted_.load(std::memory_order_acquire) & type) != 0; }

 private:
  void push(int32_t type, std::shared_ptr<const std::string> data);
  // Sets wanted_ from the subscribers' masks; under mu_, after each change
  // of conns_.
  void rewant();
  void handleLongPullEvents(ResponseWriter& w, const Request& r);
  void handleUnsubscribe(ResponseWriter& w, const Request& r);

  ServeMux mux_;
  const size_t mailBoxSize_;
  const std::string logAccessCode_;
  // Guards conns_ and baseFd_. Nothing may log while holding it: the logger
  // fires through this table. A connection's mailbox lock nests inside.
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<connection>> conns_;
  int64_t baseFd_;
  std::atomic<int32_t> wanted_{0};  // the union of conns_' masks
};

// mailBoxSize 0 means MailBoxSize.
std::shared_ptr<ConnectPoints> New(int mailBoxSize,
                                   std::string logAccessCode = ::connectpoints::kDefaultLogAccessCode);

// The byte sink the daemon's logger writes to: each write becomes one log
// event.
class Writer : public io::Writer {
 public:
  explicit Writer(std::shared_ptr<ConnectPoints> cp) : cp_(std::move(cp)) {}
  std::pair<size_t, err::Error> Write(const void* buf, size_t n) override;

 private:
  std::shared_ptr<ConnectPoints> cp_;
};

}  // namespace ipc::connectpoints
