// What a syncer does with one picked entry: the decision against the base
// row, the folder, move and delete operations (on the run loop's thread) and
// the file transfers (on the workers).
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "daemon/base/api/api.h"
#include "daemon/base/cc/cc.h"
#include "daemon/base/cc/fold.h"
#include "daemon/base/log/log.h"
#include "daemon/service/fs/fs.h"
#include "daemon/zse/fault.h"
#include "daemon/zse/syncer.h"

namespace zse {

const err::Error& EIgnoredName() {
  static const err::Error e = err::New("ignored name");
  return e;
}

namespace {

const err::Error& NotFound() {
  static const err::Error e = cc::Errno(ENOENT);
  return e;
}

const err::Error& Exists() {
  static const err::Error e = cc::Errno(EEXIST);
  return e;
}

const err::Error& ParentRepaired() {
  static const err::Error e = err::New("its folder is paired with another one now");
  return e;
}

// Two source entries whose names differ only in letter case under one
// parent, or two entries that the destination maps to one id, cannot both
// have base rows (IsClash): the second is given up, never a reason to end
// the daemon.

// Codes with which a destination refuses to make an entry in a folder that
// it no longer has ("no such directory", or the parent id unknown).
constexpr int32_t kCodeNoDirectory = 616;
bool ParentGone(int32_t code) { return code == kCodeNoDirectory || code == kCodeNoEntry; }

// A move refused because the new parent lies inside the entry.
constexpr int32_t kCodeCircular = 615;

// A folder's delete refused because the folder still holds entries.
constexpr int32_t kCodeNotEmpty = 618;

// A delete's per-entry result that leaves the entry gone from the destination.
bool Gone(int32_t code) { return code == kCodeDeleted || code == kCodeNoEntry; }

// A name the destination already gives another entry; setting a folder aside
// tries this many names, a second apart.
constexpr int32_t kCodeExists = 614;
constexpr int kAsideTries = 5;
constexpr int64_t kSecond100ns = 10'000'000;

// The time a name set aside carries, in 100 ns.
int64_t Now100ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count() / 100;
}

// Calls `fire` with the result when the scope ends.
template <class Fire>
class OnReturn {
 public:
  OnReturn(std::pair<int32_t, err::Error>& r, Fire fire) : r_(r), fire_(std::move(fire)) {}
  ~OnReturn() { fire_(r_.first, r_.second); }

 private:
  std::pair<int32_t, err::Error>& r_;
  Fire fire_;
};

}  // namespace

// A decision reads a few rows of the base table: its own, its parent's, the
// rows up to the root, the holder of its name. Each statement outside a
// transaction begins and ends a read of its own, with the file and shared
// memory locks that takes; the reads of one decision share one. The
// database's lock is held from the start to End, and it is the innermost
// lock: End comes before anything but a read of the base table. Nothing
// else writes the table meanwhile, so the reads see what they would one by
// one.
class Syncer::DecisionRead {
 public:
  explicit DecisionRead(Database& db) : tx_(std::in_place, db) {
    // Already inside a transaction (or refused): each read on its own.
    if (tx_->Begin()) tx_.reset();
  }
  DecisionRead(const DecisionRead&) = delete;
  DecisionRead& operator=(const DecisionRead&) = delete;

  void End() {
    if (tx_) tx_->Commit();
    tx_.reset();
  }

 private:
  std::optional<Transaction> tx_;
};

std::pair<int32_t, err::Error> Syncer::execTask(PullEntry& e, std::unique_lock<std::mutex>& blk) {
  const std::string& tag = env_.Tag;
  if (olderThanReverseMove(e)) {
    MLOG << tag << " Skip " << e.Id << " " << e.Name << ": older than the other side's move of it";
    return {kResultDone, nullptr};
  }
  // Taken now, the echo of the other direction's upload would be a new file
  // of another device at a name the local file holds, or a newer content
  // than the local file's: a conflict copy, or the local file overwritten.
  if (e.Type == kTypeFile && e.Deleted == 0 && echoOfSend(e)) {
    MLOG << tag << " Wait " << e.Id << " " << e.Name << ": the other side's transfer of it is not recorded yet";
    return {kResultRetry, nullptr};
  }
  BaseEntry row;
  DecisionRead read(env_.BFS.fs()->db());
  if (env_.BFS.Get(e.Id, row)) {
    if (e.Deleted != 0) {
      MLOG << tag << " Skip delete " << e.Id;
      return {kResultDone, nullptr};
    }
    if (e.Type == kTypeFolder) {
      read.End();
      return mkdir(e);
    }
    return mkfile(e, blk, read);
  }
  read.End();
  MLOG << tag << " Old-entry: " << row.Type << " " << row.Pid << " " << row.Name;
  if (e.Deleted != 0) return del(row, e);
  if (e.Type != row.Type) {
    MLOG << tag << " FATAL: execTask unexcepted - entry.Type doesn't match!";
    Fault("execTask unexcepted - entry.Type doesn't match! " + e.Id);
  }
  if (e.Pid != row.Pid || e.Name != row.Name) {
    auto r = move(row, e);
    // Renamed on the source to a name the destination keeps out: as when
    // the user renames an entry here to such a name, the entry leaves the
    // destination; the source keeps it under the new name.
    if (r.second && r.second.Is(EIgnoredName())) return del(row, e, true);
    if (r.second) return r;
  }
  if (e.Type == kTypeFile && e.Hash != row.Hash) return modfile(row, e, blk);
  // A folder the other direction paired while this side's making of it
  // waited (both sides made it at once): the entries waiting for it go on,
  // as after this side's own mkdir.
  if (e.Type == kTypeFolder) {
    pq_->RestoreDropped(e.Id);
    pq_->ResetNaturalErrors();
  }
  return {kResultDone, nullptr};
}

// A synced entry that the source moved into a folder this side never makes
// (one whose name this side keeps out or refuses, or below such a folder):
// its place there is out of view here, as if it had been renamed to a name
// kept out, and it leaves this side the same way. Its dropped row comes
// again, and the entry with it, once that folder is made.
void Syncer::SkipParked() {
  std::vector<PullEntry> dropped;
  pq_->SkipNaturalErrors(Mode(), &dropped);
  if (Mode() != kModePull) return;
  std::lock_guard blk(env_.BFS.mutex());
  for (const PullEntry& e : dropped) {
    BaseEntry row;
    if (e.Deleted != 0 || env_.BFS.Get(e.Id, row) || (row.Pid == e.Pid && row.Name == e.Name)) continue;
    MLOG << env_.Tag << " " << env_.BFS.Path(e.Id) << " moved into a folder never made here";
    del(row, e, true);
  }
}

bool Syncer::olderThanReverseMove(const PullEntry& e) {
  auto it = movedOnSource_.find(e.Id);
  if (it == movedOnSource_.end()) return false;
  if (e.Ver <= it->second) return true;
  movedOnSource_.erase(it);
  return false;
}

OpResult Syncer::destMove(const std::string& idDest, const std::string& pidDest, const std::string& name) {
  const int64_t taken = env_.Reverse ? env_.Reverse->GetVer() : 0;
  OpResult m = env_.FSDest->Move(idDest, pidDest, name);
  if (!m.Err && env_.Reverse) env_.Reverse->MovedOnSource(idDest, taken);
  return m;
}

bool Syncer::destParent(const PullEntry& e, std::string& pidDest) {
  auto [id, ge] = env_.BFS.GetDestId(e.Pid);
  if (ge) {
    MLOG << env_.Tag << " Nature error: parent not found - " << e.Id << " " << e.Name;
    return false;
  }
  pidDest = id;
  return true;
}

