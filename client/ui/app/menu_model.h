// The tray menu as data: which items it holds, in order, with their ids,
// labels, pictures and enabled states, decided from a snapshot of the
// engine. The tray turns the model into a wxMenu; tests read it directly.
#pragma once

#include <wx/string.h>

#include <deque>
#include <functional>
#include <vector>

namespace menu {

// Command ids of the tray menu.
enum Id {
  kOpenFolder = 10001,
  kWebsite = 10002,
  kRecentFirst = 10003,  // 10003 + n for the n-th recent file
  kRecentLast = 10013,
  kNoRecent = 10014,
  kVerifyEmail = 10015,
  kMoreSpace = 10016,
  kPauseResume = 10018,
  kPreference = 10019,
  kExit = 10022,
  kLogin = 10023,
  kAbout = 10024,
  kFeedback = 10025,
  kCheckForUpdates = 10026,
  kAccount = 10027,
  kNotRunning = 10040,  // the daemon-not-running line, never enabled
};

// At most this many recent files are offered.
inline constexpr int kMaxRecent = 10;
// Verification offers more space below this quota (5 GiB).
inline constexpr double kBigQuota = 5368709120.0;

enum class Kind { Plain, Account, Link, Separator, Submenu };

struct Item {
  int id = 0;
  wxString label;
  Kind kind = Kind::Plain;
  bool enabled = true;
  wxString picture;  // a picture file ("menu_folder.png") or empty
  wxString help;     // a recent file's full path
  std::vector<Item> children;
};

struct Snapshot {
  int state = 0;           // the state the menu is built for
  int pauseState = 0;      // the state read again for the pause item
  wxString userName;
  bool activated = false;
  double usedPercent = 0, spaceQuota = 0;
  wxString syncPath;
  std::deque<wxString> recent;  // newest first, paths inside the sync folder
  std::function<bool(const wxString& path)> fileExists;
  wxString notRunning;  // NotRunningText when the daemon could not be started, else ""
};

std::vector<Item> Build(const Snapshot& s);
// The label of the pause item and whether it can be chosen.
wxString PauseLabel(int state);
bool PauseEnabled(int state);
// sync folder + "/" + entry (no doubled separator).
wxString RecentPath(const wxString& syncPath, const wxString& entry);

}  // namespace menu
