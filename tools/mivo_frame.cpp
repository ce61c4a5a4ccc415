// mivo-frame: talks to mivod over its socket, for scripts and tests.
//
//   mivo-frame --help
//       lists the daemon's commands by name and code, and the event masks.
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

constexpr const char* kUsage =
    "usage: mivo-frame [-S socket] CODE [BODY]\n"
    "       mivo-frame [-S socket] -e MASK [LOG-ACCESS-CODE]\n"
    "       mivo-frame --help\n";

int Usage() {
  std::fprintf(stderr, "%s", kUsage);
  return 2;
}

int Help() {
  std::printf("%s", kUsage);
  std::printf(
      "\nCommands (CODE, then BODY when it takes one):\n"
      "  1       login              {\"userName\":..,\"password\":..,\"deviceName\":..}\n"
      "  2       logout\n"
      "  3       account info\n"
      "  0x1003  sync state         (0 ready, 1 syncing, 2 initializing, 3 unauthorized,\n"
      "                              4 network error, 5 not started, 6 version too old)\n"
      "  0x1004  stat of a path     {\"path\":..}\n"
      "  0x1005  sync paths\n"
      "  0x1006  tasks\n"
      "  0x1008  sync a folder      {\"remote\":\"/\",\"local\":..}\n"
      "  0x1009  unsync\n"
      "  0x2000  metric\n"
      "  0x2001  network rate\n"
      "  0x2002  quota usage\n"
      "  0x2003  quick open         {\"url\":..}\n"
      "  0x2004  extended account info\n"
      "  0x8000  quit\n"
      "\nEvent masks for -e (add them up):\n"
      "  0x1 sync started, 0x2 sync finished, 0x100 transfer started,\n"
      "  0x200 transfer finished, 0x400 folder made, 0x800 moved, 0x1000 deleted,\n"
      "  0x2000 sync state changed, 0x40000000 the daemon's log lines (give the\n"
      "  log-access code the daemon was started with: $MIVO_LOG_ACCESS_CODE, or the\n"
      "  file log-access-code in its data folder)\n");
  return 0;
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
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return Help();
  }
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
    if (auto [dir, de] = common::RuntimeDir(); de && socket.find('/') == std::string::npos) {
      std::fprintf(stderr, "mivo-frame: runtime folder: %s\n", common::RuntimeDirProblem(dir, de).c_str());
      return 1;
    }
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
