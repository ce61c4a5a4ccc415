// The sign-in dialog, shown when the daemon needs a sign-in while a sync
// folder is known:
//
//   Login dlg(services, nullptr, _("Login"), wxDefaultPosition, wxSize(400, 300));
//   if (dlg.ShowModal() == Login::kLoginButton) ...  // signed in
//
// Any other result (wxID_CANCEL after Cancel or the close box) means no
// sign-in. Other windows find an open one by its id (kId).
#pragma once

#include <wx/dialog.h>

#include "client/ui/dialogs/services.h"

class wxTextCtrl;
class wxStaticText;

class Login : public wxDialog {
  wxDECLARE_DYNAMIC_CLASS(Login);
  wxDECLARE_EVENT_TABLE();

 public:
  static constexpr int kId = 10010;
  static constexpr int kLoginButton = 10011;
  static constexpr int kCancelButton = 10013;
  static constexpr int kUserField = 10016;
  static constexpr int kPasswordField = 10017;
  static constexpr int kForgotLink = 10018;
  static constexpr int kDeviceField = 10019;

  Login() = default;
  Login(dialogs::DialogServices& services, wxWindow* parent, const wxString& caption,
        const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300));
  bool Create(dialogs::DialogServices* services, wxWindow* parent, const wxString& caption,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300));

  static wxIcon GetIconResource(const wxString& name);
  static wxBitmap GetBitmapResource(const wxString& name);

 private:
  void CreateControls();
  void OnInitDialog(wxInitDialogEvent& event);
  void OnUsernameUpdated(wxCommandEvent& event);
  void OnPasswordUpdated(wxCommandEvent& event);
  void OnDeviceNameUpdated(wxCommandEvent& event);
  void OnLoginClick(wxCommandEvent& event);
  void OnCancelClick(wxCommandEvent& event);

  dialogs::DialogServices* services_ = nullptr;
  wxTextCtrl* user_ = nullptr;
  wxStaticText* userStar_ = nullptr;
  wxTextCtrl* password_ = nullptr;
  wxStaticText* passwordStar_ = nullptr;
  wxTextCtrl* device_ = nullptr;
  wxStaticText* deviceStar_ = nullptr;
};
