/*
 * Builds the preferences property sheet with General, Network and Advanced pages and moves its
 * values through a PreferenceFlow. ShowModal first loads a PreferenceState off the GUI thread into
 * loaded_. The init-dialog handler then copies that state into the controls. On OK, Chosen reads
 * the controls back over a copy of loaded_, and the flow's Apply decides whether the dialog may
 * close. The Network page is built but stays disabled. The location field shows ShownText of a
 * folder while fieldFolder_ keeps the folder itself, so both must be set together through
 * ShowFolder.
 */
#include "client/ui/dialogs/preference_dialog.h"

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/imaglist.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>
#include <wx/toolbook.h>

#include "client/enginelink/text.h"
#include "client/ui/app/off_gui.h"
#include "client/ui/dialogs/dialog_look.h"
#include "client/ui/widgets/dialog.h"
#include "client/ui/widgets/resources.h"

namespace {

// The dialog as its controller sees it.
class PreferenceUi : public dialogs::IDialogUi {
 public:
  // Borrows the dialog, which must outlive it; each handler builds one on the stack.
  explicit PreferenceUi(wxDialog* dlg) : dlg_(dlg) {}
  int Message(const wxString& text, const wxString& title, long style) override {
    return msgbox::Show(text, title, style, dlg_);
  }
  void RunBusy(const wxString& text, const std::function<void()>& step) override {
    // Unlike LoginUi, passes the dialog itself as parent.
    RunBusyOffGuiThread(text, dlg_, step);
  }
  // Lets the flow close the sheet after an unlink; Close is not forced.
  void Close() override { dlg_->Close(); }

