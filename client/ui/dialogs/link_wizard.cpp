/*
 * Builds the four-page link wizard and connects each page's controls and wizard events to the
 * flows in the dialogs namespace. Every page derives from WizardPage, which loads the page
 * picture, creates the wxWizardPageSimple window and lets the subclass fill one vertical sizer.
 * Pages that report back also derive from PageUi, so the flows can show message boxes, a status
 * line and busy work on that page. Pages reach the shared DialogServices through their top-level
 * window, so LinkWizard::Create stores the services before any page is built. Each page's Next
 * handler vetoes the move whenever its sign-in, folder check or finish step returns false.
 */
#include "client/ui/dialogs/link_wizard.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/gbsizer.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <memory>

#include "client/enginelink/text.h"
#include "client/ui/app/off_gui.h"
#include "client/ui/dialogs/dialog_look.h"
#include "client/ui/dialogs/location_flow.h"
#include "client/ui/dialogs/preference_flow.h"
#include "client/ui/dialogs/signin_flow.h"
#include "client/ui/widgets/dialog.h"
#include "client/ui/widgets/image_wizard_page.h"
#include "client/ui/widgets/resources.h"
#include "client/ui/widgets/transparent_static_text.h"

using dialogs::DialogServices;
using dialogs::Field;
using dialogs::look::Wrapped;

namespace {

// Default text colour for the labels, fields and boxes on every page.
const wxColour kDarkBlue(31, 73, 125);
const wxColour kRed(255, 0, 0);
const wxColour kBlue(0, 0, 255);
const wxColour kLinkBack(237, 242, 249);
// First label of each status line. The Location and Finish pages clear it when they are shown. The
// sign-in page clears it when its device field is filled.
const char* const kPlaceholder = "These text should not be shown...";

// Pages are only created inside LinkWizard::CreateControls, so the top-level window is always that
// LinkWizard. Create has already stored the services by then.
DialogServices& ServicesOf(wxWindow* page) {
  return *static_cast<LinkWizard*>(wxGetTopLevelParent(page))->Services();
}

// A text over the page picture, dark blue unless said otherwise.
TransparentStaticText* Text(wxWindow* parent, const wxString& label, const wxSize& size = wxDefaultSize,
                            int wrap = -1, const wxColour& colour = kDarkBlue) {
  auto* t = new TransparentStaticText(parent, label, size);
  t->SetForegroundColour(colour);
  // Lines break at the wrap width, or at the label's own width when that is
  // narrower (it draws no further).
  if (size.x > 0 && (wrap <= 0 || size.x < wrap)) wrap = size.x;
  // Worked values: size 415 with wrap 405 keeps 405, and size 415 with wrap 420 drops to 415. Size
  // -1 with wrap 405 keeps 405. A default size with wrap -1 leaves the label unbroken.
  if (wrap > 0) t->SetLabel(Wrapped(t, label, wrap));
  return t;
}

// The red mark beside a sign-in field; Follow shows it only while that field is empty.
TransparentStaticText* Asterisk(wxWindow* parent) { return Text(parent, "*", wxDefaultSize, -1, kRed); }

// A 200 px wide field limited to 255 characters, used for the three sign-in entries.
wxTextCtrl* Field200(wxWindow* parent, int id, long style = 0) {
  auto* f = new wxTextCtrl(parent, id, wxEmptyString, wxDefaultPosition, wxSize(200, -1), style);
  f->SetMaxLength(255);
  f->SetForegroundColour(kDarkBlue);
  return f;
}

// Every page of the wizard: made, chained and laid out the same way.
class WizardPage : public ImageWizardPage {
 public:
  // The same steps for every page: picture, window, controls. Fit then sizes the page to what
  // CreateControls added. Welcome calls this from its own constructor, and the other pages are
  // default-constructed and call it afterwards.
  void CreatePage(wxWizard* wizard, const char* picture) {
    image = EmbeddedImage(picture);
    wxWizardPageSimple::Create(wizard);
    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    CreateControls(top);
    top->Fit(this);
    SetDoubleBuffered(true);
  }

