// Disk scans, snapshot comparison and the start-up reconciliation of the
// stored model with a scan of the disk.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>

#include "daemon/base/cc/cc.h"
#include "daemon/base/log/log.h"
#include "daemon/lfs/lfs.h"
#include "daemon/lfs/lfs_internal.h"
#include "daemon/lfs/readahead.h"

namespace lfs {
namespace {

// Rows the load hands to the writer at a time.
constexpr size_t kFeedBatch = 256;

bool Ignored(const IgnoreFunc& ignore, const std::string& path) { return ignore && ignore(path); }

// Folders read ahead of a start-up scan and not yet taken by it, at most.
constexpr size_t kFoldersAhead = 64;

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

// The not yet related rows among `kids`, in byte order of their lower-case
// names (unique among the children of one folder).
std::vector<size_t> Unrelated(const std::vector<Entry>& rows, const std::vector<size_t>& kids) {
  std::vector<size_t> out;
  for (size_t k : kids) {
    if (rows[k].State == 0) out.push_back(k);
  }
  std::stable_sort(out.begin(), out.end(), [&rows](size_t a, size_t b) { return rows[a].IcsName < rows[b].IcsName; });
  return out;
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
    if (belowItsOwnRow(rel, fi)) {
      // The model is behind the disk: the folder's rename is still to come
      // and takes it in where it is; a second row would hold it within itself.
      MLOG << "handleAdd - " << rel << ": the folder's own row is on its path, left to its move";
      return false;
    }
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
    // The walk goes by path: the folder listed may be another one than the
    // folder it met there a moment before.
    if (InAFolderBelowItsOwnRow(path)) {
      MLOG << "handleAdd - " << rel << ": its folder's own row is on its path, left to the folder's move";
      return;
    }
    auto [id, e] = fs_.mkfile(rel, fi);
    if (e == ECaseConflict()) {
      std::string renamed = caseTwin(path, fi);
      if (!renamed.empty()) std::tie(id, e) = fs_.mkfile(rel = renamed.substr(prefix_), fi);
    }
    if (e) MLOG << "handleAdd - mkfile fail: " << rel << " " << e;
  }

  // True when the folder holding the entry at the full path `path` stands
  // where the model has another folder, and the model has it higher on that
  // path: the model is behind the disk (a folder wrapped into a new folder of
  // its name, whose rename is still to come), and the entry, taken in there,
  // would land in that other folder. The folder's rename, read later, brings
  // along what the model has of it; moved into a new folder, what it holds
  // there is taken in.
  bool InAFolderBelowItsOwnRow(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash < prefix_) return false;  // in the root
    // The files of one folder come one after another: its folder is looked
    // at once for all of them.
    const std::string folder = path.substr(0, slash);
    if (folder == checkedFolder_) return checkedBelow_;
    checkedFolder_ = folder;
    checkedBelow_ = false;
    auto [fi, e] = ino::Lstat(folder);
    if (e || !fi.IsDirectory()) return false;
    const std::string rel = path.substr(prefix_, slash - prefix_);
    const std::string there = rowAt(rel);
    checkedBelow_ = !there.empty() && getIno(there) != getInoFromFileInfo(fi) && belowItsOwnRow(rel, fi);
    return checkedBelow_;
  }

 private:
  // The id of the model's row at `rel` (names as they are stored), or "".
  std::string rowAt(const std::string& rel) {
    std::string cur = RootId;
    for (const std::string& c : SplitPath(rel)) {
      auto [r, e] = fs_.resolveEntry(cur, c);
      if (e || r.Name != c) return "";
      cur = r.Id;
    }
    return cur;
  }

  // True when a folder row on the model's path to `rel` is the folder `fi`.
  // A row put back onto another folder is that folder, whatever folder now
  // has the number its id carries.
  bool belowItsOwnRow(const std::string& rel, const ino::FileInfo& fi) {
    const std::string ino = getInoFromFileInfo(fi);
    std::vector<std::string> comps = SplitPath(rel);
    std::string cur = RootId;
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
      auto [r, e] = fs_.resolveEntry(cur, comps[i]);
      if (e || r.Name != comps[i]) return false;
      if (getIno(r.Id) == ino && fs_.carriesItsIdentity(r.Id)) return true;
      cur = r.Id;
    }
    return false;
  }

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
  std::string checkedFolder_;  // the folder InAFolderBelowItsOwnRow looked at last
  bool checkedBelow_ = false;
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
  return scanDir(pid, dir, ignore, scanSubdir, unreadable_,
                 [this](const ino::FileInfo& fi, const std::string& parent, const std::string& name, int32_t type,
                        int64_t size, int64_t editTime, Siblings&) {
                   return DirtyMkentry(makeId(fi), parent, name, type, size, editTime);
                 });
}

