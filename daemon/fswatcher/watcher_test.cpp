#include "daemon/fswatcher/watcher.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sys {
void PrintTo(const Event& e, std::ostream* os) { *os << e.String(); }
}  // namespace sys

namespace {

namespace fs = std::filesystem;
using sys::Event;

constexpr auto kDeadline = std::chrono::seconds(10);

// Spins until pred holds or the deadline passes; gives pred's last answer.
template <class Pred>
bool Eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Collects what a watcher reports and lets the test wait for it.
class Recorder {
 public:
  sys::EventCallback Events() {
    return [this](const Event& e) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  sys::ErrorCallback Errors() {
    return [this](const err::Error& e) {
      std::lock_guard<std::mutex> l(mu_);
      errors_.push_back(e);
      cv_.notify_all();
    };
  }

  // Waits until `e` has been reported; returns its first position.
  size_t WaitFor(const Event& e) {
    size_t at = 0;
    bool ok = waitUntil([&] {
      for (at = 0; at < events_.size(); ++at) {
        if (events_[at] == e) return true;
      }
      return false;
    });
    EXPECT_TRUE(ok) << "not reported: " << e.String() << "\n" << Dump();
    return at;
  }

  bool WaitForError(const err::Error& target) {
    return waitUntil([&] {
      for (const auto& e : errors_) {
        if (e.Is(target)) return true;
      }
      return false;
    });
  }

  std::vector<Event> Snapshot() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

  std::string Dump() {
    std::string out;
    for (const Event& e : Snapshot()) out += "  " + e.String() + "\n";
    return out;
  }

 private:
  template <class Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kDeadline, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<err::Error> errors_;
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mivo-watch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    out_ = base_ / "out";
    fs::create_directories(root_);
    fs::create_directories(out_);
  }
  void TearDown() override {
    watcher_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void Open() {
    auto [w, e] = sys::OpenWatcher(root_.string());
    ASSERT_FALSE(e) << e;
    watcher_ = std::move(w);
  }
  void Start(sys::WatcherCfg cfg = {}) {
    if (!cfg.OnError) cfg.OnError = rec_.Errors();
    watcher_->Start(rec_.Events(), &cfg);
  }

  static void Write(const fs::path& p, const std::string& text = "x") {
    std::ofstream(p, std::ios::app) << text;
  }

  // The events from position `at` on.
  std::vector<Event> From(size_t at) {
    auto all = rec_.Snapshot();
    return {all.begin() + static_cast<long>(std::min(at, all.size())), all.end()};
  }

  // Makes file `marker`, waits for its report and gives the events from
  // position `at` up to it: nothing else happened in the tree meanwhile.
  std::vector<Event> UpToMarker(size_t at, const std::string& marker) {
    Write(root_ / marker);
    size_t end = rec_.WaitFor({1, marker});
    auto got = From(at);
    got.resize(end + 1 - std::min(at, end + 1));
    return got;
  }

  fs::path base_, root_, out_;
  Recorder rec_;
  std::unique_ptr<sys::Watcher> watcher_;
};

TEST(WatcherEvent, TextAndConfiguration) {
  EXPECT_EQ((Event{3, "a.txt"}).String(), "FILE_ACTION_MODIFIED: a.txt");
  EXPECT_EQ((Event{5, "a/b"}).String(), "FILE_ACTION_RENAMED_NEW_NAME: a/b");
  EXPECT_EQ((Event{9, "a.txt"}).String(), "9: a.txt");

  struct Case {
    int32_t limit;
    int32_t want;
  } cases[] = {{0, 1024}, {5, 1024}, {7, 1024}, {8, 8}, {4096, 4096}};
  for (const Case& c : cases) {
    sys::WatcherCfg cfg;
    cfg.EventsLimit = c.limit;
    sys::WatcherCfg got = sys::validateCfg(&cfg);
    EXPECT_EQ(got.EventsLimit, c.want) << c.limit;
    EXPECT_TRUE(got.OnError);
  }
  sys::WatcherCfg def = sys::validateCfg(nullptr);
  EXPECT_EQ(def.EventsLimit, 1024);
  EXPECT_EQ(def.NonBlockedClose, 0);
  EXPECT_EQ(def.EventsLimit * sys::my_sizeof_event(), 278528u);
}

TEST(WatcherOpen, RefusesWhatIsNotAFolder) {
  EXPECT_TRUE(sys::OpenWatcher("/nonexistent/mivo/watch").second);
  EXPECT_TRUE(sys::OpenWatcher("/proc/self/status").second);
}

TEST_F(WatcherTest, RenameInOneFolderGivesOldThenNewName) {
  Write(root_ / "a.txt");
  Open();
  Start();
  fs::rename(root_ / "a.txt", root_ / "b.txt");
  size_t at = rec_.WaitFor({5, "b.txt"});
  ASSERT_GE(at, 1u);
  auto all = rec_.Snapshot();
  EXPECT_EQ(all[at - 1], (Event{4, "a.txt"})) << rec_.Dump();
}

TEST_F(WatcherTest, ChangeThreeLevelsDownHasItsRelativePath) {
  fs::create_directories(root_ / "a" / "b" / "c");
  Open();
  Start();
  Write(root_ / "a" / "b" / "c" / "d.txt");
  rec_.WaitFor({1, "a/b/c/d.txt"});
  rec_.WaitFor({3, "a/b/c/d.txt"});
}

TEST_F(WatcherTest, ChangesBeforeStartAreKeptAndRepeatsCoalesced) {
  Write(root_ / "a.txt");
  Write(root_ / "b.txt");
  Open();
  {
    // Alternate writes: the kernel merges none of them.
    int a = ::open((root_ / "a.txt").c_str(), O_WRONLY | O_APPEND);
    int b = ::open((root_ / "b.txt").c_str(), O_WRONLY | O_APPEND);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(::write(a, "1", 1), 1);
      ASSERT_EQ(::write(b, "2", 1), 1);
    }
    ::close(a);
    ::close(b);
  }
  Write(root_ / "new.txt");
  Start();
  EXPECT_EQ(UpToMarker(0, "marker"), (std::vector<Event>{{3, "a.txt"}, {3, "b.txt"}, {1, "new.txt"},
                                                          {3, "new.txt"}, {1, "marker"}}))
      << rec_.Dump();
}

// A file renamed or moved into place and written at once, both read in one
// go: the write is reported after the rename's own modification. That one
// is taken by the daemon's filter when the rename is its own (a download put
// in place, a name set aside), so a write coalesced into it was lost.
TEST_F(WatcherTest, WriteRightAfterARenameInIsReported) {
  Write(out_ / "in.txt");
  Write(root_ / "twin.txt");
  Open();
  fs::rename(out_ / "in.txt", root_ / "in.txt");
  Write(root_ / "in.txt", "edit");
  fs::rename(root_ / "twin.txt", root_ / "twin(1).txt");
  Write(root_ / "twin(1).txt", "edit");
  Start();
  EXPECT_EQ(UpToMarker(0, "marker"),
            (std::vector<Event>{{1, "in.txt"}, {3, "in.txt"}, {3, "in.txt"}, {4, "twin.txt"}, {5, "twin(1).txt"},
                                {3, "twin(1).txt"}, {3, "twin(1).txt"}, {1, "marker"}}))
      << rec_.Dump();
}

TEST_F(WatcherTest, NewFolderFilledAtOnceIsReportedWhole) {
  Open();
  Start();
  std::vector<std::string> want = {"n", "n/s", "n/s/t"};
  fs::create_directories(root_ / "n" / "s" / "t");
  for (int i = 0; i < 30; ++i) {
    std::string f = "n/f" + std::to_string(i);
    Write(root_ / f);
    want.push_back(f);
  }
  for (int i = 0; i < 10; ++i) {
    std::string f = "n/s/t/g" + std::to_string(i);
    Write(root_ / f);
    want.push_back(f);
  }
  for (const std::string& p : want) rec_.WaitFor({1, p});
  // The deepest folder is watched as well.
  Write(root_ / "n" / "s" / "t" / "late");
  rec_.WaitFor({1, "n/s/t/late"});
}

TEST_F(WatcherTest, FolderMovedIntoAndOutOfTheTree) {
  fs::create_directories(out_ / "x" / "y");
  Write(out_ / "x" / "f.txt");
  Write(out_ / "x" / "y" / "g.txt");
  Open();
  Start();

  fs::rename(out_ / "x", root_ / "x");
  for (const char* p : {"x", "x/f.txt", "x/y", "x/y/g.txt"}) rec_.WaitFor({1, p});
  Write(root_ / "x" / "y" / "g.txt");
  rec_.WaitFor({3, "x/y/g.txt"});

  fs::rename(root_ / "x", out_ / "x2");
  size_t gone = rec_.WaitFor({2, "x"});
  // Its watches are dropped: changes there are no longer reported.
  Write(out_ / "x2" / "y" / "g.txt");
  Write(out_ / "x2" / "h.txt");
  EXPECT_EQ(UpToMarker(gone, "marker"), (std::vector<Event>{{2, "x"}, {1, "marker"}}))
      << rec_.Dump();
}

TEST_F(WatcherTest, WatchesFollowRenamedFolders) {
  fs::create_directories(root_ / "d" / "e");
  fs::create_directories(root_ / "p");
  Open();
  Start();

  fs::rename(root_ / "d", root_ / "r");  // same folder
  size_t at = rec_.WaitFor({5, "r"});
  EXPECT_EQ(From(at - 1), (std::vector<Event>{{4, "d"}, {5, "r"}})) << rec_.Dump();
  Write(root_ / "r" / "e" / "f.txt");
  rec_.WaitFor({1, "r/e/f.txt"});

  fs::rename(root_ / "r", root_ / "p" / "r");  // another folder
  at = rec_.WaitFor({1, "p/r"});
  EXPECT_EQ(From(at - 1), (std::vector<Event>{{2, "r"}, {1, "p/r"}})) << rec_.Dump();
  Write(root_ / "p" / "r" / "e" / "h.txt");
  rec_.WaitFor({1, "p/r/e/h.txt"});

  for (const Event& e : rec_.Snapshot()) {
    EXPECT_NE(e.Name.rfind("d/", 0), 0u) << e.String();
    EXPECT_NE(e.Name, "r/e/h.txt");
  }
}

TEST_F(WatcherTest, FolderRenamedBeforeItsCreationWasSeenIsWatched) {
  Open();
  fs::create_directories(root_ / "tmp");
  Write(root_ / "tmp" / "f.txt");
  fs::rename(root_ / "tmp", root_ / "final");
  Start();
  rec_.WaitFor({1, "final/f.txt"});
  Write(root_ / "final" / "f.txt", "more");
  rec_.WaitFor({3, "final/f.txt"});
  Write(root_ / "final" / "g.txt");
  rec_.WaitFor({1, "final/g.txt"});
}

// A folder made inside a watched folder that is renamed before the creation
// is read cannot be watched at the name the creation gives: it is watched and
// reported at its new path when the rename is read.
TEST_F(WatcherTest, FolderMadeInAFolderRenamedBeforeItWasSeenIsWatched) {
  fs::create_directories(root_ / "d");
  fs::create_directories(root_ / "d b");
  Open();
  fs::create_directories(root_ / "d" / "new" / "deep");
  Write(root_ / "d" / "new" / "f.txt");
  // A sibling whose name starts the same is another folder.
  fs::create_directories(root_ / "d b" / "other");
  fs::rename(root_ / "d", root_ / "D");
  fs::rename(root_ / "d b", root_ / "d c");
  Start();
  size_t at = rec_.WaitFor({5, "D"});
  for (const char* p : {"D/new", "D/new/f.txt", "D/new/deep"}) EXPECT_GT(rec_.WaitFor({1, p}), at) << p;
  at = rec_.WaitFor({5, "d c"});
  EXPECT_GT(rec_.WaitFor({1, "d c/other"}), at);
  for (const char* p : {"D/new/later.txt", "D/new/deep/later.txt", "d c/other/later.txt"}) {
    Write(root_ / p);
    rec_.WaitFor({1, p});
  }
}

// A folder made, renamed and made again under its first name (with a folder
// inside each) before the first creation is read: that creation watches the
// second folder, the rename's events then name its watch, and the second
// creation finds it. Both folders, and the folders below them, are watched
// at the paths they have.
TEST_F(WatcherTest, FolderRenamedAndMadeAgainBeforeItWasSeenKeepsBothWatched) {
  Open();
  fs::create_directories(root_ / "N" / "sub");
  fs::rename(root_ / "N", root_ / "M");
  fs::create_directories(root_ / "N" / "sub");
  Start();
  const size_t at = rec_.WaitFor({5, "M"});
  // After the rename, each folder's content is reported at its own path.
  const std::vector<Event> after = UpToMarker(at, "settled");
  for (const Event& e : std::vector<Event>{{1, "M/sub"}, {1, "N"}, {1, "N/sub"}}) {
    EXPECT_NE(std::find(after.begin(), after.end(), e), after.end()) << e.String() << "\n" << rec_.Dump();
  }
  for (const char* p : {"M/later.txt", "M/sub/later.txt", "N/later.txt", "N/sub/later.txt"}) {
    Write(root_ / p);
    rec_.WaitFor({1, p});
  }
}

// A folder wrapped into a new folder of its own name and unwrapped again at
// once, while the watcher reads: now and then the outer folder is renamed
// between its watch being set and its walk, and the folder inside it must
// still be watched once the rename is read. The window is narrow: the case
// runs many times (it failed about once in a hundred before).
TEST_F(WatcherTest, FolderWrappedAndUnwrappedAtOnceStaysWatched) {
  Open();
  Start();
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const fs::path q = root_ / ("Q" + std::to_string(i));
    fs::create_directories(q / "X" / "dir");
    Write(q / "X" / "dir" / "f.txt");
    UpToMarker(0, "m" + std::to_string(i));
    fs::rename(q / "X/dir", q / "X/sub");
    fs::create_directory(q / "X/dir");
    fs::rename(q / "X/sub", q / "X/dir/dir");
    Write(q / "r.txt");
    fs::rename(q / "X/dir", q / "sub");
    fs::remove_all(q / "X");
    fs::rename(q / "sub", q / "X");
    const std::string rel = "Q" + std::to_string(i) + "/X/dir/later.txt";
    Write(root_ / rel);
    rec_.WaitFor({1, rel});
  }
}

