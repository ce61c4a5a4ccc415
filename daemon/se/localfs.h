// The local adapter: the sync folder seen by the sync core.
//
// For the push syncer it is the source: the local changes since a version,
// taken from the local model, and local files opened for upload. For the pull
// syncer it is the destination: it makes folders, writes downloads (through a
// work file named after the content hash, resumed after an interruption),
// moves and deletes entries, and tells whether a local file already holds a
// remote file's content. It owns the sync folder's local model, loads it at
// start-up and opens the change handler on it.
//
// Local files carry no content hash; their stamp (size and edit time, see
// encodeHash) stands in for it in the base table.
//
// What comes from the service never shapes a path unchecked: names that are
// empty, "." or "..", that hold "/" or NUL or are longer than 255 bytes, and
// names that the ignore rule selects, are refused before any file-system call
// with code 619 (the sync core gives the entry up). Nothing is ever written
// over an existing local entry: a taken name gets a conflict copy.
//
// Locks: every operation that reads or changes the model holds the model's
// mutex (model().Lock()) for that part; downloads and uploads run without it.
// One read goes without it: the look before a download (IsNotModified) first
// asks whether the name is simply free, a hint whose only answer, fetch the
// file, the placing of the download checks again under the mutex.
// From the resolution of a download's target to the model update the mutex
// is held, so the replacement is atomic towards the change handler and the
// local Pull. Lock order: the model's mutex, then the base table's database
// lock (ChgLocalId).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"
#include "daemon/fsevh/fsevh.h"
#include "daemon/ino/ino.h"
#include "daemon/lfs/lfs.h"
#include "daemon/sqlite/sqlite.h"
#include "daemon/zse/bfs.h"
#include "daemon/zse/zse.h"

namespace se {

// The local file stamp: URL-safe base64 of 18 bytes, the size and the edit
// time (100-ns units since the Unix epoch), both little-endian signed 64-bit,
// and two zero bytes. Always 24 characters.
std::string encodeHash(int64_t size, int64_t editTime);
// (size, edit time). A text that is not URL-safe base64 or holds fewer than
// 16 bytes fails with api::Errno(400); bytes after the 16th are ignored.
std::tuple<int64_t, int64_t, err::Error> decodeHash(const std::string& text);

// 200 for no error, the code of an api::Errno, 599 for any other error.
int32_t errcode(const err::Error& e);

// A file is not modified against an expected size and edit time when it is a
// regular file of that size whose modification time is less than 2 s away
// from the edit time. Logs the comparison.
bool notModified(const ino::FileInfo& fi, int64_t size, int64_t editTime);
// Whether the local file is still the version of the last sync: a regular
// file with exactly the recorded size and edit time. Used before a local
// file is removed or replaced: the stamp was taken from this very file, so
// no tolerance applies (an edit of the same size within 2 s of the sync
// must not be taken for no change and lost).
bool unchangedSinceSync(const ino::FileInfo& fi, int64_t size, int64_t editTime);

// Whether a name from the service may name a local entry.
bool IsSafeName(const std::string& name);

// Writes `source` into the work file at `workFile`, resuming from the work
// file's length, checks the result against the content hash `etag`, sets the
// remote edit time and the read-only state, and returns the work file still
// open and locked (no other download can open it until it is closed): the
// caller closes it after renaming it into place. Codes: 9996 for local I/O
// failures and short data (retried; the partial work file stays), 619 for
// data the service refused or that does not match its hash (the work file is
// removed).
struct DownloadResult {
  ino::File File;
  int32_t Code = 0;
  err::Error Err;
  bool BadContent = false;  // the data did not match its content hash (619)
  // With code 200: the open work file's info once its time and permission
  // are set, or why it could not be had.
  ino::FileInfo Info;
  err::Error StatErr;
};
DownloadResult download(const std::string& workFile, const std::string& name, io::ReadSeeker& source,
                        const zse::FileMeta& meta, const std::string& etag);

// A free conflict-copy path in `folder` for `alt`: fs::NameWithTime (alt, the
// edit time), one second later while an entry of the folder has the name in
// any letter case.
std::string freeConflictPath(const std::string& folder, const std::string& alt, int64_t editTime);

// Moves the user's file folder/name aside to a free conflict name made from
// `alt` and the edit time; returns the new path. Never replaces anything.
std::pair<std::string, err::Error> resloveConflict(const std::string& folder, const std::string& name,
                                                   const std::string& alt, int64_t editTime);

// The model's case-twin handler: the entry folder/name, which differs only
// in letter case from a sibling the model holds (the service could keep only
// one of them), is renamed to a free conflict name made from its own name and
// edit time; returns that name. Never replaces anything.
std::pair<std::string, err::Error> renameCaseTwin(const std::string& folder, const std::string& name,
                                                  const ino::FileInfo& fi);

class LocalFS final : public zse::FileSystemSrc, public zse::FileSystemDest {
 public:
  LocalFS(const LocalFS&) = delete;
  LocalFS& operator=(const LocalFS&) = delete;
  ~LocalFS() override;

