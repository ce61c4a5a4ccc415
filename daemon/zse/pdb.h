// The queue table "pdb" of one syncer: one row per source entry whose latest
// change has not been applied yet.
//
// States (column s): 0 pending, 1 processing (picked), 2 processing and
// changed again since the pick, 3 parked (natural error: its parent is
// missing on the destination side). Picks take the lowest retry count first,
// then the highest weight: deletions before folders before files;
// deletions and folders oldest version first, files newest first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"
#include "daemon/zse/db.h"
#include "daemon/zse/metric.h"
#include "daemon/zse/zse.h"

namespace zse {

// The pick weight of an entry; sets its Fsize to 0 for deletions and
// folders.
int64_t Weight(PullEntry& e);

// Every operation expects the caller to hold the owning queue's lock.
// No state besides the shared database.
class PullDB {
 public:
  PullDB() = default;
  explicit PullDB(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  err::Error Close() { return nullptr; }

  // Adds or updates the entry's row (inside the caller's transaction). An
  // insert refused by the table's key takes the update road; the update
  // leaves state and retry count alone unless the row is being processed
  // (state 1, or `picked`: the caller keeps the pick in memory), which sets
  // state 2 and reports processing = true.
  std::pair<bool, err::Error> DirtyPut(PullEntry& e, Metric* m, bool picked = false);
  // Takes the next pending row for which `due` holds (null: any) into `e`
  // and sets it to processing; sqlite::Done() when there is none.
  err::Error Pick(PullEntry& e, const std::function<bool(const PullEntry&)>& due = nullptr);
  // Reads the row Pick would take, in Pick's order, and leaves its state
  // alone: a caller that keeps its picks in memory writes nothing per pick.
  err::Error Next(PullEntry& e, const std::function<bool(const PullEntry&)>& accept = nullptr);
  // Records a task's result; returns the rows removed. A row is removed on
  // success unless it changed while picked (state 2).
  std::pair<int, err::Error> Finish(const PullEntry& e, int32_t code);

  // Every row whatever its state; a read error ends the list quietly.
  std::pair<std::vector<PullEntry>, err::Error> getEntries();
  std::pair<int64_t, err::Error> getFsize(const PullEntry& e);
  // Rows of type 1 and the sum of their sizes, whatever their state.
  std::tuple<int64_t, int64_t, err::Error> StatFiles();

  std::pair<int64_t, err::Error> Count();
  std::pair<int64_t, err::Error> ProcessingCount();
  std::pair<int64_t, err::Error> PendingCount();
  std::pair<int64_t, err::Error> NaturalErrorCount();
  std::pair<int64_t, err::Error> NonNaturalErrorCount();
  // Whether entry `id` has a row, whatever its state.
  std::pair<bool, err::Error> Has(const std::string& id);
  // Whether entry `id` has a row that is not a deletion, whatever its
  // state; if so, `pid` is the parent that row gives it (and `name`, when
  // given, its name).
  std::pair<bool, err::Error> LiveParent(const std::string& id, std::string& pid, std::string* name = nullptr);

  // Rows changed or removed; 0 when the statement fails.
  int ResetNaturalErrors();
  // Removes the parked rows; `dropped` (when given) gets them. They are
  // kept aside (see RestoreDropped): their parent may be made later, e.g. a
  // folder given up for its name and renamed since on the source.
  int SkipNaturalErrors(std::vector<PullEntry>* dropped = nullptr);
  // The rows kept aside by SkipNaturalErrors.
  std::pair<int64_t, err::Error> DroppedCount();
  // Keeps `rows` aside as SkipNaturalErrors keeps the rows it drops, unless
  // the entry has a row kept aside already (a change listed later than its
  // last sync) or a row queued (a change listed later still).
  err::Error KeepDropped(std::vector<PullEntry> rows);
  // Forgets the row of entry `id` kept aside: a newer change of it is queued.
  err::Error ForgetDropped(const std::string& id);
  // Queues again, pending and with no retries, the rows kept aside whose
  // parent is `pid`, unless the entry has a row already; returns how many.
  std::pair<int, err::Error> RestoreDropped(const std::string& pid);
  err::Error ClearProcessingFlags();

  Database& db() { return *db_; }

 private:
  std::shared_ptr<Database> db_;
};

// Creates the table and its indexes if missing. With a metric, counts the
// rows already queued into it.
std::pair<PullDB, err::Error> OpenPullDB(std::shared_ptr<Database> db, Metric* m);

}  // namespace zse
