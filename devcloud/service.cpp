// The services: host directory, account, file system, transfer, downloads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "daemon/base/etag/etag.h"
#include "devcloud/impl.h"

namespace devcloud {
namespace fs = std::filesystem;

namespace {

// Succeeds only when from_chars reads the whole string as a base-10 integer, so "", "12x" and "+5"
// all fail. On "12x", *out already holds 12 even though false is returned.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Unescapes the path segment and then parses it as a Ref. A failure in either step gives nullopt.
std::optional<Ref> DecodeRef(const std::string& seg) {
  std::optional<std::string> d = DecodeSegment(seg);
  if (!d) return std::nullopt;
  return ParseRef(*d);
}

// The body is {"error": text}, and it falls back to CodeText when text is empty. For example,
// ErrorJson(404) gives {"error":"not found"}.
Json::Value ErrorJson(int code, const std::string& text = "") {
  Json::Value v(Json::objectValue);
  v["error"] = text.empty() ? CodeText(code) : text;
  return v;
}

// The change-feed form of an entry. Unlike EntryJson it carries pid, name and ver instead of a
// path, and deleted entries come through with deleted=1.
Json::Value PullRecord(const Entry& e) {
  Json::Value v(Json::objectValue);
  v["id"] = e.id;
  v["pid"] = e.pid;
  v["name"] = e.name;
  v["hash"] = e.hash;
  v["fsize"] = Json::Int64(e.fsize);
  v["editTime"] = Json::Int64(e.edit_time);
  v["ver"] = Json::Int64(e.ver);
  v["type"] = e.type;
  v["deleted"] = e.deleted ? 1 : 0;
  return v;
}

}  // namespace

// The stat form of an entry. uri is rebuilt from parent links by PathOf, linkId is always empty,
// and mimeType is set only for files.
Json::Value EntryJson(const Tree& t, const Entry& e) {
  Json::Value v(Json::objectValue);
  v["id"] = e.id;
  v["linkId"] = "";
  v["uri"] = t.PathOf(e);
  v["type"] = e.type;
  v["deleted"] = e.deleted ? 1 : 0;
  v["hash"] = e.hash;
  v["fsize"] = Json::Int64(e.fsize);
  v["editTime"] = Json::Int64(e.edit_time);
  v["mimeType"] = e.type == kTypeFile ? "application/octet-stream" : "";
  v["perm"] = Json::UInt(e.perm);
  return v;
}

// --- host directory -------------------------------------------------------

void Server::Impl::HostDir(Call& c) {
  // Takes exactly one segment, and only "hosts" checks the bearer token.
  if (c.seg.size() != 1) return ReplyError(c, kNotFound);
  if (c.seg[0] == "hosts" && !Bearer(c)) return;
  if (!ReadForm(c)) return ReplyError(c, kBadArgs);
  Json::Value v(Json::objectValue);
  // "connect" gets the account address. Any other single segment gets the fs and io addresses,
  // with es and rs empty.
  if (c.seg[0] == "connect") {
    v["account"] = base + "/acct";
  } else {
    v["fs"] = base + "/fs";
    v["io"] = base + "/io";
    v["es"] = "";
    v["rs"] = "";
  }
  Reply(c, 200, v);
}

// --- account ----------------------------------------------------------------

void Server::Impl::Account(Call& c) {
  std::string op;
  // Joins every segment after the first, so ["acct","oauth2","token"] gives "/oauth2/token".
  for (size_t i = 1; i < c.seg.size(); ++i) op += "/" + c.seg[i];
  if (!ReadForm(c)) return ReplyError(c, kBadArgs);
  // OAuth-style errors carry error and error_description, unlike ErrorJson, and their HTTP status
  // is given by the caller.
  auto oauth_error = [&](int status, const std::string& error, const std::string& description) {
    Json::Value v(Json::objectValue);
    v["error"] = error;
    v["error_description"] = description;
    Reply(c, status, v);
  };
  // One lock covers the user table, the token table and token issuing for the rest of the request.
  std::lock_guard<std::mutex> lock(mu);
  if (op == "/oauth2/token") {
    std::string grant = FormValue(c.form, "grant_type");
    Tokens t;
    if (grant == "password") {
      User* u = UserByName(FormValue(c.form, "username"));
      // An unknown user and a wrong password get the same 401 reply.
      if (!u || PasswordHash(u->salt, FormValue(c.form, "password")) != u->pw_hash) {
        return oauth_error(401, "invalid username or password", "invalid username or password");
      }
      t = IssueTokens(u->uid, true, "");
    } else if (grant == "refresh_token") {
      std::string refresh = FormValue(c.form, "refresh_token");
      // tokens is keyed by the SHA-256 hex of a token, so the presented value is hashed to look it
      // up. The entry must be marked refresh, so an access token cannot be used in its place.
      auto it = tokens.find(Sha256Hex(refresh));
      if (refresh.empty() || it == tokens.end() || !it->second.refresh) {
        return oauth_error(400, "invalid_grant", "unknown refresh token");
      }
      // Refresh tokens are not rotated: the daemon keeps the one of its
      // password sign-in.
      t = IssueTokens(it->second.uid, false, refresh);
    } else {
      return oauth_error(400, "unsupported_grant_type", "grant type not supported");
    }
    Json::Value v(Json::objectValue);
    v["access_token"] = t.access_token;
    // The contract lets a refresh reply leave the refresh token out (the
    // client keeps the one it has); devcloud can be told to, for tests.
    if (grant == "password" || !opts.refresh_omits_token) v["refresh_token"] = t.refresh_token;
    // A token_lifetime that is not positive is sent as 0.
    v["expires_in"] = Json::Int64(opts.token_lifetime > 0 ? opts.token_lifetime : 0);
    return Reply(c, 200, v);
  }
  if (op == "/user/info" || op == "/user/login_token") {
    // The access token is read from the form field, not from a header.
    User* u = UserById(UidOfAccessToken(FormValue(c.form, "access_token")));
    if (!u) return ReplyError(c, kBadToken);
    Json::Value v(Json::objectValue);
    if (op == "/user/info") {
      v["uid"] = Json::UInt(u->uid);
      v["userid"] = u->name;
      v["email"] = u->email;
      v["is_activated"] = true;
      v["user_type"] = 0;
      v["device_num"] = 1;
      v["invitation_num"] = 0;
    } else {
      // The new login token is not recorded by this method, and it is reported as valid for 300
      // seconds.
      v["login_token"] = RandomToken();
      v["expires_in"] = 300;
    }
    return Reply(c, 200, v);
  }
  ReplyError(c, kNotFound);
}

// --- file system ------------------------------------------------------------

void Server::Impl::FileSystem(Call& c) {
  if (!Bearer(c)) return;
  if (c.seg.size() < 2) return ReplyError(c, kNotFound);
  const std::string& op = c.seg[1];
  if (op == "init") {
    if (!ReadForm(c)) return ReplyError(c, kBadArgs);
    return Reply(c, 200, Json::Value(Json::objectValue));
  }
  // Each form field named "op" holds one path such as "stat/<ref>", run by FsOp from index 0.
  // Results come back in form order, each with its own code, and data is null when that item
  // failed. The HTTP status stays 200 even when items fail, and a nested "batch" is refused with
  // kBadArgs.
  if (op == "batch") {
    if (!ReadForm(c)) return ReplyError(c, kBadArgs);
    Json::Value out(Json::arrayValue);
    for (const auto& [k, v] : c.form) {
      if (k != "op") continue;
      Json::Value data;
      std::vector<std::string> parts = SplitPath(v);
      int code = parts.empty() || parts[0] == "batch" ? int(kBadArgs) : FsOp(c.uid, parts, 0, &data);
      Json::Value item(Json::objectValue);
      item["code"] = code;
      item["data"] = code == kOK ? data : Json::Value();
      out.append(item);
    }
    return Reply(c, 200, out);
  }
  std::string ignored;
  // Any other op reads and discards a body of up to 64 KiB. It then runs with seg[1] as the op
  // name, and FsOp's code becomes the HTTP status.
  if (!ReadBody(c, 1 << 16, &ignored)) return ReplyError(c, kBadArgs);
  Json::Value reply;
  int code = FsOp(c.uid, c.seg, 1, &reply);
  Reply(c, code, reply);
}

// seg[at] is the op name and seg[at+1..] are its arguments. Callers guarantee seg.size() > at,
// since nargs would wrap otherwise. An op is matched on both its name and its argument count, and
// anything else gives kNotFound. Each failure stores ErrorJson in *reply and returns its code.
int Server::Impl::FsOp(int64_t uid, const std::vector<std::string>& seg, size_t at,
                       Json::Value* reply) {
  auto fail = [&](int code) {
    *reply = ErrorJson(code);
    return code;
  };
  // i counts from 1, relative to the op name.
  auto arg = [&](size_t i) -> std::optional<Ref> {
    return at + i < seg.size() ? DecodeRef(seg[at + i]) : std::nullopt;
  };
  size_t nargs = seg.size() - at - 1;
  const std::string& op = seg[at];
  // Held for the whole op, because the tree, the user table and the downloads map are all touched
  // below.
  std::lock_guard<std::mutex> lock(mu);
  User* u = UserById(uid);
  if (!u) return fail(kBadToken);
  Tree& t = *u->tree;

  if (op == "info" && nargs == 0) {
    (*reply)["used"] = Json::Int64(t.Used());
    (*reply)["quota"] = Json::Int64(opts.quota);
    return kOK;
  }
  if (op == "stat" && nargs == 1) {
    auto r = arg(1);
    if (!r) return fail(kBadArgs);
    auto [e, code] = t.Resolve(*r);
    if (!e) return fail(code);
    *reply = EntryJson(t, *e);
    return kOK;
  }
  if (op == "mkdir_p" && nargs == 1) {
    auto r = arg(1);
    if (!r) return fail(kBadArgs);
    auto [id, code] = t.MkdirAll(*r, NowTicks());
    if (code != kOK) return fail(code);
    (*reply)["id"] = id;
    return kOK;
  }
  if (op == "move" && nargs == 2) {
    auto src = arg(1), dst = arg(2);
    if (!src || !dst) return fail(kBadArgs);
    int code = t.Move(*src, *dst);
    if (code != kOK) return fail(code);
    *reply = Json::Value(Json::objectValue);
    return kOK;
  }
  if (op == "delete" && nargs == 1) {
    auto r = arg(1);
    if (!r) return fail(kBadArgs);
    int code = t.Delete(*r);
    if (code != kOK) return fail(code);
    *reply = Json::Value(Json::objectValue);
    return kOK;
  }
  if (op == "get" && (nargs == 3 || nargs == 4 || nargs == 5)) {
    // get/<uri>/sid/<sid>[/base/<hash>]; an empty base leaves the last part off.
    auto r = arg(1);
    // With 3 arguments the form is uri/sid/<sid>, with 4 it adds "base" with an empty hash, and
    // with 5 the hash follows "base". The sid must pass PathSafe.
    if (!r || seg[at + 2] != "sid" || !PathSafe(seg[at + 3])) return fail(kBadArgs);
    std::string basehash;
    if (nargs >= 4) {
      if (seg[at + 4] != "base") return fail(kBadArgs);
      if (nargs == 5) basehash = seg[at + 5];
    }
    auto [e, code] = t.Resolve(*r);
    if (!e) return fail(code);
    if (e->type != kTypeFile) return fail(kNotAFile);
    // A base hash that differs from the current content tells the client its copy is out of date.
    if (!basehash.empty() && basehash != e->hash) return fail(kFileModified);
    // Swept only when some address may have aged: a full map of young
    // addresses is not walked again on every request.
    if (downloads.size() >= kDownloadsMax && Now() - kDownloadAge > downloads_oldest) {
      // A dropped address answers 704 and the client asks /get again.
      int64_t old = Now() - kDownloadAge;
      // The sweep rebuilds downloads_oldest from the survivors. For example, with old=500, entries
      // created at 100 and 900 leave only 900, and that becomes the new oldest. If the map
      // empties, the value stays at INT64_MAX until the next insert lowers it.
      downloads_oldest = INT64_MAX;
      std::erase_if(downloads, [&](const auto& kv) {
        if (kv.second.created < old) return true;
        downloads_oldest = std::min(downloads_oldest, kv.second.created);
        return false;
      });
    }
    std::string dlid = RandomToken();
    // The random dlid is the only secret in the address. The record ties it to the user, the entry
    // id, the content hash and the sid, which DownloadGet checks again.
    downloads[dlid] = Download{uid, e->id, e->hash, seg[at + 3], Now()};
    // Keeps downloads_oldest a lower bound on every stored creation time, which the sweep test
    // above relies on.
    downloads_oldest = std::min(downloads_oldest, Now());
    Json::Value v(Json::objectValue);
    v["id"] = e->id;
    v["url"] = base + "/dl/" + dlid;
    v["hash"] = e->hash;
    v["fsize"] = Json::Int64(e->fsize);
    v["editTime"] = Json::Int64(e->edit_time);
    v["mimeType"] = "application/octet-stream";
    v["perm"] = Json::UInt(e->perm);
    *reply = v;
    return kOK;
  }
  // The form is pull/<ver>[/limit/<n>], and it returns the entries whose version is greater than
  // ver.
  if (op == "pull" && (nargs == 1 || nargs == 3)) {
    int64_t ver = 0, limit = 0;
    if (!ParseInt(seg[at + 1], &ver) || ver < 0) return fail(kBadArgs);
    if (nargs == 3 && (seg[at + 2] != "limit" || !ParseInt(seg[at + 3], &limit))) return fail(kBadArgs);
    size_t page = opts.page_size;
    // The page is the smaller of page_size and a positive limit. For example, page_size 500 with
    // limit 100 gives 100, while a limit of 0 or below keeps 500.
    if (limit > 0 && static_cast<size_t>(limit) < page) page = static_cast<size_t>(limit);
    bool more = false;
    std::vector<Entry> changes = t.Changes(ver, page, &more);
    Json::Value out(Json::arrayValue);
    for (const Entry& e : changes) out.append(PullRecord(e));
    *reply = out;
    // Records come in ascending version order, so the last record's ver is where a following pull
    // picks up. 206 says more records remain.
    return more ? 206 : kOK;
  }
  return fail(kNotFound);
}

// --- transfer ---------------------------------------------------------------

int Server::Impl::ParseCallback(const std::string& url, PutArgs* args, std::string* alt) const {
  // A callback that does not start with "/" gains the escaper's "!" prefix,
  // which decodes to a leading "/".
  std::string u = url.rfind("/http", 0) == 0 ? url.substr(1) : url;
  // The callback must point at this server's own /fs/put/ address.
  std::string prefix = base + "/fs/put/";
  if (u.rfind(prefix, 0) != 0) return kBadArgs;
  std::vector<std::string> parts;
  {
    std::string rest = u.substr(prefix.size());
    size_t i = 0;
    // The loop splits the rest on "/" and keeps empty parts, so "a/" gives ["a",""] and an empty
    // rest gives [""].
    while (i <= rest.size()) {
      size_t j = rest.find('/', i);
      if (j == std::string::npos) j = rest.size();
      parts.push_back(rest.substr(i, j - i));
      i = j + 1;
    }
  }
  // The first part is the target ref, and key/value pairs follow it, so the count must be odd. For
  // example, "<ref>/editTime/5/perm/420" has five parts.
  if (parts.empty() || parts.size() % 2 != 1) return kBadArgs;
  std::optional<Ref> ref = DecodeRef(parts[0]);
  if (!ref) return kBadArgs;
  args->ref = *ref;
  // A repeated key overwrites its earlier value. An unknown key, or a value that fails its key's
  // check, rejects the whole callback.
  for (size_t i = 1; i + 1 < parts.size(); i += 2) {
    const std::string& key = parts[i];
    const std::string& val = parts[i + 1];
    int64_t n = 0;
    if (key == "editTime" && ParseInt(val, &n)) {
      args->edit_time = n;
    } else if (key == "perm" && ParseInt(val, &n) && n >= 0 && n <= 0xffffffffLL) {
      args->perm = static_cast<uint32_t>(n);
    } else if (key == "base" && etag::IsText(val)) {
      args->base = val;
    } else if (key == "alt") {
      std::optional<std::string> a = DecodeSegment(val);
      if (!a) return kBadArgs;
      *alt = (!a->empty() && (*a)[0] == '/') ? a->substr(1) : *a;
    } else {
      return kBadArgs;
    }
  }
  return kOK;
}

void Server::Impl::Complete(Channel& ch) {
  // Runs with ch.mu held. done is set before anything can fail, so a repeated final request
  // replays whatever outcome is stored below.
  ch.done = true;
  auto [fh, e] = HashFile(ch.part);
  // The finished part file is hashed and then handed to blobs under its content hash.
  if (!e) e = blobs.Adopt(ch.part, fh.hash);
  if (e) {
    ch.final_status = kIoError;
    ch.final_reply = ErrorJson(kIoError);
    return;
  }
  PutArgs args;
  std::string alt;
  ParseCallback(ch.callback, &args, &alt);  // checked when the upload started
  args.hash = fh.hash;
  args.fsize = fh.size;
  // An edit time of 0, whether absent or given, becomes the current time.
  if (args.edit_time == 0) args.edit_time = NowTicks();
  std::lock_guard<std::mutex> lock(mu);
  // Runs under mu and before the user and quota checks, so it happens whether or not the Put below
  // succeeds.
  RegisterChunks(fh);
  User* u = UserById(ch.uid);
  if (!u) {
    ch.final_status = kBadToken;
    ch.final_reply = ErrorJson(kBadToken);
    return;
  }
  // Put applies the quota and the base-hash check. Its error code becomes the stored final status.
  auto [en, code] = u->tree->Put(args, opts.quota);
  if (code != kOK) {
    ch.final_status = code;
    ch.final_reply = ErrorJson(code);
    return;
  }
  Json::Value data(Json::objectValue);
  data["id"] = en->id;
  data["hash"] = en->hash;
  data["alt"] = alt;
  ch.final_status = kOK;
  ch.final_reply = Json::Value(Json::objectValue);
  ch.final_reply["data"] = data;
}

void Server::Impl::Transfer(Call& c) {
  if (!Bearer(c)) return;
  const auto& s = c.seg;
  // A new channel belongs to the caller's uid and lives in channels under a fresh id.
  if (s.size() == 2 && s[1] == "mkchan") {
    std::string ignored;
    if (!ReadBody(c, 1 << 16, &ignored)) return ReplyError(c, kBadArgs);
    auto ch = std::make_shared<Channel>();
    ch->id = NewId();
    ch->uid = c.uid;
    {
      std::lock_guard<std::mutex> lock(mu);
      channels[ch->id] = ch;
    }
    Json::Value v(Json::objectValue);
    v["id"] = ch->id;
    // The client learns the chunk size here, and ChanKeys requires resume positions to be
    // multiples of it.
    v["chunkSize"] = etag::kChunkSize;
    return Reply(c, 200, v);
  }
  if (s.size() < 4 || s[1] != "chan") return ReplyError(c, kNotFound);
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = channels.find(s[2]);
    // A channel owned by another user is treated like an unknown one, so both answer kInvalidChan.
    if (it != channels.end() && it->second->uid == c.uid) ch = it->second;
  }
  if (!ch) return ReplyError(c, kInvalidChan);
  const std::string& op = s[3];
  if (op == "create" || op == "put") return ChanData(c, ch, op == "create");
  if (op == "createWithKeys" || op == "putWithKeys") return ChanKeys(c, ch, op == "createWithKeys");
  // Reports the current upload's fid, callback, position and size, and fails is always 0.
  if (op == "stat" && s.size() == 4) {
    std::string ignored;
    if (!ReadBody(c, 1 << 16, &ignored)) return ReplyError(c, kBadArgs);
    std::lock_guard<std::mutex> lock(ch->mu);
    if (!ch->open) return ReplyError(c, kNoFile);
    Json::Value v(Json::objectValue);
    v["fid"] = ch->fid;
    v["callback"] = ch->callback;
    v["pos"] = Json::Int64(ch->pos);
    v["fsize"] = Json::Int64(ch->fsize);
    v["fails"] = 0;
    return Reply(c, 200, v);
  }
  ReplyError(c, kNotFound);
}

