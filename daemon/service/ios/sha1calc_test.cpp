/*
 * Runs Sha1Calcer over in-memory and gated sources and compares the keys with per-chunk SHA-1s.
 * The checks cover the bounded queue, cancellation of a thread blocked in a read, and destruction
 * with a full queue.
 */
#include "daemon/service/ios/sha1calc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "daemon/base/cc/cc.h"
#include "daemon/base/etag/etag.h"
#include "daemon/base/etag/etag_reader.h"
#include "daemon/base/etag/sha1.h"
#include "daemon/base/log/log.h"
#include "daemon/service/ios/errors.h"

namespace {

// The bytes vary with position, so every chunk has a different digest.
std::string Data(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// These are the expected keys: the SHA-1 of each chunk-sized slice, with a shorter last slice.
std::string Keys(const std::string& data, size_t chunk) {
  std::string k;
  for (size_t i = 0; i < data.size(); i += chunk) k += sha1::Of(data.substr(i, chunk));
  return k;
}

// Counts the tasks it started and joins them.
class CountingRunner : public ios::Runner {
 public:
  std::function<void()> Run(std::function<void()> task) override {
    ++started;
    return inner_.Run(std::move(task));
  }
  std::atomic<int> started{0};

 private:
  ios::ThreadRunner inner_;
};

// 3500 bytes in chunks of 1000 give keys for 1000, 1000, 1000 and 500 bytes, 80 bytes of keys in
// all.
TEST(Sha1Calcer, KeysAreTheChunkDigestsOfTheContentHash) {
  // 3.5 chunks read through the hashing reader, as a fast upload does: the
  // keys are the content hash's chunk digests, and the hash sees every byte.
  const size_t chunk = 1000;
  const std::string data = Data(3500);
  cc::BytesReader src(data);
  ios::EtagReader er(src, chunk);
  ios::Sha1Calcer calc(er, 64, chunk);
  CountingRunner runner;
  calc.Start(runner);
  std::string keys;
  bool end = false;
  while (!end) {
    auto got = calc.Get();
    keys += got.keys;
    end = got.end;
    if (end) { EXPECT_EQ(got.err, io::Eof()); }
  }
  // The end entry was taken, so Cancel only joins.
  calc.Cancel(true);
  EXPECT_EQ(runner.started.load(), 1);
  EXPECT_EQ(keys, Keys(data, chunk));
  EXPECT_EQ(er.Base, 3500);
  etag::Digest want(chunk);
  want.Write(data);
  EXPECT_EQ(er.Etag.Sum(), want.Sum());
  EXPECT_EQ(er.Etag.Sum(), sha1::Of(keys));
}

TEST(Sha1Calcer, ExactChunksAndEmptySource) {
  // Size 0 gives no key, only the end entry. Size 10 gives one short key, and size 2000 gives two
  // full keys.
  for (size_t size : {size_t{0}, size_t{10}, size_t{2000}}) {
    const std::string data = Data(size);
    cc::BytesReader src(data);
    ios::Sha1Calcer calc(src, 64, 1000);
    ios::ThreadRunner runner;
    calc.Start(runner);
    std::string keys;
    for (bool end = false; !end;) {
      auto got = calc.Get();
      keys += got.keys;
      end = got.end;
    }
    calc.Cancel(true);
    EXPECT_EQ(keys, Keys(data, 1000)) << size;
  }
}

TEST(Sha1Calcer, QueueIsBoundedAndCollectionsTakeWhatIsQueued) {
  const std::string data = Data(10 * 100);
  cc::BytesReader src(data);
  // A queue of 3 limits each Get to at most three keys.
  ios::Sha1Calcer calc(src, 3, 100);
  ios::ThreadRunner runner;
  calc.Start(runner);
  std::string keys;
  for (bool end = false; !end;) {
    auto got = calc.Get();
    EXPECT_LE(got.Count(), 3u);
    keys += got.keys;
    end = got.end;
  }
  calc.Cancel(true);
  EXPECT_EQ(keys, Keys(data, 100));
}

// Blocks every read until released, so that a cancel meets a busy thread.
class GateReader : public io::Reader {
 public:
  std::pair<size_t, err::Error> Read(void* p, size_t n) override {
    std::unique_lock<std::mutex> l(mu_);
    ++reads_;
    cv_.notify_all();
    // Each read blocks until Open, and each new read is counted and announced so that WaitForRead
    // can return.
    cv_.wait(l, [&] { return open_; });
    std::memset(p, 'g', n);
    return {n, nullptr};
  }
  void WaitForRead() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return reads_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;
  bool open_ = false;
};

TEST(Sha1Calcer, CancelStopsTheThreadMidChunk) {
  std::mutex mu;
  std::string log;
  // The key thread logs as well, so the sink appends under a mutex.
  mlog::SetSink([&](const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    log += line;
  });
  GateReader src;
  {
    // A 1 MiB chunk keeps the thread inside its first chunk while Cancel runs.
    ios::Sha1Calcer calc(src, 2, 1 << 20);
    ios::ThreadRunner runner;
    calc.Start(runner);
    src.WaitForRead();
    std::thread opener([&] { src.Open(); });
    // The flag is set while the read is blocked. Once the opener releases it, the next read fails
    // with EIoCanceled. The thread queues the partial key and the end entry, and Cancel drains
    // them and joins.
    calc.Cancel(false);  // returns only once the thread has ended
    opener.join();
  }
  // The sink captures the locals, so it is removed before they go out of scope.
  mlog::SetSink(nullptr);
  EXPECT_NE(log.find("Sha1Calc failed: io canceled"), std::string::npos) << log;
}

TEST(Sha1Calcer, DestructionStopsAFullQueue) {
  // Endless data, a queue of one: the thread waits for room until the
  // calcer goes away, which must stop and join it.
  GateReader src;
  src.Open();
  // With chunks of 64 and a queue of one, the thread blocks putting the second key after this Get.
  ios::Sha1Calcer calc(src, 1, 64);
  ios::ThreadRunner runner;
  calc.Start(runner);
  auto got = calc.Get();
  EXPECT_EQ(got.Count(), 1u);
  EXPECT_FALSE(got.end);
}

}  // namespace
