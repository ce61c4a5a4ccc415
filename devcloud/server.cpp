// Server start and stop, the request plumbing, the control API.
#include "devcloud/server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "daemon/base/b64/b64.h"
#include "daemon/base/json/json.h"
#include "devcloud/impl.h"

namespace devcloud {
namespace fs = std::filesystem;

// --- helpers ----------------------------------------------------------------

namespace {

// Draws `n` bytes from OpenSSL's generator.
std::string RandomBytes(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    // The generator never fails once seeded; a failure here is not recoverable.
    std::abort();
  }
  return b;
}

// Two lowercase digits per byte, high nibble first: the byte 0xA5 gives "a5".
std::string Hex(const unsigned char* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

}  // namespace

// 12 random bytes for entry ids; 24 for tokens.
std::string NewId() { return b64::EncodeURL(RandomBytes(12)); }
std::string RandomToken() { return b64::EncodeURL(RandomBytes(24)); }

// The digest is 32 bytes, so the result is 64 hex characters.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

// PBKDF2 with HMAC-SHA256 and 10000 rounds gives 32 bytes, stored as 64 hex characters. The same
// salt and password always give the same string, which is how a sign-in is checked.
std::string PasswordHash(const std::string& salt, const std::string& password) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 10000, EVP_sha256(), sizeof out, out);
  return Hex(out, sizeof out);
}

// Counts 100-nanosecond ticks since the Unix epoch, so one second is 10,000,000 ticks.
int64_t NowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

// Only logs a failed write; the caller goes on as if it succeeded.
void Stored(const err::Error& e) {
  // The in-memory state goes on serving; what failed to reach the database
  // is lost at the next restart.
  if (e) std::fprintf(stderr, "devcloud: writing the database failed: %s\n", e.Text().c_str());
}