struct FileSystem::pendingScan {
  DiskScan scan;
  uint32_t ids = 0;            // ids made: IdOf(fi, 1..ids), in the order makeId would give them
  std::vector<size_t> undated;  // rows with an edit time of 0, in scan order
};

err::Error FileSystem::scanPending(const std::string& path, const IgnoreFunc& ignore, size_t expected,
                                   pendingScan& out) {
  std::vector<Entry>& rows = out.scan.Rows;
  rows.reserve(expected);
  auto add = [&](const ino::FileInfo& fi, const std::string& pid, const std::string& name, int32_t type, int64_t size,
                 int64_t editTime, Siblings& siblings) -> std::pair<std::string, err::Error> {
    std::string id = IdOf(fi, ++out.ids);
    std::string ics = Lower(name);
    auto [it, fresh] = siblings.try_emplace(ics, rows.size());
    if (!fresh) {
      const Entry& held = rows[it->second];
      return NameHeldBy(held.Id, held.Name, held.Type, name, type);
    }
    if (editTime == 0) out.undated.push_back(rows.size());
    rows.push_back(Entry{id, pid, name, std::move(ics), size, editTime, 0, type, 0});
    return {std::move(id), nullptr};
  };
  // The folders are read on a few threads ahead of the scan: reading them
  // is most of its time, and the scan itself stays on this thread.
  const int threads = static_cast<int>(std::min(4u, std::thread::hardware_concurrency()));
  if (threads < 2) return scanDir(RootId, path, ignore, true, out.scan.Unreadable, add);
  FolderReader ahead(threads, kFoldersAhead);
  return scanDir(RootId, path, ignore, true, out.scan.Unreadable, add, &ahead);
}

void FileSystem::number(pendingScan& p) {
  const uint32_t first = ReserveIds(p.ids);
  for (Entry& en : p.scan.Rows) {
    Renumber(en.Id, first);
    if (en.Pid != RootId) Renumber(en.Pid, first);
  }
  std::set<std::string> unreadable;
  for (std::string id : p.scan.Unreadable) {
    if (id != RootId) Renumber(id, first);
    unreadable.insert(std::move(id));
  }
  p.scan.Unreadable = std::move(unreadable);
  // A row's edit time of 0 takes a version-like value, as a scan into a
  // model of its own would give it.
  int64_t ver = clock_->Nanoseconds() / 100;
  for (size_t k : p.undated) {
    const int64_t now = clock_->Nanoseconds() / 100;
    ver = ver < now ? now : ver + 1;
    p.scan.Rows[k].EditTime = ver;
  }
}

std::pair<DiskScan, err::Error> FileSystem::DirtyScanDisk(const std::string& path, const IgnoreFunc& ignore,
                                                          size_t expected) {
  pendingScan p;
  if (err::Error e = scanPending(path, ignore, expected, p)) return {DiskScan{}, e};
  number(p);
  return {std::move(p.scan), nullptr};
}

namespace {

// Work run on a thread of its own beside the caller's; run by the waiter
// when no thread could be had.
class Beside {
 public:
  explicit Beside(std::function<void()> work) : work_(std::move(work)) {
    try {
      thread_ = std::thread(work_);
    } catch (const std::system_error& ex) {
      MLOG << "[WARN] lfs: no thread for the scan, it follows the other work: " << ex.what();
    }
  }
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }
  // Returns once the work is done; `needed`: run it here when it has not
  // run (without it, it is not run at all).
  void Wait(bool needed) {
    if (thread_.joinable()) {
      thread_.join();
    } else if (needed) {
      work_();
    }
  }

 private:
  std::function<void()> work_;
  std::thread thread_;
};

}  // namespace

std::pair<DiskScan, err::Error> FileSystem::DirtyScanDiskWhile(const std::string& path, const IgnoreFunc& ignore,
                                                               const std::function<err::Error()>& meanwhile) {
  // The scan uses nothing of the model but its id counter, and only once
  // it is numbered.
  pendingScan p;
  err::Error scanErr;
  Beside scanner([&] { scanErr = scanPending(path, ignore, 0, p); });
  const err::Error e = meanwhile();
  scanner.Wait(!e);
  if (e) return {DiskScan{}, e};
  if (scanErr) return {DiskScan{}, scanErr};
  number(p);
  return {std::move(p.scan), nullptr};
}

