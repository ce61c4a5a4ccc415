// The event channel: a long-lived subscription on the daemon's socket whose
// frames are turned into calls on a cp::ISyncEventHandler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/enginelink/pipe.h"
#include "common/api_se.h"

namespace api::se {
inline namespace client {

// A finish, move or delete record's code when the entry was done.
constexpr uint32_t kCodeDone = 2;

}  // namespace client
}  // namespace api::se

namespace cp {
inline namespace client {

// The subscription command.
constexpr int32_t kSubscribe = 0x80FF;

class IEventHandler {
 public:
  virtual ~IEventHandler() = default;
  // body: the frame's body as text, or null when it had none.
  virtual void OnEvent(int32_t type, const char* body) = 0;
};

// Records are passed by reference and live only for the call.
class ISyncEventHandler {
 public:
  virtual ~ISyncEventHandler() = default;
  virtual void OnStartSync() = 0;
  virtual void OnFinishSync() = 0;
  virtual void OnStartSyncFile(const api::se::StartSyncFileEvent& e) = 0;
  virtual void OnFinishSyncFile(const api::se::FinishSyncFileEvent& e) = 0;
  virtual void OnMkdir(const api::se::MkdirEvent& e) = 0;
  virtual void OnMove(const api::se::MoveEvent& e) = 0;
  virtual void OnDelete(const api::se::DeleteEvent& e) = 0;
  virtual void OnState(int32_t state) = 0;
};

// Does nothing for every event.
class DefaultSyncEventHandler : public ISyncEventHandler {
 public:
  void OnStartSync() override {}
  void OnFinishSync() override {}
  void OnStartSyncFile(const api::se::StartSyncFileEvent&) override {}
  void OnFinishSyncFile(const api::se::FinishSyncFileEvent&) override {}
  void OnMkdir(const api::se::MkdirEvent&) override {}
  void OnMove(const api::se::MoveEvent&) override {}
  void OnDelete(const api::se::DeleteEvent&) override {}
  void OnState(int32_t) override {}
};

// Turns frames into handler calls by type. Other types are printed: the
// type, and the body when it is short, else its length and a head of it; at
// most kShownBurst lines at once and one a second after that (the lines
// left out are counted in the next one).
class SyncEventDispatcher : public IEventHandler {
 public:
  static constexpr size_t kShownHead = 64;
  static constexpr int kShownBurst = 10;

  explicit SyncEventDispatcher(ISyncEventHandler* target) : target(target) {}
  void OnEvent(int32_t type, const char* body) override;

  ISyncEventHandler* target;  // not owned

 private:
  void SayUninterested(int32_t type, const char* body);

  double lines_ = kShownBurst;  // lines that may be printed now
  std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
  uint64_t leftOut_ = 0;
};

// Parsers of event bodies: false (and the record left empty) when the text
// is not JSON or a member is missing or of another kind (the records and
// their keys: common/api_se.h, read under wire::kEventRules).
bool ParseEvent(const char* body, api::se::StartSyncFileEvent* e);
bool ParseEvent(const char* body, api::se::FinishSyncFileEvent* e);
bool ParseEvent(const char* body, api::se::MkdirEvent* e);
bool ParseEvent(const char* body, api::se::MoveEvent* e);
bool ParseEvent(const char* body, api::se::DeleteEvent* e);
// The "state" member, or -1 when missing or not an integral value.
int32_t ParseStateEvent(const char* body);

// The subscriber: one pipe at a time, replaced by each Connect.
class Client : public ipc::IRedialEvent {
 public:
  // `socketName` as for common::SocketPath; the daemon's by default.
  explicit Client(std::string socketName = "");
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A new pipe, connected and subscribed to every event.
  bool Connect();
  // Sends the subscription {"evts":mask} (no line end) on the current pipe.
  bool Subscribe();
  void OnRedial() override;
  // Reads frames and hands them to `handler` until the connection fails or
  // a frame breaks the rules; always returns false then. A frame whose body
  // does not follow its header within frameWaitMs, or whose connection is
  // lost in its middle, is dropped: the client connects and subscribes
  // afresh and goes on reading.
  bool ReadEvents(IEventHandler* handler);
  // From any thread: ends a blocked ReadEvents and refuses later Connects.
  void Cancel();

  int32_t mask = 0;
  int frameWaitMs = 3500;

 private:
  // Connects the current pipe again and subscribes on it.
  bool Redial();

  std::string socketName_;
  std::mutex pipeLock_;  // guards pipe_'s pointer against Cancel()
  std::unique_ptr<ipc::SyncNamedPipe> pipe_;
  bool cancelled_ = false;  // guarded by pipeLock_
  std::string body_;        // reused for every frame
};

}  // namespace client
}  // namespace cp
