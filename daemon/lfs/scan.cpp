// Disk scans, snapshot comparison and the start-up reconciliation of the
// stored model with a scan of the disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <tuple>

#include "daemon/base/cc/cc.h"
#include "daemon/base/log/log.h"
#include "daemon/lfs/lfs.h"
#include "daemon/lfs/lfs_internal.h"

namespace lfs {
namespace {

bool Ignored(const IgnoreFunc& ignore, const std::string& path) { return ignore && ignore(path); }

bool AccessDenied(const err::Error& e) {
  auto n = ino::ErrnoOf(e);
  return n && (*n == EACCES || *n == EPERM);
}

// A path the system cannot open (PATH_MAX with its terminating NUL): the
// entry and what lies below it stay out of the model, with a log line.
bool TooLong(const std::string& path) {
  if (path.size() < PATH_MAX) return false;
  MLOG << "[WARN] lfs: path too long (" << path.size() << " bytes), skipped: " << path.substr(0, 200) << "...";
  return true;
}

// Entries the model can hold: folders and regular files. Links, FIFOs,
// sockets, devices and entries that vanished before their stat are skipped.
bool Syncable(const ino::FileInfo& fi) { return !fi.Name.empty() && (fi.IsDirectory() || fi.IsRegular()); }

struct inoIndexEntry {
  std::string Id;
  std::string Ino;
  int32_t Type = 0;
  int64_t Fsize = 0;
  int64_t EditTime = 0;
};

using inoIndexEntries = std::vector<inoIndexEntry>;

std::pair<inoIndexEntries, err::Error> SortByIno(sqlite::Conn* conn) {
  Rows q(conn, "SELECT i, t, f, e FROM lfs ORDER BY rowid");
  inoIndexEntries out;
  inoIndexEntry x;
  err::Error e;
  while (!(e = q.Next(&x.Id, &x.Type, &x.Fsize, &x.EditTime))) {
    x.Ino = getIno(x.Id);
    out.push_back(x);
  }
  if (e != sqlite::Done()) return {{}, e};
  std::stable_sort(out.begin(), out.end(), [](const inoIndexEntry& a, const inoIndexEntry& b) { return a.Ino < b.Ino; });
  return {std::move(out), nullptr};
}

struct nameIndexEntry {
  std::string Id;
  std::string IcsName;
  int32_t Type = 0;
};

using nameIndexEntries = std::vector<nameIndexEntry>;

std::pair<nameIndexEntries, err::Error> UnrelatedChildren(sqlite::Conn* conn, const std::string& id) {
  Rows q(conn, "SELECT i, c, t FROM lfs WHERE p==? AND s==0 ORDER BY c", id);
  nameIndexEntries out;
  nameIndexEntry x;
  err::Error e;
  while (!(e = q.Next(&x.Id, &x.IcsName, &x.Type))) out.push_back(x);
  if (e != sqlite::Done()) return {{}, e};
  // Byte order, whatever collation the database applied.
  std::stable_sort(out.begin(), out.end(),
                   [](const nameIndexEntry& a, const nameIndexEntry& b) { return a.IcsName < b.IcsName; });
  return {std::move(out), nullptr};
}

bool isEqualEntry(const ExtractEntry& snap, const ino::FileInfo& fi, const std::string& full,
                  const IgnoreFunc& ignore) {
  const Entry& en = snap.Item;
  if (en.Type == kTypeFile) {
    return fi.IsRegular() && fi.Size == en.Fsize && fi.Mtime_ns / 100 == en.EditTime;
  }
  if (!fi.IsDirectory()) return false;
  auto [disk, e] = ReadDir(full);
  if (e) return false;
  entryExtSlice kids = snap.Entries;
  SortExtractEntries(kids);
  size_t i = 0, j = 0;
  while (i < disk.size() || j < kids.size()) {
    if (i < disk.size() && !Syncable(disk[i].Info)) {
      ++i;
      continue;
    }
    if (j == kids.size() || (i < disk.size() && disk[i].IcsName < kids[j].Item.IcsName)) {
      const std::string& name = disk[i].Info.Name;
      if (Ignored(ignore, full + "/" + name)) {
        ++i;
        continue;
      }
      MLOG << "IsEqualEntry: new Entry - " << name;
      return false;
    }
    if (i == disk.size() || kids[j].Item.IcsName < disk[i].IcsName) {
      MLOG << "IsEqualEntry: delete Entry - " << kids[j].Item.Name;
      return false;
    }
    if (!isEqualEntry(kids[j], disk[i].Info, full + "/" + disk[i].Info.Name, ignore)) return false;
    ++i;
    ++j;
  }
  return true;
}

// Add visitor of AddFromLocal: relative paths are the walked path without
// its first `prefix` characters.
class addVisitor : public ino::filepath::Visitor {
 public:
  addVisitor(FileSystem& fs, const IgnoreFunc& ignore, size_t prefix) : fs_(fs), ignore_(ignore), prefix_(prefix) {}