std::pair<int32_t, err::Error> Syncer::mkdir(const PullEntry& e) {
  const std::string& tag = env_.Tag;
  BFSInstance& bfs = env_.BFS;
  std::string pidDest;
  if (!destParent(e, pidDest)) return {kResultNatural, NotFound()};
  std::string parentPath = bfs.Path(e.Pid);
  std::string path = parentPath + "/" + e.Name;
  if (env_.SyncMode(parentPath) == 0) {
    MLOG << tag << " Skip Mkdir " << path;
    return {kResultDone, nullptr};
  }
  MLOG << tag << " Mkdir " << path;
  std::pair<int32_t, err::Error> r{kResultDone, nullptr};
  OnReturn fire(r, [&](int32_t code, const err::Error& err) {
    env_.Event->OnMkdir(Mode(), path, code, err);
  });
  MkdirResult m = env_.FSDest->MkdirAll(pidDest, e.Name);
  if (m.Err) {
    MLOG << tag << " Mkdir failed: " << m.Code << " " << m.Err;
    // A destination that refuses the entry itself (an unsafe or ignored
    // name) answers "bad data": asking again would never succeed.
    if (m.Code == kCodeBadData) return r = {kResultDone, m.Err};
    if (ParentGone(m.Code) && e.NRetry > 0) remake(e.Pid, 0);
    return r = {kResultRetry, m.Err};
  }
  err::Error be = bfs.Mkdir(e.Id, m.Id, e.Pid, pidDest, e.Name);
  BaseEntry twin;
  if (be && IsClash(be) && twinOf(bfs, m.Id, e, twin) && wrapped(e, pidDest, twin)) {
    std::string aside = setAside(e, pidDest, m.Id);
    if (aside.empty()) return r = {kResultRetry, be};
    if (err::Error me = bfs.Move(twin.IdDest, twin.PidDest, pidDest, aside)) {
      MLOG << tag << " bfs.Move failed: " << me;
      return r = {kResultFailed, me};
    }
    m = env_.FSDest->MkdirAll(pidDest, e.Name);
    if (m.Err) {
      MLOG << tag << " Mkdir failed: " << m.Code << " " << m.Err;
      return r = {kResultRetry, m.Err};
    }
    be = bfs.Mkdir(e.Id, m.Id, e.Pid, pidDest, e.Name);
  }
  // The destination's folder of that name is another source entry's twin:
  // renamed or made there while that entry's own move away from the name is
  // still to come, which the next pass may see done. Met again, a twin the
  // base table records under another parent or name (its move here is held
  // up by this very name) is set aside under a name of its own, its move
  // following from the other side, and the folder is made anew.
  const bool paired = be && IsClash(be) && twinOf(bfs, m.Id, e, twin);
  if (paired && e.NRetry == 0) {
    MLOG << tag << " Mkdir: " << path << " is another entry's on the destination, retried";
    return r = {kResultRetry, be};
  }
  // A twin that could not be set aside is met again: given up now, the
  // folder would never be made here, and what moves into it never either.
  if (paired && (twin.Pid != pidDest || twin.IcsName != cc::FoldCase(e.Name))) {
    if (setAside(e, pidDest, m.Id).empty()) return r = {kResultRetry, be};
    m = env_.FSDest->MkdirAll(pidDest, e.Name);
    if (m.Err) {
      MLOG << tag << " Mkdir failed: " << m.Code << " " << m.Err;
      return r = {kResultRetry, m.Err};
    }
    be = bfs.Mkdir(e.Id, m.Id, e.Pid, pidDest, e.Name);
  }
  // Wrapped on both sides at once (or the destination's folder at the name
  // set aside above): the destination's folder at the name is its own new
  // folder, which no row pairs yet, and the name's holder in the base table
  // is the old folder, whose queued move takes it into this very new folder
  // (there it has left the name already). Each side's new folder would
  // wait for that move and the move for the new folder. The holder's row
  // alone goes aside (nothing holds its place on the destination), the two
  // new folders are paired, and the holder's move follows.
  BaseEntry made;
  if (be && IsClash(be) && !twinOf(bfs, m.Id, e, made) && movingInto(e, m.Id)) {
    be = bfs.Mkdir(e.Id, m.Id, e.Pid, pidDest, e.Name);
  }
  // The name is held in the base table by another entry whose own change is
  // still queued here: a twin in this very folder under this very name, or
  // a row of the source's that the destination no longer holds there. That
  // change may take the entry away from the name (the source renamed that
  // folder while the other side made one of its old name), which frees the
  // name for this folder; given up now, this folder would stay on one side
  // only once that rename went.
  const bool atName = paired && twin.Pid == pidDest && twin.IcsName == cc::FoldCase(e.Name);
  std::string holder;
  if (atName) {
    holder = twin.IdDest;
  } else if (be && IsClash(be) && !paired) {
    auto [id, re] = bfs.Resolve(e.Pid, e.Name);
    if (!re && id != e.Id) holder = id;
  }
  bool holderQueued = true;
  if (!holder.empty()) {
    auto [queued, qe] = pq_->pdb().Has(holder);
    holderQueued = queued || qe;
    if (queued && !qe) {
      MLOG << tag << " Mkdir: " << path << " is another entry's, whose change is queued; retried";
      return r = {kResultRetry, be};
    }
    // The other direction has moved the holder on the source (a folder whose
    // crossing move it sent back, under a conflict name where the source had
    // taken its old name again), and the source's report of that move is yet
    // to be taken in here: the rows queued of the holder before it are
    // skipped as older, and the report itself takes the holder away from the
    // name.
    if (movedOnSource_.count(holder) > 0) {
      MLOG << tag << " Mkdir: " << path << " is another entry's, moved on the source and not listed yet; retried";
      return r = {kResultRetry, be};
    }
  }
  // Met again, a twin in this very folder under this very name whose own
  // entry has nothing queued any more and is one whose delete this side
  // refused: the other device deleted that folder (its delete here was
  // refused, the folder holding entries of this device not yet sent, and it
  // stays to be made again there) and made a new one of the same name.
  // Folders made on both sides at one name are one folder: the folder kept
  // here takes the new folder's id, so that the other device's entries come
  // down into it and this device's go up into it. A twin whose entry is
  // alive there (moved to the name by this device, the new folder being
  // one this device made of it first and deleted since) keeps its own.
  // (Case twins, both on the source, differ in the name's case.)
  if (atName && !holderQueued && Mode() == kModePull && twin.PidDest == e.Pid && twin.Name == e.Name &&
      keptHere_.count(twin.IdDest) > 0) {
    be = BFSInstance(bfs.fs(), 1 - bfs.Mode).ChgDestId(twin.IdDest, e.Id);
    if (!be) {
      keptHere_.erase(twin.IdDest);
      MLOG << tag << " Mkdir: " << path << " is the folder kept here, paired with it";
    }
  }
  // The local disk holds one entry at a name, and the row holding this very
  // name (not a case twin's) has nothing queued: that entry left the name
  // there an instant ago, and this side lists its change next. Typically
  // the other direction moved it here onto the name this folder took at
  // once, and the disk gave it a conflict name of its own, which the base
  // table learns only from that listing. Given up now, this folder would
  // stay here only.
  BaseEntry held;
  if (be && IsClash(be) && Mode() == kModePush && !holder.empty() && !bfs.Get(holder, held) &&
      held.Pid == e.Pid && held.Name == e.Name) {
    MLOG << tag << " Mkdir: " << path << " is another entry's in the base table, gone from it here; retried";
    return r = {kResultRetry, be};
  }
  if (be) {
    if (IsClash(be)) {
      MLOG << tag << " Mkdir given up, the base table holds a clashing entry: " << path << " "
           << be;
      return r = {kResultDone, be};
    }
    MLOG << tag << " FATAL: bfs.Mkdir: " << be;
    return r = {kResultFailed, be};
  }
  // The folder may be one given up before (a name refused or kept out here)
  // and taken now, renamed on the source: the entries below it, dropped for
  // want of it, come again. The other direction may have given up the
  // destination's folder alike.
  pq_->RestoreDropped(e.Id);
  if (env_.Reverse) env_.Reverse->FolderMade(m.Id);
  pq_->ResetNaturalErrors();
  return r;
}

