// devcloud's metadata database (SQLite, one file in the data folder).
//
// The server keeps its working state in memory and writes every change
// through to this database, which it reads back whole when it starts. Not
// synchronized: the server calls it under its own mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "daemon/base/err/err.h"
#include "devcloud/tree.h"

namespace sqlite {
class Conn;
}

namespace devcloud {

struct UserRow {
  int64_t uid = 0;
  std::string name;
  std::string email;
  std::string salt;
  std::string pw_hash;
};

class Db {
 public:
  static std::pair<std::unique_ptr<Db>, err::Error> Open(const std::filesystem::path& file);
  ~Db();

  err::Error SaveUser(const UserRow& u);
  err::Error SaveEntry(int64_t uid, const Entry& e);
  // `key` is the SHA-256 of the token, never the token itself.
  err::Error SaveToken(const std::string& key, int64_t uid, bool refresh, int64_t expiry);
  err::Error SaveChunk(const std::string& sha1, const std::string& blob, int64_t offset, int64_t len);

  err::Error LoadUsers(const std::function<void(const UserRow&)>& fn);
  err::Error LoadEntries(const std::function<void(int64_t uid, const Entry&)>& fn);
  // Drops expired access tokens first.
  err::Error LoadTokens(int64_t now,
                        const std::function<void(const std::string& key, int64_t uid, bool refresh,
                                                 int64_t expiry)>& fn);
  err::Error LoadChunks(const std::function<void(const std::string& sha1, const std::string& blob,
                                                 int64_t offset, int64_t len)>& fn);

 private:
  explicit Db(std::unique_ptr<sqlite::Conn> conn);
  std::unique_ptr<sqlite::Conn> conn_;
};

}  // namespace devcloud
