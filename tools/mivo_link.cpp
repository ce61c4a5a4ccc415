// mivo-link: signs in through a running mivod and starts the sync of a
// folder, standing in for the desktop client's link wizard.
//
//   mivo-link [-S socket] USER FOLDER [DEVICE]
//
// The password comes from $MIVO_PASSWORD, else from the first line of
// standard input (never from the command line, where other users could read
// it). FOLDER is created when missing and made absolute. Prints each reply
// as "<command>: <status> <body>". Exit status: 0 when both commands
// succeeded, 1 on a failure, 2 on bad usage.
#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/common.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: mivo-link [-S socket] USER FOLDER [DEVICE]\n"
                       "       (password from $MIVO_PASSWORD or standard input)\n");
  return 2;
}

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// One request and its reply; false when the reply is not a success.
bool Call(int fd, const char* name, int32_t code, const std::string& body) {
  int32_t status = 0;
  std::string reply;
  int e = common::WriteFrame(fd, code, body);
  if (e == 0) e = common::ReadFrame(fd, &status, &reply);
  if (e != 0) {
    std::fprintf(stderr, "mivo-link: %s: %s\n", name, std::strerror(e));
    return false;
  }
  std::printf("%s: %d %s\n", name, status, reply.c_str());
  return status >= 200 && status <= 299;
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
  } else {
    std::getline(std::cin, password);
  }
  if (password.empty()) {
    std::fprintf(stderr, "mivo-link: no password\n");
    return 2;
  }

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  folder = std::filesystem::absolute(folder, ec).lexically_normal().string();
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();

  auto [fd, e] = common::Dial(socket);
  if (fd < 0) {
    std::fprintf(stderr, "mivo-link: connect %s: %s\n", socket.c_str(), std::strerror(e));
    return 1;
  }
  Json::Value login(Json::objectValue);
  login["userName"] = user;
  login["password"] = password;
  login["deviceName"] = device;
  Json::Value sync(Json::objectValue);
  sync["remote"] = "/";
  sync["local"] = folder;
  bool ok = Call(fd, "login", 1, Compact(login)) && Call(fd, "sync", 0x1008, Compact(sync));
  ::close(fd);
  return ok ? 0 : 1;
}
