/*
 * Builds the tray menu as a plain list of Items from a Snapshot, in a fixed order: an optional
 * not-running line, then login or account entries, website, folder, the recent-files submenu,
 * pause/resume, preferences, updates, feedback, about and exit, with separators between groups.
 * Build reads only the snapshot, calling out only to s.fileExists for each recent entry and to
 * shell::ShortenPath for recent names. PauseLabel and PauseEnabled are exposed so the pause item's
 * label and enabled state can be computed from a state alone.
 */
#include "client/ui/app/menu_model.h"

#include <wx/filename.h>
#include <wx/intl.h>

#include "client/enginelink/syncengine.h"
#include "client/shell/shell.h"

namespace menu {
namespace {

// Only the kind matters for a separator; its id is 0 and its label empty.
Item Separator() { return Item{0, wxString(), Kind::Separator}; }

// A file name for the menu, its stray bytes escaped: ShortenPath's form when
// it is 40 characters or longer.
wxString MenuName(const wxString& name) {
  const wxString shown = ShownText(name);
  std::string shortened;
  // A nonzero result from ShortenPath keeps the escaped name unshortened; otherwise its UTF-8
  // output becomes the label, e.g. a 45-character name becomes its first 15 characters, "..." and
  // its last 15.
  if (shell::ShortenPath(std::string(shown.utf8_str()), &shortened) != 0) return shown;
  return wxString::FromUTF8(shortened);
}

}  // namespace

wxString PauseLabel(int state) {
  switch (state) {
    case STATE_PAUSED: return _("Resume Syncing");
    case STATE_PAUSING: return _("Pausing Syncing");
    case STATE_RESUMING: return _("Resuming Syncing");
    default: return _("Pause Syncing");
  }
}

// Only the two in-between states disable the item, so a paused engine can still be resumed.
bool PauseEnabled(int state) { return state != STATE_PAUSING && state != STATE_RESUMING; }

wxString RecentPath(const wxString& syncPath, const wxString& entry) {
  wxString path = syncPath;
  // E.g. "/home/u/Mivo" and "dir/f0.txt" give "/home/u/Mivo/dir/f0.txt"; a path already ending in
  // "/" gets none added, and an empty one yields "/" + entry.
  if (!path.EndsWith("/")) path += "/";
  return path + entry;
}

std::vector<Item> Build(const Snapshot& s) {
  std::vector<Item> items;
  if (!s.notRunning.empty()) {
    items.push_back({kNotRunning, s.notRunning, Kind::Plain, false});
    items.push_back(Separator());
  }
  // This reads state, not pauseState, and an unauthorized state wins over a stored user name, so
  // no account items appear even then; feedback further down checks only userName.
  if (s.state == STATE_UNAUTHORIZED) {
    items.push_back({kLogin, _("Login...")});
  } else if (!s.userName.empty()) {
    items.push_back({kAccount, wxString(), Kind::Account});
    if (!s.activated)
      items.push_back({kVerifyEmail,
                       s.spaceQuota >= kBigQuota ? _("Verify Email to secure your account")
                                                 : _("Verify Email to get 3GB for free"),
                       Kind::Link});
    items.push_back({kMoreSpace, _("Get more free space (Up to 15GB)"), Kind::Link});
  }
  items.push_back({kWebsite, _("Launch Mivo Website"), Kind::Link});
  items.push_back(Separator());
  if (!s.syncPath.empty()) items.push_back({kOpenFolder, _("Open Mivo Folder"), Kind::Plain, true, "menu_folder.png"});

  Item recent{0, _("Recent changed files"), Kind::Submenu};
  if (s.recent.empty()) {
    recent.children.push_back({kNoRecent, _("No recent changed files."), Kind::Plain, false});
  } else {
    for (int n = 0; n < kMaxRecent && n < static_cast<int>(s.recent.size()); ++n) {
      wxString full = RecentPath(s.syncPath, s.recent[n]);
      // A file gone since keeps its number: the ids stay those of the list.
      if (!s.fileExists || !s.fileExists(full)) continue;
      // The label is only the file name, while help keeps the full path. If every listed file is
      // missing, the submenu stays empty and gets no "No recent" line, since that line is added
      // only for an empty list.
      recent.children.push_back({kRecentFirst + n, MenuName(wxFileName(full).GetFullName()), Kind::Plain, true,
                                 wxString(), full});
    }
  }
  items.push_back(recent);
  items.push_back(Separator());

  // PAUSED and RESUMING show the resume picture; READY and PAUSING the pause picture.
  bool resume = s.pauseState == STATE_PAUSED || s.pauseState == STATE_RESUMING;
  items.push_back({kPauseResume, PauseLabel(s.pauseState), Kind::Plain, PauseEnabled(s.pauseState),
                   resume ? "menu_resume.png" : "menu_pause.png"});
  items.push_back({kPreference, _("Preference..."), Kind::Plain, true, "menu_preference.png"});
  items.push_back(Separator());
  items.push_back({kCheckForUpdates, _("Check for Updates")});
  items.push_back(Separator());
  if (!s.userName.empty()) items.push_back({kFeedback, _("Problems & Suggestions"), Kind::Plain, true, "menu_feedback.png"});
  items.push_back({kAbout, _("About Mivo")});
  items.push_back(Separator());
  items.push_back({kExit, _("E&xit")});
  return items;
}

}  // namespace menu
