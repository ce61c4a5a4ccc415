// Internals of devcloud::Server, shared by its source files.
//
// Lock order: a channel's `mu` (held across one data request), then the
// server's `mu` (all metadata). Nothing takes a channel's lock while holding
// `mu`. File reads and writes of transfers run without `mu`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <httplib.h>
#include <json/json.h>

#include "devcloud/blobs.h"
#include "devcloud/db.h"
#include "devcloud/server.h"

namespace devcloud {

using Form = std::vector<std::pair<std::string, std::string>>;

struct User {
  int64_t uid = 0;
  std::string name;
  std::string email;
  std::string salt;     // hex
  std::string pw_hash;  // hex PBKDF2-HMAC-SHA256 of the password
  std::unique_ptr<Tree> tree;
};

struct TokenInfo {
  int64_t uid = 0;
  bool refresh = false;
  int64_t expiry = 0;  // Unix seconds; 0 never
};

struct Download {
  int64_t uid = 0;
  std::string id;
  std::string hash;
  std::string sid;
  int64_t created = 0;  // Unix seconds
};

// One upload channel. `mu` is held for the whole of a data request, so the
// state below changes under it only.
struct Channel {
  std::mutex mu;
  std::string id;
  int64_t uid = 0;
  bool open = false;       // an upload was started on it
  std::string fid;
  std::string callback;    // decoded URL
  int64_t fsize = 0;
  int64_t pos = 0;         // bytes held
  std::filesystem::path part;
  bool done = false;       // the last byte arrived; final_* hold the answer
  int final_status = 0;
  Json::Value final_reply;  // {"data": put reply} or {"error": text}
};

struct Fault {
  enum Kind { kFail, kDelay, kCutUpload, kCutDownload } kind;
  std::string prefix;
  int status = 0;
  std::chrono::milliseconds delay{0};
  int64_t bytes = 0;
  int times = 0;
};

// One request being served.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;  // null for GET
  std::vector<std::string> seg;          // path split at '/', still escaped
  bool has_body = false;
  bool body_read = false;
  Form form;
  int64_t uid = 0;
};

// Bounds on what a long-running service keeps in memory.
inline constexpr size_t kLogMax = 100000;
inline constexpr size_t kDownloadsMax = 10000;  // above it, old addresses are dropped
inline constexpr int64_t kDownloadAge = 24 * 3600;

struct Server::Impl {
  explicit Impl(Options o) : opts(std::move(o)), blobs(opts.data_dir) {}

  // --- HTTP ------------------------------------------------------------
  void Handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  void Route(Call& c);
  void HostDir(Call& c);
  void Account(Call& c);
  void FileSystem(Call& c);
  void Transfer(Call& c);
  void DownloadGet(Call& c);

  // fs operations shared by the HTTP routes and /batch; each returns the
  // status and fills `reply` (the success body or the error text).
  int FsOp(int64_t uid, const std::vector<std::string>& seg, size_t at, Json::Value* reply);

  // transfer pieces
  void ChanData(Call& c, const std::shared_ptr<Channel>& ch, bool create);
  void ChanKeys(Call& c, const std::shared_ptr<Channel>& ch, bool create);
  // Parses and checks a callback URL; 0 on success.
  int ParseCallback(const std::string& url, PutArgs* args, std::string* alt) const;
  // Completes an upload whose last byte arrived: stores the blob and applies
  // the callback. Caller holds ch.mu.
  void Complete(Channel& ch);
  // Copies held chunks named by `keys` into the channel's file. Caller holds ch.mu.
  err::Error TakeKnownChunks(Channel& ch, std::string_view keys);

  // Body helpers.
  bool ReadBody(Call& c, size_t cap, std::string* out);
  bool ReadForm(Call& c);
  void Reply(Call& c, int status, const Json::Value& v);
  void ReplyError(Call& c, int status, const std::string& text = "");

  // Authentication; sets c.uid. False after replying 401.
  bool Bearer(Call& c);
  int64_t UidOfAccessToken(const std::string& token);  // 0 when bad; caller holds mu

  // --- state (caller holds mu) -----------------------------------------
  int64_t Now() const;  // Unix seconds on the service clock
  User* UserByName(const std::string& name);
  User* UserById(int64_t uid);
  Tokens IssueTokens(int64_t uid, bool with_refresh, const std::string& refresh);
  void RegisterChunks(const FileHash& fh);
  // A tree whose changes are written through to the database.
  std::unique_ptr<Tree> NewTree(int64_t uid);
  std::shared_ptr<Fault> TakeFault(Fault::Kind kind, const std::string& path);
  // Stores data as a blob; for the second device.
  std::pair<FileHash, err::Error> StoreBytes(std::string_view data);

  Options opts;
  Blobs blobs;
  std::unique_ptr<Db> db;
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::string base;
  bool started = false;

  mutable std::mutex mu;
  std::condition_variable stop_cv;  // wakes delayed requests on Stop
  bool stopping = false;
  std::map<int64_t, User> users;
  int64_t next_uid = 1;
  std::unordered_map<std::string, TokenInfo> tokens;  // by SHA-256 hex of the token
  std::unordered_map<std::string, std::pair<std::string, ChunkKey>> chunks;  // sha1 raw -> blob, place
  std::unordered_map<std::string, std::shared_ptr<Channel>> channels;
  std::unordered_map<std::string, Download> downloads;
  int64_t downloads_oldest = INT64_MAX;  // no address in downloads was created before
  std::deque<std::shared_ptr<Fault>> faults;
  std::deque<LoggedRequest> log;  // the newest kLogMax requests
  int64_t clock_offset = 0;
};

// Helpers shared by the source files.
std::string NewId();                     // 16 characters of base64url
std::string RandomToken();               // 32 characters of base64url
std::string Sha256Hex(std::string_view data);
std::string PasswordHash(const std::string& salt, const std::string& password);
int64_t NowTicks();                      // 100-ns units since the Unix epoch
Json::Value EntryJson(const Tree& t, const Entry& e);
bool PathSafe(std::string_view s);       // [A-Za-z0-9_-]+
void Stored(const err::Error& e);        // reports a failed database write

}  // namespace devcloud
