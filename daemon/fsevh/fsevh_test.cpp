#include "daemon/fsevh/fsevh.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/base/log/log.h"
#include "daemon/entry/ignore.h"
#include "daemon/ino/ino.h"
#include "daemon/sqlite/sqlite.h"

namespace {

namespace fs = std::filesystem;
using sys::Event;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// Lets a test run the debounce thread one period at a time.
class ManualTicker final : public fsevh::Ticker {
 public:
  bool Wait(int64_t) override {
    std::unique_lock<std::mutex> l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [this] { return ticks_ > 0 || stopped_; });
    --waiting_;
    if (stopped_) return false;
    --ticks_;
    return true;
  }
  void Stop() override {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Waits until the thread waits for the end of a period.
  void AwaitWaiting() {
    std::unique_lock<std::mutex> l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, kDeadline, [this] { return waiting_ > 0; }));
  }
  // Ends one period and waits until the thread has handled it.
  void Tick() {
    std::unique_lock<std::mutex> l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, kDeadline, [this] { return waiting_ > 0; }));
    ++ticks_;
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(l, kDeadline, [this] { return ticks_ == 0 && waiting_ > 0; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ticks_ = 0;
  int waiting_ = 0;
  bool stopped_ = false;
};

class Log {
 public:
  Log() {
    mlog::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(line);
    });
  }
  ~Log() { mlog::SetSink(nullptr); }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mivo-fsevh-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "sync";
    fs::create_directories(root_ / "A" / "sub");
    fs::create_directories(root_ / "B");
    fs::create_directories(root_ / ".mivo" / "download");
    Write("A/x.txt", "xx");
    Write("A/sub/y.txt", "yyy");
    Write("f.txt", "old content");
    ignore_ = entry::IgnoreFor(root_.string());

    auto [conn, ce] = sqlite::Open("");
    ASSERT_FALSE(ce) << ce;
    conn_ = std::move(conn);
    auto [model, me] = lfs::Open(conn_.get());
    ASSERT_FALSE(me) << me;
    model_ = std::move(model);
    {
      auto l = model_->Lock();
      ASSERT_FALSE(model_->DirtyLoadNFS(root_.string(), ignore_));
    }
    collected_ = model_->GetVer();
  }

  void TearDown() override {
    h_.reset();
    model_.reset();
    conn_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // A handler without the debounce thread, or with it on a manual ticker.
  void OpenHandler(bool debounce = false, bool atOnce = false) {
    log_.Clear();
    fsevh::ChangedFunc changed;
    if (debounce) {
      auto t = std::make_unique<ManualTicker>();
      ticker_ = t.get();
      h_ = fsevh::Open(model_.get(), root_.string(), ignore_, [this] { return Collect(); },
                       collected_, clock_, std::move(t), atOnce);
      // The thread's first pass (with atOnce, a collection of what the model
      // held beyond collected_) is over before the test changes anything.
      ticker_->AwaitWaiting();
    } else {
      h_ = fsevh::Open(model_.get(), root_.string(), ignore_, nullptr, 0, clock_);
    }
  }

  // The push side's collection: everything newer than the last collected
  // version; fails while failCollections_ is above 0.
  std::pair<int64_t, err::Error> Collect() {
    ++collections_;
    if (failCollections_ > 0) {
      --failCollections_;
      return {0, err::New("database is locked")};
    }
    auto [next, e] = model_->Pull(collected_, [](const std::string&, int64_t) {},
                                  [](const lfs::Entry&) {});
    EXPECT_FALSE(e) << e;
    collected_ = next;
    return {next, nullptr};
  }

  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::trunc) << text;
  }
  std::string Id(const std::string& rel) {
    auto [e, err] = model_->GetByPath(rel);
    return err ? "" : e.Id;
  }
  // The paths below rel, folders ending in "/", as the model and the disk
  // hold them.
  std::set<std::string> ModelTree(const std::string& rel) {
    std::set<std::string> out;
    auto [top, e] = model_->GetByPath(rel);
    if (e) return out;
    std::function<void(const lfs::Entry&, const std::string&)> walk = [&](const lfs::Entry& dir,
                                                                        const std::string& at) {
      auto [kids, le] = model_->List(dir.Id);
      EXPECT_FALSE(le) << le;
      for (const lfs::Entry& k : kids) {
        const bool folder = k.Type == lfs::kTypeDir;
        out.insert(at + "/" + k.Name + (folder ? "/" : ""));
        if (folder) walk(k, at + "/" + k.Name);
      }
    };
    walk(top, rel);
    return out;
  }
  std::set<std::string> DiskTree(const std::string& rel) {
    std::set<std::string> out;
    for (const auto& d : fs::recursive_directory_iterator(root_ / rel)) {
      out.insert(rel + "/" + d.path().lexically_relative(root_ / rel).string() + (d.is_directory() ? "/" : ""));
    }
    return out;
  }

  fs::path base_, root_;
  lfs::IgnoreFunc ignore_;
  std::unique_ptr<sqlite::Conn> conn_;
  std::unique_ptr<lfs::FileSystem> model_;
  cc::time::ManualClock clock_{cc::time::Nanoseconds()};
  std::unique_ptr<fsevh::Instance> h_;
  ManualTicker* ticker_ = nullptr;
  int64_t collected_ = 0;
  int collections_ = 0;
  int failCollections_ = 0;
  Log log_;
};

TEST_F(HandlerTest, RemovalThenEqualAdditionRestoresTheOldIds) {
  OpenHandler();
  const std::string idA = Id("A"), idX = Id("A/x.txt");
  ASSERT_FALSE(idA.empty());
  fs::rename(root_ / "A", root_ / "B" / "A2");
  h_->Do({2, "A"});
  EXPECT_EQ(log_.Count("dontPullBefore: "), 1);
  h_->Do({1, "B/A2"});
  EXPECT_EQ(Id("B/A2"), idA);
  EXPECT_EQ(Id("B/A2/x.txt"), idX);
  EXPECT_EQ(Id("A"), "");
  EXPECT_EQ(log_.Count("Restore: B/A2"), 1);
}

// A removed folder's rows put back by content onto a new folder keep an id
// whose number is no longer that folder's: the disk may give it to a folder
// made inside the new one (here the removed folder itself, brought back from
// outside). That folder and its file are additions, not the row's own folder
// met below it.
TEST_F(HandlerTest, FolderMadeInsideARestoredFolderWithItsOldNumberIsTakenIn) {
  OpenHandler();
  fs::create_directories(root_ / "deep");
  h_->Do({1, "deep"});
  const std::string idDeep = Id("deep");
  ASSERT_FALSE(idDeep.empty());
  fs::rename(root_ / "deep", base_ / "deep");
  h_->Do({2, "deep"});
  fs::create_directories(root_ / "dir");
  h_->Do({1, "dir"});
  ASSERT_EQ(Id("dir"), idDeep);  // put back by content
  Write("dir/Notes.md", "n");
  h_->Do({1, "dir/Notes.md"});
  fs::rename(base_ / "deep", root_ / "dir" / "dir");  // the number the row's id carries
  Write("dir/dir/Report.pdf", "r");
  h_->Do({1, "dir/dir"});
  EXPECT_NE(Id("dir/dir"), "");
  EXPECT_NE(Id("dir/dir"), idDeep);
  EXPECT_NE(Id("dir/dir/Report.pdf"), "");
  EXPECT_EQ(Id("dir"), idDeep);
  EXPECT_NE(Id("dir/Notes.md"), "");
}

// The removed file comes back at a name differing only in case from another
// entry's: the old ids cannot be put back there, and the file is taken in as
// an addition under the name the case-twin handler gives it (it was left out
// of the model for good).
TEST_F(HandlerTest, RemovalThenAdditionAtACaseTwinIsTakenIn) {
  model_->SetCaseTwin([](const std::string& folder, const std::string& name, const ino::FileInfo&) {
    const std::string renamed = "twin-" + name;
    std::error_code ec;
    fs::rename(folder + "/" + name, folder + "/" + renamed, ec);
    return std::make_pair(renamed, ec ? err::New(ec.message()) : err::Error());
  });
  OpenHandler();
  const std::string idX = Id("A/x.txt");
  fs::rename(root_ / "f.txt", root_ / "A" / "X.txt");
  h_->Do({2, "f.txt"});
  h_->Do({1, "A/X.txt"});
  EXPECT_EQ(Id("f.txt"), "");
  EXPECT_EQ(Id("A/x.txt"), idX);
  EXPECT_NE(Id("A/twin-X.txt"), "");
  EXPECT_TRUE(fs::exists(root_ / "A" / "twin-X.txt"));
}

