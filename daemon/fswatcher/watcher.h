// Directory watcher: reports every change below one folder, the whole subtree.
//
// Built on inotify with one watch per folder. A folder that appears (made or
// moved in) is watched before it is reported and then walked, so entries made
// in it before its watch existed are reported too. Watches follow folders
// renamed inside the tree and are dropped for folders that leave it.
//
// Every change arrives as a sys::Event {Action, Name}; Name is the path below
// the watched folder with "/" separators ("a/b/c.txt"). The inotify events map
// to actions this way:
//   made                                   -> 1
//   deleted                                -> 2
//   written, attributes, closed after write -> 3 (repeats within one read are
//                                              reported once)
//   renamed within one folder              -> 4 (old path) then 5 (new path)
//   moved to another folder of the tree    -> 2 (old path) then 1 (new path)
//   moved out of the tree                  -> 2
//   moved into the tree                    -> 1
// and a file moved into place (5 or 1 from a move) is followed by a 3 for it,
// since a rename over an existing file reports no deletion of the old one and
// its content changed all the same.
//
// Watches are set up by OpenWatcher; inotify queues what happens from then on
// until Start reads it, so nothing between the two is lost. Lost notifications
// (a full kernel queue), the watch limit and the loss of the watched folder
// itself are reported through WatcherCfg::OnError.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"

namespace sys {

enum : int32_t {
  FILE_ACTION_ADDED = 1,
  FILE_ACTION_REMOVED = 2,
  FILE_ACTION_MODIFIED = 3,
  FILE_ACTION_RENAMED_OLD_NAME = 4,
  FILE_ACTION_RENAMED_NEW_NAME = 5,
};

struct Event {
  int32_t Action = 0;
  std::string Name;  // relative to the watched folder, "/" separators

  // "FILE_ACTION_MODIFIED: a.txt" for actions 1 to 5, else "9: a.txt".
  std::string String() const;

  friend bool operator==(const Event&, const Event&) = default;
};

using EventCallback = std::function<void(const Event&)>;
using ErrorCallback = std::function<void(const err::Error&)>;

struct WatcherCfg {
  ErrorCallback OnError;        // null: logError
  int32_t EventsLimit = 0;      // records the read buffer holds; below 8: 1024
  int32_t NonBlockedClose = 0;  // 0: Close waits until the monitor thread ended
};

// The room one record takes in the read buffer: an inotify record with the
// longest name. The buffer holds EventsLimit of them.
constexpr size_t my_sizeof_event() { return 272; }

// The configuration with its defaults filled in (null: every default).
WatcherCfg validateCfg(const WatcherCfg* cfg);

// The default OnError: logs "Watcher:" and the error.
void logError(const err::Error& e);

// Notifications were lost because the kernel's queue was full.
const err::Error& EQueueOverflow();
// The watched folder itself was deleted, moved away or unmounted.
const err::Error& ERootGone();
// No more inotify watches may be added (fs.inotify.max_user_watches).
const err::Error& EWatchLimit();

class Watcher {
 public:
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Closes blocking. Must not run on the monitor thread (inside a callback).
  ~Watcher();

  // Starts the monitor thread, which calls `cb` for each change, in order,
  // one at a time, and `OnError` for each failure. Only the first call
  // starts anything; a closed watcher starts nothing.
  void Start(EventCallback cb, const WatcherCfg* cfg);

  // Stops the monitor. Blocking (NonBlockedClose 0): returns once the
  // monitor thread has ended, so no callback runs after it returns (called
  // from a callback it does not wait). A second call does nothing. Always
  // succeeds.
  err::Error Close();

 private:
  friend std::pair<std::unique_ptr<Watcher>, err::Error> OpenWatcher(const std::string& root);
  struct Pending;  // a move-from waiting for its move-to

  Watcher(std::string root, int ifd, int efd);

  // Everything below `// monitor` is touched by OpenWatcher, then only by the
  // monitor thread.
  void monitor();
  void handle(int wd, uint32_t mask, uint32_t cookie, const std::string& name);
  void flushPending();
  void emit(int32_t action, const std::string& path);
  // The modification that goes with a file renamed or moved in: it stands
  // for the rename, not for a write, so a write of the file that comes after
  // it in the same read is still reported (the daemon's own rename of a file
  // into place takes this one with its filter).
  void emitRenamedIn(const std::string& path);
  void report(const err::Error& e);
  bool addWatch(const std::string& rel);
  void watchTree(const std::string& rel, bool report);
  void dropWatches(const std::string& rel);
  // True when the watch at `from` is the one of the folder a rename just
  // put at `to`, or when nothing (no folder) stands at `to` to tell. False
  // when `to` holds another folder: the watch set at `from` is then on a
  // folder made there after the rename, and the renamed one has none.
  bool watchMoved(const std::string& from, const std::string& to);
  void renameWatches(const std::string& from, const std::string& to);
  // Removes and returns the entries of unwatched_ at or below rel.
  std::vector<std::string> takeUnwatched(const std::string& rel);

  const std::string root_;
  int ifd_;  // inotify; closed by the monitor when it ends (or by ~Watcher)
  int efd_;  // eventfd: the close signal

  std::mutex mu_;  // guards started_, closed_ and the start of thread_
  bool started_ = false;
  bool blocking_ = true;
  std::atomic<bool> closed_{false};
  std::mutex joinMu_;  // serialises joins of thread_
  std::thread thread_;

  // monitor
  EventCallback cb_;
  ErrorCallback onError_;
  size_t bufSize_ = 0;
  std::vector<err::Error> openErrors_;  // found by OpenWatcher, reported at Start
  std::unordered_map<int, std::string> wdPath_;
  std::map<std::string, int> pathWd_;  // ordered: a folder's subtree is a range
  std::unique_ptr<Pending> pending_;
  std::unordered_set<std::string> modified_;  // given a 3 since the last other event
  // New folders whose watch could not be set, or whose content could not be
  // walked (gone again: usually they or a folder above them were renamed
  // before their creation was read). When that rename is read they are
  // watched, walked and reported at the new path.
  std::set<std::string> unwatched_;
};

// Watches `root` and every folder below it. Fails when root is not a folder
// that can be watched; failures below it are reported through OnError once
// the watcher starts.
std::pair<std::unique_ptr<Watcher>, err::Error> OpenWatcher(const std::string& root);

}  // namespace sys