// Accepts 1 to 128 characters, each an ASCII letter, a digit, '-' or '_'. "a.b" fails on the dot,
// and an empty string fails.
bool PathSafe(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// --- request plumbing ---------------------------------------------------------

void Server::Impl::Reply(Call& c, int status, const Json::Value& v) {
  c.res.status = status;
  c.res.set_content(json::Write(v), "application/json");
}

void Server::Impl::ReplyError(Call& c, int status, const std::string& text) {
  Json::Value v(Json::objectValue);
  v["error"] = text.empty() ? CodeText(status) : text;
  Reply(c, status, v);
}

// Appends the body to `*out` until `cap` bytes would be passed. A chunk that would go over stops
// the read, and false is returned. With no body it returns true and leaves `*out` empty.
// `c.body_read` records whether the whole body was taken.
bool Server::Impl::ReadBody(Call& c, size_t cap, std::string* out) {
  if (!c.has_body) return true;
  bool over = false;
  bool ok = (*c.reader)([&](const char* p, size_t n) {
    if (out->size() + n > cap) {
      over = true;
      return false;
    }
    out->append(p, n);
    return true;
  });
  c.body_read = ok && !over;
  return c.body_read;
}

bool Server::Impl::ReadForm(Call& c) {
  std::string body;
  // Form bodies are capped at 1 MiB (1 << 20 bytes).
  if (!ReadBody(c, 1 << 20, &body)) return false;
  c.form = ParseForm(body);
  return true;
}

void Server::Impl::Handle(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader* reader) {
  // Ranges are answered by the download route itself; the library's own
  // handling would rewrite every reply of a request that carries a Range.
  const_cast<httplib::Request&>(req).ranges.clear();

  // Aggregate order follows Call's fields: request, response, reader, form, has_body, body_read,
  // seg, uid.
  Call c{req, res, reader, {}, false, false, {}, 0};
  std::string te = req.get_header_value("Transfer-Encoding");
  std::string cl = req.get_header_value("Content-Length");
  // A body is expected only with a reader and a nonzero Content-Length or chunked encoding.
  c.has_body = reader && ((!cl.empty() && cl != "0") || te.find("chunked") != std::string::npos);
  c.seg = SplitPath(req.path);

  std::shared_ptr<Fault> delay, fail;
  {
    // One fault of each kind is taken under the lock, so concurrent requests never both use the
    // last of a fault's `times`.
    std::lock_guard<std::mutex> lock(mu);
    delay = TakeFault(Fault::kDelay, req.path);
    fail = TakeFault(Fault::kFail, req.path);
  }
  if (delay) {
    std::unique_lock<std::mutex> lock(mu);
    // The wait releases the mutex while it sleeps and ends early once Stop sets `stopping`.
    stop_cv.wait_for(lock, delay->delay, [&] { return stopping; });
  }
  if (fail) {
    ReplyError(c, fail->status);
  } else {
    Route(c);
  }
  // Body bytes left unread on a kept-alive connection would be read as the next request, so such a
  // connection is closed.
  if (c.has_body && !c.body_read) res.set_header("Connection", "close");

  LoggedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  for (const auto& [k, v] : req.headers) entry.headers.emplace(k, v);
  entry.form = c.form;
  entry.status = res.status;
  if (opts.log_requests) {
    // Download paths are capabilities and the form may hold a password:
    // neither is printed.
    std::string shown = req.path.rfind("/dl/", 0) == 0 ? "/dl/..." : req.path;
    std::fprintf(stderr, "devcloud: %s %s %d\n", req.method.c_str(), shown.c_str(), res.status);
  }
  std::lock_guard<std::mutex> lock(mu);
  log.push_back(std::move(entry));
  // The log keeps the newest kLogMax entries, dropping the oldest.
  if (log.size() > kLogMax) log.pop_front();
}

// Dispatches on the first path segment. Only /dl takes GET or HEAD. Every other prefix needs POST,
// and a GET there gets kBadMethod.
void Server::Impl::Route(Call& c) {
  const auto& s = c.seg;
  std::string head = s.empty() ? "" : s[0];
  bool get = c.req.method == "GET" || c.req.method == "HEAD";
  if (head == "dl") {
    if (!get) return ReplyError(c, kBadMethod);
    return DownloadGet(c);
  }
  if (get) return ReplyError(c, kBadMethod);
  if (head == "connect" || head == "hosts") return HostDir(c);
  if (head == "acct") return Account(c);
  if (head == "fs") return FileSystem(c);
  if (head == "io") return Transfer(c);
  ReplyError(c, kNotFound);
}

// Accepts "Authorization: Bearer <token>" (the prefix is 7 characters) and sets `c.uid`. On
// failure it replies kBadToken itself, so the caller just returns. uid 0 means no user.
bool Server::Impl::Bearer(Call& c) {
  std::string h = c.req.get_header_value("Authorization");
  std::string token = h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "";
  {
    std::lock_guard<std::mutex> lock(mu);
    c.uid = token.empty() ? 0 : UidOfAccessToken(token);
  }
  if (c.uid == 0) {
    ReplyError(c, kBadToken);
    return false;
  }
  return true;
}

// Tokens are looked up by their SHA-256 hex, so the map never holds a token itself. A refresh
// token is refused here. Expiry 0 never ends; otherwise a token with expiry 4600 fails from Now()
// == 4600 on.
int64_t Server::Impl::UidOfAccessToken(const std::string& token) {
  auto it = tokens.find(Sha256Hex(token));
  if (it == tokens.end() || it->second.refresh) return 0;
  if (it->second.expiry != 0 && Now() >= it->second.expiry) return 0;
  return it->second.uid;
}

// Seconds since the epoch plus the offset that AdvanceClock adds, so tests can expire tokens
// without waiting.
int64_t Server::Impl::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         clock_offset;
}

