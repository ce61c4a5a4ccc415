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

bool Hex64(std::string* s) {
  if (s->size() != 64) return false;
  for (char& c : *s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return true;
}

bool PlainName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

}  // namespace

int LoadFeed(const std::string& dir, std::vector<Release>* out) {
  std::string text;
  if (int e = settings::ReadFile(dir + "/feed.json", &text)) return e;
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
    Release rel{v["version"].asString(), v["os"].asString(),   v["arch"].asString(),
                v["releasePhase"].asString(), v["file"].asString(), v["sha256"].asString()};
    std::array<long, 4> parts;
    if (!PlainName(rel.file) || !Hex64(&rel.sha256) || !ParseVersion(rel.version, &parts)) return EBADMSG;
    feed.push_back(rel);
  }
  *out = std::move(feed);
  return 0;
}

bool ParseVersion(const std::string& text, std::array<long, 4>* parts) {
  static const std::regex re(R"((\d{1,9})\.(\d{1,9})\.(\d{1,9})\.(\d{1,9}))");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return false;
  for (int i = 0; i < 4; ++i) (*parts)[i] = std::stol(m[i + 1]);
  return true;
}

const Release* Newest(const std::vector<Release>& feed, const std::string& os, const std::string& arch,
                      const std::string& phase) {
  const Release* best = nullptr;
  std::array<long, 4> best_v{};
  for (const Release& r : feed) {
    std::array<long, 4> v;
    if (r.os != os || r.arch != arch || r.phase != phase || !ParseVersion(r.version, &v)) continue;
    if (!best || v > best_v) {
      best = &r;
      best_v = v;
    }
  }
  return best;
}

int OpenRegular(const std::string& path, int* fd) {
  // Non-blocking, so that a pipe put in the file's place cannot hold us.
  *fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (*fd < 0) return errno;
  struct stat st;
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(*fd);
    *fd = -1;
    return EINVAL;
  }
  return 0;
}

int Sha256Fd(int fd, std::string* hex) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  int e = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 ? 0 : ENOMEM;
  std::vector<unsigned char> buf(1 << 16);
  while (!e) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) e = EIO;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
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
