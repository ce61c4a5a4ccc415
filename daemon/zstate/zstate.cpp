#include "daemon/zstate/zstate.h"

#include <algorithm>

#include "daemon/base/log/log.h"
#include "daemon/zse/db.h"
#include "daemon/zse/pullq.h"

namespace zstate {

namespace {
// Listed entries looked up in one read of the base table.
constexpr size_t kOnPullChunk = 1024;

// A task that ends done with an error was given up (bad data, a name the
// destination refuses, a row whose folder never came): its entry reads in
// error, not synced. A clash is not: the base table pairs the name already,
// in the common case with the same file recorded by the other direction
// first (a download's own addition met on the way up). Nor is a name the
// ignore rule keeps out: it is not synced on purpose, and the user could do
// nothing about an error that would keep the folder syncing for ever.
bool GivenUp(int32_t code, const err::Error& err) {
  return code == zse::kResultDone && err && !zse::IsClash(err) && !err.Is(zse::EIgnoredName());
}
}  // namespace

const err::Error& EChildErrors() {
  static const err::Error e = err::New("children have errors");
  return e;
}

Instance::Instance(Lookups lookups) : lookups_(std::move(lookups)) {}

std::unique_ptr<Instance> New(Lookups lookups) {
  return std::make_unique<Instance>(std::move(lookups));
}

std::unique_ptr<Instance> New(lfs::FileSystem& fs, zse::BFSInstance bfsPull) {
  Lookups l;
  l.Resolve = [&fs](const std::string& path) { return fs.Resolve(path); };
  l.DirtyParent = [&fs](const std::string& id) -> std::pair<std::string, err::Error> {
    auto [e, err] = fs.DirtyGet(id);
    return {e.Pid, err};
  };
  l.GetDestId = [bfsPull](const std::string& remoteId) mutable { return bfsPull.GetDestId(remoteId); };
  l.InOneRead = [bfsPull](const std::function<void()>& fn) {
    // The database's lock is the innermost one: taken here under the
    // tracker's, as every look-up takes it.
    zse::Transaction tx(bfsPull.fs()->db());
    const bool inTx = !tx.Begin();  // else one transaction per look-up, as without it
    fn();
    if (inTx) tx.Commit();
  };
  return New(std::move(l));
}

bool Instance::InError() {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(lfs::RootId);
  return it != entries_.end() && it->second.hasError();
}

size_t Instance::Tracked() {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

std::pair<int32_t, err::Error> Instance::Get(const std::string& path) {
  auto [id, e] = lookups_.Resolve(path);  // the model's lock, before ours
  if (e) {
    if (!path.empty()) return {-1, nullptr};
    id = lfs::RootId;
  }
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {0, nullptr};
  const entry& en = it->second;
  if (en.errors != 0) return {2, EChildErrors()};
  if (en.err) return {2, en.err};
  if (en.childs != 0 || en.state != 0) return {1, nullptr};
  return {0, nullptr};
}

void Instance::updateEntry(std::string id, int32_t dChilds, int32_t dErrors) {
  auto it = entries_.find(id);
  int32_t childs, state;
  if (it == entries_.end()) {
    if (dChilds <= 0) return;
    if (id == lfs::RootId) {
      entries_[id] = entry{"", nullptr, 0, dChilds, dErrors};
    } else {
      auto [pid, e] = lookups_.DirtyParent(id);
      if (e) {
        MLOG << "zstate.updateEntry failed: " << e;
        return;
      }
      entries_[id] = entry{pid, nullptr, 0, dChilds, dErrors};
      updateEntry(pid, 1, dErrors != 0 ? 1 : 0);
    }
    childs = dChilds;
    state = 0;
  } else {
    entry& en = it->second;
    const bool wasError = en.hasError();
    en.childs += dChilds;
    en.errors += dErrors;
    childs = en.childs;
    state = en.state;
    if (en.canRemoved()) {
      // Its parent counted it by what it was before this change.
      const std::string pid = en.pid;
      entries_.erase(it);
      updateEntry(pid, -1, wasError ? -1 : 0);
    } else if (wasError != en.hasError()) {
      updateEntry(en.pid, 0, en.hasError() ? 1 : -1);
    }
  }
  MLOG << "updateEntry: " << id << " " << childs << " " << state;
}

// Untracks `id` and takes it out of its parent's counts; true when it was in
// error.
bool Instance::removeEntry(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  const std::string pid = it->second.pid;
  const bool inError = it->second.hasError();
  entries_.erase(it);
  updateEntry(pid, -1, inError ? -1 : 0);
  return inError;
}

void Instance::onModify(const std::string& id, int32_t act) {
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    it->second.state |= act;
    return;
  }
  updateEntry(id, 1, 0);  // registers it with its parents
  it = entries_.find(id);
  if (it == entries_.end()) return;  // the model does not know it
  it->second.childs = 0;
  it->second.state = act;
}

void Instance::onModifyChild(const std::string& id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    ++it->second.childs;  // already counted in its parent
    return;
  }
  updateEntry(id, 1, 0);
}

