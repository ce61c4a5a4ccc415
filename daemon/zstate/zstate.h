// Per-entry sync state tracker: tells whether a path of the sync folder is
// synced, being synced or in error, without scanning anything.
//
// It tracks, in memory only, every local entry with work pending in either
// direction or with a pending or failed descendant; counts roll up to the
// sync root. Fed by the local model (its change sink), the remote adapter
// (OnPull: remote changes listed) and both syncers (task results).
//
// Lock order: the local model's mutex, then the tracker's; a queue's mutex,
// then the tracker's; the tracker's, then the base table database's (its
// look-ups). The tracker never takes the model's lock while it holds its
// own: the model sinks arrive with the model's lock held, the other sinks
// look parents up through DirtyGet (no lock), and Get resolves its path
// through the locking Resolve before it takes the tracker's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"
#include "daemon/lfs/lfs.h"
#include "daemon/zse/bfs.h"
#include "daemon/zse/zse.h"

namespace zstate {

// Work kinds: bits of an entry's state.
constexpr int32_t kActLocal = 1;   // a local change waiting for the push side
constexpr int32_t kActRemote = 2;  // a remote change waiting for the pull side

// "children have errors": Get of a folder with a failed descendant.
const err::Error& EChildErrors();

// One tracked local entry.
struct entry {
  std::string pid;  // local id of the parent
  err::Error err;   // its own last failed task
  int32_t state = 0;   // its own pending work kinds
  int32_t childs = 0;  // pending direct children (+ listed remote entries to be made in it)
  int32_t errors = 0;  // direct children in error

  bool hasError() const { return errors != 0 || static_cast<bool>(err); }
  bool canRemoved() const { return childs == 0 && state == 0; }
};

// What the tracker reads from the local model and the pull side's view of
// the base table.
struct Lookups {
  // Path relative to the sync folder ("/" separators) -> local id; takes the
  // model's lock (the model's Resolve).
  std::function<std::pair<std::string, err::Error>(const std::string& path)> Resolve;
  // Local id -> the id of its parent; takes no lock (the model's DirtyGet).
  std::function<std::pair<std::string, err::Error>(const std::string& id)> DirtyParent;
  // Remote id -> local id (the pull view's GetDestId); any error means absent.
  std::function<std::pair<std::string, err::Error>(const std::string& remoteId)> GetDestId;
  // Runs fn with the GetDestId look-ups it makes in one read of the base
  // table (on its own, each look-up is a transaction of its own); null: fn
  // runs as it is.
  std::function<void(const std::function<void()>& fn)> InOneRead;
};

class Instance : public lfs::FSEvent, public zse::TaskEvent {
 public:
  explicit Instance(Lookups lookups);

  // The state of `path` (relative to the sync folder, "" for the folder
  // itself): -1 not in the local model; 0 nothing pending; 1 pending (own
  // work or pending children); 2 in error, with EChildErrors() when
  // children are in error, else the entry's own error.
  std::pair<int32_t, err::Error> Get(const std::string& path);

  // The local model's change sink; called with the model's lock held.
  // Versions, types and names serve the log only.
  void OnDelete(const std::string& id, int64_t ver) override;
  void OnMkentry(const std::string& id, const std::string& pid, const std::string& name,
                 int32_t ftype, int64_t ver) override;
  void OnModify(const std::string& id, int64_t ver) override;
  void OnModifyEx(const std::string& id, const std::string& idNew, int64_t ver) override;
  void OnMove(const std::string& id, const std::string& pid, const std::string& name,
              int64_t ver) override;
  void OnRestore(const std::string& id, const std::string& pid, const std::string& name,
                 int64_t ver) override;

  // Remote changes listed by the remote adapter (and, at start, the entries
  // still waiting in the pull queue).
  void OnPull(const std::vector<zse::PullEntry>& entries);

  // Task results of both syncers; called with the queue's lock held.
  void OnError(int32_t mode, const zse::PullEntry& e, int32_t code, const err::Error& err) override;
  void OnFinish(int32_t mode, const zse::PullEntry& e, const err::Error& err) override;
  void OnFinishEntry(int32_t mode, const zse::PullEntry& e, int32_t code, const err::Error& err);

  // True while an entry of the folder is in error: a task that failed
  // and waits to be tried again, or one given up (it ended done with an
  // error: nothing tries it again until the entry changes). Takes only the
  // tracker's lock.
  bool InError();

  // Number of tracked entries (for tests and diagnostics).
  size_t Tracked();

 private:
  // All below: mu_ held.
  void updateEntry(std::string id, int32_t dChilds, int32_t dErrors);  // id copied: entries go
  bool removeEntry(const std::string& id);
  void onModify(const std::string& id, int32_t act);
  void onModifyChild(const std::string& id);
  void onFinish(const std::string& id, int32_t act, int32_t code, const err::Error& err);
  void onFinishChild(const std::string& id, int32_t dErrors);
  void tryAddSubEntries(const zse::PullEntry& folder);
  void rememberChild(const std::string& remoteId, const std::string& localPid);

  const Lookups lookups_;
  std::mutex mu_;  // guards the maps and every entry
  std::unordered_map<std::string, entry> entries_;
  // Remote id of a remote entry not yet made locally -> local id of the
  // folder that will receive it.
  std::unordered_map<std::string, std::string> entriesIdToDestPid_;
  // Remote id of a remote folder not yet made locally -> remote ids of the
  // entries waiting to be made in it.
  std::unordered_map<std::string, std::vector<std::string>> entriesSub_;
  // Remote ids of entriesIdToDestPid_ whose task was given up: each counts
  // as a child in error of its folder until it is listed again, made, or
  // its delete comes.
  std::unordered_map<std::string, err::Error> failedRemote_;
  // Remote id of a listed change of an entry the model holds -> that
  // entry's local id, as it was when listed: the change's result clears
  // that entry even when the base table no longer pairs the remote id by
  // then (the push side made the folder anew on the service meanwhile).
  std::unordered_map<std::string, std::string> listedDest_;
};

// A new, empty tracker over the local model and the pull syncer's view of
// the base table (mode 0); neither is owned, both must outlive it.
std::unique_ptr<Instance> New(lfs::FileSystem& fs, zse::BFSInstance bfsPull);
// The same over other lookups (tests).
std::unique_ptr<Instance> New(Lookups lookups);

}  // namespace zstate
