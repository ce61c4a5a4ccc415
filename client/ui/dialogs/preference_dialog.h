// The preferences, opened from the tray menu:
//
//   Preference dlg(services, nullptr, _("Preference"), wxDefaultPosition, wxSize(400, 300));
//   dlg.ShowModal();
//
// OK applies what changed (the sync folder is moved when the field names
// another one) and closes, unless the move is refused or fails. Unlink
// closes the dialog, signs out and runs the link wizard through the
// application. Other windows find an open one by its translated title
// "Preference".
#pragma once

#include <wx/propdlg.h>

#include <memory>

#include "client/ui/dialogs/preference_flow.h"
#include "client/ui/dialogs/services.h"

class wxButton;
class wxCheckBox;
class wxChoice;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

class Preference : public wxPropertySheetDialog {
  wxDECLARE_DYNAMIC_CLASS(Preference);
  wxDECLARE_EVENT_TABLE();

 public:
  static constexpr int kId = 10027;
  static constexpr int kUnlinkButton = 10035;
  static constexpr int kStartupBox = 10032;
  static constexpr int kMyComputerBox = 10056;
  static constexpr int kLibraryBox = 10057;
  static constexpr int kLanguageChoice = 10047;
  static constexpr int kLocationField = 10044;
  static constexpr int kBrowseButton = 10045;
  static constexpr int kAutoUpdateBox = 10048;
  static constexpr int kOverlayBox = 10014;

  Preference() = default;
  Preference(dialogs::DialogServices& services, wxWindow* parent, const wxString& caption,
             const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300));
  ~Preference() override;
  bool Create(dialogs::DialogServices* services, wxWindow* parent, const wxString& caption,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300));

  static wxIcon GetIconResource(const wxString& name);

  // Reads what the dialog shows before it appears: the daemon and the shell
  // tool are asked on a worker while the GUI goes on with its events (no
  // window of the dialog is shown yet, so none of them can end it). Then
  // runs the dialog.
  int ShowModal() override;

 private:
  void Init();
  void CreateControls();
  wxWindow* CreateGeneralPage(wxWindow* book);
  wxWindow* CreateNetworkPage(wxWindow* book);
  wxWindow* CreateAdvancedPage(wxWindow* book);
  void OnInitDialog(wxInitDialogEvent& event);
  void OnUnlinkClick(wxCommandEvent& event);
  void OnBrowseClick(wxCommandEvent& event);
  void OnOkClick(wxCommandEvent& event);
  // What the controls show now, as the controller takes it.
  dialogs::PreferenceState Chosen() const;
  // Shows `folder` in the location field.
  void ShowFolder(const wxString& folder);

  dialogs::DialogServices* services_ = nullptr;
  std::unique_ptr<dialogs::PreferenceFlow> flow_;
  dialogs::PreferenceState loaded_;
  wxString fieldFolder_;  // the folder the location field was last set to

  wxStaticText* account_ = nullptr;
  wxStaticText* device_ = nullptr;
  wxButton* unlink_ = nullptr;
  wxCheckBox* startup_ = nullptr;
  wxCheckBox* notifications_ = nullptr;
  wxCheckBox* myComputer_ = nullptr;
  wxCheckBox* library_ = nullptr;
  wxChoice* language_ = nullptr;
  wxCheckBox* downloadLimit_ = nullptr;
  wxTextCtrl* downloadRate_ = nullptr;
  wxCheckBox* uploadLimit_ = nullptr;
  wxTextCtrl* uploadRate_ = nullptr;
  wxRadioButton* noProxy_ = nullptr;
  wxRadioButton* autoProxy_ = nullptr;
  wxRadioButton* manualProxy_ = nullptr;
  wxButton* proxyButton_ = nullptr;
  wxCheckBox* lanSync_ = nullptr;
  wxTextCtrl* location_ = nullptr;
  wxButton* browse_ = nullptr;
  wxButton* selectiveSync_ = nullptr;
  wxCheckBox* autoUpdate_ = nullptr;
  wxCheckBox* overlay_ = nullptr;
};
