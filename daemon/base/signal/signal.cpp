#include "daemon/base/signal/signal.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

namespace base::signal {
namespace {

// An unbuffered queue of signal numbers: Put returns only after a Take has
// taken its value.
class Queue {
 public:
  void Put(int v) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !full_; });
    full_ = true;
    value_ = v;
    uint64_t ticket = ++puts_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return takes_ >= ticket; });
  }

  int Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return full_; });
    full_ = false;
    ++takes_;
    cv_.notify_all();
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
  int value_ = 0;
  uint64_t puts_ = 0, takes_ = 0;
};

// Never destroyed: the signal thread uses it until the process ends.
Queue& Incoming() {
  static Queue* q = new Queue;
  return *q;
}

sigset_t Handled() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void Pump() {
  sigset_t set = Handled();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) == 0) Incoming().Put(sig);
  }
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set = Handled();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Lives as long as the process; it touches only the never-destroyed queue.
    std::thread(Pump).detach();
  });
}

std::string Text(int sig) { return sig == kInterrupt ? "SIGINT: interrupt" : "UnixSignal"; }

void WaitForInterrupt() {
  for (;;) {
    int sig = Incoming().Take();
    std::printf("\nEvent: %s\n", Text(sig).c_str());
    std::fflush(stdout);
    if (sig == kInterrupt || sig == kKill || sig == kTerminate) return;
  }
}

void Put(int sig) { Incoming().Put(sig); }

void Sigint() { Put(kInterrupt); }

}  // namespace base::signal
