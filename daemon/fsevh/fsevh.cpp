#include "daemon/fsevh/fsevh.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>

#include "daemon/base/log/log.h"
#include "daemon/onexit/onexit.h"
#include "daemon/ino/ino.h"

namespace fsevh {
namespace {

class TimerTicker final : public Ticker {
 public:
  bool Wait(int64_t ns) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::nanoseconds(ns), [this] { return stopped_; });
    return !stopped_;
  }
  void Stop() override {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The text of a stat record for the log.
std::string InfoText(const ino::FileInfo& fi) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "{mode: %#o, size: %lld, mtime: %lld}", fi.Mode,
                static_cast<long long>(fi.Size), static_cast<long long>(fi.Mtime_ns));
  return fi.Name + " " + buf;
}

}  // namespace

std::unique_ptr<Ticker> NewTimerTicker() { return std::make_unique<TimerTicker>(); }

Instance::Instance(lfs::FileSystem* fs, std::string root, lfs::IgnoreFunc ignore,
                   cc::time::Clock& clock)
    : fs_(fs), ignore_(std::move(ignore)), rootSlash_(std::move(root) + "/"), clock_(clock) {}

std::unique_ptr<Instance> Open(lfs::FileSystem* fs, const std::string& root,
                               lfs::IgnoreFunc ignore, ChangedFunc changed, int64_t baseVer,
                               cc::time::Clock& clock, std::unique_ptr<Ticker> ticker, bool atOnce) {
  std::unique_ptr<Instance> h(new Instance(fs, root, std::move(ignore), clock));
  if (changed) {
    h->ticker_ = ticker ? std::move(ticker) : NewTimerTicker();
    h->debounce_ = std::thread([p = h.get(), changed = std::move(changed), baseVer, atOnce]() mutable {
      onexit::Run([&] { p->debounce(std::move(changed), baseVer, atOnce); });
    });
  }
  return h;
}

Instance::~Instance() { Close(); }

void Instance::Close() {
  if (!ticker_) return;
  ticker_->Stop();
  if (debounce_.joinable()) debounce_.join();
}

void Instance::Do(const sys::Event& ev) {
  const std::string& path = ev.Name;  // "/" separators already; "\" is a name character
  if (!ignored(rootSlash_ + path)) MLOG << "Event: " << ev.String();
  if (FilterEvent(ev)) return;
  switch (ev.Action) {
    case sys::FILE_ACTION_ADDED:
      handleAdd(path);
      break;
    case sys::FILE_ACTION_REMOVED:
      handleRemove(path);
      return;  // keeps the snapshot and the postponement
    case sys::FILE_ACTION_MODIFIED:
      handleModify(path);
      break;
    case sys::FILE_ACTION_RENAMED_OLD_NAME:
      oldName_ = path;
      break;
    case sys::FILE_ACTION_RENAMED_NEW_NAME:
      handleMove(oldName_, path);
      break;
    default:
      MLOG << "Unknown event: {Action: " << ev.Action << ", Name: " << ev.Name << "}";
  }
  ee_.reset();
  std::lock_guard<std::mutex> l(mutexDontPull_);
  dontPullBefore_ = 0;
}

bool Instance::FilterEvent(const sys::Event& ev) {
  const int64_t now = clock_.Nanoseconds();
  std::lock_guard<std::mutex> l(mutexFilter_);
  for (size_t i = filters_.size(); i-- > 0;) {
    Filter& f = *filters_[i];
    if (f.Expires < now) {
      MLOG << f.Tag << " Remove filter";
      filters_.erase(filters_.begin() + static_cast<long>(i));
      continue;
    }
    if (f.Index < 0 || static_cast<size_t>(f.Index) >= f.Events.size() || !(f.Events[f.Index] == ev)) {
      continue;
    }
    MLOG << f.Tag << " Filter " << ev.String();
    if (static_cast<size_t>(++f.Index) == f.Events.size()) {
      MLOG << f.Tag << " Remove filter";
      filters_.erase(filters_.begin() + static_cast<long>(i));
    }
    return true;
  }
  return false;
}

std::shared_ptr<Filter> Instance::AddModfileFilter(const std::string& fullPath) {
  const std::string name = fullPath.size() >= rootSlash_.size() ? fullPath.substr(rootSlash_.size()) : "";
  auto f = std::make_shared<Filter>();
  f->Tag = "[Modfile]";
  f->Events = {{sys::FILE_ACTION_REMOVED, name},
               {sys::FILE_ACTION_ADDED, name},
               {sys::FILE_ACTION_MODIFIED, name}};
  f->Expires = clock_.Nanoseconds() + FilterExpiry;
  f->Index = 0;
  std::lock_guard<std::mutex> l(mutexFilter_);
  filters_.push_back(f);
  return f;
}

