// The windows that the tray and the start-up show from client/ui/about and
// client/ui/shellext: the About dialog and the shell-extension prompt.
#pragma once

class wxWindow;

// The About dialog, modal, titled "About Mivo", 500 pixels wide.
void ShowAboutDialog(wxWindow* parent);
// The shell-extension prompt, modal, titled "Install Mivo shell
// extension?", 400 by 300: its result (wxYES: install) and whether "Do not
// prompt again." was ticked.
int ShowShellExtPrompt(bool* doNotPromptAgain);
