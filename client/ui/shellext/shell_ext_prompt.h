// The offer to install the overlay-icon shell extension, shown at start-up:
// the five overlay pictures with their meanings, Yes or No, and a box to
// stop asking. The caller reads the modal result (wxYES, wxNO, or wxID_CANCEL
// when closed by the close box) and doNotPrompt.
#pragma once

#include <wx/bitmap.h>
#include <wx/dialog.h>
#include <wx/icon.h>

class wxCheckBox;

// The PNG picture `relative` under `folder`; the empty bitmap, with nothing
// logged or shown, when it is missing or unreadable.
wxBitmap LoadProgramPicture(const wxString& folder, const wxString& relative);

class ShellExtPrompt : public wxDialog {
  wxDECLARE_DYNAMIC_CLASS(ShellExtPrompt);
  wxDECLARE_EVENT_TABLE();

 public:
  static constexpr wxWindowID kId = 10025;
  static constexpr wxWindowID kDoNotPromptId = 10026;
  static constexpr long kStyle = wxCAPTION | wxTAB_TRAVERSAL | wxCLOSE_BOX | wxSYSTEM_MENU;

  ShellExtPrompt();

  bool Create(wxWindow* parent, wxWindowID id, const wxString& title,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300),
              long style = kStyle);
  void CreateControls();

  // The five sample pictures, read from the "res" folder beside the program;
  // a missing file gives the empty bitmap.
  static wxBitmap GetBitmapResource(const wxString& name);
  static wxIcon GetIconResource(const wxString& name);

  void OnYesClick(wxCommandEvent& event);
  void OnNoClick(wxCommandEvent& event);

  wxCheckBox* doNotPromptBox;
  bool doNotPrompt;
};
