/*
 * Builds the state the preference dialog shows from the daemon, the settings store and the shell
 * tool, and applies the user's edited state back in a fixed order. Load must run before Apply on
 * the same PreferenceFlow: it records the folder and the two shell entries as loaded, and Apply
 * compares the user's choices with those records. Apply stops at the folder step when a move is
 * refused or fails, so later settings stay as they were. Paths pass through UTF-8 bytes, so names
 * that are not valid UTF-8 keep their bytes.
 */
#include "client/ui/dialogs/preference_flow.h"

#include "client/enginelink/text.h"
#include "client/ui/dialogs/location_flow.h"

#include <wx/defs.h>
#include <wx/translation.h>

#include <filesystem>
#include <system_error>

namespace dialogs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLangEnglishText = "wxLANGUAGE_ENGLISH";
constexpr const char* kLangChineseText = "wxLANGUAGE_CHINESE_SIMPLIFIED";

// True when `folder` exists and holds nothing; false when it holds
// anything or is not a folder. `exists` tells whether the path exists.
bool IsEmptyFolder(const fs::path& folder, bool* exists) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link, even to a folder, reads as existing but not
  // a folder, and the result is false.
  auto st = fs::symlink_status(folder, ec);
  *exists = fs::exists(st);
  if (!*exists) return false;
  if (!fs::is_directory(st)) return false;
  fs::directory_iterator it(folder, ec);
  return !ec && it == fs::directory_iterator();
}

// Compares only the first prefix.length() characters. Because NormalFolder ends every path with
// '/', "/a/M/" is a prefix of "/a/M/x/" but not of "/a/M2/".
bool StartsWith(const wxString& s, const wxString& prefix) {
  return s.length() >= prefix.length() && s.compare(0, prefix.length(), prefix) == 0;
}

}  // namespace

// Code 0 marks System whatever text it picks, so a later Load shows System again. No selection
// stores code 3, which Load also reads back as System.
LanguageSetting LanguageFor(int selection, bool systemIsChinese) {
  switch (selection) {
    case kLangEnglish:
      return {kLangEnglishText, 1};
    case kLangChinese:
      return {kLangChineseText, 2};
    case kLangSystem:
      return {systemIsChinese ? kLangChineseText : kLangEnglishText, 0};
    default:
      return {systemIsChinese ? kLangChineseText : kLangEnglishText, 3};
  }
}

// Example: program "/opt/p" with arguments " -l" gives "#/opt/p# --autorun  -l", with the
// arguments appended as given.
wxString StartupCommand(const wxString& programPath, const wxString& engineArgs) {
  return "#" + programPath + "# --autorun " + engineArgs;
}

// Only a field left exactly as it was shown maps back to the original bytes; any edit is taken as
// typed.
wxString FolderFromField(const wxString& field, const wxString& folder) {
  return field == ShownText(folder) ? folder : field;
}

wxString NormalFolder(const wxString& folder) {
  std::error_code ec;
  // When the path cannot be made absolute, the text is returned as given.
  fs::path p = fs::absolute(fs::path(WideToUtf8(ExpandHome(folder))), ec);
  if (ec) return folder;
  // weakly_canonical resolves links only in the part that exists, so a target not yet created
  // still normalizes. If it fails, the lexical form is used; for example, "/x/y/../M" gives
  // "/x/M/".
  fs::path full = fs::weakly_canonical(p, ec);
  if (ec) full = p.lexically_normal();
  std::string s = full.string();
  if (s.empty() || s.back() != '/') s += '/';
  return Utf8ToWide(s);
}

PreferenceState PreferenceFlow::Load() {
  PreferenceState st;
  st.startup = shell_.IsStartupEnabled();
  st.autoUpdate = shell_.IsAutoUpdateEnabled();
  engine_.GetAccount(&st.user, &st.device);
  // Unlink and location need a user or folder plus a daemon state other than unknown and no pause;
  // the shell boxes below need only a folder.
  st.unlinkEnabled = !st.user.empty() && engine_.QueryState() != kStateUnknown && !engine_.IsPaused();

  // Kept for Apply: it decides whether the folder step runs and is the source of any move.
  loadedFolder_ = engine_.GetSyncPath();
  st.folder = loadedFolder_;
  st.locationEnabled = !loadedFolder_.empty() && engine_.QueryState() != kStateUnknown && !engine_.IsPaused();

  loadedMyComputer_ = shell_.IsInMyComputer();
  st.myComputer = loadedMyComputer_;
  st.myComputerEnabled = !loadedFolder_.empty();

  st.libraryShown = shell_.LibrarySupported();
  loadedLibrary_ = st.libraryShown && shell_.IsInLibrary(libraryName_);
  st.library = loadedLibrary_;
  st.libraryEnabled = !loadedFolder_.empty();

  bool installed = false, wanted = false;
  shell_.GetShellExtState(&installed, &wanted);
  st.overlay = installed && wanted;

  long code = 0;
  if (!settings_.GetNumber("LangSelectCode", &code)) code = 0;
  // Any code other than 1 and 2 shows as System, including a missing code.
  st.language = code == 1 ? kLangEnglish : code == 2 ? kLangChinese : kLangSystem;
  return st;
}

