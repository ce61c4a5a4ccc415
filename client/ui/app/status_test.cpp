/*
 * Checks StatusFor's text, icon, shown state and frame stepping for each state and for the
 * link-wizard and daemon-not-running cases, PopupPosition against a 1024x768 screen and a 360x60
 * popup, and ClickMachine's answers to presses, releases, timer firings and native double clicks.
 * Each case builds its own frame counter or machine, so no state carries from one case to the
 * next.
 */
#include "client/ui/app/status.h"

#include <gtest/gtest.h>

#include "client/enginelink/syncengine.h"
#include "client/ui/app/click.h"

namespace {

// A daemon that could not be started shows so, with what it said, while
// the state is unknown; the link wizard still comes first.
TEST(TrayStatus, DaemonNotRunningShowsWithItsReason) {
  const wxString reason = "runtime folder: /run/u has mode 0755";
  const wxString none;
  int frame = 0;
  TrayStatus s = StatusFor(STATE_UNKNOWN, false, &frame, &reason);
  EXPECT_EQ(s.text, "The Mivo sync service is not running.\nruntime folder: /run/u has mode 0755");
  EXPECT_EQ(s.icon, "TRAY_WARN");
  // An empty reason gives only the first line.
  EXPECT_EQ(StatusFor(STATE_UNKNOWN, false, &frame, &none).text, "The Mivo sync service is not running.");
  // The reason is ignored unless the state is UNKNOWN.
  EXPECT_EQ(StatusFor(STATE_READY, false, &frame, &reason).text, "All files have been synced.");
  // The wizard still wins when a reason is given.
  EXPECT_EQ(StatusFor(STATE_UNKNOWN, true, &frame, &reason).icon, "TRAY_AUTH");
  // A reason naming a folder with a stray byte shows it as names are shown.
  const wxString stray = Utf8ToWide("cannot make /home/caf\xe9/.mivo: Permission denied");
  // The reason's byte that is not valid UTF-8 appears escaped as text, the way recent names show
  // it.
  EXPECT_EQ(StatusFor(STATE_UNKNOWN, false, &frame, &stray).text,
            "The Mivo sync service is not running.\ncannot make /home/caf\\xe9/.mivo: Permission denied");
}

TEST(TrayStatus, EachStateHasItsTextAndIcon) {
  struct Case {
    int state;
    const char* text;
    const char* icon;
  } cases[] = {
      {STATE_NOT_STARTED, "Mivo is starting...", "TRAY_TRANS"},
      {STATE_STARTING, "Mivo is starting...", "TRAY_TRANS"},
      {STATE_READY, "All files have been synced.", "TRAY_SYNC0"},
      {STATE_PAUSED, "Sync is paused.", "TRAY_DISABLED"},
      {STATE_PAUSING, "Sync is paused.", "TRAY_DISABLED"},
      {STATE_UNAUTHORIZED, "Please login with your Mivo account.", "TRAY_AUTH"},
      {STATE_VERSION_TOO_OLD, "Your version is too old. Please update as soon as possible.", "TRAY_WARN"},
      {STATE_INITIALIZING, "Please wait. Mivo is initializing...", "TRAY_TRANS"},
      {STATE_UNKNOWN, "Please wait. Mivo is initializing...", "TRAY_TRANS"},
      {STATE_STOPPING, "Mivo is stopping...", "TRAY_TRANS"},
      {STATE_RESUMING, "Sync is resuming...", "TRAY_TRANS"},
      {1012, "Mivo is updating now...", "TRAY_TRANS"},
      {1014, "Mivo is updating now...", "TRAY_TRANS"},
      {STATE_NETWORK_ERROR, "Network is not connected.", "TRAY_WARN"},
      {STATE_CHANGING_FOLDER, "", "TRAY_SYNC0"},
      {STATE_LOGGING_IN, "", "TRAY_SYNC0"},
      {1015, "", "TRAY_SYNC0"},
  };
  // A fresh frame per case; the last rows fall to the default, with empty text and TRAY_SYNC0.
  for (const auto& c : cases) {
    int frame = 0;
    TrayStatus s = StatusFor(c.state, false, &frame);
    EXPECT_EQ(s.shown, c.state);
    EXPECT_EQ(s.text, c.text) << c.state;
    EXPECT_EQ(s.icon, c.icon) << c.state;
    EXPECT_EQ(frame, 0) << "only syncing steps the frame";
  }
}

TEST(TrayStatus, LinkWizardWinsOverAnyState) {
  for (int state : {STATE_READY, STATE_SYNCING, STATE_UNKNOWN}) {
    // The frame starts at 3 so an untouched value is visible.
    int frame = 3;
    TrayStatus s = StatusFor(state, true, &frame);
    EXPECT_EQ(s.shown, STATE_STARTING);
    EXPECT_EQ(s.icon, "TRAY_AUTH");
    EXPECT_EQ(s.text, "Mivo is waiting to be linked. Please complete the Link Wizard.");
    EXPECT_EQ(frame, 3);
  }
}

TEST(TrayStatus, SyncingRunsThroughEightFrames) {
  int frame = 0;
  std::vector<wxString> icons;
  // Nine calls step 0 through 7 and wrap back to 0; the call after them steps again but its text
  // is still empty.
  for (int i = 0; i < 9; ++i) icons.push_back(StatusFor(STATE_SYNCING, false, &frame).icon);
  EXPECT_EQ(icons.front(), "TRAY_SYNC0");
  EXPECT_EQ(icons[7], "TRAY_SYNC7");
  EXPECT_EQ(icons[8], "TRAY_SYNC0");
  EXPECT_TRUE(StatusFor(STATE_SYNCING, false, &frame).text.empty());
  EXPECT_EQ(TrayIconFile("TRAY_SYNC7"), "tray_sync7.png");
}

TEST(PopupPosition, AloneAtTheCursorBesideAMenuClearOfIt) {
  const wxSize screen(1024, 768), popup(360, 60);
  const wxRect none;
  struct Case {
    const char* what;
    wxPoint cursor;
    wxRect menu;
    wxPoint want;
  } cases[] = {
      {"alone, room above and left", {500, 700}, none, {140, 640}},
      {"alone, tray at the top right", {1010, 12}, none, {650, 12}},
      {"alone, tray at the top left", {12, 12}, none, {12, 12}},
      {"menu slid left at the right edge: left of it", {1010, 12}, {708, 12, 304, 366}, {708 - 4 - 360, 12}},
      {"menu at the left edge: right of it", {12, 12}, {12, 12, 304, 366}, {12 + 304 + 4, 12}},
      {"no room either side: at the left edge", {500, 12}, {200, 12, 700, 366}, {0, 12}},
      {"bottom edge: the popup stays on the screen", {1010, 767}, {708, 401, 304, 366}, {344, 707}},
  };
  // Traces: cursor (500,700) alone gives (140,640); (1010,12) alone gives x 650 and keeps y 12
  // since 12 - 60 < 0; the bottom-edge case puts the popup at 767 - 60 = 707, left of the menu at
  // 344.
  for (const auto& c : cases) EXPECT_EQ(PopupPosition(c.cursor, popup, c.menu, screen), c.want) << c.what;
}

TEST(ClickMachine, DoubleClickDropsThePendingSingleClick) {
  using A = ClickMachine::Action;
  ClickMachine single;
  // A first press starts the single-click timer, and its release starts nothing more.
  EXPECT_EQ(single.Press(), A::kStartTimer);
  EXPECT_FALSE(single.Release()) << "the release of the same click starts nothing";
  EXPECT_TRUE(single.TimerFired()) << "one click: the single-click action runs";

  // GTK: a double click is two presses and no double-click event.
  ClickMachine presses;
  EXPECT_EQ(presses.Press(), A::kStartTimer);
  // Under GTK a second press before the timer fires counts as the double click; a third gives
  // nothing.
  EXPECT_EQ(presses.Press(), A::kDoubleClick);
  EXPECT_EQ(presses.Press(), A::kNothing) << "a third press is no second double click";
  // After a double click the timer's firing runs no single-click action.
  EXPECT_FALSE(presses.TimerFired()) << "a double click came: no menu";
  EXPECT_EQ(presses.Press(), A::kStartTimer) << "the next click starts afresh";
  EXPECT_TRUE(presses.TimerFired());

  // A platform that sends releases and its own double-click event.
  ClickMachine native;
  // On a platform with native events, a release with no press before it reports true, and the
  // native double click acts.
  EXPECT_TRUE(native.Release());
  EXPECT_TRUE(native.DoubleClick());
  EXPECT_EQ(native.Press(), A::kNothing);
  // A second native double click right after the first is ignored, and the timer then runs
  // nothing.
  EXPECT_FALSE(native.DoubleClick()) << "one double click acts once";
  EXPECT_FALSE(native.TimerFired());
}

}  // namespace
