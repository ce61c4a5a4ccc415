/*
 * Turns argv into Options through a table of single-letter flags. Options then become Settings
 * (host URL, agent, folder name), and both become the engine's GlobalConfig, with environment
 * overrides for its durations. Secret settings are read from the environment or a private file in
 * the data directory. Callers run ParseCommandLine, then BuildSettings, then BuildConfig.
 */
#include "daemon/entry/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "daemon/base/cc/time.h"
#include "daemon/base/log/log.h"
#include "daemon/entry/ignore.h"

#ifndef MIVO_VERSION
// Used whenever MIVO_VERSION is not defined; it ends up in GlobalConfig::Agent.
#define MIVO_VERSION "0.9.29"
#endif

namespace entry {
namespace {

// A table entry. Boolean flags never consume the next argument.
struct Flag {
  char name;
  bool boolean;
  const char* kind;  // shown in the usage
  const char* usage;
};

// Usage prints the flags in this order.
const Flag kFlags[] = {
    {'a', false, "string", "mivod agent"},
    {'d', true, "", "use the development host directory (dev.mivo.example:9700)"},
    {'h', false, "string", "host of the host directory (default \"mi.mivo.example\")"},
    {'l', true, "", "use the local host directory (127.0.0.1:9876, devcloud)"},
    {'p', false, "string", "Port of mi (default \"80\")"},
    {'s', false, "string", "switch sync directory"},
    {'t', false, "int", "worker thread count (default 1)"},
};

// Returns nullptr for letters not in the table.
const Flag* Find(char c) {
  for (const Flag& f : kFlags) {
    if (f.name == c) return &f;
  }
  return nullptr;
}

err::Error Bad(const std::string& text) { return err::New(text); }

// Accepts only these spellings; anything else, including an empty "-l=", is an error.
err::Error ParseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "true" || v == "TRUE" || v == "True") return out = true, nullptr;
  if (v == "0" || v == "f" || v == "false" || v == "FALSE" || v == "False") return out = false, nullptr;
  return Bad("invalid boolean value \"" + v + "\"");
}

}  // namespace

err::Error ParseCommandLine(int argc, const char* const* argv, Options& out) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Rejects a lone "-", any argument not starting with '-', and every "--" form.
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') {
      return Bad("unexpected argument: " + arg);
    }
    std::string name = arg.substr(1);
    std::string value;
    bool has_value = false;
    // "-p=81" gives name "p" and value "81". "-a=" gives an empty value that still counts as
    // given.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Multi-letter names such as "-ab" are never looked up, so they are reported as undefined.
    const Flag* f = name.size() == 1 ? Find(name[0]) : nullptr;
    if (!f) return Bad("flag provided but not defined: -" + name);
    if (f->boolean) {
      bool v = true;
      if (has_value) {
        if (err::Error e = ParseBool(value, v)) return Bad(e.Text() + " for flag -" + name);
      }
      (f->name == 'l' ? out.hostMiL : out.hostMiDev) = v;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) return Bad("flag needs an argument: -" + name);
      // The next argument is taken even if it starts with '-', so "-a -l" sets the agent to "-l".
      value = argv[++i];
    }
    switch (f->name) {
      case 'a':
        if (value.find('/') != std::string::npos) {
          return Bad("invalid value \"" + value + "\" for flag -a: must not contain '/'");
        }
        out.agent = value;
        break;
      case 'h': out.hostMi = value; break;
      case 'p': out.portMi = value; break;
      case 's': out.syncDir = value; break;
      case 't': {
        char* end = nullptr;
        errno = 0;
        long n = std::strtol(value.c_str(), &end, 10);
        // Rejects empty text, trailing characters, overflow and values outside 0 to 1024. "0" is
        // accepted.
        if (value.empty() || *end != '\0' || errno != 0 || n < 0 || n > 1024) {
          return Bad("invalid value \"" + value + "\" for flag -t");
        }
        out.chans = static_cast<int>(n);
        break;
      }
    }
  }
  return nullptr;
}

// Each entry becomes two lines, e.g. "  -t int" and a line of four spaces, a tab and the usage
// text.
std::string Usage() {
  std::ostringstream os;
  os << "Usage of mivod:\n";
  for (const Flag& f : kFlags) {
    os << "  -" << f.name;
    if (*f.kind) os << ' ' << f.kind;
    os << "\n    \t" << f.usage << "\n";
  }
  return os.str();
}

