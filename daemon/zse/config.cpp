/*
 * Implements reading and writing the kv table, OpenConfig's serial check, and helpers that read
 * the serial and the initializing flag from a database file or an open Database. Every statement
 * goes through Database::Exec or With, so each runs under the database's lock.
 */
#include "daemon/zse/config.h"

namespace zse {

namespace {
// IF NOT EXISTS lets every open run this statement, whether or not the table is there.
constexpr const char* kCreateKV = "CREATE TABLE IF NOT EXISTS kv(\n\tk TEXT PRIMARY KEY,\n\tv TEXT)\n";

// A single error value built on first use, so that every mismatch returns the same value.
const err::Error& InconsistentVersion() {
  static const err::Error e = err::New("inconsistent version");
  return e;
}
}  // namespace

template <class T>
err::Error Config::get(const std::string& key, T* dest) {
  return db_->With("SELECT v FROM kv WHERE k=?", [&](sqlite::Stmt& st) {
    if (err::Error e = st.Query(key)) return e;
    return st.NextRow(dest);
  });
}

// The template is defined only in this file, so these three instantiations are the ones the
// header's Get overloads link against.
template err::Error Config::get(const std::string&, std::string*);
template err::Error Config::get(const std::string&, int32_t*);
template err::Error Config::get(const std::string&, int64_t*);

err::Error Config::Put(const std::string& key, const std::string& v) {
  // REPLACE overwrites an existing key, so the last Put wins.
  return db_->Exec("REPLACE INTO kv VALUES (?, ?)", key, v);
}
err::Error Config::Put(const std::string& key, int32_t v) {
  return db_->Exec("REPLACE INTO kv VALUES (?, ?)", key, v);
}
err::Error Config::Put(const std::string& key, int64_t v) {
  return db_->Exec("REPLACE INTO kv VALUES (?, ?)", key, v);
}

err::Error Config::Delete(const std::string& key) {
  return db_->Exec("DELETE FROM kv WHERE k==?", key);
}

std::pair<Config, err::Error> OpenConf(std::shared_ptr<Database> db) {
  err::Error e = db->Exec(kCreateKV);
  return {Config(std::move(db)), e};
}

// Any failed read of "sn", whether absent or not an integer, stores `serial`. If the stored value
// differs, for example 2 against 3, nothing is written and "sn" stays 2.
std::pair<Config, err::Error> OpenConfig(std::shared_ptr<Database> db, int32_t serial) {
  auto [cfg, e] = OpenConf(std::move(db));
  if (e) return {cfg, e};
  int32_t sn = 0;
  if (cfg.Get("sn", &sn)) return {cfg, cfg.Put("sn", serial)};
  if (sn == serial) return {cfg, nullptr};
  return {cfg, InconsistentVersion()};
}

namespace {
// Opens the file, creates the kv table and reads one integer key (0 when it
// cannot be read).
std::pair<int32_t, err::Error> ReadIntKey(const std::string& path, const char* key) {
  auto [conn, e] = sqlite::Open(path);
  if (e) return {0, e};
  int32_t v = 0;
  {
    // This scope makes the Database and Config let go of conn before Close below.
    auto db = std::make_shared<Database>(conn.get());
    auto [cfg, oe] = OpenConf(db);
    // A missing or unreadable key gives 0, not an error; only opening the file or creating the
    // table can return an error.
    if (!oe && cfg.Get(key, &v)) v = 0;
    e = oe;
  }
  conn->Close();
  return {e ? 0 : v, e};
}
}  // namespace

std::pair<int32_t, err::Error> GetDbSerialNo(const std::string& path) {
  return ReadIntKey(path, "sn");
}

bool GetInitializingFlag(const std::string& path) {
  auto [v, e] = ReadIntKey(path, "fini");
  return !e && v != 0;
}

std::pair<StoredKeys, err::Error> ReadStoredKeys(const std::shared_ptr<Database>& db) {
  StoredKeys k;
  // Only counts are read here and kv is never created, so a new file keeps no tables.
  auto [tables, e] = db->Count("SELECT COUNT(*) FROM sqlite_master WHERE type='table'");
  if (e) return {k, e};
  k.Tables = tables > 0;
  auto [kv, ke] = db->Count("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='kv'");
  // Without kv, the serial stays 0 and the flag false, and there is no error.
  if (ke || kv == 0) return {k, ke};
  Config cfg(db);
  if (cfg.Get("sn", &k.Serial)) k.Serial = 0;
  int32_t fini = 0;
  // The flag is set only when "fini" reads as an integer and is non-zero.
  k.Initializing = !cfg.Get("fini", &fini) && fini != 0;
  return {k, nullptr};
}

// Errors from Put and Delete are dropped here.
void SetInitializingFlag(Config& cfg) { cfg.Put("fini", int32_t{1}); }

void ClearInitializingFlag(Config& cfg) { cfg.Delete("fini"); }

}  // namespace zse