err::Error FileSystem::scanDir(const std::string& pid, const std::string& dir, const IgnoreFunc& ignore,
                               bool scanSubdir, std::set<std::string>& unreadable, const AddFunc& add,
                               FolderReader* ahead) {
  FolderListing read = ahead ? ahead->Take(dir) : ReadFolder(dir);
  if (const err::Error& e = read.Open) {
    auto n = ino::ErrnoOf(e);
    if (AccessDenied(e)) {
      // Kept, but not as empty: the reconciliation leaves its stored
      // subtree as it was.
      MLOG << "[WARN] lfs.LoadNFS - skip access-denied error: " << dir;
      unreadable.insert(pid);
      return nullptr;
    }
    if (n) {
      MLOG << "lfs.LoadNFS failed: " << *n;
    } else {
      MLOG << "lfs.LoadNFS failed: " << e;
    }
    return e;
  }
  if (read.Read) {
    MLOG << "lfs.LoadNFS failed: " << read.Read;
    return read.Read;
  }
  const std::vector<ino::FileInfo>& list = read.Entries;
  if (ahead && scanSubdir) {
    std::vector<std::string> below;
    for (const ino::FileInfo& fi : list) {
      if (!fi.IsDirectory() || !Syncable(fi)) continue;
      std::string full = dir + "/" + fi.Name;
      if (full.size() < PATH_MAX && !Ignored(ignore, full)) below.push_back(std::move(full));
    }
    ahead->Ask(below);
  }
  Siblings siblings;
  for (const ino::FileInfo& fi : list) {
    if (!Syncable(fi)) continue;
    std::string full = dir + "/" + fi.Name;
    if (TooLong(full)) continue;
    if (Ignored(ignore, full)) continue;
    int32_t type = fi.IsDirectory() ? kTypeDir : kTypeFile;
    int64_t size = type == kTypeDir ? 0 : fi.Size;
    auto [id, me] = add(fi, pid, fi.Name, type, size, fi.Mtime_ns / 100, siblings);
    if (me == ECaseConflict()) {
      // Logged with [WARN]; the first variant stays, the other one is added
      // under a name of its own when the case-twin handler gives one.
      auto [name, re] = renameCaseTwin(dir, fi.Name, fi);
      if (re) continue;
      full = dir + "/" + name;
      std::tie(id, me) = add(fi, pid, name, type, size, fi.Mtime_ns / 100, siblings);
      if (me == ECaseConflict()) continue;
    }
    if (me) return me;
    if (type == kTypeDir && scanSubdir) {
      if (err::Error de = scanDir(id, full, ignore, true, unreadable, add, ahead)) return de;
    }
  }
  return nullptr;
}

