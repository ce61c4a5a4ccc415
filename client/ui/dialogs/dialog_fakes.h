// Test doubles of the dialogs' interfaces. Every call that changes
// something is appended to one shared log, so that tests can check the
// order of effects across the engine, the settings and the shell.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/enginelink/text.h"
#include "client/ui/dialogs/ports.h"

namespace dialogs::testing {

using Log = std::vector<std::string>;

// The bytes a text stands for, as the real adapters pass them on.
inline std::string S(const wxString& s) { return WideToUtf8(s); }

// Stands in for the engine. The public fields set each call's answer, calls that change something
// are logged, and calls that would wait on the daemon are checked against the thread that built
// the fake.
class FakeEngine : public IEngine {
 public:
  explicit FakeEngine(Log* log) : log_(log) {}
  // QueryState answers these in turn, then repeats the last one.
  std::deque<int> states{0};
  // Only the value 1 lets LoginAsync change the account and LoginSucceeded report success.
  int loginAsyncResult = 1;
  bool loginSucceeds = true;
  bool stateChanges = true;  // WaitStateChange's answer
  int doLoginResult = 0;
  int moveResult = 0;
  bool paused = false;
  bool poll = true;
  wxString user, device, syncPath;
  // What the account becomes after a successful sign-in.
  wxString signedInUser = "demo";
  int queries = 0;
  // The calls that wait on the daemon and were made on the thread that made
  // this engine (the GUI thread): the dialogs must make none.
  std::vector<std::string> guiThreadWaits;

  int QueryState() override {
    Waits("QueryState");
    ++queries;
    // Pops only while more than one state remains, so the last one sticks. With {1, 2}, calls
    // answer 1, 2, 2, and so on.
    int s = states.front();
    if (states.size() > 1) states.pop_front();
    return s;
  }
  // The comma expression records the wait check and the log entry, then yields 0.
  int RestartDaemon() override { return Waits("RestartDaemon"), Note("RestartDaemon"), 0; }
  bool WaitStateValue() override { return Waits("WaitStateValue"), Note("WaitStateValue"), true; }
  // The password is logged as given, so tests can check exactly what reached the engine.
  int LoginAsync(const wxString& u, const wxString& p, const wxString& d) override {
    Note("LoginAsync " + S(u) + " " + S(p) + " " + S(d));
    // The account changes at once, since the fake runs no asynchronous operation.
    if (loginAsyncResult == 1 && loginSucceeds) user = signedInUser;
    return loginAsyncResult;
  }
  bool LoginSucceeded() override { return loginAsyncResult == 1 && loginSucceeds; }
  bool WaitStateChange(int s) override { return Waits("WaitStateChange"), Note("WaitStateChange " + std::to_string(s)), stateChanges; }
  int DoLogin(const wxString& u, const wxString& p, const wxString& d) override {
    Waits("DoLogin");
    Note("DoLogin " + S(u) + " " + S(p) + " " + S(d));
    // Only a zero result signs in as signedInUser.
    if (doLoginResult == 0) user = signedInUser;
    return doLoginResult;
  }
  void GetAccount(wxString* u, wxString* d) override { *u = user, *d = device; }
  // Logs the request and returns 1 in every case.
  int SyncAsync(const wxString& remote, const wxString& local) override {
    return Note("SyncAsync " + S(remote) + " " + S(local)), 1;
  }
  wxString GetSyncPath() override { return syncPath; }
  bool IsPaused() override { return paused; }
  bool PollEnabled() override { return poll; }
  void SetPollEnabled(bool on) override { Note(on ? "Poll on" : "Poll off"), poll = on; }
  // Signing out clears both the account and the sync path.
  int Logout() override { return Waits("Logout"), Note("Logout"), user.clear(), syncPath.clear(), 0; }
  int MoveSyncPath(const wxString& folder) override {
    Waits("MoveSyncPath");
    Note("MoveSyncPath " + S(folder));
    // Only a zero result updates syncPath, so a failed move leaves the old folder in place for
    // tests to see.
    if (moveResult == 0) syncPath = folder;
    return moveResult;
  }

 private:
  void Note(const std::string& s) { log_->push_back(s); }
  // guiThread_ is fixed when the fake is built, so the fake must be constructed on the thread that
  // plays the GUI thread. Calls made from RunBusy's worker are not recorded.
  void Waits(const std::string& call) {
    if (std::this_thread::get_id() == guiThread_) guiThreadWaits.push_back(call);
  }
  Log* log_;
  std::thread::id guiThread_ = std::this_thread::get_id();
};

// Two maps keep strings and numbers under separate names. Only the setters write to the log.
class FakeSettings : public ISettings {
 public:
  explicit FakeSettings(Log* log) : log_(log) {}
  std::map<std::string, wxString> strings;
  std::map<std::string, long> numbers;

  bool GetString(const wxString& name, wxString* value) override {
    auto it = strings.find(S(name));
    // The comma expression assigns *value only when the name is found. On a miss, *value is left
    // untouched.
    return it != strings.end() && (*value = it->second, true);
  }
  bool SetString(const wxString& name, const wxString& value) override {
    log_->push_back("Set " + S(name) + "=" + S(value));
    strings[S(name)] = value;
    return true;
  }
  bool GetNumber(const wxString& name, long* value) override {
    auto it = numbers.find(S(name));
    return it != numbers.end() && (*value = it->second, true);
  }
  bool SetNumber(const wxString& name, long value) override {
    log_->push_back("Set " + S(name) + "=" + std::to_string(value));
    numbers[S(name)] = value;
    return true;
  }