TEST_F(HandlerTest, IgnoredEventBetweenDropsTheSnapshot) {
  OpenHandler();
  const std::string idA = Id("A"), idX = Id("A/x.txt");
  fs::rename(root_ / "A", root_ / "B" / "A2");
  h_->Do({2, "A"});
  h_->Do({3, ".mivo/download/x"});
  h_->Do({1, "B/A2"});
  EXPECT_NE(Id("B/A2"), "");
  EXPECT_NE(Id("B/A2"), idA);
  EXPECT_NE(Id("B/A2/x.txt"), "");
  EXPECT_NE(Id("B/A2/x.txt"), idX);
  EXPECT_EQ(log_.Count("Restore:"), 0);
  // The ignored event logs no "Event:" line.
  EXPECT_EQ(log_.Count("Event: FILE_ACTION_MODIFIED: .mivo"), 0);
}

TEST_F(HandlerTest, ModfileFilterConsumesTheReplacementThenGoes) {
  OpenHandler();
  const std::string idF = Id("f.txt");
  const int64_t ver = model_->GetVer();
  h_->AddModfileFilter(root_.string() + "/f.txt");
  Write("f.txt", "replaced by a download");
  for (const Event& e : std::vector<Event>{{2, "f.txt"}, {1, "f.txt"}, {3, "f.txt"}}) h_->Do(e);
  EXPECT_EQ(model_->GetVer(), ver);  // the model saw none of them
  EXPECT_EQ(Id("f.txt"), idF);
  EXPECT_EQ(log_.Count("[Modfile] Filter FILE_ACTION_REMOVED: f.txt"), 1);
  EXPECT_EQ(log_.Count("[Modfile] Filter FILE_ACTION_ADDED: f.txt"), 1);
  EXPECT_EQ(log_.Count("[Modfile] Filter FILE_ACTION_MODIFIED: f.txt"), 1);
  EXPECT_EQ(log_.Count("[Modfile] Remove filter"), 1);
  // The filter is gone: the next change is a local edit.
  h_->Do({3, "f.txt"});
  EXPECT_GT(model_->GetVer(), ver);
}

TEST_F(HandlerTest, ModfileFilterTiming) {
  struct Case {
    const char* name;
    int64_t after;  // ns between adding the filter and the events
    bool voided;
    bool consumed;
  } cases[] = {
      {"within 10 s", 9 * fsevh::EventWaitTime, false, true},
      {"after 11 s", 11 * fsevh::EventWaitTime, false, false},
      {"voided", 0, true, false},
  };
  OpenHandler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Write("f.txt", "content " + std::string(c.name));
    const int64_t ver = model_->GetVer();
    auto f = h_->AddModfileFilter(root_.string() + "/f.txt");
    if (c.voided) h_->VoidFilter(f);
    clock_.Advance(c.after);
    h_->Do({3, "f.txt"});  // out of order: not the filter's next event
    EXPECT_GT(model_->GetVer(), ver);
    const int64_t ver2 = model_->GetVer();
    Write("f.txt", "again " + std::string(c.name));
    EXPECT_EQ(h_->FilterEvent({2, "f.txt"}), c.consumed);
    h_->VoidFilter(f);
    EXPECT_EQ(model_->GetVer(), ver2);
  }
}

TEST_F(HandlerTest, FolderModifyChangesNothing) {
  OpenHandler();
  const int64_t ver = model_->GetVer();
  h_->Do({3, "A"});
  EXPECT_EQ(model_->GetVer(), ver);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Event: FILE_ACTION_MODIFIED: A"), std::string::npos);
}

TEST_F(HandlerTest, RenamesAcrossTheIgnoreRule) {
  OpenHandler();
  // A temporary file given its final name is an addition...
  Write(".g.tmp", "saved");
  fs::rename(root_ / ".g.tmp", root_ / "g.txt");
  h_->Do({4, ".g.tmp"});
  h_->Do({5, "g.txt"});
  const std::string idG = Id("g.txt");
  EXPECT_NE(idG, "");
  // ...a visible rename keeps the id...
  fs::rename(root_ / "g.txt", root_ / "h.txt");
  h_->Do({4, "g.txt"});
  h_->Do({5, "h.txt"});
  EXPECT_EQ(Id("h.txt"), idG);
  // ...and a rename out of view is a deletion, also of a folder's subtree.
  fs::rename(root_ / "h.txt", root_ / ".h.old");
  h_->Do({4, "h.txt"});
  h_->Do({5, ".h.old"});
  EXPECT_EQ(Id("h.txt"), "");
  fs::rename(root_ / "A", root_ / ".A");
  h_->Do({4, "A"});
  h_->Do({5, ".A"});
  EXPECT_EQ(Id("A"), "");
  EXPECT_EQ(Id("A/sub/y.txt"), "");
  EXPECT_TRUE(model_->IsDeleted(idG));
}

// Below a folder the rule keeps out (a name it selects, not only a leading
// dot), nothing is taken in, whatever the events: the rule itself judges a
// path by its last piece. Renamed to a visible name, the folder comes in with
// what it holds.
TEST_F(HandlerTest, EverythingBelowAnIgnoredFolderStaysOut) {
  OpenHandler();
  const int64_t ver = model_->GetVer();
  for (const std::string dir : {"w.tmp", "B/c.bak", "d.part"}) {
    SCOPED_TRACE(dir);
    fs::create_directories(root_ / dir / "in");
    Write(dir + "/f.txt", "f");
    Write(dir + "/in/g.txt", "g");
    h_->Do({1, dir});
    h_->Do({1, dir + "/f.txt"});
    h_->Do({3, dir + "/f.txt"});
    h_->Do({1, dir + "/in"});
    h_->Do({1, dir + "/in/g.txt"});
    h_->Do({3, dir + "/in/g.txt"});
    fs::rename(root_ / dir / "f.txt", root_ / dir / "h.txt");
    h_->Do({4, dir + "/f.txt"});
    h_->Do({5, dir + "/h.txt"});
    EXPECT_EQ(Id(dir), "");
    EXPECT_EQ(Id(dir + "/h.txt"), "");
    EXPECT_EQ(Id(dir + "/in/g.txt"), "");
    EXPECT_EQ(model_->GetVer(), ver);
  }
  fs::rename(root_ / "w.tmp", root_ / "w");
  h_->Do({4, "w.tmp"});
  h_->Do({5, "w"});
  EXPECT_NE(Id("w"), "");
  EXPECT_NE(Id("w/h.txt"), "");
  EXPECT_NE(Id("w/in/g.txt"), "");
}

TEST_F(HandlerTest, RenameOverAnExistingFileReplacesItsRow) {
  OpenHandler();
  Write("f.txt.new1", "the new content");
  h_->Do({1, "f.txt.new1"});
  const std::string idPart = Id("f.txt.new1"), idOld = Id("f.txt");
  ASSERT_NE(idPart, "");
  fs::rename(root_ / "f.txt.new1", root_ / "f.txt");
  for (const Event& e : std::vector<Event>{{4, "f.txt.new1"}, {5, "f.txt"}, {3, "f.txt"}}) h_->Do(e);
  EXPECT_EQ(Id("f.txt.new1"), "");
  EXPECT_EQ(Id("f.txt"), idPart);
  EXPECT_TRUE(model_->IsDeleted(idOld));
  EXPECT_EQ(model_->GetByPath("f.txt").first.Fsize, 15);

  // A name that differs only in case is another file: it is left alone.
  Write("F.TXT", "other");
  Write("g.txt", "g");
  h_->Do({1, "g.txt"});
  fs::rename(root_ / "g.txt", root_ / "F.TXT");  // replaces F.TXT, which the model never took
  h_->Do({4, "g.txt"});
  h_->Do({5, "F.TXT"});
  EXPECT_EQ(Id("f.txt"), idPart);
}

// An edited file moved onto a name that a new file held before the handler
// took that file in: the name's addition finds the moved file there, and the
// moved file ends at the name with its edit, its old name gone.
TEST_F(HandlerTest, EditedFileMovedOntoANewFileNotYetTakenIn) {
  OpenHandler();
  const std::string idX = Id("A/x.txt");
  ASSERT_NE(idX, "");
  Write("B/new.txt", "made by a program");
  Write("A/x.txt", "the user's edit of x");
  fs::rename(root_ / "A/x.txt", root_ / "B/new.txt");
  for (const Event& e : std::vector<Event>{{1, "B/new.txt"}, {3, "B/new.txt"}, {3, "A/x.txt"}, {2, "A/x.txt"},
                                           {1, "B/new.txt"}, {3, "B/new.txt"}}) {
    h_->Do(e);
  }
  EXPECT_EQ(Id("A/x.txt"), "");
  auto [en, e] = model_->GetByPath("B/new.txt");
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(en.Fsize, 20);
  const auto fi = ino::Stat((root_ / "B/new.txt").string()).first;
  EXPECT_EQ(en.EditTime, fi.Mtime_ns / 100);
}