void Instance::OnMkentry(const std::string& id, const std::string& pid, const std::string& name,
                         int32_t ftype, int64_t ver) {
  MLOG << "[State] OnMkentry: " << pid << " " << name;
  std::lock_guard<std::mutex> l(mu_);
  entries_[id] = entry{pid, nullptr, kActLocal, 0, 0};
  updateEntry(pid, 1, 0);
}

void Instance::OnRestore(const std::string& id, const std::string& pid, const std::string& name,
                         int64_t ver) {
  MLOG << "[State] OnRestore: " << pid << " " << name;
  std::lock_guard<std::mutex> l(mu_);
  entries_[id] = entry{pid, nullptr, kActLocal, 0, 0};
  updateEntry(pid, 1, 0);
}

void Instance::OnDelete(const std::string& id, int64_t ver) {
  MLOG << "[State] OnDelete: " << id;
  std::lock_guard<std::mutex> l(mu_);
  removeEntry(id);
}

void Instance::OnModify(const std::string& id, int64_t ver) {
  MLOG << "[State] OnModify: " << id;
  std::lock_guard<std::mutex> l(mu_);
  onModify(id, kActLocal);
}

void Instance::OnModifyEx(const std::string& id, const std::string& idNew, int64_t ver) {
  MLOG << "[State] OnModifyEx: " << id << " " << idNew;
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    onModify(idNew, kActLocal);
    return;
  }
  entry en = std::move(it->second);
  entries_.erase(it);
  en.state |= kActLocal;
  entries_[idNew] = std::move(en);
}

void Instance::OnMove(const std::string& id, const std::string& pid, const std::string& name,
                      int64_t ver) {
  MLOG << "[State] OnMove: " << pid << " " << name;
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    entries_[id] = entry{pid, nullptr, kActLocal, 0, 0};
    updateEntry(pid, 1, 0);
    return;
  }
  entry en = it->second;
  removeEntry(id);  // out of the old parent's counts
  en.pid = pid;
  const bool inError = en.hasError();
  entries_[id] = std::move(en);
  updateEntry(pid, 1, inError ? 1 : 0);
}

// Counts remote entry `remoteId`, not yet made locally, under local folder
// `localPid`. Listed again while it still waits, it is counted once.
void Instance::rememberChild(const std::string& remoteId, const std::string& localPid) {
  auto [it, added] = entriesIdToDestPid_.try_emplace(remoteId, localPid);
  if (!added) {
    // Listed again, a given-up entry is pending again.
    const int32_t dErrors = failedRemote_.erase(remoteId) > 0 ? -1 : 0;
    if (it->second == localPid) {
      if (dErrors != 0) updateEntry(localPid, 0, dErrors);
      return;
    }
    std::string old = it->second;
    it->second = localPid;
    onFinishChild(old, dErrors);
  }
  onModifyChild(localPid);
}

void Instance::OnPull(const std::vector<zse::PullEntry>& list) {
  MLOG << "[State] OnPull";
  std::lock_guard<std::mutex> l(mu_);
  // The entries of one folder come together in the list: one look-up of
  // the folder serves them all.
  const std::string* lastPid = nullptr;
  std::pair<std::string, err::Error> parent;
  size_t i = 0;
  auto some = [&] {
    for (const size_t end = std::min(list.size(), i + kOnPullChunk); i < end; ++i) {
      const zse::PullEntry& pe = list[i];
      if (auto [id, e] = lookups_.GetDestId(pe.Id); !e) {
        onModify(id, kActRemote);
        listedDest_[pe.Id] = id;
        continue;
      }
      if (lastPid == nullptr || *lastPid != pe.Pid) {
        parent = lookups_.GetDestId(pe.Pid);
        lastPid = &pe.Pid;
      }
      if (!parent.second) {
        rememberChild(pe.Id, parent.first);
        continue;
      }
      std::vector<std::string>& waiting = entriesSub_[pe.Pid];
      if (std::find(waiting.begin(), waiting.end(), pe.Id) == waiting.end()) waiting.push_back(pe.Id);
    }
  };
  // A long list is read in parts, so that the base table's other users do
  // not wait for all of it.
  while (i < list.size()) {
    if (lookups_.InOneRead) {
      lookups_.InOneRead(some);
    } else {
      some();
    }
  }
}

void Instance::OnFinish(int32_t mode, const zse::PullEntry& e, const err::Error& err) {
  MLOG << mode << " [State] OnFinish: " << e.Pid << " " << e.Name;
  OnFinishEntry(mode, e, zse::kResultDone, err);
}

void Instance::OnError(int32_t mode, const zse::PullEntry& e, int32_t code, const err::Error& err) {
  MLOG << mode << " [State] OnError: " << e.Pid << " " << e.Name;
  OnFinishEntry(mode, e, code, err);
}

