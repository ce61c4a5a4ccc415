// The sync core's records and the interfaces through which it sees both
// sides of a sync direction.
//
// A syncer moves changes one way, from a source (FileSystemSrc) to a
// destination (FileSystemDest). It never touches the service or the disk
// itself; the remote and local adapters implement these interfaces.
//
//   mode 0  pull  source: the remote space       destination: the sync folder   "[PULL]"
//   mode 1  push  source: the sync folder        destination: the remote space  "[PUSH]"
//
// Operations that return a code and an error: the error alone tells success;
// the code is read only on failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"
#include "daemon/base/io/io.h"

namespace Json {
class Value;
}

namespace zse {

constexpr int32_t kModePull = 0;
constexpr int32_t kModePush = 1;

// Entry types.
constexpr int32_t kTypeNone = 0;  // a local deletion carries no type
constexpr int32_t kTypeFile = 1;
constexpr int32_t kTypeFolder = 2;

// The result code every sync task ends with. It is also the Code of the
// engine's file, folder, move and delete events.
constexpr int32_t kResultFailed = 0;     // unexpected failure: logged, handled like 1
constexpr int32_t kResultRetry = 1;      // temporary failure: back to pending, retry + 1
constexpr int32_t kResultDone = 2;       // done, nothing to do, or given up: row removed
constexpr int32_t kResultNatural = 3;    // parent missing on the destination: row parked
constexpr int32_t kResultHandedOff = 128;  // queued on the worker pool; reports later

// Service and transfer codes the core tells apart (the service's code table).
constexpr int32_t kCodePartial = 298;     // a batch that partly succeeded
constexpr int32_t kCodeDeleted = 200;     // per-item delete result: deleted
constexpr int32_t kCodeNoEntry = 612;     // no such file or directory
constexpr int32_t kCodeBadData = 619;     // the content did not match its hash
constexpr int32_t kCodeNetwork = 9996;
constexpr int32_t kCodeTimeout = 9997;

// The error a destination gives, with kCodeBadData, for a name its ignore
// rule keeps out of the folder: the entry is given up, and it is left
// unsynced on purpose, not work the daemon failed to do.
const err::Error& EIgnoredName();

// One change on the source side: the current state of one entry.
struct PullEntry {
  std::string Id;    // source-side id
  std::string Pid;   // source-side id of the parent folder
  std::string Name;  // name within the parent, case kept
  std::string Hash;  // content identity on the source side (files only)
  int64_t Fsize = 0;     // bytes
  int64_t EditTime = 0;  // 100-ns units since the Unix epoch
  int64_t Ver = 0;       // the source's version of this change
  int32_t Type = 0;      // kTypeFile, kTypeFolder; kTypeNone for a local deletion
  int32_t Deleted = 0;   // non-zero: deleted on the source side
  int32_t NRetry = 0;    // kept by the queue; never exchanged with the service

  bool operator==(const PullEntry&) const = default;
};

// Fills `e` from one item of the service's change list. The keys "id",
// "pid", "name", "hash", "fsize", "editTime", "ver", "type" and "deleted"
// are matched without regard to letter case (an exact match wins); absent
// keys leave their fields alone; NRetry is set to 0. A value of the wrong
// kind is an error.
err::Error DecodePullEntry(const Json::Value& v, PullEntry& e);

// One row of the base table seen from one syncer's side: Id, Pid and Hash
// are the source side's, IdDest, PidDest and HashDest the destination's.
struct BaseEntry {
  std::string Id;
  std::string IdDest;
  std::string Pid;
  std::string PidDest;
  std::string Name;
  std::string IcsName;  // Name in lower case
  std::string Hash;
  std::string HashDest;
  int32_t Type = 0;  // kTypeFile when Hash is non-empty, else kTypeFolder

  bool operator==(const BaseEntry&) const = default;
};

// One destination-side entry of a delete request.
struct DeleteItem {
  std::string Id;    // destination id
  std::string Hash;  // destination content identity of a file; "" for a folder

