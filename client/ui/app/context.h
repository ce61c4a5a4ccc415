// What the tray client's windows share: the one engine facade, the start
// options, the dialogs' services and the main frame. The application owns
// one; tests make their own around an engine of theirs.
#pragma once

#include <wx/string.h>

#include "client/ui/app/start_options.h"
#include "client/ui/dialogs/adapters.h"
#include "client/ui/dialogs/services.h"

class SyncEngine;
class MivoMain;
class wxWindow;

class ClientContext : public dialogs::ClientAppBase {
 public:
  explicit ClientContext(SyncEngine& engine);

  SyncEngine& engine;
  StartOptions options;
  int channel = kChannel;
  MivoMain* mainFrame = nullptr;  // set while the main frame exists

  dialogs::DialogServices& Services() { return services; }
  wxString GetChannelName() const { return ChannelName(channel); }
  // Quits the client as the tray's Exit does, at any moment (SIGTERM and
  // SIGINT come here).
  void Quit();

  // IClientApp
  wxString EngineArgs() override { return options.daemonArgs; }
  void ScheduleAutoUpdate() override;
  void StopAutoUpdate() override;
  bool RunLinkWizard() override;
  void ExitClient() override;
  wxString Website() override { return options.website; }

 private:
  dialogs::EngineAdapter engineAdapter;
  dialogs::SettingsAdapter settingsAdapter;
  dialogs::ShellAdapter shellAdapter;
  dialogs::DialogServices services;
};

// Lets the user link a folder (the link wizard) or, with a folder linked,
// sign in again (the sign-in dialog). An open wizard or sign-in dialog is
// only brought to the front (true). False when the user did not finish.
bool RunLinkWizard(ClientContext& context);

// Ends every modal dialog of this client as if cancelled.
void EndModalDialogs();

// Brings a shown window titled "Preference" or else "Mivo Link Wizard"
// (translated) to the front, in this client or another one on the desktop;
// false when neither is shown.
bool ActivateExistingWindow();
// A shown top-level window of this client with `id`, or with `title`; null
// when there is none.
wxWindow* FindShownTopLevel(int id);
wxWindow* FindShownTopLevel(const wxString& title);
