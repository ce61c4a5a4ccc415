/*
 * Keeps one syncer's pull queue: the queue table, the base version stored as "bv" in the same
 * database, and in-memory state for picks, retry waits and unreported results, all behind mu_.
 * Pull stores new remote changes together with the new base version in one transaction. Pick hands
 * out due rows without writing to the table; picked_ records them, and PendingCount and
 * ProcessingCount correct the table's counts with it. Finish, or FinishAll followed by one Report
 * per end, records a result through settle (row state and retry wait) and then tell (result sink).
 * SetExitFlag turns Pick, PendingCount, Finish and Report into io::Eof(); Pull keeps working.
 */
#include "daemon/zse/pullq.h"

#include <algorithm>

#include "daemon/base/io/io.h"
#include "daemon/base/log/log.h"

namespace zse {

namespace {
// A do-nothing sink that is never freed, so event_ is never null, even after SetEvent(nullptr).
TaskEventHandler& NoTaskEvent() {
  static TaskEventHandler h;
  return h;
}
}  // namespace

PullQueue::PullQueue(PullDB pdb, Config cfg, int64_t baseVer, bool hasNaturalError, bool hasDropped)
    : pdb_(std::move(pdb)),
      cfg_(std::move(cfg)),
      event_(&NoTaskEvent()),
      baseVer_(baseVer),
      hasNaturalError_(hasNaturalError),
      hasDropped_(hasDropped) {}

std::pair<std::unique_ptr<PullQueue>, err::Error> OpenPullQueue(Config cfg, Metric* m) {
  auto [pdb, e] = OpenPullDB(cfg.db(), m);
  if (e) {
    MLOG << "OpenPullDB failed: " << e;
    return {nullptr, e};
  }
  // An open turns rows marked in progress back to pending, since no task from a past process still
  // runs.
  pdb.ClearProcessingFlags();
  int64_t bv = 0;
  // A missing or unreadable base version restarts the pull from 0.
  if (cfg.Get("bv", &bv)) bv = 0;
  auto [nat, ne] = pdb.NaturalErrorCount();
  if (ne) nat = 0;
  auto [dropped, de] = pdb.DroppedCount();
  // If the dropped count cannot be read, rows are assumed kept aside, so that Pull still forgets
  // them and RestoreDropped still runs.
  return {std::make_unique<PullQueue>(pdb, cfg, bv, nat != 0, de || dropped > 0), nullptr};
}

void PullQueue::SetEvent(TaskEvent* ev) {
  std::lock_guard lk(mu_);
  event_ = ev != nullptr ? ev : &NoTaskEvent();
}

err::Error PullQueue::Pull(FileSystemSrc& src, const InFlightFn& inFlight, Metric* m) {
  PullResult r = src.Pull(baseVer_.load());
  if (r.Err) {
    MLOG << tag_ << " Pull failed: " << r.Err;
    return r.Err;
  }
  // With nothing new, neither the table nor the stored base version is written.
  if (r.Entries.empty()) return nullptr;

  std::lock_guard lk(mu_);
  std::vector<PullEntry> running;
  {
    // The transaction lock keeps other threads' statements on this database
    // out of the transaction; a failed begin is an error, so that the rows
    // and the base version never part.
    Transaction tx(pdb_.db());
    err::Error e = tx.Begin();
    if (e) {
      MLOG << tag_ << " Pull begin failed: " << e;
      return e;
    }
    for (PullEntry& entry : r.Entries) {
      MLOG << tag_ << " Pull " << entry.Type << " " << entry.Id << " " << entry.Name;
      // The third argument tells the table that a task runs for this entry, so the row is marked
      // changed (state 2) instead of updated in place; `processing` reports that case.
      auto [processing, pe] = pdb_.DirtyPut(entry, m, picked_.count(entry.Id) > 0);
      if (pe) {
        MLOG << tag_ << " Add task failed: " << pe;
        e = pe;
        break;
      }
      if (processing) running.push_back(entry);
      // Any stored change ends the entry's retry wait.
      waits_.erase(entry.Id);
      if (hasDropped_ && (e = pdb_.ForgetDropped(entry.Id))) {
        MLOG << tag_ << " Forget dropped row failed: " << e;
        break;
      }
    }
    if (!e) {
      e = cfg_.Put("bv", r.Next);
      MLOG << tag_ << " INFO: cfg.Put bv = " << r.Next;
    }
    if (e) {
      tx.Rollback();
      return e;
    }
    if ((e = tx.Commit())) {
      MLOG << tag_ << " Pull commit failed: " << e;
      return e;
    }
  }
  // Memory follows the table only after the commit; on a rollback the picked_ marks and the base
  // version stay as they were.
  baseVer_.store(r.Next);
  generation_++;
  for (const PullEntry& entry : running) picked_[entry.Id] = true;
  if (inFlight) {
    for (const PullEntry& entry : running) inFlight(entry);
  }
  return nullptr;
}

void PullQueue::SetRetryDelay(const cc::time::Clock& clock, int64_t first) {
  std::lock_guard lk(mu_);
  clock_ = &clock;
  // The first delay is kept within 1 ns to kMaxRetryDelay, so a zero or negative value still waits
  // and the doubling in settle can grow.
  firstDelay_ = std::clamp<int64_t>(first, 1, kMaxRetryDelay);
}

bool PullQueue::due(const std::string& id, int64_t now) const {
  auto it = waits_.find(id);
  return it == waits_.end() || it->second.notBefore <= now;
}

err::Error PullQueue::Pick(PullEntry& e) {
  std::lock_guard lk(mu_);
  if (exited_) return io::Eof();
  // The clock is read only when some entry waits.
  const int64_t now = waits_.empty() ? 0 : clock_->Nanoseconds();
  // Picked rows stay pending in the table and come first in its order:
  // the walk passes at most those in progress.
  err::Error x = pdb_.Next(e, [&](const PullEntry& row) {
    return picked_.count(row.Id) == 0 && (waits_.empty() || due(row.Id, now));
  });
  // emplace leaves an existing mark in place; a fresh pick starts as unchanged.
  if (!x) picked_.emplace(e.Id, false);
  return x;
}

std::pair<int64_t, err::Error> PullQueue::PendingCount() {
  std::lock_guard lk(mu_);
  if (exited_) return {0, io::Eof()};
  auto [n, e] = pdb_.PendingCount();
  if (e) return {n, e};
  for (const auto& [id, changed] : picked_) {
    // Unchanged picked rows are still state 0 in the table and would count as pending; changed
    // ones are in state 2 and are not counted there. Example: 3 pending rows with 2 unchanged
    // picks gives 1.
    if (!changed) n--;
  }
  if (waits_.empty()) return {std::max<int64_t>(n, 0), nullptr};
  // A waiting entry's row is pending: it is picked only once due, and any
  // other change of the row ends its wait.
  const int64_t now = clock_->Nanoseconds();
  for (const auto& [id, w] : waits_) {
    if (w.notBefore > now) n--;
  }
  return {std::max<int64_t>(n, 0), nullptr};
}

err::Error PullQueue::Finish(int32_t mode, const PullEntry& e, int32_t code,
                             const err::Error& taskErr) {
  // A handed-off result records nothing and keeps the entry picked, so ProcessingCount still
  // counts it.
  if (code == kResultHandedOff) return nullptr;
  std::lock_guard lk(mu_);
  if (exited_) return io::Eof();
  return tell(mode, e, code, taskErr, settle(e, code, taskErr));
}

PullQueue::Settled PullQueue::settle(const PullEntry& e, int32_t code, const err::Error& taskErr) {
  if (code == kResultFailed) {
    MLOG << "PullDB.Finish: unexcepted - " << e.Pid << " " << e.Name << " " << taskErr;
  }
  auto [removed, x] = pdb_.Finish(e, code);
  if (x) {
    // The row stays in progress, as it is in the table.
    MLOG << tag_ << " pdb.Finish failed: " << x;
    // picked_ keeps the entry, so it still counts as in progress and is not picked again.
    return {0, x};
  }
  auto it = picked_.find(e.Id);
  const bool changed = it != picked_.end() && it->second;
  if (it != picked_.end()) picked_.erase(it);
  if (removed > 0 || changed || code == kResultDone || code == kResultNatural) {
    waits_.erase(e.Id);
  } else {
    Wait& w = waits_[e.Id];
    // Backoff example with a first delay of 1 s: 1, 2, 4 … 256 s, then 300 s from the next failure
    // on.
    w.delay = w.delay == 0 ? firstDelay_ : std::min(2 * w.delay, kMaxRetryDelay);
    w.notBefore = clock_->Nanoseconds() + w.delay;
    MLOG << tag_ << " Retry " << e.Id << " in " << w.delay / cc::time::kMillisecond << " ms";
  }
  return {removed, nullptr};
}

err::Error PullQueue::tell(int32_t mode, const PullEntry& e, int32_t code, const err::Error& taskErr,
                           const Settled& s) {
  if (s.err) return s.err;
  // A parked row tells no one; only the flag is set, so SkipNaturalErrors and ResetNaturalErrors
  // have work to do.
  if (code == kResultNatural) {
    hasNaturalError_ = true;
    return nullptr;
  }
  if (s.removed > 0) {
    event_->OnFinish(mode, e, taskErr);
  } else {
    // A row that stays queued goes to OnError; an unexpected failure is reported as a retry.
    event_->OnError(mode, e, code == kResultFailed ? kResultRetry : code, taskErr);
  }
  return nullptr;
}

void PullQueue::FinishAll(std::vector<End>& ends, Database& base) {
  std::lock_guard lk(mu_);
  // Counted before the exit check: each end remains in progress until its Report, which decrements
  // this even when stopping.
  unreported_ += static_cast<int64_t>(ends.size());
  if (exited_) {
    for (End& x : ends) {
      x.s = {0, io::Eof()};
      x.r = x.decide();
    }
    return;
  }
  const bool apart = &base != &pdb_.db();
  // On another database the base rows commit first, so a row's end is never kept without its base
  // row.
  if (apart) decideAll(ends, base);
  Transaction tx(pdb_.db());
  // Without a transaction each write commits on its own, as Finish after a
  // base update does.
  const bool inTx = !tx.Begin();
  err::Error ce;
  for (End& x : ends) {
    if (!apart) x.r = x.decide();
    x.s = settle(x.e, x.r.first, x.r.second);
    if (!ce) ce = x.s.err;
  }
  // Without a transaction each settle already committed; errors stay per end in x.s.
  if (!inTx) return;
  if (ce) {
    tx.Rollback();
  } else if ((ce = tx.Commit())) {
    MLOG << tag_ << " Finish commit failed: " << ce;
  }
  if (!ce) return;
  // The rows' ends were not kept (nor, on a shared database, the base
  // rows): the rows stay queued and the entries are tried again.
  for (End& x : ends) {
    x.r = {kResultFailed, ce};
    // The rollback left the table as it was before the first pass; each end is settled again as
    // kResultFailed, each write committing alone, so the row stays queued and the entry waits.
    x.s = settle(x.e, x.r.first, x.r.second);
  }
}

void PullQueue::decideAll(std::vector<End>& ends, Database& base) {
  Transaction tx(base);
  const bool inTx = !tx.Begin();
  for (End& x : ends) x.r = x.decide();
  if (!inTx) return;
  // Each base update is one statement: one that failed wrote nothing, and
  // the others are kept.
  err::Error ce = tx.Commit();
  if (!ce) return;
  MLOG << tag_ << " Base commit failed: " << ce;
  // Decisions that ran without a transaction are not reached here; only a failed commit turns
  // every result into kResultFailed.
  for (End& x : ends) x.r = {kResultFailed, ce};
}

err::Error PullQueue::Report(int32_t mode, const PullEntry& e, int32_t code,
                             const err::Error& taskErr, const Settled& s) {
  std::lock_guard lk(mu_);
  // Decremented before the exit check, matching the increment in FinishAll.
  unreported_--;
  if (exited_) return io::Eof();
  return tell(mode, e, code, taskErr, s);
}

std::pair<int64_t, err::Error> PullQueue::ProcessingCount() {
  // A row FinishAll ends counts as unreported from the moment it is no
  // longer picked: both change under the lock.
  std::lock_guard lk(mu_);
  // Picks changed since they were taken are counted too; this never fails.
  return {static_cast<int64_t>(picked_.size()) + unreported_, nullptr};
}

const err::Error& EParentNeverMade() {
  static const err::Error e = err::New("its folder was never made");
  return e;
}

void PullQueue::SkipNaturalErrors(int32_t mode, std::vector<PullEntry>* out) {
  std::lock_guard lk(mu_);
  if (!hasNaturalError_) return;
  std::vector<PullEntry> dropped;
  int n = pdb_.SkipNaturalErrors(&dropped);
  if (n > 0) MLOG << tag_ << " INFO: Skip nature errors - " << n;
  if (n > 0) hasDropped_ = true;
  // Cleared even when nothing was dropped; a later Finish with kResultNatural sets it again.
  hasNaturalError_ = false;
  // Each dropped entry is reported as given up: done, with EParentNeverMade().
  for (const PullEntry& e : dropped) event_->OnError(mode, e, kResultDone, EParentNeverMade());
  if (out) *out = std::move(dropped);
}

void PullQueue::ResetNaturalErrors() {
  std::lock_guard lk(mu_);
  if (!hasNaturalError_) return;
  int n = pdb_.ResetNaturalErrors();
  if (n > 0) {
    MLOG << tag_ << " INFO: Reset nature errors - " << n;
    // Only reset rows make something pickable, so only then does the generation move.
    generation_++;
  }
  hasNaturalError_ = false;
}

err::Error PullQueue::KeepDropped(std::vector<PullEntry> rows) {
  std::lock_guard lk(mu_);
  if (rows.empty()) return nullptr;
  if (err::Error e = pdb_.KeepDropped(std::move(rows))) return e;
  hasDropped_ = true;
  return nullptr;
}

void PullQueue::RestoreDropped(const std::string& pid) {
  std::lock_guard lk(mu_);
  if (!hasDropped_ || exited_) return;
  auto [n, e] = pdb_.RestoreDropped(pid);
  if (e) {
    MLOG << tag_ << " Restore dropped rows of " << pid << " failed: " << e;
    return;
  }
  auto [left, ce] = pdb_.DroppedCount();
  // If the count cannot be read, the flag stays set so that later restores are still tried.
  hasDropped_ = ce || left > 0;
  if (n == 0) return;
  MLOG << tag_ << " INFO: Restore rows dropped for want of " << pid << " - " << n;
  generation_++;
}

std::pair<std::vector<PullEntry>, err::Error> PullQueue::GetEntries() {
  std::lock_guard lk(mu_);
  return pdb_.getEntries();
}

void PullQueue::SetExitFlag() {
  std::lock_guard lk(mu_);
  exited_ = true;
}

// The lock is never released: every later call that takes mu_ blocks for good.
void PullQueue::QuickQuit() { mu_.lock(); }

err::Error PullQueue::Close() {
  std::lock_guard lk(mu_);
  pdb_.Close();
  cfg_.Close();
  return nullptr;
}

}  // namespace zse