  bool VisitDir(const std::string& path, const ino::FileInfo& fi) override {
    if (path.size() <= prefix_) return true;  // the sync root itself
    if (Ignored(ignore_, path)) return false;
    std::string rel = path.substr(prefix_);
    auto [id, e] = fs_.mkdir(rel, fi);
    if (e) {
      MLOG << "handleAdd - mkdir fail: " << rel << " " << e;
      // The children of a refused case variant would land in the other
      // variant's folder: it is walked again under a name of its own.
      if (e == ECaseConflict()) {
        std::string renamed = caseTwin(path, fi);
        if (!renamed.empty()) {
          ino::filepath::Walk(renamed, *this, [&](const err::Error& we) { MLOG << "handleAdd - walk: " << we; });
        }
        return false;
      }
    }
    return true;
  }

  void VisitFile(const std::string& path, const ino::FileInfo& fi) override {
    if (Ignored(ignore_, path)) return;
    std::string rel = path.substr(prefix_);
    auto [id, e] = fs_.mkfile(rel, fi);
    if (e == ECaseConflict()) {
      std::string renamed = caseTwin(path, fi);
      if (!renamed.empty()) std::tie(id, e) = fs_.mkfile(rel = renamed.substr(prefix_), fi);
    }
    if (e) MLOG << "handleAdd - mkfile fail: " << rel << " " << e;
  }

 private:
  // The full path the entry at `path` has after the case-twin handler gave
  // it a name of its own, or "".
  std::string caseTwin(const std::string& path, const ino::FileInfo& fi) {
    const size_t slash = path.rfind('/');
    auto [name, e] = fs_.renameCaseTwin(path.substr(0, slash), path.substr(slash + 1), fi);
    return e ? std::string() : path.substr(0, slash + 1) + name;
  }

