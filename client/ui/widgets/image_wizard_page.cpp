/*
 * A wizard page whose own paint handler stretches `image` over the whole client area and keeps the
 * result in `bitmap` for labels drawn over it.
 */
#include "client/ui/widgets/image_wizard_page.h"

#include <wx/dcclient.h>

wxIMPLEMENT_DYNAMIC_CLASS(ImageWizardPage, wxWizardPageSimple);

wxBEGIN_EVENT_TABLE(ImageWizardPage, wxWizardPageSimple)
  EVT_PAINT(ImageWizardPage::OnPaint)
  EVT_ERASE_BACKGROUND(ImageWizardPage::OnEraseBackground)
wxEND_EVENT_TABLE()

ImageWizardPage::ImageWizardPage() { SetBackgroundStyle(wxBG_STYLE_PAINT); }

ImageWizardPage::ImageWizardPage(wxWizard* parent) : wxWizardPageSimple(parent) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
}

void ImageWizardPage::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  wxSize size = GetClientSize();
  // Erasing is left to this handler, so the page is cleared even when there is no image to draw.
  dc.Clear();
  if (!image.IsOk() || size.x <= 0 || size.y <= 0) return;
  bitmap = wxBitmap(image.Scale(size.x, size.y, wxIMAGE_QUALITY_HIGH));
  dc.DrawBitmap(bitmap, 0, 0, false);
}
