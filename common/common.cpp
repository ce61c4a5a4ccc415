/*
 * Finds and checks a private per-user runtime folder, turns socket names into paths there, and
 * connects to a Unix socket only when the peer runs as the same effective user. Dial relies on
 * SocketPath, which relies on RuntimeDir and CheckPrivateDir, and after connecting Dial uses
 * CheckPeer and PeerUid. Frames are a fixed 12-byte little-endian header plus a body. WriteFrame
 * and ReadFrame build on the encode and decode helpers and on loops that keep calling send or recv
 * until the full count has moved; the Before variants bound those loops with poll and one
 * deadline. Every function reports failure as a system error number, with 0 meaning success.
 */
#include "common/common.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace common {
namespace {

// lstat does not follow links, so a link to a good folder reads as ENOTDIR. Any group or other bit
// fails the mask, so mode 0755 gives 0755 & 077 = 055 and the result is EPERM.
int CheckPrivateDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return EPERM;
  return 0;
}

}  // namespace

// The folder is returned even on failure so that the caller can pass it on to RuntimeDirProblem.
std::pair<std::string, int> RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string dir;
  // An empty XDG_RUNTIME_DIR counts as unset.
  if (xdg && *xdg) {
    dir = xdg;
  } else {
    // Under the user's own home, where no other user can create it first
    // (a shared folder such as /tmp could be squatted).
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
      home = h;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
      home = pw->pw_dir;
    } else {
      return {"", ENOENT};
    }
    const std::string parent = home + "/.mivo";
    dir = parent + "/run";
    // The parent is created before the child because mkdir is not recursive. EEXIST is accepted,
    // so an existing folder keeps its mode and is judged only by the check below.
    for (const std::string& d : {parent, dir}) {
      if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return {dir, errno};
    }
  }
  // The XDG folder goes through the same ownership and mode check as the one under the home
  // folder.
  return {dir, CheckPrivateDir(dir)};
}

std::string RuntimeDirProblem(const std::string& dir, int e) {
  const std::string want =
      "it must be a folder (not a link) owned by uid " + std::to_string(::geteuid()) + " with mode 0700";
  struct stat st;
  // Only EPERM and ENOTDIR get the detailed text. The folder is examined again here, so the report
  // shows its state at this moment.
  if (e != EPERM && e != ENOTDIR) return dir + ": " + std::strerror(e);
  if (::lstat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno) + "; " + want;
  if (!S_ISDIR(st.st_mode)) return dir + " is not a folder; " + want;
  // "%04o" of at most 07777 needs four digits plus the terminator.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return dir + " is owned by uid " + std::to_string(st.st_uid) + ", mode " + mode + "; " + want;
}

std::pair<std::string, int> SocketPath(const std::string& name) {
  std::string path;
  // A name containing '/' skips the runtime folder and its check entirely.
  if (name.find('/') != std::string::npos) {
    path = name;
  } else {
    auto [dir, e] = RuntimeDir();
    if (e) return {dir + "/" + name, e};
    path = dir + "/" + name;
  }
  // ">=" leaves room for the terminating NUL, which Dial copies along with the path.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return {path, ENAMETOOLONG};
  return {path, 0};
}

std::pair<uid_t, int> PeerUid(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  // On failure the uid of 0 means nothing, so callers must test the error first.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return {0, errno};
  return {cred.uid, 0};
}

int CheckPeer(int fd) {
  auto [uid, e] = PeerUid(fd);
  if (e) return e;
  return uid == ::geteuid() ? 0 : EPERM;
}