namespace {

// Starts a new upload on a channel from a create path
// chan/<cid>/<op>/<callback>/fid/<fid>/fsize/<n>[/mode/<m>]. Caller holds ch.mu.
int StartUpload(Server::Impl& m, Channel& ch, const std::vector<std::string>& s) {
  // Indexes are 1 "chan", 2 the channel id, 3 the op, 4 the escaped callback, 5 and 6 the fid, 7
  // and 8 the fsize, and 9 and 10 an optional mode. That makes 9 or 11 segments.
  if (s.size() != 9 && s.size() != 11) return kBadArgs;
  if (s[5] != "fid" || s[7] != "fsize" || (s.size() == 11 && s[9] != "mode")) return kBadArgs;
  int64_t fsize = 0, mode = 0;
  if (!PathSafe(s[6]) || !ParseInt(s[8], &fsize) || fsize < 0) return kBadArgs;
  if (s.size() == 11 && !ParseInt(s[10], &mode)) return kBadArgs;
  std::optional<std::string> callback = DecodeSegment(s[4]);
  PutArgs args;
  std::string alt;
  // The callback is checked in full here, which is why Complete ignores the result of parsing it
  // again.
  if (!callback || m.ParseCallback(*callback, &args, &alt) != kOK) return kBadArgs;
  std::error_code ec;
  // An unfinished part file from an earlier upload on this channel is removed. A finished one is
  // left, since Complete gave it to blobs.Adopt.
  if (!ch.part.empty() && !ch.done) fs::remove(ch.part, ec);
  // Every field is reset, so a stale final reply from the last upload can never be replayed for
  // this one.
  ch.open = true;
  ch.fid = s[6];
  ch.callback = *callback;
  ch.fsize = fsize;
  ch.pos = 0;
  ch.done = false;
  ch.final_status = 0;
  ch.final_reply = Json::Value();
  ch.part = m.blobs.TempPath();
  return kOK;
}

// Checks a continuing request chan/<cid>/<op>/<fid>/<pos>. Caller holds ch.mu.
int Continue(const Channel& ch, const std::vector<std::string>& s, int64_t* pos) {
  // The fid is at index 4 and the position at index 5. The position may go back to resend data but
  // never past ch.pos. For example, with ch.pos 1000, pos 800 is accepted and the part file is cut
  // back to 800, while pos 1200 gives kOutOfRange.
  if (s.size() != 6) return kBadArgs;
  if (!ch.open) return kNoFile;
  if (s[4] != ch.fid || !ParseInt(s[5], pos) || *pos < 0 || *pos > ch.pos) return kOutOfRange;
  return kOK;
}

}  // namespace

