#include "daemon/rfswatcher/cycle.h"

#include <errno.h>

#include <chrono>

#include "daemon/base/cc/cc.h"
#include "daemon/base/log/log.h"
#include "daemon/onexit/onexit.h"

namespace rfswatcher {

CycleWatcher::~CycleWatcher() {
  Close();
  joinOld();
}

void CycleWatcher::joinOld() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

err::Error CycleWatcher::Open(int64_t interval, Callback cb, int nonblock) {
  std::lock_guard lk(mu_);
  if (done_) return cc::Errno(EEXIST);
  // The thread of an earlier Open has had its signal; it ends once its
  // callback returns.
  joinOld();
  if (thread_.joinable()) thread_.detach();  // Open from that thread's own callback
  auto done = std::make_shared<Done>();
  done->cap = nonblock > 0 ? nonblock : 0;
  done_ = done;
  thread_ = std::thread([done = std::move(done), interval, cb = std::move(cb)]() mutable {
    onexit::Run([&] { monitor(std::move(done), interval, std::move(cb)); });
  });
  return nullptr;
}

err::Error CycleWatcher::Close() {
  std::shared_ptr<Done> done;
  bool self = false;
  {
    std::lock_guard lk(mu_);
    if (!done_) return nullptr;
    MLOG << "CycleWatcher terminating ...";
    done = std::move(done_);
    self = thread_.get_id() == std::this_thread::get_id();
  }
  // The wait happens without mu_: the callback may be calling Close itself.
  {
    std::unique_lock dl(done->mu);
    done->pending++;
    done->cv.notify_all();
    // Without room the sender waits until the monitor has taken the signal,
    // unless the sender is the monitor itself (Close from the callback).
    if (done->pending > done->cap && !self) {
      done->cv.wait(dl, [&] { return done->pending <= done->cap; });
    }
  }
  MLOG << "CycleWatcher terminated!";
  return nullptr;
}

void CycleWatcher::monitor(std::shared_ptr<Done> done, int64_t interval, Callback cb) {
  for (;;) {
    {
      std::unique_lock dl(done->mu);
      if (done->cv.wait_for(dl, std::chrono::nanoseconds(interval > 0 ? interval : 0),
                            [&] { return done->pending > 0; })) {
        done->pending--;
        done->cv.notify_all();
        return;
      }
    }
    if (cb) cb();
  }
}

std::pair<std::unique_ptr<CycleWatcher>, err::Error> OpenCycleWatcher(int64_t interval, Callback cb,
                                                                      int nonblock) {
  auto w = std::make_unique<CycleWatcher>();
  if (err::Error e = w->Open(interval, std::move(cb), nonblock)) return {nullptr, e};
  return {std::move(w), nullptr};
}

}  // namespace rfswatcher
