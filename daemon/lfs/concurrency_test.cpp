// The model under concurrent use: changes on one thread while another polls
// the version without the lock and pulls, as the change handler's debounce
// thread and the push syncer do, or looks up a folder's path without the
// lock, as a download's first look does.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "daemon/lfs/lfs.h"
#include "daemon/lfs/lfs_testing.h"

namespace {

TEST(LfsConcurrency, VersionsSeenByPollAndPullOnlyGrow) {
  cc::time::ManualClock clock(lfs_testing::kStart);  // stands still: versions come from the counter
  lfs_testing::Model m(clock);
  lfs_testing::Recorder rec;  // touched only under the model's lock
  m->SetEvent(&rec);
  constexpr int kChanges = 300;
  std::atomic<bool> done{false};

  std::thread writer([&] {
    ino::FileInfo fi;
    fi.Ino = 1;
    for (int i = 1; i <= kChanges; ++i) {
      fi.Size = i;
      EXPECT_FALSE(m->OnModify("/nowhere", "f", fi));
    }
    done.store(true);
  });

  int64_t base = 0, lastPolled = 0;
  int64_t lastSize = 0;
  for (bool finished = false; !finished;) {
    finished = done.load();  // one more pull after the writer's end
    int64_t v = m->GetVer();
    EXPECT_GE(v, lastPolled);
    lastPolled = v;
    auto [next, e] = m->Pull(base, nullptr, [&](const lfs::Entry& en) {
      EXPECT_GT(en.Ver, base);
      EXPECT_GE(en.Fsize, lastSize);
      lastSize = en.Fsize;
    });
    ASSERT_FALSE(e);
    EXPECT_GE(next, base);
    base = next;
  }
  writer.join();
  EXPECT_EQ(lastSize, kChanges);
  EXPECT_EQ(base, m->GetVer());
  EXPECT_EQ(rec.events.size(), static_cast<size_t>(kChanges));  // one mk, then a modify per change
}

// A path looked up without the lock while another thread moves a folder to
// and fro under it, in transactions that commit or roll back: every answer
// is a path the folder had, or an error; never a mix or a crash.
TEST(LfsConcurrency, PathsPeekedDuringMovesAreOnesTheFolderHad) {
  cc::time::ManualClock clock(lfs_testing::kStart);
  lfs_testing::Model m(clock);
  auto mkdir = [&](const std::string& pid, const std::string& name, uint64_t ino) {
    ino::FileInfo fi;
    fi.Ino = ino;
    auto lk = m->Lock();
    auto [id, e] = m->DirtyMkdir(pid, name, fi);
    EXPECT_FALSE(e) << e;
    return id;
  };
  const std::string a1 = mkdir(lfs::RootId, "a1", 1), a2 = mkdir(lfs::RootId, "a2", 2);
  const std::string b = mkdir(a1, "b", 3), c = mkdir(b, "c", 4);
  constexpr int kMoves = 400;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kMoves; ++i) {
      auto lk = m->Lock();
      EXPECT_FALSE(m.conn->BeginTransaction());
      EXPECT_FALSE(m->DirtyMove(b, i % 2 ? a1 : a2, i % 3 ? "b" : "b2"));
      EXPECT_FALSE(i % 5 == 0 ? m.conn->Rollback() : m.conn->Commit());
    }
    done.store(true);
  });
  const std::set<std::string> had = {"/a1/b/c", "/a2/b/c", "/a1/b2/c", "/a2/b2/c"};
  while (!done.load()) {
    auto [pt, e] = m->PeekPath(c);
    if (e) continue;
    EXPECT_TRUE(had.count(pt.Path)) << pt.Path;
    EXPECT_EQ(pt.Type, lfs::kTypeDir);
  }
  writer.join();
  auto [pt, e] = m->PeekPath(c);
  EXPECT_FALSE(e) << e;
  EXPECT_TRUE(had.count(pt.Path)) << pt.Path;
}

}  // namespace
