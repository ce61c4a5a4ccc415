// devcloud: a local stand-in for the cloud service that the daemon talks to.
//
// One HTTP server on one port serves every service under its own prefix:
//   host directory   <base>/connect, <base>/hosts
//   account          <base>/acct   (/oauth2/token, /user/info, /user/login_token)
//   file system      <base>/fs     (/init /info /stat /mkdir_p /move /batch /get /pull)
//   transfer         <base>/io     (/mkchan, /chan/<cid>/...)
//   downloads        <base>/dl/<download id>   (GET with Range)
// where <base> is "http://<host>:<port>". State (users, tokens, trees) lives in
// an SQLite database in the data folder, file contents in a content-addressed
// blob folder beside it; both survive a restart. Channels and download
// addresses live in memory: after a restart the clients see 701 and 704 and
// start those again.
//
// In tests: start on port 0, read Port() or the base URLs, act on the state
// through the control API below (as a second device, or by injecting
// faults), read the request log. testing/devcloud.h wraps this into a
// fixture with a signed-in demo user.
//
// All methods are safe to call from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"
#include "devcloud/tree.h"

namespace devcloud {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::filesystem::path data_dir;  // required; created when missing
  size_t page_size = 1000;          // change-list records per page
  int64_t token_lifetime = 0;       // access-token "expires_in", seconds; 0: never expires
  bool refresh_omits_token = false;  // refresh replies carry no "refresh_token"
  int64_t quota = int64_t(100) << 30;  // bytes per user
  size_t threads = 64;  // streamed transfers and keep-alive connections each hold one
  bool log_requests = false;  // one line per request on standard error (never a secret)
};

// One request as the server saw it.
struct LoggedRequest {
  std::string method;
  std::string path;  // as received, %-decoded, without the query
  std::multimap<std::string, std::string> headers;
  std::vector<std::pair<std::string, std::string>> form;  // URL-encoded bodies only
  int status = 0;
};

// Tokens of a sign-in.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
};

// Result of a second-device operation: the code (200 on success) and the
// entry it made or changed.
struct DeviceResult {
  int code = 0;
  std::string id;
  std::string hash;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the data folder and loads its state, without serving: enough for
  // the control API's reads. Start opens it when this was not called.
  err::Error Open();
  // Opens the data folder, binds and starts serving. A port in use gives an
  // error whose text says so.
  err::Error Start();
  // Stops serving and waits for every request thread. Idempotent.
  void Stop();

  int Port() const;
  std::string BaseUrl() const;     // host directory: http://host:port
  std::string AccountUrl() const;  // BaseUrl() + "/acct"
  std::string FsUrl() const;       // BaseUrl() + "/fs"
  std::string IoUrl() const;       // BaseUrl() + "/io"

  // --- users and tokens -------------------------------------------------
  // Adds a user (or sets the password of an existing one).
  err::Error AddUser(const std::string& name, const std::string& password,
                     const std::string& email = "");
  // A password sign-in without HTTP, as /oauth2/token would grant it.
  std::pair<Tokens, err::Error> SignIn(const std::string& name, const std::string& password);
  // The id of the user's root folder ("" for an unknown user).
  std::string RootId(const std::string& user) const;

  // --- settings ---------------------------------------------------------
  void SetPageSize(size_t n);
  void SetTokenLifetime(int64_t seconds);  // for tokens granted from now on
  void SetRefreshOmitsToken(bool omit);
  void SetQuota(int64_t bytes);
  // Moves the service's clock forward (token expiry is judged on it).
  void AdvanceClock(std::chrono::seconds by);

  // --- second device ----------------------------------------------------
  // Paths are absolute ("/a/b.txt"), matched without regard to ASCII case.
  DeviceResult Mkdir(const std::string& user, const std::string& path);  // mkdir -p
  // Creates the file or replaces its content. With `expect`, the write is
  // made only over what the device last saw there, as a client that sends
  // its base version: "" = the name is free (614 when taken), a content hash
  // = that file's current content (608 when it changed, 612 when it is
  // gone).
  DeviceResult PutFile(const std::string& user, const std::string& path, std::string_view data,
                       int64_t edit_time = 0, const std::optional<std::string>& expect = std::nullopt);
  int Move(const std::string& user, const std::string& from, const std::string& to);
  int Delete(const std::string& user, const std::string& path);
  std::optional<Entry> Stat(const std::string& user, const std::string& path) const;
  std::optional<std::string> ReadFile(const std::string& user, const std::string& path) const;
  // Every live entry below the root with its absolute path, parents before
  // their children (empty for an unknown user).
  std::vector<std::pair<std::string, Entry>> List(const std::string& user) const;

  // --- request log ------------------------------------------------------
  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();

  // --- faults -----------------------------------------------------------
  // Each fault applies to the next `times` requests whose path starts with
  // `path_prefix` (e.g. "/connect", "/io/chan/", "/dl/").
  // Answer `status` with an error body (598, 701, 704, 503, ...).
  void FailNext(const std::string& path_prefix, int status, int times = 1);
  // Hold the request for `delay` before serving it (ends early on Stop).
  void Delay(const std::string& path_prefix, std::chrono::milliseconds delay, int times = 1);
  // Cut the connection of the next upload data request (/create, /put)
  // after storing `bytes` bytes of its body.
  void CutUploadAfter(int64_t bytes, int times = 1);
  // Cut the connection of the next download after `bytes` bytes of its body.
  void CutDownloadAfter(int64_t bytes, int times = 1);
  void ClearFaults();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace devcloud