User* Server::Impl::UserByName(const std::string& name) {
  for (auto& [uid, u] : users) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

User* Server::Impl::UserById(int64_t uid) {
  auto it = users.find(uid);
  return it == users.end() ? nullptr : &it->second;
}

// Always mints a new access token. With `with_refresh` false the caller's `refresh` string is
// returned as it is and nothing new is stored for it. With a lifetime of 3600 and Now() at 1000
// the access expiry is 4600. Refresh tokens never expire.
Tokens Server::Impl::IssueTokens(int64_t uid, bool with_refresh, const std::string& refresh) {
  Tokens t;
  t.access_token = RandomToken();
  int64_t expiry = opts.token_lifetime > 0 ? Now() + opts.token_lifetime : 0;
  tokens[Sha256Hex(t.access_token)] = TokenInfo{uid, false, expiry};
  if (db) Stored(db->SaveToken(Sha256Hex(t.access_token), uid, false, expiry));
  if (with_refresh) {
    t.refresh_token = RandomToken();
    tokens[Sha256Hex(t.refresh_token)] = TokenInfo{uid, true, 0};
    if (db) Stored(db->SaveToken(Sha256Hex(t.refresh_token), uid, true, 0));
  } else {
    t.refresh_token = refresh;
  }
  return t;
}

std::unique_ptr<Tree> Server::Impl::NewTree(int64_t uid) {
  // Each entry the tree saves is written to the database under `uid`. The callback captures
  // `this`, so the tree must not outlive the Impl.
  return std::make_unique<Tree>(NewId, [this, uid](const Entry& en) {
    if (db) Stored(db->SaveEntry(uid, en));
  });
}

void Server::Impl::RegisterChunks(const FileHash& fh) {
  for (const ChunkKey& k : fh.chunks) {
    // Only the first blob seen for a chunk hash is recorded, and only that new mapping is written
    // to the database.
    if (chunks.emplace(k.sha1, std::make_pair(fh.hash, k)).second && db) {
      Stored(db->SaveChunk(k.sha1, fh.hash, k.offset, k.len));
    }
  }
}

// Returns the first fault of `kind` whose prefix starts `path`, counting one use. It is removed
// when its count reaches 0, so times 2 serves two requests. Any count of 1 or below serves once.
// The shared pointer keeps the fault alive after removal. The caller holds `mu`.
std::shared_ptr<Fault> Server::Impl::TakeFault(Fault::Kind kind, const std::string& path) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    auto f = *it;
    if (f->kind != kind || path.rfind(f->prefix, 0) != 0) continue;
    if (--f->times <= 0) faults.erase(it);
    return f;
  }
  return nullptr;
}

// Writes the data to a temporary file, hashes it, then moves it into the blob store under its
// content hash.
std::pair<FileHash, err::Error> Server::Impl::StoreBytes(std::string_view data) {
  fs::path tmp = blobs.TempPath();
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return {{}, err::New("create " + tmp.string())};
    size_t n = std::fwrite(data.data(), 1, data.size(), f);
    // A short write or a failed close both count as a write error.
    if (std::fclose(f) != 0 || n != data.size()) return {{}, err::New("write " + tmp.string())};
  }
  auto [fh, e] = HashFile(tmp);
  if (!e) e = blobs.Adopt(tmp, fh.hash);
  return {fh, e};
}

// --- Server -----------------------------------------------------------------

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { Stop(); }