  bool operator==(const DeleteItem&) const = default;
};

// Metadata that travels with a file body.
struct FileMeta {
  int64_t Fsize = 0;
  int64_t EditTime = 0;  // 100-ns units since the Unix epoch
  uint32_t Perm = 0;
};

// The destination's answer to a file it wrote: its destination id and
// destination content identity. The remote adapter copies it from the
// file-system service's put result.
struct PutRet {
  std::string Id;
  std::string Hash;
  std::string Alt;
};

// A file body handed from a source to a destination. The syncer closes it
// when the transfer task ends.
using Source = io::ReadSeekCloser;

struct GetResult {
  std::unique_ptr<Source> Body;
  FileMeta Meta;
  int32_t Code = 0;
  err::Error Err;
};

struct PullResult {
  std::vector<PullEntry> Entries;  // in the source's order
  int64_t Next = 0;                // the version to ask from next time
  err::Error Err;
};

// The source side of a syncer.
class FileSystemSrc {
 public:
  virtual ~FileSystemSrc() = default;
  // Opens the content of file `id`; `base` is the content identity the
  // caller expects. On failure Code decides the task's result.
  virtual GetResult Get(const std::string& id, const std::string& base) = 0;
  // Every change newer than `version`.
  virtual PullResult Pull(int64_t version) = 0;
};

struct DeleteResult {
  std::vector<int32_t> Results;  // one per item, same order
  int32_t Code = 0;
  err::Error Err;
};

struct NotModifiedResult {
  bool Yes = false;
  PutRet Ret;  // when Yes: the destination file that already holds the content
  // When not Yes, a refusal that Mkfile would give for the name as well (its
  // folder gone, a name the destination does not take): the file is not
  // fetched at all.
  int32_t Code = 0;
  err::Error Err;
};

struct MkdirResult {
  std::string Id;
  int32_t Code = 0;
  err::Error Err;
};

struct PutResult {
  PutRet Ret;
  int32_t Code = 0;
  err::Error Err;
};

struct OpResult {
  int32_t Code = 0;
  err::Error Err;
};

// The destination side of a syncer.
class FileSystemDest {
 public:
  virtual ~FileSystemDest() = default;
  // Deletes the items. A per-item result of 200 or 612 lets the syncer
  // forget the item's base row; a failure with Code 298 still has its
  // per-item results read. A file whose destination content is no longer
  // the item's Hash (changed on that side since the last sync) is kept and
  // answered 200: it comes back as a new entry of the other syncer.
  virtual DeleteResult Delete(const std::vector<DeleteItem>& items) = 0;
  // Whether the destination already holds the entry's content under that
  // parent and name; when yes, Ret names the destination file. Asked before
  // every Mkfile: Mkfile need not look again.
  virtual NotModifiedResult IsNotModified(const std::string& pid, const std::string& name,
                                          const PullEntry& e) = 0;
  // Makes (or finds) the folder; returns its destination id.
  virtual MkdirResult MkdirAll(const std::string& pid, const std::string& name) = 0;
  // Writes a new file from `data`. The caller has asked IsNotModified for
  // the name just before.
  virtual PutResult Mkfile(const std::string& pid, const std::string& name, const std::string& alt,
                           io::ReadSeeker& data, const FileMeta& meta, const std::string& hash) = 0;
  // Replaces the content of file `id`; `base` is the destination content
  // identity last recorded for it.
  virtual PutResult Modfile(const std::string& id, const std::string& alt, const std::string& base,
                            io::ReadSeeker& data, const FileMeta& meta, const std::string& hash) = 0;
  // Renames or moves entry `id`.
  virtual OpResult Move(const std::string& id, const std::string& newPid,
                        const std::string& newName) = 0;
};

// The progress sink of a syncer. Paths are base-table paths ("/a/b"; the
// sync root is ""). Called from the run loop and from worker threads.
class SyncEvent {
 public:
  virtual ~SyncEvent() = default;
  virtual void OnDelete(int32_t mode, const std::string& path, int32_t code, const err::Error& e) = 0;
  virtual void OnFinishSync(int32_t mode) = 0;
  virtual void OnFinishSyncFile(int32_t mode, const std::string& id, const std::string& path,
                                int32_t code, const err::Error& e) = 0;
  virtual void OnMkdir(int32_t mode, const std::string& path, int32_t code, const err::Error& e) = 0;
  virtual void OnMove(int32_t mode, const std::string& src, const std::string& dst, int32_t code,
                      const err::Error& e) = 0;
  virtual void OnStartSync(int32_t mode) = 0;
  virtual void OnStartSyncFile(int32_t mode, const std::string& id, const std::string& path) = 0;
};

// Does nothing.
class SyncEventHandler : public SyncEvent {
 public:
  void OnDelete(int32_t, const std::string&, int32_t, const err::Error&) override {}
  void OnFinishSync(int32_t) override {}
  void OnFinishSyncFile(int32_t, const std::string&, const std::string&, int32_t,
                        const err::Error&) override {}
  void OnMkdir(int32_t, const std::string&, int32_t, const err::Error&) override {}
  void OnMove(int32_t, const std::string&, const std::string&, int32_t, const err::Error&) override {}
  void OnStartSync(int32_t) override {}
  void OnStartSyncFile(int32_t, const std::string&, const std::string&) override {}
};

// The per-entry result sink. Called with the queue's lock held: an
// implementation must not call back into the queue.
class TaskEvent {
 public:
  virtual ~TaskEvent() = default;
  // A task ended and its queue row stays (retried, or changed meanwhile).
  virtual void OnError(int32_t mode, const PullEntry& e, int32_t code, const err::Error& err) = 0;
  // A task ended and its queue row was removed.
  virtual void OnFinish(int32_t mode, const PullEntry& e, const err::Error& err) = 0;
};

// Does nothing.
class TaskEventHandler : public TaskEvent {
 public:
  void OnError(int32_t, const PullEntry&, int32_t, const err::Error&) override {}
  void OnFinish(int32_t, const PullEntry&, const err::Error&) override {}
};

// A running transfer, registered under its entry id so that it can be
// stopped. Cancel may be called from any thread; it only sets a flag that
// the transfer notices at its next read.
class Controllable {
 public:
  virtual ~Controllable() = default;
  virtual void Cancel() = 0;
};

// The body of a running transfer as the destination reads it: the source's
// body wrapped so that it can be cancelled (the transfer service's progress
// reader in the daemon).
class ProgressReader : public io::ReadSeeker, public Controllable {};

}  // namespace zse
