// The link wizard: Welcome, Sign in, Location, Finish. Run it on the GUI
// thread:
//
//   LinkWizard wizard;
//   wizard.Create(services);
//   bool linked = wizard.Run();  // false: cancelled or closed
//
// Run returns true only after the Finish steps ran: the folder exists,
// "SyncPath" holds it, the sync into it was requested and the shell entries
// were asked for. Other windows find an open wizard by its id (kId) or its
// translated title "Mivo Link Wizard".
#pragma once

#include <wx/wizard.h>

#include "client/ui/dialogs/services.h"

class LinkWizard : public wxWizard {
  wxDECLARE_DYNAMIC_CLASS(LinkWizard);
  wxDECLARE_EVENT_TABLE();

 public:
  static constexpr int kId = 10000;
  static constexpr int kSignUpButton = 10002;
  static constexpr int kUserField = 10004;
  static constexpr int kPasswordField = 10005;
  static constexpr int kDeviceField = 10006;
  static constexpr int kForgotLink = 10007;
  static constexpr int kLocationField = 10009;
  static constexpr int kBrowseButton = 10012;
  static constexpr int kMyComputerBox = 10051;
  static constexpr int kOpenFolderBox = 10052;
  static constexpr int kLibraryBox = 10053;

  LinkWizard() = default;
  bool Create(dialogs::DialogServices* services);

  // Runs modally from the first page; the wizard's result.
  bool Run();

  static wxIcon GetIconResource(const wxString& name);

  // The services the pages use; null before Create.
  dialogs::DialogServices* Services() const { return services_; }

 private:
  void CreateControls();
  void OnFinished(wxWizardEvent& event);

  dialogs::DialogServices* services_ = nullptr;
};
