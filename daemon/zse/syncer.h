// One direction of synchronisation: a source, a destination, a view of the
// shared base table, a persistent queue, a worker pool with its task
// registry, a metric and a run loop that applies queued changes.
//
// Threads: the run loop (picks, decides, runs folder, move and delete
// operations itself and hands file transfers to the pool); the workers (file
// transfers); the recorder (the transfers' base updates and queue ends,
// several in one commit, then their events); callers of Pull (the engine's poll and debounce threads);
// callers of GetTasks/GetVer (pipe threads).
//
// Lock order where locks nest: the base table's mutex, the queue's mutex,
// the task registry's mutex; a metric's mutex is taken alone, the other
// direction's sends lock (see Sending) is a leaf, and a database's
// transaction lock is innermost. The run loop gives the base
// table's mutex up while it waits for room in the pool; a transfer's base
// update commits with (or before) its row's end in the queue, and the queue's
// result events follow the transfer's own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"
#include "daemon/service/ios/metric.h"
#include "daemon/zse/bfs.h"
#include "daemon/zse/config.h"
#include "daemon/zse/metric.h"
#include "daemon/zse/pullq.h"
#include "daemon/zse/tasks.h"
#include "daemon/zse/zse.h"

namespace zse {

// Wraps a transfer's body so that it can be cancelled (and its progress
// read). `body` outlives the reader's use by the transfer.
using NewReaderFn = std::function<std::shared_ptr<ProgressReader>(
    io::ReadSeeker& body, int64_t size, const std::string& tag)>;

// A transfer's body as the syncer reads it: the transfer service's progress
// reader (its Tag is the entry's path), cancellable through the task
// registry. The engine's task list reads its figures through Metric().
class TransferReader final : public ProgressReader {
 public:
  TransferReader(io::ReadSeeker& body, int64_t size, std::string tag) : r_(body, size) {
    r_.Tag = std::move(tag);
  }
  std::pair<size_t, err::Error> Read(void* buf, size_t n) override { return r_.Read(buf, n); }
  std::pair<int64_t, err::Error> Seek(int64_t off, int whence) override {
    return r_.Seek(off, whence);
  }
  void Cancel() override { r_.Cancel(); }
  ios::MetricReader& Metric() { return r_; }

 private:
  ios::MetricReader r_;
};

// 0: the folder is not synced (operations under it are skipped).
using SyncModeFn = std::function<int32_t(const std::string& folderPath)>;
int32_t defaultSyncMode(const std::string& folderPath);

class Syncer;

struct Env {
  BFSInstance BFS;                         // its Mode is the syncer's mode
  std::shared_ptr<FileSystemSrc> FS;
  std::shared_ptr<FileSystemDest> FSDest;
  std::shared_ptr<SyncEvent> Event;        // default: SyncEventHandler
  std::shared_ptr<TaskEvent> TaskEvt;      // default: TaskEventHandler
  SyncModeFn SyncMode;                     // default: defaultSyncMode
  int32_t WorkerCount = 0;                 // 0 or less: 3
  int32_t TaskChanSize = 0;                // below WorkerCount: WorkerCount
  std::string Tag;
  int64_t WaitExp = 0;                     // ns between passes; 0: 1 s
  // ns the recorder gathers transfers' ends for one commit; 0 or less: 5 ms.
  int64_t EndsGather = 0;
  // The clock of the failing entries' waits (the first wait is WaitExp);
  // null: the system clock.
  const cc::time::Clock* Clock = nullptr;
  std::shared_ptr<zse::Metric> Metric;     // default: a new metric

  // The transfer service's side: how a body is wrapped and how its failures
  // are told apart. Defaults: a TransferReader, ios::EIoCanceled(),
  // ios::EIoUnresumable().
  NewReaderFn NewReader;
  err::Error Canceled;
  err::Error Unresumable;

  // The other direction over the same base table (not owned; opened before
  // this syncer and closed after it), or null. It is told of every entry
  // this syncer moves on the destination (see MovedOnSource) and of every
  // file it sends there until the file's base row is recorded (see Sending).
  Syncer* Reverse = nullptr;
};

class Syncer : public TaskEvent {
 public:
  // Stops an open syncer as Close(true) would. After QuickQuit the syncer
  // must stay alive until the process ends.
  ~Syncer() override;