// The source wrapped a folder into a new folder of its own name (renamed it
// away, made the new folder, moved the old one into it): the destination's
// folder at the name is the old folder's twin, and the old folder's queued
// move waits for the new folder (directly, or through new folders made in
// it), whose making here waits for the name. Neither would ever go; the
// ordering follows from the queue, not from how often either was tried.
// The caller sets the twin aside under a name of its own, its row
// following, and makes the folder anew; the twin's queued move then takes it
// into the new folder. `twin` is the base row as twinOf gives it.
// Alike when the source then moved an entry out of the old folder into the
// new one and deleted the old folder (mv A/inner/f A/f; rm -r A/inner): the
// old folder's delete waits for that move (see movedOut), the move for the
// new folder, and the new folder for the name. Set aside, the old folder is
// deleted under its own name once the move went; nothing of it is lost.
bool Syncer::wrapped(const PullEntry& e, const std::string& pidDest, const BaseEntry& twin) {
  if (twin.Pid != pidDest || twin.IcsName != cc::FoldCase(e.Name)) return false;
  if (queuedLanding(twin.IdDest, e.Id) == e.Id) {
    MLOG << env_.Tag << " Mkdir: " << env_.BFS.Path(e.Pid) << "/" << e.Name
         << " is held by the folder whose queued move waits for it; set aside";
    return true;
  }
  if (!deleteWaitsInto(twin.IdDest, e.Id)) return false;
  MLOG << env_.Tag << " Mkdir: " << env_.BFS.Path(e.Pid) << "/" << e.Name
       << " is held by the folder whose queued delete waits for an entry moved into it; set aside";
  return true;
}

bool Syncer::deleteWaitsInto(const std::string& id, const std::string& into) {
  std::string pid;
  auto [queued, qe] = pq_->pdb().Has(id);
  auto [live, le] = pq_->pdb().LiveParent(id, pid);
  return queued && !qe && !live && !le && movedOut(id, into);
}

// True when the base table's holder of e's name has a queued change that
// takes it into `e` itself (directly, or through new folders made in it)
// and is not the destination's `idDest`; its row is then set aside under
// a name of its own, in the base table only. Alike when the holder's
// queued change is a delete that waits for an entry moved out into `e`:
// the source unwrapped a folder and wrapped it again (mv A/inner t;
// rm -r A; mkdir A; mv t A/inner) while the other side renamed the old
// folder away from the name, so that the destination made the new folder
// at once; the delete waits for the move, the move for the new folder and
// the new folder for the name. Set aside, the old folder is deleted under
// its own name once the move went. The caller holds the base table's
// mutex.
bool Syncer::movingInto(const PullEntry& e, const std::string& idDest) {
  BFSInstance& bfs = env_.BFS;
  auto [holder, re] = bfs.Resolve(e.Pid, e.Name);
  BaseEntry h;
  if (re || holder == e.Id || bfs.Get(holder, h) || h.IdDest == idDest) return false;
  const bool movesIn = queuedLanding(holder, e.Id) == e.Id;
  if (!movesIn && !deleteWaitsInto(holder, e.Id)) return false;
  const std::string aside = fs::NameWithTime(e.Name, Now100ns());
  if (err::Error be = bfs.Move(h.Id, h.Pid, h.PidDest, aside)) {
    MLOG << env_.Tag << " bfs.Move failed: " << be;
    return false;
  }
  MLOG << env_.Tag << " Mkdir: " << bfs.Path(e.Pid) << "/" << e.Name
       << (movesIn ? " is made at once on both sides, the old folder of its name moving into it"
                   : " is made, the old folder of its name deleted once an entry moved out of it into this one")
       << "; its row set aside";
  return true;
}

// The base row, seen from the destination's side, that pairs the
// destination's `idDest` with a source entry other than `e`.
bool Syncer::twinOf(BFSInstance& bfs, const std::string& idDest, const PullEntry& e, BaseEntry& twin) {
  return !BFSInstance(bfs.fs(), 1 - bfs.Mode).Get(idDest, twin) && twin.IdDest != e.Id;
}

std::string Syncer::setAside(const PullEntry& e, const std::string& pidDest, const std::string& idDest,
                             int32_t* refusal) {
  const std::string& tag = env_.Tag;
  int64_t now = Now100ns();
  for (int i = 0; i < kAsideTries; i++, now += kSecond100ns) {
    std::string aside = fs::NameWithTime(e.Name, now);
    OpResult m = destMove(idDest, pidDest, aside);
    if (!m.Err) {
      MLOG << tag << " Set aside " << env_.BFS.Path(e.Pid) << "/" << e.Name << " => " << aside;
      return aside;
    }
    MLOG << tag << " Set aside failed: " << m.Code << " " << m.Err;
    if (refusal) *refusal = m.Code;
    if (m.Code != kCodeExists) return "";
  }
  return "";
}

// A new file of the other device whose name the base table still gives
// another entry of the folder here: the other device deleted or moved that
// entry away, and this side kept it at the name (a folder deleted there
// while new files were put into it here stays, to be made again there).
// Written now, the file would take a conflict name here and its row could
// not be recorded beside the holder's, so it would go back up as a copy
// while its own name stayed apart on the two sides for good. Met once, the
// holder's own move away may still be queued. Met again, the holder is set
// aside here under a name of its own and its row follows (what the other
// side makes of it again takes that name), and the file takes the name.
// The caller holds the base table's mutex.
bool Syncer::claimName(const PullEntry& e, const std::string& path, DecisionRead& read) {
  BFSInstance& bfs = env_.BFS;
  auto [holder, re] = bfs.Resolve(e.Pid, e.Name);
  BaseEntry row;
  if (re || holder == e.Id || bfs.Get(holder, row)) return true;
  if (e.NRetry == 0) {
    MLOG << env_.Tag << " Mkfile: " << path << " is another entry's in the base table, retried";
    return false;
  }
  read.End();
  std::string aside = setAside(e, row.PidDest, row.IdDest);
  // Not set aside: the file is written under a conflict name, as before.
  if (aside.empty()) return true;
  if (err::Error be = bfs.Move(row.Id, row.Pid, row.PidDest, aside)) MLOG << env_.Tag << " bfs.Move failed: " << be;
  return true;
}

// An entry whose new name another entry still holds on the destination,
// met twice: two entries that swapped names (or a longer cycle of renames)
// would each wait for the other for ever. It is parked under a name of its
// own where it is, which frees its old name for the next move; the row
// follows, and the retry moves it on to its name once that is free. A name
// the destination gives an entry the base table does not know is freed by
// the other syncer, which sets its own twin of this entry aside. When the
// name is a folder's above the entry (`pidDest` is the destination's new
// parent), that folder's own move may go into the entry (a folder and one
// below it swapping places: mv A/B t; mv A t/A; mv t A), which it cannot
// while the entry is inside it, and parked where it is the entry would wait
// for it for ever: the entry is parked in its new folder instead, out of
// the holder.
void Syncer::park(const BaseEntry& row, const PullEntry& e, const std::string& pidDest) {
  const std::string& tag = env_.Tag;
  size_t dot = e.Name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = e.Name.size();
  std::string parked = e.Name.substr(0, dot) + "(" + e.Id + ")" + e.Name.substr(dot);
  auto [holder, re] = env_.BFS.Resolve(e.Pid, e.Name);
  const bool out = !re && holder != e.Id && inside(row.Pid, holder);
  const std::string& pid = out ? e.Pid : row.Pid;
  const std::string& pidAt = out ? pidDest : row.PidDest;
  if (pid == row.Pid && parked == row.Name) return;  // parked already: waits for the name
  OpResult m = destMove(row.IdDest, pidAt, parked);
  if (m.Err) {
    MLOG << tag << " Park failed: " << m.Code << " " << m.Err;
    return;
  }
  MLOG << tag << " Parked " << env_.BFS.Path(row.Pid) << "/" << row.Name << " => " << env_.BFS.Path(pid) << "/"
       << parked;
  if (err::Error be = env_.BFS.Move(e.Id, pid, pidAt, parked)) MLOG << tag << " bfs.Move failed: " << be;
}

