/*
 * Reads a release feed folder and the installers it lists, refusing anything not owned by this
 * user or root or writable by others. Open keeps the folder's descriptor in fd_, which Load and
 * OpenInstaller then use to open "feed.json" and installer files relative to that folder, so Open
 * must succeed first. Any of the three records the reason for its last EPERM in why_. Load checks
 * every entry before returning the list, Newest picks a release from it by four-part version, and
 * CopyHashed streams an installer with a byte bound while computing its SHA-256.
 */
#include "tools/mivoupd/feed.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <regex>

#include "client/settings/settings.h"

namespace mivoupd {
namespace {

// Lower-cases in place, so a checksum written in either case matches the lower-case hex that
// CopyHashed produces.
bool Hex64(std::string* s) {
  if (s->size() != 64) return false;
  for (char& c : *s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return true;
}

// Installers are opened relative to the feed folder, so a name with a slash, "." or ".." is
// refused and the file cannot lie outside it.
bool PlainName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

}  // namespace

int WriteFull(int fd, const void* data, size_t n) {
  const char* buf = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    done += static_cast<size_t>(w);
  }
  return 0;
}

int CheckTrusted(int fd, std::string* why) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  // Root's files are accepted besides the effective user's.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    *why = "belongs to another user";
    return EPERM;
  }
  // 022 is the group and other write bits, so mode 0664 fails (0664 & 022 = 020) while 0644
  // passes.
  if (st.st_mode & 022) {
    *why = "may be written by other users";
    return EPERM;
  }
  return 0;
}

FeedDir::~FeedDir() {
  if (fd_ >= 0) ::close(fd_);
}

int FeedDir::Open(const std::string& dir) {
  path_ = dir;
  // Non-blocking: whatever is put at the name, the open returns at once.
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return errno;
  return CheckTrusted(fd_, &why_);
}

int FeedDir::Load(std::vector<Release>* out) const {
  int raw = -1;
  if (int e = settings::OpenRegular("feed.json", &raw, fd_)) return e;
  std::string text;
  int e = CheckTrusted(raw, &why_);
  if (!e) e = settings::ReadBounded(raw, &text);
  ::close(raw);
  // An oversized feed counts as malformed, as the header promises.
  if (e == EFBIG) return EBADMSG;
  if (e) return e;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value root;
  std::string err;
  if (!r->parse(text.data(), text.data() + text.size(), &root, &err) || !root.isObject() ||
      !root["releases"].isArray())
    return EBADMSG;
  std::vector<Release> feed;
  for (const Json::Value& v : root["releases"]) {
    if (!v.isObject()) return EBADMSG;
    for (const char* k : {"version", "os", "arch", "releasePhase", "file", "sha256"}) {
      if (!v[k].isString()) return EBADMSG;
    }
    // Without its size a release cannot be copied with a bound.
    const Json::Value& size = v["size"];
    // A size that is negative, fractional or a boolean is refused.
    if (!(size.isIntegral() && size.isUInt64()) || size.isBool()) return EBADMSG;
    Release rel{v["version"].asString(), v["os"].asString(),   v["arch"].asString(),
                v["releasePhase"].asString(), v["file"].asString(), v["sha256"].asString(),
                size.asUInt64()};
    std::array<long, 4> parts;
    // parts is filled only to test the version's form; the version string itself is stored.
    if (!PlainName(rel.file) || !Hex64(&rel.sha256) || !ParseVersion(rel.version, &parts)) return EBADMSG;
    feed.push_back(rel);
  }
  *out = std::move(feed);
  return 0;
}

int FeedDir::OpenInstaller(const Release& r, int* fd) const {
  if (int e = settings::OpenRegular(r.file, fd, fd_)) return e;
  if (int e = CheckTrusted(*fd, &why_)) {
    ::close(*fd);
    *fd = -1;
    return e;
  }
  return 0;
}

bool ParseVersion(const std::string& text, std::array<long, 4>* parts) {
  static const std::regex re(R"((\d{1,9})\.(\d{1,9})\.(\d{1,9})\.(\d{1,9}))");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return false;
  for (int i = 0; i < 4; ++i) (*parts)[i] = std::stol(m[i + 1]);
  return true;
}

bool VersionBelow(const std::string& a, const std::string& b) {
  std::array<long, 4> va{-1, -1, -1, -1}, vb{-1, -1, -1, -1};
  ParseVersion(a, &va);
  ParseVersion(b, &vb);
  return va < vb;
}

const Release* Newest(const std::vector<Release>& feed, const std::string& os, const std::string& arch,
                      const std::string& phase) {
  const Release* best = nullptr;
  std::array<long, 4> best_v{};
  for (const Release& r : feed) {
    std::array<long, 4> v;
    if (r.os != os || r.arch != arch || r.phase != phase || !ParseVersion(r.version, &v)) continue;
    // The strict > keeps the earlier of two releases with equal versions.
    if (!best || v > best_v) {
      best = &r;
      best_v = v;
    }
  }
  return best;
}

int CopyHashed(int in, int out, uint64_t max, const std::atomic<bool>* stop, uint64_t* copied, std::string* hex) {
  *copied = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  int e = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 ? 0 : ENOMEM;
  std::vector<unsigned char> buf(1 << 16);
  while (!e) {
    if (stop && *stop) {
      e = ECANCELED;
      break;
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0) break;
    // Written as max - copied so the sum cannot overflow. With max 40960, copied 32768 and n
    // 16384, 16384 > 8192 gives EFBIG before any byte past the bound is written.
    if (static_cast<uint64_t>(n) > max - *copied) {
      e = EFBIG;
      break;
    }
    *copied += static_cast<uint64_t>(n);
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) e = EIO;
    if (!e && out >= 0) e = WriteFull(out, buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // On any error *hex is left as it was.
  if (!e && EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) e = EIO;
  if (e) return e;
  static const char* digits = "0123456789abcdef";
  hex->clear();
  for (unsigned i = 0; i < len; ++i) {
    *hex += digits[md[i] >> 4];
    *hex += digits[md[i] & 15];
  }
  return 0;
}

}  // namespace mivoupd