  err::Error Start(int32_t initialCount);
  err::Error Pull();
  // The other direction has moved entry `id` of this syncer's source, on
  // the source; `takenVer` is this syncer's base version as read before that
  // move was sent. The source gives every change a version above all that
  // came before it, so a queued row of the entry at or below `takenVer`
  // tells its state from before the move: typically the echo of the other
  // direction's own earlier change, which would undo that move. Such a row
  // is skipped as done; the move's own report (a newer version, carrying the
  // entry's whole current state, another side's changes included) follows
  // from the source. Called under the base table's mutex.
  void MovedOnSource(const std::string& id, int64_t takenVer);
  // The keys under which the other direction announces a file it sends to
  // this syncer's source: the source's id of the file, or its parent's id
  // and its name (the id of a new file is known only once the source
  // answers; names match as the base table's do, without regard to case).
  static std::string SendKeyOfId(const std::string& id);
  static std::string SendKeyOfName(const std::string& pid, const std::string& name);
  // The other direction sends a file to this syncer's source. From Sending
  // until Sent a change of that file listed from the source (by id, or by
  // parent and name) is most likely the echo of that very transfer, which
  // only its base row tells apart: its entry is not acted on but tried
  // again later (see execTask). Sending comes before the transfer writes
  // anything; Sent once the transfer's base row is recorded, under the base
  // table's mutex, so that a decision sees the row or the key (or once the
  // transfer ended without a row). Keys are counted: each Sending is undone
  // by one Sent. Any thread; takes sendsMu_ alone.
  void Sending(const std::vector<std::string>& keys);
  void Sent(const std::vector<std::string>& keys);
  // The other direction has paired a folder of this syncer's source with
  // the destination's (see remake): the entries parked for want of their
  // parent are tried again. The caller may hold the base table's mutex;
  // takes the queue's lock, then loopMu_ (see wake).
  void FolderPaired();
  // Folder `id` of this syncer's source has been paired with the
  // destination's by the other direction: the entries dropped for want of
  // it (see PullQueue::RestoreDropped) are queued again. Locks as
  // FolderPaired.
  void FolderMade(const std::string& id);
  // Whether this syncer's queue holds a row of its source's entry `id` that
  // is not a deletion, and the other direction has not moved the entry since
  // (see MovedOnSource); if so, `pid` is the parent that row gives it. The
  // caller holds the base table's mutex; takes the queue's lock.
  bool QueuedParent(const std::string& id, std::string& pid);
  // Whether this syncer's queue holds no row at all. The caller may hold the
  // base table's mutex; takes the queue's lock.
  bool Empty();
  // Whether this syncer's queue holds a row of its source's entry `id`,
  // whatever it is. The caller may hold the base table's mutex; takes the
  // queue's lock.
  bool Queued(const std::string& id);
  // How many times this syncer has listed its source's changes.
  uint64_t Listings() const { return listings_.load(); }
  // The other direction could not delete folder `id` of this syncer's
  // source (it holds entries this syncer never takes): the folder is made
  // again on the destination where its row says, the row taking the new
  // folder. True when it was. The caller holds the base table's mutex.
  bool MakeAgain(const std::string& id) { return remake(id, 0); }
  // The direction that sends this syncer's destination to its source (not
  // owned; closed before this syncer, destroyed after it), for what this
  // syncer keeps on its destination that the source holds no more under
  // its name (see exec.cpp). Set before the loop runs into such a folder;
  // null: none.
  void SetSender(Syncer* sender) { sender_ = sender; }
  // The end of a pass with nothing but parked rows left: they are dropped
  // (see PullQueue::SkipNaturalErrors). Where the destination is this
  // device's folder, a synced entry among them that the source moved into a
  // folder this side never makes leaves this side (see exec.cpp). Takes the
  // base table's mutex.
  void SkipParked();
  // The other direction could not delete folder `id` of this syncer's
  // source, and this syncer's queue holds a move of it (the source moved or
  // renamed the folder there): a row that can never run, the folder being
  // gone on the destination, nor can the folder always be made again where
  // the base table has it (that folder gone as well). It is made again on
  // the destination where the queued row puts it, the base row following
  // and taking the new folder. True when it was. The caller holds the base
  // table's mutex; takes the queue's lock.
  bool MakeAgainWhereQueued(const std::string& id);
  std::pair<int64_t, err::Error> RunOneRound();
  std::pair<int64_t, err::Error> Exec();
  // Runs the next due entry; {kResultRetry, sqlite::Done()} when none is.
  std::pair<int32_t, err::Error> ExecOnce();