bool Syncer::inside(std::string id, const std::string& folder) {
  BFSInstance& bfs = env_.BFS;
  for (int depth = 0; depth < kMaxDepth && id != bfs.Getroot(); depth++) {
    if (id == folder) return true;
    BaseEntry up;
    if (bfs.Get(id, up)) return false;
    id = up.Pid;
  }
  return false;
}

std::pair<int32_t, err::Error> Syncer::move(const BaseEntry& row, const PullEntry& e) {
  const std::string& tag = env_.Tag;
  BFSInstance& bfs = env_.BFS;
  std::string oldParent = bfs.Path(row.Pid);
  std::string pidDest;
  if (!destParent(e, pidDest)) return {kResultNatural, NotFound()};
  std::string newParent = bfs.Path(e.Pid);
  std::string src = oldParent + "/" + row.Name;
  std::string dst = newParent + "/" + e.Name;
  if (env_.SyncMode(oldParent) == 0 && env_.SyncMode(newParent) == 0) {
    MLOG << tag << " Skip Move " << src << " " << dst;
    return {kResultDone, nullptr};
  }
  MLOG << tag << " Move " << src << " " << dst;
  std::pair<int32_t, err::Error> r{kResultDone, nullptr};
  OnReturn fire(r, [&](int32_t code, const err::Error& err) {
    env_.Event->OnMove(Mode(), src, dst, code, err);
  });
  if (err::Error ae = asideDeletedAncestor(row, e)) {
    // Moved now, the entry would take a conflict name beside the folder (or
    // be refused), its row would stay below the folder, and the folder's
    // delete would take it.
    MLOG << tag << " Move waits: " << ae;
    return r = {kResultRetry, ae};
  }
  // The name is another entry's in the base table whose own change is
  // queued: that change may take it away (the source renamed it and moved
  // this entry onto its name). Moved now, the entry would take a conflict
  // name where the destination gives one, the base table could not record
  // it there, and its row would stay where it was, to be taken by a delete
  // of its old folder. It waits for as long as that change is queued, as
  // for a name the destination refuses: met again, it is parked under a
  // name of its own, so that entries that swapped names never wait for
  // each other.
  OpResult m = nameQueued(e) ? OpResult{kCodeExists, Exists()} : destMove(row.IdDest, pidDest, e.Name);
  if (m.Err && m.Code == kCodeCircular && e.NRetry > 0) m = undoCrossingMoves(row, e, pidDest, m);
  // The service no longer has the folder (another device deleted it), and
  // the other direction has taken that delete in: refused here, the folder
  // holding entries not synced yet, it stays, and goes there again.
  if (m.Err && m.Code == kCodeNoEntry && row.Type == kTypeFolder && Mode() == kModePush && env_.Reverse &&
      !env_.Reverse->Queued(row.IdDest) && remakeAt(row, e.Pid, pidDest, e.Name)) {
    return r;
  }
  if (m.Err) {
    MLOG << tag << " Move failed: " << m.Code << " " << m.Err;
    if (m.Code == kCodeBadData) return r = {kResultDone, m.Err};
    if (m.Code == kCodeNoDirectory && e.NRetry > 0) remake(e.Pid, 0);
    if (m.Code == kCodeExists && e.NRetry > 0) park(row, e, pidDest);
    return r = {kResultRetry, m.Err};
  }
  if (err::Error be = bfs.Move(e.Id, e.Pid, pidDest, e.Name)) {
    MLOG << tag << " bfs.Move failed: " << be;
  }
  return r;
}

// The base table's holder of e's name, another entry, has a row queued in
// this direction (see move). The caller holds the base table's mutex.
bool Syncer::nameQueued(const PullEntry& e) {
  auto [holder, re] = env_.BFS.Resolve(e.Pid, e.Name);
  BaseEntry h;
  if (re || holder == e.Id || env_.BFS.Get(holder, h)) return false;
  auto [queued, qe] = pq_->pdb().Has(holder);
  if (!queued || qe) return false;
  MLOG << env_.Tag << " Move: " << env_.BFS.Path(e.Pid) << "/" << e.Name
       << " is another entry's, whose change is queued; retried";
  return true;
}

// The name the entry moves to is held by a folder above it whose delete is
// queued: the source moved the entry out to its old folder's own name and
// deleted that folder (mv D/F tmp; rm -r D; mv tmp D). The delete waits for
// the move (see movedOut) and the move for the name: neither would ever go.
// The folder, deleted once the move went, is set aside first under a name
// of its own, its row following, so that the move takes the name (a
// destination that would rather give the move a conflict name never has to).
// Alike a folder anywhere whose delete the destination refused, holding
// entries the other side put into it (it was taken out here, deleted or
// renamed to a name kept out, and this entry renamed to its name): the
// delete waits for those entries to come here, which they do only into the
// folder made again here, at the name this entry holds here; the move
// waits for the delete. Set aside, the folder keeps them, under a name of
// its own on both sides, and the move takes the name.
// The caller holds the base table's mutex; an error when the folder holds
// the name and could not be set aside.
err::Error Syncer::asideDeletedAncestor(const BaseEntry& row, const PullEntry& e) {
  BFSInstance& bfs = env_.BFS;
  auto [holder, re] = bfs.Resolve(e.Pid, e.Name);
  BaseEntry h;
  if (re || holder == e.Id || bfs.Get(holder, h) || h.Type != kTypeFolder) return nullptr;
  auto [queued, qe] = pq_->pdb().Has(holder);
  std::string pid;
  auto [live, le] = pq_->pdb().LiveParent(holder, pid);
  if (!queued || qe || live || le) return nullptr;
  if (!inside(row.Pid, holder) && refusedAt_.count(holder) == 0) return nullptr;
  int32_t refusal = 0;
  std::string aside = setAside(e, h.PidDest, h.IdDest, &refusal);
  // The destination has no such folder there any more: the other side
  // deleted it too (and may have moved this very entry out onto its name
  // alike), or deleted the folder it was in after moving it out. Nothing
  // holds the name there; only the row goes aside, and the folder's delete
  // then finds it gone or takes it where it is.
  if (aside.empty() && ParentGone(refusal)) aside = fs::NameWithTime(e.Name, Now100ns());
  if (aside.empty()) return err::New("the folder holding its name, whose delete waits for it, was not set aside");
  if (err::Error be = bfs.Move(h.Id, h.Pid, h.PidDest, aside)) MLOG << env_.Tag << " bfs.Move failed: " << be;
  return nullptr;
}

