// A wizard page that paints a background picture over its whole client
// area, scaled to the page at every paint. Derived pages assign image.
#pragma once

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/wizard.h>

class ImageWizardPage : public wxWizardPageSimple {
 public:
  // A page linked to no previous and no next page; Create (of the base)
  // attaches it to its wizard.
  ImageWizardPage();
  explicit ImageWizardPage(wxWizard* parent);

  // The background as last painted, scaled to the client size; empty
  // before the first paint. TransparentStaticText draws from it.
  const wxBitmap& GetPaintedBitmap() const { return bitmap; }

 protected:
  wxImage image;
  wxBitmap bitmap;

 private:
  void OnPaint(wxPaintEvent& event);
  void OnEraseBackground(wxEraseEvent& event) {}

  wxDECLARE_DYNAMIC_CLASS(ImageWizardPage);
  wxDECLARE_EVENT_TABLE();
};
