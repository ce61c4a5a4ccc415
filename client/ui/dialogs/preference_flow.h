// The preferences' decisions: what the dialog shows when it opens, what OK
// applies and in which order, and unlinking this computer.
#pragma once

#include <wx/intl.h>
#include <wx/string.h>

#include "client/ui/dialogs/ports.h"

namespace dialogs {

// Entries of the language choice, in the order it offers them.
enum Language { kLangSystem = 0, kLangEnglish = 1, kLangChinese = 2, kLangNone = -1 };

// What the dialog shows; Apply takes it back as the user left it.
struct PreferenceState {
  wxString user, device;
  bool unlinkEnabled = false;
  wxString folder;  // the location field
  bool locationEnabled = false;  // the field and its Browse button
  bool startup = false;
  bool autoUpdate = false;
  bool myComputer = false;
  bool myComputerEnabled = false;
  bool library = false;
  bool libraryShown = false;
  bool libraryEnabled = false;
  bool overlay = false;
  int language = kLangSystem;  // a Language; kLangNone when nothing is selected
};

// The stored "Language" text and "LangSelectCode" number for a selection.
struct LanguageSetting {
  wxString language;
  long code = 0;
};
LanguageSetting LanguageFor(int selection, bool systemIsChinese);

// The command the shell tool registers to start the client with the
// session: "#", the program, "# --autorun " and the daemon arguments.
wxString StartupCommand(const wxString& programPath, const wxString& engineArgs);

// A folder in full form: absolute against the working folder, "." and
// ".." resolved, links of its existing part followed, ending with "/".
// Letter case and "$" stay as they are.
wxString NormalFolder(const wxString& folder);

// The location field shows a folder with its stray bytes escaped (\xNN, as
// names are shown). The folder the field names: `folder` itself, byte for
// byte, while the field still reads as it was shown; else the field's text.
wxString FolderFromField(const wxString& field, const wxString& folder);

class PreferenceFlow {
 public:
  PreferenceFlow(IEngine& engine, ISettings& settings, IShell& shell, IClientApp& app)
      : engine_(engine), settings_(settings), shell_(shell), app_(app), libraryName_(wxGetTranslation("My Mivo")) {}

  // Reads every value the dialog shows and remembers the folder and the
  // shell entries as loaded, which Apply compares with. Asks the daemon and
  // the shell tool and waits for them: the dialog runs it on a worker before
  // it is shown. Touches no window.
  PreferenceState Load();

  // OK: moves the sync folder when the field names another one, then the
  // shell entries, overlay icons, start-up, automatic updates and
  // language. False keeps the dialog open: the move was refused or failed,
  // and nothing after it was applied.
  bool Apply(const PreferenceState& chosen, IDialogUi& ui);

  // Unlink: closes the dialog, removes the shell entries, signs out,
  // restarts the daemon and runs the link wizard; when that fails the
  // client ends.
  void Unlink(IDialogUi& ui);

 private:
  // Step one of Apply; false stops applying.
  bool ApplyFolder(const PreferenceState& chosen, IDialogUi& ui);
  void ApplyLanguage(int selection, IDialogUi& ui);

  IEngine& engine_;
  ISettings& settings_;
  IShell& shell_;
  IClientApp& app_;
  const wxString libraryName_;  // translated on the GUI thread
  wxString loadedFolder_;
  bool loadedMyComputer_ = false;
  bool loadedLibrary_ = false;
};

}  // namespace dialogs
