// The client's synchronous connection to the daemon's socket, used by the
// event channel. Diagnostics of this layer go to standard output only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace ipc {
// The client's own ipc types live in an inline namespace so that they never
// clash with the daemon's ipc types in a binary that links both.
inline namespace client {

// What every pipe operation fills in. code 0 and an empty message: no error.
struct PipeError {
  enum : int32_t {
    kNone = 0,
    kSetup = 3,        // the socket cannot be created, opened or checked
    kNotOpen = 4,      // no open connection
    kInvalidParam = 5, // null buffer, count 0 or above the frame cap
    kBusy = 6,         // the daemon's backlog is full
    kTransfer = 7,     // a read or write failed
    kWait = 8,         // the socket does not exist or nobody listens
  };
  std::string message;
  int32_t code = 0;
};

// Called after a pipe has reconnected by itself.
class IRedialEvent {
 public:
  virtual ~IRedialEvent() = default;
  virtual void OnRedial() = 0;
};

class NamedPipe {
 public:
  // The daemon's socket name (placed in the runtime folder, see common/).
  NamedPipe();
  explicit NamedPipe(std::string name) : name(std::move(name)) {}
  virtual ~NamedPipe() = default;
  // Exactly `count` bytes, or 0 on failure.
  virtual size_t Read(void* buf, size_t count, PipeError& err) = 0;
  virtual size_t Write(const void* buf, size_t count, PipeError& err) = 0;
  virtual bool Connect(PipeError& err) = 0;
  virtual bool Close(PipeError& err) = 0;
  // The server side; the client never listens.
  virtual bool Listen(PipeError& err) = 0;
  virtual bool IsConnected() = 0;

  std::string name;
};

// A blocking Unix stream connection to the daemon. Reads and writes loop
// until the whole count moved. With autoRedial, a transfer that finds the
// connection closed by the daemon reconnects once, tells the redial handler
// and repeats the transfer once; transfers made by the redial handler itself
// never redial again (they fail instead), so a daemon that keeps hanging up
// cannot make redials nest.
//
// Cancel() may be called from any thread: it shuts the connection down (a
// blocked read returns) and refuses every later Connect; the owning thread
// then closes the descriptor. fdLock_ guards the descriptor's value against
// that one cross-thread call.
class SyncNamedPipe : public NamedPipe {
 public:
  SyncNamedPipe() = default;
  explicit SyncNamedPipe(std::string name) : NamedPipe(std::move(name)) {}
  ~SyncNamedPipe() override;
  SyncNamedPipe(const SyncNamedPipe&) = delete;
  SyncNamedPipe& operator=(const SyncNamedPipe&) = delete;

  size_t Read(void* buf, size_t count, PipeError& err) override;
  // The rest of a frame begun on this connection: exactly `count` bytes
  // within `waitMs`, never redialled (the bytes cannot come from another
  // connection). A failure, the time running out included, closes the
  // connection like a failed Read.
  size_t ReadWithin(void* buf, size_t count, int waitMs, PipeError& err);
  size_t Write(const void* buf, size_t count, PipeError& err) override;
  bool Connect(PipeError& err) override;
  bool Close(PipeError& err) override;
  bool Listen(PipeError& err) override;
  bool IsConnected() override { return connected_; }

  void Cancel();

  bool autoRedial = false;
  IRedialEvent* redialHandler = nullptr;  // not owned

 private:
  template <typename Op>
  size_t Transfer(Op op, size_t count, const char* what, PipeError& err);
  void CloseFd();
  // An open connection, a buffer and a count within the frame cap; else
  // false with the error filled.
  bool CanTransfer(const void* buf, size_t count, const char* notOpen, PipeError& err);

  std::mutex fdLock_;
  int fd_ = -1;
  std::atomic<bool> connected_{false};
  std::atomic<bool> cancelled_{false};
  bool redialing_ = false;  // while the redial handler runs (owning thread only)
};

// The system's text for an error number ("" when it has none).
std::string GetLastErrorText(int err);

}  // namespace client
}  // namespace ipc