  FileSystem& fs_;
  const IgnoreFunc& ignore_;
  size_t prefix_;
};

}  // namespace

// ---------------------------------------------------------------- scans

err::Error FileSystem::DirtyLoadNFS(const std::string& path, const IgnoreFunc& ignore) {
  if (err::Error e = conn_->BeginTransaction()) return e;
  if (err::Error e = DirtyLoadDir(RootId, path, ignore, true)) {
    conn_->Rollback();
    return e;
  }
  return conn_->Commit();
}

err::Error FileSystem::DirtyLoadDir(const std::string& pid, const std::string& dir, const IgnoreFunc& ignore,
                                    bool scanSubdir) {
  auto [f, e] = ino::Open(dir);
  struct stat st;
  // Entries of a folder without search permission cannot be statted: the
  // folder counts as unreadable as well.
  if (!e && fstatat(f.Fd(), ".", &st, 0) != 0 && (errno == EACCES || errno == EPERM)) {
    e = ino::PathError("open", dir, cc::Errno(errno));
  }
  if (e) {
    auto n = ino::ErrnoOf(e);
    if (AccessDenied(e)) {
      // Kept, but not as empty: the reconciliation leaves its stored
      // subtree as it was.
      MLOG << "[WARN] lfs.LoadNFS - skip access-denied error: " << dir;
      unreadable_.insert(pid);
      return nullptr;
    }
    if (n) {
      MLOG << "lfs.LoadNFS failed: " << *n;
    } else {
      MLOG << "lfs.LoadNFS failed: " << e;
    }
    return e;
  }
  auto [list, re] = f.Readdir(-1);
  f.Close();
  if (re) {
    MLOG << "lfs.LoadNFS failed: " << re;
    return re;
  }
  // Name order, so that of two names differing only in case the same one is
  // kept at every scan.
  std::sort(list.begin(), list.end(), [](const ino::FileInfo& a, const ino::FileInfo& b) { return a.Name < b.Name; });
  for (const ino::FileInfo& fi : list) {
    if (!Syncable(fi)) continue;
    std::string full = dir + "/" + fi.Name;
    if (TooLong(full)) continue;
    if (Ignored(ignore, full)) continue;
    int32_t type = fi.IsDirectory() ? kTypeDir : kTypeFile;
    int64_t size = type == kTypeDir ? 0 : fi.Size;
    auto [id, me] = DirtyMkentry(makeId(fi), pid, fi.Name, type, size, fi.Mtime_ns / 100);
    if (me == ECaseConflict()) {
      // Logged with [WARN]; the first variant stays, the other one is added
      // under a name of its own when the case-twin handler gives one.
      auto [name, re] = renameCaseTwin(dir, fi.Name, fi);
      if (re) continue;
      full = dir + "/" + name;
      std::tie(id, me) = DirtyMkentry(makeId(fi), pid, name, type, size, fi.Mtime_ns / 100);
      if (me == ECaseConflict()) continue;
    }
    if (me) return me;
    if (type == kTypeDir && scanSubdir) {
      if (err::Error de = DirtyLoadDir(id, full, ignore, true)) return de;
    }
  }
  return nullptr;
}

err::Error FileSystem::AddFromLocal(const std::string& root, const std::string& path, const IgnoreFunc& ignore) {
  std::string full = path.empty() ? root : root + "/" + path;
  size_t prefix = root.size() + 1;
  std::lock_guard<std::mutex> lk(mu_);
  if (err::Error e = conn_->BeginTransaction()) return e;
  addVisitor v(*this, ignore, prefix);
  ino::filepath::Walk(full, v, [&](const err::Error& e) { MLOG << "handleAdd - walk: " << e; });
  if (err::Error e = conn_->Commit()) {
    conn_->Rollback();
    return e;
  }
  return nullptr;
}

// ---------------------------------------------------------------- snapshots

std::pair<fileInfoList, err::Error> ReadDir(const std::string& path) {
  auto [f, e] = ino::Open(path);
  if (e) return {{}, e};
  auto [list, re] = f.Readdir(-1);
  err::Error ce = f.Close();
  if (re) return {{}, re};
  if (ce) return {{}, ce};
  fileInfoList out;
  out.reserve(list.size());
  for (ino::FileInfo& fi : list) {
    std::string ics = Lower(fi.Name);
    out.push_back(LocalEntry{std::move(fi), std::move(ics)});
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalEntry& a, const LocalEntry& b) {
    return a.IcsName != b.IcsName ? a.IcsName < b.IcsName : a.Info.Name < b.Info.Name;
  });
  return {std::move(out), nullptr};
}

void SortExtractEntries(entryExtSlice& list) {
  std::stable_sort(list.begin(), list.end(), [](const ExtractEntry& a, const ExtractEntry& b) {
    return a.Item.IcsName < b.Item.IcsName;
  });
}

bool IsEqualEntry(const ExtractEntry& snapshot, const std::string& fullPath, const IgnoreFunc& ignore) {
  auto [fi, e] = ino::Lstat(fullPath);
  if (e) return false;
  MLOG << fullPath << " ino1: " << getIno(snapshot.Item.Id) << " ino2: " << getInoFromFileInfo(fi);
  // Identity alone is not trusted: inode numbers are reused at once, so a
  // new folder may carry a removed one's number. The content decides.
  return isEqualEntry(snapshot, fi, fullPath, ignore);
}

// ---------------------------------------------------------------- reconciliation

err::Error FileSystem::SetProcessingFlags() { return conn_->Exec("UPDATE lfs SET s=1 WHERE s!=1"); }