 protected:
  // Adds the page's controls to `top`; CreatePage calls it exactly once.
  virtual void CreateControls(wxBoxSizer* top) = 0;
  // A 5 px wide spacer `h` high with a 5 px border, so it takes h + 10 px of height.
  static void Space(wxBoxSizer* top, int h) { top->Add(5, h, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5); }
  // A white page's opening: the band the page picture fills, then `text`
  // `width` pixels wide, broken at `wrap`.
  void Intro(wxBoxSizer* top, const wxString& text, int width, int wrap = -1) {
    SetBackgroundColour(*wxWHITE);
    // The 140 px band matches the spacer Welcome adds itself, so every page's text starts at the
    // same height below the picture.
    Space(top, 140);
    top->Add(Text(this, text, wxSize(width, -1), wrap), 0, wxALL, 5);
  }
};

// The window a page's controller talks to: boxes with the page as
// parent, and its status line.
class PageUi : public dialogs::IDialogUi {
 public:
  explicit PageUi(wxWindow* page) : page_(page) {}
  // Set by each page's CreateControls. ShowStatus writes through it, so it must exist before any
  // flow reports.
  wxControl* status = nullptr;
  // -1 shows status texts unbroken; the sign-in page sets 500 so its messages wrap like its label.
  int statusWrap = -1;

  // Returns the box's answer, such as wxYES, which CheckLocation compares to decide the page.
  int Message(const wxString& text, const wxString& title, long style) override {
    return msgbox::Show(text, title, style, page_);
  }
  // Status texts hold no "&".
  void ShowStatus(const wxString& text, bool isError) override {
    // Red for errors, blue otherwise; the text is re-wrapped on each call because its length
    // changes.
    status->SetForegroundColour(isError ? kRed : kBlue);
    status->SetLabel(statusWrap > 0 ? Wrapped(status, text, statusWrap) : text);
    status->Refresh();
  }
  // Processes pending events. With true, a nested call while already yielding returns instead of
  // re-entering.
  void Yield() override { wxTheApp->Yield(true); }
  void RunBusy(const wxString& text, const std::function<void()>& step) override {
    RunBusyOffGuiThread(text, page_, step);
  }

 protected:
  wxWindow* page_;
};

// The first page. It runs no flow; its only action is the sign-up button.
class WizardPageWelcome : public WizardPage {
  wxDECLARE_DYNAMIC_CLASS(WizardPageWelcome);
  wxDECLARE_EVENT_TABLE();

 public:
  WizardPageWelcome() = default;
  explicit WizardPageWelcome(wxWizard* wizard) { CreatePage(wizard, "wizard_welcome.png"); }

