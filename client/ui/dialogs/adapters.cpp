/*
 * Binds the dialogs' engine, settings and shell interfaces to the real sync facade, settings store
 * and shell functions, mostly as one-line forwards that turn wxString into UTF-8 bytes. In the
 * sign-in, LoginAsync wraps the facade's login so its result lands in a shared atomic before the
 * facade's default callback changes the state. In the folder move, the progress window stays on
 * the GUI thread while the move may report from another thread. LaunchProgram and ClientAppBase
 * start a new client process in its own session, which RestartClient uses just before ending this
 * one.
 */
#include "client/ui/dialogs/adapters.h"

#include <wx/arrstr.h>

#include <spawn.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/intl.h>
#include <wx/progdlg.h>
#include <wx/stdpaths.h>
#include <wx/thread.h>
#include <wx/translation.h>

#include "client/enginelink/syncengine.h"
#include "client/shell/shell.h"

namespace dialogs {

namespace {

// Records the sign-in's result, then lets the facade's own callback set the
// state, so that the result is known once the state has changed.
class LoginCallback : public IAsyncCallback {
 public:
  // result is shared with EngineAdapter::loginResult_, so the adapter can still read it after this
  // callback object is gone.
  LoginCallback(std::shared_ptr<std::atomic<int>> result, std::unique_ptr<IAsyncCallback> next)
      : result_(std::move(result)), next_(std::move(next)) {}
  void OnComplete(int32_t result) override {
    // The store comes first because next_ changes the facade's state. Whoever waits for that
    // change then reads a result that is already stored.
    result_->store(result);
    next_->OnComplete(result);
  }

 private:
  std::shared_ptr<std::atomic<int>> result_;
  std::unique_ptr<IAsyncCallback> next_;
};

// The sign-in, whose password is dropped as soon as it has been sent.
class LoginOnce : public IAsyncMethod {
 public:
  LoginOnce(SyncEngine* engine, const wxString& user, const wxString& password, const wxString& device)
      : login_(engine, user, password, device) {}
  int32_t Run() override {
    // The password member is cleared right after Run, whatever Run returned, so it is not kept for
    // the rest of the object's life.
    int32_t rc = login_.Run();
    login_.password.clear();
    return rc;
  }

