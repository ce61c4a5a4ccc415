/*
 * Tests the content hash and the reader that feeds it. Fixed inputs check the etag text, and
 * direct SHA-1 calls check the digest layout across chunk boundaries, piecewise writes and a Sum
 * that leaves state untouched. EtagReader is driven over an in-memory seekable source (MemSource);
 * it keeps a frontier (Base) up to which bytes were hashed, separate from its read position
 * (Offset). The tests seek back, skip ahead, move hashing to the reader's own thread and then
 * Sync, and break the text on purpose; LogCapture collects the one log line each Validate failure
 * writes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/base/b64/b64.h"
#include "daemon/base/etag/etag.h"
#include "daemon/base/etag/etag_reader.h"
#include "daemon/base/etag/sha1.h"
#include "daemon/base/log/log.h"

namespace {

// The chunk-sized cases below sit exactly on, or one byte past, the first chunk boundary.
constexpr size_t kChunk = etag::kChunkSize;

// Each expected text must come out of TextOf and also pass IsText, so the format accepts its own
// output; only the last case reaches the two-chunk form.
TEST(Etag, KnownTexts) {
  struct Case {
    const char* name;
    std::string data;
    const char* text;
  } cases[] = {
      {"empty", "", "Fto5o-5ea0sNMlW_75VgGJCv2AcJ"},
      {"abc", "abc", "FqmZPjZHBoFquj4lcXhQwmyc0Nid"},
      {"one chunk of zeros", std::string(kChunk, '\0'), "FivMvS848VwT631aif2dhfWV4jvD"},
      {"one chunk and a byte", std::string(kChunk + 1, '\0'), "FhCFgki5yzon0rjN9uJusf6qtsF6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(etag::TextOf(c.data), c.text) << c.name;
    EXPECT_TRUE(etag::IsText(c.text)) << c.name;
  }
}

TEST(Etag, DigestDefinition) {
  // One chunk is a plain SHA-1; one byte more hashes the two chunk digests.
  std::string data(kChunk + 1, 'x');
  // The second chunk then holds just "y", so its digest is sha1::Of("y") in the expected value
  // below.
  data.back() = 'y';
  etag::Digest one;
  one.Write(std::string_view(data).substr(0, kChunk));
  EXPECT_EQ(one.Sum(), sha1::Of(std::string_view(data).substr(0, kChunk)));
  etag::Digest two;
  two.Write(data);
  // With more than one chunk, the digest is SHA-1 over the 20-byte SHA-1 of each chunk, joined in
  // order.
  EXPECT_EQ(two.Sum(), sha1::Of(sha1::Of(std::string_view(data).substr(0, kChunk)) + sha1::Of("y")));
  // A digest with nothing written equals SHA-1 of empty input.
  EXPECT_EQ(etag::Digest().Sum(), sha1::Of(""));
}

TEST(Etag, PiecewiseWritesEqualOneShot) {
  // 2.5 chunks of varied bytes, so that misplaced chunk boundaries show.
  std::string data(kChunk * 5 / 2, '\0');
  // Each byte comes from its index through a multiply and shift, so equal-looking chunks cannot
  // hide a misplaced boundary.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  etag::Digest whole;
  whole.Write(data);
  const std::string want = whole.Sum();
  // Each step cuts the buffer differently; with kChunk - 1 every write after the first starts one
  // byte further before a boundary, so writes straddle boundaries.
  for (size_t step : {size_t{1}, size_t{4095}, size_t{5} << 20, kChunk, kChunk - 1}) {
    etag::Digest d;
    // One-byte steps over the whole buffer would take long: cover a chunk
    // boundary with them and write the rest at once.
    size_t pos = 0;
    if (step == 1) {
      d.Write(std::string_view(data).substr(0, kChunk - 10));
      pos = kChunk - 10;
      // Byte-at-a-time writes from ten bytes before the first boundary to ten bytes after it.
      for (; pos < kChunk + 10; ++pos) d.Write(&data[pos], 1);
    }
    for (; pos < data.size(); pos += step) d.Write(std::string_view(data).substr(pos, step));
    EXPECT_EQ(d.Sum(), want) << "step " << step;
  }
}

TEST(Etag, SumLeavesStateUnchanged) {
  const std::string data(kChunk + 100, 'q');
  etag::Digest ref;
  ref.Write(data);
  etag::Digest d;
  d.Write(std::string_view(data).substr(0, 50));
  // Under one chunk the digest is a plain SHA-1, appended after the given prefix string.
  const std::string early = d.Sum("prefix");
  EXPECT_EQ(early.substr(0, 6), "prefix");
  EXPECT_EQ(early.substr(6), sha1::Of(std::string_view(data).substr(0, 50)));
  d.Write(std::string_view(data).substr(50, kChunk));  // crosses the chunk end
  const std::string mid = d.Sum();
  // Calling Sum twice gives the same result, so Sum does not consume or finish the state.
  EXPECT_EQ(mid, d.Sum());
  d.Write(std::string_view(data).substr(50 + kChunk));
  // Writing after earlier Sum calls still matches one-shot hashing of the whole input.
  EXPECT_EQ(d.Sum(), ref.Sum());
  EXPECT_EQ(d.Sum(), d.Sum());
}

TEST(Sha1, CloneIsIndependentAndLenCounts) {
  sha1::Digest a;
  a.Write("ab");
  // The clone carries the length (2) and its own state, so writing "c" to b leaves a at "ab".
  sha1::Digest b = a.Clone();
  EXPECT_EQ(b.Len(), 2u);
  b.Write("c");
  EXPECT_EQ(b.Sum(), sha1::Of("abc"));
  EXPECT_EQ(a.Sum(), sha1::Of("ab"));
  // Reset restarts the hash and zeroes the byte count.
  a.Reset();
  EXPECT_EQ(a.Len(), 0u);
  EXPECT_EQ(a.Sum(), sha1::Of(""));
}

// A seekable in-memory source.
class MemSource : public io::ReadSeeker {
 public:
  explicit MemSource(std::string data) : data_(std::move(data)) {}
  std::pair<size_t, err::Error> Read(void* p, size_t n) override {
    // Reading at or past the end gives 0 bytes with io::Eof(); Seek may move pos_ past the end.
    if (pos_ >= data_.size()) return {0, io::Eof()};
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(p, data_.data() + pos_, k);
    pos_ += k;
    return {k, nullptr};
  }
  std::pair<int64_t, err::Error> Seek(int64_t off, int whence) override {
    // Only kSeekStart and kSeekCurrent are handled: any other origin gives base -1 and is refused.
    int64_t base = whence == io::kSeekStart ? 0 : whence == io::kSeekCurrent ? static_cast<int64_t>(pos_) : -1;
    // A target below 0 is refused and pos_ stays unchanged, e.g. -10 from position 3.
    if (base < 0 || base + off < 0) return {0, io::InvalidArgument()};
    pos_ = static_cast<size_t>(base + off);
    return {static_cast<int64_t>(pos_), nullptr};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Collects log lines for the lifetime of the object.
class LogCapture {
 public:
  // The sink may be called from other threads, hence the mutex; SetSink replaces any earlier sink,
  // so only one capture should be active at a time.
  LogCapture() {
    mlog::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(line);
    });
  }
  // Clears the sink so later log lines no longer reach a destroyed object.
  ~LogCapture() { mlog::SetSink(nullptr); }
  std::string All() {
    std::lock_guard<std::mutex> l(mu_);
    std::string s;
    for (const auto& x : lines_) s += x;
    return s;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// "0123456789" repeated, so a substring's content shows where it came from.
std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

TEST(EtagReader, SeekBackHashesEachByteOnce) {
  const std::string data = Digits(20);
  MemSource src(data);
  auto r = ios::NewEtagReader(src, etag::kChunkSize);
  char buf[10];
  // The first 10 bytes are hashed, so the frontier moves to 10.
  EXPECT_EQ(r.Read(buf, 10).first, 10u);
  // Seeking back moves Offset to 4 but leaves the frontier at 10.
  EXPECT_EQ(r.Seek(4, io::kSeekStart).first, 4);
  EXPECT_EQ(r.Base, 10);
  EXPECT_EQ(r.Offset, 4);
  // Reads bytes 4..13: 4..9 are already hashed and only 10..13 are fed, moving Base to 14.
  EXPECT_EQ(r.Read(buf, 10).first, 10u);
  EXPECT_EQ(std::string(buf, 10), data.substr(4, 10));
  EXPECT_EQ(r.Base, 14);
  EXPECT_EQ(r.Offset, 14);
  // 14 bytes is under one chunk, so the digest is a plain SHA-1 of them.
  EXPECT_EQ(r.Etag.Sum(), sha1::Of(data.substr(0, 14)));

  // Re-reading bytes wholly behind the frontier feeds nothing.
  r.Seek(2, io::kSeekStart);
  // Bytes 2..6 lie wholly below 14: Base stays, Offset moves to 7.
  r.Read(buf, 5);
  EXPECT_EQ(r.Base, 14);
  EXPECT_EQ(r.Offset, 7);
  // Resuming exactly at the frontier hashes the last 6 bytes, so Base reaches 20 and Validate with
  // size 20 succeeds.
  r.Seek(14, io::kSeekStart);
  char rest[32];
  auto [n, e] = io::ReadFull(r, rest, 6);
  EXPECT_EQ(n, 6u);
  EXPECT_FALSE(e);
  EXPECT_TRUE(ios::Validate(r, 20, etag::TextOf(data)));
}

TEST(EtagReader, ForwardSkipLeavesTheFrontierBehind) {
  const std::string data = Digits(30);
  MemSource src(data);
  ios::EtagReader r(src, etag::kChunkSize);
  char buf[64];
  r.Read(buf, 5);
  // A 3-byte skip leaves a gap: Offset 8 is past the frontier 5.
  r.Seek(3, io::kSeekCurrent);
  EXPECT_EQ(r.Offset, 8);
  // Bytes after the gap are read but never hashed, so Base stays at 5 up to the end.
  while (r.Read(buf, sizeof buf).first > 0) {
  }
  EXPECT_EQ(r.Base, 5);
  EXPECT_EQ(r.Offset, 30);
  EXPECT_EQ(r.Etag.Sum(), sha1::Of(data.substr(0, 5)));
  LogCapture log;
  // Base 5 is short of the stated size 30, so Validate fails with the "io not completed" reason.
  EXPECT_FALSE(ios::Validate(r, 30, etag::TextOf(data)));
  EXPECT_NE(log.All().find("EtagReader.Validate failed: io not completed"), std::string::npos) << log.All();
}

// Hashing on the reader's own thread must leave the same frontier and digest
// as hashing in the reading thread, whatever the reads and seeks, including
// a switch after bytes were already hashed and a reader dropped unsynced.
TEST(EtagReader, HashBehindMatchesHashingInline) {
  // Two chunks plus an odd tail, filled with bytes from a multiply-and-add sequence seeded with 7.
  std::string data(2 * kChunk + 300001, '\0');
  uint32_t x = 7;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  const auto size = static_cast<int64_t>(data.size());
  struct Step {
    int64_t seek;  // -1: no seek, read `read` bytes (0: to the end)
    size_t read;
  };
  struct Case {
    const char* name;
    int64_t behind_at;  // HashBehind after this many steps
    std::vector<Step> steps;
    bool sync;
  } cases[] = {
      {"odd reads to the end", 0, {{-1, 0}}, true},
      {"resumed below the frontier", 0, {{-1, 5 << 20}, {1 << 20, 0}}, true},
      {"seek past the frontier", 0, {{-1, 1000}, {2000, 0}}, true},
      {"switched after inline bytes", 1, {{-1, 300000}, {100, 0}}, true},
      {"nothing read", 0, {}, true},
      {"dropped before the end", 0, {{-1, kChunk + 12345}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemSource a(data), b(data);
    ios::EtagReader inline_r(a, etag::kChunkSize), behind_r(b, etag::kChunkSize);
    // An odd buffer size, so read ends do not line up with chunk boundaries.
    std::vector<char> buf(99991), buf2(99991);
    auto run = [&](ios::EtagReader& r, std::vector<char>& out, const Step& st) {
      if (st.seek >= 0) {
        ASSERT_FALSE(r.Seek(st.seek, io::kSeekStart).second);
      }
      // A read count of 0 means everything left; the loop also stops on a 0-byte read at the end.
      size_t left = st.read ? st.read : data.size();
      while (left > 0) {
        auto [n, e] = r.Read(out.data(), std::min(left, out.size()));
        left -= n;
        if (n == 0) break;
      }
    };
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // Hashing moves to the reader's own thread before step behind_at runs; with 1, the first
      // step was hashed inline.
      if (static_cast<int64_t>(i) == c.behind_at) behind_r.HashBehind();
      run(inline_r, buf, c.steps[i]);
      run(behind_r, buf2, c.steps[i]);
    }
    // With no steps, the loop never switches, so the switch happens here on an untouched reader.
    if (c.steps.empty()) behind_r.HashBehind();
    // The unsynced case stops here, so the reader is destroyed while hashing may still be pending.
    if (!c.sync) continue;
    // Sync must come before reading Base, Offset or Etag of a reader that hashes on its own
    // thread.
    behind_r.Sync();
    EXPECT_EQ(behind_r.Base, inline_r.Base);
    EXPECT_EQ(behind_r.Offset, inline_r.Offset);
    EXPECT_EQ(behind_r.Etag.Sum(), inline_r.Etag.Sum());
    // Validate can only pass when the frontier covers every byte; for example, a seek to 2000
    // after 1000 bytes leaves Base at 1000.
    EXPECT_EQ(ios::Validate(behind_r, size, etag::TextOf(data)), inline_r.Base == size);
  }
}

TEST(EtagReader, FailedSeekKeepsOffset) {
  MemSource src("abcdef");
  ios::EtagReader r(src, etag::kChunkSize);
  char buf[3];
  r.Read(buf, 3);
  // 3 - 10 is below 0, so the source refuses and the reader keeps its Offset.
  auto [pos, e] = r.Seek(-10, io::kSeekCurrent);
  EXPECT_TRUE(e);
  EXPECT_EQ(r.Offset, 3);
}

TEST(EtagReader, ValidateFailures) {
  const std::string data = "hello";
  MemSource src(data);
  ios::EtagReader r(src, etag::kChunkSize);
  char buf[16];
  r.Read(buf, sizeof buf);
  const std::string good = etag::TextOf(data);
  ASSERT_TRUE(ios::Validate(r, 5, good));

  // The decoded bytes are edited below, then encoded again, to build texts that break one rule
  // each.
  std::string raw = b64::DecodeURL(good).first;
  std::string chunk21 = raw;
  // A first byte of 21 or 40 is refused as a chunk size.
  chunk21[0] = 21;
  std::string chunk40 = raw;
  chunk40[0] = 40;
  std::string flipped = raw;
  // Flipping a bit in byte 20 keeps the layout valid but the hash no longer matches.
  flipped[20] ^= 1;
  struct Case {
    std::string text;
    int64_t size;
    std::string message;
  } cases[] = {
      {good, 6, "EtagReader.Validate failed: io not completed"},
      {good.substr(0, 27), 5, "EtagReader.Validate failed: invalid etag - " + good.substr(0, 27)},
      {b64::EncodeURL(raw.substr(0, 18)), 5, "EtagReader.Validate failed: invalid etag - "},
      {"*" + good.substr(1), 5, "EtagReader.Validate failed: invalid etag - *"},
      {b64::EncodeURL(chunk21), 5, "EtagReader.Validate failed: invalid chunkSize"},
      {b64::EncodeURL(chunk40), 5, "EtagReader.Validate failed: invalid chunkSize"},
      {b64::EncodeURL(flipped), 5, "EtagReader.Validate failed: invalid hash"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(ios::Validate(r, c.size, c.text)) << c.text;
    // Each refusal logs exactly one line, holding the reason shown in the case.
    EXPECT_EQ(log.Count(), 1u) << c.text;
    EXPECT_NE(log.All().find(c.message), std::string::npos) << log.All();
  }
}

}  // namespace