// A rename onto a case twin of another entry whose new name was renamed on
// before the handler saw it (the daemon sets a case twin aside at once): the
// moved entry still leaves its old name, the other entry stays as it is, and
// the name it went on to is an addition.
TEST_F(HandlerTest, RenameOntoACaseTwinRenamedOnAtOnce) {
  OpenHandler();
  Write("h.txt", "h");
  h_->Do({1, "h.txt"});
  const std::string idF = Id("f.txt");
  ASSERT_NE(Id("h.txt"), "");
  fs::rename(root_ / "h.txt", root_ / "F.txt");
  fs::rename(root_ / "F.txt", root_ / "F(1).txt");
  for (const Event& e : std::vector<Event>{{4, "h.txt"}, {5, "F.txt"}, {4, "F.txt"}, {5, "F(1).txt"}}) h_->Do(e);
  EXPECT_EQ(Id("h.txt"), "");
  EXPECT_EQ(Id("f.txt"), idF);
  EXPECT_NE(Id("F(1).txt"), "");
}

// Events that come in after the name they concern was taken again: the
// daemon's own delete or move (model changed at once) followed by its next
// change at the same name change nothing; the same events of a user's own
// changes still reach the model, a genuine deletion included. Each case works
// in a folder of its own holding dir/x.txt and file.txt.
TEST_F(HandlerTest, LateEventsOfATakenNameOnlyApplyToWhatLeft) {
  OpenHandler();
  struct Daemon {
    const char* what;
    std::function<void(const fs::path& c, const std::string& rel)> change;  // disk and model
    std::vector<Event> events;                                              // names inside the case folder
  };
  auto lstat = [](const fs::path& p) { return ino::Lstat(p.string()).first; };
  const std::vector<Daemon> daemon = {
      {"delete file.txt, move dir to file.txt",
       [&](const fs::path& c, const std::string& rel) {
         fs::remove(c / "file.txt");
         ASSERT_FALSE(model_->OnDeleteAll(rel + "/file.txt", nullptr));
         fs::rename(c / "dir", c / "file.txt");
         ASSERT_FALSE(model_->OnMove(rel + "/dir", rel + "/file.txt"));
       },
       {{2, "file.txt"}, {4, "dir"}, {5, "file.txt"}}},
      {"move dir to moved, make a new dir",
       [&](const fs::path& c, const std::string& rel) {
         fs::rename(c / "dir", c / "moved");
         ASSERT_FALSE(model_->OnMove(rel + "/dir", rel + "/moved"));
         fs::create_directory(c / "dir");
         ASSERT_FALSE(model_->OnMkdir(rel + "/dir", lstat(c / "dir")).second);
       },
       {{4, "dir"}, {5, "moved"}, {1, "dir"}}},
      {"delete file.txt, make a folder file.txt",
       [&](const fs::path& c, const std::string& rel) {
         fs::remove(c / "file.txt");
         ASSERT_FALSE(model_->OnDeleteAll(rel + "/file.txt", nullptr));
         fs::create_directory(c / "file.txt");
         ASSERT_FALSE(model_->OnMkdir(rel + "/file.txt", lstat(c / "file.txt")).second);
       },
       {{2, "file.txt"}, {1, "file.txt"}}},
      {"rename file.txt to renamed.txt, move dir/x.txt to file.txt",
       [&](const fs::path& c, const std::string& rel) {
         fs::rename(c / "file.txt", c / "renamed.txt");
         ASSERT_FALSE(model_->OnMove(rel + "/file.txt", rel + "/renamed.txt"));
         fs::rename(c / "dir" / "x.txt", c / "file.txt");
         ASSERT_FALSE(model_->OnMove(rel + "/dir/x.txt", rel + "/file.txt"));
       },
       {{4, "file.txt"}, {5, "renamed.txt"}, {3, "renamed.txt"}, {2, "dir/x.txt"}, {1, "file.txt"},
        {3, "file.txt"}}},
  };

  // What the model holds under a case folder: path -> id.
  auto rows = [&](const std::string& rel) {
    std::map<std::string, std::string> out;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& id,
                                                                            const std::string& path) {
      for (const lfs::Entry& en : model_->List(id).first) {
        out[path + "/" + en.Name] = en.Id;
        walk(en.Id, path + "/" + en.Name);
      }
    };
    walk(Id(rel), "");
    return out;
  };
  int n = 0;
  auto makeCase = [&] {
    const std::string rel = "c" + std::to_string(++n);
    fs::create_directories(root_ / rel / "dir");
    Write(rel + "/dir/x.txt", "xx");
    Write(rel + "/file.txt", "old");
    EXPECT_FALSE(model_->AddFromLocal(root_.string(), rel, ignore_));
    return rel;
  };
  for (const Daemon& d : daemon) {
    SCOPED_TRACE(d.what);
    const std::string rel = makeCase();
    d.change(root_ / rel, rel);
    auto after = rows(rel);
    for (const Event& e : d.events) h_->Do({e.Action, rel + "/" + e.Name});
    EXPECT_EQ(rows(rel), after);
    for (const auto& [path, id] : after) EXPECT_FALSE(model_->IsDeleted(id)) << path;
  }

  // A user's changes. Expected at a path: "dir", "file", "x" (the entry
  // that was dir, file.txt, dir/x.txt), "new dir", "a file" (any id, the
  // size on disk), "-" (nothing).
  struct User {
    const char* what;
    std::function<void(const fs::path& c)> change;  // disk only
    std::vector<Event> events;
    std::vector<std::pair<std::string, std::string>> expect;
    std::vector<std::string> deleted;  // of "dir", "file", "x"
  };
  const std::vector<User> user = {
      {"delete file.txt", [&](const fs::path& c) { fs::remove(c / "file.txt"); }, {{2, "file.txt"}},
       {{"/file.txt", "-"}, {"/dir", "dir"}}, {"file"}},
      {"move dir out of the sync folder, make a new dir",
       [&](const fs::path& c) {
         fs::rename(c / "dir", base_ / ("out" + std::to_string(n)));
         fs::create_directory(c / "dir");
       },
       {{2, "dir"}, {1, "dir"}}, {{"/dir", "new dir"}, {"/dir/x.txt", "-"}}, {"dir", "x"}},
      {"delete file.txt, make a folder file.txt",
       [&](const fs::path& c) {
         fs::remove(c / "file.txt");
         fs::create_directory(c / "file.txt");
       },
       {{2, "file.txt"}, {1, "file.txt"}}, {{"/file.txt", "new dir"}}, {"file"}},
      {"delete file.txt, write it anew",
       [&](const fs::path& c) {
         fs::remove(c / "file.txt");
         std::ofstream(c / "file.txt") << "new content";
       },
       {{2, "file.txt"}, {1, "file.txt"}, {3, "file.txt"}}, {{"/file.txt", "a file"}}, {}},
      {"rename dir to moved, make a new dir",
       [&](const fs::path& c) {
         fs::rename(c / "dir", c / "moved");
         fs::create_directory(c / "dir");
       },
       {{4, "dir"}, {5, "moved"}, {1, "dir"}},
       {{"/moved", "dir"}, {"/moved/x.txt", "x"}, {"/dir", "new dir"}}, {}},
      {"rename file.txt to g.txt and back",
       [&](const fs::path& c) {
         fs::rename(c / "file.txt", c / "g.txt");
         fs::rename(c / "g.txt", c / "file.txt");
       },
       {{4, "file.txt"}, {5, "g.txt"}, {3, "g.txt"}, {4, "g.txt"}, {5, "file.txt"}, {3, "file.txt"}},
       {{"/file.txt", "file"}, {"/g.txt", "-"}}, {}},
  };
  for (const User& u : user) {
    SCOPED_TRACE(u.what);
    const std::string rel = makeCase();
    std::map<std::string, std::string> old = {
        {"dir", Id(rel + "/dir")}, {"file", Id(rel + "/file.txt")}, {"x", Id(rel + "/dir/x.txt")}};
    u.change(root_ / rel);
    for (const Event& e : u.events) h_->Do({e.Action, rel + "/" + e.Name});
    auto now = rows(rel);
    for (const auto& [path, kind] : u.expect) {
      SCOPED_TRACE(path);
      auto it = now.find(path);
      if (kind == "-") {
        EXPECT_EQ(it, now.end());
        continue;
      }
      ASSERT_NE(it, now.end());
      lfs::Entry en = model_->GetByPath(rel + path).first;
      if (old.count(kind)) {
        EXPECT_EQ(en.Id, old[kind]);
      } else if (kind == "new dir") {
        EXPECT_EQ(en.Type, lfs::kTypeDir);
        for (const auto& [k, id] : old) EXPECT_NE(en.Id, id);
      } else {
        EXPECT_EQ(en.Type, lfs::kTypeFile);
        EXPECT_EQ(en.Fsize, static_cast<int64_t>(fs::file_size(root_ / (rel + path))));
      }
    }
    for (const std::string& k : u.deleted) EXPECT_TRUE(model_->IsDeleted(old[k])) << k;
  }

  // A user's folder made in dir just before the daemon moved dir away and
  // made a new dir: its addition found nothing, and the move's late events
  // still take it in under the moved folder.
  {
    SCOPED_TRACE("user's folder in dir, then the daemon's move of dir and a new dir");
    const std::string rel = makeCase();
    const fs::path c = root_ / rel;
    fs::create_directory(c / "dir" / "new");
    fs::rename(c / "dir", c / "moved");
    ASSERT_FALSE(model_->OnMove(rel + "/dir", rel + "/moved"));
    fs::create_directory(c / "dir");
    ASSERT_FALSE(model_->OnMkdir(rel + "/dir", lstat(c / "dir")).second);
    for (const Event& e : std::vector<Event>{{1, "dir/new"}, {4, "dir"}, {5, "moved"}, {1, "dir"}}) {
      h_->Do({e.Action, rel + "/" + e.Name});
    }
    EXPECT_NE(Id(rel + "/moved/new"), "");
    EXPECT_EQ(Id(rel + "/dir/new"), "");
  }
}

