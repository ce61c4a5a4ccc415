// The link wizard's last two steps: the default folder and the check of
// the chosen folder (Next on the Location page), and the finish steps
// (Finish on the Finish page).
#pragma once

#include <wx/string.h>

#include "client/ui/dialogs/ports.h"

namespace dialogs {

// The folder "Mivo" in the user's documents folder, without a trailing
// separator.
wxString DefaultFolder(const wxString& documentsDir);

// A typed folder with a leading "~" (alone or before a '/') taken as the
// home folder, as a shell does; any other text as it is ("~ann" too).
wxString ExpandHome(const wxString& typed);

// Next on the Location page. `location` is the field's text as typed,
// relative paths taken against the working folder. True lets the wizard
// move on. Refuses without an account and for an empty location; asks
// before merging into a folder whose ".mivo" holds a sync database (this
// account's or another's).
bool CheckLocation(IEngine& engine, IDialogUi& ui, const wxString& location);

// What the Location page chose, and the program the shell entries name.
struct LinkChoice {
  wxString location;       // as typed; "~" is the home folder, and a relative one is taken against the working folder
  bool openFolder = true;  // open the folder when done
  bool myComputer = true;
  bool library = true;     // used only where the desktop has a library
  wxString programPath;
};

// Finish: creates the folder with its parents, records it as "SyncPath",
// asks the daemon to sync the whole remote space into it, opens it when
// asked, adds the shell entries and gives the folder the product's picture
// ("res/mivo.png" beside the program) as its icon. False (the wizard stays)
// only when the folder cannot be made.
bool FinishLink(IEngine& engine, ISettings& settings, IShell& shell, IDialogUi& ui, const LinkChoice& choice);

}  // namespace dialogs
