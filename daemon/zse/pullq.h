// The queue object of one syncer: the queue table, the base version ("bv")
// in the same database, and the lock around them.
//
// Lock order: the base table's mutex, then this queue's mutex, then the
// syncer's task registry. The queue's mutex is held across Pull's
// transaction (with the in-flight callback) and across Finish (with the
// result sink): neither may call back into the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/base/cc/time.h"

#include "daemon/base/err/err.h"
#include "daemon/zse/config.h"
#include "daemon/zse/metric.h"
#include "daemon/zse/pdb.h"
#include "daemon/zse/zse.h"

namespace zse {

// The error with which a parked row's entry is given up.
const err::Error& EParentNeverMade();

// The longest wait before a failing entry is tried again: the remote poll's
// period.
constexpr int64_t kMaxRetryDelay = 300 * cc::time::kSecond;

class PullQueue {
 public:
  PullQueue(PullDB pdb, Config cfg, int64_t baseVer, bool hasNaturalError, bool hasDropped = false);

  // Called for an entry whose task is running when a newer change of it
  // arrives; runs after the commit, with the queue's lock held.
  using InFlightFn = std::function<void(const PullEntry&)>;

  // Takes every change newer than the base version into the table, in one
  // transaction together with the new base version. A stored change ends
  // the entry's wait (see Finish).
  err::Error Pull(FileSystemSrc& src, const InFlightFn& inFlight, Metric* m);
  // Takes the next due pending row; sqlite::Done() when none is due,
  // io::Eof() once the queue is told to stop.
  err::Error Pick(PullEntry& e);
  // Pending rows that are due now.
  std::pair<int64_t, err::Error> PendingCount();
  // Records a task's result and tells the result sink. io::Eof() once the
  // queue is told to stop (nothing is recorded). A failure that leaves the
  // row queued makes the entry wait before its next pick: the first delay,
  // then twice the last one, up to kMaxRetryDelay. The wait is kept in
  // memory only and ends with the entry's success, a change of the entry
  // (also one that arrived while it ran) or a parking.
  err::Error Finish(int32_t mode, const PullEntry& e, int32_t code, const err::Error& taskErr);

  // A result recorded by FinishAll whose sink has not been told yet.
  struct Settled {
    int removed = 0;  // the row ended
    err::Error err;   // nothing recorded (io::Eof() once stopping)
  };
  // A task's own result, computed by `decide` (which writes the base table,
  // on `base` as FinishAll is given it), and what FinishAll made of it.
  using Decide = std::function<std::pair<int32_t, err::Error>()>;
  struct End {
    PullEntry e;
    Decide decide;
    std::pair<int32_t, err::Error> r;
    Settled s;
  };
  // Runs each end's `decide` in order and records its result as Finish
  // records it. Where the base table is this queue's database, all in one
  // transaction: the base rows and the rows' ends commit together or not at
  // all. Where it is another database, the base rows commit first, in one
  // transaction of their own, then the rows' ends in one on this queue's
  // database: a row never ends before its base row is kept. Either way the
  // commit's cost is shared. Should a commit fail, or (on a shared
  // database) one end fail to be recorded, what that commit held is not
  // kept and every result turns into kResultFailed: the rows stay queued and
  // the entries are tried again. The sink hears of each result only through
  // Report, which the caller must call once per end with its `s`; until
  // then the row counts as in progress. The caller may hold the base
  // table's mutex.
  void FinishAll(std::vector<End>& ends, Database& base);
  // Tells the sink of a result that FinishAll recorded.
  err::Error Report(int32_t mode, const PullEntry& e, int32_t code, const err::Error& taskErr,
                    const Settled& s);
  // Rows whose task runs (picked, also those changed since), and results
  // recorded but not yet reported.
  std::pair<int64_t, err::Error> ProcessingCount();
  // Set before the queue is used; defaults: the system clock, 1 s.
  void SetRetryDelay(const cc::time::Clock& clock, int64_t first);
  // Drops the parked rows (their parent never came) and tells the sink of
  // each as given up: OnError with kResultDone and EParentNeverMade().
  // `dropped` (when given) gets the rows.
  void SkipNaturalErrors(int32_t mode, std::vector<PullEntry>* dropped = nullptr);
  void ResetNaturalErrors();
  // Keeps `rows` aside as if dropped for want of their parent (see
  // PullDB::KeepDropped): entries that left the destination with a folder
  // the source still holds, to come again once that folder is made.
  err::Error KeepDropped(std::vector<PullEntry> rows);
  // Folder `pid` of the source now has a place on the destination: the rows
  // dropped for want of it are queued again (see PullDB::RestoreDropped).
  void RestoreDropped(const std::string& pid);
  std::pair<std::vector<PullEntry>, err::Error> GetEntries();
  // From now on Pick, PendingCount and Finish answer io::Eof().
  void SetExitFlag();
  // Takes the lock for good: the process is about to end.
  void QuickQuit();
  err::Error Close();

  // Set by the syncer before it starts.
  void SetTag(std::string tag) { tag_ = std::move(tag); }
  const std::string& Tag() const { return tag_; }
  // The result sink (not owned); null restores the do-nothing sink.
  void SetEvent(TaskEvent* ev);

  int64_t BaseVer() const { return baseVer_.load(); }
  void SetBaseVer(int64_t v) { baseVer_.store(v); }
  // Counts every change that made rows pickable (a pull that stored
  // entries, a reset of parked rows); a pass re-enters its loop only when it
  // moved.
  uint64_t Generation() const { return generation_.load(); }

  std::mutex& mutex() { return mu_; }
  // The table, for reads that do not need the queue's lock (single
  // statements). Rows this queue has picked show as pending there: the
  // queue's own counts tell them apart.
  PullDB& pdb() { return pdb_; }
  Config& cfg() { return cfg_; }

 private:
  PullDB pdb_;
  Config cfg_;
  std::mutex mu_;
  std::string tag_;
  TaskEvent* event_;
  std::atomic<int64_t> baseVer_;
  std::atomic<uint64_t> generation_{0};
  bool hasNaturalError_;
  bool hasDropped_;  // rows may be kept aside (see SkipNaturalErrors)
  bool exited_ = false;

  // The waits of failing entries, by entry id; under mu_.
  struct Wait {
    int64_t delay = 0;
    int64_t notBefore = 0;
  };
  const cc::time::Clock* clock_ = &cc::time::System();
  int64_t firstDelay_ = cc::time::kSecond;
  std::unordered_map<std::string, Wait> waits_;
  // Entries picked and not yet settled, by entry id: true once the entry
  // changed while its task ran (its row is then in state 2). A picked row
  // otherwise stays in state 0 in the table, so that a pick writes nothing:
  // the mark is not needed past the process, since an open turns every row
  // pending again anyway. Under mu_.
  std::unordered_map<std::string, bool> picked_;
  bool due(const std::string& id, int64_t now) const;
  // Results FinishAll recorded and Report has not told yet; under mu_.
  int64_t unreported_ = 0;
  // Finish's two halves, under mu_: the row's end with the entry's wait,
  // and the sink.
  Settled settle(const PullEntry& e, int32_t code, const err::Error& taskErr);
  err::Error tell(int32_t mode, const PullEntry& e, int32_t code, const err::Error& taskErr,
                  const Settled& s);
  // FinishAll's base updates on a database of their own, in one commit.
  void decideAll(std::vector<End>& ends, Database& base);
};

std::pair<std::unique_ptr<PullQueue>, err::Error> OpenPullQueue(Config cfg, Metric* m);

}  // namespace zse
