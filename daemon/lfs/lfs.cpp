/*
 * Keeps the sync folder's model in SQLite. Table lfs holds one row per entry, and UNIQUE(p, c)
 * keeps names unique per folder regardless of case; table el holds tombstones of deleted ids with
 * their deletion version. An id encodes a file's inode and device plus a process-wide 24-bit
 * counter. A version is a 100 ns clock reading, raised by one whenever the clock has not moved
 * past the last version, so Pull can return everything newer than a given base in order. Public
 * methods without the Dirty prefix take mu_; Dirty ones take no lock. Each change is reported to
 * the event_ sink, and folder paths are cached in a PathCache that a change watcher clears.
 */
#include "daemon/lfs/lfs.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>

#include "daemon/base/api/api.h"
#include "daemon/base/b64/b64.h"
#include "daemon/base/cc/cc.h"
#include "daemon/base/log/log.h"
#include "daemon/lfs/lfs_internal.h"

namespace lfs {

// Each error is a function-local static built once, so callers test with equality, as in e ==
// ENoSuchEntry().
const err::Error& ENoSuchEntry() {
  static const err::Error e = api::Errno(612);
  return e;
}
const err::Error& ENotADirectory() {
  static const err::Error e = api::Errno(611);
  return e;
}
const err::Error& EEntryExists() {
  static const err::Error e = api::Errno(614);
  return e;
}
const err::Error& EInvalidArgument() {
  static const err::Error e = cc::Errno(EINVAL);
  return e;
}
const err::Error& ETypeChanged() {
  static const err::Error e = err::New("entry type changed");
  return e;
}
const err::Error& EUnrestorable() {
  static const err::Error e = err::New("unrestorable");
  return e;
}
const err::Error& EUnexcepted() {
  static const err::Error e = err::New("unexcepted error");
  return e;
}
const err::Error& ECaseConflict() {
  static const err::Error e = err::New("name differs only in case from an existing entry");
  return e;
}
const err::Error& ELoadOneByOne() {
  static const err::Error e = err::New("rows to be loaded one by one");
  return e;
}

namespace {

// c holds Lower(n): with UNIQUE(p, c), a folder cannot hold two names that differ only in case,
// and a refused insert is how mkentry finds the name's holder.
const char* const kCreateLfs =
    "CREATE TABLE IF NOT EXISTS lfs(\n"
    "\ti TEXT PRIMARY KEY,\n"
    "\tp TEXT,\n"
    "\tn TEXT NOT NULL,\n"
    "\tc TEXT NOT NULL,\n"
    "\tf INTEGER,\n"
    "\te INTEGER,\n"
    "\tv INTEGER,\n"
    "\tt INTEGER,\n"
    "\ts INTEGER,\n"
    "\tUNIQUE(p, c))\n";
// Tombstones: b is the deleted id and v its deletion version; the index on v serves Pull's range
// scan.
const char* const kCreateEl =
    "CREATE TABLE IF NOT EXISTS el(\n"
    "\tb TEXT PRIMARY KEY,\n"
    "\tv INTEGER)\n";
const char* const kCreateElIndex = "CREATE INDEX IF NOT EXISTS index_el1 ON el (v)";

}  // namespace

// The model is returned even when Init fails, together with the error.
std::pair<std::unique_ptr<FileSystem>, err::Error> Open(sqlite::Conn* conn, cc::time::Clock& clock) {
  auto fs = std::make_unique<FileSystem>(clock);
  err::Error e = fs->Init(conn);
  return {std::move(fs), e};
}

FileSystem::FileSystem(cc::time::Clock& clock) : clock_(&clock) {}

namespace {

// The id counter. One for the whole process: the start-up scan fills a
// model of its own whose ids move into the sync model, and two models
// counting from the same second would give a reused inode the id of the
// entry that had it before.
std::atomic<uint32_t> idCounter{0};

// Moves the counter up to `at` when it is below.
void raiseIdCounter(uint32_t at) {
  // Only ever raises the counter. A failed exchange reloads cur, and the loop ends once any thread
  // has put the counter at or above `at`.
  uint32_t cur = idCounter.load();
  while (cur < at && !idCounter.compare_exchange_weak(cur, at)) {
  }
}

// Moves the counter past the counter part of `id` (its last three bytes),
// an id that may come from an earlier run: each run starts counting at its
// start second, so a run that made more ids than seconds passed before the
// next start would have the next run hand out its ids again, and a reused
// inode would get the id a stored entry still has. The counter keeps only
// its low 24 bits in an id: the stored part is placed in the 2^24 window
// around the counter, and only a part ahead of it moves it.
void raiseIdCounterPast(const std::string& id) {
  // Anything that does not decode to the 15 bytes of IdOf is ignored.
  auto [raw, e] = b64::DecodeURL(id);
  if (e || raw.size() != 15) return;
  // The counter bytes are little-endian: bytes 0x05, 0x00, 0x01 give 0x010005.
  const uint32_t part = static_cast<uint8_t>(raw[12]) | static_cast<uint8_t>(raw[13]) << 8 |
                        static_cast<uint32_t>(static_cast<uint8_t>(raw[14])) << 16;
  const uint32_t cur = idCounter.load();
  // With cur 0x10 and part 0x15, ahead is 5 and the counter moves to 0x15. With part 0x05, ahead
  // is 0xFFFFF5 (not below 2^23), so the part counts as behind. With cur 0x1FFFFFF and part 0x02,
  // ahead is 3 and the counter moves to 0x2000002, whose low 24 bits are 0x02.
  const uint32_t ahead = (part - cur) & 0xFFFFFFu;  // how far the part is ahead, modulo 2^24
  if (ahead != 0 && ahead < (1u << 23)) raiseIdCounter(cur + ahead);
}

}  // namespace

// Every CREATE uses IF NOT EXISTS, so Init also runs on a database that already holds the tables.
err::Error FileSystem::Init(sqlite::Conn* conn) {
  if (conn == nullptr) return EInvalidArgument();
  if (err::Error e = conn->Exec(kCreateLfs)) return e;
  for (const LfsIndex& ix : kLfsIndexes) {
    if (err::Error e = conn->Exec(ix.create)) return e;
  }
  for (const char* sql : {kCreateEl, kCreateElIndex}) {
    if (err::Error e = conn->Exec(sql)) return e;
  }
  int64_t cache = 0;
  {
    // The block closes the query before the rest of the setup; the size read here is the bulk
    // cache size.
    Rows q(conn, "PRAGMA cache_size");
    if (err::Error e = q.Next(&cache)) return e;
  }
  // Outlives the model when the connection does: the watcher holds it too.
  auto paths = std::make_shared<PathCache>();
  const bool watched = conn->WatchChanges([paths](sqlite::Conn::Change c, std::string_view table) {
    // An insert leaves existing paths valid. Any rollback, or an update or delete in lfs, empties
    // the cache.
    if (c == sqlite::Conn::Change::kInsert || (c != sqlite::Conn::Change::kRollback && table != "lfs")) return;
    std::lock_guard lk(paths->mu);
    // The counter lets DirtyResolvePath drop a path that it walked while a change happened.
    ++paths->changes;
    paths->paths.clear();
  });
  std::lock_guard<std::mutex> lk(mu_);
  conn_ = conn;
  // Without a watcher there is no cache, and every path lookup walks the table.
  paths_ = watched ? std::move(paths) : nullptr;
  bulkCache_ = cache;
  raiseIdCounter(static_cast<uint32_t>(clock_->Seconds()));
  // base_ is the last version handed out; starting at now keeps new versions from falling below
  // the clock.
  base_.store(clock_->Nanoseconds() / 100);
  // The no-op sink keeps event_ non-null, so changes can report to it without a check.
  event_ = &noop_;
  restorable_ = false;
  return nullptr;
}

err::Error FileSystem::DirtySetBulkCache(bool bulk) {
  // Bulk mode restores the cache size read at Init; otherwise the small size is set.
  const int64_t pages = bulk ? bulkCache_ : kSmallCachePages;
  return conn_->Exec("PRAGMA cache_size=" + std::to_string(pages));
}

void FileSystem::SetEvent(FSEvent* sink) {
  std::lock_guard<std::mutex> lk(mu_);
  event_ = sink != nullptr ? sink : &noop_;
}

// Packs 8 bytes of inode, the low 32 bits of the device and the counter's low 3 bytes,
// little-endian. The 15 bytes encode to 20 base64url characters, and the first 12 bytes are the
// inode part that getInoFromFileInfo encodes alone.
std::string IdOf(const ino::FileInfo& fi, uint32_t counter) {
  uint8_t b[15];
  PutLE(b, fi.Ino, 8);
  PutLE(b + 8, fi.Dev & 0xFFFFFFFFu, 4);
  PutLE(b + 12, counter, 3);
  return b64::EncodeURL(b, sizeof b);
}

// fetch_add returns the counter before adding n, and makeId pre-increments, so the next id made
// comes after the reserved block.
uint32_t ReserveIds(uint32_t n) { return idCounter.fetch_add(n); }

// Shifts an id's counter part by `first`, keeping its inode part. An id made with local counter 5
// becomes first + 5. Ids of the wrong length or that cannot be decoded are left as they are.
void Renumber(std::string& id, uint32_t first) {
  // The counter's three bytes are the id's last four characters.
  if (id.size() != kInoChars + 4) return;
  auto [raw, e] = b64::DecodeURL(std::string_view(id).substr(kInoChars));
  if (e || raw.size() != 3) return;
  const uint32_t seq = static_cast<uint8_t>(raw[0]) | static_cast<uint8_t>(raw[1]) << 8 |
                       static_cast<uint32_t>(static_cast<uint8_t>(raw[2])) << 16;
  uint8_t b[3];
  PutLE(b, first + seq, 3);
  id.replace(kInoChars, 4, b64::EncodeURL(b, sizeof b));
}

// Pre-increment: when the counter stands at S, the id gets S + 1.
std::string FileSystem::makeId(const ino::FileInfo& fi) { return IdOf(fi, ++idCounter); }

int64_t FileSystem::nextVer() const { return verAfter(base_.load()); }

// In 100 ns units, with the clock at 1000: ver 990 gives 1000, and ver 1000 or 1005 gives 1001 or
// 1006. Versions therefore grow strictly even when the clock stands still.
int64_t FileSystem::verAfter(int64_t ver) const {
  const int64_t t = clock_->Nanoseconds() / 100;
  return ver < t ? t : ver + 1;
}

// Unlike nextVer, makeVer stores the result, so the version is spent.
int64_t FileSystem::makeVer() {
  int64_t b = nextVer();
  base_.store(b);
  return b;
}

std::string getIno(const std::string& id) { return std::string(InoOf(id)); }

std::string getInoFromFileInfo(const ino::FileInfo& fi) {
  uint8_t b[12];
  PutLE(b, fi.Ino, 8);
  PutLE(b + 8, fi.Dev & 0xFFFFFFFFu, 4);
  return b64::EncodeURL(b, sizeof b);
}

bool IgnoreNothing(const std::string&) { return false; }

// True when any component begins with a dot: "a/.git/x" is true, "a/b.c" is false. Empty
// components, as in "a//b" or a trailing "/", are skipped. The bound start <= size lets the last
// component be checked.
bool IgnoreDot(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start && path[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

// ---------------------------------------------------------------- resolution

std::pair<FileSystem::ResolvedEntry, err::Error> FileSystem::resolveEntry(const std::string& pid,
                                                                          const std::string& name) {
  // Matching on the case-folded column finds the holder of any case variant; callers that need the
  // exact name compare r.Name.
  Rows q(conn_, "SELECT i, t, n FROM lfs WHERE p==? AND c==?", pid, Lower(name));
  ResolvedEntry r;
  err::Error e = q.Next(&r.Id, &r.Type, &r.Name);
  if (e == sqlite::Done()) return {ResolvedEntry{}, ENoSuchEntry()};
  if (e) return {ResolvedEntry{}, e};
  return {std::move(r), nullptr};
}

std::pair<FileSystem::Parent, err::Error> FileSystem::resolveParent(const std::string& path) {
  return resolveParentImpl(path, nullptr, nullptr);
}

std::pair<FileSystem::Parent, err::Error> FileSystem::resolveParent_p(const std::string& localRoot,
                                                                      const std::string& path) {
  return resolveParentImpl(path, &localRoot, nullptr);
}

std::pair<FileSystem::Parent, err::Error> FileSystem::resolveDestParent(const std::string& path,
                                                                        const std::string& srcId) {
  return resolveParentImpl(path, nullptr, &srcId);
}

std::pair<FileSystem::Parent, err::Error> FileSystem::resolveParentImpl(const std::string& path,
                                                                        const std::string* localRoot,
                                                                        const std::string* srcId) {
  std::vector<std::string> comps = SplitPath(path);
  // A path with no components names no entry, so it is refused.
  if (comps.empty()) return {Parent{}, EInvalidArgument()};
  for (const std::string& c : comps) {
    if (c == "..") return {Parent{}, EInvalidArgument()};  // never a name of an entry
  }
  const std::string& last = comps.back();
  std::string cur = RootId;
  int32_t curType = kTypeDir;
  std::string local = localRoot ? *localRoot : std::string();
  // Walks every component but the last, which becomes the Parent's name.
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    if (curType != kTypeDir) return {Parent{}, ENotADirectory()};
    auto [r, e] = resolveEntry(cur, comps[i]);
    // Names match exactly: a name differing only in case is another entry,
    // one the model does not hold.
    if (!e && r.Name != comps[i]) e = ENoSuchEntry();
    if (e) {
      // Without a local root, a missing ancestor is an error. With one, the components from i up
      // to the parent are made from disk. For "a/b/c/f" with only a held, mkdir_p(a's id, root +
      // "/a", {"b", "c"}) runs and the result is {c's id, "f"}.
      if (localRoot == nullptr) return {Parent{}, e};
      std::vector<std::string> missing(comps.begin() + static_cast<long>(i), comps.end() - 1);
      auto [pid, me] = mkdir_p(cur, local, missing);
      if (me) return {Parent{}, me};
      return {Parent{pid, last}, nullptr};
    }
    // The destination must not pass through the entry being moved.
    if (srcId != nullptr && r.Id == *srcId) return {Parent{}, EInvalidArgument()};
    cur = r.Id;
    curType = r.Type;
    local += "/" + comps[i];
  }
  // Also refuses a path whose last ancestor is a file.
  if (curType != kTypeDir) return {Parent{}, ENotADirectory()};
  return {Parent{cur, last}, nullptr};
}

std::pair<std::string, err::Error> FileSystem::DirtyResolve(const std::string& path) {
  auto [p, e] = resolveParent(path);
  if (e) return {"", e};
  auto [r, re] = resolveEntry(p.Pid, p.Name);
  // The last level must match exactly too, as the ancestors must.
  if (!re && r.Name != p.Name) re = ENoSuchEntry();
  if (re) return {"", re};
  return {r.Id, nullptr};
}

std::pair<std::string, err::Error> FileSystem::Resolve(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  return DirtyResolve(path);
}

std::pair<FileSystem::PathType, err::Error> FileSystem::DirtyResolvePath(const std::string& id) {
  PathType out;
  out.Type = kTypeDir;
  if (id == RootId) return {std::move(out), nullptr};
  uint64_t changes = 0;
  if (paths_) {
    std::lock_guard lk(paths_->mu);
    // The cache holds only folders (see below), so a hit is always a folder's path.
    if (auto it = paths_->paths.find(id); it != paths_->paths.end()) return {it->second, nullptr};
    // The change count at the start of the walk tells, after it, whether the walk raced a change.
    changes = paths_->changes;
  }
  // One statement serves every level of the walk: a download resolves its
  // folder several times under the lock, a level at a time.
  auto [q, pe] = conn_->Prepare("SELECT p, n, t FROM lfs WHERE i==?");
  // The finalizer releases the statement on every return below.
  sqlite::Finalizer fin(q);
  if (pe) return {PathType{}, pe};
  std::string cur = id;
  bool first = true;
  // Walks up to the root; the depth bound guards against a parent cycle.
  for (int depth = 0; cur != RootId; ++depth) {
    if (depth > 4096) return {PathType{}, EUnexcepted()};
    std::string p, n;
    int32_t t = 0;
    err::Error e = q.Query(cur);
    if (!e) e = q.NextRow(&p, &n, &t);
    // Nothing of the walk stays open between levels, for PeekPath.
    q.Reset();
    if (e) return {PathType{}, e};
    // Only the first row is the id's own; later rows are its ancestors.
    if (first) out.Type = t;
    first = false;
    // Prepends one level per step: c under b under a1 gives "/c", then "/b/c", then "/a1/b/c".
    out.Path.insert(0, "/" + n);
    cur = p;
  }
  if (paths_ && out.Type == kTypeDir) {
    std::lock_guard lk(paths_->mu);
    // Stored only if no change came during the walk. A full cache is emptied whole rather than
    // trimmed.
    if (paths_->changes == changes) {
      if (paths_->paths.size() >= kMaxCachedPaths) paths_->paths.clear();
      paths_->paths.emplace(id, out);
    }
  }
  return {std::move(out), nullptr};
}

std::pair<FileSystem::PathType, err::Error> FileSystem::PeekPath(const std::string& id) {
  // Takes no lock of mu_.
  return DirtyResolvePath(id);
}

std::pair<FileSystem::PathType, err::Error> FileSystem::ResolvePath(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  return DirtyResolvePath(id);
}

// ---------------------------------------------------------------- reading

std::pair<Entry, err::Error> FileSystem::DirtyGet(const std::string& id) {
  Rows q(conn_, "SELECT * FROM lfs WHERE i==?", id);
  Entry en;
  err::Error e = q.NextEntry(&en);
  if (e == sqlite::Done()) return {Entry{}, ENoSuchEntry()};
  if (e) return {Entry{}, e};
  return {std::move(en), nullptr};
}

std::pair<std::vector<Entry>, err::Error> FileSystem::DirtyRows() {
  return ReadEntries(conn_, "SELECT * FROM lfs ORDER BY rowid");
}

std::pair<Entry, err::Error> FileSystem::getEntry(const std::string& pid, const std::string& name) {
  Rows q(conn_, "SELECT * FROM lfs WHERE p==? AND n==?", pid, name);
  Entry en;
  err::Error e = q.NextEntry(&en);
  if (e == sqlite::Done()) return {Entry{}, ENoSuchEntry()};
  if (e) return {Entry{}, e};
  return {std::move(en), nullptr};
}

std::pair<Entry, err::Error> FileSystem::GetByPath(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  auto [p, e] = resolveParent(path);
  if (e) return {Entry{}, e};
  return getEntry(p.Pid, p.Name);
}

std::pair<std::vector<Entry>, err::Error> FileSystem::listEntries(const std::string& id) {
  return ReadEntries(conn_, "SELECT * FROM lfs WHERE p==? ORDER BY rowid", id);
}

std::pair<std::vector<Entry>, err::Error> FileSystem::List(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  return listEntries(id);
}

std::pair<std::vector<Entry>, err::Error> FileSystem::WithIno(const std::string& ino) {
  std::lock_guard<std::mutex> lk(mu_);
  // Ids are base64url text: "~" sorts after each of its characters, so the
  // range is the ids that begin with `ino`, read through the key's index.
  return ReadEntries(conn_, "SELECT * FROM lfs WHERE i>=? AND i<? ORDER BY rowid", ino, ino + "~");
}

std::pair<int64_t, err::Error> FileSystem::DirtyListCount(const std::string& id) {
  Rows q(conn_, "SELECT COUNT(*) FROM lfs WHERE p==?", id);
  int64_t n = 0;
  if (err::Error e = q.Next(&n)) return {0, e};
  return {n, nullptr};
}

bool FileSystem::IsDeleted(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  Rows q(conn_, "SELECT COUNT(*) FROM el WHERE b==?", id);
  int64_t n = 0;
  // A failed count is taken as not deleted.
  if (q.Next(&n)) return false;
  return n > 0;
}

// Reports tombstones newer than base, then rows newer than base, each in version order, and
// returns the highest version seen, never below base. With base 100, a tombstone at 120 and rows
// at 110 and 130, it calls onDelete at 120, then onEntry at 110 and 130, and returns 130.
std::pair<int64_t, err::Error> FileSystem::Pull(int64_t base, const OnDeleteFunc& onDelete,
                                                const OnEntryFunc& onEntry) {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t next = base;
  {
    Rows q(conn_, "SELECT b, v FROM el WHERE v>? ORDER BY v", base);
    std::string id;
    int64_t v = 0;
    err::Error e;
    while (!(e = q.Next(&id, &v))) {
      if (onDelete) onDelete(id, v);
      next = v;
    }
    if (e != sqlite::Done()) return {next, e};
  }
  {
    Rows q(conn_, "SELECT * FROM lfs WHERE v>? ORDER BY v", base);
    // The callback gets the same object each time, so it must copy whatever it keeps.
    Entry en;  // reused for every row
    err::Error e;
    int64_t last = 0;
    while (!(e = q.NextEntry(&en))) {
      if (onEntry) onEntry(en);
      last = en.Ver;
    }
    if (e != sqlite::Done()) return {next, e};
    if (last > next) next = last;
  }
  if (next < base) next = base;
  // A pull ends the window in which Restore may undo an extraction.
  restorable_ = false;
  return {next, nullptr};
}

// ---------------------------------------------------------------- changes

std::pair<std::string, err::Error> NameHeldBy(const std::string& heldId, const std::string& heldName,
                                              int32_t heldType, const std::string& name, int32_t type) {
  // A holder whose name differs only in case is a conflict. With the same name and type, the
  // existing id is success; with the same name and another type, it is an error.
  if (heldName != name) {
    MLOG << "[WARN] Mkentry skipped: " << name << " differs only in case from " << heldName;
    return {"", ECaseConflict()};
  }
  if (heldType == type) return {heldId, nullptr};
  MLOG << "Mkentry failed: entry type changed";
  return {"", ETypeChanged()};
}

std::pair<std::string, err::Error> FileSystem::DirtyMkentry(const std::string& id, const std::string& pid,
                                                            const std::string& name, int32_t ftype, int64_t fsize,
                                                            int64_t editTime) {
  return mkentry(nullptr, 0, id, pid, name, ftype, fsize, editTime);
}

std::pair<std::string, err::Error> FileSystem::mkentry(sqlite::Stmt* insert, int32_t state, const std::string& id,
                                                       const std::string& pid, const std::string& name, int32_t ftype,
                                                       int64_t fsize, int64_t editTime) {
  // The insert comes first: nearly every entry made is new (a scan, a
  // load), and the name's holder is looked up only when the table refuses
  // the row. The version is spent only by a row that was made.
  const int64_t ver = nextVer();
  // An edit time of 0 (as for folders) becomes the row's version.
  if (editTime == 0) editTime = ver;
  const std::string ics = Lower(name);
  err::Error e = insert != nullptr ? insert->Exec(id, pid, name, ics, fsize, editTime, ver, ftype, state)
                                   : conn_->Exec(kInsertLfs, id, pid, name, ics, fsize, editTime, ver, ftype, state);
  if (e) {
    // After any failed insert, a holder found by case-folded name decides the result; with no
    // holder, the insert's error is returned and no version is spent.
    auto [found, fe] = resolveEntry(pid, name);
    if (!fe) return NameHeldBy(found.Id, found.Name, found.Type, name, ftype);
    MLOG << "Mkentry failed: " << e;
    return {"", e};
  }
  made(id, pid, name, ftype, ver);
  return {id, nullptr};
}

void FileSystem::made(const std::string& id, const std::string& pid, const std::string& name, int32_t ftype,
                      int64_t ver) {
  // The version is stored only here, once the row exists.
  base_.store(ver);
  raiseIdCounterPast(id);
  event_->OnMkentry(id, pid, name, ftype, ver);
}

FileSystem::Inserter::Inserter(FileSystem& fs, int32_t state) : fs_(fs), state_(state) {
  // A failed prepare is kept in err_, and every Mkentry returns it.
  std::tie(st_, err_) = fs.conn_->Prepare(kInsertLfs);
}

FileSystem::Inserter::~Inserter() { st_.Finalize(); }

std::pair<std::string, err::Error> FileSystem::Inserter::Mkentry(const std::string& id, const std::string& pid,
                                                                 const std::string& name, int32_t ftype,
                                                                 int64_t fsize, int64_t editTime) {
  if (err_) return {"", err_};
  return fs_.mkentry(&st_, state_, id, pid, name, ftype, fsize, editTime);
}

std::pair<std::string, err::Error> FileSystem::renameCaseTwin(const std::string& folder, const std::string& name,
                                                              const ino::FileInfo& fi) {
  if (!caseTwin_) return {"", ECaseConflict()};
  auto [renamed, e] = caseTwin_(folder, name, fi);
  if (e) {
    MLOG << "[WARN] " << folder << "/" << name << " keeps its name and stays out: " << e;
    return {"", e};
  }
  return {renamed, nullptr};
}

std::pair<std::string, err::Error> FileSystem::DirtyMkdir(const std::string& pid, const std::string& name,
                                                          const ino::FileInfo& fi) {
  return DirtyMkentry(makeId(fi), pid, name, kTypeDir, 0, 0);
}

std::pair<std::string, err::Error> FileSystem::DirtyMkfile(const std::string& pid, const std::string& name,
                                                           const ino::FileInfo& fi) {
  return DirtyMkentry(makeId(fi), pid, name, kTypeFile, fi.Size, fi.Mtime_ns / 100);
}

err::Error FileSystem::DirtyModfile(const std::string& id, int64_t fsize, int64_t editTime) {
  auto [en, e] = DirtyGet(id);
  if (e) {
    MLOG << "lfs.Modfile: " << e;
    return e;
  }
  // An unchanged size and edit time spend no version and send no event.
  if (en.Fsize == fsize && en.EditTime == editTime) return nullptr;
  int64_t ver = makeVer();
  if ((e = conn_->Exec("UPDATE lfs SET f=?, e=?, v=? WHERE i=?", fsize, editTime, ver, id))) {
    MLOG << "lfs.Modfile: " << e;
    return e;
  }
  event_->OnModify(id, ver);
  return nullptr;
}

std::pair<std::string, err::Error> FileSystem::DirtyModfileEx(const std::string& id, const ino::FileInfo& fi) {
  std::string idNew = makeId(fi);
  int64_t ver = makeVer();
  // The row is rekeyed to an id built from the new inode, keeping its place, name and parent.
  err::Error e = conn_->Exec("UPDATE lfs SET i=?, f=?, e=?, v=? WHERE i=?", idNew, fi.Size, fi.Mtime_ns / 100, ver, id);
  if (!e && conn_->Changes() == 0) e = ENoSuchEntry();
  if (e) {
    MLOG << "lfs.ModfileEx: " << e;
    return {"", e};
  }
  event_->OnModifyEx(id, idNew, ver);
  return {idNew, nullptr};
}

err::Error FileSystem::DirtyDelete(const std::string& id) {
  if (err::Error e = conn_->Exec("DELETE FROM lfs WHERE i==?", id)) return e;
  // When no row went, no version is spent, no event is sent and no tombstone is written.
  if (conn_->Changes() == 0) return ENoSuchEntry();
  int64_t ver = makeVer();
  event_->OnDelete(id, ver);
  // A refused tombstone insert (its id already in el) is only logged; the deletion still succeeds.
  if (err::Error e = conn_->Exec("INSERT INTO el VALUES (?, ?)", id, ver)) {
    MLOG << "lfs.Delete: exists in el - " << id;
  }
  return nullptr;
}

err::Error FileSystem::DirtyMove(const std::string& id, const std::string& pid, const std::string& name) {
  int64_t ver = makeVer();
  err::Error e = conn_->Exec("UPDATE lfs SET p=?, n=?, c=?, v=? WHERE i==?", pid, name, Lower(name), ver, id);
  // Any failed update, such as a UNIQUE(p, c) clash with a name held in the destination folder, is
  // reported as EEntryExists.
  if (e) return EEntryExists();
  // No event for a row that is not there.
  if (conn_->Changes() == 0) return ENoSuchEntry();
  event_->OnMove(id, pid, name, ver);
  return nullptr;
}

}  // namespace lfs
