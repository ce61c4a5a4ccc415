// mivo-frame: talks to mivod over its socket, for scripts and tests.
//
//   mivo-frame [-S socket] CODE [BODY]
//       sends one request and prints the reply as "<status> <body>".
//   mivo-frame [-S socket] -e MASK [LOG-ACCESS-CODE]
//       subscribes to the events of MASK and prints each event frame as
//       "<code> <body>" (hexadecimal code) until the daemon closes.
//
// CODE and MASK are decimal or 0x-prefixed hexadecimal. The socket is
// "mivo.engine" in the runtime folder unless -S names another one.
// Exit status: 0 when a reply or the end of the events arrived, 1 on a
// connection or protocol failure, 2 on bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/common.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: mivo-frame [-S socket] CODE [BODY]\n"
               "       mivo-frame [-S socket] -e MASK [LOG-ACCESS-CODE]\n");
  return 2;
}

bool ParseInt(const char* s, long long* out) {
  char* end = nullptr;
  errno = 0;
  *out = std::strtoll(s, &end, 0);
  return *s && !*end && errno == 0;
}

std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket = common::kEngineSocket;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "-S") == 0) {
    socket = argv[i + 1];
    i += 2;
  }
  bool events = false;
  if (i < argc && std::strcmp(argv[i], "-e") == 0) {
    events = true;
    ++i;
  }
  if (i >= argc || argc - i > 2) return Usage();
  long long num;
  if (!ParseInt(argv[i], &num) || num < INT32_MIN || num > UINT32_MAX) return Usage();
  std::string extra = i + 1 < argc ? argv[i + 1] : "";

  auto [fd, e] = common::Dial(socket);
  if (fd < 0) {
    std::fprintf(stderr, "mivo-frame: connect %s: %s\n", socket.c_str(), std::strerror(e));
    return 1;
  }

  int32_t code;
  std::string body;
  if (!events) {
    if ((e = common::WriteFrame(fd, static_cast<int32_t>(num), extra)) != 0 ||
        (e = common::ReadFrame(fd, &code, &body)) != 0) {
      std::fprintf(stderr, "mivo-frame: %s\n", std::strerror(e));
      return 1;
    }
    std::printf("%d %s\n", code, body.c_str());
    return 0;
  }

  std::string sub = "{\"evts\":" + std::to_string(num);
  if (!extra.empty()) sub += ",\"code\":" + JsonQuote(extra);
  sub += "}";
  if ((e = common::WriteFrame(fd, 0x80FF, sub)) != 0) {
    std::fprintf(stderr, "mivo-frame: %s\n", std::strerror(e));
    return 1;
  }
  while ((e = common::ReadFrame(fd, &code, &body)) == 0) {
    std::printf("0x%X %s\n", static_cast<unsigned>(code), body.c_str());
    std::fflush(stdout);
  }
  if (e == EPIPE || e == ECONNRESET) return 0;
  std::fprintf(stderr, "mivo-frame: %s\n", std::strerror(e));
  return 1;
}
