#include "client/ui/app/later.h"

void ShowAboutDialog(wxWindow*) {}

int ShowShellExtPrompt(bool* doNotPromptAgain) {
  *doNotPromptAgain = false;
  return 0;
}
