/*
 * Hashes an upload source on a thread of its own. run reads chunk_size_ bytes at a time and puts
 * each chunk's SHA-1 into a queue bounded by keys_max_, then adds an end entry that carries the
 * error that stopped it. Get drains the queue, and Cancel sets the reader's flag, takes entries
 * until the end entry, and joins the thread.
 */
#include "daemon/service/ios/sha1calc.h"

#include <thread>
#include <vector>

#include "daemon/base/etag/sha1.h"
#include "daemon/base/log/log.h"
#include "daemon/service/ios/errors.h"

namespace ios {

std::function<void()> ThreadRunner::Run(std::function<void()> task) {
  // std::thread is move-only, while std::function needs a copyable callable, so the thread is
  // shared.
  auto t = std::make_shared<std::thread>(std::move(task));
  return [t] {
    if (t->joinable()) t->join();
  };
}

std::pair<size_t, err::Error> CancelableReader::Read(void* p, size_t n) {
  if (Canceled.load()) return {0, EIoCanceled()};
  return Source->Read(p, n);
}

Sha1Calcer::Sha1Calcer(io::Reader& source, int32_t keys_max, int32_t chunk_size)
    : reader_(source),
      keys_max_(keys_max > 0 ? static_cast<size_t>(keys_max) : 1),
      chunk_size_(chunk_size > 0 ? static_cast<size_t>(chunk_size) : 1) {}

Sha1Calcer::~Sha1Calcer() {
  // A calcer that was started but never stopped is cancelled here, so the thread ends before the
  // calcer's members go away.
  if (wait_) Cancel(false);
}

void Sha1Calcer::Start(Runner& runner) { wait_ = runner.Run([this] { run(); }); }

void Sha1Calcer::put(std::string key, err::Error end) {
  std::unique_lock<std::mutex> l(mu_);
  // The end entry never waits: Cancel drains the queue until it sees it.
  changed_.wait(l, [&] { return key.empty() || queue_.size() < keys_max_; });
  queue_.push_back(Entry{std::move(key), std::move(end)});
  changed_.notify_all();
}

void Sha1Calcer::run() {
  // A chunk larger than 256 KiB is read in several pieces into this buffer.
  std::vector<char> buf(std::min<size_t>(chunk_size_, 256 * 1024));
  sha1::Digest d;
  for (;;) {
    size_t got = 0;
    err::Error e;
    // Short reads loop until the chunk is full or the reader reports an error.
    while (got < chunk_size_) {
      auto [n, re] = reader_.Read(buf.data(), std::min(buf.size(), chunk_size_ - got));
      d.Write(buf.data(), n);
      got += n;
      if (re) {
        e = re;
        break;
      }
    }
    // A partial last chunk still yields a key, and an empty one yields none; with 2500 bytes and
    // chunks of 1000 that makes three keys.
    if (got > 0) put(d.Sum(), nullptr);
    if (e) {
      if (e != io::Eof()) MLOG << "Sha1Calc failed: " << e;
      // The end entry always follows the last key.
      put("", e);
      return;
    }
    d.Reset();
  }
}

Sha1Calcer::Keys Sha1Calcer::Get() {
  std::unique_lock<std::mutex> l(mu_);
  changed_.wait(l, [&] { return !queue_.empty(); });
  Keys out;
  while (!queue_.empty()) {
    Entry en = std::move(queue_.front());
    queue_.pop_front();
    if (en.key.empty()) {
      // This is recorded so that a later Cancel does not wait for a second end entry.
      out.end = end_taken_ = true;
      out.err = std::move(en.err);
      break;
    }
    out.keys += en.key;
  }
  // This wakes a run blocked on a full queue.
  changed_.notify_all();
  return out;
}

void Sha1Calcer::Cancel(bool end_seen) {
  reader_.Canceled.store(true);
  if (!wait_) return;  // never started, or stopped already
  bool end;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Until the end entry is taken, the loop after this keeps draining, so a thread blocked in put
    // can move on, hit the cancelled read and queue its end.
    end = end_seen || end_taken_;
  }
  while (!end) end = Get().end;
  {
    // wait_ is cleared before the join, so the destructor does not cancel a second time.
    auto w = std::move(wait_);
    wait_ = nullptr;
    w();
  }
}

}  // namespace ios