void Instance::VoidFilter(const std::shared_ptr<Filter>& f) {
  if (!f) return;
  std::lock_guard<std::mutex> l(mutexFilter_);
  f->Expires = 0;
}

bool Instance::ignored(const std::string& full) const {
  if (!ignore_) return false;
  for (size_t k = full.find('/', rootSlash_.size()); k != std::string::npos; k = full.find('/', k + 1)) {
    if (ignore_(full.substr(0, k))) return true;
  }
  return ignore_(full);
}

void Instance::handleAdd(const std::string& path) {
  const std::string full = rootSlash_ + path;
  if (ignored(full)) return;
  if (ee_ && lfs::IsEqualEntry(*ee_, full, ignore_)) {
    auto [fi, se] = ino::Lstat(full);
    err::Error e = fs_->Restore(path, *ee_, se ? nullptr : &fi);
    if (!e) {
      MLOG << "Restore: " << path;
      return;
    }
    // Not restorable there (the name is another entry's in other letter
    // case, the folder is gone): what stands there now is an addition.
    if (e != lfs::EUnrestorable()) MLOG << "handleAdd: " << e << ", taken in as an addition";
  }
  if (recent_.size() >= MaxRecent) recent_.erase(recent_.begin());
  recent_.push_back(path);
  fs_->AddFromLocal(rootSlash_, path, ignore_);  // logs its own failures
  auto [fi, se] = ino::Lstat(full);
  if (se && ino::ErrnoOf(se) == ENOENT) {
    rememberLost(lost_, path);
  } else if (!se && fi.IsDirectory()) {
    dropGoneChildren(path, fi);
  }
}

