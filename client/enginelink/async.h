// Operations that take seconds run one at a time on an operation thread;
// a callback sets the final state when one ends.
#pragma once

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

class SyncEngine;

// Results of an operation body.
constexpr int32_t kOpOk = 0;
constexpr int32_t kOpFailed = 3;
// Results of SyncEngine::RunAsync and the starters.
constexpr int32_t kAsyncStarted = 1;
constexpr int32_t kAsyncBusy = 2;
constexpr int32_t kAsyncFailed = 3;

class IAsyncMethod {
 public:
  virtual ~IAsyncMethod() = default;
  // kOpOk or kOpFailed.
  virtual int32_t Run() = 0;
};

class AsyncMethod : public IAsyncMethod {
 public:
  explicit AsyncMethod(SyncEngine* engine) : engine(engine) {}
  SyncEngine* engine;
};

// Stops the updater, then the daemon.
class _AsyncStop : public AsyncMethod {
 public:
  using AsyncMethod::AsyncMethod;
  int32_t Run() override;
};
// Starts the daemon again after a pause.
class _AsyncResume : public AsyncMethod {
 public:
  using AsyncMethod::AsyncMethod;
  int32_t Run() override;
};
class _AsyncSync : public AsyncMethod {
 public:
  _AsyncSync(SyncEngine* engine, wxString local, wxString remote)
      : AsyncMethod(engine), local(std::move(local)), remote(std::move(remote)) {}
  int32_t Run() override;
  wxString local, remote;
};
class _AsyncLogin : public AsyncMethod {
 public:
  _AsyncLogin(SyncEngine* engine, wxString userName, wxString password, wxString deviceName)
      : AsyncMethod(engine),
        userName(std::move(userName)),
        password(std::move(password)),
        deviceName(std::move(deviceName)) {}
  int32_t Run() override;
  wxString userName, password, deviceName;
};
class _AsyncLogout : public AsyncMethod {
 public:
  using AsyncMethod::AsyncMethod;
  int32_t Run() override;
};

class IAsyncCallback {
 public:
  virtual ~IAsyncCallback() = default;
  virtual void OnComplete(int32_t result) = 0;
};

// Sentinel of the callbacks: "store the daemon's state as queried".
constexpr int32_t kStateNone = -1001;

class DefaultAsyncCallback : public IAsyncCallback {
 public:
  DefaultAsyncCallback(SyncEngine* engine, int32_t expected, int32_t stateOnMatch, int32_t stateOtherwise)
      : engine(engine), expected(expected), stateOnMatch(stateOnMatch), stateOtherwise(stateOtherwise) {}
  // Whatever the result, the daemon's state as queried.
  static std::unique_ptr<DefaultAsyncCallback> Default(SyncEngine* engine);
  // A successful stop pauses; a failed one leaves the state alone.
  static std::unique_ptr<DefaultAsyncCallback> Pause(SyncEngine* engine);
  void OnComplete(int32_t result) override;

  SyncEngine* engine;
  int32_t expected, stateOnMatch, stateOtherwise;
};

// One operation thread: runs the method, then the callback. The destructor
// waits for the thread to end (operations end by themselves: every wait in
// them is bounded).
class AsyncThread {
 public:
  AsyncThread(std::unique_ptr<IAsyncMethod> method, std::unique_ptr<IAsyncCallback> callback);
  ~AsyncThread();
  AsyncThread(const AsyncThread&) = delete;
  AsyncThread& operator=(const AsyncThread&) = delete;

  // Starts the thread; false when it cannot be created.
  bool Run();
  bool IsRunning() const { return running_; }
  // The thread's body.
  void Entry();

 private:
  std::unique_ptr<IAsyncMethod> method_;
  std::unique_ptr<IAsyncCallback> callback_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};
