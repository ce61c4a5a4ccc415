// The look the dialogs share: the wizard page that paints its picture, the
// label drawn over it, and the pictures compiled into the program.
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

namespace dialogs::look {

// A wizard page with a background picture.
class PageBase : public wxWizardPageSimple {
 public:
  void SetPicture(const wxImage& picture) { picture_ = picture; }

 private:
  wxImage picture_;
};

// A label over the page picture.
class PageText : public wxStaticText {
 public:
  PageText(wxWindow* parent, const wxString& label, const wxSize& size)
      : wxStaticText(parent, wxID_STATIC, label, wxDefaultPosition, size) {}
};

// The link wizard's page pictures (0 to 3), 480 x 480.
wxImage PagePicture(int page);
// The sign-in dialog's picture, 150 x 350.
wxBitmap LoginPicture();
// The application's icon.
wxIcon AppIcon();

}  // namespace dialogs::look
