/*
 * Runs one long engine operation on its own thread, then passes the result to a callback that sets
 * the engine's state. Each _Async class wraps one SyncEngine call. AsyncThread owns one method and
 * one callback: Run starts Entry on a new thread, Entry runs the method and then the callback, and
 * the destructor joins the thread. DefaultAsyncCallback either stores the state the engine
 * queries, or picks a fixed state by comparing the result with an expected value.
 */
#include "client/enginelink/async.h"

#include <system_error>

#include "client/enginelink/syncengine.h"

int32_t _AsyncStop::Run() {
  engine->StopUpdater();
  // The updater is stopped in every case; only the daemon's stop decides between kOpOk and
  // kOpFailed.
  return engine->StopDaemon() ? kOpOk : kOpFailed;
}

int32_t _AsyncResume::Run() { return engine->DoResume(); }

int32_t _AsyncSync::Run() { return engine->DoSync(local, remote); }

int32_t _AsyncLogin::Run() { return engine->DoLogin(userName, password, deviceName); }

int32_t _AsyncLogout::Run() { return engine->Logout(); }

std::unique_ptr<DefaultAsyncCallback> DefaultAsyncCallback::Default(SyncEngine* engine) {
  // With stateOnMatch at kStateNone, OnComplete never compares the result, so the 200 passed as
  // expected has no effect.
  return std::make_unique<DefaultAsyncCallback>(engine, 200, kStateNone, kStateNone);
}

std::unique_ptr<DefaultAsyncCallback> DefaultAsyncCallback::Pause(SyncEngine* engine) {
  return std::make_unique<DefaultAsyncCallback>(engine, kOpOk, STATE_PAUSED, kStateNone);
}

void DefaultAsyncCallback::OnComplete(int32_t result) {
  if (stateOnMatch == kStateNone) {
    engine->SetState(engine->QueryState());
  } else if (result == expected) {
    engine->SetState(stateOnMatch);
  } else if (stateOtherwise != kStateNone) {
    engine->SetState(stateOtherwise);
  }
}

AsyncThread::AsyncThread(std::unique_ptr<IAsyncMethod> method, std::unique_ptr<IAsyncCallback> callback)
    : method_(std::move(method)), callback_(std::move(callback)) {}

AsyncThread::~AsyncThread() {
  if (thread_.joinable()) thread_.join();
}

bool AsyncThread::Run() {
  // running_ is set before the thread exists, so IsRunning reports true at once. Entry clears it
  // when it ends, and the catch clears it when the thread cannot be created.
  running_ = true;
  try {
    thread_ = std::thread([this] { Entry(); });
  } catch (const std::system_error&) {
    running_ = false;
    return false;
  }
  return true;
}

void AsyncThread::Entry() {
  if (method_) {
    int32_t r = method_->Run();
    if (callback_) callback_->OnComplete(r);
  }
  running_ = false;
}