err::Error Server::Open() {
  Impl& m = *impl_;
  // A loaded database means an earlier Open already ran, so this returns without reloading.
  if (m.db) return nullptr;
  if (m.opts.data_dir.empty()) return err::New("devcloud needs a data folder");
  std::error_code ec;
  // The folder holds password and token hashes: only its owner reads it.
  if (fs::create_directories(m.opts.data_dir, ec)) {
    // create_directories returns true only when it made the folder, so an existing folder keeps
    // its permissions.
    fs::permissions(m.opts.data_dir, fs::perms::owner_all, ec);
  }
  if (ec) return err::New("create data folder " + m.opts.data_dir.string() + " " + ec.message());
  if (err::Error e = m.blobs.Init()) return e;
  auto [db, e] = Db::Open(m.opts.data_dir / "devcloud.db");
  if (e) return e;
  m.db = std::move(db);

  {
    std::lock_guard<std::mutex> lock(m.mu);
    // Users load first, since entries are added to their trees. `next_uid` ends one past the
    // largest stored uid.
    e = m.db->LoadUsers([&](const UserRow& r) {
      User& u = m.users[r.uid];
      u.uid = r.uid;
      u.name = r.name;
      u.email = r.email;
      u.salt = r.salt;
      u.pw_hash = r.pw_hash;
      u.tree = m.NewTree(r.uid);
      if (r.uid >= m.next_uid) m.next_uid = r.uid + 1;
    });
    if (!e) {
      e = m.db->LoadEntries([&](int64_t uid, const Entry& en) {
        // Entries of a uid with no user row are skipped.
        if (User* u = m.UserById(uid)) u->tree->Load(en);
      });
    }
    if (!e) {
      e = m.db->LoadTokens(m.Now(), [&](const std::string& key, int64_t uid, bool refresh,
                                        int64_t expiry) {
        m.tokens[key] = TokenInfo{uid, refresh, expiry};
      });
    }
    if (!e) {
      e = m.db->LoadChunks([&](const std::string& sha1, const std::string& blob, int64_t off,
                               int64_t len) {
        m.chunks.emplace(sha1, std::make_pair(blob, ChunkKey{sha1, off, len}));
      });
    }
    if (e) return err::Wrap("load devcloud state", e);
  }
  return nullptr;
}

err::Error Server::Start() {
  Impl& m = *impl_;
  if (m.started) return err::New("devcloud already started");
  if (err::Error e = Open()) return e;
  size_t threads = m.opts.threads;
  // Each connection holds a pool thread, so `threads` bounds concurrent streams and idle
  // keep-alives together.
  m.http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // An idle keep-alive connection holds a pool thread, and Stop waits for
  // it, for up to this long.
  m.http.set_keep_alive_timeout(1);
  // A client may pause within a streamed body (a busy or instrumented
  // daemon): give it longer than the library's 5 s before the request fails.
  m.http.set_read_timeout(30);
  // Replies go out as a header write then a body write; with Nagle's
  // algorithm the body waits for the client's delayed acknowledgement
  // (40 ms on Linux) on every reused keep-alive connection.
  m.http.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which lets a second
  // server bind a port in use without an error.
  m.http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Anything but POST, GET or HEAD gets a 405 before routing, and the connection is closed.
  m.http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST" || req.method == "GET" || req.method == "HEAD") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 405;
    res.set_header("Connection", "close");
    res.set_content("{\"error\":\"bad request method\"}", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Two POST routes on the same pattern: one gives a content reader for streamed bodies, the other
  // is called without a reader.
  m.http.Post(".*", [&m](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { m.Handle(req, res, &reader); });
  m.http.Post(".*", [&m](const httplib::Request& req, httplib::Response& res) {
    m.Handle(req, res, nullptr);
  });
  m.http.Get(".*", [&m](const httplib::Request& req, httplib::Response& res) {
    m.Handle(req, res, nullptr);
  });

  // Port 0 takes any free port, and the bound number is read back.
  if (m.opts.port == 0) {
    m.port = m.http.bind_to_any_port(m.opts.host);
    if (m.port < 0) return err::New("cannot listen on " + m.opts.host);
  } else {
    if (!m.http.bind_to_port(m.opts.host, m.opts.port)) {
      return err::New("cannot listen on " + m.opts.host + " port " + std::to_string(m.opts.port) +
                      " (in use, or not an address of this machine)");
    }
    m.port = m.opts.port;
  }
  m.base = "http://" + m.opts.host + ":" + std::to_string(m.port);
  // Binding happens first, on this thread, so a taken port is an error from Start and not a
  // failure on the serving thread.
  m.thread = std::thread([&m] { m.http.listen_after_bind(); });
  m.started = true;
  return nullptr;
}

// Sets `stopping` under the lock before notifying, so a delayed request either sees the flag or
// gets the wake-up. Then the listener stops, its thread is joined and the database is closed.
void Server::Stop() {
  Impl& m = *impl_;
  if (!m.started) return;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.stopping = true;
  }
  m.stop_cv.notify_all();
  m.http.stop();
  if (m.thread.joinable()) m.thread.join();
  m.started = false;
  m.db.reset();
}

int Server::Port() const { return impl_->port; }
std::string Server::BaseUrl() const { return impl_->base; }
std::string Server::AccountUrl() const { return impl_->base + "/acct"; }
std::string Server::FsUrl() const { return impl_->base + "/fs"; }
std::string Server::IoUrl() const { return impl_->base + "/io"; }

// An existing user keeps its uid and tree but gets a fresh salt, hash and email. A new user also
// gets a root folder. Needs Open or Start first.
err::Error Server::AddUser(const std::string& name, const std::string& password,
                           const std::string& email) {
  Impl& m = *impl_;
  if (name.empty()) return err::New("empty user name");
  std::lock_guard<std::mutex> lock(m.mu);
  if (!m.db) return err::New("devcloud not started");
  User* u = m.UserByName(name);
  if (!u) {
    int64_t uid = m.next_uid++;
    u = &m.users[uid];
    u->uid = uid;
    u->name = name;
    u->tree = m.NewTree(uid);
    u->tree->MakeRoot();
  }
  u->email = email.empty() ? name + "@devcloud.local" : email;
  // 32 hex characters: the first half of a digest of 16 random bytes.
  u->salt = Sha256Hex(RandomBytes(16)).substr(0, 32);
  u->pw_hash = PasswordHash(u->salt, password);
  return m.db->SaveUser(UserRow{u->uid, u->name, u->email, u->salt, u->pw_hash});
}

std::pair<Tokens, err::Error> Server::SignIn(const std::string& name, const std::string& password) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  User* u = m.UserByName(name);
  // An unknown name and a wrong password give the same error.
  if (!u || PasswordHash(u->salt, password) != u->pw_hash) {
    return {{}, err::New("invalid username or password")};
  }
  return {m.IssueTokens(u->uid, true, ""), nullptr};
}