  int64_t GetVer() { return pq_->BaseVer(); }
  void SetVer(int64_t v);
  PullQueue& GetPullQ() { return *pq_; }

  struct TaskList {
    std::vector<std::shared_ptr<Controllable>> tasks;  // running transfers
    int64_t rows = 0;                                  // all queue rows
    err::Error err;
  };
  TaskList GetTasks();

  // The queue's result sink: counts completed rows in the metric and
  // passes the call on to the task event sink.
  void OnFinish(int32_t mode, const PullEntry& e, const err::Error& err) override;
  void OnError(int32_t mode, const PullEntry& e, int32_t code, const err::Error& err) override;
  // Replaces the task event sink (null: do nothing).
  void SetTaskEvent(std::shared_ptr<TaskEvent> ev);

  // The orderly stop: waits for the running tasks and the loop.
  err::Error Close(bool cancel);
  // The immediate stop: waits for nothing; the queue's and the registry's
  // locks stay taken, so the loop and the workers block until the process
  // ends.
  err::Error QuickQuit();

  int32_t Mode() const { return env_.BFS.Mode; }
  const Env& env() const { return env_; }
  Metric& metric() { return *env_.Metric; }

 private:
  friend std::pair<std::unique_ptr<Syncer>, err::Error> Open(Config cfg, Env env);
  Syncer(std::unique_ptr<PullQueue> pq, Env env);

  void loop(int64_t total);
  bool waitNextPass();
  // Ends the run loop's current wait early: new rows were queued, or a
  // transfer finished (the pass that sees nothing left in progress sends
  // OnFinishSync). A failed task does not wake the loop: it waits for the
  // next pass as before. Takes loopMu_ alone (it may be called under the
  // queue's lock; the loop holds no other lock while it waits).
  void wake();
  std::shared_ptr<TaskEvent> taskEvent();

