#include "client/ui/dialogs/dialog_look.h"

#include <wx/dcbuffer.h>
#include <wx/graphics.h>

#include <memory>

namespace dialogs::look {

namespace {

const wxColour kDeep(31, 73, 125);
const wxColour kLight(79, 129, 189);

// A cloud of three circles on a base, its box at (x, y, w, h).
void Cloud(wxGraphicsContext* gc, double x, double y, double w, double h) {
  wxGraphicsPath p = gc->CreatePath();
  p.AddCircle(x + w * 0.32, y + h * 0.58, h * 0.30);
  p.AddCircle(x + w * 0.55, y + h * 0.42, h * 0.42);
  p.AddCircle(x + w * 0.76, y + h * 0.62, h * 0.26);
  p.AddRoundedRectangle(x + w * 0.12, y + h * 0.58, w * 0.76, h * 0.30, h * 0.15);
  gc->FillPath(p, wxWINDING_RULE);
}

// Draws on a white image of the given size.
template <class F>
wxImage Draw(int w, int h, F paint) {
  wxImage img(w, h);
  img.SetRGB(wxRect(0, 0, w, h), 255, 255, 255);
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(img));
  if (gc) paint(gc.get());
  gc.reset();  // the drawing reaches the image when the context ends
  return img;
}

}  // namespace

PageBase::PageBase() {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &PageBase::OnPaint, this);
}

void PageBase::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  wxSize size = GetClientSize();
  if (picture_.IsOk() && size.x > 0 && size.y > 0)
    dc.DrawBitmap(wxBitmap(picture_.Scale(size.x, size.y, wxIMAGE_QUALITY_HIGH)), 0, 0, false);
}

wxImage PagePicture(int page) {
  return Draw(480, 480, [page](wxGraphicsContext* gc) {
    // A band across the top with a cloud, and one dot per page, this
    // page's filled.
    gc->SetBrush(gc->CreateLinearGradientBrush(0, 0, 480, 130, kLight, kDeep));
    gc->DrawRectangle(0, 0, 480, 130);
    gc->SetBrush(wxBrush(wxColour(255, 255, 255, 230)));
    Cloud(gc, 30, 22, 130, 80);
    for (int i = 0; i < 4; ++i) {
      gc->SetPen(wxPen(*wxWHITE, 2));
      gc->SetBrush(i == page ? *wxWHITE_BRUSH : wxBrush(wxColour(255, 255, 255, 60)));
      gc->DrawEllipse(350 + i * 26, 58, 14, 14);
    }
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(gc->CreateLinearGradientBrush(0, 130, 0, 136, wxColour(31, 73, 125, 90), wxColour(255, 255, 255, 0)));
    gc->DrawRectangle(0, 130, 480, 6);
  });
}

wxBitmap LoginPicture() {
  return wxBitmap(Draw(150, 350, [](wxGraphicsContext* gc) {
    gc->SetBrush(gc->CreateLinearGradientBrush(0, 0, 0, 350, kLight, kDeep));
    gc->DrawRectangle(0, 0, 150, 350);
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

wxIcon AppIcon() {
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(Draw(32, 32, [](wxGraphicsContext* gc) {
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(gc->CreateLinearGradientBrush(0, 0, 32, 32, kLight, kDeep));
    gc->DrawRoundedRectangle(0, 0, 32, 32, 6);
    gc->SetBrush(*wxWHITE_BRUSH);
    Cloud(gc, 3, 7, 26, 18);
  })));
  return icon;
}

}  // namespace dialogs::look
