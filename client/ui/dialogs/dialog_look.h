// The look the dialogs share: the wizard page that paints its picture, the
// label drawn over it, and the pictures compiled into the program.
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

namespace dialogs::look {

// A wizard page that paints its picture, scaled to the page, under its
// controls.
class PageBase : public wxWizardPageSimple {
 public:
  PageBase();
  void SetPicture(const wxImage& picture) { picture_ = picture; }

 private:
  void OnPaint(wxPaintEvent& event);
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
// The preferences' page pictures (0 general, 1 network, 2 advanced),
// 48 x 48, used where "res" beside the program has none.
wxBitmap PageIcon(int index);
// The application's icon.
wxIcon AppIcon();

}  // namespace dialogs::look
