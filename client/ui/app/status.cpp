/*
 * Turns the engine's state into the tray's status text and icon name, checking the link wizard and
 * the daemon-not-running case before the per-state switch; maps icon names to picture files; and
 * places the progress popup against the cursor and any open menu. StatusFor's only side effect is
 * stepping *syncFrame while syncing.
 */
#include "client/ui/app/status.h"

#include <wx/intl.h>

#include "client/enginelink/syncengine.h"

wxString NotRunningText(const wxString& reason) {
  wxString text = _("The Mivo sync service is not running.");
  // The reason goes on its own line, its stray bytes escaped by ShownText.
  if (!reason.empty()) text += "\n" + ShownText(reason);
  return text;
}

TrayStatus StatusFor(int state, bool wizardVisible, int* syncFrame, const wxString* notRunning) {
  // The wizard wins over every state and leaves syncFrame untouched.
  if (wizardVisible)
    return {STATE_STARTING, _("Mivo is waiting to be linked. Please complete the Link Wizard."), "TRAY_AUTH"};
  // Only UNKNOWN with a non-null pointer takes this path; an empty reason still gives the
  // not-running text.
  if (state == STATE_UNKNOWN && notRunning) return {state, NotRunningText(*notRunning), "TRAY_WARN"};
  switch (state) {
    case STATE_NOT_STARTED:
    case STATE_STARTING:
      return {state, _("Mivo is starting..."), "TRAY_TRANS"};
    case STATE_READY:
      return {state, _("All files have been synced."), "TRAY_SYNC0"};
    case STATE_SYNCING: {
      // syncFrame is dereferenced only here, so it must be non-null while syncing. Frame 7 shows
      // "TRAY_SYNC7" and wraps to 0.
      wxString icon = wxString::Format("TRAY_SYNC%d", *syncFrame);
      *syncFrame = (*syncFrame + 1) % 8;
      return {state, wxString(), icon};
    }
    case STATE_PAUSED:
    case STATE_PAUSING:
      return {state, _("Sync is paused."), "TRAY_DISABLED"};
    case STATE_UNAUTHORIZED:
      return {state, _("Please login with your Mivo account."), "TRAY_AUTH"};
    case STATE_VERSION_TOO_OLD:
      return {state, _("Your version is too old. Please update as soon as possible."), "TRAY_WARN"};
    case STATE_INITIALIZING:
    case STATE_UNKNOWN:
      return {state, _("Please wait. Mivo is initializing..."), "TRAY_TRANS"};
    case STATE_STOPPING:
      return {state, _("Mivo is stopping..."), "TRAY_TRANS"};
    case STATE_RESUMING:
      return {state, _("Sync is resuming..."), "TRAY_TRANS"};
    case STATE_UPDATING:
    // STATE_UPDATING and the two values after it share the updating text.
    case STATE_UPDATING + 1:
    case STATE_UPDATING + 2:
      return {state, _("Mivo is updating now..."), "TRAY_TRANS"};
    case STATE_NETWORK_ERROR:
      return {state, _("Network is not connected."), "TRAY_WARN"};
    default:
      // Unlisted states give empty text, which leaves the shown text unchanged.
      return {state, wxString(), "TRAY_SYNC0"};
  }
}

wxString TrayIconFile(const wxString& icon) { return icon.Lower() + ".png"; }

wxPoint PopupPosition(const wxPoint& cursor, const wxSize& popup, const wxRect& menu, const wxSize& screen) {
  // Above the cursor when it fits: cursor y 700 and height 60 give 640; cursor y 12 stays 12.
  int y = cursor.y - popup.y > 0 ? cursor.y - popup.y : cursor.y;
  // Without a menu x works the same way: cursor x 500 and width 360 give 140.
  if (menu.IsEmpty()) return wxPoint(cursor.x - popup.x > 0 ? cursor.x - popup.x : cursor.x, y);
  constexpr int kGap = 4;
  // Beside a menu the popup is pulled up to end at the screen's bottom, or to 0 when taller than
  // the screen.
  if (y + popup.y > screen.y) y = screen.y - popup.y > 0 ? screen.y - popup.y : 0;
  int left = menu.x - kGap - popup.x;
  // Left of the menu with a 4-pixel gap: menu x 708 gives 708 - 4 - 360 = 344.
  if (left >= 0) return wxPoint(left, y);
  int right = menu.x + menu.width + kGap;
  // Right of it when it fits: 12 + 304 + 4 = 320, and 320 + 360 <= 1024.
  if (right + popup.x <= screen.x) return wxPoint(right, y);
  // No room on either side: the popup goes to the left edge.
  return wxPoint(0, y);
}
