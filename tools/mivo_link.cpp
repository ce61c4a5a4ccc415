// mivo-link: signs in through a running mivod and starts the sync of a
// folder, standing in for the desktop client's link wizard.
//
//   mivo-link [-S socket] USER FOLDER [DEVICE]
//
// The password comes from $MIVO_PASSWORD, else from the first line of
// standard input (never from the command line, where other users could read
// it); on a terminal it is asked for with a prompt and not echoed. FOLDER is
// made absolute, and created when missing once the sign-in succeeded. Prints
// each reply as "<command>: <status> <body>", and a refused sign-in with the
// service's reason, or where the daemon looked for the service when it
// cannot be reached. Exit status: 0 when both commands succeeded, 1 on a
// failure, 2 on bad usage.
#include <json/json.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "common/api_se.h"
#include "common/common.h"
#include "common/wire.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: mivo-link [-S socket] USER FOLDER [DEVICE]\n"
                       "       (password from $MIVO_PASSWORD or standard input)\n");
  return 2;
}

// The password typed on the terminal, without echo.
std::string AskPassword(const std::string& user) {
  std::fprintf(stderr, "Password for %s: ", user.c_str());
  std::fflush(stderr);
  termios old{};
  const bool quiet = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (quiet) {
    termios silent = old;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  std::string password;
  std::getline(std::cin, password);
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  return password;
}

// The text of an error reply: a bare JSON string or {"Error": text}.
std::string ErrorText(const std::string& reply) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  if (!r->parse(reply.data(), reply.data() + reply.size(), &v, &errs)) return reply;
  if (v.isString()) return v.asString();
  if (v.isObject() && v["Error"].isString()) return v["Error"].asString();
  return reply;
}

// One request and its reply; false when the reply is not a success.
bool Call(int fd, const char* name, int32_t code, const std::string& body, std::string* error = nullptr,
          int32_t* status_out = nullptr) {
  int32_t status = 0;
  std::string reply;
  int e = common::WriteFrame(fd, code, body);
  if (e == 0) e = common::ReadFrame(fd, &status, &reply);
  if (e != 0) {
    std::fprintf(stderr, "mivo-link: %s: %s\n", name, std::strerror(e));
    return false;
  }
  std::printf("%s: %d %s\n", name, status, reply.c_str());
  const bool ok = status >= 200 && status <= 299;
  if (!ok && error) *error = ErrorText(reply);
  if (status_out) *status_out = status;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket = common::kEngineSocket;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "-S") == 0) {
    socket = argv[i + 1];
    i += 2;
  }
  if (argc - i < 2 || argc - i > 3) return Usage();
  const std::string user = argv[i];
  std::string folder = argv[i + 1];
  std::string device = argc - i == 3 ? argv[i + 2] : "";
  if (device.empty()) {
    char host[HOST_NAME_MAX + 1] = {};
    device = ::gethostname(host, sizeof host) == 0 ? host : "linux";
  }

  std::string password;
  if (const char* p = std::getenv("MIVO_PASSWORD"); p && *p) {
    password = p;
  } else if (::isatty(STDIN_FILENO)) {
    password = AskPassword(user);
  } else {
    std::getline(std::cin, password);
  }
  if (password.empty()) {
    std::fprintf(stderr, "mivo-link: no password\n");
    return 2;
  }

  std::error_code ec;
  folder = std::filesystem::absolute(folder, ec).lexically_normal().string();
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();

  auto [fd, e] = common::Dial(socket);
  if (fd < 0) {
    if (auto [dir, de] = common::RuntimeDir(); de && socket.find('/') == std::string::npos) {
      std::fprintf(stderr, "mivo-link: runtime folder: %s\n", common::RuntimeDirProblem(dir, de).c_str());
      return 1;
    }
    std::fprintf(stderr, "mivo-link: connect %s: %s\n", socket.c_str(), std::strerror(e));
    return 1;
  }
  Json::Value login = wire::ToJson(api::se::LoginArgs{user, password, device});
  Json::Value sync = wire::ToJson(api::se::SyncPath{"/", folder});
  std::string refused;
  int32_t status = 0;
  if (!Call(fd, "login", 1, wire::Compact(login), &refused, &status)) {
    // 9999: the service never answered (the text names where it was looked for).
    if (status == 9999)
      std::fprintf(stderr, "mivo-link: the daemon cannot reach the service: %s\n", refused.c_str());
    else if (!refused.empty())
      std::fprintf(stderr, "mivo-link: sign-in refused: %s\n", refused.c_str());
    ::close(fd);
    return 1;
  }
  // Only now: a failed sign-in leaves nothing behind.
  std::filesystem::create_directories(folder, ec);
  const bool ok = Call(fd, "sync", 0x1008, wire::Compact(sync));
  ::close(fd);
  return ok ? 0 : 1;
}