std::string Server::RootId(const std::string& user) const {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  User* u = m.UserByName(user);
  return u ? u->tree->Root().id : "";
}

void Server::SetPageSize(size_t n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A page size of 0 becomes 1.
  impl_->opts.page_size = n > 0 ? n : 1;
}

void Server::SetTokenLifetime(int64_t seconds) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->opts.token_lifetime = seconds;
}

void Server::SetRefreshOmitsToken(bool omit) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->opts.refresh_omits_token = omit;
}

void Server::SetQuota(int64_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->opts.quota = bytes;
}

void Server::AdvanceClock(std::chrono::seconds by) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->clock_offset += by.count();
}

namespace {

// A leading slash is added when missing: "a/b" gives "/a/b", and "" gives "/".
Ref Abs(const std::string& path) {
  Ref r;
  r.absolute = true;
  r.path = path.empty() || path[0] != '/' ? "/" + path : path;
  return r;
}

}  // namespace

DeviceResult Server::Mkdir(const std::string& user, const std::string& path) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  User* u = m.UserByName(user);
  if (!u) return {kBadToken, "", ""};
  auto [id, code] = u->tree->MkdirAll(Abs(path), NowTicks());
  return {code, id, ""};
}

DeviceResult Server::PutFile(const std::string& user, const std::string& path,
                             std::string_view data, int64_t edit_time,
                             const std::optional<std::string>& expect) {
  Impl& m = *impl_;
  // The content is stored before the lock is taken, so file I/O does not hold `mu`. The blob
  // remains even when the user is unknown.
  auto [fh, e] = m.StoreBytes(data);
  if (e) return {kIoError, "", ""};
  std::lock_guard<std::mutex> lock(m.mu);
  User* u = m.UserByName(user);
  if (!u) return {kBadToken, "", ""};
  m.RegisterChunks(fh);
  PutArgs a;
  a.ref = Abs(path);
  auto [existing, code] = u->tree->Resolve(a.ref);
  // `expect` == "" keeps the path form, so Put refuses a name that is taken.
  if (expect && expect->empty()) {
    // A new file only: the path form refuses a taken name.
  } else if (existing && existing->type == kTypeFile) {
    // An existing file is addressed by id. With `expect`, that hash is sent as the base version.
    a.ref = Ref{false, "", existing->id, ""};
    if (expect) a.base = *expect;
  } else if (expect) {
    // A base version was given, but no file is at the path.
    return {kNoSuchEntry, "", ""};
  }
  a.hash = fh.hash;
  a.fsize = fh.size;
  a.edit_time = edit_time ? edit_time : NowTicks();
  auto [en, put_code] = u->tree->Put(a, m.opts.quota);
  return {put_code, en ? en->id : "", en ? en->hash : ""};
}

