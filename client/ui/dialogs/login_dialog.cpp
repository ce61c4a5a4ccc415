/*
 * Builds and runs the sign-in dialog: a three-column grid of username, password and device-name
 * fields, each with a red star that shows while that field is empty, plus a forgot-password link
 * and Login and Cancel buttons. Login hands the three values and a LoginUi adapter to
 * dialogs::DialogSignIn. That function reports through the adapter's message boxes, focus changes
 * and off-GUI-thread busy steps. Only a kLoginDone result clears the password and ends the modal
 * loop; any other result leaves the dialog open for another try.
 */
#include "client/ui/dialogs/login_dialog.h"

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <memory>

#include "client/ui/app/off_gui.h"
#include "client/ui/dialogs/dialog_look.h"
#include "client/ui/dialogs/signin_flow.h"
#include "client/ui/widgets/dialog.h"
#include "client/ui/widgets/resources.h"

namespace {

// Colour of the required-field stars.
const wxColour kRed(255, 0, 0);

// The dialog as its controller sees it.
class LoginUi : public dialogs::IDialogUi {
 public:
  // Holds borrowed pointers to controls the dialog owns, so an instance must not outlive the
  // dialog; OnLoginClick keeps it on its own stack frame for the length of one sign-in.
  LoginUi(wxWindow* dlg, wxTextCtrl* user, wxTextCtrl* password, wxTextCtrl* device)
      : dlg_(dlg), user_(user), password_(password), device_(device) {}

  int Message(const wxString& text, const wxString& title, long style) override {
    return msgbox::Show(text, title, style, dlg_);
  }
  // Field::User and Field::Password pick their own control; any other value falls through to the
  // device field.
  void Focus(dialogs::Field f) override {
    (f == dialogs::Field::User ? user_ : f == dialogs::Field::Password ? password_ : device_)->SetFocus();
  }
  // Passes a null parent, unlike the preference dialog, which passes itself.
  void RunBusy(const wxString& text, const std::function<void()>& step) override {
    RunBusyOffGuiThread(text, nullptr, step);
  }

