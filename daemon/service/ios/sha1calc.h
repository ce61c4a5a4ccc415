// The key thread of a fast upload: reads the upload source chunk by chunk
// ahead of the requests and queues the SHA-1 of every chunk (a "key").
//
// The thread shares only the key queue (under its mutex) and the stoppable
// reader's flag with the uploader. Nothing else may read the source while the
// thread runs: the uploader reads again only after Cancel (or the end entry)
// and Wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "daemon/base/io/io.h"

namespace ios {

// Starts tasks. Run returns a function that waits for the task to end.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual std::function<void()> Run(std::function<void()> task) = 0;
};

// Runs each task on a new thread; the returned function joins it. The
// function must be called before it is dropped.
class ThreadRunner : public Runner {
 public:
  std::function<void()> Run(std::function<void()> task) override;
};

// A reader that fails with EIoCanceled() without reading once Canceled is set.
class CancelableReader : public io::Reader {
 public:
  explicit CancelableReader(io::Reader& source) : Source(&source) {}
  std::pair<size_t, err::Error> Read(void* p, size_t n) override;

  io::Reader* Source;
  std::atomic<bool> Canceled{false};
};

class Sha1Calcer {
 public:
  // `source` must outlive the calcer; `keys_max` >= 1, `chunk_size` >= 1.
  Sha1Calcer(io::Reader& source, int32_t keys_max, int32_t chunk_size);
  ~Sha1Calcer();  // waits for the thread when one was started
  Sha1Calcer(const Sha1Calcer&) = delete;
  Sha1Calcer& operator=(const Sha1Calcer&) = delete;

  // Starts the thread through `runner`.
  void Start(Runner& runner);

  struct Keys {
    std::string keys;  // concatenated 20-byte keys, possibly none
    bool end = false;  // the end entry came
    err::Error err;    // with the end: why the thread stopped (io::Eof() at the end of the data)
    size_t Count() const { return keys.size() / 20; }
  };
  // Waits for one queue entry, then takes every entry already queued without
  // waiting, up to and including the end entry.
  Keys Get();

  // Stops the thread: sets the reader's flag and, unless the end entry has
  // been taken already, takes entries until it comes; then waits for the
  // thread. When this returns, nothing reads the source any more.
  void Cancel(bool end_seen);

 private:
  void run();
  void put(std::string key, err::Error end);

  CancelableReader reader_;
  const size_t keys_max_;
  const size_t chunk_size_;
  std::mutex mu_;
  std::condition_variable changed_;
  struct Entry {
    std::string key;  // "" for the end entry
    err::Error err;   // the end entry's reason
  };
  std::deque<Entry> queue_;  // guarded by mu_
  bool end_taken_ = false;   // guarded by mu_
  std::function<void()> wait_;
};

}  // namespace ios
