// The About dialog: banner, product name with the running version and
// channel, the web site, the legal notice and two buttons that open the
// product's social pages.
#pragma once

#include <wx/bitmap.h>
#include <wx/dialog.h>
#include <wx/icon.h>

#include <functional>

class wxStaticText;

class About : public wxDialog {
  wxDECLARE_DYNAMIC_CLASS(About);
  wxDECLARE_EVENT_TABLE();

 public:
  static constexpr wxWindowID kId = 10021;
  static constexpr wxWindowID kLinkId = 10023;
  static constexpr wxWindowID kOkId = 10024;
  static constexpr wxWindowID kFirstSocialId = 10058;
  static constexpr wxWindowID kSecondSocialId = 10059;
  static constexpr long kStyle =
      wxBORDER_SIMPLE | wxTAB_TRAVERSAL | wxSTAY_ON_TOP | wxCLOSE_BOX | wxSYSTEM_MENU;

  About();
  About(wxWindow* parent, const wxString& title);

  bool Create(wxWindow* parent, wxWindowID id, const wxString& title,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(500, -1),
              long style = kStyle);
  void CreateControls();

  static wxBitmap GetBitmapResource(const wxString& name);
  static wxIcon GetIconResource(const wxString& name);

  // Opens a web address; the social buttons go through it. Tests replace it.
  static std::function<void(const wxString& url)>& UrlOpener();

  void OnInitDialog(wxInitDialogEvent& event);
  void OnSinaClick(wxCommandEvent& event);
  void OnTencentClick(wxCommandEvent& event);
  void OnCloseClick(wxCommandEvent& event);

  wxStaticText* versionLabel;
  wxStaticText* channelLabel;
};