void Instance::dropGoneChildren(const std::string& path, const ino::FileInfo& fi) {
  auto [dir, ge] = fs_->GetByPath(path);
  // Another folder's row (the folder renamed and one made in its place
  // before these events came): its entries are where that folder went.
  if (ge || dir.Type != lfs::kTypeDir || lfs::getIno(dir.Id) != lfs::getInoFromFileInfo(fi)) return;
  // Looked at inside the folder itself: renamed meanwhile, it still holds
  // its entries, which its rename's events take along.
  auto [folder, oe] = ino::Open(rootSlash_ + path);
  if (oe) return;
  if (auto [now, se] = folder.Stat(); se || lfs::getInoFromFileInfo(now) != lfs::getInoFromFileInfo(fi)) return;
  auto [kids, le] = fs_->List(dir.Id);
  if (le) return;
  for (const lfs::Entry& k : kids) {
    const std::string p = path + "/" + k.Name;
    struct stat st;
    if (::fstatat(folder.Fd(), k.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    // The same row still (not one the daemon put there since the look).
    if (auto [now, ne] = fs_->GetByPath(p); ne || now.Id != k.Id) continue;
    MLOG << "handleAdd " << path << ": " << k.Name << " left before the folder was watched";
    if (err::Error de = fs_->OnDeleteAll(p, nullptr)) MLOG << "handleAdd: " << de;
  }
}

void Instance::rememberLost(std::vector<std::string>& list, const std::string& path) {
  if (list.size() >= MaxLost) list.erase(list.begin());
  list.push_back(path);
}

std::vector<std::string> Instance::takeLost(std::vector<std::string>& list, const std::string& path) {
  std::vector<std::string> taken;
  auto under = [&path](const std::string& p) {
    return p.compare(0, path.size(), path) == 0 && (p.size() == path.size() || p[path.size()] == '/');
  };
  auto keep = std::stable_partition(list.begin(), list.end(), [&](const std::string& p) { return !under(p); });
  std::sort(keep, list.end());
  for (auto it = keep; it != list.end(); ++it) {
    // An entry below one already taken comes along with it.
    const bool covered = std::any_of(taken.begin(), taken.end(), [&it](const std::string& t) {
      return it->compare(0, t.size(), t) == 0 && it->size() > t.size() && (*it)[t.size()] == '/';
    });
    if (!covered && (taken.empty() || taken.back() != *it)) taken.push_back(*it);
  }
  list.erase(keep, list.end());
  return taken;
}

bool Instance::stillOnDisk(const std::string& path) {
  auto lk = fs_->Lock();
  return dirtyStillOnDisk(path);
}

bool Instance::dirtyStillOnDisk(const std::string& path) {
  auto [p, pe] = fs_->resolveParent(path);
  if (pe) return false;
  auto [en, ge] = fs_->getEntry(p.Pid, p.Name);
  if (ge) return false;
  auto [fi, se] = ino::Lstat(rootSlash_ + path);
  return !se && lfs::getIno(en.Id) == lfs::getInoFromFileInfo(fi) &&
         (en.Type == lfs::kTypeDir) == fi.IsDirectory();
}

void Instance::handleRemove(const std::string& path) {
  if (ignored(rootSlash_ + path)) return;
  const std::vector<std::string> lost = takeLost(lost_, path);
  const std::vector<std::string> edits = takeLost(lostEdits_, path);
  if (stillOnDisk(path)) {
    MLOG << "handleRemove " << path << ": stale, the entry at this path is still there";
    return;
  }
  if (const std::string to = movedIntoANewFolder(path); !to.empty()) {
    // The walk's rows of the folder's content gave way to the model's own,
    // which hold what the folder held when its events were last handled (a
    // folder below it that moved on while it was first walked was left
    // empty): what it holds now is taken in, and the rows of what left it go.
    if (auto [fi, se] = ino::Lstat(rootSlash_ + to); !se && fi.IsDirectory()) {
      fs_->AddFromLocal(rootSlash_, to, ignore_);  // logs its own failures
      dropGoneChildren(to, fi);
    }
    // Additions below the moved entry that found it gone: the new folder's
    // walk had them, but its rows gave way to the move of the model's own.
    for (const std::string& p : lost) handleAdd(to + p.substr(path.size()));
    editMoved(edits, path, to);
    // Written at its new place before the new folder was watched: no edit
    // event comes for it, or it came to the walk's row that gave way, and
    // the moved entries hold the old sizes and times.
    takeInEdits(to);
    return;
  }
  auto snap = std::make_shared<lfs::ExtractEntry>();
  if (err::Error e = fs_->Extract(path, snap.get(), true)) {
    MLOG << "handleRemove " << path << ": " << e;
    return;
  }
  ee_ = std::move(snap);
  std::lock_guard<std::mutex> l(mutexDontPull_);
  dontPullBefore_ = clock_.Nanoseconds() + EventWaitTime;
  MLOG << "dontPullBefore: " << dontPullBefore_;
}

std::string Instance::movedIntoANewFolder(const std::string& path) {
  auto [old, oe] = fs_->GetByPath(path);
  if (oe) {
    // Its folder still in the model: the entry was never taken in. Gone
    // with it, the folder may have been moved by the daemon meanwhile.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || !fs_->GetByPath(path.substr(0, slash)).second) return "";
  }
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    const std::string to = *it;
    auto [added, ae] = fs_->GetByPath(to);
    if (ae) continue;
    // The model's path of the moved entry.
    std::string from = path;
    if (oe) {
      from = heldElsewhere(added, ino::BaseName(path));
      if (from.empty()) continue;
      auto [found, fe] = fs_->GetByPath(from);
      if (fe) continue;
      old = found;
    }
    const std::string ino = lfs::getIno(old.Id);
    if (added.Id == old.Id || lfs::getIno(added.Id) != ino || added.Type != old.Type) continue;
    auto [fi, se] = ino::Lstat(rootSlash_ + to);
    if (se || lfs::getInoFromFileInfo(fi) != ino) continue;
    recent_.erase(std::next(it).base());
    lfs::ExtractEntry gone;
    if (err::Error e = fs_->Extract(to, &gone, true)) {
      MLOG << "handleRemove " << path << ": " << to << " not taken back: " << e;
      return "";
    }
    if (err::Error e = fs_->OnMove(from, to)) {
      MLOG << "handleRemove " << path << ": " << from << " not moved to " << to << ": " << e;
      fs_->AddFromLocal(rootSlash_, to, ignore_);
      return "";
    }
    MLOG << "handleRemove " << path << ": " << from << " moved to " << to << ", added there first";
    return to;
  }
  return "";
}

std::string Instance::heldElsewhere(const lfs::Entry& added, const std::string& name) {
  const std::string ino = lfs::getIno(added.Id);
  auto [rows, e] = fs_->WithIno(ino);
  if (e) return "";
  for (const lfs::Entry& r : rows) {
    if (r.Id == added.Id || r.Name != name || r.Type != added.Type) continue;
    auto [p, pe] = fs_->ResolvePath(r.Id);
    if (pe || p.Path.size() < 2) continue;
    const std::string rel = p.Path.substr(1);  // the model's paths begin with "/"
    // Still at its place: another entry, not the one that left.
    if (auto [fi, se] = ino::Lstat(rootSlash_ + rel); !se && lfs::getInoFromFileInfo(fi) == ino) continue;
    return rel;
  }
  return "";
}

void Instance::handleModify(const std::string& path) {
  const std::string full = rootSlash_ + path;
  if (ignored(full)) return;
  auto [fi, e] = ino::Stat(full);
  if (e) {
    MLOG << "handleModify - stat fail: " << e;
    // Renamed (or a folder above it) before this event: the rename's
    // events follow and carry the edit to the new name.
    if (ino::ErrnoOf(e) == ENOENT) rememberLost(lostEdits_, path);
    return;
  }
  if (fi.IsDirectory()) return;
  if (!fi.IsRegular()) {
    MLOG << "handleModify skip - fi: " << InfoText(fi);
    return;
  }
  if (err::Error me = fs_->OnModify(rootSlash_, path, fi)) MLOG << "handleModify - fail: " << me;
}

void Instance::handleMove(const std::string& oldPath, const std::string& newPath) {
  const bool oldIgnored = ignored(rootSlash_ + oldPath);
  const bool newIgnored = ignored(rootSlash_ + newPath);
  if (oldIgnored && newIgnored) return;
  // Additions at or below oldPath that came after the rename and found
  // nothing: they are taken in at the new path once the entry has moved.
  const std::vector<std::string> lost = takeLost(lost_, oldPath);
  const std::vector<std::string> edits = takeLost(lostEdits_, oldPath);
  // The look and the move in one hold of the model's lock: the daemon's own
  // changes, each made on disk and in the model in a hold of its own, never
  // come between them. A folder it set aside, then made again at the old
  // name (and filled) meanwhile, is not moved as the one that left.
  bool stale = false;
  err::Error e;
  if (!oldIgnored) {
    auto lk = fs_->Lock();
    stale = dirtyStillOnDisk(oldPath);
    if (!stale && !newIgnored) e = fs_->DirtyOnMove(oldPath, newPath);
  }
  if (stale) {
    // The daemon's own move, its model change made already.
    MLOG << "handleMove " << oldPath << ": stale, the entry at this path is still there";
    // Or a new entry took the old name before these events came (a folder
    // renamed, then made again under its old name): what the rename brought
    // to the new name is then in no row yet.
    if (!newIgnored && fs_->GetByPath(newPath).second) handleAdd(newPath);
    for (const std::string& p : lost) handleAdd(newPath + p.substr(oldPath.size()));
    editMoved(edits, oldPath, newPath);
    return;
  }
  if (oldIgnored) {
    // Moved into view: an addition, taken in at a later name as well when
    // it is renamed on before the walk is over.
    handleAdd(newPath);
    return;
  }
  if (newIgnored) {
    fs_->OnDeleteAll(oldPath, nullptr);  // moved out of view: a deletion
    return;
  }
  if (e == lfs::EEntryExists() && stillOnDisk(newPath) && !movedFrom(oldPath, newPath)) {
    // The row at the new name is the entry that stands there, and the row at
    // the old name is another entry: the move is the daemon's own, its model
    // change made already, and the row at the old name is an entry made
    // there since (the daemon's own as well, taken in between the look above
    // and the move). Neither row goes.
    MLOG << "handleMove " << oldPath << ": stale, the entry at " << newPath << " is in the model already";
    for (const std::string& p : lost) handleAdd(newPath + p.substr(oldPath.size()));
    editMoved(edits, oldPath, newPath);
    return;
  }
  if (e == lfs::EEntryExists()) {
    // A rename over an existing entry: inotify reports no removal of the
    // entry it replaced, so its row is still there. Remove it (the exact
    // name only: a name differing in case is another entry) and move again.
    if (!fs_->OnDeleteAll(newPath, nullptr)) {
      e = fs_->OnMove(oldPath, newPath);
    } else {
      // The new name differs only in case from another entry, which the
      // folder cannot hold beside it: the moved entry takes a name of its
      // own. When nothing stands at the new name any more (renamed on
      // before this event, which later events report), the entry has still
      // left its old name.
      if (fs_->OnMoveCaseTwin(rootSlash_, oldPath, newPath) && ino::Lstat(rootSlash_ + newPath).second &&
          ino::Lstat(rootSlash_ + oldPath).second) {
        fs_->OnDeleteAll(oldPath, nullptr);
      }
      return;
    }
  }
  if (e == lfs::ENoSuchEntry()) {
    // The model does not hold the old name: the entry was renamed before
    // its addition was handled (or the move is the daemon's own and the
    // model has it at the new name already, which the addition leaves as
    // it is). Whatever stands at the new name is an addition.
    handleAdd(newPath);
    return;
  }
  if (e) return;
  leaveToTheOldName(oldPath, newPath);
  for (const std::string& p : lost) handleAdd(newPath + p.substr(oldPath.size()));
  editMoved(edits, oldPath, newPath);
}

// True when the model's row at oldPath is the entry standing at newPath.
bool Instance::movedFrom(const std::string& oldPath, const std::string& newPath) {
  auto [was, ge] = fs_->GetByPath(oldPath);
  auto [fi, se] = ino::Lstat(rootSlash_ + newPath);
  return !ge && !se && lfs::getIno(was.Id) == lfs::getInoFromFileInfo(fi);
}

void Instance::leaveToTheOldName(const std::string& oldPath, const std::string& newPath) {
  // Nothing at the old name (the usual rename): all its rows went along.
  if (auto [fi, se] = ino::Lstat(rootSlash_ + oldPath); se || !fi.IsDirectory()) return;
  auto [moved, ge] = fs_->GetByPath(newPath);
  if (ge || moved.Type != lfs::kTypeDir) return;
  auto [kids, le] = fs_->List(moved.Id);
  if (le) return;
  for (const lfs::Entry& k : kids) {
    const std::string rel = "/" + k.Name;
    if (auto [fi, se] = ino::Lstat(rootSlash_ + newPath + rel); !se || ino::ErrnoOf(se) != ENOENT) {
      // A folder name both folders hold: what is below it may be either's.
      if (!se && fi.IsDirectory() && k.Type == lfs::kTypeDir) leaveToTheOldName(oldPath + rel, newPath + rel);
      continue;
    }
    auto [fi, se] = ino::Lstat(rootSlash_ + oldPath + rel);
    if (se || lfs::getIno(k.Id) != lfs::getInoFromFileInfo(fi) || (k.Type == lfs::kTypeDir) != fi.IsDirectory()) {
      continue;
    }
    MLOG << "handleMove " << oldPath << ": " << k.Name << " is in the folder there now, not moved to " << newPath;
    if (err::Error de = fs_->OnDeleteAll(newPath + rel, nullptr)) MLOG << "handleMove: " << de;
  }
}

void Instance::takeInEdits(const std::string& path) {
  struct visitor : ino::filepath::Visitor {
    Instance& h;
    size_t prefix;
    visitor(Instance& h, size_t prefix) : h(h), prefix(prefix) {}
    bool VisitDir(const std::string& p, const ino::FileInfo&) override { return !h.ignored(p); }
    void VisitFile(const std::string& p, const ino::FileInfo&) override { h.handleModify(p.substr(prefix)); }
  } v(*this, rootSlash_.size());
  // Gone already: the edit is kept for the events of its rename.
  if (ino::Lstat(rootSlash_ + path).second) return handleModify(path);
  ino::filepath::Walk(rootSlash_ + path, v, [&](const err::Error& e) { MLOG << "handleRemove - walk: " << e; });
}

void Instance::editMoved(const std::vector<std::string>& edits, const std::string& from, const std::string& to) {
  for (const std::string& p : edits) handleModify(to + p.substr(from.size()));
}

// Collects at most once per EventWaitTime, only when the model has changed
// since the last collection and no removal of the last second is waiting for
// its matching addition. With `atOnce` the first collection comes before the
// first period.
void Instance::debounce(ChangedFunc changed, int64_t baseVer, bool atOnce) {
  int64_t ver = baseVer;
  for (bool first = atOnce; first || ticker_->Wait(EventWaitTime); first = false) {
    const int64_t modelVer = fs_->GetVer();
    if (modelVer == ver) continue;
    {
      std::lock_guard<std::mutex> l(mutexDontPull_);
      if (clock_.Nanoseconds() < dontPullBefore_) continue;
    }
    MLOG << "[PUSH] OnChanged, ver: " << ver;
    const auto [collected, e] = changed();
    if (e) {
      // Nothing may wait for the next local change: the next tick tries again.
      MLOG << "[PUSH] OnChanged failed: " << e;
      continue;
    }
    // A version spent by a change that failed has no row: the collection
    // cannot reach it, and comparing against it would collect every second.
    ver = std::max(modelVer, collected);
    MLOG << "[PUSH] OnChanged finished, ver: " << collected;
  }
}

}  // namespace fsevh