TEST_F(WatcherTest, FileMovedIntoPlaceIsAlsoModified) {
  Write(root_ / "a.txt", "old");
  Write(root_ / ".a.tmp", "saved");
  fs::create_directories(root_ / ".w");
  Write(root_ / ".w" / "dl", "downloaded");
  Write(out_ / "in.txt");
  Open();
  Start();

  // A save by rename over an existing file.
  fs::rename(root_ / ".a.tmp", root_ / "a.txt");
  size_t at = rec_.WaitFor({3, "a.txt"});
  EXPECT_EQ(From(at - 2), (std::vector<Event>{{4, ".a.tmp"}, {5, "a.txt"}, {3, "a.txt"}}))
      << rec_.Dump();

  // A replacement from a work folder: delete, then move into place.
  size_t from = rec_.Snapshot().size();
  fs::remove(root_ / "a.txt");
  fs::rename(root_ / ".w" / "dl", root_ / "a.txt");
  rec_.WaitFor({1, "a.txt"});
  EXPECT_EQ(UpToMarker(from, "marker1"),
            (std::vector<Event>{{2, "a.txt"}, {2, ".w/dl"}, {1, "a.txt"}, {3, "a.txt"}, {1, "marker1"}}))
      << rec_.Dump();

  // Moved in from outside, then out again.
  fs::rename(out_ / "in.txt", root_ / "in.txt");
  at = rec_.WaitFor({3, "in.txt"});
  EXPECT_EQ(From(at - 1), (std::vector<Event>{{1, "in.txt"}, {3, "in.txt"}})) << rec_.Dump();
  fs::rename(root_ / "in.txt", out_ / "in.txt");
  at = rec_.WaitFor({2, "in.txt"});
  EXPECT_EQ(UpToMarker(at, "marker2"), (std::vector<Event>{{2, "in.txt"}, {1, "marker2"}}))
      << rec_.Dump();
}

