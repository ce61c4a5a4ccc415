/*
 * Keeps blobs in a folder fanned out by the first two hash characters, and stages uploads in a tmp
 * folder. HashFile reads a file once, feeding each byte to the whole-file digest and to a SHA-1
 * that is closed off every etag::kChunkSize bytes. Init must run first. Adopt then renames a
 * finished temp file into its hash-named place, and CopyRange streams part of a blob into a
 * descriptor.
 */
#include "devcloud/blobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/base/etag/etag.h"
#include "daemon/base/etag/sha1.h"

namespace devcloud {
namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// it.
err::Error Sys(const std::string& what) { return err::New(what + " " + std::strerror(errno)); }

}  // namespace

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure too, so the loop cannot spin forever without progress.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::pair<FileHash, err::Error> HashFile(const fs::path& path) {
  FileHash out;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return {out, Sys("open blob")};
  etag::Digest digest;
  sha1::Digest chunk;
  int64_t in_chunk = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {out, Sys("read blob")};
    }
    if (n == 0) break;
    digest.Write(buf.data(), static_cast<size_t>(n));
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      size_t take = std::min<size_t>(n - done, etag::kChunkSize - in_chunk);
      chunk.Write(buf.data() + done, take);
      in_chunk += take;
      done += take;
      if (in_chunk == etag::kChunkSize) {
        // done - in_chunk is where this chunk began inside the buffer. With 4 MiB chunks and 1 MiB
        // reads, the fourth read gives 3 MiB + 1 MiB - 4 MiB = offset 0.
        out.chunks.push_back({chunk.Sum(), out.size + static_cast<int64_t>(done) - in_chunk, in_chunk});
        chunk.Reset();
        in_chunk = 0;
      }
    }
    // Added only after the inner loop, so the offset sum above sees the size before this read.
    out.size += n;
  }
  // The trailing partial chunk; an empty file gives no chunks at all.
  if (in_chunk > 0) out.chunks.push_back({chunk.Sum(), out.size - in_chunk, in_chunk});
  out.hash = etag::Text(digest);
  return {out, nullptr};
}

Blobs::Blobs(fs::path data_dir) : blobs_(data_dir / "blobs"), tmp_(data_dir / "tmp") {}

err::Error Blobs::Init() {
  std::error_code ec;
  fs::create_directories(blobs_, ec);
  if (ec) return err::New("create " + blobs_.string() + " " + ec.message());
  fs::remove_all(tmp_, ec);
  fs::create_directories(tmp_, ec);
  if (ec) return err::New("create " + tmp_.string() + " " + ec.message());
  return nullptr;
}

fs::path Blobs::TempPath() { return tmp_ / ("part-" + std::to_string(++counter_)); }

fs::path Blobs::PathOf(const std::string& hash) const { return blobs_ / hash.substr(0, 2) / hash; }

err::Error Blobs::Adopt(const fs::path& tmp, const std::string& hash) {
  fs::path dst = PathOf(hash);
  std::error_code ec;
  // The same hash means the same content, so the held copy stands and the duplicate temp file is
  // dropped.
  if (fs::exists(dst, ec)) {
    fs::remove(tmp, ec);
    return nullptr;
  }
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return err::New("create blob folder " + ec.message());
  fs::rename(tmp, dst, ec);
  if (ec) return err::New("store blob " + ec.message());
  return nullptr;
}

err::Error CopyRange(const fs::path& src, int64_t from, int64_t len, int fd) {
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Sys("open blob");
  std::vector<char> buf(1 << 20);
  while (len > 0) {
    ssize_t n = ::pread(in.fd, buf.data(), std::min<int64_t>(len, buf.size()), from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Sys("read blob");
    if (n == 0) return err::New("blob shorter than its chunk index");
    if (!WriteAll(fd, buf.data(), static_cast<size_t>(n))) return Sys("write upload");
    from += n;
    len -= n;
  }
  return nullptr;
}

}  // namespace devcloud