  // Task execution; the caller holds the base table's mutex in `blk`.
  std::pair<int32_t, err::Error> execTask(PullEntry& e, std::unique_lock<std::mutex>& blk);
  // The base table's reads of one decision in one read transaction; see
  // exec.cpp.
  class DecisionRead;
  // True when `e` is older than a move the other direction made of it (see
  // MovedOnSource); a newer row ends that entry's record.
  bool olderThanReverseMove(const PullEntry& e);
  // Moves `idDest` on the destination and tells the other direction.
  OpResult destMove(const std::string& idDest, const std::string& pidDest, const std::string& name);
  std::pair<int32_t, err::Error> mkdir(const PullEntry& e);
  std::pair<int32_t, err::Error> move(const BaseEntry& row, const PullEntry& e);
  // Deletes the entry of `row` on the destination. `outOfView`: the source
  // renamed it to a name the destination keeps out (see exec.cpp).
  std::pair<int32_t, err::Error> del(const BaseEntry& row, const PullEntry& e, bool outOfView = false);
  std::pair<int32_t, err::Error> mkfile(const PullEntry& e, std::unique_lock<std::mutex>& blk,
                                        DecisionRead& read);
  std::pair<int32_t, err::Error> modfile(const BaseEntry& row, const PullEntry& e,
                                         std::unique_lock<std::mutex>& blk);
  // A transfer's base update, left to the recorder (`decide` set, the
  // transfer's result kResultHandedOff): it runs on the recorder's thread,
  // which also sends the file's finish event (for `path`).
  struct Recorded {
    PullQueue::Decide decide;
    std::string path;
    std::vector<std::string> sent;  // keys told to the other direction
  };
  std::pair<int32_t, err::Error> mkfileTransfer(const PullEntry& e, const std::string& pidDest,
                                                const std::string& path, Recorded& rec);
  std::pair<int32_t, err::Error> modfileTransfer(const BaseEntry& row, const PullEntry& e,
                                                 const std::string& path, Recorded& rec);
  // Leaves the transfer's base update `decide` to the recorder, which ends
  // the queue row with it or after it (kResultHandedOff).
  std::pair<int32_t, err::Error> recordBase(const std::string& path, Recorded& rec,
                                            PullQueue::Decide decide);
  // The recorder's handler: records a batch of transfers' ends (under the
  // base table's mutex; see PullQueue::FinishAll), then sends each file's
  // finish event and the queue's result, in the order the ends came.
  struct Ending {
    PullQueue::End end;
    std::string path;
    std::vector<std::string> sent;  // keys told to the other direction
  };
  void recordEnds(std::vector<Ending>& batch);
  std::pair<int32_t, err::Error> mapFailure(int32_t code, const err::Error& e);
  // The destination id of the entry's parent; false (logged) when it has
  // none: a natural error.
  bool destParent(const PullEntry& e, std::string& pidDest);
  class Body;
  // Fetches the entry's content and registers its reader; on failure sets
  // `failed` to the mapped result and returns false.
  bool openBody(const PullEntry& e, const std::string& path, Body& body,
                std::pair<int32_t, err::Error>& failed);
  // Runs `transfer` on a worker; a file sent to the other direction's
  // source is announced to it under `sent` first (see Sending).
  void handOff(const PullEntry& e, std::unique_lock<std::mutex>& blk, std::vector<std::string> sent,
               std::function<std::pair<int32_t, err::Error>(Recorded&)> transfer);
  // Announces one more key of the running transfer's file (see Sending).
  void sending(Recorded& rec, std::string key);
  // Ends the announcements of a transfer (see Sent).
  void sent(const std::vector<std::string>& keys);
  // True when `e` may be the echo of a transfer of the other direction whose
  // base row is not recorded yet (see Sending).
  bool echoOfSend(const PullEntry& e);
  // The destination's entries below folder `id`, deepest first; `rows`
  // (when given) gets their base rows, one for each item.
  err::Error collect(const std::string& id, std::vector<DeleteItem>& items, int depth,
                     std::vector<BaseEntry>* rows = nullptr);
  // True when an entry below folder `id` in the base table has a change
  // queued here that puts it in a folder outside that subtree (see
  // queuedLanding): the source moved it out before it deleted the folder.
  // Given `into` (a new folder without a base row), only an entry whose way
  // there runs through `into` counts. The caller holds the base table's
  // mutex.
  bool movedOut(const std::string& id, const std::string& into = "");
  // Whether this queue holds the delete of an entry other than `id` that
  // may empty the folder `id` kept here (any but the deletes of folders that
  // wait, kept here alike). The caller holds the base table's mutex; takes
  // the queue's lock.
  bool othersEmptying(const std::string& id);
  // Where entry `id` lands once the changes queued here go: the parent its
  // queued change gives it and, while that parent has no base row, the
  // parent the parent's own queued change gives it, and so on up to the
  // first folder that has a base row or is `until`. "" when the entry (or a
  // folder on the way) has no queued change that places it: nothing here
  // will make that folder, and the entry's row is dropped in the end. The
  // caller holds the base table's mutex.
  std::string queuedLanding(const std::string& id, const std::string& until);
  // Makes the folder `id` again on the destination, which no longer has it;
  // the caller holds the base table's mutex. True when the folder's dest id
  // changed.
  bool remake(const std::string& id, int depth);
  // Makes the folder of `row`, gone on the destination, again there under
  // `pid` (the destination's `pidDest`) as `name`, where a queued move puts
  // it, the base row following; see exec.cpp. The caller holds the base
  // table's mutex. True when it was.
  bool remakeAt(const BaseEntry& row, const std::string& pid, const std::string& pidDest, const std::string& name);
  // Moves the entry of `row` out of the way of the name another entry's
  // move needs; see exec.cpp. `pidDest` is the destination's id of e's
  // parent. The caller holds the base table's mutex.
  void park(const BaseEntry& row, const PullEntry& e, const std::string& pidDest);
  // True when the base table has `id` at or below the folder `folder`. The
  // caller holds the base table's mutex.
  bool inside(std::string id, const std::string& folder);
  // Sets aside on the destination the folder above `row` that holds the
  // name `e` needs while its queued delete waits for this move (or was
  // refused by the destination); see
  // exec.cpp. The caller holds the base table's mutex. An error when such a
  // folder holds the name and could not be set aside: the move must wait.
  err::Error asideDeletedAncestor(const BaseEntry& row, const PullEntry& e);
  // True when e's name is another entry's in the base table whose change
  // is queued in this direction: the move waits for it. The caller holds
  // the base table's mutex.
  bool nameQueued(const PullEntry& e);
  // Moves `row`'s entry to `e`'s place after moving back on the destination
  // the folders on the way there that the other direction moved into it;
  // see exec.cpp. `m` is the refused move's result. The caller holds the
  // base table's mutex.
  OpResult undoCrossingMoves(const BaseEntry& row, const PullEntry& e, const std::string& pidDest, OpResult m);
  // The folder whose move, queued in the other direction, puts the
  // destination's `pidDest` inside the destination's `idDest`; its row seen
  // from the destination's side. See exec.cpp.
  bool cycleCloser(const std::string& idDest, const std::string& pidDest, BaseEntry& closer);
  bool wayMeets(std::string id, const std::string& idDest, std::vector<BaseEntry>* moved);
  // Moves the destination's folder of `closer` (seen from the destination's
  // side) back to where the base table has it; see exec.cpp.
  OpResult moveBack(const BaseEntry& closer);
  // True when entry `id`'s queued change is its delete and that waits for
  // an entry moved out into the new folder `into` (see movedOut). The
  // caller holds the base table's mutex.
  bool deleteWaitsInto(const std::string& id, const std::string& into);
  // Sets aside in the base table the holder of e's name whose queued move
  // takes it into `e` (or whose queued delete waits for an entry moved into
  // `e`), the destination's folder at the name being the unpaired `idDest`;
  // see exec.cpp. The caller holds the base table's mutex.
  bool movingInto(const PullEntry& e, const std::string& idDest);
  static bool twinOf(BFSInstance& bfs, const std::string& idDest, const PullEntry& e, BaseEntry& twin);
  // True when `twin` (see twinOf), at the name the new folder `e` needs in
  // `pidDest`, has a queued change that waits for `e` itself, or a queued
  // delete that waits for an entry moved out into `e`; see exec.cpp.
  // The caller holds the base table's mutex.
  bool wrapped(const PullEntry& e, const std::string& pidDest, const BaseEntry& twin);
  // Renames the destination's entry `idDest` in `pidDest`, which holds the
  // name `e` needs, aside to a conflict name made from e's name, so that the
  // name is free. The caller holds the base table's mutex. The new name, or
  // "" when it was not renamed; `refusal` (when given) then gets the
  // destination's last answer.
  std::string setAside(const PullEntry& e, const std::string& pidDest, const std::string& idDest,
                       int32_t* refusal = nullptr);
  // True when the base table's clash with the new file `e`, made on the
  // destination as `idDest`, is held by another entry whose own change is
  // still queued in either direction; see exec.cpp. The caller holds the base
  // table's mutex.
  bool clashHolderQueued(const PullEntry& e, const std::string& idDest);
  // False while e's name is another entry's in the base table and must wait;
  // see exec.cpp. The caller holds the base table's mutex.
  bool claimName(const PullEntry& e, const std::string& path, DecisionRead& read);

