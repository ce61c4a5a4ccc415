#include "daemon/base/etag/etag_reader.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/base/b64/b64.h"
#include "daemon/base/log/log.h"

namespace ios {

// The hashing thread and the blocks of bytes waiting for it. The reading
// side fills `filling_` alone and hands it over whole; the thread takes the
// blocks in order, writes them to the digest, and gives the buffers back.
// At most kBlocks + 2 blocks exist: the queue, the one being hashed and the
// one being filled.
class EtagReader::Behind {
 public:
  explicit Behind(etag::Digest& d) : digest_(d), thread_([this] { run(); }) {}
  ~Behind() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void Write(const char* p, size_t n) {
    while (n > 0) {
      if (filling_.capacity() < kBlockSize) filling_.reserve(kBlockSize);
      const size_t k = std::min(n, kBlockSize - filling_.size());
      filling_.insert(filling_.end(), p, p + k);
      p += k;
      n -= k;
      if (filling_.size() == kBlockSize) handOver();
    }
  }

  // Hands over what is filled and waits until the thread has hashed it all.
  void Sync() {
    if (!filling_.empty()) handOver();
    std::unique_lock<std::mutex> l(mu_);
    changed_.wait(l, [&] { return queue_.empty() && !busy_; });
  }

 private:
  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kBlocks = 8;

  void handOver() {
    std::unique_lock<std::mutex> l(mu_);
    changed_.wait(l, [&] { return queue_.size() < kBlocks; });
    queue_.push_back(std::move(filling_));
    filling_.clear();
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
      filling_.clear();
    }
    changed_.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      changed_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;  // the reader is going: nobody reads the digest any more
      std::vector<char> block = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      l.unlock();
      digest_.Write(block.data(), block.size());
      l.lock();
      busy_ = false;
      if (spare_.size() < kBlocks) spare_.push_back(std::move(block));
      changed_.notify_all();
    }
  }

  etag::Digest& digest_;  // written by the thread only, until Sync returns
  std::vector<char> filling_;  // the reading side's
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> queue_;  // guarded by mu_
  std::vector<std::vector<char>> spare_;  // guarded by mu_
  bool busy_ = false;  // guarded by mu_: the thread is writing a block
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;  // last: starts once the rest is ready
};

EtagReader::EtagReader(io::ReadSeeker& source, int32_t chunk_size) : Source(&source), Etag(chunk_size) {}

EtagReader::~EtagReader() = default;

void EtagReader::HashBehind() {
  if (!behind_) behind_ = std::make_unique<Behind>(Etag);
}

void EtagReader::Sync() const {
  if (behind_) behind_->Sync();
}

void EtagReader::feed(const char* p, size_t n) {
  if (behind_) {
    behind_->Write(p, n);
  } else {
    Etag.Write(p, n);
  }
}

std::pair<size_t, err::Error> EtagReader::Read(void* p, size_t n) {
  auto [got, e] = Source->Read(p, n);
  if (got == 0) return {0, e};
  const int64_t end = Offset + static_cast<int64_t>(got);
  if (Offset == Base) {
    feed(static_cast<const char*>(p), got);
    Base = end;
  } else if (Base < end && Offset < Base) {
    // Re-read across the frontier: only the bytes past it are new.
    const auto skip = static_cast<size_t>(Base - Offset);
    feed(static_cast<const char*>(p) + skip, got - skip);
    Base = end;
  }
  // Otherwise the bytes were hashed before, or the reader jumped past the
  // frontier: nothing is fed.
  Offset = end;
  return {got, e};
}

std::pair<int64_t, err::Error> EtagReader::Seek(int64_t offset, int whence) {
  auto [pos, e] = Source->Seek(offset, whence);
  if (!e) Offset = pos;
  return {pos, e};
}

bool Validate(const EtagReader& r, int64_t size, std::string_view text) {
  r.Sync();
  if (r.Base != size) {
    MLOG << "EtagReader.Validate failed: io not completed";
    return false;
  }
  auto [raw, e] = b64::DecodeURL(text);
  if (e || raw.size() != 1 + sha1::kSize) {
    MLOG << "EtagReader.Validate failed: invalid etag - " << text;
    return false;
  }
  const auto bits = static_cast<uint8_t>(raw[0]);
  const int64_t chunk = bits >= 32 ? 0 : int64_t{1} << bits;
  if (chunk != r.Etag.ChunkSize()) {
    MLOG << "EtagReader.Validate failed: invalid chunkSize";
    return false;
  }
  if (r.Etag.Sum() != std::string_view(raw).substr(1)) {
    MLOG << "EtagReader.Validate failed: invalid hash";
    return false;
  }
  return true;
}

}  // namespace ios