err::Error FileSystem::ClearProcessingFlag(const std::string& id, bool scanSubDir) {
  if (err::Error e = conn_->Exec("UPDATE lfs SET s=0 WHERE p==?", id)) {
    MLOG << "ClearProcessingFlag failed: " << e;
    return e;
  }
  if (!scanSubDir) return nullptr;
  auto [dirs, e] = ReadIds(conn_, "SELECT i FROM lfs WHERE p==? AND t==? ORDER BY rowid", id, kTypeDir);
  if (e) return e;
  for (const std::string& d : dirs) {
    if ((e = ClearProcessingFlag(d, true))) return e;
  }
  return nullptr;
}

err::Error FileSystem::setId(const std::string& id, const std::string& newId) {
  if (id == newId) return conn_->Exec("UPDATE lfs SET s=1 WHERE i==?", id);
  if (err::Error e = conn_->Exec("UPDATE lfs SET i=?, s=1 WHERE i==?", newId, id)) {
    MLOG << "LFS.setId: " << e;
    return e;
  }
  if (err::Error e = conn_->Exec("UPDATE lfs SET p=? WHERE p==?", newId, id)) return e;
  if (unreadable_.erase(id) > 0) unreadable_.insert(newId);
  return nullptr;
}

namespace {

// Fills the connection's temporary table rel(o, n) with the pairs, for
// set-based updates; the caller drops it with dropRelation.
err::Error fillRelation(sqlite::Conn* conn, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (err::Error e = conn->Exec("CREATE TEMP TABLE rel(o TEXT PRIMARY KEY, n TEXT NOT NULL) WITHOUT ROWID")) return e;
  for (const auto& [o, n] : pairs) {
    if (err::Error e = conn->Exec("INSERT INTO temp.rel VALUES (?, ?)", o, n)) return e;
  }
  return nullptr;
}

err::Error dropRelation(sqlite::Conn* conn) { return conn->Exec("DROP TABLE temp.rel"); }

}  // namespace

err::Error FileSystem::relateByIno(FileSystem& scan) {
  auto [mine, e] = SortByIno(conn_);
  if (e) {
    MLOG << "LFS.sortByIno: " << e;
    return e;
  }
  auto [theirs, se] = SortByIno(scan.conn_);
  if (se) {
    MLOG << "NFS.sortByIno: " << se;
    return se;
  }
  // (scan id, stored id) of the related entries.
  std::vector<std::pair<std::string, std::string>> related;
  size_t i = 0, j = 0;
  while (i < mine.size() && j < theirs.size()) {
    const inoIndexEntry& a = mine[i];
    const inoIndexEntry& b = theirs[j];
    if (a.Ino < b.Ino) {
      ++i;
      continue;
    }
    if (b.Ino < a.Ino) {
      ++j;
      continue;
    }
    // Inode numbers are reused at once: the same number names the same
    // entry only when the type matches and, for a file, the content stamp
    // (size and edit time) is unchanged. Otherwise the name may still
    // relate them.
    bool same = a.Type == b.Type && (a.Type == kTypeDir || (a.Fsize == b.Fsize && a.EditTime == b.EditTime));
    if (same) related.emplace_back(b.Id, a.Id);
    ++i;
    ++j;
  }
  mine.clear();
  theirs.clear();
  // The stored rows are marked related; the scan's rows take the stored ids
  // (their children the stored parent ids). Set-based: one statement per
  // change instead of one per row. Scan ids are new, so no scan row already
  // holds a stored id.
  err::Error le = fillRelation(conn_, related);
  if (!le) le = conn_->Exec("UPDATE lfs SET s=1 WHERE i IN (SELECT n FROM temp.rel)");
  if (!le) le = dropRelation(conn_);
  if (le) {
    MLOG << "LFS.setId: " << le;
    return le;
  }
  err::Error ne = fillRelation(scan.conn_, related);
  if (!ne) ne = scan.conn_->Exec("UPDATE main.lfs SET i=r.n, s=1 FROM temp.rel AS r WHERE main.lfs.i==r.o");
  if (!ne) ne = scan.conn_->Exec("UPDATE main.lfs SET p=r.n FROM temp.rel AS r WHERE main.lfs.p==r.o");
  if (!ne) ne = dropRelation(scan.conn_);
  if (ne) {
    MLOG << "NFS.setId: " << ne;
    return ne;
  }
  for (const auto& [o, n] : related) {
    if (scan.unreadable_.erase(o) > 0) scan.unreadable_.insert(n);
  }
  return nullptr;
}

