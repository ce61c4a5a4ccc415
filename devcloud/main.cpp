// devcloud: the local cloud service, as a program.
//
//   devcloud [-H host] [-p port] [-d data-folder] [-u user:password]... [-U file]
//            [-t seconds] [-q]
//   devcloud [-d data-folder] -l user
//
// Serves until SIGINT or SIGTERM; with -l, prints the user's tree and ends.
// State is kept in the data folder, so a restart with the same folder finds
// the same users, tokens and files.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "devcloud/server.h"

namespace {

// Prints to stdout for -h, which then ends with status 0, and to stderr for usage errors, which
// end with status 2.
void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: devcloud [options]\n"
               "  -H host      address to listen on (default 127.0.0.1)\n"
               "  -p port      port to listen on (default 9876; 0 picks a free one)\n"
               "  -d folder    data folder (default ./devcloud-data)\n"
               "  -u user:pw   add a user, or set its password (may be repeated;\n"
               "               the command line is visible to other users: prefer -U)\n"
               "  -U file      add the users of a file of user:pw lines that only its owner\n"
               "               can read (\"-\": standard input)\n"
               "  -l user      print the user's files and folders and end\n"
               "  -t seconds   access-token lifetime (default 0: never expires)\n"
               "  -q           do not print a line per request\n"
               "  -h           show this help\n");
}

// One "user:password" pair; false when the text is not one.
bool SplitUser(const std::string& text, std::vector<std::pair<std::string, std::string>>* users) {
  // Splits at the first ':', so "ann:a:b" gives user "ann" and password "a:b". An empty user is
  // rejected, but an empty password is accepted.
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  users->emplace_back(text.substr(0, colon), text.substr(colon + 1));
  return true;
}

// Reads "user:password" lines (blank lines and lines starting with '#' are
// skipped). A file must be a regular file of this user that nobody else can
// read or write: it holds passwords.
bool ReadUsers(const std::string& path, std::vector<std::pair<std::string, std::string>>* users) {
  std::ifstream file;
  if (path != "-") {
    // O_NOFOLLOW refuses a symbolic link as the last path component. The descriptor is used only
    // for fstat, so the checks apply to the file itself.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::fprintf(stderr, "devcloud: -U %s: %s\n", path.c_str(), std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
    // Any group or other permission bit fails the check: 0640 is refused, while 0600 and 0400
    // pass.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      std::fprintf(stderr,
                   "devcloud: -U %s: must be a regular file of this user with mode 0600 "
                   "(it holds passwords)\n",
                   path.c_str());
      return false;
    }
    // The file is opened again by path for reading, because the descriptor above has already been
    // closed.
    file.open(path);
    if (!file) {
      std::fprintf(stderr, "devcloud: -U %s: cannot read it\n", path.c_str());
      return false;
    }
  }
  // "-" reads standard input and skips the ownership and mode checks.
  std::istream& in = path == "-" ? std::cin : file;
  std::string line;
  // n counts every line, skipped ones included, so the reported number matches the line in the
  // file.
  for (int n = 1; std::getline(in, line); ++n) {
    // Drops the carriage return of CRLF line ends, so it does not end up in the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!SplitUser(line, users)) {
      std::fprintf(stderr, "devcloud: -U %s: line %d is not user:password\n", path.c_str(), n);
      return false;
    }
  }
  return true;
}

// Prints the user's tree: one line per entry, folders ending in "/", files
// with their size.
int ListUser(devcloud::Server& server, const std::string& user) {
  // An empty root id is taken to mean that no such user exists.
  if (server.RootId(user).empty()) {
    std::fprintf(stderr, "devcloud: no user \"%s\"\n", user.c_str());
    return 1;
  }
  for (const auto& [path, e] : server.List(user)) {
    if (e.type == devcloud::kTypeFolder) {
      std::printf("%s/\n", path.c_str());
    } else {
      std::printf("%s  %lld bytes\n", path.c_str(), static_cast<long long>(e.fsize));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  devcloud::Options opts;
  // These defaults match the ones the usage text gives.
  opts.port = 9876;
  opts.data_dir = "devcloud-data";
  opts.log_requests = true;
  std::vector<std::pair<std::string, std::string>> users;
  std::string list_user;
  int c;
  // opterr 0 stops getopt printing its own messages. The leading ':' in the option string makes a
  // missing value return ':' instead of '?', so the two errors below get different messages.
  opterr = 0;
  while ((c = getopt(argc, argv, ":H:p:d:u:U:l:t:qh")) != -1) {
    // optarg is null for -q and -h, which take no value.
    std::string arg = optarg ? optarg : "";
    switch (c) {
      case 'H':
        opts.host = arg;
        break;
      case 'p': {
        char* end = nullptr;
        long port = std::strtol(arg.c_str(), &end, 10);
        // The empty check is needed because strtol gives 0 for empty text, and *end rejects
        // trailing text such as "80x".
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
      case 'u':
        if (!SplitUser(arg, &users)) {
          std::fprintf(stderr, "devcloud: -u wants user:password\n");
          return 2;
        }
        break;
      case 'U':
        if (!ReadUsers(arg, &users)) return 2;
        break;
      case 'l':
        list_user = arg;
        break;
      case 't': {
        char* end = nullptr;
        long long t = std::strtoll(arg.c_str(), &end, 10);
        // 0 is allowed and means access tokens never expire, as the usage text says.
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
  // Operands other than options are refused, since every setting is taken through an option.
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
  // Blocked before the server is made, so any thread it starts inherits the mask and sigwait below
  // receives the signals.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // With SIGPIPE ignored, writing to a client that has hung up gives an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  devcloud::Server server(opts);
  // List mode uses Open, not Start, so nothing listens. The folder check comes first, so a wrong
  // -d is reported plainly as a missing data folder.
  if (!list_user.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(opts.data_dir, ec)) {
      std::fprintf(stderr, "devcloud: no data folder %s\n", opts.data_dir.string().c_str());
      return 1;
    }
    if (err::Error e = server.Open()) {
      std::fprintf(stderr, "devcloud: %s\n", e.Text().c_str());
      return 1;
    }
    return ListUser(server, list_user);
  }
  if (err::Error e = server.Start()) {
    std::fprintf(stderr, "devcloud: %s\n", e.Text().c_str());
    return 1;
  }
  // Users are added after Start, in command-line order. The first failure ends the program with
  // status 1.
  for (const auto& [name, password] : users) {
    if (err::Error e = server.AddUser(name, password)) {
      std::fprintf(stderr, "devcloud: add user %s: %s\n", name.c_str(), e.Text().c_str());
      return 1;
    }
  }
  std::printf("devcloud serving %s (data in %s)\n", server.BaseUrl().c_str(),
              opts.data_dir.c_str());
  // Flushed because stdout is fully buffered when it is not a terminal, so a process reading
  // through a pipe sees the address line at once.
  std::fflush(stdout);
  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives; Stop then runs before the exit with status 0.
  sigwait(&sigs, &sig);
  std::printf("devcloud stopping\n");
  server.Stop();
  return 0;
}
