// The key/value table "kv" that every database of the daemon carries, its
// schema serial ("sn") and the initializing flag ("fini") of a sync database.
//
// Keys: "sn" schema serial (every database opened with OpenConfig); "fini"
// first full pull unfinished (sync database); "bv" a syncer's base version
// (the database of its queue); "rt", "sd", "u", "d" the engine's settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "daemon/base/err/err.h"
#include "daemon/zse/db.h"

namespace zse {

// The schema serial the daemon writes into every database.
constexpr int32_t kDbSerial = 2;

// A handle on the kv table of one database. It does not own the connection:
// Close does nothing. No lock of its own: a Put made while the same thread
// holds the database's transaction becomes part of that transaction.
class Config {
 public:
  Config() = default;
  explicit Config(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  // Reads the key's value into `dest` (text, 32- or 64-bit integer). An
  // absent key gives sqlite::Done() and leaves `dest` unchanged.
  err::Error Get(const std::string& key, std::string* dest) { return get(key, dest); }
  err::Error Get(const std::string& key, int32_t* dest) { return get(key, dest); }
  err::Error Get(const std::string& key, int64_t* dest) { return get(key, dest); }

  err::Error Put(const std::string& key, const std::string& v);
  err::Error Put(const std::string& key, const char* v) { return Put(key, std::string(v)); }
  err::Error Put(const std::string& key, int32_t v);
  err::Error Put(const std::string& key, int64_t v);

  // Deleting an absent key succeeds.
  err::Error Delete(const std::string& key);

  err::Error Close() { return nullptr; }

  const std::shared_ptr<Database>& db() const { return db_; }

 private:
  template <class T>
  err::Error get(const std::string& key, T* dest);

  std::shared_ptr<Database> db_;
};

// Creates the table if missing; the Config is returned in either case.
std::pair<Config, err::Error> OpenConf(std::shared_ptr<Database> db);

// OpenConf, then the serial check: an absent (or unreadable) "sn" is stored
// as `serial`; a different stored serial fails with "inconsistent version"
// and changes nothing.
std::pair<Config, err::Error> OpenConfig(std::shared_ptr<Database> db, int32_t serial);

// The serial stored in the database file at `path` (0 when it has none).
// The error is that of opening the file or creating the table.
std::pair<int32_t, err::Error> GetDbSerialNo(const std::string& path);

// True exactly when the database at `path` holds a non-zero "fini"; any
// failure gives false.
bool GetInitializingFlag(const std::string& path);
void SetInitializingFlag(Config& cfg);
void ClearInitializingFlag(Config& cfg);

// What a start must know of a stored database, read without writing
// anything: whether it holds any table at all (a new file holds none), its
// serial (0 when it has none) and whether its initializing flag is set.
struct StoredKeys {
  bool Tables = false;
  int32_t Serial = 0;
  bool Initializing = false;
};
std::pair<StoredKeys, err::Error> ReadStoredKeys(const std::shared_ptr<Database>& db);

}  // namespace zse
