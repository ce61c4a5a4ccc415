// The local model: the daemon's own record of the tree in the sync folder.
//
// One row per file and folder under the sync root (the root itself has no
// row), each with a stable local id, its parent's id, its name, size, edit
// time, type and the version of its last change; and a table of the ids
// deleted so far with the version of each deletion. Every change takes a new
// version from makeVer, strictly increasing even when the clock stands still
// or steps back, so the push side can ask what changed after a version
// (Pull).
//
// The model lives in a private temporary database whose connection the
// caller opened and closes; nothing of it survives a restart.
//
// Locking: one mutex per model (Lock()). Operations named Dirty... or with a
// lower-case first letter expect the caller to hold it (and, where several
// rows change together, an open transaction); all others take it themselves,
// but for PeekPath, a hint read without it.
// The change sink (FSEvent) is called with the mutex held, inside the
// operation's transaction, after the row change succeeded: a sink must never
// call back into the model's locking operations. Lock order: the model's
// mutex first, then the sink's own locks (the state tracker's mutex).
//
// Names: the model compares names by their lower-case form (column c) to keep
// two entries whose names differ only in case out of one folder. On this
// platform such names can exist side by side on disk: the model keeps the
// one it saw first and refuses the other with ECaseConflict() (logged with
// "[WARN]"); path lookups match names exactly, so the second variant is never
// taken for the first one's row. With a case-twin handler (SetCaseTwin) the
// scans give the refused variant a name of its own on disk instead, and add
// it under that name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "daemon/base/cc/time.h"
#include "daemon/base/err/err.h"
#include "daemon/ino/ino.h"
#include "daemon/sqlite/sqlite.h"

