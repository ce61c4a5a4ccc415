// The task registry (running transfers by entry id) and the worker pool of
// one syncer.
//
// Lock order where locks nest: the base table's mutex, then a queue's mutex,
// then the registry's mutex. The pool's own mutex guards only its task queue
// and is never held while a task runs or another lock is taken.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/onexit/onexit.h"
#include "daemon/zse/zse.h"

namespace zse {

// At most one registered transfer per entry id.
class Tasks {
 public:
  // Registers `t` under `id`, replacing any task registered under it.
  void Add(const std::string& id, std::shared_ptr<Controllable> t);
  // Forgets the id's task, if any.
  void Remove(const std::string& id);
  // Cancels and forgets the id's task, if any.
  void Cancel(const std::string& id);
  // The registered task, or null.
  std::shared_ptr<Controllable> Get(const std::string& id);
  // Every registered task. The caller holds mutex().
  std::vector<std::shared_ptr<Controllable>> getAll();
  // Cancels every registered task and forgets them all.
  void CancelAll();
  // Immediate stop: takes the mutex for good (every later operation waits
  // until the process ends), then cancels and forgets every task.
  void QuickQuit();

  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Controllable>> tasks_;
};

// A fixed pool of worker threads fed through a bounded queue.
class Runner {
 public:
  using Task = std::function<void()>;

  // Starts the workers at once. A worker count of 0 or less becomes 3; a
  // mailbox smaller than the worker count becomes the worker count.
  Runner(int32_t workerCount, int32_t mailbox);
  // Stops the workers (as SetExitFlag) and joins them. A task blocked for
  // good keeps the destructor waiting: after an immediate stop the runner is
  // left alive until the process ends.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void SetTag(std::string tag);
  int32_t WorkerCount() const { return workerCount_; }
  size_t Capacity() const { return capacity_; }

  // Queues the task, waiting while the queue is full. A null task is
  // ignored. Once the exit flag is set the wait ends and the task is dropped;
  // returns whether the task was queued.
  bool Run(Task task);
  // Queues the task (a null one too) only if there is room at once.
  bool TryRun(Task task);
  // Returns when every worker thread has ended.
  void Wait();
  // Workers finish the task they run and end; queued tasks never run.
  void SetExitFlag();

 private:
  void Worker();

  const int32_t workerCount_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable allDone_;
  std::deque<Task> queue_;
  std::string tag_;
  bool quit_ = false;
  int32_t running_ = 0;  // the wait group: workers not yet ended
  std::vector<std::thread> threads_;
};

std::unique_ptr<Runner> NewRunner(int32_t workerCount, int32_t mailbox);

// One thread that works off what other threads queue for it, in batches:
// each call of the handler gets, in queue order, everything queued since the
// call before, at most `most` items. With a gathering time, a batch that is
// not full waits that long after its first item for more (a full batch, or
// Stop, ends the wait): fewer, larger batches, and a queuing thread wakes
// the handler's thread at most once per batch. Queuing never waits for the
// handler. The handler's lock: none held while it runs.
template <class T>
class Batcher {
 public:
  using Handler = std::function<void(std::vector<T>&)>;

  Batcher(size_t most, Handler handler, std::chrono::nanoseconds gather = std::chrono::nanoseconds::zero())
      : most_(most < 1 ? 1 : most), gather_(gather), handler_(std::move(handler)) {
    // A fault inside the handler is not contained: the fault logger ends
    // the process.
    thread_ = std::thread([this] { onexit::Run([this] { loop(); }); });
  }
  ~Batcher() { Stop(); }
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  void Add(T item) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(item));
      // A gathering handler is woken only by a full batch.
      wake = idle_ || queue_.size() == most_;
    }
    // Outside the lock: woken under it, the handler would first wait for it.
    if (wake) cv_.notify_one();
  }
  // Hands what is queued to the handler, then ends the thread and joins it.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }
  // Leaves the thread (blocked for good after an immediate stop) to the
  // process's end; the object must then stay alive as well.
  void Detach() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  void loop() {
    std::vector<T> batch;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        idle_ = true;
        cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        idle_ = false;
        if (queue_.empty()) return;  // stopping, nothing left
        if (gather_ > std::chrono::nanoseconds::zero()) {
          cv_.wait_for(lk, gather_, [&] { return stop_ || queue_.size() >= most_; });
        }
        const size_t n = std::min(queue_.size(), most_);
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
        queue_.erase(queue_.begin(), queue_.begin() + n);
      }
      handler_(batch);
      batch.clear();
    }
  }

  const size_t most_;
  const std::chrono::nanoseconds gather_;
  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool idle_ = false;  // the thread waits for a first item
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zse