  std::unique_ptr<PullQueue> pq_;
  // Entries the other direction moved on the source: the base version taken
  // before each move. Under the base table's mutex.
  std::unordered_map<std::string, int64_t> movedOnSource_;
  // Folders whose delete the destination refused as not empty: the other
  // direction's Listings() at the first refusal. Guarded by the base table's
  // mutex.
  std::unordered_map<std::string, uint64_t> refusedAt_;
  std::atomic<Syncer*> sender_{nullptr};
  // The source's folders whose delete the destination refused as not empty
  // for good: kept there, to be made again on the source (see del). Guarded
  // by the base table's mutex.
  std::unordered_set<std::string> keptHere_;
  // Local folders whose delete waits, refused as holding entries (see
  // othersEmptying). Guarded by the base table's mutex.
  std::unordered_set<std::string> keptWaiting_;
  std::atomic<uint64_t> listings_{0};
  // Keys of the files the other direction is sending (see Sending), each
  // with its count. A leaf lock: nothing is taken while it is held.
  std::mutex sendsMu_;
  std::unordered_map<std::string, int> sends_;
  Tasks tasks_;
  std::unique_ptr<Runner> runner_;  // null once closed
  // The transfers' ends, recorded on a thread of their own; stopped after
  // the workers, before the queue closes.
  std::unique_ptr<Batcher<Ending>> ends_;
  Env env_;

  std::mutex taskEvMu_;
  std::shared_ptr<TaskEvent> taskEv_;

  // The run loop and its report.
  std::thread loop_;
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool started_ = false;
  bool loopDone_ = false;
  bool stopping_ = false;
  bool woken_ = false;
  bool quickQuit_ = false;
};

// Opens the queue in the database of `cfg`, applies the defaults and starts
// the worker pool.
std::pair<std::unique_ptr<Syncer>, err::Error> Open(Config cfg, Env env);

}  // namespace zse
