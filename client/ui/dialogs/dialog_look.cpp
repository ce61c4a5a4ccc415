/*
 * Draws the dialogs' artwork in code and provides small layout helpers. Draw gives each picture a
 * white image and a graphics context to paint on. LoginPicture and PageIcon paint gradients and
 * white shapes, both reusing Cloud. Wrapped and Row handle text wrapping and horizontal rows of
 * controls.
 */
#include "client/ui/dialogs/dialog_look.h"

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/sizer.h>
#include <wx/textwrapper.h>

#include <memory>

namespace dialogs::look {

namespace {

const wxColour kDeep(31, 73, 125);
const wxColour kLight(79, 129, 189);

// A cloud of three circles on a base, its box at (x, y, w, h).
void Cloud(wxGraphicsContext* gc, double x, double y, double w, double h) {
  // Centres and radii are fractions of the box, so the cloud scales with it. In PageIcon's 36 by
  // 24 box, for example, the middle circle has a radius of about 10.1.
  wxGraphicsPath p = gc->CreatePath();
  p.AddCircle(x + w * 0.32, y + h * 0.58, h * 0.30);
  p.AddCircle(x + w * 0.55, y + h * 0.42, h * 0.42);
  p.AddCircle(x + w * 0.76, y + h * 0.62, h * 0.26);
  p.AddRoundedRectangle(x + w * 0.12, y + h * 0.58, w * 0.76, h * 0.30, h * 0.15);
  // The winding rule fills the overlapping circles and the base as one solid shape, with no holes
  // where they overlap.
  gc->FillPath(p, wxWINDING_RULE);
}

// Draws on a white image of the given size.
template <class F>
wxImage Draw(int w, int h, F paint) {
  wxImage img(w, h);
  // A new wxImage starts out black, hence the white fill.
  img.SetRGB(wxRect(0, 0, w, h), 255, 255, 255);
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(img));
  // When no context can be made, the image stays plain white.
  if (gc) paint(gc.get());
  gc.reset();  // the drawing reaches the image when the context ends
  return img;
}

}  // namespace

wxString Wrapped(wxWindow* win, const wxString& text, int width) {
  class Lines : public wxTextWrapper {
   public:
    wxString text;

   protected:
    // OnOutputLine receives each wrapped line and OnNewLine each break between lines, so the
    // result is the text with '\n' at every wrap point.
    void OnOutputLine(const wxString& line) override { text += line; }
    void OnNewLine() override { text += '\n'; }
  } lines;
  lines.Wrap(win, text, width);
  return lines.text;
}

wxBoxSizer* Row(std::initializer_list<wxWindow*> items) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // Each item is centred vertically, keeps a 5-pixel border on all sides and does not stretch.
  for (wxWindow* w : items) row->Add(w, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  return row;
}

wxBitmap LoginPicture() {
  return wxBitmap(Draw(150, 350, [](wxGraphicsContext* gc) {
    gc->SetBrush(gc->CreateLinearGradientBrush(0, 0, 0, 350, kLight, kDeep));
    gc->DrawRectangle(0, 0, 150, 350);
    // An alpha of 230 leaves the cloud slightly translucent over the gradient.
    gc->SetBrush(wxBrush(wxColour(255, 255, 255, 230)));
    Cloud(gc, 10, 120, 130, 80);
  }));
}

wxBitmap PageIcon(int index) {
  return wxBitmap(Draw(48, 48, [index](wxGraphicsContext* gc) {
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(gc->CreateLinearGradientBrush(0, 0, 48, 48, kLight, kDeep));
    gc->DrawRoundedRectangle(2, 2, 44, 44, 9);
    gc->SetBrush(*wxWHITE_BRUSH);
    gc->SetPen(wxPen(*wxWHITE, 3));
    // Any index other than 0 or 1 draws the cloud.
    if (index == 0) {  // a switch row
      gc->StrokeLine(12, 17, 36, 17), gc->StrokeLine(12, 31, 36, 31);
      gc->DrawEllipse(15, 12, 10, 10), gc->DrawEllipse(24, 26, 10, 10);
    } else if (index == 1) {  // two linked nodes
      gc->StrokeLine(16, 32, 32, 16);
      gc->DrawEllipse(9, 25, 14, 14), gc->DrawEllipse(25, 9, 14, 14);
    } else {  // a cloud
      Cloud(gc, 6, 12, 36, 24);
    }
  }));
}

}  // namespace dialogs::look
