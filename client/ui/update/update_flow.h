// The two update flows: the tray menu's "Check for Updates", which asks and
// tells through message boxes, and the automatic check, which asks nothing
// and reports through balloons. Both run on the GUI thread, and hand every
// step that waits for the updater or the daemon to the screen's runner,
// which runs it on a worker while the GUI goes on; they reach the updater,
// the screen and the disk only through the interfaces below, so tests drive
// them without a display.
#pragma once

#include <wx/string.h>

#include <atomic>
#include <functional>

namespace update {

// The facade's update operations (the updater is started on demand by them).
class IUpdateEngine {
 public:
  virtual ~IUpdateEngine() = default;
  // Success: *serverVersion holds the newest version of `channel`.
  virtual bool CheckUpdate(wxString* serverVersion, wxString* text, const wxString& channel) = 0;
  // Blocks until the installer is at `path` (true) or the download failed,
  // or `cancel` was set (false; the download is stopped).
  virtual bool DownloadUpdate(const wxString& path, const wxString& channel,
                              const wxString& serverVersion, const std::atomic<bool>* cancel) = 0;
  virtual bool StopDaemon() = 0;
  virtual bool InstallUpdate(const wxString& path) = 0;
};

// What the flows show.
class IUpdateUi {
 public:
  virtual ~IUpdateUi() = default;
  // Runs `step` on a worker and returns when it has; meanwhile a busy notice
  // with `text` is shown (none when `text` is empty) and the GUI goes on.
  virtual void RunBusy(const wxString& text, const std::function<void()>& step) = 0;
  // The same with a progress window that has a Cancel button: a click on it
  // sets `*cancel`, which `step` watches.
  virtual void RunCancellable(const wxString& text, std::atomic<bool>* cancel,
                              const std::function<void()>& step) = 0;
  // A message box; the answer (wxOK, wxYES or wxNO).
  virtual int ShowMessage(const wxString& text, const wxString& title, long style) = 0;
  virtual bool IsTrayInstalled() = 0;
  // A 5-second information balloon on the tray icon; `clearReadme` clears
  // the flag that makes a click on the balloon open the readme.
  virtual void ShowBalloon(bool clearReadme, const wxString& title, const wxString& text) = 0;
};

// The per-user update folder (0700, made when missing and checked): sets
// *path, also on failure, and returns true when the folder is usable.
bool PrepareUpdateFolder(wxString* path);

struct UpdateContext {
  IUpdateEngine* engine = nullptr;
  IUpdateUi* ui = nullptr;
  wxString channel;  // the release channel's name
  wxString website;  // the product web site, named when an install fails
  // The folder installers are downloaded to: sets *path (also on failure, for
  // the message) and returns true when the folder exists, made when missing.
  std::function<bool(wxString* path)> prepareFolder = PrepareUpdateFolder;
  // Starts the installed client in place of this one (with this one's
  // arguments); run after a successful install. Unset: nothing.
  std::function<void()> restartClient;
};

// Set while one flow runs; a second flow meanwhile is refused. GUI thread only.
bool IsUpdateRunning();

// Ends the running flow at the user's word: Cancel on its progress window,
// a pause of syncing (which stops the updater) or the client's exit. The
// step under way is cut short where it can be (a download ends), and the
// flow goes no further and says nothing more: what the step reports
// afterwards is the user's own doing, not a fault. GUI thread only; nothing
// when no flow runs.
void EndRunningFlow();

// The installer's file name for a version and channel. Empty when the
// version, which comes from the updater, could not safely name a file.
wxString InstallerName(const wxString& serverVersion, const wxString& channel);

void RunManualUpdate(const UpdateContext& ctx);
void RunAutoUpdate(const UpdateContext& ctx);

}  // namespace update