// The events of an entry that was renamed (itself or a folder above it)
// before the handler took it in: the addition finds nothing, and the rename
// names a path the model does not hold or moves a folder without the entry.
TEST_F(HandlerTest, AdditionRenamedBeforeItWasHandledIsTakenInAtTheNewName) {
  struct Case {
    const char* name;
    std::function<void()> change;  // on disk, all before the events
    std::vector<Event> events;
    std::vector<std::string> present, absent;
    std::vector<std::pair<std::string, std::string>> keepsId;  // path before, path after
  };
  OpenHandler();
  auto mkdir = [this](const char* rel) { fs::create_directory(root_ / rel); };
  auto rename = [this](const char* from, const char* to) { fs::rename(root_ / from, root_ / to); };
  const std::vector<Case> cases = {
      {"new folder, case-only rename",
       [&] { mkdir("dir"), Write("dir/f", "f"), rename("dir", "Dir"); },
       {{1, "dir"}, {1, "dir/f"}, {4, "dir"}, {5, "Dir"}},
       {"Dir", "Dir/f"},
       {"dir"},
       {}},
      {"new folder in a known folder, which is renamed",
       [&] { mkdir("A/new"), Write("A/new/f", "f"), rename("A", "a"); },
       {{1, "A/new"}, {1, "A/new/f"}, {4, "A"}, {5, "a"}},
       {"a/new", "a/new/f", "a/sub/y.txt"},
       {"A"},
       {{"A", "a"}, {"A/x.txt", "a/x.txt"}}},
      {"file moved into a known folder, which is renamed",
       [&] { rename("f.txt", "B/g.txt"), rename("B", "b"); },
       {{2, "f.txt"}, {1, "B/g.txt"}, {3, "B/g.txt"}, {4, "B"}, {5, "b"}},
       {"b/g.txt"},
       {"f.txt", "B"},
       {{"B", "b"}}},
      {"new folder renamed twice",
       [&] { mkdir("d1"), Write("d1/f", "f"), rename("d1", "d2"), rename("d2", "d3"); },
       {{1, "d1"}, {1, "d1/f"}, {4, "d1"}, {5, "d2"}, {4, "d2"}, {5, "d3"}},
       {"d3/f"},
       {"d1", "d2"},
       {}},
      {"known folder renamed out of view",
       [&] { mkdir("a/gone"), rename("a", ".a"); },
       {{1, "a/gone"}, {4, "a"}, {5, ".a"}},
       {},
       {"a", ".a", ".a/gone"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const auto& k : c.keepsId) ids.push_back(Id(k.first));
    c.change();
    for (const Event& e : c.events) h_->Do(e);
    for (const std::string& p : c.present) EXPECT_NE(Id(p), "") << p;
    for (const std::string& p : c.absent) EXPECT_EQ(Id(p), "") << p;
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Id(c.keepsId[i].second), ids[i]) << c.keepsId[i].second;
  }

  // The daemon's own move: the model has the entry at the new name before
  // the events come, which then change nothing.
  Write("own.txt", "own");
  h_->Do({1, "own.txt"});
  const std::string idOwn = Id("own.txt"), idB = Id("b");
  rename("own.txt", "own2.txt");
  rename("b", "b2");
  ASSERT_FALSE(model_->OnMove("own.txt", "own2.txt"));
  ASSERT_FALSE(model_->OnMove("b", "b2"));
  const int64_t ver = model_->GetVer();
  for (const Event& e : std::vector<Event>{{4, "own.txt"}, {5, "own2.txt"}, {4, "b"}, {5, "b2"}}) h_->Do(e);
  EXPECT_EQ(model_->GetVer(), ver);
  EXPECT_EQ(Id("own2.txt"), idOwn);
  EXPECT_EQ(Id("b2"), idB);
}

// One program's mkdir("N") then rename("A/x.txt", "N/x.txt"), and a folder
// moved the same way: the new folder's walk reports the moved entry before
// the move's removal comes (the folder had no watch yet). The entry keeps
// its id, and so do a folder's contents: a move, not a delete and an add.
TEST_F(HandlerTest, EntryMovedIntoAFolderMadeAnInstantBeforeKeepsItsId) {
  OpenHandler();
  const std::string idX = Id("A/x.txt"), idA = Id("A"), idY = Id("A/sub/y.txt");
  ASSERT_FALSE(idX.empty());
  fs::create_directory(root_ / "N");
  fs::rename(root_ / "A" / "x.txt", root_ / "N" / "x.txt");
  for (const Event& e : std::vector<Event>{{1, "N"}, {1, "N/x.txt"}, {2, "A/x.txt"}}) h_->Do(e);
  EXPECT_EQ(Id("N/x.txt"), idX);
  EXPECT_EQ(Id("A/x.txt"), "");

  fs::create_directory(root_ / "M");
  fs::rename(root_ / "A", root_ / "M" / "A");
  for (const Event& e : std::vector<Event>{{1, "M"}, {1, "M/A"}, {2, "A"}}) h_->Do(e);
  EXPECT_EQ(Id("M/A"), idA);
  EXPECT_EQ(Id("M/A/sub/y.txt"), idY);
  EXPECT_EQ(Id("A"), "");
}

// Entries made in a known folder, then the folder moved into a folder made
// an instant before, all before the handler took the additions in: their
// events find nothing at the old place, the new folder's walk takes them in
// below the moved folder, and the move's removal gives that walk's rows up
// for a move of the folder's own. What the additions found missing is taken
// in at the new place all the same.
TEST_F(HandlerTest, EntriesMadeInAFolderMovedIntoANewFolderAtOnceAreTakenIn) {
  OpenHandler();
  const std::string idB = Id("B");
  ASSERT_FALSE(idB.empty());
  fs::create_directories(root_ / "B/sub/deeper");
  Write("B/f.txt", "f");
  fs::create_directory(root_ / "N");
  fs::rename(root_ / "B", root_ / "N/b");
  for (const Event& e : std::vector<Event>{
           {1, "B/sub"}, {1, "B/f.txt"}, {1, "N"}, {1, "N/b"}, {1, "N/b/sub"}, {1, "N/b/f.txt"}, {2, "B"}}) {
    h_->Do(e);
  }
  EXPECT_EQ(Id("N/b"), idB);
  for (const char* p : {"N/b/sub", "N/b/sub/deeper", "N/b/f.txt"}) EXPECT_NE(Id(p), "") << p;
  EXPECT_EQ(Id("B"), "");
}

// A folder taken in while what it holds moves on: the walk of the addition
// found a folder below it gone on the way and left that folder's row empty.
// The folder is then moved into a new folder, whose walk has everything; its
// rows give way to the move of the model's own, and what the model's own
// rows missed is taken in at the new place too.
TEST_F(HandlerTest, FolderMovedIntoANewFolderKeepsWhatTheNewFolderWalkFound) {
  OpenHandler();
  fs::create_directories(root_ / "D/Docs");
  Write("D/x.txt", "x");
  h_->Do({1, "D"});
  const std::string idD = Id("D");
  ASSERT_NE(Id("D/Docs"), "");
  // What the walk of D did not see.
  Write("D/Docs/Notes.md", "notes");
  fs::create_directories(root_ / "D/Docs/more");
  Write("D/Docs/more/m.txt", "m");
  fs::create_directory(root_ / "N");
  fs::rename(root_ / "D", root_ / "N/D");
  for (const Event& e : std::vector<Event>{{1, "N"}, {1, "N/D"}, {1, "N/D/Docs"}, {1, "N/D/Docs/Notes.md"}, {2, "D"}}) {
    h_->Do(e);
  }
  EXPECT_EQ(Id("N/D"), idD);
  for (const char* p : {"N/D/x.txt", "N/D/Docs", "N/D/Docs/Notes.md", "N/D/Docs/more/m.txt"}) EXPECT_NE(Id(p), "") << p;
  EXPECT_EQ(Id("D"), "");
}