err::Error FileSystem::AddFromLocal(const std::string& root, const std::string& path, const IgnoreFunc& ignore) {
  std::string full = path.empty() ? root : root + "/" + path;
  size_t prefix = root.size() + 1;
  std::lock_guard<std::mutex> lk(mu_);
  addVisitor v(*this, ignore, prefix);
  if (v.InAFolderBelowItsOwnRow(full)) {
    MLOG << "handleAdd - " << path << ": its folder's own row is on its path, left to the folder's move";
    return nullptr;
  }
  if (err::Error e = conn_->BeginTransaction()) return e;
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

bool FileSystem::DirtyIsOnDisk(const std::string& id, const std::string& fullPath, const IgnoreFunc& ignore) {
  auto [fi, se] = ino::Lstat(fullPath);
  if (se) return false;
  auto [en, ge] = DirtyGet(id);
  if (ge || (en.Type == kTypeDir) != fi.IsDirectory()) return false;
  if (getIno(id) == getInoFromFileInfo(fi)) return true;
  ExtractEntry snap;
  snap.Item = std::move(en);
  if (extractAll(snap, false)) return false;
  return isEqualEntry(snap, fi, fullPath, ignore);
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

// Both sides' rows, read once, with the indexes the relating probes. The
// stored rows' processing flags start as the table has them; the scan's rows
// take the stored ids as they are related, in memory only: the stored table
// sees the outcome (deletions, new rows, moves, edits, flags).
struct FileSystem::reconciliation {
  reconciliation() = default;
  explicit reconciliation(DiskScan&& s) { take(std::move(s)); }

  // The scan's side, indexed.
  void take(DiskScan&& s) {
    scanned = std::move(s.Rows);
    unreadable = std::move(s.Unreadable);
    indexScanned();
  }

  err::Error read(sqlite::Conn* storedConn, bool unrelated) {
    auto [rows, e] = ReadEntries(storedConn, "SELECT * FROM lfs ORDER BY rowid");
    if (e) return e;
    adopt(std::move(rows), unrelated);
    return nullptr;
  }

  // The stored side, from rows read in the table's order.
  void adopt(std::vector<Entry>&& rows, bool unrelated) {
    stored = std::move(rows);
    if (unrelated) {
      for (Entry& en : stored) en.State = 0;
    }
    indexStored(false);
  }

  // Builds the stored side's indexes. With `check`, false as soon as two
  // stored rows share an id or the stored rows of one folder are not in
  // strictly increasing order of their lower-case names (a table's keys
  // hold neither).
  bool indexStored(bool check) {
    storedById.reserve(stored.size());
    for (size_t k = 0; k < stored.size(); ++k) {
      if (!storedById.emplace(stored[k].Id, k).second && check) return false;
      std::vector<size_t>& kids = storedKids[stored[k].Pid];
      if (check && !kids.empty() && !(stored[kids.back()].IcsName < stored[k].IcsName)) return false;
      kids.push_back(k);
    }
    return true;
  }

  void indexScanned() {
    scannedById.reserve(scanned.size());
    for (size_t k = 0; k < scanned.size(); ++k) scannedById.emplace(scanned[k].Id, k);
    scannedKids.resize(scanned.size());
    for (size_t k = 0; k < scanned.size(); ++k) {
      auto it = scannedById.find(scanned[k].Pid);
      if (it != scannedById.end()) {
        scannedKids[it->second].push_back(k);
      } else {
        scannedTop.push_back(k);  // the root's (or an orphan's: never probed)
      }
    }
  }

  // The stored rows nothing on disk relates to, children before their
  // folder.
  std::vector<size_t> unrelatedChildrenFirst() const {
    std::unordered_map<std::string_view, std::vector<size_t>> children;  // unrelated parent -> unrelated rows
    std::vector<size_t> tops;
    for (size_t k = 0; k < stored.size(); ++k) {
      const Entry& en = stored[k];
      if (en.State != 0) continue;
      auto p = storedById.find(en.Pid);
      if (p != storedById.end() && stored[p->second].State == 0) {
        children[en.Pid].push_back(k);
      } else {
        tops.push_back(k);
      }
    }
    std::vector<size_t> order;
    std::function<void(size_t)> post = [&](size_t k) {
      auto c = children.find(stored[k].Id);
      if (c != children.end()) {
        for (size_t kid : c->second) post(kid);
      }
      order.push_back(k);
    };
    for (size_t t : tops) post(t);
    return order;
  }

  // The children of folder `id` on each side, in table order.
  const std::vector<size_t>& storedChildren(const std::string& id) const {
    auto it = storedKids.find(id);
    return it == storedKids.end() ? none : it->second;
  }
  const std::vector<size_t>& scannedChildren(const std::string& id) const {
    if (id == RootId) return scannedTop;
    auto it = scannedById.find(id);
    return it == scannedById.end() ? none : scannedKids[it->second];
  }

  // Relates stored row `a` and scanned row `b`: both are flagged, the
  // scanned one takes the stored id and its children the stored parent id.
  err::Error relate(size_t a, size_t b) {
    stored[a].State = 1;
    Entry& n = scanned[b];
    n.State = 1;
    const std::string& id = stored[a].Id;
    if (n.Id == id) return nullptr;
    // Scan ids are new, so no other scanned row holds a stored id.
    if (scannedById.count(id) != 0) {
      MLOG << "NFS.setId: id taken twice: " << id;
      return EEntryExists();
    }
    // The key views the row's id: out of the index while the id changes.
    scannedById.erase(n.Id);
    for (size_t c : scannedKids[b]) scanned[c].Pid = id;
    if (unreadable.erase(n.Id) > 0) unreadable.insert(id);
    n.Id = id;
    scannedById.emplace(n.Id, b);
    return nullptr;
  }

  std::vector<Entry> stored;
  std::vector<Entry> scanned;          // scan order: folders before their contents
  std::set<std::string> unreadable;    // folders the scan could not read

  std::unordered_map<std::string, size_t> storedById;
  // Keys view the scanned rows' ids, which change only through relate().
  std::unordered_map<std::string_view, size_t> scannedById;
  std::unordered_map<std::string, std::vector<size_t>> storedKids;  // parent id -> rows
  std::vector<std::vector<size_t>> scannedKids;                      // row -> its children
  std::vector<size_t> scannedTop;
  const std::vector<size_t> none;
};

err::Error FileSystem::relateByIno(reconciliation& r) {
  // Stored rows by identity, those of one identity chained in table order;
  // the k-th scanned row of an identity pairs with its k-th stored row.
  constexpr size_t kEnd = SIZE_MAX;
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(r.stored.size());
  std::vector<size_t> next(r.stored.size(), kEnd);
  for (size_t k = r.stored.size(); k-- > 0;) {
    auto [it, added] = first.try_emplace(InoOf(r.stored[k].Id), k);
    if (!added) {
      next[k] = it->second;
      it->second = k;
    }
  }
  for (size_t b = 0; b < r.scanned.size(); ++b) {
    auto it = first.find(InoOf(r.scanned[b].Id));
    if (it == first.end()) continue;
    const size_t a = it->second;
    if (next[a] == kEnd) {
      first.erase(it);
    } else {
      it->second = next[a];
    }
    // Inode numbers are reused at once: the same number names the same
    // entry only when the type matches and, for a file, the content stamp
    // (size and edit time) is unchanged. Otherwise the name may still
    // relate them.
    const Entry& sa = r.stored[a];
    const Entry& sb = r.scanned[b];
    bool same = sa.Type == sb.Type && (sa.Type == kTypeDir || (sa.Fsize == sb.Fsize && sa.EditTime == sb.EditTime));
    if (same) {
      if (err::Error e = r.relate(a, b)) return e;
    }
  }
  return nullptr;
}

err::Error FileSystem::relateChildrenByName(reconciliation& r, const std::string& id) {
  const std::vector<size_t> mine = Unrelated(r.stored, r.storedChildren(id));
  const std::vector<size_t> theirs = Unrelated(r.scanned, r.scannedChildren(id));
  size_t i = 0, j = 0;
  while (i < mine.size() && j < theirs.size()) {
    const Entry& a = r.stored[mine[i]];
    const Entry& b = r.scanned[theirs[j]];
    if (a.IcsName < b.IcsName) {
      ++i;
      continue;
    }
    if (b.IcsName < a.IcsName) {
      ++j;
      continue;
    }
    if (a.Type == b.Type) {
      if (err::Error e = r.relate(mine[i], theirs[j])) return e;
      if (a.Type == kTypeDir) {
        if (err::Error e = relateChildrenByName(r, a.Id)) return e;
      }
    }
    ++i;
    ++j;
  }
  return nullptr;
}

err::Error FileSystem::relateByName(reconciliation& r) {
  // The folders related before this step, in table order.
  std::vector<std::string> dirs;
  for (const Entry& en : r.stored) {
    if (en.Type == kTypeDir && en.State == 1) dirs.push_back(en.Id);
  }
  for (const std::string& d : dirs) {
    if (err::Error e = relateChildrenByName(r, d)) {
      MLOG << "relateByName failed: " << e;
      return e;
    }
  }
  return relateChildrenByName(r, RootId);
}

void FileSystem::keepUnreadable(reconciliation& r) {
  for (const std::string& id : r.unreadable) {
    if (id != RootId) {
      auto it = r.storedById.find(id);
      if (it == r.storedById.end() || r.stored[it->second].State != 1) continue;  // new on disk: nothing stored to keep
    }
    MLOG << "[WARN] lfs.Transform - keep the stored contents of an unreadable folder: " << id;
    std::vector<std::string> todo{id};
    while (!todo.empty()) {
      std::string cur = std::move(todo.back());
      todo.pop_back();
      for (size_t k : r.storedChildren(cur)) {
        r.stored[k].State = 1;
        if (r.stored[k].Type == kTypeDir) todo.push_back(r.stored[k].Id);
      }
    }
  }
}

namespace {

struct Change {
  bool moved = false, modified = false;
};

// How the scanned form of a related row differs from its stored form (a
// log line when it does); EUnexcepted() when its type changed.
std::pair<Change, err::Error> changeOf(const Entry& stored, const Entry& scanned) {
  if (stored.Type != scanned.Type) {
    MLOG << "trasfromEntry: unexpected error - entry.Type changed?";
    return {{}, EUnexcepted()};
  }
  Change c;
  c.moved = stored.Pid != scanned.Pid || stored.Name != scanned.Name;
  c.modified = stored.Type == kTypeFile && (stored.Fsize != scanned.Fsize || stored.EditTime != scanned.EditTime);
  if (c.moved || c.modified) {
    MLOG << "trasfrom: " << stored.Pid << " " << stored.Name << " => " << scanned.Pid << " " << scanned.Name;
  }
  return {c, nullptr};
}

}  // namespace

err::Error FileSystem::updateEntry(const Entry& stored, const Entry& scanned) {
  auto [c, ce] = changeOf(stored, scanned);
  if (ce) return ce;
  const bool moved = c.moved, modified = c.modified;
  if (!moved && !modified) return nullptr;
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

err::Error FileSystem::transform(reconciliation& r) {
  // 1. Stored entries that nothing on disk relates to are deleted, children
  //    before their folder.
  for (size_t k : r.unrelatedChildrenFirst()) {
    if (err::Error e = DirtyDelete(r.stored[k].Id)) return e;
  }
  // Every stored row left is related: flagged as such, as the rows the
  // transform makes are not.
  if (err::Error e = SetProcessingFlags()) return e;

  // 2. Related entries that change parent or name first give up their name,
  //    so that no rename (a swap of two names, a rotation a -> a.1 with a new
  //    a) can meet a name that is about to be freed, and no new entry is
  //    taken for a row that is about to move. "/" never occurs in a name.
  std::vector<const Entry*> stored(r.scanned.size(), nullptr);
  for (size_t k = 0; k < r.scanned.size(); ++k) {
    const Entry& s = r.scanned[k];
    if (s.State != 1) continue;
    auto it = r.storedById.find(s.Id);
    if (it == r.storedById.end()) return ENoSuchEntry();
    const Entry& st = r.stored[it->second];
    if (st.Pid != s.Pid || st.Name != s.Name) {
      if (err::Error e = conn_->Exec("UPDATE lfs SET c=? WHERE i==?", "/" + st.Id, st.Id)) return e;
    }
    stored[k] = &st;
  }

  // 3. In the scan's order (folders before their contents): new entries are
  //    made, related ones take the scanned state.
  for (size_t k = 0; k < r.scanned.size(); ++k) {
    const Entry& s = r.scanned[k];
    if (s.State != 1) {
      auto [id, me] = DirtyMkentry(s.Id, s.Pid, s.Name, s.Type, s.Fsize, s.EditTime);
      if (me) return me;
      continue;
    }
    if (err::Error e = updateEntry(*stored[k], s)) return e;
  }
  return nullptr;
}

// The stored rows on their way from the load to the writer: the load
// appends rows and publishes how many are ready; the writer inserts them as
// they come. The rows published are not changed again, and their vector
// keeps its memory (the load reserved it) until the writer is joined.
struct FileSystem::storedFeed {
  std::mutex mu;
  std::condition_variable ready;
  const Entry* rows = nullptr;
  size_t count = 0;     // rows published
  bool closed = false;  // no more rows will come
  bool dropped = false;  // the load failed: the writer stops

  void publish(const std::vector<Entry>& v, bool last) {
    {
      std::lock_guard lk(mu);
      rows = v.data();
      count = v.size();
      closed = last;
    }
    ready.notify_one();
  }
  void drop() {
    {
      std::lock_guard lk(mu);
      closed = dropped = true;
    }
    ready.notify_one();
  }
};

err::Error FileSystem::writeStored(storedFeed& feed) {
  // The secondary indexes are made after the rows (a sort each, where row
  // by row every insert would seek in each).
  for (const LfsIndex& ix : kLfsIndexes) {
    if (err::Error e = conn_->Exec(ix.drop)) return e;
  }
  {
    auto [ins, e] = conn_->Prepare(kInsertLfs);
    if (e) return e;
    sqlite::Finalizer fin(ins);
    for (size_t k = 0;;) {
      const Entry* rows;
      size_t count;
      {
        std::unique_lock lk(feed.mu);
        feed.ready.wait(lk, [&] { return feed.closed || feed.count > k; });
        if (feed.dropped) return nullptr;  // the load failed: what was written is rolled back
        if (feed.closed && feed.count == k) break;
        rows = feed.rows;
        count = feed.count;
      }
      for (; k < count; ++k) {
        const Entry& en = rows[k];
        // The flag is not read from the row: the relating sets it meanwhile.
        if (err::Error ie = ins.Exec(en.Id, en.Pid, en.Name, en.IcsName, en.Fsize, en.EditTime, en.Ver, en.Type, 1)) {
          MLOG << "lfs: stored row refused: " << ie;
          return ie;
        }
      }
    }
  }
  for (const LfsIndex& ix : kLfsIndexes) {
    if (err::Error e = conn_->Exec(ix.create)) return e;
  }
  return nullptr;
}

struct FileSystem::outcome {
  std::vector<std::pair<size_t, int64_t>> gone;  // stored rows deleted, children first, with their versions
  std::vector<size_t> changed;                   // scanned rows whose stored row moved or changed, Ver set
  std::vector<char> moved;                       // of each changed row: whether it moved
  std::vector<size_t> fresh;                     // scanned rows made anew
};

err::Error FileSystem::planOutcome(reconciliation& r, outcome& o) {
  // The rows' versions and events come in the order a load followed by
  // transform() gives them: deletions children first, then the scan's
  // order (folders before their contents). The stored rows are not
  // touched: they may still be being written.
  for (size_t k : r.unrelatedChildrenFirst()) {
    const int64_t ver = makeVer();
    event_->OnDelete(r.stored[k].Id, ver);
    o.gone.emplace_back(k, ver);
  }
  for (size_t k = 0; k < r.scanned.size(); ++k) {
    Entry& s = r.scanned[k];
    if (s.State != 1) {
      const int64_t ver = nextVer();
      if (s.EditTime == 0) s.EditTime = ver;
      s.Ver = ver;
      made(s.Id, s.Pid, s.Name, s.Type, ver);
      o.fresh.push_back(k);
      continue;
    }
    auto it = r.storedById.find(s.Id);
    if (it == r.storedById.end()) return ENoSuchEntry();
    auto [c, ce] = changeOf(r.stored[it->second], s);
    if (ce) return ce;
    if (!c.moved && !c.modified) continue;
    s.Ver = makeVer();
    o.changed.push_back(k);
    o.moved.push_back(c.moved);
    if (c.moved) event_->OnMove(s.Id, s.Pid, s.Name, s.Ver);
    if (c.modified) event_->OnModify(s.Id, s.Ver);
  }
  return nullptr;
}

err::Error FileSystem::writeOutcome(const reconciliation& r, const outcome& o) {
  // Deleted rows are listed and go first, and a moved row leaves its name
  // before any row takes its final name: a swap of two names, a rotation
  // a -> a.1 with a new a, meet no name still held. The table's order: the
  // kept rows as loaded, then the new ones. Its keys hold as the scan's
  // names do; a row they refuse fails the whole reconciliation.
  auto [listGone, le] = conn_->Prepare("INSERT INTO el VALUES (?, ?)");
  if (le) return le;
  sqlite::Finalizer listFin(listGone);
  auto [drop, de] = conn_->Prepare("DELETE FROM lfs WHERE i==?");
  if (de) return de;
  sqlite::Finalizer dropFin(drop);
  for (const auto& [k, ver] : o.gone) {
    const std::string& id = r.stored[k].Id;
    if (err::Error ie = listGone.Exec(id, ver)) MLOG << "lfs.Delete: exists in el - " << id;
    if (err::Error e = drop.Exec(id)) return e;
  }
  auto [leave, ve] = conn_->Prepare("UPDATE lfs SET c=? WHERE i==?");
  if (ve) return ve;
  sqlite::Finalizer leaveFin(leave);
  for (size_t j = 0; j < o.changed.size(); ++j) {
    const std::string& id = r.scanned[o.changed[j]].Id;
    if (!o.moved[j]) continue;
    if (err::Error e = leave.Exec("/" + id, id)) return e;
  }
  auto [up, ue] = conn_->Prepare("UPDATE lfs SET p=?, n=?, c=?, f=?, e=?, v=? WHERE i==?");
  if (ue) return ue;
  sqlite::Finalizer upFin(up);
  for (size_t k : o.changed) {
    const Entry& s = r.scanned[k];
    if (err::Error e = up.Exec(s.Pid, s.Name, s.IcsName, s.Fsize, s.EditTime, s.Ver, s.Id)) {
      MLOG << "lfs: reconciled row refused: " << e;
      return e;
    }
  }
  auto [ins, ie] = conn_->Prepare(kInsertLfs);
  if (ie) return ie;
  sqlite::Finalizer insFin(ins);
  for (size_t k : o.fresh) {
    const Entry& s = r.scanned[k];
    if (err::Error e = ins.Exec(s.Id, s.Pid, s.Name, s.IcsName, s.Fsize, s.EditTime, s.Ver, s.Type, 0)) {
      MLOG << "lfs: reconciled row refused: " << e;
      return e;
    }
  }
  return nullptr;
}

std::pair<int64_t, err::Error> FileSystem::DirtyLoadAndReconcile(const LoadFunc& load, std::vector<Entry>& stored,
                                                                 const std::string& path,
                                                                 const IgnoreFunc& ignore) {
  {
    Rows q(conn_, "SELECT 1 FROM lfs LIMIT 1");
    int64_t one = 0;
    err::Error e = q.Next(&one);
    if (e && e != sqlite::Done()) return {0, e};
    if (!e) {
      if (err::Error le = load(stored, [] {})) return {0, le};
      return {0, ELoadOneByOne()};
    }
  }
  // The scan does not depend on the stored rows: it runs while they are
  // read, and its ids are numbered once the load has moved the id counter.
  pendingScan pending;
  err::Error scanErr;
  Beside scanner([&] {
    MLOG << "Loading NFS ...";
    scanErr = scanPending(path, ignore, 0, pending);
  });
  // The stored side, on this thread: read and given versions, then checked
  // and indexed. A writer thread puts the rows into the table as the load
  // makes them, and goes on while the scan ends and the two sides are
  // related: only that thread uses the connection until it is joined, and
  // it reads nothing of the rows that the relating changes (their flags).
  // The outcome is then written as changes to them, in the same
  // transaction. The scan uses nothing of the model that this changes.
  reconciliation r;
  int64_t loaded = 0;
  storedFeed feed;
  std::thread writer;
  err::Error writeErr;
  const err::Error beginErr = conn_->BeginTransaction();
  bool began = !beginErr;
  if (began) {
    try {
      writer = std::thread([this, &feed, &writeErr] { writeErr = writeStored(feed); });
    } catch (const std::system_error& ex) {
      MLOG << "[WARN] lfs: no thread for the stored rows, they are written after the load: " << ex.what();
    }
  }
  // Each row's version as DirtyMkentry would spend it; spent below, once
  // the rows are found fit for the table.
  int64_t ver = GetVer();
  std::vector<size_t> undated;  // rows whose edit time of 0 took their version
  size_t given = 0;             // rows given their versions
  auto give = [&] {
    for (; given < stored.size(); ++given) {
      Entry& en = stored[given];
      en.IcsName = Lower(en.Name);
      ver = verAfter(ver);
      if (en.EditTime == 0) {
        en.EditTime = ver;
        undated.push_back(given);
      }
      en.Ver = ver;
      en.State = 0;
    }
  };
  auto added = [&] {
    // Published in batches: the writer is woken once a batch.
    if (!writer.joinable() || stored.size() - given < kFeedBatch) return;
    give();
    feed.publish(stored, false);
  };
  err::Error prepareErr = load(stored, added);
  if (!prepareErr) prepareErr = beginErr;
  if (!prepareErr) {
    give();
    feed.publish(stored, true);
  } else {
    feed.drop();
  }
  // Moved with its memory: the writer goes on reading the rows there.
  r.stored = std::move(stored);
  if (began && !writer.joinable()) writeErr = writeStored(feed);
  if (!prepareErr && !r.indexStored(true)) {
    // Rows the table's keys would refuse are loaded one by one instead, as
    // they were read: what the writer wrote goes, no version is spent.
    if (writer.joinable()) writer.join();
    if (began) conn_->Rollback();
    began = false;
    for (size_t k : undated) r.stored[k].EditTime = 0;
    prepareErr = ELoadOneByOne();
  }
  if (prepareErr) {
    stored = std::move(r.stored);  // handed back as loaded
  } else {
    // The load spends the versions, and moves the id counter past each id
    // before the scan's ids are numbered.
    for (const Entry& en : r.stored) made(en.Id, en.Pid, en.Name, en.Type, en.Ver);
    loaded = GetVer();
  }
  scanner.Wait(!prepareErr);
  // Every way out joins the writer and, on a failure, undoes what it wrote.
  outcome plan;
  auto finish = [&](err::Error e) -> err::Error {
    if (writer.joinable()) writer.join();
    if (!e) e = writeErr;
    if (!e && began) e = writeOutcome(r, plan);
    if (!e && began) e = conn_->Commit();
    if (e && began) {
      conn_->Rollback();
      MLOG << "transform: " << e;
    }
    return e;
  };
  if (prepareErr) return {0, finish(prepareErr)};
  if (scanErr) {
    MLOG << "lfs.LoadNFS failed: " << scanErr;
    return {0, finish(scanErr)};
  }
  number(pending);
  r.take(std::move(pending.scan));
  MLOG << "Transform ...";
  if (err::Error e = relateByIno(r)) {
    MLOG << "RelateByIno: " << e;
    return {0, finish(e)};
  }
  if (err::Error e = relateByName(r)) {
    MLOG << "RelateByName: " << e;
    return {0, finish(e)};
  }
  keepUnreadable(r);
  if (err::Error e = finish(planOutcome(r, plan))) return {0, e};
  return {loaded, nullptr};
}

err::Error FileSystem::DirtyTransform(FileSystem& scan, int mode) {
  auto [rows, e] = ReadEntries(scan.conn_, "SELECT * FROM lfs ORDER BY rowid");
  if (e) {
    MLOG << "transform: " << e;
    return e;
  }
  return DirtyTransform(DiskScan{std::move(rows), scan.unreadable_}, mode);
}

err::Error FileSystem::DirtyTransform(DiskScan scan, int mode) {
  return dirtyTransformInTransaction(std::move(scan), mode, nullptr);
}

err::Error FileSystem::DirtyTransform(DiskScan scan, int mode, std::vector<Entry> rows) {
  return dirtyTransformInTransaction(std::move(scan), mode, &rows);
}

err::Error FileSystem::dirtyTransformInTransaction(DiskScan&& scan, int mode, std::vector<Entry>* rows) {
  // One transaction: row by row, every statement would be a transaction of
  // its own. A failure leaves the stored model as it was.
  if (err::Error e = conn_->BeginTransaction()) return e;
  err::Error e = dirtyTransform(std::move(scan), mode, rows);
  if (!e) e = conn_->Commit();
  if (e) {
    conn_->Rollback();
    return e;
  }
  return nullptr;
}

err::Error FileSystem::dirtyTransform(DiskScan&& scan, int mode, std::vector<Entry>* rows) {
  reconciliation r(std::move(scan));
  const bool unrelated = (mode & kStoredUnrelated) != 0;
  if (rows != nullptr) {
    r.adopt(std::move(*rows), unrelated);
  } else if (err::Error e = r.read(conn_, unrelated)) {
    MLOG << "transform: " << e;
    return e;
  }
  if (mode & kRelateByIno) {
    if (err::Error e = relateByIno(r)) {
      MLOG << "RelateByIno: " << e;
      return e;
    }
  }
  if (!(mode & kNoRelateByName)) {
    if (err::Error e = relateByName(r)) {
      MLOG << "RelateByName: " << e;
      return e;
    }
  }
  keepUnreadable(r);
  if (err::Error e = transform(r)) {
    MLOG << "transform: " << e;
    return e;
  }
  return nullptr;
}

}  // namespace lfs
