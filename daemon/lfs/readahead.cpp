#include "daemon/lfs/readahead.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "daemon/base/cc/cc.h"
#include "daemon/base/log/log.h"

namespace lfs {

FolderListing ReadFolder(const std::string& dir) {
  FolderListing l;
  auto [f, e] = ino::Open(dir);
  struct stat st;
  // Entries of a folder without search permission cannot be statted: the
  // folder counts as unreadable as well.
  if (!e && fstatat(f.Fd(), ".", &st, 0) != 0 && (errno == EACCES || errno == EPERM)) {
    e = ino::PathError("open", dir, cc::Errno(errno));
  }
  if (e) {
    l.Open = e;
    return l;
  }
  auto [list, re] = f.Readdir(-1);
  f.Close();
  if (re) {
    l.Read = re;
    return l;
  }
  // Name order, so that of two names differing only in case the same one is
  // kept at every scan.
  std::sort(list.begin(), list.end(), [](const ino::FileInfo& a, const ino::FileInfo& b) { return a.Name < b.Name; });
  l.Entries = std::move(list);
  return l;
}

FolderReader::FolderReader(int threads, size_t ahead) : ahead_(ahead < 1 ? 1 : ahead) {
  try {
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error& ex) {
    // Fewer threads, or none: the scan then reads its folders itself.
    MLOG << "[WARN] lfs: " << threads_.size() << " of " << threads << " threads to read folders ahead: " << ex.what();
  }
}

FolderReader::~FolderReader() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void FolderReader::Ask(const std::vector<std::string>& dirs) {
  {
    std::lock_guard lk(mu_);
    auto at = waiting_.begin();
    for (const std::string& d : dirs) {
      auto s = std::make_shared<Slot>();
      s->dir = d;
      if (!asked_.emplace(d, s).second) continue;
      at = waiting_.insert(at, std::move(s)) + 1;
    }
  }
  work_.notify_all();
}

FolderListing FolderReader::Take(const std::string& dir) {
  std::unique_lock lk(mu_);
  auto it = asked_.find(dir);
  if (it == asked_.end()) {
    lk.unlock();
    return ReadFolder(dir);
  }
  std::shared_ptr<Slot> s = std::move(it->second);
  asked_.erase(it);
  if (s->state == Slot::kWaiting) {
    s->state = Slot::kTaken;  // left in the queue, skipped there
    lk.unlock();
    return ReadFolder(dir);
  }
  done_.wait(lk, [&] { return s->state == Slot::kDone; });
  s->state = Slot::kTaken;
  --untaken_;
  lk.unlock();
  work_.notify_one();
  return std::move(s->result);
}

void FolderReader::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (!waiting_.empty() && waiting_.front()->state == Slot::kTaken) waiting_.pop_front();
    if (stop_) return;
    if (waiting_.empty() || untaken_ >= ahead_) {
      work_.wait(lk);
      continue;
    }
    std::shared_ptr<Slot> s = std::move(waiting_.front());
    waiting_.pop_front();
    s->state = Slot::kReading;
    ++untaken_;
    lk.unlock();
    FolderListing l = ReadFolder(s->dir);
    lk.lock();
    s->result = std::move(l);
    s->state = Slot::kDone;
    done_.notify_all();
  }
}

}  // namespace lfs
