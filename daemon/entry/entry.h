// The daemon's start-up logic that needs no process around it: the command
// line, the engine's global configuration, and the log-access code setting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/common.h"
#include "daemon/base/err/err.h"

namespace entry {

// The socket name and the single-instance lock name.
constexpr const char* kAddress = "mivo.engine";
constexpr const char* kMutexName = common::kEngineMutex;

// Host-directory addresses.
constexpr const char* kLocalHost = "127.0.0.1";  // -l: the local devcloud, port 9876
constexpr const char* kDevServer = "http://dev.mivo.example:9700";  // -d
constexpr const char* kDefaultHost = "mi.mivo.example";  // -h default

// The OAuth client id sent at sign-in.
constexpr const char* kClientId = "7c3e19a0b5d24f6e8a1c0d9b2e4f7a6c5b3d1e08";

struct Options {
  bool hostMiL = false;    // -l
  bool hostMiDev = false;  // -d
  std::string hostMi = kDefaultHost;  // -h
  std::string portMi = "80";          // -p
  std::string agent;                  // -a
  std::string syncDir;                // -s
  int chans = 1;                      // -t
};

// Parses the arguments after the program name. Options are one dash and a
// letter, the value following as the next argument or after '='; -l and -d
// take no value (or =true/=false). A bad option, a missing or bad value, a
// negative -t, an -a holding '/' or a stray argument gives an error whose
// text says what was wrong.
err::Error ParseCommandLine(int argc, const char* const* argv, Options& out);

// The option list printed after a bad option.
std::string Usage();

// What the options decide before the engine exists.
struct Settings {
  std::string mihost;   // host-directory base URL
  std::string agent;    // "mivo", "aio_local", "dev" or the -a value
  std::string appName;  // data folder name: "Mivo" or "Mivo_<agent>"
};
Settings BuildSettings(const Options& o);

// The engine's global configuration, filled once by the engine thread and
// read-only afterwards. Durations in nanoseconds.
struct GlobalConfig {
  std::string Agent;   // "mivo-engine-<version>-<agent>"
  std::string Mihost;
  std::string Dbfile;  // <data folder>/mivod.db
  // The ignore rule; the engine binds it to its sync folder with
  // entry::IgnoreFor (daemon/entry/ignore.h).
  bool (*Ignore)(std::string_view root, std::string_view path) = nullptr;
  std::function<void()> Quit;  // raises the daemon's interrupt
  int64_t WaitExp = 0;
  int64_t RFSWatchExp = 0;
  int64_t NetworkRetryExp = 0;  // 0: the engine's default
  int64_t EventWaitExp = 0;     // the local change handler's debounce; 0: its default
  std::string SyncDirChgto;
  std::string ClientId;
  std::string ClientSecret;
  int Maxchans = 0;
  bool Failover = false;
};
// WaitExp is 3 s and RFSWatchExp 300 s unless $MIVO_WAIT_MS or
// $MIVO_REMOTE_POLL_MS (milliseconds, 1 to 86400000) say otherwise; the same
// way $MIVO_RETRY_MS sets NetworkRetryExp and $MIVO_EVENT_WAIT_MS
// EventWaitExp (both left to their defaults without them).
GlobalConfig BuildConfig(const Options& o, const Settings& s, const std::string& dataDir,
                         std::function<void()> quit);

// A secret setting: the environment variable `envName` when set, else the
// first line of <dataDir>/<fileName> when that file exists and is readable
// by its owner only, else `fallback`.
std::string Setting(const std::string& dataDir, const char* envName, const char* fileName,
                    const std::string& fallback);
// The log-access code: $MIVO_LOG_ACCESS_CODE, else <dataDir>/log-access-code.
std::string LogAccessCode(const std::string& dataDir, const std::string& fallback);
// The refresh token's pass phrase: $MIVO_PASSPHRASE, else <dataDir>/passphrase.
std::string PassPhrase(const std::string& dataDir, const std::string& fallback);

}  // namespace entry