bool PreferenceFlow::ApplyFolder(const PreferenceState& chosen, IDialogUi& ui) {
  const wxString failed =
      wxGetTranslation("Failed to move the sync path.\nPlease change to another location and try again.");
  // An empty field names no folder (made absolute it would be the working
  // folder).
  if (chosen.folder.empty()) {
    ui.Message(failed, "Mivo Warning", wxOK | wxICON_EXCLAMATION);
    return false;
  }
  // Both sides are normalized so that different spellings of one folder compare equal; when they
  // are equal, only the shell entries below are applied.
  const wxString from = NormalFolder(loadedFolder_);
  const wxString to = NormalFolder(chosen.folder);
  if (from != to) {
    // A folder cannot move into itself, nor onto a folder above it.
    if (StartsWith(to, from) || StartsWith(from, to)) {
      ui.Message(failed, "Mivo Warning", wxOK | wxICON_EXCLAMATION);
      return false;
    }
    // Without its final separator: the path may name a file in the way.
    const wxString toFolder = to.substr(0, to.length() - 1);
    const fs::path target(WideToUtf8(toFolder));
    bool exists = false;
    bool empty = IsEmptyFolder(target, &exists);
    // A plain file in the target's place exists but is not a folder, so it is refused here too.
    if (exists && !empty) {
      ui.Message(wxGetTranslation("The target path is not empty, which might cause the moving operation to "
                                  "fail.\nPlease clean the content or change to another location, and then try "
                                  "again."),
                 "Mivo Warning", wxOK | wxICON_EXCLAMATION);
      return false;
    }
    if (exists) {
      std::error_code ec;
      fs::remove(target, ec);  // the move makes it again
    }
    int rc = 0;
    // A nonzero result from the daemon means the folder was not moved.
    ui.RunBusy(wxGetTranslation("Moving sync path now. Please wait..."), [&] { rc = engine_.MoveSyncPath(toFolder); });
    if (rc != 0) {
      ui.Message(failed, "Mivo Warning", wxOK | wxICON_EXCLAMATION);
      return false;
    }
    // Recorded once the folder is there: a failed move leaves the old one.
    settings_.SetString("SyncPath", to);
  }

  // The entries use the folder the engine reports now, so after a move they point at the new one.
  const wxString icon = app_.ProgramPath() + ",0";
  const wxString entry = wxGetTranslation("My Mivo");
  if (shell_.LibrarySupported() && chosen.library != loadedLibrary_) {
    if (chosen.library) {
      shell_.AddToLibrary(entry, engine_.GetSyncPath(), icon);
    } else {
      shell_.RemoveFromLibrary(entry);
    }
  }
  if (chosen.myComputer != loadedMyComputer_) {
    if (chosen.myComputer) {
      shell_.AddToMyComputer(entry, wxGetTranslation("Open Mivo Folder"), engine_.GetSyncPath(), icon);
    } else {
      shell_.RemoveFromMyComputer();
    }
  }
  return true;
}

void PreferenceFlow::ApplyLanguage(int selection, IDialogUi& ui) {
  wxString old;
  if (!settings_.GetString("Language", &old)) return;
  LanguageSetting want = LanguageFor(selection, app_.SystemLanguageIsChinese());
  // Both values are stored even when the text is unchanged; for example, System on an English
  // system stores code 0 without asking.
  settings_.SetString("Language", want.language);
  settings_.SetNumber("LangSelectCode", want.code);
  if (want.language == old) return;
  int answer = ui.Message(
      wxGetTranslation("Mivo language setting has changed, restart application automaticaly, press yes."),
      wxGetTranslation("Mivo Information"), wxYES_NO | wxICON_INFORMATION | wxCENTRE);
  if (answer == wxYES) app_.RestartClient();
}

bool PreferenceFlow::Apply(const PreferenceState& chosen, IDialogUi& ui) {
  // With no folder loaded, the folder step is skipped, and the shell entries with it.
  if (!loadedFolder_.empty() && !ApplyFolder(chosen, ui)) return false;

  // Enabling is sent on every OK; installing or removing happens only when the installed state
  // differs from the box.
  shell_.EnableShellExt(chosen.overlay);
  bool installed = false;
  shell_.GetShellExtState(&installed, nullptr);
  if (chosen.overlay != installed) shell_.InstallShellExt(chosen.overlay);

  // Start-up and updates compare with the current shell state, not the loaded one.
  bool startup = shell_.IsStartupEnabled();
  if (!startup && chosen.startup) {
    shell_.SetStartup(StartupCommand(app_.ProgramPath(), app_.EngineArgs()), true);
  } else if (startup && !chosen.startup) {
    shell_.SetStartup("", false);
  }

  bool autoUpdate = shell_.IsAutoUpdateEnabled();
  if (!autoUpdate && chosen.autoUpdate) {
    shell_.SetAutoUpdate(true);
    app_.ScheduleAutoUpdate();
  } else if (autoUpdate && !chosen.autoUpdate) {
    shell_.SetAutoUpdate(false);
    app_.StopAutoUpdate();
  }

  ApplyLanguage(chosen.language, ui);
  return true;
}

void PreferenceFlow::Unlink(IDialogUi& ui) {
  ui.Close();
  if (shell_.LibrarySupported()) shell_.RemoveFromLibrary(wxGetTranslation("My Mivo"));
  shell_.RemoveFromMyComputer();
  // Polling stays off through the sign-out and the wizard. It goes back to its earlier value only
  // if the wizard succeeds.
  bool poll = engine_.PollEnabled();
  engine_.SetPollEnabled(false);
  ui.RunBusy(wxGetTranslation("Quitting the current account..."), [&] {
    engine_.Logout();
    engine_.RestartDaemon();
  });
  if (app_.RunLinkWizard()) {
    engine_.SetPollEnabled(poll);
  } else {
    app_.ExitClient();
  }
}

}  // namespace dialogs