TEST_F(WatcherTest, QueueOverflowReachesOnError) {
  long maxQueued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> maxQueued;
  if (maxQueued > 1000000) GTEST_SKIP() << "kernel queue too large to fill: " << maxQueued;
  Write(root_ / "a");
  Write(root_ / "b");
  Open();
  int a = ::open((root_ / "a").c_str(), O_WRONLY | O_APPEND);
  int b = ::open((root_ / "b").c_str(), O_WRONLY | O_APPEND);
  for (long i = 0; i < maxQueued / 2 + 64; ++i) {
    ASSERT_EQ(::write(a, "1", 1), 1);
    ASSERT_EQ(::write(b, "2", 1), 1);
  }
  ::close(a);
  ::close(b);
  Start();
  EXPECT_TRUE(rec_.WaitForError(sys::EQueueOverflow()));
  Write(root_ / "marker");  // still watching
  rec_.WaitFor({1, "marker"});
}

TEST_F(WatcherTest, RemovedWatchedFolderReachesOnError) {
  Open();
  Start();
  fs::remove(root_);
  EXPECT_TRUE(rec_.WaitForError(sys::ERootGone()));
}

TEST_F(WatcherTest, NoCallbackAfterBlockingCloseAndCloseTwice) {
  Open();
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  std::atomic<int> seen{0};
  sys::WatcherCfg cfg;
  cfg.OnError = rec_.Errors();
  watcher_->Start(
      [&](const Event&) {
        if (closed) ++late;
        ++seen;
      },
      &cfg);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      Write(root_ / ("f" + std::to_string(i % 50)));
      ++written;
    }
  });
  // Close while events keep coming.
  ASSERT_TRUE(Eventually([&] { return seen >= 100; }));
  EXPECT_FALSE(watcher_->Close());
  closed = true;
  int at = written;
  EXPECT_FALSE(watcher_->Close());  // does nothing
  bool wrote = Eventually([&] { return written >= at + 200; });
  stop = true;
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(late, 0);
}

TEST_F(WatcherTest, CloseFromCallbackAndNonBlockingClose) {
  Open();
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  sys::WatcherCfg cfg;
  watcher_->Start(
      [&](const Event&) {
        watcher_->Close();  // on the monitor thread: must not wait for itself
        std::lock_guard<std::mutex> l(mu);
        ++calls;
        cv.notify_all();
      },
      &cfg);
  Write(root_ / "a");
  Write(root_ / "b");
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, kDeadline, [&] { return calls > 0; }));
  }
  watcher_.reset();  // joins the monitor
  EXPECT_EQ(calls, 1);

  Open();
  cfg.NonBlockedClose = 1;
  Start(cfg);
  Write(root_ / "c");
  rec_.WaitFor({1, "c"});
  EXPECT_FALSE(watcher_->Close());
  EXPECT_FALSE(watcher_->Close());
  watcher_.reset();
}

}  // namespace
