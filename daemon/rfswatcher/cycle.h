// The remote poll: a thread that calls a callback once per interval until it
// is closed.
//
// The interval is measured afresh after every callback, so callbacks never
// overlap; they run on the watcher's own thread, one at a time. Close sends
// one signal on the watcher's signal queue: a signal that arrives while the
// callback runs ends the thread when the callback returns.
//
// Locks: mu_ guards the open state and the current queue; a queue's own
// mutex guards its signals. The callback runs with neither held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "daemon/base/err/err.h"

namespace rfswatcher {

using Callback = std::function<void()>;

class CycleWatcher {
 public:
  CycleWatcher() = default;
  // Closes and waits for the monitor thread.
  ~CycleWatcher();
  CycleWatcher(const CycleWatcher&) = delete;
  CycleWatcher& operator=(const CycleWatcher&) = delete;

  // Starts the monitor thread: every `interval` ns it calls `cb`. The signal
  // queue has room for `nonblock` signals. Fails with the platform's
  // already-exists error while the watcher is open.
  err::Error Open(int64_t interval, Callback cb, int nonblock);
  // Ends the monitor. With nonblock 0 it waits until the monitor has taken
  // the signal; with room in the queue it returns at once. A closed watcher
  // does nothing. Always succeeds. May be called from the callback.
  err::Error Close();

 private:
  // The signal queue: a bounded count of pending signals.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    int cap = 0;
    int pending = 0;
  };
  static void monitor(std::shared_ptr<Done> done, int64_t interval, Callback cb);
  void joinOld();

  std::mutex mu_;
  std::shared_ptr<Done> done_;  // null while closed
  std::thread thread_;
};

// A new watcher, opened.
std::pair<std::unique_ptr<CycleWatcher>, err::Error> OpenCycleWatcher(int64_t interval, Callback cb,
                                                                      int nonblock);

}  // namespace rfswatcher