int Server::Move(const std::string& user, const std::string& from, const std::string& to) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  User* u = m.UserByName(user);
  if (!u) return kBadToken;
  return u->tree->Move(Abs(from), Abs(to));
}

int Server::Delete(const std::string& user, const std::string& path) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  User* u = m.UserByName(user);
  if (!u) return kBadToken;
  return u->tree->Delete(Abs(path));
}

std::optional<Entry> Server::Stat(const std::string& user, const std::string& path) const {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  User* u = m.UserByName(user);
  if (!u) return std::nullopt;
  auto [e, code] = u->tree->Resolve(Abs(path));
  if (!e) return std::nullopt;
  return *e;
}

std::optional<std::string> Server::ReadFile(const std::string& user, const std::string& path) const {
  std::optional<Entry> e = Stat(user, path);
  if (!e || e->type != kTypeFile) return std::nullopt;
  // Stat takes and releases the lock; the blob is then read without it.
  std::FILE* f = std::fopen(impl_->blobs.PathOf(e->hash).c_str(), "rb");
  if (!f) return std::nullopt;
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  return data;
}

std::vector<std::pair<std::string, Entry>> Server::List(const std::string& user) const {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  std::vector<std::pair<std::string, Entry>> out;
  User* u = m.UserByName(user);
  if (!u) return out;
  bool more = false;
  // Changes from 0 with no limit returns every record. Deleted ones are skipped.
  for (Entry& e : u->tree->Changes(0, SIZE_MAX, &more)) {
    if (e.deleted) continue;
    std::string path = u->tree->PathOf(e);
    out.emplace_back(std::move(path), std::move(e));
  }
  // A path sorts before any longer path it prefixes, so parents come before their children.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<LoggedRequest> Server::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Returns a copy, so callers read it without the lock.
  return std::vector<LoggedRequest>(impl_->log.begin(), impl_->log.end());
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

namespace {

void AddFault(Server::Impl& m, Fault f) {
  std::lock_guard<std::mutex> lock(m.mu);
  m.faults.push_back(std::make_shared<Fault>(std::move(f)));
}

}  // namespace

void Server::FailNext(const std::string& path_prefix, int status, int times) {
  AddFault(*impl_, Fault{Fault::kFail, path_prefix, status, {}, 0, times});
}

void Server::Delay(const std::string& path_prefix, std::chrono::milliseconds delay, int times) {
  AddFault(*impl_, Fault{Fault::kDelay, path_prefix, 0, delay, 0, times});
}

void Server::CutUploadAfter(int64_t bytes, int times) {
  // Applies only to paths under /io/chan/.
  AddFault(*impl_, Fault{Fault::kCutUpload, "/io/chan/", 0, {}, bytes, times});
}

void Server::CutDownloadAfter(int64_t bytes, int times) {
  AddFault(*impl_, Fault{Fault::kCutDownload, "/dl/", 0, {}, bytes, times});
}

void Server::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

}  // namespace devcloud
