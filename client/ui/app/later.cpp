/*
 * Each dialog lives on the stack and is shown modally only when its Create succeeds.
 */
#include "client/ui/app/later.h"

#include <wx/intl.h>

#include "client/ui/about/about.h"
#include "client/ui/shellext/shell_ext_prompt.h"

void ShowAboutDialog(wxWindow* parent) {
  About dialog;
  if (dialog.Create(parent, About::kId, _("About Mivo"))) dialog.ShowModal();
}

int ShowShellExtPrompt(bool* doNotPromptAgain) {
  ShellExtPrompt dialog;
  *doNotPromptAgain = false;
  if (!dialog.Create(nullptr, ShellExtPrompt::kId, _("Install Mivo shell extension?"))) return wxNO;
  int answer = dialog.ShowModal();
  *doNotPromptAgain = dialog.doNotPrompt;
  return answer;
}
