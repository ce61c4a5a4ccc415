/*
 * Checks Build against snapshots made by SignedIn, a ready and activated 10 GiB account with a
 * sync folder whose fileExists reports every file present; each test changes one or two fields of
 * it. Ids flattens the top level into comparable numbers and Find looks one level deep, into
 * submenus, so expectations can be written as id lists and single-item lookups.
 */
#include "client/ui/app/menu_model.h"

#include <gtest/gtest.h>

#include <set>

#include "client/enginelink/syncengine.h"

namespace {

using menu::Item;
using menu::Kind;

std::vector<int> Ids(const std::vector<Item>& items) {
  std::vector<int> ids;
  // A separator maps to 0 and the submenu to -1, because the submenu's own id is also 0 and would
  // otherwise read as a separator.
  for (const auto& i : items) ids.push_back(i.kind == Kind::Separator ? 0 : i.kind == Kind::Submenu ? -1 : i.id);
  return ids;
}

const Item* Find(const std::vector<Item>& items, int id) {
  for (const auto& i : items) {
    // Separators are skipped so a search never returns one; children are searched only one level
    // down, which reaches the recent-files entries.
    if (i.id == id && i.kind != Kind::Separator) return &i;
    for (const auto& c : i.children)
      if (c.id == id) return &c;
  }
  return nullptr;
}

menu::Snapshot SignedIn() {
  menu::Snapshot s;
  s.state = s.pauseState = STATE_READY;
  s.userName = "demo";
  s.activated = true;
  // 10737418240 is 10 GiB, above kBigQuota, so an unactivated copy of this snapshot gets the
  // secure-your-account text.
  s.spaceQuota = 10737418240.0;
  s.usedPercent = 12;
  s.syncPath = "/home/u/Mivo";
  s.fileExists = [](const wxString&) { return true; };
  return s;
}

TEST(TrayMenu, SignedInWithAFolder) {
  auto items = menu::Build(SignedIn());
  // Activated, so 10015 is absent; -1 is the recent submenu, and 10025 appears because a user name
  // is set.
  EXPECT_EQ(Ids(items), (std::vector<int>{10027, 10016, 10002, 0, 10001, -1, 0, 10018, 10019, 0, 10026, 0, 10025,
                                          10024, 0, 10022}));
  EXPECT_EQ(items[0].kind, Kind::Account);
  EXPECT_EQ(Find(items, 10018)->label, "Pause Syncing");
  EXPECT_EQ(Find(items, 10018)->picture, "menu_pause.png");
  // With no recent files the submenu holds the single disabled 10014 line.
  const Item* none = Find(items, 10014);
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->enabled);
}

TEST(TrayMenu, SignedOutShowsLoginFirstAndNoAccountItems) {
  auto s = SignedIn();
  // The user name stays set: account items must vanish on the state alone, while feedback, which
  // checks only the name, stays.
  s.state = STATE_UNAUTHORIZED;
  auto items = menu::Build(s);
  EXPECT_EQ(items[0].id, 10023);
  EXPECT_EQ(items[0].label, "Login...");
  EXPECT_EQ(Find(items, 10027), nullptr);
  EXPECT_EQ(Find(items, 10015), nullptr);
  EXPECT_EQ(Find(items, 10016), nullptr);
  EXPECT_NE(Find(items, 10025), nullptr) << "feedback stays while a user name is stored";
  s.userName.clear();
  EXPECT_EQ(Find(menu::Build(s), 10025), nullptr);
}

TEST(TrayMenu, VerificationOfferDependsOnTheQuota) {
  struct Case {
    double quota;
    const char* label;
  } cases[] = {{5368709120.0, "Verify Email to secure your account"},
               {5368709119.0, "Verify Email to get 3GB for free"},
               {0, "Verify Email to get 3GB for free"}};
  for (const auto& c : cases) {
    auto s = SignedIn();
    s.activated = false;
    s.spaceQuota = c.quota;
    auto items = menu::Build(s);
    const Item* verify = Find(items, 10015);
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(verify->label, c.label) << c.quota;
    EXPECT_EQ(verify->kind, Kind::Link);
  }
}