std::pair<int, int> Dial(const std::string& name, int waitMs) {
  auto [path, e] = SocketPath(name);
  if (e) return {-1, e};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  // A Unix connect waits for room in the listener's backlog as long as the
  // send time-out allows; the time-out is taken off again once connected.
  timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
  // With waitMs 0 no time-out is set, so connect blocks until the backlog has room.
  if (waitMs > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // SocketPath has already ensured that size + 1 fits in sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  // Putting the peer error into errno lets both failures share one cleanup path. The saved copy
  // survives close changing errno.
  if (r != 0 || (errno = CheckPeer(fd)) != 0) {
    int saved = errno;
    ::close(fd);
    return {-1, saved};
  }
  // Clearing the time-out makes later writes block normally; the Dial test checks for this.
  if (waitMs > 0) {
    tv = timeval{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return {fd, 0};
}

namespace {
// Bytes are written least significant first whatever the host order. The value is cast to unsigned
// first so that shifting a negative value is well defined; 0x80FF becomes FF 80 00 00.
void Put32(unsigned char* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}
int32_t Get32(const unsigned char* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
  // A value of 2^31 or more comes back negative, which is why ValidHeader must check len >= 0.
  return static_cast<int32_t>(u);
}
}  // namespace

void EncodeHeader(const FrameHeader& h, unsigned char out[kHeaderSize]) {
  Put32(out, h.tag);
  Put32(out + 4, h.code);
  Put32(out + 8, h.len);
}

FrameHeader DecodeHeader(const unsigned char in[kHeaderSize]) {
  return FrameHeader{Get32(in), Get32(in + 4), Get32(in + 8)};
}

bool ValidHeader(const FrameHeader& h) {
  return h.tag == kFrameMagic && h.len >= 0 && h.len <= kMaxBody;
}

int WriteAll(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE signal.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int ReadAll(int fd, void* buf, size_t n, size_t* got) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  int e = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, p + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A zero-byte recv means the peer closed before n bytes arrived, which is reported as EPIPE.
      e = r == 0 ? EPIPE : errno;
      break;
    }
    done += static_cast<size_t>(r);
  }
  if (got) *got = done;
  return e;
}

namespace {

// Waits until `fd` is ready for `events` or the deadline passes: 0, or
// ETIMEDOUT, or the poll's error.
int WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounding up turns 0.4 ms left into 1 ms, not 0, so a tiny remainder still gets one poll
    // instead of an early ETIMEDOUT. The 60 s cap keeps the int cast in range, and the loop
    // recomputes what is left.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (r > 0) return 0;  // ready, or hung up / in error: the transfer itself tells which
    if (r < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

int WriteAllBefore(int fd, const void* buf, size_t n, Deadline deadline) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (int e = WaitReady(fd, POLLOUT, deadline)) return e;
    // MSG_DONTWAIT stops a blocking descriptor from stalling past the deadline when only part of
    // the buffer fits. EAGAIN goes back to waiting.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int ReadAllBefore(int fd, void* buf, size_t n, Deadline deadline, size_t* got) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  int e = 0;
  while (done < n) {
    // The deadline is checked before every recv, so an expired one stops reading even when data is
    // waiting.
    if ((e = WaitReady(fd, POLLIN, deadline)) != 0) break;
    ssize_t r = ::recv(fd, p + done, n - done, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) {
      e = r == 0 ? EPIPE : errno;
      break;
    }
    done += static_cast<size_t>(r);
  }
  if (got) *got = done;
  return e;
}

int WriteFrame(int fd, int32_t code, const std::string& body) {
  // The size is checked before anything is sent, so an oversized body leaves the stream untouched.
  if (body.size() > static_cast<size_t>(kMaxBody)) return EMSGSIZE;
  unsigned char h[kHeaderSize];
  EncodeHeader(FrameHeader{kFrameMagic, code, static_cast<int32_t>(body.size())}, h);
  if (int e = WriteAll(fd, h, sizeof h)) return e;
  return body.empty() ? 0 : WriteAll(fd, body.data(), body.size());
}

int ReadFrame(int fd, int32_t* code, std::string* body) {
  unsigned char h[kHeaderSize];
  if (int e = ReadAll(fd, h, sizeof h)) return e;
  FrameHeader fh = DecodeHeader(h);
  // The header is validated before the body is allocated, so a bogus length never causes an
  // allocation. *code is written only after a complete frame.
  if (!ValidHeader(fh)) return EPROTO;
  body->assign(static_cast<size_t>(fh.len), '\0');
  if (int e = ReadAll(fd, body->data(), body->size())) return e;
  *code = fh.code;
  return 0;
}

std::string SafeFileName(const std::string& name) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // A leading '.' is escaped, so the result is never hidden and never "." or "..". '%' is
    // escaped as well, which keeps distinct names distinct: "../x" gives "%2E.%2Fx".
    bool keep = std::isalnum(c) || c == '@' || c == '_' || c == '-' || (c == '.' && i > 0);
    // Bytes of 0x80 and above are always escaped, whatever isalnum says in the current locale.
    if (c >= 0x80) keep = false;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace common