// A folder made and filled at once: the walk of the folder above takes in a
// deeper folder's content before that folder is watched, and what leaves it
// in between gives no event. The watcher's addition of the deeper folder,
// sent once it watches it, takes out what is no longer there.
TEST_F(HandlerTest, EntriesGoneBeforeTheirNewFolderWasWatchedLeaveTheModel) {
  OpenHandler();
  fs::create_directories(root_ / "N/sub/deep");
  Write("N/sub/deleted.txt", "d");
  Write("N/sub/renamed.txt", "r");
  Write("N/sub/kept.txt", "k");
  Write("N/sub/deep/f.txt", "f");
  h_->Do({1, "N"});
  for (const char* p : {"N/sub/deleted.txt", "N/sub/renamed.txt", "N/sub/deep/f.txt"}) {
    ASSERT_NE(Id(p), "") << p;
  }
  const std::string idKept = Id("N/sub/kept.txt");
  fs::remove(root_ / "N/sub/deleted.txt");
  fs::rename(root_ / "N/sub/renamed.txt", root_ / "N/sub/now.txt");
  fs::remove_all(root_ / "N/sub/deep");
  for (const Event& e : std::vector<Event>{{1, "N/sub"}, {1, "N/sub/kept.txt"}, {1, "N/sub/now.txt"}}) h_->Do(e);
  for (const char* p : {"N/sub/deleted.txt", "N/sub/renamed.txt", "N/sub/deep", "N/sub/deep/f.txt"}) {
    EXPECT_EQ(Id(p), "") << p;
  }
  EXPECT_NE(Id("N/sub/now.txt"), "");
  EXPECT_EQ(Id("N/sub/kept.txt"), idKept);
}

// A folder wrapped into a new folder of its name right after it was made and
// filled: the walk of the folder above took the folder in before its file
// was written (its watch was not set yet), and the wrap's events come once
// the new folder, holding it, stands at its name. The folder's own row takes
// the place of the rows the walk of the new folder made, and holds what is
// on disk: its file too.
TEST_F(HandlerTest, FolderWrappedRightAfterItWasFilledKeepsItsIdAndContent) {
  OpenHandler();
  fs::create_directories(root_ / "S/dir");
  Write("S/notes.txt", "n");
  h_->Do({1, "S"});
  const std::string idDir = Id("S/dir");
  ASSERT_NE(idDir, "");
  Write("S/dir/a.txt", "a");  // its event never comes: the folder was not watched yet
  fs::rename(root_ / "S/dir", root_ / "S/deep");
  fs::create_directory(root_ / "S/dir");
  fs::rename(root_ / "S/deep", root_ / "S/dir/dir");
  for (const Event& e : std::vector<Event>{{1, "S/notes.txt"},
                                           {1, "S/dir"},
                                           {1, "S/dir/dir"},
                                           {1, "S/dir/dir/a.txt"},
                                           {4, "S/dir"},
                                           {5, "S/deep"},
                                           {1, "S/dir"},
                                           {1, "S/dir/dir"},
                                           {1, "S/dir/dir/a.txt"},
                                           {2, "S/deep"}}) {
    h_->Do(e);
  }
  EXPECT_EQ(Id("S/dir/dir"), idDir);
  EXPECT_NE(Id("S/dir/dir/a.txt"), "");
  EXPECT_EQ(Id("S/deep"), "");
}

// A folder holding a folder of its own name, wrapped into a new folder of
// that name at once: the inner folder's watch lists what stands at its old
// path (the wrapped folder now) before the wrap's rename is read. The file
// listed there is the wrapped folder's own, not one of the inner folder,
// which the model still has at that path; no row is made for it there.
TEST_F(HandlerTest, FolderOfItsOwnNameWrappedAtOnceGetsNoRowsOfTheOuterOne) {
  OpenHandler();
  fs::create_directories(root_ / "deep/deep");
  Write("deep/Notes.md", "n");
  Write("deep/deep/b.txt", "b");
  h_->Do({1, "deep"});
  const std::string idOuter = Id("deep"), idInner = Id("deep/deep");
  ASSERT_NE(idInner, "");
  fs::rename(root_ / "deep", root_ / "Docs");
  fs::create_directory(root_ / "deep");
  fs::rename(root_ / "Docs", root_ / "deep/deep");
  for (const Event& e : std::vector<Event>{{1, "deep/Notes.md"},
                                           {3, "deep/Notes.md"},
                                           {1, "deep/deep"},
                                           {1, "deep/deep/Notes.md"},
                                           {1, "deep/deep/deep"},
                                           {1, "deep/deep/deep/b.txt"},
                                           {4, "deep"},
                                           {5, "Docs"},
                                           {1, "Docs"},
                                           {1, "deep"},
                                           {1, "deep/deep"},
                                           {1, "deep/deep/Notes.md"},
                                           {1, "deep/deep/deep"},
                                           {1, "deep/deep/deep/b.txt"},
                                           {2, "Docs"}}) {
    h_->Do(e);
  }
  EXPECT_EQ(Id("deep/deep"), idOuter);
  EXPECT_EQ(Id("deep/deep/deep"), idInner);
  EXPECT_NE(Id("deep/deep/Notes.md"), "");
  EXPECT_NE(Id("deep/deep/deep/b.txt"), "");
  EXPECT_EQ(Id("deep/deep/deep/Notes.md"), "");
  EXPECT_EQ(Id("Docs"), "");
}

// A folder brought into view (renamed from an ignored name) and renamed on at
// once, while its addition is handled: the entries it holds are still in
// it, wherever it went, and keep their rows for the rename to take along.
// The rename may come at any instant of the addition: the case runs many
// times, the rename on a thread of its own.
TEST_F(HandlerTest, FolderRenamedWhileItsAdditionIsHandledKeepsItsEntries) {
  OpenHandler();
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const std::string from = "F" + std::to_string(i), to = "G" + std::to_string(i);
    fs::create_directories(root_ / from / "sub");
    Write(from + "/a.txt", "a");
    Write(from + "/b.txt", "b");
    std::atomic<bool> go{false};
    std::thread mover([&] {
      while (!go.load()) std::this_thread::yield();
      fs::rename(root_ / from, root_ / to);
    });
    go = true;
    h_->Do({1, from});
    mover.join();
    for (const Event& e : std::vector<Event>{{4, from}, {5, to}}) h_->Do(e);
    for (const char* p : {"/a.txt", "/b.txt", "/sub"}) EXPECT_NE(Id(to + p), "") << to + p;
  }
}

