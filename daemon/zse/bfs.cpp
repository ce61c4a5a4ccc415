/*
 * Keeps the sync base table in SQLite and serves both syncers from it. OpenBaseFS creates the
 * table and makes sure a root row exists; after that, each BFSInstance reads and writes through
 * the kSql entry picked by its Mode, so one method body works for either side. Name lookups fold
 * case before binding, matching column c, which carries the per-parent uniqueness rules.
 * Single-row writes check the change count and report ENOENT when nothing matched. New rows go
 * through mkentry, which first checks that the parent exists and is a folder.
 */
#include "daemon/zse/bfs.h"

#include <errno.h>

#include <algorithm>

#include "daemon/base/cc/cc.h"
#include "daemon/base/cc/fold.h"
#include "daemon/base/log/log.h"

namespace zse {

// 19 is SQLite's constraint-failure result, raised here by the primary key and the UNIQUE clauses
// of the table.
bool IsClash(const err::Error& e) {
  constexpr int32_t kSqliteConstraint = 19;
  return e.CodeIn(sqlite::kErrnoDomain) == kSqliteConstraint;
}

namespace {

// UNIQUE(p, c) and UNIQUE(q, c) make a second child whose name differs only in case fail on either
// side. n and c are NOT NULL, so the root row stores empty strings rather than nulls.
constexpr const char* kCreateBFS =
    "CREATE TABLE IF NOT EXISTS bfs(\n\ti TEXT PRIMARY KEY,\n\tj TEXT,\n\tp TEXT,\n\tq TEXT,\n"
    "\tn TEXT NOT NULL,\n\tc TEXT NOT NULL,\n\th TEXT,\n\ty TEXT,\n\tUNIQUE(j),\n\tUNIQUE(p, c),\n"
    "\tUNIQUE(q, c))\n";

// The statement pairs, indexed by the view's mode. Bound values and read
// columns always go own side first, so one call site serves both modes.
struct Sql {
  const char* deleteByDest;
  const char* destId;
  const char* get;
  const char* insert;
  const char* list;
  const char* listOwn;
  const char* modify;
  const char* move;
  const char* resolveOne;
  const char* resolve;
  const char* chgDestId;
  const char* chgDestParent;
};

// Entry 1 lists the same columns with the sides swapped. For example, its get selects j first, so
// ScanEntry puts the local id in Id and the remote id in IdDest. Its insert names its columns, so
// the same eight arguments land in swapped columns.
constexpr Sql kSql[2] = {
    {
        "DELETE FROM bfs WHERE j==?",
        "SELECT j FROM bfs WHERE i==?",
        "SELECT * FROM bfs WHERE i==?",
        "INSERT INTO bfs VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        "SELECT * FROM bfs WHERE p==?",
        "SELECT i, p, n, c, h FROM bfs",
        "UPDATE bfs SET h=?, y=? WHERE i==?",
        "UPDATE bfs SET p=?, q=?, n=?, c=? WHERE i==?",
        "SELECT p, n, h FROM bfs WHERE i==?",
        "SELECT i FROM bfs WHERE p==? AND c==?",
        "UPDATE bfs SET j=? WHERE j==?",
        "UPDATE bfs SET q=? WHERE q==?",
    },
    {
        "DELETE FROM bfs WHERE i==?",
        "SELECT i FROM bfs WHERE j==?",
        "SELECT j, i, q, p, n, c, y, h FROM bfs WHERE j==?",
        "INSERT INTO bfs (j, i, q, p, n, c, y, h) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        "SELECT j, i, q, p, n, c, y, h FROM bfs WHERE q==?",
        "SELECT j, q, n, c, y FROM bfs",
        "UPDATE bfs SET y=?, h=? WHERE j==?",
        "UPDATE bfs SET q=?, p=?, n=?, c=? WHERE j==?",
        "SELECT q, n, y FROM bfs WHERE j==?",
        "SELECT j FROM bfs WHERE q==? AND c==?",
        "UPDATE bfs SET i=? WHERE i==?",
        "UPDATE bfs SET p=? WHERE p==?",
    },
};

// Each error is built once, on first call; function-local static initialisation is thread-safe,
// and callers get a reference to it.
const err::Error& Invalid() {
  static const err::Error e = cc::Errno(EINVAL);
  return e;
}
const err::Error& NotDir() {
  static const err::Error e = cc::Errno(ENOTDIR);
  return e;
}
const err::Error& NotFound() {
  static const err::Error e = cc::Errno(ENOENT);
  return e;
}

// The type comes from the own-side hash only: empty means folder. On any error, including
// sqlite::Done, Type is left as it was.
err::Error ScanEntry(sqlite::Stmt& st, BaseEntry& e) {
  err::Error x = st.NextRow(&e.Id, &e.IdDest, &e.Pid, &e.PidDest, &e.Name, &e.IcsName, &e.Hash,
                            &e.HashDest);
  if (!x) e.Type = e.Hash.empty() ? kTypeFolder : kTypeFile;
  return x;
}


}  // namespace


// The root row is the one with own parent "$" and an empty lower-case name. Any failure of that
// lookup, not only a missing row, leads on to asking rootIds for ids and inserting a new root.
OpenBaseFSResult OpenBaseFS(std::shared_ptr<Database> db, const RootIdFn& rootIds) {
  OpenBaseFSResult r;
  // On this error r.fs stays null.
  if ((r.err = db->Exec(kCreateBFS))) return r;
  auto fs = std::make_shared<BaseFS>(db);
  err::Error e = db->With("SELECT i, j FROM bfs WHERE p==? AND c==?", [&](sqlite::Stmt& st) {
    if (err::Error e = st.Query("$", "")) return e;
    return st.NextRow(&fs->rootId[0], &fs->rootId[1]);
  });
  if (!e) {
    r.fs = fs;
    return r;
  }
  if ((e = rootIds(fs->rootId))) {
    MLOG << "bfs.Mkroot failed: " << e;
    r.err = e;
    return r;
  }
  // The mode-0 insert takes columns in i, j, p, q, n, c, h, y order: both parents are "$", and the
  // names and hashes are empty.
  e = db->Exec(kSql[0].insert, fs->rootId[0], fs->rootId[1], "$", "$", "", "", "", "");
  if (e) {
    MLOG << "bfs.Mkroot failed: " << e;
    r.err = e;
    return r;
  }
  r.fs = fs;
  r.isNew = true;
  return r;
}

// Uses its own SQL instead of kSql, so it always updates j. A newId that another row already holds
// breaks UNIQUE(j) and satisfies IsClash.
err::Error BaseFS::ChgLocalId(const std::string& id, const std::string& newId) {
  auto [n, e] = db_->ExecChanges("UPDATE bfs SET j=? WHERE j==?", newId, id);
  if (e) {
    MLOG << "bfs.ChgLocalId failed: " << e;
    return e;
  }
  if (n == 0) {
    MLOG << "bfs.ChgLocalId failed: file does not exist";
    return NotFound();
  }
  return nullptr;
}

// When no child matches, id stays empty and e is whatever NextRow returns for an empty result.
std::pair<std::string, err::Error> BFSInstance::Resolve(const std::string& pid,
                                                        const std::string& name) {
  std::string id;
  err::Error e = fs_->db().With(kSql[Mode].resolve, [&](sqlite::Stmt& st) {
    if (err::Error e = st.Query(pid, cc::FoldCase(name))) return e;
    return st.NextRow(&id);
  });
  return {id, e};
}

// Gives the own parent, name and hash of one row; Path and mkentry build on it.
std::pair<BFSInstance::One, err::Error> BFSInstance::resolveOne(const std::string& id) {
  One o;
  err::Error e = fs_->db().With(kSql[Mode].resolveOne, [&](sqlite::Stmt& st) {
    if (err::Error e = st.Query(id)) return e;
    return st.NextRow(&o.pid, &o.name, &o.hash);
  });
  return {o, e};
}

std::string BFSInstance::Path(const std::string& id) {
  const std::string& root = Getroot();
  std::string path;
  std::string cur = id;
  // Walks up from id to the root, putting each name in front. Example: b under a under the root
  // gives "/b", then "/a/b". For the root itself the loop never runs and the result is "".
  for (int depth = 0; cur != root; depth++) {
    if (depth == kMaxDepth) {
      MLOG << "bfs.resolveOne failed: path deeper than " << kMaxDepth;
      // The "?" marks a path cut short; the names gathered so far follow it.
      return "?" + path;
    }
    auto [o, e] = resolveOne(cur);
    if (e) {
      MLOG << "bfs.resolveOne failed: " << e;
      return "?" + path;
    }
    path = "/" + o.name + path;
    cur = o.pid;
  }
  return path;
}

// sqlite::Done ends the loop as success. Any other error leaves the rows already appended in out.
std::pair<std::vector<BaseEntry>, err::Error> BFSInstance::List(const std::string& pid) {
  std::vector<BaseEntry> out;
  err::Error e = fs_->db().With(kSql[Mode].list, [&](sqlite::Stmt& st) {
    if (err::Error e = st.Query(pid)) return e;
    for (;;) {
      BaseEntry b;
      err::Error e = ScanEntry(st, b);
      if (e == sqlite::Done()) return err::Error();
      if (e) return e;
      out.push_back(std::move(b));
    }
  });
  return {std::move(out), e};
}

std::pair<std::vector<BFSInstance::OwnRow>, err::Error> BFSInstance::ListOwn() {
  std::vector<OwnRow> out;
  // Sized once: each doubling would move every row into fresh memory.
  if (auto [n, ce] = fs_->db().Count("SELECT COUNT(*) FROM bfs"); !ce) out.reserve(static_cast<size_t>(n));
  err::Error e = fs_->db().With(kSql[Mode].listOwn, [&](sqlite::Stmt& st) {
    if (err::Error e = st.Query()) return e;
    for (;;) {
      // The slot is appended before the read so NextRow fills it in place. The read that ends the
      // loop leaves an unfilled slot, which pop_back removes.
      OwnRow& r = out.emplace_back();
      err::Error e = st.NextRow(&r.Id, &r.Pid, &r.Name, &r.IcsName, &r.Hash);
      if (e) {
        out.pop_back();
        return e == sqlite::Done() ? err::Error() : e;
      }
    }
  });
  // On failure the rows read so far are dropped, unlike in List.
  if (e) return {std::vector<OwnRow>{}, e};
  // Read in the table's order and sorted here: an ORDER BY would go through
  // the parent index and fetch each row on its own.
  std::sort(out.begin(), out.end(), [](const OwnRow& a, const OwnRow& b) {
    // Byte order on Pid, then IcsName. Keys never tie, because UNIQUE on own parent and c holds
    // for either mode, so std::sort's instability is harmless. The root row sorts under Pid "$".
    int c = a.Pid.compare(b.Pid);
    return c != 0 ? c < 0 : a.IcsName < b.IcsName;
  });
  return {std::move(out), nullptr};
}

err::Error BFSInstance::Get(const std::string& id, BaseEntry& b) {
  return fs_->db().With(kSql[Mode].get, [&](sqlite::Stmt& st) {
    if (err::Error e = st.Query(id)) return e;
    return ScanEntry(st, b);
  });
}

// Maps an own id to the other side's id for the same row.
std::pair<std::string, err::Error> BFSInstance::GetDestId(const std::string& id) {
  std::string dest;
  err::Error e = fs_->db().With(kSql[Mode].destId, [&](sqlite::Stmt& st) {
    if (err::Error e = st.Query(id)) return e;
    return st.NextRow(&dest);
  });
  return {dest, e};
}

// Both hashes must be non-empty, because an empty own-side hash is what marks a folder.
err::Error BFSInstance::Mkfile(const std::string& id, const std::string& idDest,
                               const std::string& pid, const std::string& pidDest,
                               const std::string& name, const std::string& hash,
                               const std::string& hashDest) {
  if (name.empty() || hash.empty() || hashDest.empty()) {
    MLOG << "bfs.Mkfile failed: invalid arguments";
    return Invalid();
  }
  return mkentry(id, idDest, pid, pidDest, name, hash, hashDest);
}

err::Error BFSInstance::Mkdir(const std::string& id, const std::string& idDest,
                              const std::string& pid, const std::string& pidDest,
                              const std::string& name) {
  if (name.empty()) {
    MLOG << "bfs.Mkdir failed: invalid arguments";
    return Invalid();
  }
  return mkentry(id, idDest, pid, pidDest, name, "", "");
}

// The parent check and the insert are separate statements; a name or id already taken makes the
// insert fail with a clash.
err::Error BFSInstance::mkentry(const std::string& id, const std::string& idDest,
                                const std::string& pid, const std::string& pidDest,
                                const std::string& name, const std::string& hash,
                                const std::string& hashDest) {
  auto [parent, e] = resolveOne(pid);
  if (e) {
    MLOG << "bfs.Mkentry failed: parent not found";
    return e;
  }
  if (!parent.hash.empty()) {
    MLOG << "bfs.Mkentry failed: not a directory";
    return NotDir();
  }
  e = fs_->db().Exec(kSql[Mode].insert, id, idDest, pid, pidDest, name, cc::FoldCase(name), hash, hashDest);
  if (e) MLOG << "bfs.Mkentry failed: " << e;
  return e;
}

// Sets both hashes of the row; zero changes means no row has this own id.
err::Error BFSInstance::Modfile(const std::string& id, const std::string& hash,
                                const std::string& hashDest) {
  auto [n, e] = fs_->db().ExecChanges(kSql[Mode].modify, hash, hashDest, id);
  if (e) {
    MLOG << "bfs.Modfile failed: " << e;
    return e;
  }
  if (n == 0) {
    MLOG << "bfs.Modfile failed: file does not exist";
    return NotFound();
  }
  return nullptr;
}

// Changes both parents and both name columns together. A name taken under the new parent fails
// with a clash.
err::Error BFSInstance::Move(const std::string& id, const std::string& pid,
                             const std::string& pidDest, const std::string& name) {
  if (name.empty()) {
    MLOG << "bfs.Move failed: invalid arguments";
    return Invalid();
  }
  auto [n, e] = fs_->db().ExecChanges(kSql[Mode].move, pid, pidDest, name, cc::FoldCase(name), id);
  if (e) {
    MLOG << "bfs.Move failed: " << e;
    return e;
  }
  if (n == 0) {
    MLOG << "bfs.Move failed: entry does not exist";
    return NotFound();
  }
  return nullptr;
}

// Selects the row by the other side's id.
err::Error BFSInstance::DeleteByDest(const std::string& idDest) {
  auto [n, e] = fs_->db().ExecChanges(kSql[Mode].deleteByDest, idDest);
  if (e) {
    MLOG << "bfs.Delete failed: " << e;
    return e;
  }
  if (n == 0) {
    MLOG << "bfs.Delete failed: entry does not exist";
    return NotFound();
  }
  return nullptr;
}

// In mode 0 this changes the row's j, then every q that held the old id. If the second step fails,
// the row keeps its new id.
err::Error BFSInstance::ChgDestId(const std::string& idDest, const std::string& newIdDest) {
  // The row first: when its new id clashes, nothing has changed.
  auto [n, e] = fs_->db().ExecChanges(kSql[Mode].chgDestId, newIdDest, idDest);
  if (e) {
    MLOG << "bfs.ChgDestId failed: " << e;
    return e;
  }
  if (n == 0) {
    MLOG << "bfs.ChgDestId failed: entry does not exist";
    return NotFound();
  }
  if ((e = fs_->db().Exec(kSql[Mode].chgDestParent, newIdDest, idDest))) {
    MLOG << "bfs.ChgDestId failed: " << e;
  }
  return e;
}

// Counts every row, the root included.
std::pair<int64_t, err::Error> BFSInstance::Count() {
  return fs_->db().Count("SELECT COUNT(*) FROM bfs");
}

}  // namespace zse