namespace lfs {

// Local id of the sync root (15 zero bytes); the root has no row, its path
// is "" and its type is folder.
inline const std::string RootId = "AAAAAAAAAAAAAAAAAAAA";

inline constexpr int32_t kTypeFile = 1;
inline constexpr int32_t kTypeDir = 2;

// Errors of the model. The first three are the service's codes (api::Errno),
// equal to the file-system client's values of the same names.
const err::Error& ENoSuchEntry();    // 612 "no such file or directory"
const err::Error& ENotADirectory();  // 611 "not a directory"
const err::Error& EEntryExists();    // 614 "file exists"
const err::Error& EInvalidArgument();  // a bad path, a move into itself
const err::Error& ETypeChanged();    // "entry type changed"
const err::Error& EUnrestorable();   // "unrestorable"
const err::Error& EUnexcepted();     // 1000 "unexcepted error"
// A name that differs only in letter case from an entry already in the folder.
const err::Error& ECaseConflict();
// Rows that must go into the model one by one (DirtyLoadAndReconcile).
const err::Error& ELoadOneByOne();

// One row of table lfs, fields in column order.
struct Entry {
  std::string Id;       // i
  std::string Pid;      // p
  std::string Name;     // n, as found on disk
  std::string IcsName;  // c, Name in lower case
  int64_t Fsize = 0;    // f; folders 0
  int64_t EditTime = 0;  // e; 100-ns units since the Unix epoch
  int64_t Ver = 0;      // v
  int32_t Type = 0;     // t: kTypeFile or kTypeDir
  int32_t State = 0;    // s: processing flag of the reconciliation
};

// The change sink. Called with the model's mutex held (see above).
class FSEvent {
 public:
  virtual ~FSEvent() = default;
  virtual void OnDelete(const std::string& id, int64_t ver) = 0;
  virtual void OnMkentry(const std::string& id, const std::string& pid, const std::string& name, int32_t ftype,
                         int64_t ver) = 0;
  virtual void OnModify(const std::string& id, int64_t ver) = 0;
  virtual void OnModifyEx(const std::string& id, const std::string& idNew, int64_t ver) = 0;
  virtual void OnMove(const std::string& id, const std::string& pid, const std::string& name, int64_t ver) = 0;
  virtual void OnRestore(const std::string& id, const std::string& pid, const std::string& name, int64_t ver) = 0;
};

// The sink that does nothing.
class FSEventHandler : public FSEvent {
 public:
  void OnDelete(const std::string&, int64_t) override {}
  void OnMkentry(const std::string&, const std::string&, const std::string&, int32_t, int64_t) override {}
  void OnModify(const std::string&, int64_t) override {}
  void OnModifyEx(const std::string&, const std::string&, int64_t) override {}
  void OnMove(const std::string&, const std::string&, const std::string&, int64_t) override {}
  void OnRestore(const std::string&, const std::string&, const std::string&, int64_t) override {}
};

// An ignore rule: true for a full path ("/"-separated) means the entry and,
// for a folder, everything below it is left out of the model. An empty
// function means IgnoreNothing.
using IgnoreFunc = std::function<bool(const std::string& path)>;
bool IgnoreNothing(const std::string& path);
// True when any "/"-separated component of the path begins with ".".
bool IgnoreDot(const std::string& path);

// Snapshot of a subtree removed by Extract.
struct ExtractEntry {
  Entry Item;
  std::vector<ExtractEntry> Entries;  // children; empty for a file
};

using entryExtSlice = std::vector<ExtractEntry>;

// An entry on disk with its lower-case name.
struct LocalEntry {
  ino::FileInfo Info;
  std::string IcsName;
};
using fileInfoList = std::vector<LocalEntry>;

// A scan of the disk held in memory: the rows a scan into a model of its own
// would give its table, in the same order (folders before their contents,
// names in byte order), and the folders it could not read for lack of
// permission.
struct DiskScan {
  std::vector<Entry> Rows;
  std::set<std::string> Unreadable;
};

// The folder's entries sorted by lower-case name.
std::pair<fileInfoList, err::Error> ReadDir(const std::string& path);
// Sorts snapshots by their entries' lower-case names.
void SortExtractEntries(entryExtSlice& list);
// True when the entry at fullPath is the snapshot's file or folder come back:
// the same identity, or the same content (names, types, sizes and edit times,
// recursively; extra disk names the ignore rule selects do not count).
bool IsEqualEntry(const ExtractEntry& snapshot, const std::string& fullPath, const IgnoreFunc& ignore);

// The first 16 characters of an id: the entry's file identity.
std::string getIno(const std::string& id);
// The file identity of a stat record (16 characters).
std::string getInoFromFileInfo(const ino::FileInfo& fi);

class FolderReader;

class FileSystem {
 public:
  // Use Open. The clock must outlive the model.
  explicit FileSystem(cc::time::Clock& clock = cc::time::System());
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // Creates the tables (first failure returned), keeps the connection (not
  // owned), starts the id counter at the current Unix seconds and the version
  // at the current time in 100-ns units, and sets the no-op sink.
  err::Error Init(sqlite::Conn* conn);
  // Does nothing: the connection's owner closes the database.
  err::Error Close() { return nullptr; }

  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mu_); }

  // Replaces the change sink (null: the no-op sink); takes the lock, so never
  // call it while holding Lock(). The sink is not owned and must outlive the
  // model or be replaced first.
  void SetEvent(FSEvent* sink);

  // Renames the entry `name` in the folder at the full path `folder` on disk
  // to a name of its own and returns that name. The scans (DirtyLoadDir,
  // AddFromLocal) call it, with the lock held, for an entry the folder cannot
  // hold beside a sibling whose name differs only in letter case. Set it
  // before the model is used; null (the default) leaves such an entry out.
  using CaseTwinFunc = std::function<std::pair<std::string, err::Error>(
      const std::string& folder, const std::string& name, const ino::FileInfo& fi)>;
  void SetCaseTwin(CaseTwinFunc f) { caseTwin_ = std::move(f); }

  // The last version handed out; read without the lock.
  int64_t GetVer() const { return base_.load(); }

  // The size of the model's page cache. A commit of the private temporary
  // database walks every page still dirty in its cache, and those pages are
  // written out (and made clean) only once the cache spills: with a large
  // cache each single-row change (a download's entry) walks hundreds of
  // pages, while bulk work (a load, a reconciliation, many rows in one
  // transaction) runs faster with it. Bulk work sets it large (the library's
  // default, as Init leaves it) and sets it small again when done, which
  // keeps that list short. The caller holds the lock.
  static constexpr int kSmallCachePages = 200;
  err::Error DirtySetBulkCache(bool bulk);

  // ---- Path resolution (paths relative to the sync root, "/"-separated).
  std::pair<std::string, err::Error> Resolve(const std::string& path);
  std::pair<std::string, err::Error> DirtyResolve(const std::string& path);  // caller holds the lock
  // The path of an id ("" for the root, else "/a/b") and its type; an
  // unknown id gives sqlite::Done().
  struct PathType {
    std::string Path;
    int32_t Type = 0;
  };
  std::pair<PathType, err::Error> ResolvePath(const std::string& id);
  std::pair<PathType, err::Error> DirtyResolvePath(const std::string& id);  // caller holds the lock
  // ResolvePath without the lock, for a hint that is checked again under it.
  // Each level is read whole (the connection is serialized, and the walk
  // holds no statement open between levels), but a change made meanwhile may
  // give an error, or a path that never existed.
  std::pair<PathType, err::Error> PeekPath(const std::string& id);

  // ---- Reading rows.
  std::pair<Entry, err::Error> DirtyGet(const std::string& id);  // caller holds the lock
  // Every row in the table's order; caller holds the lock.
  std::pair<std::vector<Entry>, err::Error> DirtyRows();
  std::pair<Entry, err::Error> GetByPath(const std::string& path);
  std::pair<std::vector<Entry>, err::Error> List(const std::string& id);
  // The rows whose id has the identity part `ino` (getIno): those made for
  // the same file or folder on disk.
  std::pair<std::vector<Entry>, err::Error> WithIno(const std::string& ino);
  std::pair<int64_t, err::Error> DirtyListCount(const std::string& id);  // caller holds the lock
  // Whether the entry on disk at `fullPath` is the row `id`'s as the change
  // handler tells them apart: of the row's type, with the file identity its
  // id carries, or with the row's content (IsEqualEntry), as a row taken
  // back onto another file or folder keeps an identity that is not its own.
  // False where nothing is there. Caller holds the lock.
  bool DirtyIsOnDisk(const std::string& id, const std::string& fullPath, const IgnoreFunc& ignore);
  bool IsDeleted(const std::string& id);

  // Calls onDelete for every deletion and onEntry for every row newer than
  // `base`, each in ascending version order, and returns the highest version
  // reported (or `base`). The entry passed to onEntry is reused: copy it to
  // keep it. Ends the chance to Restore an extracted subtree.
  using OnDeleteFunc = std::function<void(const std::string& id, int64_t ver)>;
  using OnEntryFunc = std::function<void(const Entry& e)>;
  std::pair<int64_t, err::Error> Pull(int64_t base, const OnDeleteFunc& onDelete, const OnEntryFunc& onEntry);

  // ---- Changing rows; the caller holds the lock.
  // Adds a row. A row of the same exact name and type already there: its id,
  // nothing changes. Same name, other type: ETypeChanged(). A name differing
  // only in case from an existing row: ECaseConflict(), nothing changes. An
  // edit time of 0 becomes the new version.
  std::pair<std::string, err::Error> DirtyMkentry(const std::string& id, const std::string& pid,
                                                  const std::string& name, int32_t ftype, int64_t fsize,
                                                  int64_t editTime);
  // DirtyMkentry for many rows in one go (a load of a stored tree): one
  // prepared insert for all of them, each row written with processing flag
  // `state`. Lives inside the caller's lock and transaction.
  class Inserter {
   public:
    explicit Inserter(FileSystem& fs, int32_t state = 0);
    Inserter(const Inserter&) = delete;
    Inserter& operator=(const Inserter&) = delete;
    ~Inserter();
    std::pair<std::string, err::Error> Mkentry(const std::string& id, const std::string& pid,
                                               const std::string& name, int32_t ftype, int64_t fsize,
                                               int64_t editTime);

   private:
    FileSystem& fs_;
    sqlite::Stmt st_;
    err::Error err_;
    int32_t state_;
  };
  std::pair<std::string, err::Error> DirtyMkdir(const std::string& pid, const std::string& name,
                                                const ino::FileInfo& fi);
  std::pair<std::string, err::Error> DirtyMkfile(const std::string& pid, const std::string& name,
                                                 const ino::FileInfo& fi);
  err::Error DirtyModfile(const std::string& id, int64_t fsize, int64_t editTime);
  // The file was replaced on disk: the row takes the new identity's id.
  std::pair<std::string, err::Error> DirtyModfileEx(const std::string& id, const ino::FileInfo& fi);
  // Deletes one row (callers delete a folder's subtree first) and lists the
  // id in el.
  err::Error DirtyDelete(const std::string& id);
  err::Error DirtyMove(const std::string& id, const std::string& pid, const std::string& name);

  // ---- Change application (take the lock). localRoot: the sync folder's
  // absolute path; file info: the entry's stat record.
  std::pair<std::string, err::Error> OnMkdir(const std::string& dir, const ino::FileInfo& fi);
  std::pair<std::string, err::Error> OnMkfile(const std::string& localRoot, const std::string& file,
                                              const ino::FileInfo& fi);
  // Adds an unknown file (and its missing parent folders, from the disk);
  // else updates size and edit time when they changed. A file at that path
  // that is no longer the one fi describes (replaced under the lock by the
  // local adapter after the caller's stat) counts as it is now.
  err::Error OnModify(const std::string& localRoot, const std::string& file, const ino::FileInfo& fi);
  // Moves an entry (with its subtree); a destination inside the moved folder
  // gives EInvalidArgument(), a taken name EEntryExists().
  err::Error OnMove(const std::string& src, const std::string& dest);
  // OnMove for a caller that holds the lock (to look at the model and the
  // disk in the same hold).
  err::Error DirtyOnMove(const std::string& src, const std::string& dest);
  // The entry at src was renamed to dest on disk, a name that differs only
  // in case from another entry of the folder: the case-twin handler renames
  // it once more to a name of its own, and the entry moves there.
  // ECaseConflict() without a handler; nothing changes then.
  err::Error OnMoveCaseTwin(const std::string& localRoot, const std::string& src, const std::string& dest);
  // Deletes the subtree at path in one transaction, children before their
  // folder; handle (may be empty) sees each entry before its deletion.
  using EntryHandle = std::function<void(const Entry& e)>;
  err::Error OnDeleteAll(const std::string& path, const EntryHandle& handle);
  // Fills snapshot from the subtree at path; with remove, deletes the
  // subtree (one transaction) and allows one Restore until the next Pull.
  err::Error Extract(const std::string& path, ExtractEntry* snapshot, bool remove);
  // Puts a snapshot back at path with its old ids; only the top entry gets a
  // new version (and OnRestore). EUnrestorable() when no Extract with remove
  // happened since the last Pull or Restore. `onDisk`, where given, is the
  // entry on disk the snapshot is put back onto: a folder of another file
  // identity (made anew with the removed one's content) leaves the ids of
  // the snapshot's folders carrying an identity that is not theirs.
  err::Error Restore(const std::string& path, ExtractEntry& snapshot, const ino::FileInfo* onDisk = nullptr);

  // ---- Scanning.
  // Scans the folder at path (the sync root) and everything below it into
  // the model under RootId, in one transaction. Caller holds the lock.
  err::Error DirtyLoadNFS(const std::string& path, const IgnoreFunc& ignore);
  // Adds the entries of one folder under pid (with scanSubdir, the whole
  // subtree). Folders that cannot be read for lack of permission are kept
  // without children and remembered as unreadable. Caller holds the lock.
  err::Error DirtyLoadDir(const std::string& pid, const std::string& dir, const IgnoreFunc& ignore, bool scanSubdir);
  // Scans the folder at path (the sync root) as DirtyLoadNFS does, into
  // memory: the model does not change (its id counter and case-twin handler
  // are used). Caller holds the lock.
  // `expected`: about how many rows the scan gives (room made at once).
  std::pair<DiskScan, err::Error> DirtyScanDisk(const std::string& path, const IgnoreFunc& ignore,
                                                size_t expected = 0);
  // The same scan, made on a thread of its own while `meanwhile` runs on
  // the calling thread (which may change the model: the scan's ids are
  // numbered after it). An error of `meanwhile` comes back as it is, before
  // the scan's. Caller holds the lock.
  std::pair<DiskScan, err::Error> DirtyScanDiskWhile(const std::string& path, const IgnoreFunc& ignore,
                                                     const std::function<err::Error()>& meanwhile);
  // Takes the lock and adds the subtree at root + "/" + path (the whole root
  // when path is empty); failures of single entries are logged and skipped.
  err::Error AddFromLocal(const std::string& root, const std::string& path, const IgnoreFunc& ignore);

  // ---- Reconciliation. The receiver (stored model) takes over the scan
  // model's state. mode bit 1: relate by identity; bit 2: do not relate by
  // name. Caller holds the receiver's lock; the scan model is the caller's.
  static constexpr int kRelateByIno = 1;
  static constexpr int kNoRelateByName = 2;
  // bit 4: every stored row starts unrelated, whatever flag the table holds
  // (a load that wrote its rows flagged, sparing the flagging of each
  // related row afterwards).
  static constexpr int kStoredUnrelated = 4;
  // The stored model changes in one transaction, rolled back on a failure;
  // the scan (a model filled by DirtyLoadNFS, or DirtyScanDisk's rows) is
  // only read.
  err::Error DirtyTransform(FileSystem& scan, int mode);
  err::Error DirtyTransform(DiskScan scan, int mode);
  // The same, with the stored rows as DirtyRows gave them, the model not
  // changed since: they are not read again.
  err::Error DirtyTransform(DiskScan scan, int mode, std::vector<Entry> rows);
  // A load of the stored rows into this empty model, row by row with
  // DirtyMkentry in their order (parents before their contents), then a
  // scan of the folder at path (DirtyScanDisk) and DirtyTransform(scan,
  // kRelateByIno | kStoredUnrelated): the same rows, versions, ids, events,
  // flags and listed deletions, but only the outcome is written, in one
  // transaction (rolled back on a failure): the loaded rows as they are, on
  // a thread of their own while they are loaded, the scan ends and the rows
  // are related, then the changes to them. `load` fills `stored` on the
  // calling thread while the disk is scanned on a thread of its own; the
  // scan's ids are numbered after the load, as one after the other would
  // give them. A load that calls `added` after appending rows has them
  // written while it goes on: from its first call on, `stored` must not
  // grow past the capacity it has then (reserve it first), and the rows in
  // it must stay as they are, another thread reads them. An error of the
  // load comes back as it is, before any other.
  // Returns the model's version after the load. ELoadOneByOne(), with the
  // rows in `stored` and the model as it was, when the table holds rows or
  // when the rows are not a load the model takes whole: two of them share an
  // id, or the rows of one folder are not in strictly increasing order of
  // their lower-case names (as the base table lists them). Caller holds the
  // lock.
  using LoadFunc = std::function<err::Error(std::vector<Entry>& stored, const std::function<void()>& added)>;
  std::pair<int64_t, err::Error> DirtyLoadAndReconcile(const LoadFunc& load, std::vector<Entry>& stored,
                                                       const std::string& path, const IgnoreFunc& ignore);
  err::Error SetProcessingFlags();
  err::Error ClearProcessingFlag(const std::string& id, bool scanSubDir);

  // ---- Internals; the caller holds the lock. Public for the local adapter
  // and the tests.
  std::string makeId(const ino::FileInfo& fi);
  int64_t makeVer();
  // The version makeVer would give, not spent.
  int64_t nextVer() const;
  // The version that follows `ver`: the clock's time, or one past `ver` when
  // the clock is not past it.
  int64_t verAfter(int64_t ver) const;
  struct ResolvedEntry {
    std::string Id;
    int32_t Type = 0;
    std::string Name;  // the stored name (may differ from the asked one in case)
  };
  // Lookup by lower-case name.
  std::pair<ResolvedEntry, err::Error> resolveEntry(const std::string& pid, const std::string& name);
  struct Parent {
    std::string Pid;
    std::string Name;
  };
  std::pair<Parent, err::Error> resolveParent(const std::string& path);
  std::pair<Parent, err::Error> resolveParent_p(const std::string& localRoot, const std::string& path);
  std::pair<Parent, err::Error> resolveDestParent(const std::string& path, const std::string& srcId);
  std::pair<Entry, err::Error> getEntry(const std::string& pid, const std::string& name);
  std::pair<std::vector<Entry>, err::Error> listEntries(const std::string& id);
  std::pair<std::string, err::Error> mkdir(const std::string& dir, const ino::FileInfo& fi);
  std::pair<std::string, err::Error> mkfile(const std::string& file, const ino::FileInfo& fi);
  std::pair<std::string, err::Error> mkfile_p(const std::string& localRoot, const std::string& file,
                                              const ino::FileInfo& fi);
  std::pair<std::string, err::Error> mkdir_p(const std::string& pid, const std::string& localPath,
                                             const std::vector<std::string>& components);
  err::Error setId(const std::string& id, const std::string& newId);
  // False for a folder row put back onto a folder of another file identity
  // (Restore): the identity its id carries is not its folder's, and the
  // number may since have been given to another folder.
  bool carriesItsIdentity(const std::string& id) const { return takenBack_.count(id) == 0; }
  // The case-twin handler's new name for folder/name; ECaseConflict()
  // without a handler.
  std::pair<std::string, err::Error> renameCaseTwin(const std::string& folder, const std::string& name,
                                                    const ino::FileInfo& fi);

  sqlite::Conn* conn() const { return conn_; }

 private:
  std::pair<Parent, err::Error> resolveParentImpl(const std::string& path, const std::string* localRoot,
                                                  const std::string* srcId);
  err::Error deleteAll(const Entry& e, const EntryHandle& handle);
  err::Error extractAll(ExtractEntry& snap, bool remove);
  err::Error restoreAll(const ExtractEntry& snap);
  // Notes the folders of a snapshot put back onto folders of another file
  // identity (takenBack_).
  void takeBackFolders(const ExtractEntry& snap);
  err::Error restoreEntry(const Entry& e);
  // Both models' rows in memory for one reconciliation (scan.cpp).
  struct reconciliation;
  err::Error relateByIno(reconciliation& r);
  err::Error relateByName(reconciliation& r);
  err::Error relateChildrenByName(reconciliation& r, const std::string& id);
  void keepUnreadable(reconciliation& r);
  err::Error transform(reconciliation& r);
  // The stored rows of a reconciliation, written flagged into the empty
  // table; then its outcome (versions and events spent by planOutcome, in
  // memory), written as the changes to them.
  struct outcome;
  struct storedFeed;
  err::Error writeStored(storedFeed& feed);
  err::Error planOutcome(reconciliation& r, outcome& o);
  err::Error writeOutcome(const reconciliation& r, const outcome& o);
  // Spends version `ver` on the row just made: the model's version, its id
  // counter, the sink's OnMkentry.
  void made(const std::string& id, const std::string& pid, const std::string& name, int32_t ftype, int64_t ver);
  // `rows`: the stored rows, read already; null when they are to be read.
  err::Error dirtyTransformInTransaction(DiskScan&& scan, int mode, std::vector<Entry>* rows);
  err::Error dirtyTransform(DiskScan&& scan, int mode, std::vector<Entry>* rows);
  // A scan into memory whose ids are not yet numbered (scan.cpp): it
  // touches nothing of the model but the case-twin handler, and may run
  // while another thread uses the model.
  struct pendingScan;
  err::Error scanPending(const std::string& path, const IgnoreFunc& ignore, size_t expected, pendingScan& out);
  // Numbers a pending scan's ids from the id counter and gives its undated
  // rows their edit times, as a scan made at this point would.
  void number(pendingScan& p);
  // DirtyMkentry with a prepared insert (null: the connection's) and the
  // row's processing flag.
  std::pair<std::string, err::Error> mkentry(sqlite::Stmt* insert, int32_t state, const std::string& id,
                                             const std::string& pid, const std::string& name, int32_t ftype,
                                             int64_t fsize, int64_t editTime);
  // The entries of one folder a scan into memory has kept: lower-case name
  // -> index of the row.
  using Siblings = std::unordered_map<std::string, size_t>;
  // Takes one entry of a scan: (its stat data, pid, name, type, size, edit
  // time, the folder's entries so far) -> (the entry's id, error), with
  // DirtyMkentry's outcomes. Each call makes one id.
  using AddFunc = std::function<std::pair<std::string, err::Error>(const ino::FileInfo&, const std::string&,
                                                                   const std::string&, int32_t, int64_t, int64_t,
                                                                   Siblings&)>;
  // With `ahead`, the folders below are read ahead of the scan.
  err::Error scanDir(const std::string& pid, const std::string& dir, const IgnoreFunc& ignore, bool scanSubdir,
                     std::set<std::string>& unreadable, const AddFunc& add, FolderReader* ahead = nullptr);
  err::Error updateEntry(const Entry& stored, const Entry& scanned);

  sqlite::Conn* conn_ = nullptr;
  cc::time::Clock* clock_;
  std::mutex mu_;  // guards the tables and the fields below
  FSEventHandler noop_;
  FSEvent* event_ = &noop_;
  std::atomic<int64_t> base_{0};  // written under mu_, read by GetVer without it
  bool restorable_ = false;
  int64_t bulkCache_ = 0;  // the connection's cache_size as Init found it
  // Folder paths the walk found (DirtyResolvePath), kept while the rows stay
  // as they were: the connection reports every change of the table but an
  // insert, and every rollback, and each empties the cache (Init). An insert
  // changes no path found before: the model's inserts are plain ones, which
  // a conflicting row fails rather than replaces. Its own mutex: PeekPath
  // uses it without the model's.
  struct PathCache {
    std::mutex mu;
    uint64_t changes = 0;  // a walk begun before a change is not kept
    std::unordered_map<std::string, PathType> paths;
  };
  static constexpr size_t kMaxCachedPaths = 4096;
  std::shared_ptr<PathCache> paths_;  // null: none (the connection had a watcher)
  // Ids of folders a scan could not read for lack of permission.
  std::set<std::string> unreadable_;
  // Ids of folder rows put back onto folders of another file identity.
  std::unordered_set<std::string> takenBack_;
  CaseTwinFunc caseTwin_;
};

// A new model on conn (not owned), initialised.
std::pair<std::unique_ptr<FileSystem>, err::Error> Open(sqlite::Conn* conn,
                                                       cc::time::Clock& clock = cc::time::System());

}  // namespace lfs