  // Closes the change handler; the model's connection belongs to the caller.
  err::Error Close();

  // Loads the model at start-up: the base tree (entries whose path the
  // ignore rule selects are left out, so that nothing the scan skips is taken
  // for a local deletion), then a scan of the sync folder into a private
  // temporary model, then the reconciliation. Returns the model's version
  // from before the reconciliation: the push side starts from it. Pull
  // transfers may still run meanwhile: the ignore rule stays as it was given
  // at open.
  std::pair<int64_t, err::Error> Start(zse::BFSInstance& base);
  // Scans the sync folder and reconciles the model with it again, as Start
  // does after loading the base tree: for when change notifications were
  // lost. Takes the model's mutex.
  err::Error Rescan();

  // Opens the change handler on the model (kept by the adapter; closed by
  // Close). The watcher that feeds it must be closed before the adapter.
  fsevh::Instance* OpenFSEvHandler(lfs::IgnoreFunc ignore, fsevh::ChangedFunc changed, int64_t baseVer,
                                   bool atOnce = false);

  // zse::FileSystemSrc (the push syncer).
  zse::PullResult Pull(int64_t version) override;
  // An id the model no longer holds answers 612 with ios::EIoUnresumable
  // (the sync core gives the change up); a file missing on disk, 612 with
  // the not-found error (retried). The body's reads fail with
  // ios::EIoUnresumable when the file changes, with ios::EIoCanceled when
  // its path goes away (moved or deleted: retried).
  zse::GetResult Get(const std::string& id, const std::string& base) override;

  // zse::FileSystemDest (the pull syncer).
  zse::DeleteResult Delete(const std::vector<zse::DeleteItem>& items) override;
  zse::NotModifiedResult IsNotModified(const std::string& pid, const std::string& name,
                                       const zse::PullEntry& e) override;
  zse::MkdirResult MkdirAll(const std::string& pid, const std::string& name) override;
  zse::PutResult Mkfile(const std::string& pid, const std::string& name, const std::string& alt,
                        io::ReadSeeker& data, const zse::FileMeta& meta, const std::string& etag) override;
  zse::PutResult Modfile(const std::string& id, const std::string& alt, const std::string& base,
                         io::ReadSeeker& data, const zse::FileMeta& meta, const std::string& etag) override;
  zse::OpResult Move(const std::string& id, const std::string& pid, const std::string& name) override;

  lfs::FileSystem& model() { return *fs_; }

