/*
 * Persists users, file entries, token keys and chunk locations in one SQLite file. Open sets a
 * busy timeout, restricts the file to its owner and runs kSchema in order, accepting a row answer
 * as success. Each Save* is one statement keyed on the table's primary key, so a repeat replaces
 * the row; chunks are the exception, where the first blob recorded for a SHA-1 is kept. Each Load*
 * walks a prepared SELECT and hands every row to its callback, and reaching sqlite::Done counts as
 * success.
 */
#include "devcloud/db.h"

#include "daemon/sqlite/sqlite.h"

namespace devcloud {

namespace {

// WAL mode lets a reader proceed while the server commits. CREATE IF NOT EXISTS makes reopening an
// existing database leave its tables as they are.
constexpr const char* kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "CREATE TABLE IF NOT EXISTS users (uid INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    " email TEXT NOT NULL, salt TEXT NOT NULL, pw_hash TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS entries (id TEXT PRIMARY KEY, uid INTEGER NOT NULL,"
    " pid TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL, hash TEXT NOT NULL,"
    " fsize INTEGER NOT NULL, edit_time INTEGER NOT NULL, ver INTEGER NOT NULL,"
    " deleted INTEGER NOT NULL, perm INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tokens (key TEXT PRIMARY KEY, uid INTEGER NOT NULL,"
    " refresh INTEGER NOT NULL, expiry INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS chunks (sha1 BLOB PRIMARY KEY, blob TEXT NOT NULL,"
    " offset INTEGER NOT NULL, len INTEGER NOT NULL)",
};

// Binds the raw SHA-1 bytes as a BLOB rather than text, so the key compares and round-trips byte
// for byte; LoadChunks reads it back as bytes.
sqlite::Blob Bytes(const std::string& s) {
  return sqlite::Blob(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

Db::Db(std::unique_ptr<sqlite::Conn> conn) : conn_(std::move(conn)) {}

Db::~Db() {
  if (conn_) conn_->Close();
}

std::pair<std::unique_ptr<Db>, err::Error> Db::Open(const std::filesystem::path& file) {
  auto [conn, e] = sqlite::Open(file.string());
  if (e) return {nullptr, err::Wrap("open " + file.string(), e)};
  // `devcloud -l` reads the database while a server writes it.
  conn->BusyTimeout(5000);
  std::error_code ec;
  // Owner-only access, since the file holds password hashes and token keys; ec is filled but not
  // checked, so this step cannot fail the open.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  for (const char* sql : kSchema) {
    // The journal pragmas answer with a row; only the tables must succeed.
    err::Error se = conn->Exec(sql);
    if (se && !se.Is(sqlite::Row())) return {nullptr, err::Wrap("create tables", se)};
  }
  return {std::unique_ptr<Db>(new Db(std::move(conn))), nullptr};
}

err::Error Db::SaveUser(const UserRow& u) {
  return conn_->Exec(
      "INSERT OR REPLACE INTO users (uid, name, email, salt, pw_hash) VALUES (?, ?, ?, ?, ?)",
      u.uid, u.name, u.email, u.salt, u.pw_hash);
}

err::Error Db::SaveEntry(int64_t uid, const Entry& e) {
  // type and perm are bound as signed integers; LoadEntries reads them back through int32 and
  // int64 temporaries and narrows them into the Entry.
  return conn_->Exec(
      "INSERT OR REPLACE INTO entries (id, uid, pid, name, type, hash, fsize, edit_time, ver,"
      " deleted, perm) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      e.id, uid, e.pid, e.name, int32_t(e.type), e.hash, e.fsize, e.edit_time, e.ver, e.deleted,
      int64_t(e.perm));
}

err::Error Db::SaveToken(const std::string& key, int64_t uid, bool refresh, int64_t expiry) {
  // An expiry of 0 never expires: LoadTokens deletes only rows with a nonzero expiry at or before
  // now.
  return conn_->Exec("INSERT OR REPLACE INTO tokens (key, uid, refresh, expiry) VALUES (?, ?, ?, ?)",
                     key, uid, refresh, expiry);
}

err::Error Db::SaveChunk(const std::string& sha1, const std::string& blob, int64_t offset,
                         int64_t len) {
  // OR IGNORE keeps the first location stored for a SHA-1; a later blob holding the same chunk
  // does not move it.
  return conn_->Exec("INSERT OR IGNORE INTO chunks (sha1, blob, offset, len) VALUES (?, ?, ?, ?)",
                     Bytes(sha1), blob, offset, len);
}

err::Error Db::LoadUsers(const std::function<void(const UserRow&)>& fn) {
  auto [st, e] = conn_->Prepare("SELECT uid, name, email, salt, pw_hash FROM users");
  if (e) return e;
  sqlite::Finalizer fin(st);
  if ((e = st.Query())) return e;
  // One row buffer is reused for every row, so fn must copy anything it keeps past the call.
  UserRow u;
  while (!(e = st.NextRow(&u.uid, &u.name, &u.email, &u.salt, &u.pw_hash))) fn(u);
  // NextRow returns sqlite::Done after the last row; any other error ends the loop early and is
  // returned.
  return e == sqlite::Done() ? nullptr : e;
}

err::Error Db::LoadEntries(const std::function<void(int64_t, const Entry&)>& fn) {
  auto [st, e] = conn_->Prepare(
      "SELECT uid, id, pid, name, type, hash, fsize, edit_time, ver, deleted, perm FROM entries");
  if (e) return e;
  sqlite::Finalizer fin(st);
  if ((e = st.Query())) return e;
  for (;;) {
    Entry en;
    int64_t uid = 0, perm = 0;
    int32_t type = 0;
    if ((e = st.NextRow(&uid, &en.id, &en.pid, &en.name, &type, &en.hash, &en.fsize, &en.edit_time,
                        &en.ver, &en.deleted, &perm))) {
      break;
    }
    en.type = type;
    en.perm = static_cast<uint32_t>(perm);
    fn(uid, en);
  }
  return e == sqlite::Done() ? nullptr : e;
}

err::Error Db::LoadTokens(
    int64_t now,
    const std::function<void(const std::string&, int64_t, bool, int64_t)>& fn) {
  // Expired rows are deleted before reading, so fn never sees them; with now = 100, expiry 100 is
  // removed and 101 kept.
  if (err::Error e = conn_->Exec("DELETE FROM tokens WHERE expiry != 0 AND expiry <= ?", now)) return e;
  auto [st, e] = conn_->Prepare("SELECT key, uid, refresh, expiry FROM tokens");
  if (e) return e;
  sqlite::Finalizer fin(st);
  if ((e = st.Query())) return e;
  std::string key;
  int64_t uid = 0, expiry = 0;
  bool refresh = false;
  while (!(e = st.NextRow(&key, &uid, &refresh, &expiry))) fn(key, uid, refresh, expiry);
  return e == sqlite::Done() ? nullptr : e;
}

err::Error Db::LoadChunks(
    const std::function<void(const std::string&, const std::string&, int64_t, int64_t)>& fn) {
  auto [st, e] = conn_->Prepare("SELECT sha1, blob, offset, len FROM chunks");
  if (e) return e;
  sqlite::Finalizer fin(st);
  if ((e = st.Query())) return e;
  std::vector<uint8_t> sha1;
  std::string blob;
  int64_t offset = 0, len = 0;
  while (!(e = st.NextRow(&sha1, &blob, &offset, &len))) {
    // The BLOB bytes become a std::string, matching the form SaveChunk takes.
    fn(std::string(sha1.begin(), sha1.end()), blob, offset, len);
  }
  return e == sqlite::Done() ? nullptr : e;
}

}  // namespace devcloud