// A file edited and moved at once: the edit's event comes when the file has
// left its old name, and the move's events follow. The entry at the new name
// has the edited size and time, so the push side sends the new content.
TEST_F(HandlerTest, EditRightBeforeAMoveReachesTheMovedEntry) {
  struct Case {
    const char* name;
    const char* edited;  // the path written, before the move
    std::function<void()> move;
    std::vector<Event> events;
    const char* after;  // the edited file's path at the end
  };
  OpenHandler();
  auto rename = [this](const char* from, const char* to) { fs::rename(root_ / from, root_ / to); };
  const std::vector<Case> cases = {
      {"renamed", "f.txt", [&] { rename("f.txt", "g.txt"); }, {{3, "f.txt"}, {4, "f.txt"}, {5, "g.txt"}}, "g.txt"},
      {"its folder renamed", "A/sub/y.txt", [&] { rename("A", "A2"); },
       {{3, "A/sub/y.txt"}, {4, "A"}, {5, "A2"}}, "A2/sub/y.txt"},
      {"renamed twice", "B/z.txt", [&] { rename("B/z.txt", "B/z2.txt"), rename("B/z2.txt", "B/z3.txt"); },
       {{3, "B/z.txt"}, {4, "B/z.txt"}, {5, "B/z2.txt"}, {4, "B/z2.txt"}, {5, "B/z3.txt"}}, "B/z3.txt"},
      {"moved into a folder made an instant before", "A2/x.txt",
       [&] { fs::create_directory(root_ / "N"), rename("A2/x.txt", "N/b.txt"); },
       {{3, "A2/x.txt"}, {1, "N"}, {1, "N/b.txt"}, {2, "A2/x.txt"}}, "N/b.txt"},
  };
  Write("B/z.txt", "zz");
  h_->Do({1, "B/z.txt"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [before, ge] = model_->GetByPath(c.edited);
    ASSERT_FALSE(ge) << ge;
    // Same size, another time: only the time tells the edit.
    std::string text(static_cast<size_t>(before.Fsize), 'e');
    Write(c.edited, text);
    fs::last_write_time(root_ / c.edited, fs::last_write_time(root_ / c.edited) + 5s);
    c.move();
    for (const Event& e : c.events) h_->Do(e);
    auto [after, ae] = model_->GetByPath(c.after);
    ASSERT_FALSE(ae) << ae;
    auto [fi, se] = ino::Stat((root_ / c.after).string());
    ASSERT_FALSE(se) << se;
    EXPECT_EQ(after.Id, before.Id);
    EXPECT_EQ(after.Fsize, fi.Size);
    EXPECT_EQ(after.EditTime, fi.Mtime_ns / 100);
    EXPECT_NE(after.EditTime, before.EditTime);
  }
}

// A file moved into a folder made an instant before and edited at once,
// before the new folder is watched: no edit event ever comes. The moved entry
// takes the size and time the file has at its new place.
TEST_F(HandlerTest, EditRightAfterAMoveIntoANewFolderReachesTheMovedEntry) {
  OpenHandler();
  auto [before, ge] = model_->GetByPath("A/x.txt");
  ASSERT_FALSE(ge) << ge;
  fs::create_directory(root_ / "N");
  fs::rename(root_ / "A/x.txt", root_ / "N/b.txt");
  Write("N/b.txt", std::string(static_cast<size_t>(before.Fsize) + 7, 'e'));
  for (const Event& e : std::vector<Event>{{1, "N"}, {1, "N/b.txt"}, {2, "A/x.txt"}}) h_->Do(e);
  auto [after, ae] = model_->GetByPath("N/b.txt");
  ASSERT_FALSE(ae) << ae;
  auto [fi, se] = ino::Stat((root_ / "N/b.txt").string());
  ASSERT_FALSE(se) << se;
  EXPECT_EQ(after.Id, before.Id);
  EXPECT_EQ(after.Fsize, fi.Size);
  EXPECT_EQ(after.EditTime, fi.Mtime_ns / 100);
}

// A folder moved into a folder made an instant before and a file below it
// written at once: the edit's event reaches the new folder's walk row, which
// then gives way to the move of the model's own rows. The moved file takes
// the size and time it has on disk.
TEST_F(HandlerTest, EditBelowAFolderMovedIntoANewFolderReachesTheMovedEntry) {
  OpenHandler();
  auto [before, ge] = model_->GetByPath("A/sub/y.txt");
  ASSERT_FALSE(ge) << ge;
  fs::create_directory(root_ / "N");
  fs::rename(root_ / "A", root_ / "N/A");
  Write("N/A/sub/y.txt", std::string(static_cast<size_t>(before.Fsize) + 7, 'e'));
  for (const Event& e : std::vector<Event>{{1, "N"}, {3, "N/A/sub/y.txt"}, {1, "N/A"}, {2, "A"}}) h_->Do(e);
  auto [after, ae] = model_->GetByPath("N/A/sub/y.txt");
  ASSERT_FALSE(ae) << ae;
  auto [fi, se] = ino::Stat((root_ / "N/A/sub/y.txt").string());
  ASSERT_FALSE(se) << se;
  EXPECT_EQ(after.Id, before.Id);
  EXPECT_EQ(after.Fsize, fi.Size);
  EXPECT_EQ(after.EditTime, fi.Mtime_ns / 100);
}

// A folder made, renamed and made again under its first name before any of
// its events is handled: the addition finds the second folder, and the
// rename's events then find their old name taken by it. The renamed folder
// is taken in at its new name all the same.
TEST_F(HandlerTest, RenamedFolderWhoseOldNameWasMadeAgainIsTakenIn) {
  OpenHandler();
  fs::create_directory(root_ / "N");
  fs::rename(root_ / "N", root_ / "M");
  fs::create_directory(root_ / "N");
  for (const Event& e : std::vector<Event>{{1, "N"}, {4, "N"}, {5, "M"}}) h_->Do(e);
  auto [m, me] = model_->GetByPath("M");
  EXPECT_FALSE(me) << me;
  auto [n, ne] = model_->GetByPath("N");
  EXPECT_FALSE(ne) << ne;
  EXPECT_NE(m.Id, n.Id);
}

// The daemon sets a folder aside (renamed on disk and in the model) and
// makes a new folder at its old name, whose row is in the model before the
// rename's events are handled, while what stands at the old name on disk is
// no longer that row's entry (replaced meanwhile). The rename's new name
// holds the very folder that went there: the set-aside folder keeps its row
// and its entries' rows.
TEST_F(HandlerTest, DaemonsOwnRenameKeepsTheRowsAtItsNewName) {
  OpenHandler();
  const std::string idA = Id("A"), idX = Id("A/x.txt"), idY = Id("A/sub/y.txt");
  ASSERT_NE(idA, "");
  fs::rename(root_ / "A", root_ / "A(aside)");
  ASSERT_FALSE(model_->OnMove("A", "A(aside)"));
  fs::create_directory(root_ / "A");
  ASSERT_FALSE(model_->AddFromLocal(root_.string(), "A", nullptr));
  const std::string idNew = Id("A");
  ASSERT_NE(idNew, "");
  // Replaced on disk: the first new folder lives on elsewhere, so the one at
  // the name is of another identity.
  fs::rename(root_ / "A", root_ / "B");
  fs::create_directory(root_ / "A");
  for (const Event& e : std::vector<Event>{{4, "A"}, {5, "A(aside)"}}) h_->Do(e);
  EXPECT_EQ(Id("A(aside)"), idA);
  EXPECT_EQ(Id("A(aside)/x.txt"), idX);
  EXPECT_EQ(Id("A(aside)/sub/y.txt"), idY);
  EXPECT_EQ(Id("A"), idNew);

  // A rename the model took in at the new name by a walk, with a new row,
  // before its events came: the old name's row is the entry that moved, and
  // it keeps its id at the new name.
  const std::string idF = Id("f.txt");
  ASSERT_NE(idF, "");
  fs::rename(root_ / "f.txt", root_ / "g.txt");
  ASSERT_FALSE(model_->AddFromLocal(root_.string(), "g.txt", nullptr));
  ASSERT_NE(Id("g.txt"), "");
  for (const Event& e : std::vector<Event>{{4, "f.txt"}, {5, "g.txt"}}) h_->Do(e);
  EXPECT_EQ(Id("g.txt"), idF);
  EXPECT_EQ(Id("f.txt"), "");
}

// A folder made and renamed, and a second folder made under the first one's
// name and filled, before the handler comes to the first folder's events:
// its row is taken in while the first folder stands there, but what the
// additions that follow find at that name is the second folder's content.
// The rename moves the row to where the first folder went; the content
// stays with the second folder, whose own addition comes last, and the
// model holds nothing the disk does not hold at that path.
TEST_F(HandlerTest, RenamedNewFolderLeavesTheContentOfTheFolderMadeInItsPlace) {
  struct Case {
    const char* name;
    std::function<void()> fill;  // the second folder, "N"
    std::vector<Event> events;   // after the first folder's own
    std::vector<std::string> inN, notInM;
    const char* movedFrom = nullptr;  // a known file now N's inN[0], its id kept
  };
  OpenHandler();
  const std::vector<Case> cases = {
      {"a file written",
       [&] { Write("N/f.txt", "f"); },
       {{1, "N/f.txt"}, {4, "N"}, {5, "M"}, {1, "N"}, {1, "N/f.txt"}},
       {"f.txt"},
       {"f.txt"}},
      {"a known file moved in",
       [&] { fs::rename(root_ / "A/x.txt", root_ / "N/x.txt"); },
       {{1, "N/x.txt"}, {4, "N"}, {5, "M"}, {1, "N"}, {1, "N/x.txt"}, {2, "A/x.txt"}},
       {"x.txt"},
       {"x.txt"},
       "A/x.txt"},
      {"a folder with a file",
       [&] { fs::create_directory(root_ / "N/other"), Write("N/other/g.txt", "g"); },
       {{1, "N/other"}, {1, "N/other/g.txt"}, {4, "N"}, {5, "M"}, {1, "N"}, {1, "N/other"}, {1, "N/other/g.txt"}},
       {"other", "other/g.txt"},
       {"other"}},
      {"a folder of a name the first one holds too",
       [&] { fs::create_directory(root_ / "N/sub"), Write("N/sub/g.txt", "g"); },
       {{1, "N/sub"}, {1, "N/sub/g.txt"}, {4, "N"}, {5, "M"}, {1, "N"}, {1, "N/sub"}, {1, "N/sub/g.txt"}},
       {"sub", "sub/g.txt"},
       {"sub/g.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(root_ / "N/sub");
    Write("N/own.txt", "own");
    Write("N/sub/mine.txt", "mine");
    for (const Event& e : std::vector<Event>{{1, "N"}, {1, "N/own.txt"}, {1, "N/sub"}, {1, "N/sub/mine.txt"}}) {
      h_->Do(e);
    }
    const std::vector<std::string> firsts = {"", "/own.txt", "/sub", "/sub/mine.txt"};
    std::vector<std::string> ids;
    for (const std::string& p : firsts) ids.push_back(Id("N" + p));
    const std::string idMoved = c.movedFrom ? Id(c.movedFrom) : "";
    fs::rename(root_ / "N", root_ / "M");
    fs::create_directory(root_ / "N");
    c.fill();
    for (const Event& e : c.events) h_->Do(e);
    for (size_t i = 0; i < firsts.size(); ++i) EXPECT_EQ(Id("M" + firsts[i]), ids[i]) << firsts[i];
    for (const std::string& p : c.inN) EXPECT_NE(Id("N/" + p), "") << p;
    for (const std::string& p : c.notInM) EXPECT_EQ(Id("M/" + p), "") << p;
    for (const char* p : {"N/own.txt", "N/sub/mine.txt"}) EXPECT_EQ(Id(p), "") << p;
    if (c.movedFrom) {
      EXPECT_EQ(Id("N/" + c.inN[0]), idMoved);
    }
    fs::remove_all(root_ / "N");
    fs::remove_all(root_ / "M");
    ASSERT_FALSE(model_->OnDeleteAll("N", nullptr));
    ASSERT_FALSE(model_->OnDeleteAll("M", nullptr));
  }
}

TEST_F(HandlerTest, DebounceCollectsOnlyNewVersions) {
  OpenHandler(true);
  ticker_->Tick();  // nothing changed
  EXPECT_EQ(collections_, 0);
  EXPECT_EQ(log_.Count("[PUSH] OnChanged, ver:"), 0);

  Write("f.txt", "edited");
  h_->Do({3, "f.txt"});
  ticker_->Tick();
  EXPECT_EQ(collections_, 1);
  EXPECT_EQ(collected_, model_->GetVer());
  ticker_->Tick();
  EXPECT_EQ(collections_, 1);
  EXPECT_EQ(log_.Count("[PUSH] OnChanged, ver:"), 1);
  EXPECT_EQ(log_.Count("[PUSH] OnChanged finished, ver:"), 1);
}

// What the model took in before the handler opened (the reconciliation of a
// first sync) is collected at once when asked, not a period later; the next
// collection waits for the period. Without atOnce the first period passes
// first.
TEST_F(HandlerTest, DebounceCollectsTheStartAtOnceWhenAsked) {
  Write("f.txt", "edited");
  OpenHandler();
  h_->Do({3, "f.txt"});
  ASSERT_GT(model_->GetVer(), collected_);
  OpenHandler(true);
  EXPECT_EQ(collections_, 0);
  ticker_->Tick();
  EXPECT_EQ(collections_, 1);
  collected_ = 0;
  collections_ = 0;

  OpenHandler(true, true);
  EXPECT_EQ(collections_, 1);
  EXPECT_EQ(collected_, model_->GetVer());

  Write("f.txt", "edited again");
  h_->Do({3, "f.txt"});
  EXPECT_EQ(collections_, 1);
  ticker_->Tick();
  EXPECT_EQ(collections_, 2);
  EXPECT_EQ(collected_, model_->GetVer());
}

// A failed collection is tried again at the next tick, not only after the
// next local change.
TEST_F(HandlerTest, DebounceRetriesAFailedCollection) {
  OpenHandler(true);
  failCollections_ = 2;
  Write("f.txt", "edited");
  h_->Do({3, "f.txt"});
  for (int tick = 1; tick <= 3; ++tick) {
    ticker_->Tick();
    EXPECT_EQ(collections_, tick);
  }
  EXPECT_EQ(collected_, model_->GetVer());
  EXPECT_EQ(log_.Count("[PUSH] OnChanged failed: database is locked"), 2);
  ticker_->Tick();
  EXPECT_EQ(collections_, 3);
}

TEST_F(HandlerTest, DebounceWaitsASecondAfterARemoval) {
  OpenHandler(true);
  fs::remove(root_ / "f.txt");
  h_->Do({2, "f.txt"});
  ticker_->Tick();
  EXPECT_EQ(collections_, 0);  // a matching addition may follow
  clock_.Advance(fsevh::EventWaitTime / 2);
  ticker_->Tick();
  EXPECT_EQ(collections_, 0);
  clock_.Advance(fsevh::EventWaitTime / 2);
  ticker_->Tick();
  EXPECT_EQ(collections_, 1);

  // Another event after the removal ends the wait at once.
  fs::remove(root_ / "A" / "x.txt");
  h_->Do({2, "A/x.txt"});
  h_->Do({3, "A"});
  ticker_->Tick();
  EXPECT_EQ(collections_, 2);
}

TEST_F(HandlerTest, VersionSpentByAFailedChangeIsCollectedOnce) {
  OpenHandler(true);
  Write("g.txt", "g");
  h_->Do({1, "g.txt"});
  ticker_->Tick();
  ASSERT_EQ(collections_, 1);
  // A rename onto a case variant of a name the model holds fails after
  // taking a version.
  const int64_t ver = model_->GetVer();
  fs::rename(root_ / "g.txt", root_ / "F.TXT");
  h_->Do({4, "g.txt"});
  h_->Do({5, "F.TXT"});
  ASSERT_GT(model_->GetVer(), ver);
  ticker_->Tick();
  EXPECT_EQ(collections_, 2);
  EXPECT_LT(collected_, model_->GetVer());  // nothing to collect at that version
  ticker_->Tick();
  ticker_->Tick();
  EXPECT_EQ(collections_, 2);
}

TEST_F(HandlerTest, CloseStopsTheDebounceThread) {
  OpenHandler(true);
  h_->Close();
  h_->Close();
  Write("f.txt", "edited");
  h_->Do({3, "f.txt"});  // Do still works without the thread
  EXPECT_EQ(collections_, 0);
}

// The real watcher feeding the handler.
class WatchedHandlerTest : public HandlerTest {
 protected:
  void StartWatching() {
    watcher_->Start([this](const Event& e) { h_->Do(e); }, nullptr);
  }
  // Waits until the model holds `rel`.
  bool WaitForEntry(const std::string& rel) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (Id(rel).empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  void TearDown() override {
    watcher_.reset();
    HandlerTest::TearDown();
  }
  std::unique_ptr<sys::Watcher> watcher_;
};

TEST_F(WatchedHandlerTest, ChangesBeforeTheHandlerStartsAreKept) {
  auto [w, e] = sys::OpenWatcher(root_.string());
  ASSERT_FALSE(e) << e;
  watcher_ = std::move(w);
  Write("early.txt", "made before the handler");
  OpenHandler();
  StartWatching();
  EXPECT_TRUE(WaitForEntry("early.txt"));
}

// The watcher reports a new entry (a new folder is watched by then), but the
// handler takes it in only after the entry or its folder was renamed: here the
// watcher's callback is held at the event while the test renames.
TEST_F(WatchedHandlerTest, EntryRenamedBeforeTheHandlerTookItIn) {
  struct Case {
    const char* name;
    std::function<void()> make;
    Event holdAt;
    std::function<void()> rename;
    std::vector<std::string> expect;
    std::string later;  // a file made afterwards in the renamed place
  };
  auto [w, e] = sys::OpenWatcher(root_.string());
  ASSERT_FALSE(e) << e;
  watcher_ = std::move(w);
  OpenHandler();
  // Shared with the watcher's thread, which runs until the fixture stops
  // it, after this body's locals are gone.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Event> at;
    bool held = false;
  };
  auto hold = std::make_shared<Hold>();
  watcher_->Start(
      [this, hold](const Event& ev) {
        {
          std::unique_lock<std::mutex> l(hold->mu);
          if (hold->at && ev == *hold->at) {
            hold->held = true;
            hold->cv.notify_all();
            hold->cv.wait(l, [&] { return !hold->at; });
          }
        }
        h_->Do(ev);
      },
      nullptr);
  const std::vector<Case> cases = {
      {"new folder, case-only rename",
       [this] { fs::create_directory(root_ / "dir"), Write("dir/f", "f"); },
       {1, "dir"},
       [this] { fs::rename(root_ / "dir", root_ / "Dir"); },
       {"Dir", "Dir/f"},
       "Dir/later.txt"},
      {"new folder in a known folder, which is renamed",
       [this] { fs::create_directory(root_ / "A" / "new"), Write("A/new/f", "f"); },
       {1, "A/new"},
       [this] { fs::rename(root_ / "A", root_ / "a"); },
       {"a/new", "a/new/f", "a/x.txt"},
       "a/new/later.txt"},
      {"file moved into a known folder, which is renamed",
       [this] { fs::rename(root_ / "f.txt", root_ / "B" / "f.txt"); },
       {1, "B/f.txt"},
       [this] { fs::rename(root_ / "B", root_ / "Bee"); },
       {"Bee/f.txt"},
       "Bee/later.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::unique_lock<std::mutex> l(hold->mu);
      hold->at = c.holdAt;
      hold->held = false;
    }
    c.make();
    std::unique_lock<std::mutex> l(hold->mu);
    const bool reached = hold->cv.wait_for(l, kDeadline, [&] { return hold->held; });
    if (reached) c.rename();
    hold->at.reset();
    hold->cv.notify_all();
    l.unlock();
    ASSERT_TRUE(reached) << "not reported: " << c.holdAt.String();
    for (const std::string& p : c.expect) EXPECT_TRUE(WaitForEntry(p)) << p;
    Write(c.later, "made after the rename");
    EXPECT_TRUE(WaitForEntry(c.later));
  }
}

TEST_F(WatchedHandlerTest, DaemonReplacementIsFilteredAndASaveByRenameIsSeen) {
  auto [w, e] = sys::OpenWatcher(root_.string());
  ASSERT_FALSE(e) << e;
  watcher_ = std::move(w);
  OpenHandler();
  StartWatching();

  // The pull side replaces f.txt with a download from the work folder.
  const std::string idF = Id("f.txt");
  auto before = model_->GetByPath("f.txt").first;
  std::ofstream(root_ / ".mivo" / "download" / "h", std::ios::trunc) << "the download";
  h_->AddModfileFilter(root_.string() + "/f.txt");
  fs::remove(root_ / "f.txt");
  fs::rename(root_ / ".mivo" / "download" / "h", root_ / "f.txt");
  Write("marker1", "m");
  ASSERT_TRUE(WaitForEntry("marker1"));
  auto after = model_->GetByPath("f.txt").first;
  EXPECT_EQ(after.Id, idF);
  EXPECT_EQ(after.Ver, before.Ver);
  EXPECT_EQ(log_.Count("[Modfile] Remove filter"), 1);

  // An editor saves by writing a temporary file and renaming it over f.txt.
  Write(".f.swp", "a longer content saved by the editor");
  fs::rename(root_ / ".f.swp", root_ / "f.txt");
  Write("marker2", "m");
  ASSERT_TRUE(WaitForEntry("marker2"));
  EXPECT_EQ(model_->GetByPath("f.txt").first.Fsize,
            static_cast<int64_t>(std::string("a longer content saved by the editor").size()));
}

// The user writes the file the pull side has just put in place, and the
// watcher reads the replacement and the write in one go: the filter takes the
// replacement's events, and the write still reaches the model (it was
// coalesced into the replacement's own modification, and never uploaded).
TEST_F(WatchedHandlerTest, WriteRightAfterTheDaemonsReplacementIsSeen) {
  auto [w, e] = sys::OpenWatcher(root_.string());
  ASSERT_FALSE(e) << e;
  watcher_ = std::move(w);
  OpenHandler();
  const std::string download = "the download";
  const std::string edit = ", edited at once";
  std::ofstream(root_ / ".mivo" / "download" / "h", std::ios::trunc) << download;
  h_->AddModfileFilter(root_.string() + "/f.txt");
  fs::remove(root_ / "f.txt");
  fs::rename(root_ / ".mivo" / "download" / "h", root_ / "f.txt");
  std::ofstream(root_ / "f.txt", std::ios::app) << edit;
  StartWatching();
  Write("marker", "m");
  ASSERT_TRUE(WaitForEntry("marker"));
  EXPECT_EQ(log_.Count("[Modfile] Remove filter"), 1);
  auto [en, ge] = model_->GetByPath("f.txt");
  ASSERT_FALSE(ge) << ge;
  EXPECT_EQ(en.Fsize, static_cast<int64_t>(download.size() + edit.size()));
}

}  // namespace

// The daemon sets a folder aside, makes a new folder at its name and moves
// the set-aside folder into it (a wrap made on the other device), each step
// on disk and in the model under the model's lock, while the handler reads
// the set-aside's rename. Whenever the daemon's steps come, the rename never
// moves the new folder, and the wrapped folder's entries keep their rows.
// The steps may come at any instant of the rename's handling: the case runs
// many times, the daemon on a thread of its own.
TEST_F(HandlerTest, DaemonsOwnWrapWhileItsSetAsideIsReadKeepsTheRows) {
  OpenHandler();
  // As the daemon changes the disk and the model: both under the lock.
  auto daemonMove = [&](const std::string& from, const std::string& to) {
    auto l = model_->Lock();
    fs::rename(root_ / from, root_ / to);
    auto [id, re] = model_->DirtyResolve(from);
    ASSERT_FALSE(re) << re;
    auto [p, pe] = model_->resolveDestParent(to, id);
    ASSERT_FALSE(pe) << pe;
    ASSERT_FALSE(model_->DirtyMove(id, p.Pid, p.Name));
  };
  auto daemonMkdir = [&](const std::string& rel) {
    auto l = model_->Lock();
    fs::create_directory(root_ / rel);
    auto [p, pe] = model_->resolveParent(rel);
    ASSERT_FALSE(pe) << pe;
    auto [fi, se] = ino::Lstat((root_ / rel).string());
    ASSERT_FALSE(se) << se;
    ASSERT_FALSE(model_->DirtyMkdir(p.Pid, p.Name, fi).second);
  };
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    const std::string w = "W" + std::to_string(i);
    fs::create_directories(root_ / w / "sub");
    Write(w + "/sub/a.txt", "a");
    h_->Do({1, w});
    const std::string idA = Id(w + "/sub/a.txt");
    ASSERT_NE(idA, "");
    daemonMove(w + "/sub", w + "/sub(aside)");
    std::atomic<bool> go{false};
    std::thread daemon([&, i] {
      while (!go.load()) std::this_thread::yield();
      // A start that moves a little each round, across the handler's look.
      for (int k = 0; k < i % 16; ++k) std::this_thread::yield();
      daemonMkdir(w + "/sub");
      daemonMove(w + "/sub(aside)", w + "/sub/sub");
    });
    h_->Do({4, w + "/sub"});
    go = true;
    h_->Do({5, w + "/sub(aside)"});
    daemon.join();
    for (const Event& e : std::vector<Event>{{1, w + "/sub"}, {1, w + "/sub/sub"}, {1, w + "/sub/sub/a.txt"},
                                             {2, w + "/sub(aside)"}}) {
      h_->Do(e);
    }
    EXPECT_EQ(ModelTree(w), DiskTree(w));
    EXPECT_EQ(Id(w + "/sub/sub/a.txt"), idA);
    if (HasFailure()) break;
  }
}

// A file moved into a folder made an instant before, and the folder it left
// moved by the daemon itself (another device's rename brought here) before
// the move's removal came: the removal names a path the model no longer
// holds. The file keeps its id at its new place, and no row stays behind in
// the renamed folder.
TEST_F(HandlerTest, EntryMovedIntoANewFolderOutOfAFolderTheDaemonRenamedMeanwhile) {
  OpenHandler();
  const std::string idX = Id("A/x.txt");
  ASSERT_FALSE(idX.empty());
  fs::create_directory(root_ / "N");
  fs::rename(root_ / "A/x.txt", root_ / "N/b.txt");
  for (const Event& e : std::vector<Event>{{1, "N"}, {1, "N/b.txt"}}) h_->Do(e);
  // The daemon's own rename: on disk and in the model at once.
  fs::rename(root_ / "A", root_ / "A2");
  ASSERT_FALSE(model_->OnMove("A", "A2"));
  for (const Event& e : std::vector<Event>{{2, "A/x.txt"}, {4, "A"}, {5, "A2"}}) h_->Do(e);
  EXPECT_EQ(Id("N/b.txt"), idX);
  EXPECT_EQ(Id("A2/x.txt"), "");
  EXPECT_NE(Id("A2/sub/y.txt"), "");
}

// A watched folder wrapped into a new folder of its name, then the folder
// holding it wrapped likewise, all at once: the walk of the second new folder
// takes the outer folder in again before its rename is read. Once a file
// written afterwards is in, the model holds what is on disk, and no row stays
// at the name the inner folder had in between.
TEST_F(WatchedHandlerTest, FolderWrappedTwiceAtOnceEndsAsOnDisk) {
  auto [w, e] = sys::OpenWatcher(root_.string());
  ASSERT_FALSE(e) << e;
  watcher_ = std::move(w);
  OpenHandler();
  StartWatching();
  fs::rename(root_ / "A/sub", root_ / "A/Docs");
  fs::create_directories(root_ / "A/sub/w");
  fs::rename(root_ / "A/Docs", root_ / "A/sub/w/sub");
  fs::rename(root_ / "A", root_ / "Docs");
  fs::create_directories(root_ / "A/sub");
  fs::rename(root_ / "Docs", root_ / "A/sub/A");
  Write("done.txt", "after the wraps");
  ASSERT_TRUE(WaitForEntry("done.txt"));
  for (const char* p : {"A/Docs", "A/sub/A/Docs", "A/sub/A/Docs/y.txt", "Docs"}) EXPECT_EQ(Id(p), "") << p;
  for (const char* p : {"A", "A/sub", "A/sub/A", "A/sub/A/x.txt", "A/sub/A/sub", "A/sub/A/sub/w",
                        "A/sub/A/sub/w/sub", "A/sub/A/sub/w/sub/y.txt"}) {
    EXPECT_NE(Id(p), "") << p;
  }
}
