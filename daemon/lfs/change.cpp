// Change application: one reported change of the sync folder becomes row
// changes of the model. Every operation here holds the model's mutex from
// start to end.
#include <cerrno>

#include "daemon/base/cc/cc.h"
#include "daemon/base/log/log.h"
#include "daemon/lfs/lfs.h"
#include "daemon/lfs/lfs_internal.h"

namespace lfs {
namespace {

// Runs body inside a transaction: a failure rolls back and is returned,
// otherwise the commit's result is.
template <class F>
err::Error InTransaction(sqlite::Conn* conn, F body) {
  // Begins before running body, so a failed begin returns at once with nothing to roll back and
  // the body never runs.
  if (err::Error e = conn->BeginTransaction()) return e;
  if (err::Error e = body()) {
    // The rollback's own result is dropped: the caller sees the body's error, not a rollback
    // failure.
    conn->Rollback();
    return e;
  }
  return conn->Commit();
}

}  // namespace

std::pair<std::string, err::Error> FileSystem::mkdir(const std::string& dir, const ino::FileInfo& fi) {
  auto [p, e] = resolveParent(dir);
  if (e) return {"", e};
  // Folders get size 0 and edit time 0, and mkentry turns an edit time of 0 into the row's
  // version. A missing ancestor fails here, because resolveParent makes no folders.
  return DirtyMkentry(makeId(fi), p.Pid, p.Name, kTypeDir, 0, 0);
}

std::pair<std::string, err::Error> FileSystem::mkfile(const std::string& file, const ino::FileInfo& fi) {
  auto [p, e] = resolveParent(file);
  if (e) return {"", e};
  // Mtime_ns / 100 puts the edit time in the 100 ns unit that versions use: an mtime of
  // 1,500,000,000 ns is stored as 15,000,000.
  return DirtyMkentry(makeId(fi), p.Pid, p.Name, kTypeFile, fi.Size, fi.Mtime_ns / 100);
}

std::pair<std::string, err::Error> FileSystem::mkfile_p(const std::string& localRoot, const std::string& file,
                                                        const ino::FileInfo& fi) {
  // With a local root, any missing ancestor folders are made from what is on disk (through
  // mkdir_p) before the file's row is added.
  auto [p, e] = resolveParent_p(localRoot, file);
  if (e) return {"", e};
  return DirtyMkentry(makeId(fi), p.Pid, p.Name, kTypeFile, fi.Size, fi.Mtime_ns / 100);
}

// Makes one folder row per component, each under the one before, and returns the last id. With pid
// R, localPath "/r/a" and components {"b", "c"}, it lstats "/r/a/b" and adds b under R, then
// lstats "/r/a/b/c" and adds c under b, returning c's id. Empty components return pid unchanged.
std::pair<std::string, err::Error> FileSystem::mkdir_p(const std::string& pid, const std::string& localPath,
                                                       const std::vector<std::string>& components) {
  std::string cur = pid;
  std::string local = localPath;
  for (const std::string& c : components) {
    local += "/" + c;
    auto [fi, e] = ino::Lstat(local);
    if (e) return {"", e};
    // Something else (a file, a link) in place of the folder: no folder row.
    if (!fi.IsDirectory()) return {"", ENotADirectory()};
    // Each folder's id comes from its own inode. A row already held with the same name and type
    // gives back its id, so an existing folder is reused rather than failing.
    auto [id, me] = DirtyMkentry(makeId(fi), cur, c, kTypeDir, 0, 0);
    if (me) return {"", me};
    cur = id;
  }
  return {cur, nullptr};
}

std::pair<std::string, err::Error> FileSystem::OnMkdir(const std::string& dir, const ino::FileInfo& fi) {
  std::lock_guard<std::mutex> lk(mu_);
  return mkdir(dir, fi);
}

std::pair<std::string, err::Error> FileSystem::OnMkfile(const std::string& localRoot, const std::string& file,
                                                        const ino::FileInfo& fi) {
  std::lock_guard<std::mutex> lk(mu_);
  return mkfile_p(localRoot, file, fi);
}

err::Error FileSystem::OnModify(const std::string& localRoot, const std::string& file, const ino::FileInfo& given) {
  std::lock_guard<std::mutex> lk(mu_);
  // A stat taken before a replacement that the local adapter made meanwhile
  // under the lock (a download put in place) describes another file: the
  // file there now counts.
  ino::FileInfo fi = given;
  // A failed stat keeps the given info. Only a successful stat of another inode or device replaces
  // it, and a non-regular file found there changes nothing and is no error.
  if (auto [now, se] = ino::Stat(localRoot + "/" + file); !se && (now.Ino != given.Ino || now.Dev != given.Dev)) {
    if (!now.IsRegular()) return nullptr;
    fi = now;
  }
  auto [id, e] = DirtyResolve(file);
  // A file the model lacks is added as new, together with any missing ancestors, and only the
  // error of that is returned.
  if (e == ENoSuchEntry()) return mkfile_p(localRoot, file, fi).second;
  if (e) return e;
  // DirtyModfile spends no version and sends no event when size and edit time are unchanged.
  return DirtyModfile(id, fi.Size, fi.Mtime_ns / 100);
}

err::Error FileSystem::OnMove(const std::string& src, const std::string& dest) {
  std::lock_guard<std::mutex> lk(mu_);
  return DirtyOnMove(src, dest);
}

// The caller holds mu_, as OnMove does.
err::Error FileSystem::DirtyOnMove(const std::string& src, const std::string& dest) {
  auto [id, e] = DirtyResolve(src);
  if (e) return e;
  // Given the source id, the lookup fails with EInvalidArgument when the destination path passes
  // through the moved entry itself, such as a folder moved into its own subtree.
  auto [p, pe] = resolveDestParent(dest, id);
  if (pe) return pe;
  return DirtyMove(id, p.Pid, p.Name);
}

err::Error FileSystem::OnMoveCaseTwin(const std::string& localRoot, const std::string& src, const std::string& dest) {
  std::lock_guard<std::mutex> lk(mu_);
  auto [id, e] = DirtyResolve(src);
  if (e) return e;
  auto [p, pe] = resolveDestParent(dest, id);
  if (pe) return pe;
  // The destination folder's path below the sync root is needed to reach the clashing item on
  // disk.
  auto [parent, ppe] = DirtyResolvePath(p.Pid);
  if (ppe) return ppe;
  const std::string folder = localRoot + "/" + parent.Path;
  auto [fi, se] = ino::Lstat(folder + "/" + p.Name);
  if (se) return se;
  // Fails with ECaseConflict when no case-twin handler is set. Otherwise the row moves under the
  // name that the handler gave the item on disk.
  auto [name, re] = renameCaseTwin(folder, p.Name, fi);
  if (re) return re;
  return DirtyMove(id, p.Pid, name);
}

// Depth first, so contents go before their folder. For a folder a holding b: handle(b), delete b,
// handle(a), delete a. Each deletion records a tombstone and an event.
err::Error FileSystem::deleteAll(const Entry& en, const EntryHandle& handle) {
  if (en.Type == kTypeDir) {
    auto [children, e] = listEntries(en.Id);
    if (e) return e;
    for (const Entry& c : children) {
      if ((e = deleteAll(c, handle))) return e;
    }
  }
  // The handler sees each entry while its row still exists.
  if (handle) handle(en);
  return DirtyDelete(en.Id);
}

err::Error FileSystem::OnDeleteAll(const std::string& path, const EntryHandle& handle) {
  std::lock_guard<std::mutex> lk(mu_);
  // The transaction makes the subtree's removal all-or-nothing in the tables: an error partway
  // rolls back the rows and tombstones already changed.
  return InTransaction(conn_, [&]() -> err::Error {
    auto [p, e] = resolveParent(path);
    if (e) return e;
    // getEntry matches the exact name in n, not the case-folded one.
    auto [en, ge] = getEntry(p.Pid, p.Name);
    if (ge) return ge;
    return deleteAll(en, handle);
  });
}

// Fills snap.Entries with the subtree in the order listEntries returns it. With remove set, rows
// are deleted bottom-up once their children are done, as in deleteAll.
err::Error FileSystem::extractAll(ExtractEntry& snap, bool remove) {
  if (snap.Item.Type == kTypeDir) {
    auto [children, e] = listEntries(snap.Item.Id);
    if (e) return e;
    for (Entry& c : children) {
      ExtractEntry child;
      child.Item = std::move(c);
      if ((e = extractAll(child, remove))) return e;
      // A child is added only after its own subtree is complete.
      snap.Entries.push_back(std::move(child));
    }
  }
  if (remove) return DirtyDelete(snap.Item.Id);
  return nullptr;
}

err::Error FileSystem::Extract(const std::string& path, ExtractEntry* snapshot, bool remove) {
  if (snapshot == nullptr) return EInvalidArgument();
  std::lock_guard<std::mutex> lk(mu_);
  *snapshot = ExtractEntry{};
  err::Error e = InTransaction(conn_, [&]() -> err::Error {
    auto [p, pe] = resolveParent(path);
    if (pe) return pe;
    auto [en, ge] = getEntry(p.Pid, p.Name);
    if (ge) return ge;
    snapshot->Item = std::move(en);
    return extractAll(*snapshot, remove);
  });
  // Only a committed removal opens the one restore attempt. A snapshot taken without removal
  // leaves restorable_ as it was.
  if (!e && remove) restorable_ = true;
  return e;
}

err::Error FileSystem::restoreEntry(const Entry& en) {
  // Dropping the tombstone stops a later Pull from reporting the id as deleted. The row is then
  // inserted again with its stored fields.
  if (err::Error e = conn_->Exec("DELETE FROM el WHERE b=?", en.Id)) return e;
  return conn_->Exec("INSERT INTO lfs VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", en.Id, en.Pid, en.Name, en.IcsName,
                     en.Fsize, en.EditTime, en.Ver, en.Type, en.State);
}

err::Error FileSystem::restoreAll(const ExtractEntry& snap) {
  if (err::Error e = restoreEntry(snap.Item)) return e;
  for (const ExtractEntry& c : snap.Entries) {
    if (err::Error e = restoreAll(c)) return e;
  }
  return nullptr;
}

void FileSystem::takeBackFolders(const ExtractEntry& snap) {
  if (snap.Item.Type != kTypeDir) return;
  takenBack_.insert(snap.Item.Id);
  for (const ExtractEntry& c : snap.Entries) takeBackFolders(c);
}

err::Error FileSystem::Restore(const std::string& path, ExtractEntry& snapshot, const ino::FileInfo* onDisk) {
  std::lock_guard<std::mutex> lk(mu_);
  // Init and Pull clear restorable_, so a Pull between Extract and Restore makes Restore fail with
  // EUnrestorable.
  if (!restorable_) return EUnrestorable();
  // Cleared before the transaction runs, so a failed restore also uses up the attempt.
  restorable_ = false;  // one extraction allows one attempt
  err::Error re = InTransaction(conn_, [&]() -> err::Error {
    auto [p, e] = resolveParent(path);
    if (e) return e;
    Entry& top = snapshot.Item;
    // Only the top entry is placed at `path` and given a new version that Pull will report.
    // Descendants keep their parents, names and versions from the snapshot.
    top.Pid = p.Pid;
    top.Name = p.Name;
    top.IcsName = Lower(p.Name);
    top.Ver = makeVer();
    if ((e = restoreAll(snapshot))) return e;
    // The event is sent inside the transaction, before the commit's result is known.
    event_->OnRestore(top.Id, top.Pid, top.Name, top.Ver);
    return nullptr;
  });
  // Put back by content onto another folder (a copy, or one made anew): the
  // folders' ids no longer name what is on disk.
  if (!re && onDisk && getIno(snapshot.Item.Id) != getInoFromFileInfo(*onDisk)) takeBackFolders(snapshot);
  return re;
}

}  // namespace lfs