Settings BuildSettings(const Options& o) {
  Settings s;
  s.agent = o.agent;
  // -l wins over -d. Each branch supplies its own agent only when -a left it empty.
  if (o.hostMiL) {
    s.mihost = std::string("http://") + kLocalHost + ":9876";
    if (s.agent.empty()) s.agent = "aio_local";
  } else if (o.hostMiDev) {
    s.mihost = kDevServer;
    if (s.agent.empty()) s.agent = "dev";
  } else {
    s.mihost = "http://" + o.hostMi + ":" + o.portMi;
    if (s.agent.empty()) s.agent = "mivo";
  }
  // Agent "mivo" gives "Mivo"; agent "x" gives "Mivo_x".
  s.appName = s.agent == "mivo" ? "Mivo" : "Mivo_" + s.agent;
  return s;
}

// A duration from the environment in milliseconds (1 to one day), in
// nanoseconds; `fallback` when unset or not such a number. Lets tests that
// drive the real process shorten the syncers' pauses and the remote poll.
static int64_t MillisecondsSetting(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  errno = 0;
  long long ms = std::strtoll(v, &end, 10);
  // "50" gives 50,000,000 ns, while "0", "-1" and "200x" fall back.
  if (errno != 0 || *end != '\0' || ms < 1 || ms > 86'400'000) return fallback;
  return int64_t(ms) * 1'000'000;
}

GlobalConfig BuildConfig(const Options& o, const Settings& s, const std::string& dataDir,
                         std::function<void()> quit) {
  GlobalConfig c;
  c.Agent = std::string("mivo-engine-") + MIVO_VERSION + "-" + s.agent;
  c.Mihost = s.mihost;
  c.Dbfile = dataDir + "/mivod.db";
  c.Ignore = &Ignore;
  c.Quit = std::move(quit);
  c.WaitExp = MillisecondsSetting("MIVO_WAIT_MS", 3 * cc::time::kSecond);
  c.RFSWatchExp = MillisecondsSetting("MIVO_REMOTE_POLL_MS", 300 * cc::time::kSecond);
  // A fallback of 0 leaves the engine's own default in place.
  c.NetworkRetryExp = MillisecondsSetting("MIVO_RETRY_MS", 0);
  c.EventWaitExp = MillisecondsSetting("MIVO_EVENT_WAIT_MS", 0);
  c.SyncDirChgto = o.syncDir;
  c.ClientId = kClientId;
  c.ClientSecret = "";
  c.Maxchans = o.chans;
  c.Failover = true;
  return c;
}

std::string Setting(const std::string& dataDir, const char* envName, const char* fileName,
                    const std::string& fallback) {
  // The environment wins even over a valid file.
  if (const char* v = std::getenv(envName); v && *v) return v;
  std::string path = dataDir + "/" + fileName;
  // O_NOFOLLOW makes a symlinked file fail to open, which silently yields the fallback.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fallback;
  struct stat st;
  std::string code;
  // Checks the open descriptor, so the file checked is the one read. It must be a regular file
  // owned by the effective user, with no group or other bits.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
    char buf[256];
    // A single read of at most 256 bytes.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) code.assign(buf, static_cast<size_t>(n));
  } else {
    // Whoever else can read or replace it may know the secret: the default
    // holds, and the user is told why the file has no effect.
    std::string why = "Ignored " + path + ": not a file of this user readable by its owner only (chmod 600)";
    MLOG << why;
    std::fprintf(stderr, "%s\n", why.c_str());
  }
  ::close(fd);
  // Keeps the text up to the first CR or LF. An empty first line yields the fallback.
  code = code.substr(0, code.find_first_of("\r\n"));
  return code.empty() ? fallback : code;
}

std::string LogAccessCode(const std::string& dataDir, const std::string& fallback) {
  return Setting(dataDir, "MIVO_LOG_ACCESS_CODE", "log-access-code", fallback);
}

std::string PassPhrase(const std::string& dataDir, const std::string& fallback) {
  return Setting(dataDir, "MIVO_PASSPHRASE", "passphrase", fallback);
}

}  // namespace entry