 private:
  // A two-column grid filled cell by cell: spacers or diamonds on the left, headings, texts and
  // the button on the right. The first row's 15 px spacer sets the left column's minimum width,
  // and the final 5 x 55 spacer stands alone as bottom padding.
  void CreateControls(wxBoxSizer* top) override {
    top->Add(5, 140, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    auto* grid = new wxFlexGridSizer(2, 0, 0);
    top->Add(grid, 0, wxALL, 5);
    auto diamond = [&] {
      auto* d = Text(this, wxGetTranslation(wxString::FromUTF8("\u25C6")));
      d->SetFont(wxFont(wxFontInfo(16)));
      grid->Add(d, 0, wxALIGN_CENTER | wxALL, 5);
    };
    auto heading = [&](const char* s) {
      auto* h = Text(this, wxGetTranslation(s));
      h->SetFont(wxFont(wxFontInfo(11).Bold()));
      grid->Add(h, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    };
    auto spacer = [&](int w, int h) { grid->Add(w, h, 0, wxALIGN_CENTER | wxALL, 5); };
    auto cell = [&](wxWindow* w) { grid->Add(w, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5); };
    spacer(15, 5), spacer(5, 5);
    diamond(), heading(wxTRANSLATE("New to Mivo?"));
    spacer(5, 5);
    // Size 415 and wrap 405: Text keeps 405 because the label is not narrower than the wrap.
    cell(Text(this,
              wxGetTranslation("Click the link below to sign up before clicking Next. The whole process won't take "
                               "more than 2 minutes. "),
              wxSize(415, 35), 405));
    spacer(5, 5);
    auto* signup = new wxButton(this, LinkWizard::kSignUpButton, wxGetTranslation("Sign up now!"), wxDefaultPosition,
                                wxSize(150, 30));
    cell(signup);
    spacer(5, 5);
    cell(Text(this,
              wxGetTranslation("After verifying Email you will get 5GB free space. You can expand free space up to "
                               "15GB easily."),
              wxSize(-1, 35), 405));
    diamond(), heading(wxTRANSLATE("Already a Mivo user?"));
    spacer(5, 5);
    // Size 415 and wrap 420: Text narrows the wrap to 415, the label's own width.
    cell(Text(this, wxGetTranslation("Click Next to sign in with your Mivo account."), wxSize(415, -1), 420));
    spacer(5, 55);
  }

  void OnSignUpClick(wxCommandEvent&) {
    wxString site = ServicesOf(this).app.Website();
    wxString lower = site.Lower();
    if (lower.StartsWith("http://") || lower.StartsWith("https://"))
      wxLaunchDefaultBrowser(site + "/signup", wxBROWSER_NEW_WINDOW);
  }
};

// The sign-in page doubles as the IDialogUi that WizardSignIn reports to.
class WizardPageSignIn : public WizardPage, public PageUi {
  wxDECLARE_DYNAMIC_CLASS(WizardPageSignIn);
  wxDECLARE_EVENT_TABLE();

 public:
  WizardPageSignIn() : PageUi(this) {}

  // Any field other than User or Password focuses the device field.
  void Focus(Field f) override { (f == Field::User ? user_ : f == Field::Password ? password_ : device_)->SetFocus(); }

 private:
  // Grid columns: 0 labels, 1 fields, 2 required marks, 3 the forgot-password link (row 1) and the
  // device example (row 2).
  void CreateControls(wxBoxSizer* top) override {
    Intro(top, wxGetTranslation("Please enter your account information below and click Next to continue. \n\n"), 415,
          500);
    auto* grid = new wxGridBagSizer(0, 0);
    top->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    auto label = [&](const char* s, int row) {
      grid->Add(Text(this, wxGetTranslation(s)), wxGBPosition(row, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL | wxALL,
                5);
    };
    auto field = [&](wxWindow* w, int row) {
      grid->Add(w, wxGBPosition(row, 1), wxDefaultSpan, wxALIGN_CENTER | wxALL, 5);
    };
    auto star = [&](int row) {
      TransparentStaticText* s = Asterisk(this);
      grid->Add(s, wxGBPosition(row, 2), wxDefaultSpan, wxALIGN_CENTER | wxALL, 5);
      return s;
    };
    label(wxTRANSLATE("Username:"), 0);
    user_ = Field200(this, LinkWizard::kUserField);
    field(user_, 0);
    label(wxTRANSLATE("Password:"), 1);
    password_ = Field200(this, LinkWizard::kPasswordField, wxTE_PASSWORD);
    field(password_, 1);
    label(wxTRANSLATE("Device Name:"), 2);
    device_ = Field200(this, LinkWizard::kDeviceField);
    field(device_, 2);
    userStar_ = star(0);
    passwordStar_ = star(1);
    deviceStar_ = star(2);
    wxString forgot = dialogs::SecurePage(ServicesOf(this).app.Website(), "/forget_password");
    auto* link = new wxHyperlinkCtrl(this, LinkWizard::kForgotLink, wxGetTranslation("Forgot password?"), forgot);
    link->SetBackgroundColour(kLinkBack);
    grid->Add(link, wxGBPosition(1, 3), wxDefaultSpan, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    grid->Add(Text(this, wxGetTranslation("(e.g. Ann's laptop)")), wxGBPosition(2, 3), wxDefaultSpan,
              wxALIGN_CENTER_VERTICAL | wxALL, 5);
    Space(top, 5);
    top->Add(
        Text(this, wxGetTranslation("The device name is for you to manage multiple devices. "), wxDefaultSize, 500), 0,
        wxALL, 5);
    Space(top, 50);
    // The status starts at 500 px with 500 px breaks, and statusWrap keeps later messages broken
    // the same way.
    status = Text(this, kPlaceholder, wxSize(500, -1), 500, kBlue);
    statusWrap = 500;
    top->Add(status, 0, wxALL, 5);
  }

  // Each edit updates that field's mark and blanks any earlier sign-in message.
  void Follow(wxTextCtrl* field, wxWindow* star) {
    star->Show(field->IsEmpty());
    ShowStatus(wxEmptyString, false);
  }
  void OnUsernameUpdated(wxCommandEvent&) { Follow(user_, userStar_); }
  void OnPasswordUpdated(wxCommandEvent&) { Follow(password_, passwordStar_); }
  void OnDeviceNameUpdated(wxCommandEvent&) { Follow(device_, deviceStar_); }

  // The wizard sends this to the page being shown, both after Next from Welcome and after Back
  // from Location. SetValue emits a text event, so OnDeviceNameUpdated runs and clears the
  // placeholder status. Skip lets the event also reach other handlers.
  void OnWizardPageChanged(wxWizardEvent& event) {
    event.Skip();
    device_->SetValue(wxGetFullHostName());
  }

  void OnWizardPageChanging(wxWizardEvent& event) {
    // Back (direction false) always passes; only Next signs in.
    if (!event.GetDirection()) return;
    bool ok;
    {
      // All windows stay disabled while WizardSignIn runs, since it may yield or run busy work.
      // They are re-enabled when the block ends, before any veto.
      wxWindowDisabler disabler;
      ok = dialogs::WizardSignIn(ServicesOf(this).engine, *this, user_->GetValue(), password_->GetValue(),
                                 device_->GetValue());
    }
    if (!ok) {
      // Vetoing keeps the wizard on this page with the typed values intact.
      event.Veto();
      return;
    }
    // Signed in: the password is not kept.
    password_->Clear();
  }

  wxTextCtrl* user_ = nullptr;
  wxTextCtrl* password_ = nullptr;
  wxTextCtrl* device_ = nullptr;
  TransparentStaticText* userStar_ = nullptr;
  TransparentStaticText* passwordStar_ = nullptr;
  TransparentStaticText* deviceStar_ = nullptr;
};

// The third page. It chooses the folder and the two shell boxes that FinishLink later reads
// through Location, MyComputer and Library.
class WizardPageLocation : public WizardPage, public PageUi {
  wxDECLARE_DYNAMIC_CLASS(WizardPageLocation);
  wxDECLARE_EVENT_TABLE();

 public:
  WizardPageLocation() : PageUi(this) {}

  // The folder the location field names.
  wxString Location() const { return dialogs::FolderFromField(location_->GetValue(), fieldFolder_); }
  // Both getters return the box state even when the box is hidden; FinishLink still checks
  // LibrarySupported itself.
  bool MyComputer() const { return myComputer_->GetValue(); }
  bool Library() const { return library_->GetValue(); }

 private:
  // Width 490 with no wrap given, so Text breaks the intro at 490 px.
  void CreateControls(wxBoxSizer* top) override {
    Intro(top, wxGetTranslation("Please choose a location on your local computer as Mivo Sync Folder."), 490);
    location_ = new wxTextCtrl(this, LinkWizard::kLocationField, wxEmptyString, wxDefaultPosition, wxSize(380, -1));
    location_->SetForegroundColour(kDarkBlue);
    auto* browse = new wxButton(this, LinkWizard::kBrowseButton, wxGetTranslation("Browse..."), wxDefaultPosition,
                                wxSize(100, -1));
    browse->SetForegroundColour(kDarkBlue);
    top->Add(dialogs::look::Row({location_, browse}));
    Space(top, 5);
    // Every box starts checked and is re-checked each time the page is shown.
    auto box = [&](int id, const char* s) {
      auto* b = new wxCheckBox(this, id, wxGetTranslation(s));
      b->SetForegroundColour(kDarkBlue);
      b->SetBackgroundColour(kLinkBack);
      b->SetValue(true);
      top->Add(b, 0, wxALL, 5);
      return b;
    };
    myComputer_ = box(LinkWizard::kMyComputerBox, wxTRANSLATE("Add Mivo to the file manager's side bar."));
    library_ =
        box(LinkWizard::kLibraryBox, wxTRANSLATE("Add Mivo to Windows Library. (Only for Windows Vista and higher.)"));
    Space(top, 125);
    // A plain, unwrapped status line; ShowStatus recolours it for each message.
    status = new wxStaticText(this, wxID_STATIC, kPlaceholder);
    status->SetForegroundColour(kRed);
    top->Add(status, 0, wxALL, 5);
  }

  // Each time the page is shown, earlier choices are discarded. The folder resets to DefaultFolder
  // under the documents folder and both boxes are checked again. The library box is hidden where
  // the shell has no library, and Layout closes the gap it leaves.
  void OnWizardPageChanged(wxWizardEvent& event) {
    ShowFolder(dialogs::DefaultFolder(ServicesOf(this).shell.DocumentsFolder()));
    myComputer_->SetValue(true);
    myComputer_->Show();
    library_->SetValue(true);
    library_->Show(ServicesOf(this).shell.LibrarySupported());
    status->SetLabelText(wxEmptyString);
    Layout();
  }

  void OnWizardPageChanging(wxWizardEvent& event) {
    // Back always passes. Next runs CheckLocation on the folder the field names, with all windows
    // disabled; a false result vetoes the move.
    if (!event.GetDirection()) return;
    wxWindowDisabler disabler;
    if (!dialogs::CheckLocation(ServicesOf(this).engine, *this, Location())) event.Veto();
  }

  // The chooser opens at the current location. OK replaces the field through ShowFolder, and
  // Cancel leaves it unchanged.
  void OnBrowseClick(wxCommandEvent& event) {
    event.Skip();
    wxDirDialog dlg(this, wxGetTranslation("Please choose a location as your Mivo Sync Folder."), Location(),
                    wxDD_DEFAULT_STYLE);
    if (dlg.ShowModal() == wxID_OK) ShowFolder(dlg.GetPath());
  }

  // Shows `folder` in the location field, its stray bytes escaped as names
  // are shown.
  void ShowFolder(const wxString& folder) {
    // Stored before the field changes so that Location can hand FolderFromField the exact folder
    // as well as the escaped text shown. ChangeValue, unlike SetValue, sends no text event.
    fieldFolder_ = folder;
    location_->ChangeValue(ShownText(folder));
  }

  wxTextCtrl* location_ = nullptr;
  wxString fieldFolder_;  // the folder the location field was last set to
  wxCheckBox* myComputer_ = nullptr;
  wxCheckBox* library_ = nullptr;
};

// The last page. It shows what was chosen and, on Finish, runs FinishLink with the Location page's
// choices.
class WizardPageFinish : public WizardPage, public PageUi {
  wxDECLARE_DYNAMIC_CLASS(WizardPageFinish);
  wxDECLARE_EVENT_TABLE();

 public:
  WizardPageFinish() : PageUi(this) {}

 private:
  // Labels are 100 px and values 370 px; each value wraps at its own width.
  void CreateControls(wxBoxSizer* top) override {
    Intro(top,
          wxGetTranslation("Congratulations! You are now ready to use Mivo. Click Finish to start to enjoy Mivo."),
          490, 500);
    Space(top, 5);
    auto* grid = new wxFlexGridSizer(2, 0, 0);
    top->Add(grid, 0, wxALL, 5);
    auto row = [&](const char* label, const char* placeholder) {
      grid->Add(Text(this, wxGetTranslation(label), wxSize(100, -1)), 0, wxALIGN_CENTER | wxALL, 5);
      TransparentStaticText* value = Text(this, wxGetTranslation(placeholder), wxSize(370, -1));
      grid->Add(value, 0, wxALIGN_CENTER | wxALL, 5);
      return value;
    };
    account_ = row(wxTRANSLATE("Account:"), wxTRANSLATE("(Account)"));
    device_ = row(wxTRANSLATE("Device Name:"), wxTRANSLATE("(Device Name)"));
    location_ = row(wxTRANSLATE("Location:"), wxTRANSLATE("(Location)"));
    Space(top, 5);
    top->Add(Text(this, wxGetTranslation("Click Finish to start to enjoy Mivo."), wxSize(490, -1), 500), 0, wxALL, 5);
    Space(top, 5);
    // Checked once here and never reset, so a choice survives Back and Next.
    open_ =
        new wxCheckBox(this, LinkWizard::kOpenFolderBox, wxGetTranslation("Open Mivo folder after I click Finish. "),
                       wxDefaultPosition, wxSize(490, -1));
    open_->SetForegroundColour(kDarkBlue);
    open_->SetValue(true);
    top->Add(open_, 0, wxALL, 5);
    Space(top, 50);
    status = new wxStaticText(this, wxID_STATIC, kPlaceholder);
    status->SetForegroundColour(kBlue);
    top->Add(status, 0, wxALL, 5);
  }

  // The page chain makes Location the previous page. If it were not, this returns null and both
  // handlers skip the location.
  WizardPageLocation* LocationPage() const { return dynamic_cast<WizardPageLocation*>(GetPrev()); }

  // Refreshed on every visit, so an account or folder changed by going back is shown anew.
  void OnWizardPageChanged(wxWizardEvent&) {
    wxString user, device;
    ServicesOf(this).engine.GetAccount(&user, &device);
    // These labels draw their text as it is: "&" is no mnemonic.
    account_->SetLabel(user);
    device_->SetLabel(device);
    if (WizardPageLocation* loc = LocationPage())
      location_->SetLabel(Wrapped(location_, ShownText(loc->Location()), 400));
    status->SetLabelText(wxEmptyString);
    // Label sizes changed, so the grid is laid out again.
    Layout();
  }

  void OnWizardPageChanging(wxWizardEvent& event) {
    // Back always passes. Finish builds the choice from both pages, and a false FinishLink keeps
    // the wizard on this page.
    if (!event.GetDirection()) return;
    WizardPageLocation* loc = LocationPage();
    if (!loc) return;
    DialogServices& s = ServicesOf(this);
    dialogs::LinkChoice choice{loc->Location(), open_->GetValue(), loc->MyComputer(), loc->Library(),
                               s.app.ProgramPath()};
    if (!dialogs::FinishLink(s.engine, s.settings, s.shell, *this, choice)) event.Veto();
  }

  TransparentStaticText* account_ = nullptr;
  TransparentStaticText* device_ = nullptr;
  TransparentStaticText* location_ = nullptr;
  wxCheckBox* open_ = nullptr;
};

// Registers each page class with wx's runtime type system; this needs the default constructors
// each page declares.
wxIMPLEMENT_DYNAMIC_CLASS(WizardPageWelcome, ImageWizardPage);
wxIMPLEMENT_DYNAMIC_CLASS(WizardPageSignIn, ImageWizardPage);
wxIMPLEMENT_DYNAMIC_CLASS(WizardPageLocation, ImageWizardPage);
wxIMPLEMENT_DYNAMIC_CLASS(WizardPageFinish, ImageWizardPage);

// Static tables bind control ids and wizard events to each page's handlers; the three text ids
// drive the sign-in marks.
wxBEGIN_EVENT_TABLE(WizardPageWelcome, ImageWizardPage)
  EVT_BUTTON(LinkWizard::kSignUpButton, WizardPageWelcome::OnSignUpClick)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(WizardPageSignIn, ImageWizardPage)
  EVT_WIZARD_PAGE_CHANGED(wxID_ANY, WizardPageSignIn::OnWizardPageChanged)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, WizardPageSignIn::OnWizardPageChanging)
  EVT_TEXT(LinkWizard::kUserField, WizardPageSignIn::OnUsernameUpdated)
  EVT_TEXT(LinkWizard::kPasswordField, WizardPageSignIn::OnPasswordUpdated)
  EVT_TEXT(LinkWizard::kDeviceField, WizardPageSignIn::OnDeviceNameUpdated)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(WizardPageLocation, ImageWizardPage)
  EVT_WIZARD_PAGE_CHANGED(wxID_ANY, WizardPageLocation::OnWizardPageChanged)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, WizardPageLocation::OnWizardPageChanging)
  EVT_BUTTON(LinkWizard::kBrowseButton, WizardPageLocation::OnBrowseClick)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(WizardPageFinish, ImageWizardPage)
  EVT_WIZARD_PAGE_CHANGED(wxID_ANY, WizardPageFinish::OnWizardPageChanged)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, WizardPageFinish::OnWizardPageChanging)
wxEND_EVENT_TABLE()

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(LinkWizard, wxWizard);

// Only the wizard's own id, kId, reaches OnFinished.
wxBEGIN_EVENT_TABLE(LinkWizard, wxWizard)
  EVT_WIZARD_FINISHED(LinkWizard::kId, LinkWizard::OnFinished)
wxEND_EVENT_TABLE()

bool LinkWizard::Create(DialogServices* services) {
  // Stored first, because the sign-in page's CreateControls already asks ServicesOf for the
  // website.
  services_ = services;
  BeginPatternCreate(this);
  // A top-level window with no parent and no resize border; failure returns false before any page
  // exists.
  if (!wxWizard::Create(nullptr, kId, wxGetTranslation("Mivo Link Wizard"), wxNullBitmap, wxDefaultPosition,
                        wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX))
    return false;
  CreateControls();
  SetIcon(GetIconResource("res/mivo.ico"));
  SetDoubleBuffered(true);
  return true;
}

void LinkWizard::CreateControls() {
  // The colour and font first, so that the pages' labels measure their
  // lines in the font they draw with.
  SetBackgroundColour(*wxWHITE);
  SetFont(wxFont(wxFontInfo(9).Family(wxFONTFAMILY_SWISS).FaceName("Tahoma")));
  // Welcome runs CreatePage in its constructor; the others are default-constructed, then created,
  // ending in the same steps.
  auto* welcome = new WizardPageWelcome(this);
  auto* signIn = new WizardPageSignIn;
  signIn->CreatePage(this, "wizard_login.png");
  auto* location = new WizardPageLocation;
  location->CreatePage(this, "wizard_location.png");
  auto* finish = new WizardPageFinish;
  finish->CreatePage(this, "wizard_finish.png");
  // Adding each page to the page-area sizer lets the wizard size itself to the largest page.
  for (wxWizardPage* p : {static_cast<wxWizardPage*>(welcome), static_cast<wxWizardPage*>(signIn),
                          static_cast<wxWizardPage*>(location), static_cast<wxWizardPage*>(finish)})
    GetPageAreaSizer()->Add(p);
  // Next follows Welcome, Sign in, Location, Finish. Finish's previous page is Location, which
  // LocationPage relies on.
  wxWizardPageSimple::Chain(welcome, signIn);
  wxWizardPageSimple::Chain(signIn, location);
  wxWizardPageSimple::Chain(location, finish);
}

// Only "res/mivo.ico" maps to the application icon; any other name gives wxNullIcon.
wxIcon LinkWizard::GetIconResource(const wxString& name) {
  if (name == "res/mivo.ico") return AppIcon();
  return wxNullIcon;
}

// Children follow creation order, so the first wizard page found is Welcome. RunWizard's result is
// true only when the wizard finished; with no page, false.
bool LinkWizard::Run() {
  for (wxWindow* child : GetChildren()) {
    if (auto* page = dynamic_cast<wxWizardPage*>(child)) return RunWizard(page);
  }
  return false;
}

// Handles the finished event without Skip, so it stops here.
void LinkWizard::OnFinished(wxWizardEvent&) {}
