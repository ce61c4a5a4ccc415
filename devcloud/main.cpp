// devcloud: the local cloud service, as a program.
//
//   devcloud [-H host] [-p port] [-d data-folder] [-u user:password]... [-t seconds] [-q]
//
// Serves until SIGINT or SIGTERM. State is kept in the data folder, so a
// restart with the same folder finds the same users, tokens and files.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "devcloud/server.h"

namespace {

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: devcloud [options]\n"
               "  -H host      address to listen on (default 127.0.0.1)\n"
               "  -p port      port to listen on (default 9876; 0 picks a free one)\n"
               "  -d folder    data folder (default ./devcloud-data)\n"
               "  -u user:pw   add a user, or set its password (may be repeated)\n"
               "  -t seconds   access-token lifetime (default 0: never expires)\n"
               "  -q           do not print a line per request\n"
               "  -h           show this help\n");
}

}  // namespace

int main(int argc, char** argv) {
  devcloud::Options opts;
  opts.port = 9876;
  opts.data_dir = "devcloud-data";
  opts.log_requests = true;
  std::vector<std::pair<std::string, std::string>> users;
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, ":H:p:d:u:t:qh")) != -1) {
    std::string arg = optarg ? optarg : "";
    switch (c) {
      case 'H':
        opts.host = arg;
        break;
      case 'p': {
        char* end = nullptr;
        long port = std::strtol(arg.c_str(), &end, 10);
        if (arg.empty() || *end || port < 0 || port > 65535) {
          std::fprintf(stderr, "devcloud: bad port \"%s\" (0 to 65535; 0 picks a free one)\n",
                       arg.c_str());
          return 2;
        }
        opts.port = static_cast<int>(port);
        break;
      }
      case 'd':
        opts.data_dir = arg;
        break;
      case 'u': {
        size_t colon = arg.find(':');
        if (colon == std::string::npos || colon == 0) {
          std::fprintf(stderr, "devcloud: -u wants user:password\n");
          return 2;
        }
        users.emplace_back(arg.substr(0, colon), arg.substr(colon + 1));
        break;
      }
      case 't': {
        char* end = nullptr;
        long long t = std::strtoll(arg.c_str(), &end, 10);
        if (arg.empty() || *end || t < 0) {
          std::fprintf(stderr, "devcloud: bad token lifetime \"%s\"\n", arg.c_str());
          return 2;
        }
        opts.token_lifetime = t;
        break;
      }
      case 'q':
        opts.log_requests = false;
        break;
      case 'h':
        Usage(stdout);
        return 0;
      case ':':
        std::fprintf(stderr, "devcloud: option -%c needs a value\n", optopt);
        Usage(stderr);
        return 2;
      default:
        std::fprintf(stderr, "devcloud: unknown option -%c\n", optopt);
        Usage(stderr);
        return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "devcloud: unexpected argument \"%s\"\n", argv[optind]);
    Usage(stderr);
    return 2;
  }

  // Signals are taken by sigwait below, not by any request thread.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  devcloud::Server server(opts);
  if (err::Error e = server.Start()) {
    std::fprintf(stderr, "devcloud: %s\n", e.Text().c_str());
    return 1;
  }
  for (const auto& [name, password] : users) {
    if (err::Error e = server.AddUser(name, password)) {
      std::fprintf(stderr, "devcloud: add user %s: %s\n", name.c_str(), e.Text().c_str());
      return 1;
    }
  }
  std::printf("devcloud serving %s (data in %s)\n", server.BaseUrl().c_str(),
              opts.data_dir.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  std::printf("devcloud stopping\n");
  server.Stop();
  return 0;
}