TEST(TrayMenu, RecentFilesAtMostTenAndMissingOnesSkipped) {
  auto s = SignedIn();
  // Eleven entries, but only the first ten (f0 to f9) are looked at; f10 is never reached.
  for (int i = 0; i < 11; ++i) s.recent.push_back(wxString::Format("dir/f%d.txt", i));
  s.fileExists = [](const wxString& p) { return !p.EndsWith("/f3.txt"); };
  auto items = menu::Build(s);
  const Item* sub = nullptr;
  for (const auto& i : items)
    if (i.kind == Kind::Submenu) sub = &i;
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->label, "Recent changed files");
  std::vector<int> ids;
  for (const auto& c : sub->children) ids.push_back(c.id);
  // f3 reports missing, so 10006 is skipped while the others keep 10003 + n; the result is nine
  // ids ending at 10012.
  EXPECT_EQ(ids, (std::vector<int>{10003, 10004, 10005, 10007, 10008, 10009, 10010, 10011, 10012}));
  EXPECT_EQ(sub->children[0].label, "f0.txt");
  EXPECT_EQ(sub->children[0].help, "/home/u/Mivo/dir/f0.txt");
}

TEST(TrayMenu, LongRecentNameIsShortened) {
  auto s = SignedIn();
  // 15 + 15 + 15 = 45 characters, long enough for ShortenPath to cut.
  wxString name = "abcdefghijklmno" + wxString('x', 15) + "ABCDEFGHIJKLMNO";  // 45 characters
  s.recent.push_back(name);
  auto items = menu::Build(s);
  const Item* item = Find(items, 10003);
  ASSERT_NE(item, nullptr);
  // The label keeps 15 characters either side of "..."; help keeps the full unshortened path.
  EXPECT_EQ(item->label, "abcdefghijklmno...ABCDEFGHIJKLMNO");
  EXPECT_EQ(item->help, "/home/u/Mivo/" + name);
}

TEST(TrayMenu, RecentNamesThatAreNotUtf8ShowTheirBytesEscapedAndKeepThem) {
  auto s = SignedIn();
  // The name holds a byte that is not valid UTF-8: the label shows it escaped as text, while help
  // must still give back the original bytes.
  s.recent.push_back(Utf8ToWide("dir/caf\xe9.txt"));
  auto items = menu::Build(s);
  const Item* item = Find(items, 10003);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->label, "caf\\xe9.txt");
  EXPECT_EQ(WideToUtf8(item->help), "/home/u/Mivo/dir/caf\xe9.txt");
}

TEST(TrayMenu, PauseItemFollowsTheState) {
  struct Case {
    int state;
    const char* label;
    bool enabled;
    const char* picture;
  } cases[] = {{STATE_READY, "Pause Syncing", true, "menu_pause.png"},
               {STATE_PAUSED, "Resume Syncing", true, "menu_resume.png"},
               {STATE_PAUSING, "Pausing Syncing", false, "menu_pause.png"},
               {STATE_RESUMING, "Resuming Syncing", false, "menu_resume.png"}};
  for (const auto& c : cases) {
    auto s = SignedIn();
    // Only pauseState changes; state stays READY, showing the pause item follows the re-read
    // state.
    s.pauseState = c.state;
    auto items = menu::Build(s);
    const Item* pause = Find(items, 10018);
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(pause->label, c.label);
    EXPECT_EQ(pause->enabled, c.enabled) << c.label;
    EXPECT_EQ(pause->picture, c.picture) << c.label;
  }
}

TEST(TrayMenu, DaemonNotRunningLeadsTheMenu) {
  menu::Snapshot s = SignedIn();
  // UNKNOWN is the state the not-running text goes with; Build itself only checks that notRunning
  // is non-empty.
  s.state = s.pauseState = STATE_UNKNOWN;
  s.notRunning = "The Mivo sync service is not running.";
  auto items = menu::Build(s);
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0].id, menu::kNotRunning);
  EXPECT_EQ(items[0].label, s.notRunning);
  EXPECT_FALSE(items[0].enabled);
  EXPECT_EQ(items[1].kind, Kind::Separator);
  s.notRunning.clear();
  // With notRunning cleared the leading line and its separator are gone.
  EXPECT_EQ(Find(menu::Build(s), menu::kNotRunning), nullptr);
}

TEST(TrayMenu, NoFolderNoOpenItem) {
  auto s = SignedIn();
  s.syncPath.clear();
  // An empty sync path drops the open-folder item; recent paths would then start with "/".
  EXPECT_EQ(Find(menu::Build(s), 10001), nullptr);
}

}  // namespace
