#include "daemon/fswatcher/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "daemon/base/cc/cc.h"
#include "daemon/base/log/log.h"
#include "daemon/onexit/onexit.h"

namespace sys {
namespace {

err::Error SysError(const std::string& call, int code) { return err::Wrap(call, cc::Errno(code)); }

// What every folder's watch reports. Access and plain opens are left out;
// IN_DONT_FOLLOW and IN_ONLYDIR keep a link to a folder from being watched.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                           IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

// How long a move-from left at the end of a read waits for its move-to. The
// kernel queues the two halves of one rename one right after the other, so
// this only covers a reader that woke up between them (with room for the
// renaming thread being preempted there on a busy machine). A move out of
// the tree is reported this much later.
constexpr int kPairWaitMs = 200;

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

bool InSubtree(const std::string& path, const std::string& top) {
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
         path[top.size()] == '/';
}

// The monitor thread's watcher, so Close called from a callback does not
// wait for its own thread.
thread_local const Watcher* tl_monitoring = nullptr;

}  // namespace

struct Watcher::Pending {
  int wd;
  std::string path;
  uint32_t cookie;
  bool dir;
};

std::string Event::String() const {
  static const char* const kNames[] = {"FILE_ACTION_ADDED", "FILE_ACTION_REMOVED",
                                       "FILE_ACTION_MODIFIED", "FILE_ACTION_RENAMED_OLD_NAME",
                                       "FILE_ACTION_RENAMED_NEW_NAME"};
  if (Action >= 1 && Action <= 5) return std::string(kNames[Action - 1]) + ": " + Name;
  return std::to_string(Action) + ": " + Name;
}

WatcherCfg validateCfg(const WatcherCfg* cfg) {
  WatcherCfg out;
  if (cfg) out = *cfg;
  if (!out.OnError) out.OnError = logError;
  if (out.EventsLimit < 8) out.EventsLimit = 1024;
  return out;
}

void logError(const err::Error& e) { MLOG << "Watcher: " << e; }

const err::Error& EQueueOverflow() {
  static const err::Error e = err::New("change notifications lost: event queue overflow");
  return e;
}

const err::Error& ERootGone() {
  static const err::Error e = err::New("watched folder was removed or moved");
  return e;
}

const err::Error& EWatchLimit() {
  static const err::Error e =
      err::New("inotify watch limit reached (raise fs.inotify.max_user_watches)");
  return e;
}

std::pair<std::unique_ptr<Watcher>, err::Error> OpenWatcher(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return {nullptr, SysError("stat " + root, errno)};
  if (!S_ISDIR(st.st_mode)) return {nullptr, SysError("watch " + root, ENOTDIR)};
  int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return {nullptr, SysError("inotify_init1", errno)};
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    int e = errno;
    ::close(ifd);
    return {nullptr, SysError("eventfd", e)};
  }
  std::unique_ptr<Watcher> w(new Watcher(root, ifd, efd));
  // The root's own watch decides whether the watcher can work at all.
  if (inotify_add_watch(ifd, root.c_str(), kMask & ~IN_DONT_FOLLOW) < 0) {
    int e = errno;
    return {nullptr, e == ENOSPC ? err::Wrap(root, EWatchLimit())
                                 : SysError("inotify_add_watch " + root, e)};
  }
  w->watchTree("", false);
  return {std::move(w), nullptr};
}

Watcher::Watcher(std::string root, int ifd, int efd)
    : root_(std::move(root)), ifd_(ifd), efd_(efd) {}

Watcher::~Watcher() {
  Close();
  {
    std::lock_guard<std::mutex> j(joinMu_);
    if (thread_.joinable()) thread_.join();
  }
  std::lock_guard<std::mutex> l(mu_);
  if (!started_) {
    ::close(ifd_);
    ::close(efd_);
  }
}

void Watcher::Start(EventCallback cb, const WatcherCfg* cfg) {
  std::lock_guard<std::mutex> l(mu_);
  if (started_ || closed_) return;
  WatcherCfg c = validateCfg(cfg);
  started_ = true;
  blocking_ = c.NonBlockedClose == 0;
  cb_ = std::move(cb);
  onError_ = std::move(c.OnError);
  bufSize_ = static_cast<size_t>(c.EventsLimit) * my_sizeof_event();
  thread_ = std::thread([this] { onexit::Run([this] { monitor(); }); });
}

err::Error Watcher::Close() {
  bool wait;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!closed_.exchange(true) && efd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(efd_, &one, sizeof one);
    }
    wait = started_ && blocking_ && tl_monitoring != this;
  }
  if (wait) {
    std::lock_guard<std::mutex> j(joinMu_);
    if (thread_.joinable()) thread_.join();
  }
  return nullptr;
}