void Instance::OnFinishEntry(int32_t mode, const zse::PullEntry& e, int32_t code,
                             const err::Error& err) {
  std::lock_guard<std::mutex> l(mu_);
  if (mode != zse::kModePull) {
    onFinish(e.Id, kActLocal, code, err);
    return;
  }
  // Given up for want of a folder that pairs nothing here any more.
  auto outOfView = [&] { return err.Is(zse::EParentNeverMade()) && lookups_.GetDestId(e.Pid).second; };
  auto it = entriesIdToDestPid_.find(e.Id);
  if (it != entriesIdToDestPid_.end()) {
    if (code != zse::kResultDone) return;  // stays pending until a later result
    if (outOfView()) {
      // Dropped for want of its folder, which pairs nothing here any more
      // (the other device renamed it to a name kept out here, and it left
      // this side): like an entry listed before its folder is made, it
      // waits for that folder uncounted, and is counted again once the
      // folder is made here.
      std::string pid = it->second;
      entriesIdToDestPid_.erase(it);
      onFinishChild(pid, failedRemote_.erase(e.Id) > 0 ? -1 : 0);
      std::vector<std::string>& waiting = entriesSub_[e.Pid];
      if (std::find(waiting.begin(), waiting.end(), e.Id) == waiting.end()) waiting.push_back(e.Id);
      MLOG << "0 [State] waits for its folder: " << e.Id;
      return;
    }
    if (GivenUp(code, err)) {
      // Given up: it stays counted in its folder, as a child in error.
      if (failedRemote_.insert_or_assign(e.Id, err).second) updateEntry(it->second, 0, 1);
      MLOG << "0 [State] given up: " << e.Id << " " << err;
      return;
    }
    if (e.Type == zse::kTypeFolder) tryAddSubEntries(e);
    std::string pid = it->second;
    entriesIdToDestPid_.erase(e.Id);
    onFinishChild(pid, failedRemote_.erase(e.Id) > 0 ? -1 : 0);
    MLOG << "0 [State] onFinishChild: " << e.Id;
    return;
  }
  auto [id, lookupErr] = lookups_.GetDestId(e.Id);
  auto listed = listedDest_.find(e.Id);
  if (lookupErr) {
    if (listed == listedDest_.end()) return;
    id = listed->second;
  }
  if (listed != listedDest_.end() && code == zse::kResultDone) listedDest_.erase(listed);
  // Dropped out of view once the entry it marked was paired with another
  // remote entry (this side made it anew there, its folder renamed there to
  // a name kept out here): that change is no longer the entry's, and its
  // end leaves the entry synced.
  onFinish(id, kActRemote, code, lookupErr && outOfView() ? err::Error() : err);
  MLOG << "0 [State] onFinish: " << e.Pid << " " << e.Name;
}

void Instance::onFinish(const std::string& id, int32_t act, int32_t code, const err::Error& err) {
  const bool givenUp = GivenUp(code, err);
  auto it = entries_.find(id);
  if (it == entries_.end() && givenUp) {
    // Given up before anything was counted for it here: it is counted now,
    // so that its error shows.
    onModify(id, act);
    it = entries_.find(id);
  }
  if (it == entries_.end()) return;
  entry& en = it->second;
  const bool wasError = en.hasError();
  if (code == zse::kResultDone && !givenUp) {
    en.state &= ~act;
    if (en.state != 0) return;
    if (en.childs == 0) {
      const std::string pid = en.pid;
      entries_.erase(it);
      updateEntry(pid, -1, wasError ? -1 : 0);
      return;
    }
    // Its own work is done but children are still pending: it stays, read
    // as pending through them, and its own failure is over.
    en.err = nullptr;
  } else {
    // Failed, or given up: its work bit stays, so the entry stays tracked in
    // error until a later result for it, a change of it or its removal.
    en.err = err;
  }
  if (wasError != en.hasError()) updateEntry(en.pid, 0, en.hasError() ? 1 : -1);
}

void Instance::onFinishChild(const std::string& id, int32_t dErrors) {
  if (entries_.count(id) == 0) {
    MLOG << "0 [State] onFinishChild - skip " << id;
    return;
  }
  updateEntry(id, -1, dErrors);
  MLOG << "0 [State] onFinishChild: " << id;
}

void Instance::tryAddSubEntries(const zse::PullEntry& folder) {
  auto it = entriesSub_.find(folder.Id);
  if (it == entriesSub_.end()) return;
  MLOG << "0 [State] OnFinishEntry - add subentries for " << folder.Id;
  std::vector<std::string> waiting = std::move(it->second);
  entriesSub_.erase(it);
  auto [localId, e] = lookups_.GetDestId(folder.Id);
  if (e) return;  // the waiting entries are dropped
  for (const std::string& remoteId : waiting) rememberChild(remoteId, localId);
}

}  // namespace zstate