 private:
  wxWindow* dlg_;
  wxTextCtrl *user_, *password_, *device_;
};

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(Login, wxDialog);

wxBEGIN_EVENT_TABLE(Login, wxDialog)
  EVT_INIT_DIALOG(Login::OnInitDialog)
  EVT_TEXT(Login::kUserField, Login::OnUsernameUpdated)
  EVT_TEXT(Login::kPasswordField, Login::OnPasswordUpdated)
  EVT_TEXT(Login::kDeviceField, Login::OnDeviceNameUpdated)
  EVT_BUTTON(Login::kLoginButton, Login::OnLoginClick)
  EVT_BUTTON(Login::kCancelButton, Login::OnCancelClick)
wxEND_EVENT_TABLE()

Login::Login(dialogs::DialogServices& services, wxWindow* parent, const wxString& caption, const wxPoint& pos,
             const wxSize& size) {
  // The result of Create is dropped, so a failed window creation leaves a dialog with no controls.
  Create(&services, parent, caption, pos, size);
}

bool Login::Create(dialogs::DialogServices* services, wxWindow* parent, const wxString& caption, const wxPoint& pos,
                   const wxSize& size) {
  // Stored before the window is built because CreateControls reads the website from it; a null
  // pointer is tolerated there but not by OnLoginClick.
  services_ = services;
  BeginPatternCreate(this);
  if (!wxDialog::Create(parent, kId, caption, pos, size, wxCAPTION | wxCLOSE_BOX | wxTAB_TRAVERSAL, kDialogName))
    return false;
  CreateControls();
  EndPatternCreate(this, GetIconResource("res/mivo.xpm"));
  return true;
}

void Login::CreateControls() {
  SetBackgroundColour(wxColour(185, 205, 229));
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  top->Add(row, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  row->Add(new wxStaticBitmap(this, wxID_STATIC, GetBitmapResource("res/wizard.xpm"), wxDefaultPosition,
                              wxSize(105, 200)),
           0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  // Three columns: label, field, star. Every row below adds exactly three cells so each control
  // stays in its column. Row 3 is spacer, link, spacer. Row 5 is spacer(5), spacer(15), spacer(5).
  // Row 6 is spacer, buttons, spacer.
  auto* grid = new wxFlexGridSizer(3, 0, 0);
  row->Add(grid, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  auto label = [&](const char* s) {
    grid->Add(new wxStaticText(this, wxID_STATIC, wxGetTranslation(s)), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  };
  auto field = [&](int id, long style) {
    auto* f = new wxTextCtrl(this, id, wxEmptyString, wxDefaultPosition, wxSize(200, -1), style);
    grid->Add(f, 0, wxALIGN_CENTER | wxALL, 5);
    return f;
  };
  auto star = [&](int align) {
    auto* s = new wxStaticText(this, wxID_STATIC, "*");
    s->SetForegroundColour(kRed);
    grid->Add(s, 0, align | wxALL, 5);
    return s;
  };
  auto spacer = [&](int h) { grid->Add(5, h, 0, wxALIGN_CENTER | wxALL, 5); };

  label(wxTRANSLATE("Username:"));
  user_ = field(kUserField, 0);
  // Caps the username at 255 characters.
  user_->SetMaxLength(255);
  userStar_ = star(wxALIGN_CENTER_VERTICAL);
  label(wxTRANSLATE("Password:"));
  password_ = field(kPasswordField, wxTE_PASSWORD);
  passwordStar_ = star(wxALIGN_CENTER_VERTICAL);
  spacer(5);
  // Without services the link is built from an empty site.
  wxString forgot = dialogs::SecurePage(services_ ? services_->app.Website() : wxString(), "/getpwd/");
  grid->Add(new wxHyperlinkCtrl(this, kForgotLink, wxGetTranslation("Forgot password?"), forgot), 0,
            wxALIGN_CENTER_VERTICAL | wxALL, 5);
  spacer(5);
  label(wxTRANSLATE("Device Name:"));
  device_ = field(kDeviceField, 0);
  deviceStar_ = star(wxALIGN_CENTER);
  spacer(5), spacer(15), spacer(5);
  spacer(5);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  grid->Add(buttons, 0, wxALIGN_CENTER | wxALL, 5);
  buttons->Add(new wxButton(this, kLoginButton, wxGetTranslation("Login")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  buttons->Add(new wxButton(this, kCancelButton, wxGetTranslation("Cancel")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  spacer(5);
}

wxIcon Login::GetIconResource(const wxString& name) {
  // Only this name is known; any other yields wxNullIcon.
  if (name == "res/mivo.xpm") return AppIcon();
  return wxNullIcon;
}

wxBitmap Login::GetBitmapResource(const wxString& name) {
  if (name == "res/wizard.xpm") return dialogs::look::LoginPicture();
  return wxNullBitmap;
}

void Login::OnInitDialog(wxInitDialogEvent& event) {
  // Skipping keeps wxDialog's own init-dialog handling running after this one.
  event.Skip();
  // ChangeValue sends no text event, so the star states are set by hand right after. The password
  // star is left as created, which is shown.
  user_->ChangeValue(wxEmptyString);
  device_->ChangeValue(wxEmptyString);
  userStar_->Show(user_->IsEmpty());
  deviceStar_->Show(device_->IsEmpty());
}

void Login::OnUsernameUpdated(wxCommandEvent&) { userStar_->Show(user_->IsEmpty()); }
void Login::OnPasswordUpdated(wxCommandEvent&) { passwordStar_->Show(password_->IsEmpty()); }
void Login::OnDeviceNameUpdated(wxCommandEvent&) { deviceStar_->Show(device_->IsEmpty()); }

void Login::OnLoginClick(wxCommandEvent&) {
  LoginUi ui(this, user_, password_, device_);
  int result = dialogs::DialogSignIn(services_->engine, ui, user_->GetValue(), password_->GetValue(),
                                     device_->GetValue());
  if (result == dialogs::kLoginDone) {
    // Ends the modal loop only on kLoginDone, which becomes ShowModal's result.
    password_->Clear();  // not kept once signed in
    EndModal(result);
  }
}

void Login::OnCancelClick(wxCommandEvent& event) {
  // Close acts like the close box, so ShowModal returns wxID_CANCEL.
  event.Skip();
  Close();
}