// A move that the destination refuses as circular: there, a folder on the
// way to the new parent was moved into the entry, a move the other
// direction has queued and cannot make on its own destination either (here
// the entry holds that folder's new parent). Each would wait for the other
// for ever. Met again, this side's move wins: the folder whose queued move
// closes the cycle goes back on the destination to where the base table has
// it, and the move is tried again (a cycle may run through more than one
// such folder); the other direction skips its queued rows of that folder as
// older than the move back (see MovedOnSource). Only the other device's
// moves that close the cycle are undone: its other changes on the way, a
// rename in place included, stay; no entry is lost. Only the push side has
// a reverse, so the two sides never both give way. The caller holds the
// base table's mutex. `m` is the refused move's result; the last try's is
// returned.
OpResult Syncer::undoCrossingMoves(const BaseEntry& row, const PullEntry& e, const std::string& pidDest,
                                   OpResult m) {
  if (!env_.Reverse) return m;
  for (int i = 0; i < kMaxDepth && m.Err && m.Code == kCodeCircular; i++) {
    BaseEntry closer;
    if (!cycleCloser(row.IdDest, pidDest, closer)) break;
    // Its own move back would close a cycle as well: its old folder lies
    // inside it there (moved in by the other device, with a folder this side
    // moved into it first). The folder closing that cycle goes back first,
    // and so on; the move is then tried again.
    for (int j = 0; j < kMaxDepth && wayMeets(closer.Pid, closer.Id, nullptr); j++) {
      BaseEntry inner;
      if (!cycleCloser(closer.Id, closer.Pid, inner)) break;
      closer = inner;
    }
    const std::string path = env_.BFS.Path(closer.IdDest);
    OpResult back = moveBack(closer);
    if (back.Err) {
      MLOG << env_.Tag << " Move back of " << path << " failed: " << back.Code << " " << back.Err;
      return m;
    }
    MLOG << env_.Tag << " Moved " << path << " back, its move there crossed this one";
    m = destMove(row.IdDest, pidDest, e.Name);
  }
  return m;
}

// The destination's way up from its folder `id`: each folder's parent is the
// one its row queued in the other direction gives it (a change made there
// and not taken in here yet), else the base table's. `moved` (when given)
// gets, nearest first, the folders on the way that have a base row and a
// queued row that puts them in another folder. True when the way meets
// `idDest`.
bool Syncer::wayMeets(std::string id, const std::string& idDest, std::vector<BaseEntry>* moved) {
  BFSInstance dest(env_.BFS.fs(), 1 - Mode());
  for (int depth = 0; depth < kMaxDepth && id != dest.Getroot(); depth++) {
    if (id == idDest) return true;
    BaseEntry up;
    const bool based = !dest.Get(id, up);
    std::string queued;
    if (env_.Reverse->QueuedParent(id, queued)) {
      if (based && queued != up.Pid && moved) moved->push_back(up);
      id = queued;
    } else if (based) {
      id = up.Pid;
    } else {
      return false;
    }
  }
  return false;
}

// Of the folders whose queued moves put the destination's `pidDest` inside
// `idDest`, the nearest one whose place in the base table lies outside the
// entry there: moved back, it alone breaks the cycle. When each of them
// would leave the cycle closed, the nearest; the cycle is then met again.
bool Syncer::cycleCloser(const std::string& idDest, const std::string& pidDest, BaseEntry& closer) {
  std::vector<BaseEntry> moved;
  if (!wayMeets(pidDest, idDest, &moved) || moved.empty()) return false;
  closer = moved.front();
  for (const BaseEntry& b : moved) {
    if (!wayMeets(b.Pid, idDest, nullptr)) {
      closer = b;
      break;
    }
  }
  return true;
}

// Its old name taken there again meanwhile, the folder goes back under a
// conflict name of its own, which the other direction then gives it here
// too; its old parent gone there, that parent is made again first (see
// remake). Either way both sides end alike.
OpResult Syncer::moveBack(const BaseEntry& closer) {
  BFSInstance& bfs = env_.BFS;
  OpResult back = destMove(closer.Id, closer.Pid, closer.Name);
  if (back.Err && back.Code == kCodeNoDirectory && remake(closer.PidDest, 0)) {
    back = destMove(closer.Id, bfs.GetDestId(closer.PidDest).first, closer.Name);
  }
  if (back.Err && back.Code == kCodeExists) {
    PullEntry named;
    named.Pid = closer.PidDest;
    named.Name = closer.Name;
    if (!setAside(named, bfs.GetDestId(closer.PidDest).first, closer.Id).empty()) return {};
  }
  return back;
}

err::Error Syncer::collect(const std::string& id, std::vector<DeleteItem>& items, int depth,
                           std::vector<BaseEntry>* rows) {
  if (depth >= kMaxDepth) {
    MLOG << env_.Tag << " bfs.List: tree deeper than " << kMaxDepth << " below " << id;
    return nullptr;
  }
  auto [kids, e] = env_.BFS.List(id);
  if (e) return e;
  for (const BaseEntry& k : kids) {
    if (k.Type == kTypeFolder) {
      if ((e = collect(k.Id, items, depth + 1, rows))) return e;
      items.push_back({k.IdDest, ""});
    } else {
      items.push_back({k.IdDest, k.HashDest});
    }
    if (rows) rows->push_back(k);
  }
  return nullptr;
}

// The destination lost a folder that the base table still pairs with a
// source folder: the other side deleted it while this side put something
// new into it (the other syncer's delete was refused, the folder not being
// empty). The folder is made again where its row says, its missing
// ancestors first, and the row takes the new dest id; the entry that met
// the missing folder is retried into it. Callers do this only when the
// entry meets the missing folder a second time: a local folder is out of
// the local model for a moment while a removal and re-adding of it are
// taken in, and must not be made again under its old name then.
bool Syncer::remake(const std::string& id, int depth) {
  const std::string& tag = env_.Tag;
  BFSInstance& bfs = env_.BFS;
  BaseEntry row;
  if (id == bfs.Getroot() || depth >= kMaxDepth || bfs.Get(id, row) || row.Type != kTypeFolder) return false;
  auto [pidDest, ge] = bfs.GetDestId(row.Pid);
  if (ge) return false;
  MLOG << tag << " Remake " << bfs.Path(id) << ", gone on the destination";
  MkdirResult m = env_.FSDest->MkdirAll(pidDest, row.Name);
  if (m.Err && ParentGone(m.Code) && remake(row.Pid, depth + 1)) {
    pidDest = bfs.GetDestId(row.Pid).first;
    m = env_.FSDest->MkdirAll(pidDest, row.Name);
  }
  if (m.Err) {
    MLOG << tag << " Remake failed: " << m.Code << " " << m.Err;
    return false;
  }
  if (m.Id == row.IdDest) return false;
  if (bfs.ChgDestId(row.IdDest, m.Id)) return false;
  // The folder found there may be one the other direction knew nothing of
  // (made by another device at that name): its entries parked for want of
  // it may go on now.
  if (env_.Reverse) {
    env_.Reverse->FolderMade(m.Id);
    env_.Reverse->FolderPaired();
  }
  return true;
}

bool Syncer::MakeAgainWhereQueued(const std::string& id) {
  BFSInstance& bfs = env_.BFS;
  std::string pid, name;
  // A row older than the other direction's move of the folder (see
  // QueuedParent) tells nothing of where it is now.
  if (movedOnSource_.count(id) > 0) return false;
  {
    std::lock_guard lk(pq_->mutex());
    auto [live, qe] = pq_->pdb().LiveParent(id, pid, &name);
    if (!live || qe) return false;
  }
  BaseEntry row;
  if (bfs.Get(id, row) || row.Type != kTypeFolder) return false;
  // Its new parent not made here yet: that comes first.
  auto [pidDest, ge] = bfs.GetDestId(pid);
  return !ge && remakeAt(row, pid, pidDest, name);
}

// The folder's move can never be made on the destination, which no longer
// has it (the other side deleted it, and its delete was refused on this
// side's source, or there), nor can the folder always be made again where
// the base table has it (see remake), its old parent gone as well. It is
// made where the move puts it, and the row takes the new folder there: the
// other side's queued delete of the old one then finds no row and ends.
bool Syncer::remakeAt(const BaseEntry& row, const std::string& pid, const std::string& pidDest,
                      const std::string& name) {
  const std::string& tag = env_.Tag;
  BFSInstance& bfs = env_.BFS;
  MLOG << tag << " Remake " << bfs.Path(pid) << "/" << name << ", gone on the destination where it was moved from";
  MkdirResult m = env_.FSDest->MkdirAll(pidDest, name);
  if (m.Err) {
    MLOG << tag << " Remake failed: " << m.Code << " " << m.Err;
    return false;
  }
  if (m.Id == row.IdDest || bfs.ChgDestId(row.IdDest, m.Id)) return false;
  if (err::Error be = bfs.Move(row.Id, pid, pidDest, name)) MLOG << tag << " bfs.Move failed: " << be;
  if (env_.Reverse) {
    env_.Reverse->FolderMade(m.Id);
    env_.Reverse->FolderPaired();
  }
  return true;
}