 private:
  Log* log_;
};

// Getters answer from the public fields. Every setter logs the request and reports success without
// changing those fields.
class FakeShell : public IShell {
 public:
  explicit FakeShell(Log* log) : log_(log) {}
  bool library = false;  // LibrarySupported
  bool startup = false, autoUpdate = false, inMyComputer = false, inLibrary = false;
  bool extInstalled = false, extWanted = false;
  wxString documents = "/home/demo/Documents";  // DocumentsFolder

  bool LibrarySupported() override { return library; }
  bool IsStartupEnabled() override { return startup; }
  bool SetStartup(const wxString& command, bool enable) override {
    return Note("SetStartup " + std::string(enable ? "on " : "off ") + S(command));
  }
  bool IsAutoUpdateEnabled() override { return autoUpdate; }
  bool SetAutoUpdate(bool enable) override { return Note(enable ? "SetAutoUpdate on" : "SetAutoUpdate off"); }
  bool IsInMyComputer() override { return inMyComputer; }
  bool AddToMyComputer(const wxString& name, const wxString& tip, const wxString& folder,
                       const wxString& icon) override {
    return Note("AddToMyComputer " + S(name) + "|" + S(tip) + "|" + S(folder) + "|" + S(icon));
  }
  bool RemoveFromMyComputer() override { return Note("RemoveFromMyComputer"); }
  bool IsInLibrary(const wxString&) override { return inLibrary; }
  bool AddToLibrary(const wxString& name, const wxString& folder, const wxString& icon) override {
    return Note("AddToLibrary " + S(name) + "|" + S(folder) + "|" + S(icon));
  }
  bool RemoveFromLibrary(const wxString& name) override { return Note("RemoveFromLibrary " + S(name)); }
  void GetShellExtState(bool* installed, bool* wanted) override {
    // Either pointer may be null, which skips that output.
    if (installed) *installed = extInstalled;
    if (wanted) *wanted = extWanted;
  }
  bool EnableShellExt(bool enable) override { return Note(enable ? "EnableShellExt on" : "EnableShellExt off"); }
  bool InstallShellExt(bool install) override { return Note(install ? "InstallShellExt on" : "InstallShellExt off"); }
  bool OpenInExplorer(const wxString& path) override { return Note("OpenInExplorer " + S(path)); }
  wxString DocumentsFolder() override { return documents; }
  bool SetFolderIcon(const wxString& iconFile, const wxString& folder) override {
    return Note("SetFolderIcon " + S(iconFile) + "|" + S(folder));
  }

 private:
  bool Note(const std::string& s) { return log_->push_back(s), true; }
  Log* log_;
};

// ProgramPath and Website are fixed, and the lifecycle calls are only logged. A test that triggers
// RestartClient or ExitClient therefore keeps running.
class FakeApp : public IClientApp {
 public:
  explicit FakeApp(Log* log) : log_(log) {}
  bool wizardResult = true;
  bool chinese = false;
  wxString engineArgs;

  wxString ProgramPath() override { return "/opt/mivo/mivo"; }
  wxString EngineArgs() override { return engineArgs; }
  void ScheduleAutoUpdate() override { log_->push_back("ScheduleAutoUpdate"); }
  void StopAutoUpdate() override { log_->push_back("StopAutoUpdate"); }
  bool RunLinkWizard() override { return log_->push_back("RunLinkWizard"), wizardResult; }
  void ExitClient() override { log_->push_back("ExitClient"); }
  void RestartClient() override { log_->push_back("RestartClient"); }
  wxString Website() override { return "http://www.mivo.test"; }
  bool SystemLanguageIsChinese() override { return chinese; }

 private:
  Log* log_;
};

class FakeUi : public IDialogUi {
 public:
  explicit FakeUi(Log* log) : log_(log) {}
  // Returned to every question asked with a wxYES_NO style.
  int answer = wxYES;  // to every question
  std::vector<std::string> messages;  // "title: text"
  std::string status;
  bool statusIsError = false;
  std::string focused;

  int Message(const wxString& text, const wxString& title, long style) override {
    messages.push_back(S(title) + ": " + S(text));
    log_->push_back("Message " + S(title));
    // Any style without wxYES_NO is answered wxOK, whatever answer holds.
    return (style & wxYES_NO) ? answer : wxOK;
  }
  void ShowStatus(const wxString& text, bool isError) override { status = S(text), statusIsError = isError; }
  void Focus(Field f) override { focused = f == Field::User ? "user" : f == Field::Password ? "password" : "device"; }
  // On a worker, as the windows do.
  void RunBusy(const wxString& text, const std::function<void()>& step) override {
    // An empty text adds no Busy entries, leaving only the step's own effects in the log.
    if (!text.empty()) log_->push_back("Busy " + S(text));
    // The step runs on a new thread and is joined before returning. It is therefore off the
    // constructing thread, so its waits are not counted in guiThreadWaits, yet finished when
    // RunBusy returns.
    std::thread(step).join();
    if (!text.empty()) log_->push_back("Busy end");
  }
  void Close() override { log_->push_back("Close"); }

 private:
  Log* log_;
};

}  // namespace dialogs::testing
