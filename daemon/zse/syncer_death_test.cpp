/*
 * Checks two abrupt ends of a syncer: QuickQuit leaves the queue's lock taken for good, and a
 * change whose type no longer matches its base row ends the process with code 255.
 */
#include <gtest/gtest.h>

#include "daemon/zse/syncer_world.h"

namespace zse {
namespace {

using testing::World;

TEST(Syncer, QuickQuitLeavesLocksTaken) {
  // Left alive (and reachable) for good: its locks stay taken.
  static World* w = new World();
  ASSERT_FALSE(w->s->Start(0));
  ASSERT_FALSE(w->s->QuickQuit());
  EXPECT_FALSE(w->s->GetPullQ().mutex().try_lock());
  EXPECT_FALSE(w->s->QuickQuit());
}

TEST(SyncerDeathTest, TypeChangeEndsProcess) {
  // The threadsafe style runs the test binary again for the child, so the dying process builds its
  // own World.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        World w;
        std::string f = w.remote->Write(w.remote->Root(), "f", "1");
        w.Round();
        w.s->GetPullQ().pdb().db().Exec("UPDATE bfs SET h='' WHERE i==?", f);  // now a folder
        w.remote->Write(w.remote->Root(), "f", "2");
        w.Round();
      },
      ::testing::ExitedWithCode(255), "entry.Type doesn't match");
}

}  // namespace
}  // namespace zse
