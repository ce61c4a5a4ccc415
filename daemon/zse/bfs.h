// The base table "bfs": one row for every entry that is in step on both
// sides, as the two sides last agreed on it.
//
//   column  side              meaning
//   i       0 (remote)        id (primary key)
//   j       1 (local)         id (unique)
//   p / q   0 / 1             parent id
//   n, c    both              name as last synced; the name in lower case
//   h / y   0 / 1             content identity; empty for a folder
//
// Within one parent no two rows on either side may have names that differ
// only in letter case. The root row has p = q = "$" and empty names and
// contents. A row is a file when its own-side content is non-empty.
//
// Both syncers share one BaseFS, each through a BFSInstance whose mode picks
// the own side (0: i/p/h, the pull syncer; 1: j/q/y, the push syncer).
//
// Locks: BaseFS::mutex is the outermost lock of the sync core (then a
// queue's, then a task registry's). None of the operations below takes it: a
// syncer holds it across each decision and the base update that follows.
// Every statement takes the database's own lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"
#include "daemon/zse/db.h"
#include "daemon/zse/zse.h"

namespace zse {

// The base table refused a row because another row holds its name (letter
// case aside) under the parent, or its destination id: two source entries
// that the destination takes for one.
bool IsClash(const err::Error& e);

class BaseFS {
 public:
  explicit BaseFS(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  // Held by a syncer across each decision and base update; shared by both
  // views.
  std::mutex& mutex() { return mu_; }
  Database& db() { return *db_; }

  // Index 0: the remote root id; index 1: the local root id.
  std::array<std::string, 2> rootId;

  // Does nothing: the database's owner closes the connection.
  err::Error Close() { return nullptr; }

  // Changes a row's local id (always column j, whatever the view).
  err::Error ChgLocalId(const std::string& id, const std::string& newId);

 private:
  std::shared_ptr<Database> db_;
  std::mutex mu_;
};

// Fills the two root ids (0 remote, 1 local) when the table is new.
using RootIdFn = std::function<err::Error(std::array<std::string, 2>& rootId)>;

struct OpenBaseFSResult {
  std::shared_ptr<BaseFS> fs;
  bool isNew = false;
  err::Error err;
};

// Creates the table if missing and finds the root row; without one, asks
// `rootIds` for the two root ids and stores the root row (isNew = true).
OpenBaseFSResult OpenBaseFS(std::shared_ptr<Database> db, const RootIdFn& rootIds);

// One syncer's view of the base table.
class BFSInstance {
 public:
  BFSInstance() = default;
  BFSInstance(std::shared_ptr<BaseFS> fs, int32_t mode) : Mode(mode), fs_(std::move(fs)) {}

  // The base table's mutex (shared by both views).
  std::mutex& mutex() { return fs_->mutex(); }
  const std::shared_ptr<BaseFS>& fs() const { return fs_; }
  explicit operator bool() const { return fs_ != nullptr; }

  // The own root id.
  const std::string& Getroot() const { return fs_->rootId[Mode]; }

  // The own id of the child of `pid` named `name`, without regard to case.
  std::pair<std::string, err::Error> Resolve(const std::string& pid, const std::string& name);
  // The entry's path: "" for the root, "/a/b" below it; a missing ancestor
  // row (or a chain deeper than any real tree) gives a path starting "?".
  std::string Path(const std::string& id);
  // Every row whose own parent is `pid`; on a read error, the rows read so
  // far and the error.
  std::pair<std::vector<BaseEntry>, err::Error> List(const std::string& pid);
  // Every row's own side (the root's too), grouped by own parent, each
  // group in the order List gives it (lower-case names in byte order).
  struct OwnRow {
    std::string Id, Pid, Name, IcsName, Hash;
  };
  std::pair<std::vector<OwnRow>, err::Error> ListOwn();
  // sqlite::Done() when there is no row.
  err::Error Get(const std::string& id, BaseEntry& e);
  std::pair<std::string, err::Error> GetDestId(const std::string& id);
  err::Error Mkfile(const std::string& id, const std::string& idDest, const std::string& pid,
                    const std::string& pidDest, const std::string& name, const std::string& hash,
                    const std::string& hashDest);
  err::Error Mkdir(const std::string& id, const std::string& idDest, const std::string& pid,
                   const std::string& pidDest, const std::string& name);
  err::Error Modfile(const std::string& id, const std::string& hash, const std::string& hashDest);
  err::Error Move(const std::string& id, const std::string& pid, const std::string& pidDest,
                  const std::string& name);
  // A folder made again on the destination: the row with dest id `idDest`
  // takes `newIdDest`, and so do its children as their dest parent.
  err::Error ChgDestId(const std::string& idDest, const std::string& newIdDest);
  // Removes the one row with that dest id; children are not touched.
  err::Error DeleteByDest(const std::string& idDest);
  std::pair<int64_t, err::Error> Count();

  int32_t Mode = 0;

 private:
  struct One {
    std::string pid, name, hash;
  };
  std::pair<One, err::Error> resolveOne(const std::string& id);
  err::Error mkentry(const std::string& id, const std::string& idDest, const std::string& pid,
                     const std::string& pidDest, const std::string& name, const std::string& hash,
                     const std::string& hashDest);

  std::shared_ptr<BaseFS> fs_;
};

// Deepest path the base table is walked to; a deeper chain (only a damaged
// table can hold one) ends in "?".
constexpr int kMaxDepth = 4096;


}  // namespace zse
