/*
 * Keeps a registry of running transfers keyed by entry id, and runs tasks on a fixed pool of
 * threads. Each registry method takes the registry mutex, except getAll, whose caller already
 * holds it, and QuickQuit, which keeps it. Producers push onto a deque bounded by capacity_ and
 * wait on notFull_. Workers wait on notEmpty_, pop from the front and signal notFull_, and the
 * last worker to end signals allDone_ for Wait. Once quit_ is set, each worker stops at its next
 * pass, so tasks still queued never run.
 */
#include "daemon/zse/tasks.h"

#include "daemon/base/log/log.h"
#include "daemon/onexit/onexit.h"

namespace zse {

void Tasks::Add(const std::string& id, std::shared_ptr<Controllable> t) {
  std::lock_guard lk(mu_);
  tasks_[id] = std::move(t);
}

void Tasks::Remove(const std::string& id) {
  std::lock_guard lk(mu_);
  tasks_.erase(id);
}

void Tasks::Cancel(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  // A null entry is still erased, though there is nothing to cancel.
  if (it->second) it->second->Cancel();
  tasks_.erase(it);
}

std::shared_ptr<Controllable> Tasks::Get(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

// Reads the map without locking, so callers must take mutex() first, as the registry test does.
std::vector<std::shared_ptr<Controllable>> Tasks::getAll() {
  std::vector<std::shared_ptr<Controllable>> all;
  all.reserve(tasks_.size());
  for (auto& [id, t] : tasks_) all.push_back(t);
  return all;
}

void Tasks::CancelAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, t] : tasks_) {
    if (t) t->Cancel();
  }
  tasks_.clear();
}

void Tasks::QuickQuit() {
  mu_.lock();  // never released: the process is about to end
  for (auto& [id, t] : tasks_) {
    if (t) t->Cancel();
  }
  tasks_.clear();
}

// workerCount_ is declared before capacity_, so it is already adjusted here. Workers 0 and mailbox
// 0 give 3 workers and capacity 3; workers 4 and mailbox 1 give capacity 4.
Runner::Runner(int32_t workerCount, int32_t mailbox)
    : workerCount_(workerCount <= 0 ? 3 : workerCount),
      capacity_(static_cast<size_t>(mailbox < workerCount_ ? workerCount_ : mailbox)) {
  running_ = workerCount_;
  threads_.reserve(workerCount_);
  for (int32_t i = 0; i < workerCount_; i++) threads_.emplace_back([this] { Worker(); });
}

Runner::~Runner() {
  // The exit flag must be set before the joins, or they would wait on workers blocked for tasks
  // that never come.
  SetExitFlag();
  for (std::thread& t : threads_) t.join();
}

std::unique_ptr<Runner> NewRunner(int32_t workerCount, int32_t mailbox) {
  return std::make_unique<Runner>(workerCount, mailbox);
}

void Runner::SetTag(std::string tag) {
  std::lock_guard lk(mu_);
  tag_ = std::move(tag);
}

// The waiting side is woken after the queue's lock is released: a thread
// woken while it is held would at once wait for the lock, and its release
// would wake it a second time.

bool Runner::Run(Task task) {
  if (!task) return false;
  {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return quit_ || queue_.size() < capacity_; });
    if (quit_) return false;
    queue_.push_back(std::move(task));
  }
  notEmpty_.notify_one();
  return true;
}

bool Runner::TryRun(Task task) {
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
  }
  notEmpty_.notify_one();
  return true;
}

void Runner::Wait() {
  std::unique_lock lk(mu_);
  allDone_.wait(lk, [&] { return running_ == 0; });
}

void Runner::SetExitFlag() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
    notFull_.notify_all();  // producers waiting for room give up
    notEmpty_.notify_all();
  }
  // Null tasks act as wake markers, since a worker that takes one stops. When the queue is full
  // they are not queued, and quit_ alone stops the workers.
  for (int32_t i = 0; i < workerCount_; i++) TryRun(nullptr);
}

void Runner::Worker() {
  for (;;) {
    Task task;
    std::string tag;
    bool taken = false, stop = false;
    {
      std::unique_lock lk(mu_);
      // Checked again at each pass, so a worker that finishes a task after exit leaves without
      // taking another queued one.
      if (quit_) break;
      tag = tag_;
      // The log line is written with the pool mutex released, so that mutex is held only around
      // queue access.
      lk.unlock();
      MLOG << tag << " Picking task ...";
      lk.lock();
      notEmpty_.wait(lk, [&] { return quit_ || !queue_.empty(); });
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        taken = true;
      }
      // A task popped after quit_ was set is dropped here and never run.
      stop = quit_ || !task;
    }
    if (taken) notFull_.notify_one();
    if (stop) break;
    const void* addr = &task;
    MLOG << tag << " Pick task: " << addr;
    MLOG << tag << " Run task: " << addr;
    // A fault inside a task is not contained: the fault logger ends the
    // process.
    onexit::Run(task);
    MLOG << tag << " Finish task: " << addr;
  }
  std::lock_guard lk(mu_);
  if (--running_ == 0) allDone_.notify_all();
}

}  // namespace zse