err::Error FileSystem::relateChildrenByName(FileSystem& scan, const std::string& id) {
  auto [mine, e] = UnrelatedChildren(conn_, id);
  if (e) return e;
  auto [theirs, se] = UnrelatedChildren(scan.conn_, id);
  if (se) return se;
  size_t i = 0, j = 0;
  while (i < mine.size() && j < theirs.size()) {
    const nameIndexEntry& a = mine[i];
    const nameIndexEntry& b = theirs[j];
    if (a.IcsName < b.IcsName) {
      ++i;
      continue;
    }
    if (b.IcsName < a.IcsName) {
      ++j;
      continue;
    }
    if (a.Type == b.Type) {
      if ((e = setId(a.Id, a.Id))) return e;
      if ((e = scan.setId(b.Id, a.Id))) return e;
      if (a.Type == kTypeDir && (e = relateChildrenByName(scan, a.Id))) return e;
    }
    ++i;
    ++j;
  }
  return nullptr;
}

err::Error FileSystem::relateByName(FileSystem& scan) {
  auto [dirs, e] = ReadIds(conn_, "SELECT i FROM lfs WHERE t==? AND s==1 ORDER BY rowid", kTypeDir);
  if (e) {
    MLOG << "selectProcessedDirs failed: " << e;
    return e;
  }
  for (const std::string& d : dirs) {
    if ((e = relateChildrenByName(scan, d))) {
      MLOG << "relateByName failed: " << e;
      return e;
    }
  }
  return relateChildrenByName(scan, RootId);
}

err::Error FileSystem::keepUnreadable(FileSystem& scan) {
  for (const std::string& id : scan.unreadable_) {
    if (id != RootId) {
      auto [en, e] = DirtyGet(id);
      if (e == ENoSuchEntry() || (!e && en.State != 1)) continue;  // new on disk: nothing stored to keep
      if (e) return e;
    }
    MLOG << "[WARN] lfs.Transform - keep the stored contents of an unreadable folder: " << id;
    std::vector<std::string> todo{id};
    while (!todo.empty()) {
      std::string cur = todo.back();
      todo.pop_back();
      if (err::Error e = conn_->Exec("UPDATE lfs SET s=1 WHERE p==?", cur)) return e;
      auto [dirs, de] = ReadIds(conn_, "SELECT i FROM lfs WHERE p==? AND t==?", cur, kTypeDir);
      if (de) return de;
      todo.insert(todo.end(), dirs.begin(), dirs.end());
    }
  }
  return nullptr;
}

err::Error FileSystem::updateEntry(const Entry& stored, const Entry& scanned) {
  if (stored.Type != scanned.Type) {
    MLOG << "trasfromEntry: unexpected error - entry.Type changed?";
    return EUnexcepted();
  }
  bool moved = stored.Pid != scanned.Pid || stored.Name != scanned.Name;
  bool modified = stored.Type == kTypeFile && (stored.Fsize != scanned.Fsize || stored.EditTime != scanned.EditTime);
  if (!moved && !modified) return nullptr;
  MLOG << "trasfrom: " << stored.Pid << " " << stored.Name << " => " << scanned.Pid << " " << scanned.Name;
  int64_t ver = makeVer();
  err::Error e = conn_->Exec("UPDATE lfs SET p=?, n=?, c=?, f=?, e=?, v=? WHERE i==?", scanned.Pid, scanned.Name,
                             Lower(scanned.Name), scanned.Fsize, scanned.EditTime, ver, stored.Id);
  if (e) {
    MLOG << "updateEntry failed: " << e;
    return e;
  }
  if (moved) event_->OnMove(stored.Id, scanned.Pid, scanned.Name, ver);
  if (modified) event_->OnModify(stored.Id, ver);
  return nullptr;
}

