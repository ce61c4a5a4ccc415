// Content hash speed, against OpenSSL's single-thread SHA-1 over the same
// bytes as the reference (the hash cannot be faster than one SHA-1 pass): in
// memory, and for a file read in pieces both against the in-memory SHA-1 and
// against SHA-1 reading the same file in the same pieces.
//
// Names follow the report's convention: "<group>/<case>", and the case named
// "reference" is the baseline its group's ratios are measured against.
//
// The file case writes a 1 GiB file into $MIVO_BENCH_DIR (default: the
// working folder), reads it once so that it sits in the page cache, and then
// hashes it the way an upload does: read through the hashing reader, in
// pieces of the given size (64 KiB is what the HTTP layer asks for per read).
//
// Rates are measured on CPU time, so that other work on the machine does not
// count against either side of a ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/base/etag/etag.h"
#include "daemon/base/etag/etag_reader.h"
#include "bench/file_source.h"
#include "bench/interleave.h"

namespace {

constexpr size_t kSize = size_t{1} << 30;

const std::vector<char>& Buffer() {
  static const std::vector<char> buf = [] {
    std::vector<char> b(kSize);
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < kSize; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&b[i], &x, 8);
    }
    return b;
  }();
  return buf;
}

bool g_file_made = false;

std::string FilePath() {
  static const std::string path = [] {
    const char* dir = std::getenv("MIVO_BENCH_DIR");
    std::string p = std::string(dir && *dir ? dir : ".") + "/etag_bench.data";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    const auto& b = Buffer();
    for (size_t off = 0; off < b.size();) {
      ssize_t k = ::write(fd, b.data() + off, b.size() - off);
      if (k <= 0) std::abort();
      off += static_cast<size_t>(k);
    }
    ::close(fd);
    g_file_made = true;
    return p;
  }();
  return path;
}

void BM_Sha1Reference(benchmark::State& state) {
  const auto& b = Buffer();
  unsigned char md[20];
  for (auto _ : state) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
    EVP_DigestUpdate(c, b.data(), b.size());
    EVP_DigestFinal_ex(c, md, nullptr);
    EVP_MD_CTX_free(c);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_EtagBuffer(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) {
    etag::Digest d;
    d.Write(b.data(), b.size());
    benchmark::DoNotOptimize(d.Sum());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The buffer every file case reads into: one page-aligned buffer for all,
// so that no case copies out of the page cache at a worse alignment than the
// one it is compared with. Pieces are at most 1 MiB.
char* ReadBuffer(size_t piece) {
  alignas(4096) static char buf[1 << 20];
  if (piece > sizeof buf) std::abort();
  return buf;
}

// Reads the whole file with plain reads, untimed, so that it sits in the
// page cache when a repetition starts.
void Cache(const std::string& path, size_t piece) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  while (::read(fd, ReadBuffer(piece), piece) > 0) {
  }
  ::close(fd);
}

void BM_EtagFile(benchmark::State& state) {
  const std::string path = FilePath();
  const auto piece = static_cast<size_t>(state.range(0));
  char* buf = ReadBuffer(piece);
  auto hash_file = [&] {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    bench::FileSource src(fd);
    ios::EtagReader r(src, etag::kChunkSize);
    while (r.Read(buf, piece).first > 0) {
    }
    ::close(fd);
    if (r.Base != static_cast<int64_t>(kSize)) std::abort();
    return r.Etag.Sum();
  };
  Cache(path, piece);
  for (auto _ : state) benchmark::DoNotOptimize(hash_file());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The reference for a file: OpenSSL's SHA-1 over the same file, read in the
// same pieces into the same buffer with plain reads. Both sides then pay the
// page-cache copy of every read, which no hash of a file read this way can
// avoid, and the ratio shows what the content hash and its reader add.
void BM_Sha1File(benchmark::State& state) {
  const std::string path = FilePath();
  const auto piece = static_cast<size_t>(state.range(0));
  char* buf = ReadBuffer(piece);
  auto hash_file = [&] {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
    size_t total = 0;
    for (ssize_t k; (k = ::read(fd, buf, piece)) > 0;) {
      EVP_DigestUpdate(c, buf, static_cast<size_t>(k));
      total += static_cast<size_t>(k);
    }
    unsigned char md[20];
    EVP_DigestFinal_ex(c, md, nullptr);
    EVP_MD_CTX_free(c);
    ::close(fd);
    if (total != kSize) std::abort();
    return md[0];
  };
  Cache(path, piece);
  for (auto _ : state) benchmark::DoNotOptimize(hash_file());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// One group per read size, so that each has its own reference. Each
// repetition hashes the file once, and the many repetitions of both sides
// are interleaved in short slots: a slow stretch of the machine then moves
// few samples of either side, and each median rests on many.
void FileReads(const std::string& group, int64_t piece) {
  constexpr int kRepetitions = 30;
  const struct {
    const char* name;
    void (*fn)(benchmark::State&);
  } sides[] = {{"reference", BM_Sha1File}, {"file", BM_EtagFile}};
  for (const auto& side : sides) {
    benchmark::RegisterBenchmark((group + "/" + side.name).c_str(), side.fn)
        ->Arg(piece)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
  }
}

// Generate the data before any timing starts.
const bool kReady = (Buffer(), true);

}  // namespace

BENCHMARK(BM_Sha1Reference)->Name("ContentHash/reference")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EtagBuffer)->Name("ContentHash/buffer")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EtagFile)->Name("ContentHash/file")->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
// Registered after the groups above, so that the report keeps its order.
const bool kFileReads = (FileReads("ContentHashFileReads64KiB", 64 << 10), FileReads("ContentHashFileReads1MiB", 1 << 20), true);

int main(int argc, char** argv) {
  if (!bench::InitializeInterleaved(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_file_made) ::unlink(FilePath().c_str());
  return 0;
}