std::string Syncer::queuedLanding(const std::string& id, const std::string& until) {
  std::string cur = id;
  for (int depth = 0; depth < kMaxDepth; depth++) {
    std::string pid;
    auto [live, qe] = pq_->pdb().LiveParent(cur, pid);
    if (!live || qe) return "";
    BaseEntry up;
    if (pid == until || !env_.BFS.Get(pid, up)) return pid;
    cur = pid;
  }
  return "";
}

bool Syncer::othersEmptying(const std::string& id) {
  std::lock_guard lk(pq_->mutex());
  auto [rows, qe] = pq_->pdb().getEntries();
  if (qe) return true;
  for (const PullEntry& q : rows) {
    if (q.Deleted != 0 && q.Id != id && !keptWaiting_.count(q.Id)) return true;
  }
  return false;
}

bool Syncer::movedOut(const std::string& id, const std::string& into) {
  std::unordered_set<std::string> within{id};
  std::vector<std::string> below;
  std::vector<std::pair<std::string, int>> folders{{id, 0}};
  while (!folders.empty()) {
    auto [f, depth] = folders.back();
    folders.pop_back();
    if (depth >= kMaxDepth) continue;
    auto [kids, le] = env_.BFS.List(f);
    if (le) return false;
    for (const BaseEntry& k : kids) {
      below.push_back(k.Id);
      if (k.Type != kTypeFolder) continue;
      within.insert(k.Id);
      folders.push_back({k.Id, depth + 1});
    }
  }
  for (const std::string& k : below) {
    std::string landing = queuedLanding(k, into);
    if (!landing.empty() && !within.count(landing) && (into.empty() || landing == into)) return true;
  }
  return false;
}

std::pair<int32_t, err::Error> Syncer::del(const BaseEntry& row, const PullEntry& e, bool outOfView) {
  const std::string& tag = env_.Tag;
  std::string parentPath = env_.BFS.Path(row.Pid);
  std::string path = parentPath + "/" + row.Name;
  if (env_.SyncMode(parentPath) == 0) {
    MLOG << tag << " Skip Delete " << path;
    return {kResultDone, nullptr};
  }
  // The source moved an entry out of the folder before deleting it (the
  // queue picks deletions first): deleted now, the moved entry would go with
  // the folder, and its move would find no row and make it anew, empty, its
  // contents never listed again. The delete waits for as long as that move
  // is queued, however often it fails meanwhile.
  if (row.Type == kTypeFolder && movedOut(row.Id)) {
    MLOG << tag << " Delete of " << path << " waits: an entry below it moved out";
    return {kResultRetry, nullptr};
  }
  MLOG << tag << " Delete " << path << (outOfView ? ": renamed on the source to a name kept out here" : "");
  std::pair<int32_t, err::Error> r{kResultDone, nullptr};
  OnReturn fire(r, [&](int32_t code, const err::Error& err) {
    env_.Event->OnDelete(Mode(), path, code, err);
  });
  std::vector<DeleteItem> items;
  std::vector<BaseEntry> below;
  if (err::Error le = collect(row.Id, items, 0, outOfView ? &below : nullptr)) {
    MLOG << tag << " bfs.List failed: " << le;
    return r = {kResultFailed, le};
  }
  // A folder renamed out of view is still on the source with what it
  // holds, and a later rename into view lists the folder alone: the entries
  // below it are kept aside as if dropped for want of it, and come again
  // once it is made here (see RestoreDropped). Kept before they go, so that
  // none is gone here without a way back.
  if (outOfView && !below.empty()) {
    std::vector<PullEntry> kept;
    for (const BaseEntry& b : below) {
      PullEntry k;
      k.Id = b.Id, k.Pid = b.Pid, k.Name = b.Name, k.Hash = b.Hash, k.Type = b.Type, k.Ver = e.Ver;
      kept.push_back(std::move(k));
    }
    if (err::Error ke = pq_->KeepDropped(std::move(kept))) {
      MLOG << tag << " Delete of " << path << " waits, its entries not kept aside: " << ke;
      return r = {kResultRetry, ke};
    }
  }
  items.push_back({row.IdDest, row.HashDest});
  DeleteResult d = env_.FSDest->Delete(items);
  if (d.Err && d.Code != kCodePartial) {
    MLOG << tag << " Delete failed: " << d.Code << " " << d.Err;
    return r = {kResultRetry, d.Err};
  }
  size_t n = std::min(items.size(), d.Results.size());
  for (size_t i = 0; i < n; i++) {
    MLOG << tag << " Delete result: " << items[i].Id << " " << d.Results[i];
    if (!Gone(d.Results[i])) continue;
    if (err::Error be = env_.BFS.DeleteByDest(items[i].Id)) {
      MLOG << tag << " bfs.Delete failed: " << be;
      return r = {kResultFailed, be};
    }
  }
  // Renamed out of view, a folder this side keeps (it holds entries of this
  // side not sent yet) must not stay paired with the source's folder, which
  // the source keeps under the name kept out here: what this side sends into
  // it would go there. The sending direction makes it again on the source
  // under its name here, outermost first, the row taking the new folder, as
  // it does with a folder deleted there while this side filled it; until
  // that goes, the delete is tried again. Where anything else is left, the
  // pull delete's rule below holds.
  Syncer* sender = sender_.load();
  bool kept = outOfView && sender && n == items.size();
  for (size_t i = 0; kept && i < n; i++) {
    kept = Gone(d.Results[i]) || (d.Results[i] == kCodeNotEmpty && items[i].Hash.empty());
  }
  for (size_t i = n; kept && i-- > 0;) {
    if (Gone(d.Results[i])) continue;
    if (!sender->MakeAgain(items[i].Id)) {
      MLOG << tag << " Delete of " << path << ": " << items[i].Id << " not made again on the source, tried again later";
      return r = {kResultRetry, api::Errno(kCodeNotEmpty)};
    }
    MLOG << tag << " Kept " << items[i].Id << ", it holds entries not sent; made again on the source";
  }
  if (kept) return r;
  // The entry itself is still on the service: a folder that holds entries
  // the base table does not pair (moved into it there, or added by another
  // device). Only paired entries are ever sent and the service refuses to
  // delete a folder that is not empty, so a later try takes nothing that
  // another side added: the row waits and is tried again. An entry added
  // there that comes down makes the folder again here, which gives the
  // folder's row another id; the waiting row then finds no base row and
  // ends.
  // A local folder that still holds entries is kept on purpose, to be made
  // again on the service by the entries' uploads: that row ends, but not at
  // once. The entries that keep it may be synced entries moved in here whose
  // own deletes (the other device deleted them too) are queued behind it, or
  // wait (for a move out of them): it is tried again for as long as another
  // delete is queued here (other than of folders kept alike), and then
  // deletes the folder they left empty. Ended before, the emptied folder
  // stayed here only, with nothing left in it to make it again there.
  const bool refused = n < items.size() || !Gone(d.Results[n - 1]);
  const bool keptHere = n == items.size() && d.Results[n - 1] == kCodeNotEmpty;
  // Refused again after the other direction has listed the service since
  // the first refusal and has nothing queued: what the folder holds there
  // will neither come here nor go (entries under names this side keeps out,
  // or refuses). The folder stays there and is made again here, empty;
  // waiting would never end.
  if (keptHere && Mode() == kModePush && env_.Reverse) {
    // The other device moved or renamed the folder there: its row in the
    // other direction cannot run while the folder is gone here, and waits
    // for nothing this delete could bring about.
    if (env_.Reverse->MakeAgainWhereQueued(row.IdDest)) {
      refusedAt_.erase(row.Id);
      MLOG << tag << " Delete of " << path << " refused: moved there, holding entries not synced here; made again here";
      return r;
    }
    auto [at, first] = refusedAt_.try_emplace(row.Id, env_.Reverse->Listings());
    if (!first && env_.Reverse->Listings() > at->second && env_.Reverse->Empty() &&
        env_.Reverse->MakeAgain(row.IdDest)) {
      refusedAt_.erase(at);
      MLOG << tag << " Delete of " << path << " refused: it holds entries not synced here; made again here";
      return r;
    }
  } else {
    refusedAt_.erase(row.Id);
  }
  const bool waitHere = keptHere && Mode() == kModePull && (e.NRetry == 0 || othersEmptying(row.Id));
  if (waitHere) {
    keptWaiting_.insert(row.Id);
  } else {
    keptWaiting_.erase(row.Id);
  }
  if (refused && (Mode() == kModePush || waitHere)) {
    int32_t code = n < items.size() ? d.Code : d.Results[n - 1];
    MLOG << tag << " Delete of " << path << " refused: " << code << ", tried again later";
    return r = {kResultRetry, api::Errno(code)};
  }
  // A file the destination did not delete (not found where its row puts it:
  // moved there, the move not taken in yet) stays paired with an entry the
  // source no longer has: ended now, its row would stay, and every move or
  // upload of it from there would meet the deleted id for ever. It is tried
  // again, to find the file where it went.
  if (refused && row.Type != kTypeFolder) {
    int32_t code = n < items.size() ? d.Code : d.Results[n - 1];
    MLOG << tag << " Delete of " << path << " failed: " << code << ", tried again later";
    return r = {kResultRetry, api::Errno(code)};
  }
  if (keptHere && Mode() == kModePull) keptHere_.insert(row.Id);
  return r;
}