err::Error FileSystem::transform(FileSystem& scan) {
  // 1. Stored entries that nothing on disk relates to are deleted, children
  //    before their folder.
  {
    Rows q(conn_, "SELECT i, p FROM lfs WHERE s==0 ORDER BY rowid");
    std::vector<std::pair<std::string, std::string>> rows;
    std::string id, pid;
    err::Error e;
    while (!(e = q.Next(&id, &pid))) rows.emplace_back(id, pid);
    if (e != sqlite::Done()) return e;
    std::map<std::string, std::vector<std::string>> children;
    std::map<std::string, bool> unrelated;
    for (auto& [i, p] : rows) unrelated[i] = true;
    std::vector<std::string> tops;
    for (auto& [i, p] : rows) {
      if (unrelated.count(p)) {
        children[p].push_back(i);
      } else {
        tops.push_back(i);
      }
    }
    std::vector<std::string> order;
    std::function<void(const std::string&)> post = [&](const std::string& i) {
      for (const std::string& c : children[i]) post(c);
      order.push_back(i);
    };
    for (const std::string& t : tops) post(t);
    for (const std::string& i : order) {
      if ((e = DirtyDelete(i))) return e;
    }
  }

  auto [scanned, e] = ReadEntries(scan.conn_, "SELECT * FROM lfs ORDER BY rowid");
  if (e) return e;

  // 2. Related entries that change parent or name first give up their name,
  //    so that no rename (a swap of two names, a rotation a -> a.1 with a new
  //    a) can meet a name that is about to be freed, and no new entry is
  //    taken for a row that is about to move. "/" never occurs in a name.
  std::vector<Entry> stored(scanned.size());
  for (size_t k = 0; k < scanned.size(); ++k) {
    const Entry& s = scanned[k];
    if (s.State != 1) continue;
    auto [st, ge] = DirtyGet(s.Id);
    if (ge) return ge;
    if (st.Pid != s.Pid || st.Name != s.Name) {
      if ((e = conn_->Exec("UPDATE lfs SET c=? WHERE i==?", "/" + st.Id, st.Id))) return e;
    }
    stored[k] = std::move(st);
  }

  // 3. In the scan's order (folders before their contents): new entries are
  //    made, related ones take the scanned state.
  for (size_t k = 0; k < scanned.size(); ++k) {
    const Entry& s = scanned[k];
    if (s.State != 1) {
      auto [id, me] = DirtyMkentry(s.Id, s.Pid, s.Name, s.Type, s.Fsize, s.EditTime);
      if (me) return me;
      continue;
    }
    if ((e = updateEntry(stored[k], s))) return e;
  }
  return nullptr;
}

err::Error FileSystem::DirtyTransform(FileSystem& scan, int mode) {
  // One transaction on each model: row by row, every statement would be a
  // transaction of its own. A failure leaves both models as they were.
  if (err::Error e = conn_->BeginTransaction()) return e;
  if (err::Error e = scan.conn_->BeginTransaction()) {
    conn_->Rollback();
    return e;
  }
  err::Error e = dirtyTransform(scan, mode);
  if (!e) e = conn_->Commit();
  if (e) {
    conn_->Rollback();
    scan.conn_->Rollback();
    return e;
  }
  // The scan model is dropped after the reconciliation; its commit only
  // ends the transaction.
  if (err::Error se = scan.conn_->Commit()) scan.conn_->Rollback();
  return nullptr;
}

err::Error FileSystem::dirtyTransform(FileSystem& scan, int mode) {
  if (mode & kRelateByIno) {
    if (err::Error e = relateByIno(scan)) {
      MLOG << "RelateByIno: " << e;
      return e;
    }
  }
  if (!(mode & kNoRelateByName)) {
    if (err::Error e = relateByName(scan)) {
      MLOG << "RelateByName: " << e;
      return e;
    }
  }
  if (err::Error e = keepUnreadable(scan)) {
    MLOG << "transform: " << e;
    return e;
  }
  if (err::Error e = transform(scan)) {
    MLOG << "transform: " << e;
    return e;
  }
  return nullptr;
}

}  // namespace lfs
