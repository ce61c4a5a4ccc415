// What the tray shows for the engine's state: the status text (the
// progress popup's line) and the icon. The syncing icon runs through eight
// frames, one step per call.
#pragma once

#include <wx/gdicmn.h>
#include <wx/string.h>

struct TrayStatus {
  int shown;         // the engine's state, or STATE_STARTING while the link wizard is up
  wxString text;     // translated; empty where the state leaves the text unchanged
  wxString icon;     // "TRAY_SYNC0" ... (TrayIconFile gives its picture)
};

// `wizardVisible`: a top-level window titled with the link wizard's title
// is shown. `syncFrame` (0 to 7) is stepped when the syncing icon is shown.
// `notRunning`: set when the daemon could not be started, to what it said
// (maybe ""); shown while the state is unknown.
TrayStatus StatusFor(int state, bool wizardVisible, int* syncFrame, const wxString* notRunning = nullptr);
// The text of the daemon-not-running state, with the daemon's reason when
// there is one (its stray bytes shown as names' are, \xNN).
wxString NotRunningText(const wxString& reason);
// The picture file of a tray icon name ("TRAY_SYNC3" -> "tray_sync3.png").
wxString TrayIconFile(const wxString& icon);

// Where the progress popup goes on a screen of `screen` size. Alone (an
// empty `menu`): its lower right corner at the cursor, or its top or left at
// the cursor where that would leave the screen. Beside an open menu at
// `menu` on the screen: wholly left of it, else right of it where the
// screen has no room on the left, so the menu covers none of it.
wxPoint PopupPosition(const wxPoint& cursor, const wxSize& popup, const wxRect& menu, const wxSize& screen);