void Syncer::handOff(const PullEntry& e, std::unique_lock<std::mutex>& blk, std::vector<std::string> sent,
                     std::function<std::pair<int32_t, err::Error>(Recorded&)> transfer) {
  int32_t mode = Mode();
  if (!sent.empty()) env_.Reverse->Sending(sent);
  // The base table's mutex is given up while waiting for room in the pool,
  // so that finishing transfers can record their results.
  blk.unlock();
  bool queued = runner_->Run([this, mode, e, sent, transfer = std::move(transfer)] {
    Recorded rec;
    rec.sent = sent;
    auto [code, err] = transfer(rec);
    if (code == kResultHandedOff) {
      // The worker is free for the next transfer while the recorder
      // commits this one's end, with whatever else has ended meanwhile.
      ends_->Add({PullQueue::End{e, std::move(rec.decide), {}, {}}, std::move(rec.path), std::move(rec.sent)});
    } else {
      // No row to wait for: the keys go before the queue's end, which a
      // caller may take for the transfer's whole end.
      this->sent(rec.sent);
      pq_->Finish(mode, e, code, err);
    }
  });
  blk.lock();
  if (!queued) {
    MLOG << env_.Tag << " Transfer dropped, syncer stopping: " << e.Id;
    this->sent(sent);
  }
}

void Syncer::sending(Recorded& rec, std::string key) {
  if (!env_.Reverse) return;
  env_.Reverse->Sending({key});
  rec.sent.push_back(std::move(key));
}

void Syncer::sent(const std::vector<std::string>& keys) {
  if (env_.Reverse && !keys.empty()) env_.Reverse->Sent(keys);
}

void Syncer::recordEnds(std::vector<Ending>& batch) {
  std::vector<PullQueue::End> ends;
  ends.reserve(batch.size());
  for (Ending& x : batch) ends.push_back(std::move(x.end));
  {
    std::lock_guard blk(env_.BFS.mutex());
    pq_->FinishAll(ends, env_.BFS.fs()->db());
    // Under the same hold as the base rows' commit: the other direction's
    // decision sees a file's row or its announcement.
    for (const Ending& x : batch) sent(x.sent);
  }
  // Each file's own event first, then the queue's result: until that is
  // out the row counts as in progress.
  for (size_t i = 0; i < ends.size(); i++) {
    const PullQueue::End& x = ends[i];
    env_.Event->OnFinishSyncFile(Mode(), x.e.Id, batch[i].path, x.r.first, x.r.second);
    pq_->Report(Mode(), x.e, x.r.first, x.r.second, x.s);
  }
}

std::pair<int32_t, err::Error> Syncer::mkfile(const PullEntry& e, std::unique_lock<std::mutex>& blk,
                                              DecisionRead& read) {
  const std::string& tag = env_.Tag;
  std::string pidDest;
  if (!destParent(e, pidDest)) return {kResultNatural, NotFound()};
  std::string parentPath = env_.BFS.Path(e.Pid);
  std::string path = parentPath + "/" + e.Name;
  if (env_.SyncMode(parentPath) == 0) {
    MLOG << tag << " Skip Mkfile " << path;
    return {kResultDone, nullptr};
  }
  // Only where the destination is this device's folder: there the local
  // entry yields a name both sides claim.
  if (Mode() == kModePull && !claimName(e, path, read)) return {kResultRetry, Exists()};
  read.End();
  std::vector<std::string> sent;
  if (env_.Reverse) sent.push_back(SendKeyOfName(pidDest, e.Name));
  handOff(e, blk, std::move(sent),
          [this, e, pidDest, path](Recorded& rec) { return mkfileTransfer(e, pidDest, path, rec); });
  return {kResultHandedOff, nullptr};
}

std::pair<int32_t, err::Error> Syncer::modfile(const BaseEntry& row, const PullEntry& e,
                                               std::unique_lock<std::mutex>& blk) {
  std::string path = env_.BFS.Path(e.Id);
  if (env_.SyncMode(path) == 0) {
    MLOG << env_.Tag << " Skip Modfile " << path;
    return {kResultDone, nullptr};
  }
  std::vector<std::string> sent;
  if (env_.Reverse) sent.push_back(SendKeyOfId(row.IdDest));
  handOff(e, blk, std::move(sent),
          [this, row, e, path](Recorded& rec) { return modfileTransfer(row, e, path, rec); });
  return {kResultHandedOff, nullptr};
}

std::pair<int32_t, err::Error> Syncer::mapFailure(int32_t code, const err::Error& e) {
  if (code == kCodeBadData) {
    MLOG << "Fatal error: bad data";
    return {kResultDone, e};
  }
  if (code == kCodeNetwork || code == kCodeTimeout) {
    MLOG << "Temporary error: " << e;
    return {kResultRetry, e};
  }
  if (e.Is(env_.Canceled)) return {kResultRetry, e};
  if (e.Is(env_.Unresumable)) return {kResultDone, e};
  MLOG << "Mkfile failed: " << code << " " << e;
  return {kResultFailed, e};
}

// A transfer's body from the source, wrapped and registered as cancellable
// for as long as the object lives; the body is closed at the end.
class Syncer::Body {
 public:
  Body(Tasks& tasks, std::string id) : tasks_(tasks), id_(std::move(id)) {}
  ~Body() {
    if (reader) tasks_.Remove(id_);
    reader.reset();
    if (got.Body) got.Body->Close();
  }
  GetResult got;
  std::shared_ptr<ProgressReader> reader;

 private:
  Tasks& tasks_;
  std::string id_;
};

bool Syncer::openBody(const PullEntry& e, const std::string& path, Body& body,
                      std::pair<int32_t, err::Error>& failed) {
  body.got = env_.FS->Get(e.Id, e.Hash);
  if (body.got.Err || !body.got.Body) {
    MLOG << env_.Tag << " Get failed: " << body.got.Code << " " << body.got.Err;
    failed = mapFailure(body.got.Code, body.got.Err ? body.got.Err : NotFound());
    return false;
  }
  body.reader = env_.NewReader(*body.got.Body, body.got.Meta.Fsize, path);
  tasks_.Add(e.Id, body.reader);
  return true;
}

