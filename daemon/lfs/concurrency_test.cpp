// The model under concurrent use: changes on one thread while another polls
// the version without the lock and pulls, as the change handler's debounce
// thread and the push syncer do.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