  // A download whose data does not match its content hash (a work file torn
  // by a crash, a bad read) is tried again from the start this many times
  // in all, the first pause BadContentPause ns long, doubling each time;
  // then it is given up as bad data (619).
  static constexpr int kBadContentTries = 4;
  std::atomic<int64_t> BadContentPause{int64_t{1'000'000'000}};
  fsevh::Instance* handler() { return evh_.get(); }

  const std::string SyncDir;           // the sync folder as the engine holds it
  const std::string downloadDirSlash;  // the work folder for downloads, with "/"

 private:
  friend std::pair<std::unique_ptr<LocalFS>, err::Error> OpenLocalFS(sqlite::Conn*, const std::string&,
                                                                   const std::string&,
                                                                   std::shared_ptr<zse::BaseFS>, lfs::IgnoreFunc);
  LocalFS(std::string syncDir, std::string downloadDir, std::shared_ptr<zse::BaseFS> bfs, lfs::IgnoreFunc ignore);

  // The base table's rows, read at once, by own parent.
  struct baseRows;
  // Appends the rows below `pid` (at `path`) that the scan would not skip,
  // parents before their contents, as the model is to load them, and calls
  // `added` after each. `out` is not grown past its capacity: a row listed
  // twice (parents in a cycle) fails the load.
  err::Error loadBFS(const baseRows& base, std::vector<lfs::Entry>& out, const std::function<void()>& added,
                     const std::string& pid, const std::string& path, int depth);
  // Loads `rows` into the model one by one, flagged, in one transaction;
  // held[i] tells that the model holds rows[i] already, in the same place.
  err::Error loadOneByOne(const std::vector<lfs::Entry>& rows, const std::vector<bool>& held);
  // A download of the first full pull whose transfer's end is still on its
  // way to the base table when the start reads the stored rows: its row
  // cannot put the entry under the row's name (see loadOneByOne), and the
  // entry is older than the push side's base version. Each such entry of
  // `written` (the model's ids before the load) that `stored` lacks and the
  // model still holds gets a new version, so that the push side looks at it
  // once more when its row is there: a conflict name the download had to
  // take (a folder holds the service's name here) is then a move of the
  // service's file to it, and a name as recorded needs nothing. The caller
  // holds the model's mutex.
  err::Error reportUnrecorded(const std::vector<std::string>& written, const std::vector<lfs::Entry>& stored);
  // Scans the folder into memory. The caller holds the model's mutex.
  std::pair<lfs::DiskScan, err::Error> scanDisk();
  // Before a download of `etag`: the error of a retry whose pause has not
  // passed yet, else null.
  err::Error badContentWait(const std::string& etag);
  // After one: counts a mismatch (the result is then the retry's or the
  // final 619) or forgets the content's earlier failures.
  void badContentResult(const std::string& etag, zse::PutResult& r, bool bad);
  // Null when the pull side may write the entry `name` under the folder at
  // `parentPath`; else logs the refusal and returns its error: bad data for
  // an unsafe name, zse::EIgnoredName() for one the ignore rule keeps out.
  err::Error refusal(const char* op, const std::string& parentPath, const std::string& name);
  // Whether nothing is at `name` in folder `pid` and the name is not ignored,
  // looked at without the model's lock: a hint (see IsNotModified).
  bool nameSeemsFree(const std::string& pid, const std::string& name);
  bool ignored(const std::string& full) const { return ignore_ && ignore_(full); }

  // Whether the local file already is the remote one (size, edit time within
  // 2 s; content hash `hash` when the time is not exact); records it then.
  // `parent` is what resolving `pid` gave (the folder with a name, else the
  // file), under the model's lock, which the caller holds throughout.
  zse::PutResult dirtyCheckModified(const std::pair<lfs::FileSystem::PathType, err::Error>& parent,
                                    const std::string& pid, const std::string& name, int64_t editTime,
                                    int64_t size, const std::string& hash);
  zse::PutResult modfile(const std::string& pid, const std::string& name, const std::string& alt,
                         const std::string& base, io::ReadSeeker& source, const zse::FileMeta& meta,
                         const std::string& etag);
  // Sets the user's file folder/holder (in the folder `pid`) aside under a
  // free conflict name made from `alt` and `editTime` (resloveConflict); its
  // row, if any, follows it there, so that the push side uploads the copy or
  // moves its remote entry, and the name is free for the entry the pull side
  // writes. The model's mutex is held.
  err::Error dirtySetAside(const std::string& pid, const std::string& folder, const std::string& holder,
                           const std::string& alt, int64_t editTime);
  // The model's mutex is held.
  err::Error dirtyModfileEx(const std::string& id, const ino::FileInfo& fi);
  err::Error deleteEntry(const std::string& id, bool folder, int64_t size, int64_t editTime);

  std::unique_ptr<lfs::FileSystem> fs_;
  std::shared_ptr<zse::BaseFS> bfs_;
  // Read without a lock by the pull workers: never replaced.
  const lfs::IgnoreFunc ignore_;
  std::unique_ptr<fsevh::Instance> evh_;
  // Content hashes whose download did not match: failures so far and the
  // earliest time (steady clock, ns) of the next try. Guarded by badMu_.
  struct BadContent {
    int Failures = 0;
    int64_t NotBefore = 0;
  };
  std::mutex badMu_;
  std::map<std::string, BadContent> badContent_;
};

// A new adapter whose model is initialised on `conn` (not owned; its error
// is returned with the adapter). `downloadDir` is the work folder for partial
// downloads (made when missing, 0700). `ignore` is the folder's rule for the
// scan and the destination operations for the adapter's life; null: the
// default rule for `syncDir`.
std::pair<std::unique_ptr<LocalFS>, err::Error> OpenLocalFS(sqlite::Conn* conn, const std::string& syncDir,
                                                          const std::string& downloadDir,
                                                          std::shared_ptr<zse::BaseFS> bfs,
                                                          lfs::IgnoreFunc ignore = nullptr);

}  // namespace se
