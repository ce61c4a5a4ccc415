// Change-event handler: turns the directory watcher's events into local
// model operations, and asks the push side, at most once a second, to collect
// the model's new changes.
//
// Do runs on the watcher's thread, one event at a time. It lets the 10-second
// filters consume the events the daemon itself causes when it replaces a
// file with a download, applies the ignore rule, and keeps the snapshot of
// the last removed subtree so that a removal followed by an addition of the
// same content (a move across folders) restores the old ids. An addition
// whose entry was renamed (itself or a folder above it) before the event came
// is taken in at the new name when the rename's events arrive.
//
// Locks: mutexFilter_ guards the filter list and every filter's Index and
// Expires (AddModfileFilter and VoidFilter are called from the pull side's
// workers); mutexDontPull_ guards dontPullBefore_. Neither is held while the
// model is called. ee_, oldName_, lost_, lostEdits_ and recent_ belong to
// the thread that calls Do.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/base/cc/time.h"
#include "daemon/fswatcher/watcher.h"
#include "daemon/lfs/lfs.h"

namespace fsevh {

// The debounce period and the postponement after a removal: 1 s unless the
// daemon's configuration sets another before any handler opens (tests that
// drive the whole daemon shorten it).
inline std::atomic<int64_t> EventWaitTime{1000 * 1000 * 1000};
// How long a filter waits for its events.
constexpr int64_t FilterExpiry = int64_t{10} * 1000 * 1000 * 1000;

// One expected sequence of self-caused events.
struct Filter {
  std::string Tag;                 // for the log: "[Modfile]"
  std::vector<sys::Event> Events;  // expected in this order
  int64_t Expires = 0;             // ns since the epoch; void afterwards
  int32_t Index = 0;               // the next expected event
};

// Paces the debounce thread.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits `ns` nanoseconds, a fresh period each call; false once stopped.
  virtual bool Wait(int64_t ns) = 0;
  // Ends the current and every later Wait.
  virtual void Stop() = 0;
};

// A Ticker on the real steady clock.
std::unique_ptr<Ticker> NewTimerTicker();

// Collects the model's changes newer than the last collected version into
// the push queue; returns the version collected up to, or the error of a
// collection that failed (it is tried again at the next tick).
using ChangedFunc = std::function<std::pair<int64_t, err::Error>()>;

class Instance {
 public:
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();  // Close

  // Handles one watcher event. Call from one thread, in arrival order.
  void Do(const sys::Event& ev);

  // Expects the removal, addition and modification of the file at fullPath
  // ("/" separators, under the sync folder) within 10 s, and lets them pass
  // the model by. The caller keeps the filter to void it.
  std::shared_ptr<Filter> AddModfileFilter(const std::string& fullPath);
  // Voids a filter at once (the replacement it announced was given up).
  void VoidFilter(const std::shared_ptr<Filter>& f);

  // True when a filter consumed the event.
  bool FilterEvent(const sys::Event& ev);

  // Stops the debounce thread and waits for it to end. A second call does
  // nothing.
  void Close();

 private:
  friend std::unique_ptr<Instance> Open(lfs::FileSystem*, const std::string&, lfs::IgnoreFunc,
                                        ChangedFunc, int64_t, cc::time::Clock&,
                                        std::unique_ptr<Ticker>, bool);
  Instance(lfs::FileSystem* fs, std::string root, lfs::IgnoreFunc ignore, cc::time::Clock& clock);

