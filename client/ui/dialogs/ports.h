// The narrow interfaces the link wizard, the sign-in dialog and the
// preferences decide over. The controllers (signin_flow.h, location_flow.h,
// preference_flow.h) see the engine, the settings store, the shell tool, the
// application and their own window only through these, so that tests drive
// every decision without a display; adapters.h binds them to the real
// facade, settings store and shell functions, and the wx classes implement
// IDialogUi.
//
// Every call runs on the GUI thread, except those a controller hands to
// IDialogUi::RunBusy: the calls that wait on the daemon.
#pragma once

#include <wx/string.h>

#include <functional>

namespace dialogs {

// The client UI states the dialogs look at (the facade's integer view).
constexpr int kStateUnknown = -2;       // daemon unreachable
constexpr int kStateNetworkError = -1;
constexpr int kStateUnauthorized = 4;   // the daemon asks for a sign-in
constexpr int kStateLoggingIn = 1008;

// The sync engine facade, as far as the dialogs use it.
class IEngine {
 public:
  virtual ~IEngine() = default;
  // Asks the daemon; the client UI state, kStateUnknown when unreachable.
  virtual int QueryState() = 0;
  // 0 when the daemon was (re)started, else 3.
  virtual int RestartDaemon() = 0;
  // Waits (at most 5 s) until the stored state is kStateUnauthorized.
  virtual bool WaitStateValue() = 0;
  // Starts the sign-in on the operation thread: 1 started (the stored
  // state is then kStateLoggingIn), 2 busy, 3 cannot start. The password
  // is handed on and not kept.
  virtual int LoginAsync(const wxString& user, const wxString& password, const wxString& device) = 0;
  // Whether the last sign-in LoginAsync started has ended with success.
  // False while it runs, and when none was started.
  virtual bool LoginSucceeded() = 0;
  // Waits (at most 3 s) while the stored state equals `state`; true when
  // it changed in time.
  virtual bool WaitStateChange(int state) = 0;
  // Signs in on the calling thread: 0 success, else failure.
  virtual int DoLogin(const wxString& user, const wxString& password, const wxString& device) = 0;
  // The account the facade holds (empty when signed out).
  virtual void GetAccount(wxString* user, wxString* device) = 0;
  // Asks the daemon, on the operation thread, to sync `remote` into
  // `local` (empty: the stored folder). 1 started, 2 busy, 3 cannot start.
  virtual int SyncAsync(const wxString& remote, const wxString& local) = 0;
  virtual wxString GetSyncPath() = 0;
  virtual bool IsPaused() = 0;
  virtual bool PollEnabled() = 0;
  virtual void SetPollEnabled(bool on) = 0;
  // Signs out on the calling thread.
  virtual int Logout() = 0;
  // Stops the daemon, moves the sync folder to `folder` and starts the
  // daemon on it: 0 moved, else 3.
  virtual int MoveSyncPath(const wxString& folder) = 0;
};

// The client's settings (the values under the per-user key): strings and
// numbers are distinct; a read of a missing value or of the other kind
// fails. Value names: "SyncPath", "Language", "LangSelectCode".
class ISettings {
 public:
  virtual ~ISettings() = default;
  virtual bool GetString(const wxString& name, wxString* value) = 0;
  virtual bool SetString(const wxString& name, const wxString& value) = 0;
  virtual bool GetNumber(const wxString& name, long* value) = 0;
  virtual bool SetNumber(const wxString& name, long value) = 0;
};

// The shell integration: each call runs the shell tool (or touches the
// desktop) and returns whether it succeeded. No call shows a message.
class IShell {
 public:
  virtual ~IShell() = default;
  // Whether this desktop has a library the sync folder can join.
  virtual bool LibrarySupported() = 0;
  virtual bool IsStartupEnabled() = 0;
  virtual bool SetStartup(const wxString& command, bool enable) = 0;
  virtual bool IsAutoUpdateEnabled() = 0;
  virtual bool SetAutoUpdate(bool enable) = 0;
  virtual bool IsInMyComputer() = 0;
  virtual bool AddToMyComputer(const wxString& name, const wxString& tip, const wxString& folder,
                               const wxString& icon) = 0;
  virtual bool RemoveFromMyComputer() = 0;
  virtual bool IsInLibrary(const wxString& name) = 0;
  virtual bool AddToLibrary(const wxString& name, const wxString& folder, const wxString& icon) = 0;
  virtual bool RemoveFromLibrary(const wxString& name) = 0;
  // installed: the overlay extension is installed; wanted: its flag is set.
  virtual void GetShellExtState(bool* installed, bool* wanted) = 0;
  virtual bool EnableShellExt(bool enable) = 0;
  virtual bool InstallShellExt(bool install) = 0;
  virtual bool OpenInExplorer(const wxString& path) = 0;
  // The folder's icon in the file manager (shell::SetFolderIcon).
  virtual bool SetFolderIcon(const wxString& iconFile, const wxString& folder) = 0;
  // The user's documents folder, which the link wizard proposes a folder in.
  virtual wxString DocumentsFolder() = 0;
};

// What the dialogs need from the application object and the tray.
class IClientApp {
 public:
  virtual ~IClientApp() = default;
  // The running program's full path.
  virtual wxString ProgramPath() = 0;
  // The extra daemon arguments (" -l", " -d" or empty).
  virtual wxString EngineArgs() = 0;
  // Starts the tray's automatic-update timer.
  virtual void ScheduleAutoUpdate() = 0;
  // Stops and forgets the tray's automatic-update timer, if it runs.
  virtual void StopAutoUpdate() = 0;
  // Lets the user link a folder or sign in again (the wizard or Login).
  virtual bool RunLinkWizard() = 0;
  // Closes the main window and ends the client, as a failed start-up does.
  virtual void ExitClient() = 0;
  // Starts the client program again, with the switch that chose its
  // service, and ends this process at once with status 0.
  virtual void RestartClient() = 0;
  // The service's web site ("http://host" or "https://host"; empty when
  // unknown).
  virtual wxString Website() = 0;
  // Whether the system's default language is Simplified Chinese.
  virtual bool SystemLanguageIsChinese() = 0;
};

// The sign-in page's fields, in the order focus looks for an empty one.
enum class Field { User, Password, Device };

// What a controller asks of its window. Only Message is needed by every
// window; the others do nothing unless a window has them.
class IDialogUi {
 public:
  virtual ~IDialogUi() = default;
  // A message box (style: wx flags); the answer (wxOK, wxYES or wxNO;
  // wxCANCEL when the client quit while it was up).
  virtual int Message(const wxString& text, const wxString& title, long style) = 0;
  // The status line, red for errors and blue otherwise.
  virtual void ShowStatus(const wxString& text, bool isError) { (void)text, (void)isError; }
  virtual void Focus(Field field) { (void)field; }
  // Lets the GUI paint what changed (once).
  virtual void Yield() {}
  // Runs `step` (which waits on the daemon and touches no window) on a
  // worker and returns when it has; meanwhile a busy notice with `text` is
  // shown (none when empty), the windows take no input and the GUI goes on.
  virtual void RunBusy(const wxString& text, const std::function<void()>& step) = 0;
  // Closes the window (not forced; as Cancel).
  virtual void Close() {}
};

}  // namespace dialogs