void Server::Impl::ChanData(Call& c, const std::shared_ptr<Channel>& chp, bool create) {
  Channel& ch = *chp;
  // The channel lock is held for the whole request, so requests on one channel run one at a time.
  std::lock_guard<std::mutex> chlock(ch.mu);
  int64_t pos = 0;
  int code = create ? StartUpload(*this, ch, c.seg) : Continue(ch, c.seg, &pos);
  if (code != kOK) return ReplyError(c, code);
  if (ch.done) {
    // Only a repeat of the final request, after a lost reply, can follow.
    std::string body;
    // Only pos == fsize is accepted, with the body read under a limit of 0. The reply is the
    // stored final outcome.
    if (pos != ch.fsize || !ReadBody(c, 0, &body)) return ReplyError(c, kOutOfRange);
    return Reply(c, ch.final_status, ch.final_reply);
  }
  // The file is opened without truncation and then cut to pos, which drops any bytes an earlier
  // attempt wrote past pos before appending resumes.
  Fd f{::open(ch.part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0 || ::ftruncate(f.fd, pos) != 0 || ::lseek(f.fd, pos, SEEK_SET) != pos) {
    return ReplyError(c, kIoError);
  }
  ch.pos = pos;
  std::shared_ptr<Fault> cut;
  {
    std::lock_guard<std::mutex> lock(mu);
    // TakeFault looks for a fault of kind kCutUpload on this request path, under mu.
    cut = TakeFault(Fault::kCutUpload, c.req.path);
  }
  int64_t received = 0;
  bool overflow = false, cut_now = false, io_error = false;
  // take is called for each piece of the body, and returning false stops the read. A cut clamps
  // the piece to the remaining allowance. For example, with cut->bytes 100, received 80 and a
  // 50-byte piece, only 20 bytes are written and reading stops.
  auto take = [&](const char* p, size_t n) {
    if (cut && received + static_cast<int64_t>(n) >= cut->bytes) {
      n = static_cast<size_t>(cut->bytes - received);
      cut_now = true;
    }
    // The check runs before writing, so no byte past fsize reaches the file.
    if (ch.pos + static_cast<int64_t>(n) > ch.fsize) {
      overflow = true;
      return false;
    }
    if (!WriteAll(f.fd, p, n)) {
      io_error = true;
      return false;
    }
    ch.pos += static_cast<int64_t>(n);
    received += static_cast<int64_t>(n);
    return !cut_now;
  };
  bool ok = true;
  if (c.has_body) {
    ok = (*c.reader)(take);
    c.body_read = ok;
  } else if (cut && cut->bytes == 0) {
    cut_now = true;
  }
  if (cut_now) {
    // Headers go out, then the connection ends in the middle of the body:
    // the client sees a broken transfer.
    c.res.status = 500;
    // The declared length is 1 but the provider writes nothing and fails.
    c.res.set_content_provider(
        1, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (overflow) {
    // Both the position and the file go back to where this request began, so the client can retry
    // from pos.
    ch.pos = pos;
    if (::ftruncate(f.fd, pos) != 0) return ReplyError(c, kIoError);
    return ReplyError(c, kBadArgs, "more data than fsize");
  }
  if (io_error) return ReplyError(c, kIoError);
  if (!ok) return ReplyError(c, kBadArgs, "body not received");
  ::close(f.fd);
  f.fd = -1;
  // Reaching fsize completes the upload now. Otherwise, "required" tells the client the position
  // to continue from.
  if (ch.pos == ch.fsize) {
    Complete(ch);
    return Reply(c, ch.final_status, ch.final_reply);
  }
  Json::Value v(Json::objectValue);
  v["fid"] = ch.fid;
  v["required"] = Json::Int64(ch.pos);
  Reply(c, 200, v);
}

err::Error Server::Impl::TakeKnownChunks(Channel& ch, std::string_view keys) {
  // Each 20-byte key names the next chunk at ch.pos. A key is taken only if the chunk is
  // registered and its length equals the expected one: a full kChunkSize, or what remains before
  // fsize for the last chunk. That chunk's byte range is then copied from its blob into the part
  // file.
  Fd f{::open(ch.part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0 || ::ftruncate(f.fd, ch.pos) != 0 || ::lseek(f.fd, ch.pos, SEEK_SET) != ch.pos) {
    return err::New("open upload file");
  }
  for (size_t i = 0; i + 20 <= keys.size(); i += 20) {
    int64_t off = ch.pos;
    // Keys that go past fsize are ignored.
    if (off >= ch.fsize) break;
    int64_t want = std::min<int64_t>(etag::kChunkSize, ch.fsize - off);
    fs::path src;
    ChunkKey where;
    {
      // mu is held only for the lookup, not for the copy.
      std::lock_guard<std::mutex> lock(mu);
      auto it = chunks.find(std::string(keys.substr(i, 20)));
      // The first unknown key or length mismatch stops the loop. ch.pos then marks how far the
      // known chunks reached, and the client sends the rest as data.
      if (it == chunks.end() || it->second.second.len != want) break;
      src = blobs.PathOf(it->second.first);
      where = it->second.second;
    }
    if (err::Error e = CopyRange(src, where.offset, want, f.fd)) {
      // Cuts off any partial copy of this chunk, keeping the part file equal to ch.pos.
      if (::ftruncate(f.fd, off) != 0) return err::New("truncate upload file");
      // A blob that went missing only means the chunk is not held.
      break;
    }
    ch.pos += want;
  }
  return nullptr;
}

void Server::Impl::ChanKeys(Call& c, const std::shared_ptr<Channel>& chp, bool create) {
  Channel& ch = *chp;
  std::lock_guard<std::mutex> chlock(ch.mu);
  int64_t pos = 0;
  int code = create ? StartUpload(*this, ch, c.seg) : Continue(ch, c.seg, &pos);
  if (code != kOK) return ReplyError(c, code);
  // A continuing request must be exactly at ch.pos, on a chunk boundary, and not after completion.
  if (!create && (ch.done || pos != ch.pos || pos % etag::kChunkSize != 0)) {
    return ReplyError(c, kOutOfRange);
  }
  std::string keys;
  // The 1 MiB limit allows up to 52428 keys, and the body length must be a whole number of 20-byte
  // keys.
  if (!ReadBody(c, 1 << 20, &keys) || keys.size() % 20 != 0) return ReplyError(c, kBadArgs);
  if (err::Error e = TakeKnownChunks(ch, keys)) return ReplyError(c, kIoError);
  Json::Value v(Json::objectValue);
  // When every chunk was known, the upload completes without any data being sent, and a success
  // carries the same data as a data upload would.
  if (ch.pos == ch.fsize) {
    Complete(ch);
    if (ch.final_status != kOK) return Reply(c, ch.final_status, ch.final_reply);
    v["data"] = ch.final_reply["data"];
  }
  v["required"] = Json::Int64(ch.pos);
  Reply(c, 200, v);
}

// --- downloads --------------------------------------------------------------

void Server::Impl::DownloadGet(Call& c) {
  // The form is dl/<id>, where id is an address handed out by the get op.
  if (c.seg.size() != 2) return ReplyError(c, kNotFound);
  fs::path path;
  int64_t size = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = downloads.find(c.seg[1]);
    if (it == downloads.end()) return ReplyError(c, kExpired);
    const Download& d = it->second;
    // The address names one content of one entry: once the entry changed or
    // went away, the client must ask /get again (and learns why there).
    User* u = UserById(d.uid);
    const Entry* e = u ? u->tree->Live(d.id) : nullptr;
    if (!e || e->hash != d.hash) return ReplyError(c, kExpired);
    std::string cookie = c.req.get_header_value("Cookie");
    std::string sid;
    size_t at = cookie.find("sid=");
    // Only a "sid=" at the start or after a space or ';' counts, so "xsid=1; sid=abc" skips past
    // xsid and finds abc.
    while (at != std::string::npos && at > 0 && cookie[at - 1] != ' ' && cookie[at - 1] != ';') {
      at = cookie.find("sid=", at + 1);
    }
    if (at != std::string::npos) {
      size_t end = cookie.find(';', at);
      // The value runs to the next ';' or to the end of the header. For example, "a=1; sid=abc;
      // b=2" gives "abc".
      sid = cookie.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
    }
    // The cookie's sid must equal the sid passed to get when this address was made.
    if (sid != d.sid) return ReplyError(c, 403, "download id does not match");
    path = blobs.PathOf(e->hash);
    size = e->fsize;
  }
  int64_t from = 0, to = size - 1;
  std::string range = c.req.get_header_value("Range");
  bool ranged = !range.empty();
  if (ranged) {
    size_t dash = range.find('-');
    if (range.rfind("bytes=", 0) != 0 || dash == std::string::npos ||
        !ParseInt(std::string_view(range).substr(6, dash - 6), &from) || from < 0) {
      return ReplyError(c, 416);
    }
    std::string_view last = std::string_view(range).substr(dash + 1);
    if (!last.empty() && (!ParseInt(last, &to) || to < from)) return ReplyError(c, 416);
    if (to > size - 1) to = size - 1;
    // An empty file asked for from 0 gets a plain 200 with no body.
    if (size == 0 && from == 0) {
      ranged = false;  // an empty file: the whole (empty) content
    } else if (from >= size) {
      c.res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return ReplyError(c, 416);
    }
  }
  // For an empty file, to is -1, so the length is set to 0 directly.
  int64_t len = size == 0 ? 0 : to - from + 1;
  // The descriptor and buffer are shared with the provider lambda, which runs after this method
  // has returned.
  auto fd = std::make_shared<Fd>();
  fd->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd->fd < 0) return ReplyError(c, kIoError);
  std::shared_ptr<Fault> cut;
  {
    std::lock_guard<std::mutex> lock(mu);
    cut = TakeFault(Fault::kCutDownload, c.req.path);
  }
  // A cut fault ends the response after that many bytes, counted from the start of this response
  // and not from the start of the file.
  int64_t limit = cut ? cut->bytes : -1;
  c.res.status = ranged ? 206 : 200;
  if (ranged) {
    c.res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                          "/" + std::to_string(size));
  }
  auto buf = std::make_shared<std::vector<char>>(1 << 20);
  c.res.set_content_provider(
      static_cast<size_t>(len), "application/octet-stream",
      [fd, buf, from, limit](size_t off, size_t n, httplib::DataSink& sink) {
        if (limit >= 0 && static_cast<int64_t>(off) >= limit) return false;
        size_t want = std::min(n, buf->size());
        if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit) - off);
        ssize_t got = ::pread(fd->fd, buf->data(), want, from + static_cast<int64_t>(off));
        if (got <= 0) return false;
        return sink.write(buf->data(), static_cast<size_t>(got));
      });
}

}  // namespace devcloud