 private:
  wxDialog* dlg_;
};

// File names of the three page pictures, in page order; index i is both the image-list slot and
// the page's image.
const char* const kPagePictures[] = {"res/general.png", "res/network.png", "res/advanced.png"};

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(Preference, wxPropertySheetDialog);

wxBEGIN_EVENT_TABLE(Preference, wxPropertySheetDialog)
  EVT_INIT_DIALOG(Preference::OnInitDialog)
  EVT_BUTTON(Preference::kUnlinkButton, Preference::OnUnlinkClick)
  EVT_BUTTON(Preference::kBrowseButton, Preference::OnBrowseClick)
  EVT_BUTTON(wxID_OK, Preference::OnOkClick)
wxEND_EVENT_TABLE()

Preference::Preference(dialogs::DialogServices& services, wxWindow* parent, const wxString& caption,
                       const wxPoint& pos, const wxSize& size) {
  Init();
  // The result of Create is dropped, so a failed window creation leaves a dialog with no pages.
  Create(&services, parent, caption, pos, size);
}

Preference::~Preference() = default;

void Preference::Init() {
  account_ = device_ = nullptr;
  unlink_ = proxyButton_ = browse_ = selectiveSync_ = nullptr;
}

bool Preference::Create(dialogs::DialogServices* services, wxWindow* parent, const wxString& caption,
                        const wxPoint& pos, const wxSize& size) {
  services_ = services;
  // Create dereferences services at once, so unlike Login it needs a non-null pointer.
  flow_ = std::make_unique<dialogs::PreferenceFlow>(services->engine, services->settings, services->shell,
                                                    services->app);
  BeginPatternCreate(this);
  // Must precede wxPropertySheetDialog::Create, which picks the book control type from the sheet
  // style.
  SetSheetStyle(wxPROPSHEET_TOOLBOOK);
  if (!wxPropertySheetDialog::Create(parent, kId, caption, pos, size,
                                     wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU | wxSTAY_ON_TOP))
    return false;
  // The buttons use wxID_OK, which the event table routes to OnOkClick.
  CreateButtons(wxOK | wxCANCEL);
  CreateControls();
  SetIcon(GetIconResource("res/mivo.xpm"));
  // Sizes the sheet to the pages added in CreateControls, so it must come after them.
  LayoutDialog();
  Centre();
  return true;
}

wxIcon Preference::GetIconResource(const wxString& name) {
  if (name == "res/mivo.xpm") return AppIcon();
  // Page pictures are read from the working directory; a missing or unreadable file gives an
  // empty, not-ok icon rather than wxNullIcon.
  for (const char* png : kPagePictures) {
    if (name == png) {
      wxIcon icon;
      wxBitmap bmp;
      if (wxFileExists(name) && bmp.LoadFile(name, wxBITMAP_TYPE_PNG)) icon.CopyFromBitmap(bmp);
      return icon;
    }
  }
  return wxNullIcon;
}

void Preference::CreateControls() {
  wxBookCtrlBase* book = GetBookCtrl();
  // Only a toolbook has a toolbar to flatten; any other book is left as is.
  if (auto* tb = dynamic_cast<wxToolbook*>(book)) {
    wxToolBarBase* bar = tb->GetToolBar();
    bar->SetWindowStyle(bar->GetWindowStyle() | wxTB_FLAT);
  }
  // Each slot must be 48x48. For example, a 32x32 PNG fails the size check and is replaced by
  // dialogs::look::PageIcon(i), so every page gets an image.
  auto* images = new wxImageList(48, 48, true);
  for (int i = 0; i < 3; ++i) {
    wxIcon icon = GetIconResource(kPagePictures[i]);
    wxBitmap bmp;
    if (icon.IsOk()) bmp.CopyFromIcon(icon);
    if (!bmp.IsOk() || bmp.GetWidth() != 48 || bmp.GetHeight() != 48) bmp = dialogs::look::PageIcon(i);
    images->Add(bmp);
  }
  // The book takes ownership of the list.
  book->AssignImageList(images);
  // The last argument is the image-list slot filled in the loop above; only General is selected at
  // start.
  book->AddPage(CreateGeneralPage(book), wxGetTranslation("General"), true, 0);
  book->AddPage(CreateNetworkPage(book), wxGetTranslation("Network"), false, 1);
  book->AddPage(CreateAdvancedPage(book), wxGetTranslation("Advanced"), false, 2);
}

namespace {

// Checked by default, which the init-dialog handler then overrides for every box it loads.
wxCheckBox* Box(wxWindow* parent, wxSizer* sizer, int id, const char* label, bool checked = true) {
  auto* b = new wxCheckBox(parent, id, wxGetTranslation(label));
  b->SetValue(checked);
  sizer->Add(b, 0, wxALL, 5);
  return b;
}

void Spacer(wxSizer* sizer) { sizer->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5); }

// A page of the book with its column of rows in *top.
wxPanel* Page(wxWindow* book, int id, wxBoxSizer** top) {
  auto* page = new wxPanel(book, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
  *top = new wxBoxSizer(wxVERTICAL);
  page->SetSizer(*top);
  return page;
}

// A framed group as wide as the page, under `title`, added to `top`.
wxStaticBoxSizer* Group(wxWindow* page, wxSizer* top, const char* title) {
  auto* group = new wxStaticBoxSizer(wxVERTICAL, page, wxGetTranslation(title));
  top->Add(group, 0, wxEXPAND | wxALL, 5);
  return group;
}

}  // namespace

wxWindow* Preference::CreateGeneralPage(wxWindow* book) {
  wxBoxSizer* top = nullptr;
  // 10028, 10030 and 10031 are the pages' window ids.
  wxPanel* page = Page(book, 10028, &top);

  auto* group = Group(page, top, wxTRANSLATE("Account"));
  // Two columns: label and value. The 5x5 spacer after the two rows fills the label column, so the
  // Unlink button sits under the values.
  auto* grid = new wxFlexGridSizer(2, 0, 0);
  group->Add(grid, 0, wxEXPAND | wxALL, 5);
  auto row = [&](const char* label, const char* placeholder) {
    grid->Add(new wxStaticText(page, wxID_STATIC, wxGetTranslation(label), wxDefaultPosition, wxSize(-1, 16)), 0,
              wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // The fixed 425 width with wxST_NO_AUTORESIZE keeps a long account or device name from
    // resizing the grid. The placeholder text is replaced at init.
    auto* value = new wxStaticText(page, wxID_STATIC, wxGetTranslation(placeholder), wxDefaultPosition,
                                   wxSize(425, -1), wxALIGN_RIGHT | wxST_NO_AUTORESIZE);
    grid->Add(value, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT | wxALL, 5);
    return value;
  };
  account_ = row(wxTRANSLATE("Account:"), wxTRANSLATE("(Account)"));
  device_ = row(wxTRANSLATE("Device Name:"), wxTRANSLATE("(Device Name)"));
  grid->Add(5, 5, 0, wxALIGN_CENTER | wxALL, 5);
  unlink_ = new wxButton(page, kUnlinkButton, wxGetTranslation("Unlink This Computer..."), wxDefaultPosition,
                         wxSize(-1, 32));
  grid->Add(unlink_, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT | wxALL, 5);

  Spacer(top);
  startup_ = Box(page, top, kStartupBox, wxTRANSLATE("Start Mivo on system startup."));
  notifications_ = Box(page, top, 10033, wxTRANSLATE("Show desktop notifications."));
  // Never enabled in this file.
  notifications_->Disable();
  myComputer_ = Box(page, top, kMyComputerBox, wxTRANSLATE("Add Mivo to the file manager's side bar."));
  library_ = Box(page, top, kLibraryBox, wxTRANSLATE("Add Mivo to Library. (For Windows Vista, 7 and higher)"));
  Spacer(top);
  auto* lang = new wxBoxSizer(wxHORIZONTAL);
  top->Add(lang);
  lang->Add(new wxStaticText(page, wxID_STATIC, wxGetTranslation("Display Language:"), wxDefaultPosition,
                             wxSize(-1, 16)),
            0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  wxArrayString choices;
  // The choice index is the language value: 0 system, 1 English, 2 Simplified Chinese;
  // OnInitDialog and Chosen use it unchanged.
  for (const char* s : {wxTRANSLATE("(System Language)"), wxTRANSLATE("English"), wxTRANSLATE("Simplified Chinese")})
    choices.Add(wxGetTranslation(s));
  language_ = new wxChoice(page, kLanguageChoice, wxDefaultPosition, wxDefaultSize, choices);
  lang->Add(language_, 1, wxEXPAND | wxALL, 5);
  return page;
}

wxWindow* Preference::CreateNetworkPage(wxWindow* book) {
  // Placeholders: shown, never loaded or saved.
  wxBoxSizer* top = nullptr;
  wxPanel* page = Page(book, 10030, &top);
  auto* bandwidth = Group(page, top, wxTRANSLATE("Bandwidth"));
  auto* grid = new wxFlexGridSizer(3, 0, 0);
  bandwidth->Add(grid, 0, wxEXPAND | wxALL, 5);
  // Adds three cells per row (box, field, "KB/s") to match the three-column grid.
  auto limit = [&](int boxId, const char* label, int fieldId, wxTextCtrl** field) {
    auto* b = new wxCheckBox(page, boxId, wxGetTranslation(label));
    grid->Add(b, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    *field = new wxTextCtrl(page, fieldId);
    grid->Add(*field, 0, wxALIGN_CENTER | wxALL, 5);
    grid->Add(new wxStaticText(page, wxID_STATIC, wxGetTranslation("KB/s")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    return b;
  };
  downloadLimit_ = limit(10036, wxTRANSLATE("Limit download rate to:"), 10041, &downloadRate_);
  uploadLimit_ = limit(10040, wxTRANSLATE("Limit upload rate to:"), 10042, &uploadRate_);

  auto* proxy = Group(page, top, wxTRANSLATE("Proxy Settings"));
  auto* pgrid = new wxFlexGridSizer(2, 0, 0);
  proxy->Add(pgrid, 0, wxEXPAND | wxALL, 5);
  noProxy_ = new wxRadioButton(page, 10037, wxGetTranslation("No proxy"), wxDefaultPosition, wxDefaultSize,
                               wxRB_GROUP);
  noProxy_->SetValue(true);
  pgrid->Add(noProxy_, 0, wxALL, 5);
  // The empty cells keep the radio buttons in the first column; Manual shares its row with the
  // Proxy Settings button.
  pgrid->Add(5, 5);
  autoProxy_ = new wxRadioButton(page, 10038, wxGetTranslation("Auto-detect proxy settings"));
  pgrid->Add(autoProxy_, 0, wxALL, 5);
  pgrid->Add(5, 5);
  manualProxy_ = new wxRadioButton(page, 10039, wxGetTranslation("Manual proxy settings"));
  pgrid->Add(manualProxy_, 0, wxALL, 5);
  proxyButton_ = new wxButton(page, 10043, wxGetTranslation("Proxy Settings..."), wxDefaultPosition, wxSize(-1, 32));
  pgrid->Add(proxyButton_, 0, wxALIGN_RIGHT | wxALL, 5);
  lanSync_ = new wxCheckBox(page, 10034, wxGetTranslation("Enable LAN sync."));
  top->Add(lanSync_, 0, wxALL, 5);

  // Disabling each child as well as the page keeps every control grey.
  for (wxWindow* w : page->GetChildren()) w->Disable();
  page->Disable();
  return page;
}

wxWindow* Preference::CreateAdvancedPage(wxWindow* book) {
  wxBoxSizer* top = nullptr;
  wxPanel* page = Page(book, 10031, &top);
  auto* group = Group(page, top, wxTRANSLATE("Location"));
  group->Add(new wxStaticText(page, wxID_STATIC,
                              wxGetTranslation("You can change the location of your Mivo sync folder here:")),
             0, wxALL, 5);
  location_ = new wxTextCtrl(page, kLocationField, wxEmptyString, wxDefaultPosition, wxSize(400, -1));
  browse_ = new wxButton(page, kBrowseButton, wxGetTranslation("Browse..."), wxDefaultPosition, wxSize(100, 32));
  group->Add(dialogs::look::Row({location_, browse_}), 0, wxALL, 5);

  auto* selective = Group(page, top, wxTRANSLATE("Selective Sync"));
  selective->Add(
      new wxStaticText(page, wxID_STATIC,
                       wxGetTranslation("You can also change which folders you want to sync with computer:")),
      0, wxALL, 5);
  selectiveSync_ = new wxButton(page, 10046, wxGetTranslation("Selective Sync..."), wxDefaultPosition, wxSize(-1, 32));
  // Never enabled in this file.
  selectiveSync_->Disable();
  selective->Add(selectiveSync_, 0, wxALIGN_CENTER_HORIZONTAL);
  Spacer(top);
  autoUpdate_ =
      Box(page, top, kAutoUpdateBox, wxTRANSLATE("Let Mivo determine when to download and install software updates."));
  overlay_ = Box(
      page, top, kOverlayBox,
      wxTRANSLATE("Display status overlay icons in sync folder."));
  return page;
}

int Preference::ShowModal() {
  dialogs::PreferenceState st;
  // Runs before the base ShowModal because the init-dialog event that reads loaded_ is sent during
  // it; the call returns only after Load has finished.
  RunBusyOffGuiThread(wxString(), nullptr, [&] { st = flow_->Load(); });
  loaded_ = st;
  return wxPropertySheetDialog::ShowModal();
}

void Preference::OnInitDialog(wxInitDialogEvent& event) {
  // Skipping keeps the base class's own init handling running.
  event.Skip();
  startup_->SetValue(loaded_.startup);
  autoUpdate_->SetValue(loaded_.autoUpdate);
  unlink_->Enable(loaded_.unlinkEnabled);
  // Names are shown as they are: "&" is no mnemonic here.
  account_->SetLabelText(loaded_.user);
  device_->SetLabelText(loaded_.device);
  ShowFolder(loaded_.folder);
  location_->Enable(loaded_.locationEnabled);
  browse_->Enable(loaded_.locationEnabled);
  myComputer_->SetValue(loaded_.myComputer);
  // Always shown; only the library box can be hidden.
  myComputer_->Show();
  myComputer_->Enable(loaded_.myComputerEnabled);
  library_->SetValue(loaded_.library);
  library_->Show(loaded_.libraryShown);
  library_->Enable(loaded_.libraryEnabled);
  overlay_->SetValue(loaded_.overlay);
  language_->SetSelection(loaded_.language);
  // The page closes up where a box was hidden.
  library_->GetParent()->Layout();
  Layout();
}

dialogs::PreferenceState Preference::Chosen() const {
  // Starts from loaded_ so values with no control here, such as user, device and the enabled
  // flags, pass to Apply unchanged.
  dialogs::PreferenceState st = loaded_;
  st.folder = dialogs::FolderFromField(location_->GetValue(), fieldFolder_);
  st.startup = startup_->GetValue();
  st.autoUpdate = autoUpdate_->GetValue();
  st.myComputer = myComputer_->GetValue();
  st.library = library_->GetValue();
  st.overlay = overlay_->GetValue();
  int sel = language_->GetSelection();
  // With no selection the language becomes dialogs::kLangNone instead of wxNOT_FOUND.
  st.language = sel == wxNOT_FOUND ? dialogs::kLangNone : sel;
  return st;
}

void Preference::ShowFolder(const wxString& folder) {
  fieldFolder_ = folder;
  // ChangeValue raises no text event. fieldFolder_ keeps the folder that FolderFromField compares
  // the field's text against.
  location_->ChangeValue(ShownText(folder));
}

void Preference::OnUnlinkClick(wxCommandEvent&) {
  PreferenceUi ui(this);
  flow_->Unlink(ui);
}

void Preference::OnBrowseClick(wxCommandEvent&) {
  wxDirDialog dlg(this, wxGetTranslation("Please choose a location as your Mivo Sync Folder."),
                  dialogs::FolderFromField(location_->GetValue(), fieldFolder_), wxDD_DEFAULT_STYLE);
  if (dlg.ShowModal() == wxID_OK) ShowFolder(dlg.GetPath());
}

void Preference::OnOkClick(wxCommandEvent& event) {
  PreferenceUi ui(this);
  // When Apply refuses, the event is not skipped and the dialog stays open with the user's
  // choices.
  if (flow_->Apply(Chosen(), ui)) event.Skip();  // the standard OK ends the dialog
}
