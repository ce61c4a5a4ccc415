#include "client/ui/about/about.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "client/ui/about/product.h"
#include "client/ui/app/start_options.h"
#include "client/ui/app/web.h"
#include "client/ui/update/version.h"
#include "client/ui/widgets/dialog.h"
#include "client/ui/widgets/resources.h"

wxIMPLEMENT_DYNAMIC_CLASS(About, wxDialog);

// The ids here must match those given to the controls in CreateControls; otherwise a click has no
// handler.
wxBEGIN_EVENT_TABLE(About, wxDialog)
  EVT_INIT_DIALOG(About::OnInitDialog)
  EVT_BUTTON(About::kFirstSocialId, About::OnSinaClick)
  EVT_BUTTON(About::kSecondSocialId, About::OnTencentClick)
  EVT_BUTTON(About::kOkId, About::OnCloseClick)
wxEND_EVENT_TABLE()

About::About() : versionLabel(nullptr), channelLabel(nullptr) {}

// Delegating to the default constructor leaves both labels null until CreateControls sets them.
About::About(wxWindow* parent, const wxString& title) : About() { Create(parent, kId, title); }

bool About::Create(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                   const wxSize& size, long style) {
  BeginPatternCreate(this);
  if (!wxDialog::Create(parent, kId, title, pos, size, style, kDialogName)) return false;
  CreateControls();
  EndPatternCreate(this, GetIconResource("res/mivo.ico"));
  return true;
}

void About::CreateControls() {
  // Every item inside the rows uses these flags, so items line up on their vertical centre.
  const long centred = wxALL | wxALIGN_CENTER_VERTICAL;
  SetBackgroundColour(*wxWHITE);
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);

  // The banner's 500-pixel width matches the dialog's default width.
  top->Add(new wxStaticBitmap(this, wxID_STATIC, GetBitmapResource("res/banner.xpm"),
                              wxDefaultPosition, wxSize(500, 134), 0),
           0, wxALL | wxALIGN_CENTER_HORIZONTAL, 0);

  auto* outer = new wxBoxSizer(wxHORIZONTAL);
  top->Add(outer, 0, wxALL, 5);
  auto* rows = new wxBoxSizer(wxVERTICAL);
  outer->Add(rows, 0, centred, 5);

  auto* row1 = new wxBoxSizer(wxHORIZONTAL);
  rows->Add(row1, 0, wxALL, 5);
  row1->Add(new wxStaticText(this, wxID_STATIC, _("Mivo")), 0, centred, 0);
  // These texts only hold space, since OnInitDialog replaces both.
  versionLabel = new wxStaticText(this, wxID_STATIC, _("v0.0.0.0"));
  row1->Add(versionLabel, 0, centred, 5);
  channelLabel = new wxStaticText(this, wxID_STATIC, _("(Release)"));
  row1->Add(channelLabel, 0, centred, 5);
  // The site's address as shown; a click opens its secure address.
  wxString site = kWebsite;
  site.Replace("https://", "http://", false);
  auto* link = new wxHyperlinkCtrl(this, kLinkId, site, kWebsite,
                                   wxDefaultPosition, wxDefaultSize,
                                   wxBORDER_NONE | wxHL_ALIGN_CENTRE);  // wx needs one alignment
  link->SetToolTip(site);
  row1->Add(link, 0, centred, 5);

  auto* row2 = new wxBoxSizer(wxHORIZONTAL);
  rows->Add(row2, 0, wxALL, 5);
  row2->Add(new wxStaticText(this, wxID_STATIC, wxString::FromUTF8(product::kCopyrightYear)), 0,
            centred, 0);
  row2->Add(new wxStaticText(this, wxID_STATIC, _(product::kCopyrightHolder)), 0, centred, 2);

  auto* row3 = new wxBoxSizer(wxHORIZONTAL);
  rows->Add(row3, 0, wxALL, 5);
  row3->Add(new wxStaticText(this, wxID_STATIC, _("Follow Us:")), 0, centred, 0);
  auto* first = new wxBitmapButton(this, kFirstSocialId, GetBitmapResource("res/sina.xpm"),
                                   wxDefaultPosition, wxDefaultSize,
                                   wxBORDER_NONE | wxBU_AUTODRAW);
  first->SetToolTip(product::kFirstSocialPage);
  row3->Add(first, 0, centred, 5);
  auto* second = new wxBitmapButton(this, kSecondSocialId, GetBitmapResource("res/tencent.xpm"),
                                    wxDefaultPosition, wxDefaultSize,
                                    wxBORDER_NONE | wxBU_AUTODRAW);
  second->SetToolTip(product::kSecondSocialPage);
  row3->Add(second, 0, centred, 5);

  auto* ok = new wxButton(this, kOkId, _("OK"));
  ok->SetDefault();
  top->Add(ok, 0, wxALL | wxALIGN_RIGHT, 5);
  // This puts OK ahead of the link in the tab order.
  ok->MoveBeforeInTabOrder(link);
}

// Maps the dialog's resource names to embedded images. Any other name gives wxNullBitmap.
wxBitmap About::GetBitmapResource(const wxString& name) {
  if (name == "res/banner.xpm") return EmbeddedBitmap("about_banner.png");
  if (name == "res/sina.xpm") return EmbeddedBitmap("about_social1.png");
  if (name == "res/tencent.xpm") return EmbeddedBitmap("about_social2.png");
  return wxNullBitmap;
}

// Only the dialog's own icon name is known. Any other name gives wxNullIcon.
wxIcon About::GetIconResource(const wxString& name) {
  if (name == "res/mivo.ico") return AppIcon();
  return wxNullIcon;
}

std::function<void(const wxString&)>& About::UrlOpener() {
  // The static is created on the first call and returned by reference, so a replacement applies to
  // every later click. Only web addresses are opened; anything else is dropped.
  static std::function<void(const wxString&)> open = [](const wxString& url) {
    if (IsWebAddress(url)) wxLaunchDefaultBrowser(url, wxBROWSER_NEW_WINDOW);
  };
  return open;
}

void About::OnInitDialog(wxInitDialogEvent& event) {
  versionLabel->SetLabel(update::GetProductVersion());
  // The channel is always shown as Beta here, whatever the constructor's placeholder said.
  channelLabel->SetLabel(_("(Beta)"));
  for (wxWindowID id : {kFirstSocialId, kSecondSocialId}) {
    if (wxWindow* w = FindWindow(id)) w->SetCursor(wxCursor(wxCURSOR_HAND));
  }
  // The new label texts change widths, so the layout is recomputed. Skip lets the default
  // initialisation run as well.
  Layout();
  event.Skip();
}

void About::OnSinaClick(wxCommandEvent&) { UrlOpener()(product::kFirstSocialPage); }

void About::OnTencentClick(wxCommandEvent&) { UrlOpener()(product::kSecondSocialPage); }

// Close, not a modal end code, is how the OK button dismisses the dialog.
void About::OnCloseClick(wxCommandEvent&) { Close(); }