  // The rule judges a path by its own pieces; what lies below a folder it
  // keeps out is kept out as well (the scans never enter such a folder).
  bool ignored(const std::string& full) const;
  void handleAdd(const std::string& path);
  // The watcher reports a folder added once it watches it. What left the
  // folder before then, after a walk of a folder above it took it in (the
  // folder made and filled at once), gave no event: the rows of the
  // folder's entries no longer on disk go. Entries that leave it later give
  // their own events, and a rename's then finds its old name gone and takes
  // the entry in at the new one.
  // `fi`: the folder's stat record; only the row made for that very folder
  // is looked at.
  void dropGoneChildren(const std::string& path, const ino::FileInfo& fi);
  // Takes in the size and time on disk of every file at or below path.
  void takeInEdits(const std::string& path);
  // True when the model's entry at path is the one on disk there now (same
  // identity and kind). A removal or rename away of that path then concerns
  // an earlier entry of the name: typically the daemon's own delete or move,
  // whose model change is already made, followed by its next change reusing
  // the name (a folder moved or made there) before the event came in.
  bool stillOnDisk(const std::string& path);
  bool dirtyStillOnDisk(const std::string& path);  // the caller holds the model's lock
  void handleRemove(const std::string& path);
  // The path the removal of `path` moved the entry to, or "": the removal
  // is the first half of a move whose second half was taken in first when a
  // folder made and an entry moved into it at once (before the folder had a
  // watch) is walked, and the entry added with a new id, before the move's
  // removal comes. The entry then keeps its id: the addition gives way to a
  // move of it. When the model holds neither `path` nor its folder any more
  // (the daemon moved a folder above it before the removal came), the entry
  // is the one found by heldElsewhere.
  std::string movedIntoANewFolder(const std::string& path);
  // The path in the model of the row other than `added` made for the same
  // file or folder on disk, named `name` and no longer at its place on disk,
  // or "".
  std::string heldElsewhere(const lfs::Entry& added, const std::string& name);
  void handleModify(const std::string& path);
  void handleMove(const std::string& oldPath, const std::string& newPath);
  // After the folder's row moved from oldPath to newPath: takes out the rows
  // it holds that are not in the folder on disk at newPath but, the same
  // entries, in the folder at oldPath. That is another folder, made there
  // after the rename and before the rename's events came; its content was
  // reported (and walked) under the old name and taken into the row then.
  // Its own addition follows and takes the content in where it is.
  bool movedFrom(const std::string& oldPath, const std::string& newPath);
  void leaveToTheOldName(const std::string& oldPath, const std::string& newPath);
  // Applies the lost edits at or below `from` (taken from lostEdits_) to the
  // entries that moved from there to `to`.
  void editMoved(const std::vector<std::string>& edits, const std::string& from, const std::string& to);
  static void rememberLost(std::vector<std::string>& list, const std::string& path);
  // Removes and returns the paths at or below path from list, sorted,
  // without those below another one returned.
  static std::vector<std::string> takeLost(std::vector<std::string>& list, const std::string& path);
  void debounce(ChangedFunc changed, int64_t baseVer, bool atOnce);

  lfs::FileSystem* const fs_;  // not owned
  const lfs::IgnoreFunc ignore_;
  const std::string rootSlash_;
  cc::time::Clock& clock_;

  // The thread that calls Do.
  std::string oldName_;
  std::shared_ptr<lfs::ExtractEntry> ee_;
  // Additions that found nothing on disk, oldest first: the entry or one of
  // its folders was renamed before the event was handled, and the rename's
  // events follow (or the removal of a folder above them that moved into a
  // folder made at once, which takes them in at the new place). Dropped by
  // any other removal at or above them; at most MaxLost.
  static constexpr size_t MaxLost = 1024;
  std::vector<std::string> lost_;
  // Edits that found nothing on disk, oldest first, likewise: a file edited
  // and then renamed (or its folder) before the edit's event was handled.
  // The edit is made at the new name when the move's events come; a
  // removal at or above them drops them. At most MaxLost.
  std::vector<std::string> lostEdits_;
  // The latest additions handled, oldest first; at most MaxRecent.
  static constexpr size_t MaxRecent = 256;
  std::vector<std::string> recent_;

  std::mutex mutexDontPull_;
  int64_t dontPullBefore_ = 0;  // ns since the epoch; 0: no postponement

  std::mutex mutexFilter_;
  std::vector<std::shared_ptr<Filter>> filters_;  // in the order added

  std::unique_ptr<Ticker> ticker_;  // null without a changed callback
  std::thread debounce_;
};

// A handler on the model for the sync folder `root` (no trailing "/").
// With a changed callback, starts the debounce thread, which calls it from
// version baseVer on: a period after the start, or at once with `atOnce`
// (what the model holds beyond baseVer is whole and nothing else runs that
// its collection could overtake). `clock` and `ticker` are for tests
// (defaults: the system clock and a timer).
std::unique_ptr<Instance> Open(lfs::FileSystem* fs, const std::string& root,
                               lfs::IgnoreFunc ignore, ChangedFunc changed, int64_t baseVer,
                               cc::time::Clock& clock = cc::time::System(),
                               std::unique_ptr<Ticker> ticker = nullptr, bool atOnce = false);

}  // namespace fsevh