void Watcher::monitor() {
  tl_monitoring = this;
  std::vector<char> buf(bufSize_);
  for (const err::Error& e : openErrors_) report(e);
  openErrors_.clear();
  while (!closed_) {
    pollfd fds[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
    int n = ::poll(fds, 2, pending_ ? kPairWaitMs : -1);
    if (n < 0) {
      if (errno != EINTR) report(SysError("poll", errno));
      continue;
    }
    if (fds[1].revents != 0) break;
    if (n == 0) {  // the move-from's partner did not come: it left the tree
      flushPending();
      modified_.clear();
      continue;
    }
    ssize_t got = ::read(ifd_, buf.data(), buf.size());
    if (got < 0) {
      if (errno != EAGAIN && errno != EINTR) report(SysError("read inotify", errno));
      continue;
    }
    size_t off = 0;
    while (off + sizeof(inotify_event) <= static_cast<size_t>(got) && !closed_) {
      inotify_event ev;
      std::memcpy(&ev, buf.data() + off, sizeof ev);
      const char* name = buf.data() + off + sizeof ev;
      std::string nm(name, ::strnlen(name, ev.len));
      handle(ev.wd, ev.mask, ev.cookie, nm);
      off += sizeof ev + ev.len;
    }
    modified_.clear();
  }
  pending_.reset();
  {
    std::lock_guard<std::mutex> l(mu_);
    ::close(ifd_);
    ::close(efd_);
    ifd_ = efd_ = -1;
  }
  std::puts("FSMon: terminated");
  std::fflush(stdout);
}

void Watcher::handle(int wd, uint32_t mask, uint32_t cookie, const std::string& name) {
  if (mask & IN_Q_OVERFLOW) {
    flushPending();
    report(EQueueOverflow());
    return;
  }
  auto it = wdPath_.find(wd);
  if (it == wdPath_.end()) return;  // a watch dropped meanwhile
  const std::string dir = it->second;
  if (mask & IN_IGNORED) {  // the kernel removed the watch: its folder is gone
    auto p = pathWd_.find(dir);
    if (p != pathWd_.end() && p->second == wd) pathWd_.erase(p);
    wdPath_.erase(it);
    return;
  }
  if (name.empty()) {  // about the watched folder itself; its parent reports it
    if (dir.empty() && (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
      flushPending();
      report(ERootGone());
    }
    return;
  }
  const std::string path = Join(dir, name);
  const bool isDir = (mask & IN_ISDIR) != 0;

  if (pending_) {
    if ((mask & IN_MOVED_TO) && cookie == pending_->cookie) {
      std::unique_ptr<Pending> from = std::move(pending_);
      // A folder renamed before its creation was handled never got a watch,
      // and the watch its creation set may be another folder's, made at the
      // old name after the rename: that one keeps its watch there.
      const bool watched = isDir && pathWd_.count(from->path) != 0 && watchMoved(from->path, path);
      const std::vector<std::string> unwatched = isDir ? takeUnwatched(from->path) : std::vector<std::string>();
      if (watched) renameWatches(from->path, path);
      if (from->wd == wd) {
        emit(FILE_ACTION_RENAMED_OLD_NAME, from->path);
        emit(FILE_ACTION_RENAMED_NEW_NAME, path);
      } else {
        emit(FILE_ACTION_REMOVED, from->path);
        emit(FILE_ACTION_ADDED, path);
      }
      if (!isDir) {
        emitRenamedIn(path);
      } else if (!watched) {
        watchTree(path, true);
      } else {
        for (const std::string& u : unwatched) watchTree(path + u.substr(from->path.size()), true);
      }
      return;
    }
    flushPending();
  }

  if (mask & IN_MOVED_FROM) {
    pending_.reset(new Pending{wd, path, cookie, isDir});
  } else if (mask & (IN_MOVED_TO | IN_CREATE)) {
    if (isDir) {
      watchTree(path, true);
    } else {
      emit(FILE_ACTION_ADDED, path);
      if (mask & IN_MOVED_TO) emitRenamedIn(path);
    }
  } else if (mask & IN_DELETE) {
    if (isDir) dropWatches(path);
    emit(FILE_ACTION_REMOVED, path);
  } else if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
    emit(FILE_ACTION_MODIFIED, path);
  }
}

void Watcher::flushPending() {
  if (!pending_) return;
  std::unique_ptr<Pending> from = std::move(pending_);
  if (from->dir) dropWatches(from->path);
  emit(FILE_ACTION_REMOVED, from->path);
}

void Watcher::emit(int32_t action, const std::string& path) {
  if (closed_) return;
  if (action == FILE_ACTION_MODIFIED) {
    if (!modified_.insert(path).second) return;
  } else {
    modified_.clear();
  }
  if (cb_) cb_(Event{action, path});
}

void Watcher::emitRenamedIn(const std::string& path) {
  if (closed_) return;
  modified_.erase(path);
  if (cb_) cb_(Event{FILE_ACTION_MODIFIED, path});
}

void Watcher::report(const err::Error& e) {
  if (!onError_) {
    openErrors_.push_back(e);
    return;
  }
  if (!closed_) onError_(e);
}

bool Watcher::addWatch(const std::string& rel) {
  const std::string full = rel.empty() ? root_ : root_ + "/" + rel;
  // The root may be a link to the folder; links below it are never followed.
  int wd = inotify_add_watch(ifd_, full.c_str(), rel.empty() ? kMask & ~IN_DONT_FOLLOW : kMask);
  if (wd < 0) {
    int e = errno;
    if (e == ENOSPC) {
      report(err::Wrap(full, EWatchLimit()));
    } else if (e != ENOENT && e != ENOTDIR && e != ELOOP) {  // not (or no longer) a folder
      report(SysError("inotify_add_watch " + full, e));
    }
    return false;
  }
  auto old = wdPath_.find(wd);  // the same folder watched under another path
  if (old != wdPath_.end() && old->second != rel) {
    auto p = pathWd_.find(old->second);
    if (p != pathWd_.end() && p->second == wd) pathWd_.erase(p);
  }
  auto prev = pathWd_.find(rel);  // another folder that stood at this path
  if (prev != pathWd_.end() && prev->second != wd) {
    inotify_rm_watch(ifd_, prev->second);
    wdPath_.erase(prev->second);
  }
  wdPath_[wd] = rel;
  pathWd_[rel] = wd;
  return true;
}

// Watches the folder at rel, then walks it and watches its folders in turn;
// with report, the folder and everything found in it are reported as made.
void Watcher::watchTree(const std::string& rel, bool report) {
  bool watched = addWatch(rel);
  if (report) emit(FILE_ACTION_ADDED, rel);
  if (!watched) {
    if (!rel.empty()) unwatched_.insert(rel);
    return;
  }
  const std::string full = rel.empty() ? root_ : root_ + "/" + rel;
  DIR* d = ::opendir(full.c_str());
  if (!d) {
    // Gone again since its watch was set: removed (its removal follows) or
    // renamed, and then its content is walked when the rename is read.
    if (!rel.empty()) unwatched_.insert(rel);
    return;
  }
  std::vector<std::pair<std::string, bool>> children;
  while (dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    bool isDir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    children.emplace_back(de->d_name, isDir);
  }
  ::closedir(d);
  for (const auto& [name, isDir] : children) {
    const std::string child = Join(rel, name);
    if (isDir) {
      watchTree(child, report);
    } else if (report) {
      emit(FILE_ACTION_ADDED, child);
    }
  }
}

std::vector<std::string> Watcher::takeUnwatched(const std::string& rel) {
  std::vector<std::string> taken;
  auto p = unwatched_.lower_bound(rel);
  while (p != unwatched_.end() && p->compare(0, rel.size(), rel) == 0) {
    if (*p == rel || InSubtree(*p, rel)) {
      taken.push_back(*p);
      p = unwatched_.erase(p);
    } else {
      ++p;  // a sibling sharing the name's start ("a b" between "a" and "a/b")
    }
  }
  return taken;
}

void Watcher::dropWatches(const std::string& rel) {
  takeUnwatched(rel);
  auto drop = [this](std::map<std::string, int>::iterator p) {
    inotify_rm_watch(ifd_, p->second);
    wdPath_.erase(p->second);
    return pathWd_.erase(p);
  };
  auto p = pathWd_.find(rel);
  if (p != pathWd_.end()) drop(p);
  for (p = pathWd_.lower_bound(rel + "/"); p != pathWd_.end() && InSubtree(p->first, rel);) {
    p = drop(p);
  }
}

bool Watcher::watchMoved(const std::string& from, const std::string& to) {
  // Adding a watch to a folder already watched gives its descriptor.
  const int wd = inotify_add_watch(ifd_, (root_ + "/" + to).c_str(), kMask);
  return wd < 0 || wd == pathWd_[from];
}

void Watcher::renameWatches(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, int>> moved;
  auto p = pathWd_.find(from);
  if (p != pathWd_.end()) moved.emplace_back(*p);
  for (p = pathWd_.lower_bound(from + "/"); p != pathWd_.end() && InSubtree(p->first, from); ++p) {
    moved.emplace_back(*p);
  }
  dropWatches(to);  // a folder the move replaced
  for (const auto& [path, wd] : moved) {
    std::string now = to + path.substr(from.size());
    pathWd_.erase(path);
    pathWd_[now] = wd;
    wdPath_[wd] = now;
  }
}

}  // namespace sys
