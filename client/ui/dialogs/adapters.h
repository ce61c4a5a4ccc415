// The dialogs' interfaces bound to the real facade and settings store.
#pragma once

#include <vector>

#include <atomic>
#include <memory>

#include "client/settings/settings.h"
#include "client/ui/dialogs/ports.h"

class SyncEngine;

namespace dialogs {

// Moves the sync folder with the shell's move, showing its progress (a
// move that copies can be cancelled there). Runs on any thread; the
// progress window lives on the GUI thread.
bool MoveFolderWithProgress(const wxString& from, const wxString& to);

class EngineAdapter : public IEngine {
 public:
  // Makes MoveFolderWithProgress the facade's folder mover.
  explicit EngineAdapter(SyncEngine& engine);

  int QueryState() override;
  int RestartDaemon() override;
  bool WaitStateValue() override;
  int LoginAsync(const wxString& user, const wxString& password, const wxString& device) override;
  bool LoginSucceeded() override;
  bool WaitStateChange(int state) override;
  int DoLogin(const wxString& user, const wxString& password, const wxString& device) override;
  void GetAccount(wxString* user, wxString* device) override;
  int SyncAsync(const wxString& remote, const wxString& local) override;
  wxString GetSyncPath() override;
  bool IsPaused() override;
  bool PollEnabled() override;
  void SetPollEnabled(bool on) override;
  int Logout() override;
  int MoveSyncPath(const wxString& folder) override;

 private:
  SyncEngine& engine_;
  // The result of the last sign-in LoginAsync started, set on the operation
  // thread before the facade's state leaves "signing in"; -1 while none has
  // ended.
  std::shared_ptr<std::atomic<int>> loginResult_ = std::make_shared<std::atomic<int>>(-1);
};

class SettingsAdapter : public ISettings {
 public:
  SettingsAdapter() = default;
  explicit SettingsAdapter(settings::Store store) : store_(std::move(store)) {}

  bool GetString(const wxString& name, wxString* value) override;
  bool SetString(const wxString& name, const wxString& value) override;
  bool GetNumber(const wxString& name, long* value) override;
  bool SetNumber(const wxString& name, long value) override;

 private:
  settings::Store store_;
};

// The shell functions. This desktop has no library for the sync folder.
class ShellAdapter : public IShell {
 public:
  bool LibrarySupported() override { return false; }
  bool IsStartupEnabled() override;
  bool SetStartup(const wxString& command, bool enable) override;
  bool IsAutoUpdateEnabled() override;
  bool SetAutoUpdate(bool enable) override;
  bool IsInMyComputer() override;
  bool AddToMyComputer(const wxString& name, const wxString& tip, const wxString& folder,
                       const wxString& icon) override;
  bool RemoveFromMyComputer() override;
  bool IsInLibrary(const wxString& name) override;
  bool AddToLibrary(const wxString& name, const wxString& folder, const wxString& icon) override;
  bool RemoveFromLibrary(const wxString& name) override;
  void GetShellExtState(bool* installed, bool* wanted) override;
  bool EnableShellExt(bool enable) override;
  bool InstallShellExt(bool install) override;
  bool OpenInExplorer(const wxString& path) override;
  bool SetFolderIcon(const wxString& iconFile, const wxString& folder) override;
  wxString DocumentsFolder() override;
};

// Starts `program` with no arguments, detached from this process (its own
// session), with the caller's environment and folder. False when it cannot
// start.
bool LaunchProgram(const wxString& program, const std::vector<wxString>& args = {});

// The part of IClientApp that needs nothing of the application object:
// the application derives from it and adds the rest.
class ClientAppBase : public IClientApp {
 public:
  wxString ProgramPath() override;
  // Starts the client again and ends this process at once with status 0,
  // without the normal shutdown; returns when the new one cannot start.
  void RestartClient() override;
  // Starts another client as RestartClient does, with the switches that
  // chose this one's service (EngineArgs: -l or -d), as the log-in start
  // entry keeps them; one-shot modes (-m, -r, -s) are not repeated. False
  // when it cannot start.
  bool LaunchClient();
  bool SystemLanguageIsChinese() override;
};

}  // namespace dialogs