std::pair<int32_t, err::Error> Syncer::mkfileTransfer(const PullEntry& e,
                                                      const std::string& pidDest,
                                                      const std::string& path, Recorded& rec) {
  const std::string& tag = env_.Tag;
  tasks_.Cancel(e.Id);
  env_.Event->OnStartSyncFile(Mode(), e.Id, path);
  std::pair<int32_t, err::Error> r{kResultDone, nullptr};
  OnReturn fire(r, [&](int32_t code, const err::Error& err) {
    if (code != kResultHandedOff) env_.Event->OnFinishSyncFile(Mode(), e.Id, path, code, err);
  });

  PutRet put;
  NotModifiedResult nm = env_.FSDest->IsNotModified(pidDest, e.Name, e);
  if (nm.Yes) {
    put = nm.Ret;
  } else {
    PutResult p;
    if (nm.Err) {
      p.Code = nm.Code, p.Err = nm.Err;
    } else {
      MLOG << tag << " Mkfile " << path;
      Body body(tasks_, e.Id);
      if (!openBody(e, path, body, r)) return r;
      p = env_.FSDest->Mkfile(pidDest, e.Name, e.Name, *body.reader, body.got.Meta, e.Hash);
    }
    if (p.Err && ParentGone(p.Code)) {
      MLOG << tag << " Mkfile failed: " << p.Code << " " << p.Err;
      std::lock_guard blk(env_.BFS.mutex());
      // Unless another task has made the folder again meanwhile.
      auto [now, ge] = env_.BFS.GetDestId(e.Pid);
      if (!ge && now == pidDest && e.NRetry > 0) remake(e.Pid, 0);
      return r = {kResultRetry, p.Err};
    }
    if (p.Err) return r = mapFailure(p.Code, p.Err);
    put = p.Ret;
  }
  // Its change may be listed under its id before the base row is recorded.
  sending(rec, SendKeyOfId(put.Id));

  return r = recordBase(path, rec, [this, e, pidDest, path, put]() -> std::pair<int32_t, err::Error> {
    auto [parentNow, pe] = env_.BFS.GetDestId(e.Pid);
    if (pe) {
      MLOG << env_.Tag << " Fatal: Parent not found - " << e.Pid << " " << e.Name;
      return {kResultFailed, NotFound()};
    }
    // The folder was paired with another destination folder while the file
    // went into the old one (made again there after the other side renamed
    // the old one away): recorded, the file would read as synced where the
    // destination does not have it. It is sent again into the folder the
    // row pairs now; the copy in the old folder stays with that folder.
    if (parentNow != pidDest) {
      MLOG << env_.Tag << " Mkfile: " << path
           << " went into a folder its parent is no longer paired with, sent again";
      return {kResultRetry, ParentRepaired()};
    }
    if (err::Error be = env_.BFS.Mkfile(e.Id, put.Id, e.Pid, pidDest, e.Name, e.Hash, put.Hash)) {
      if (IsClash(be) && clashHolderQueued(e, put.Id)) {
        MLOG << env_.Tag << " Mkfile: " << path << " is another entry's, whose change is queued; retried";
        return {kResultRetry, be};
      }
      if (IsClash(be)) {
        MLOG << env_.Tag << " Mkfile given up, the base table holds a clashing entry: " << path << " "
             << be;
        return {kResultDone, be};
      }
      MLOG << env_.Tag << " bfs.Mkfile failed: " << be;
      return {kResultFailed, be};
    }
    return {kResultDone, nullptr};
  });
}

// The name of a new file is held in the base table by another entry, or the
// destination gave back for it an entry the base table pairs with another
// source entry (one of the same content at a name differing in letter case
// only, which the destination takes for the same name). Where that entry's
// own change is still queued, here or in the other direction (renamed away
// on the source, its move not sent yet; renamed onto the name there, its
// move not made here yet), the change frees the name or gives the entry
// another here: the file is tried again; given up, it would stay on the
// source only once the change went. The retry makes no second entry on the
// destination: the upload gives back what holds the name then, the other
// entry's only while it is still there. Where nothing of the holder is
// queued, the file is given up as before (names differing only in case on
// the source); an entry the destination gave back stays the holder's.
bool Syncer::clashHolderQueued(const PullEntry& e, const std::string& idDest) {
  // Each holder as its source id and its destination id.
  std::vector<std::pair<std::string, std::string>> holders;
  auto [atName, re] = env_.BFS.Resolve(e.Pid, e.Name);
  if (!re) holders.push_back({atName, env_.BFS.GetDestId(atName).first});
  BaseEntry twin;
  if (twinOf(env_.BFS, idDest, e, twin)) holders.push_back({twin.IdDest, twin.Id});
  // The queues' database locks are taken inside the base table's, as the
  // queues' ends take them.
  auto queued = [](PullQueue& q, const std::string& id) {
    auto [has, qe] = q.pdb().Has(id);
    return has || qe;
  };
  for (const auto& [id, idDest] : holders) {
    if (id == e.Id) continue;
    if (queued(*pq_, id)) return true;
    if (env_.Reverse && !idDest.empty() && queued(env_.Reverse->GetPullQ(), idDest)) return true;
  }
  return false;
}

std::pair<int32_t, err::Error> Syncer::recordBase(const std::string& path, Recorded& rec,
                                                  PullQueue::Decide decide) {
  rec.decide = std::move(decide);
  rec.path = path;
  return {kResultHandedOff, nullptr};
}

std::pair<int32_t, err::Error> Syncer::modfileTransfer(const BaseEntry& row, const PullEntry& e,
                                                       const std::string& path, Recorded& rec) {
  const std::string& tag = env_.Tag;
  tasks_.Cancel(e.Id);
  MLOG << tag << " Modfile " << path;
  env_.Event->OnStartSyncFile(Mode(), e.Id, path);
  std::pair<int32_t, err::Error> r{kResultDone, nullptr};
  OnReturn fire(r, [&](int32_t code, const err::Error& err) {
    if (code != kResultHandedOff) env_.Event->OnFinishSyncFile(Mode(), e.Id, path, code, err);
  });

  PutRet put;
  {
    Body body(tasks_, e.Id);
    if (!openBody(e, path, body, r)) return r;
    PutResult p = env_.FSDest->Modfile(row.IdDest, e.Name, row.HashDest, *body.reader,
                                       body.got.Meta, e.Hash);
    if (p.Err && p.Code == kCodeNoEntry && Mode() == kModePush) {
      // The service no longer has the file the base row pairs with this one:
      // another device deleted it while it was changed here, and the pull
      // side's delete left the row (it did not find the file at its old
      // place). Every upload onto that id would fail alike for ever; the row
      // goes (unless it changed meanwhile) and the retry sends the file as
      // a new one. The local model's ids may be missing for a moment, so
      // only the service's answer is taken as final.
      MLOG << tag << " Modfile: " << path << " is gone on the destination, sent again as a new file";
      std::lock_guard blk(env_.BFS.mutex());
      BaseEntry now;
      if (!env_.BFS.Get(e.Id, now) && now.IdDest == row.IdDest) {
        if (err::Error be = env_.BFS.DeleteByDest(row.IdDest)) MLOG << tag << " bfs.Delete failed: " << be;
      }
      return r = {kResultRetry, p.Err};
    }
    if (p.Err) return r = mapFailure(p.Code, p.Err);
    put = p.Ret;
  }

  return r = recordBase(path, rec, [this, e, put]() -> std::pair<int32_t, err::Error> {
    if (err::Error be = env_.BFS.Modfile(e.Id, e.Hash, put.Hash)) {
      MLOG << env_.Tag << " bfs.Modfile failed: " << be;
      return {kResultFailed, be};
    }
    return {kResultDone, nullptr};
  });
}

}  // namespace zse