 private:
  _AsyncLogin login_;
};

}  // namespace

bool MoveFolderWithProgress(const wxString& from, const wxString& to) {
  // The move may run on a worker while the GUI thread waits for it: the
  // window is made, updated and removed on the GUI thread only, and the
  // worker reads a Cancel back from it.
  struct Shown {
    std::unique_ptr<wxProgressDialog> window;  // GUI thread only
    std::atomic<bool> cancelled{false};
  };
  // Shared because lambdas queued through CallAfter may run after this function has returned; each
  // lambda holds its own reference.
  auto shown = std::make_shared<Shown>();
  // On the GUI thread the work runs at once. From any other thread it is queued to the GUI thread
  // and runs later.
  auto onGui = [](std::function<void()> f) {
    if (wxIsMainThread())
      f();
    else
      wxTheApp->CallAfter(std::move(f));
  };
  bool moved = shell::MoveFolder(WideToUtf8(from), WideToUtf8(to), [&](uint64_t done, uint64_t total) {
    // Progress is measured in thousandths, and a zero total counts as finished. For example, 250
    // of 1000 bytes gives 250, and 0 of 0 gives 1000.
    int permille = total == 0 ? 1000 : static_cast<int>(done * 1000 / total);
    onGui([shown, to, permille] {
      // Made at the first report: a rename ends without one.
      if (!shown->window) {
        shown->window = std::make_unique<wxProgressDialog>(wxGetTranslation("Moving Mivo Sync Folder..."),
                                                           ShownText(to), 1000, nullptr,
                                                           wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_AUTO_HIDE);
      }
      // Capped at 999 so the dialog never reaches its maximum of 1000, where wxPD_AUTO_HIDE would
      // hide it. Once Cancel has been seen, no further Update is made.
      if (!shown->cancelled && !shown->window->Update(std::min(permille, 999))) shown->cancelled = true;
    });
    // Returning false asks the shell's move to stop. The flag is read from whatever thread reports
    // progress, hence the atomic.
    return !shown->cancelled;
  });
  // Removed on the GUI thread after the last update. When no report came, the window was never
  // made and reset does nothing.
  onGui([shown] { shown->window.reset(); });
  return moved;
}

EngineAdapter::EngineAdapter(SyncEngine& engine) : engine_(engine) {
  // Every folder move the facade makes from now on goes through the progress window.
  engine_.SetFolderMover(MoveFolderWithProgress);
}

int EngineAdapter::QueryState() { return engine_.QueryState(); }
int EngineAdapter::RestartDaemon() { return engine_.RestartDaemon(); }
bool EngineAdapter::WaitStateValue() { return engine_.WaitStateValue(); }

int EngineAdapter::LoginAsync(const wxString& user, const wxString& password, const wxString& device) {
  // Starts at -1, so LoginSucceeded reads false until this sign-in's callback stores its code.
  auto result = std::make_shared<std::atomic<int>>(-1);
  int rc = engine_.RunAsync(std::make_unique<LoginOnce>(&engine_, user, password, device),
                            std::make_unique<LoginCallback>(result, DefaultAsyncCallback::Default(&engine_)),
                            STATE_LOGGING_IN);
  // When the operation did not start, a fresh -1 replaces the old result, so an earlier sign-in's
  // success is not reported for this one.
  loginResult_ = rc == kAsyncStarted ? result : std::make_shared<std::atomic<int>>(-1);
  return rc;
}

// True only when the most recently started sign-in stored kOpOk; false while it is still running.
bool EngineAdapter::LoginSucceeded() { return loginResult_->load() == kOpOk; }
bool EngineAdapter::WaitStateChange(int state) { return engine_.WaitStateChange(state); }

int EngineAdapter::DoLogin(const wxString& user, const wxString& password, const wxString& device) {
  return engine_.DoLogin(user, password, device);
}

void EngineAdapter::GetAccount(wxString* user, wxString* device) {
  // The facade also reports an e-mail and an activation flag; both are dropped here.
  wxString email;
  bool activated = false;
  engine_.GetAccountInfo(user, &email, device, &activated);
}

int EngineAdapter::SyncAsync(const wxString& remote, const wxString& local) { return engine_.SyncAsync(remote, local); }
wxString EngineAdapter::GetSyncPath() { return engine_.GetSyncPath(); }
bool EngineAdapter::IsPaused() { return engine_.IsPaused(); }
bool EngineAdapter::PollEnabled() { return engine_.IsPollEnabled(); }
void EngineAdapter::SetPollEnabled(bool on) { engine_.SetPollEnabled(on); }
int EngineAdapter::Logout() { return engine_.Logout(); }
int EngineAdapter::MoveSyncPath(const wxString& folder) { return engine_.MoveSyncPath(folder); }

bool SettingsAdapter::GetString(const wxString& name, wxString* value) {
  std::string v;
  if (store_.GetString(name.utf8_string(), &v) != 0) return false;
  *value = Utf8ToWide(v);  // a value may be a folder: its bytes are kept
  return true;
}

bool SettingsAdapter::SetString(const wxString& name, const wxString& value) {
  return store_.SetString(name.utf8_string(), WideToUtf8(value)) == 0;
}

bool SettingsAdapter::GetNumber(const wxString& name, long* value) {
  uint32_t v = 0;
  if (store_.GetNumber(name.utf8_string(), &v) != 0) return false;
  *value = static_cast<long>(static_cast<int32_t>(v));
  return true;
}

bool SettingsAdapter::SetNumber(const wxString& name, long value) {
  // A long outside 32 bits keeps only its low 32 bits.
  return store_.SetNumber(name.utf8_string(), static_cast<uint32_t>(value)) == 0;
}

namespace {
// Names and folders for the shell functions, with their bytes kept.
std::string U(const wxString& s) { return WideToUtf8(s); }
}  // namespace

bool ShellAdapter::IsStartupEnabled() { return shell::IsStartupEnabled(); }
bool ShellAdapter::SetStartup(const wxString& command, bool enable) { return shell::SetStartup(U(command), enable); }
bool ShellAdapter::IsAutoUpdateEnabled() { return shell::IsAutoUpdateEnabled(); }
bool ShellAdapter::SetAutoUpdate(bool enable) { return shell::SetAutoUpdate(enable); }
bool ShellAdapter::IsInMyComputer() { return shell::IsInMyComputer(); }
bool ShellAdapter::AddToMyComputer(const wxString& name, const wxString& tip, const wxString& folder,
                                   const wxString& icon) {
  return shell::AddToMyComputer(U(name), U(tip), U(folder), U(icon));
}
bool ShellAdapter::RemoveFromMyComputer() { return shell::RemoveFromMyComputer(); }
bool ShellAdapter::IsInLibrary(const wxString& name) { return shell::IsInLibrary(U(name)); }
bool ShellAdapter::AddToLibrary(const wxString& name, const wxString& folder, const wxString& icon) {
  return shell::AddToLibrary(U(name), U(folder), U(icon));
}
bool ShellAdapter::RemoveFromLibrary(const wxString& name) { return shell::RemoveFromLibrary(U(name)); }
void ShellAdapter::GetShellExtState(bool* installed, bool* wanted) { shell::GetShellExtState(installed, wanted); }
bool ShellAdapter::EnableShellExt(bool enable) { return shell::EnableShellExt(enable); }
bool ShellAdapter::InstallShellExt(bool install) { return shell::InstallShellExt(install); }
bool ShellAdapter::OpenInExplorer(const wxString& path) { return shell::OpenInExplorer(U(path)); }
// The one shell query answered by wxWidgets rather than by the shell module.
wxString ShellAdapter::DocumentsFolder() { return wxStandardPaths::Get().GetDocumentsDir(); }
bool ShellAdapter::SetFolderIcon(const wxString& iconFile, const wxString& folder) {
  return shell::SetFolderIcon(U(iconFile), U(folder));
}

bool LaunchProgram(const wxString& program, const std::vector<wxString>& args) {
  // argv[0] is the program path exactly as given.
  std::string path = WideToUtf8(program);
  std::vector<std::string> words{path};
  for (const wxString& a : args) words.push_back(WideToUtf8(a));
  std::vector<char*> argv;
  // These pointers point into words, which stays unchanged and alive until posix_spawn has
  // returned.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // POSIX_SPAWN_SETSID starts the child in a new session, apart from this process's session and
  // terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so program must be a path. The child's pid is not kept.
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

wxString ClientAppBase::ProgramPath() { return wxString::FromUTF8(shell::ProgramPath()); }

bool ClientAppBase::LaunchClient() {
  std::vector<wxString> args;
  // Split on single spaces with no escape character, and the empty words left by leading or
  // doubled spaces are dropped. For example, " -l" gives just "-l".
  for (const wxString& word : wxSplit(EngineArgs(), ' ', '\0'))
    if (!word.empty()) args.push_back(word);
  return LaunchProgram(ProgramPath(), args);
}

void ClientAppBase::RestartClient() {
  // _exit skips destructors and atexit handlers. When the launch fails, the call simply returns.
  if (LaunchClient()) _exit(0);
}

bool ClientAppBase::SystemLanguageIsChinese() {
  // Only simplified Chinese counts; every other language, other Chinese variants included, gives
  // false.
  return wxLocale::GetSystemLanguage() == wxLANGUAGE_CHINESE_SIMPLIFIED;
}

}  // namespace dialogs
