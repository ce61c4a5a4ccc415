/*
 * A progress bar that draws itself: a rectangle outlined in the foreground colour and filled with
 * the background colour, then the done part filled in the foreground colour from the left.
 */
#include "client/ui/widgets/small_gauge.h"

#include <wx/dcclient.h>

wxIMPLEMENT_DYNAMIC_CLASS(SmallGauge, wxControl);

wxBEGIN_EVENT_TABLE(SmallGauge, wxControl)
  EVT_PAINT(SmallGauge::OnPaint)
  EVT_ERASE_BACKGROUND(SmallGauge::OnEraseBackground)
wxEND_EVENT_TABLE()

SmallGauge::SmallGauge(wxWindow* parent, wxWindowID id) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Create(parent, id, wxDefaultPosition, wxSize(-1, 5), wxBORDER_NONE, wxDefaultValidator, "gauge");
  SetInitialSize(wxSize(-1, 5));
}

void SmallGauge::SetValue(int v) {
  // An unchanged value skips the repaint.
  if (v == value) return;
  value = v;
  Refresh();
}

void SmallGauge::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  wxSize size = GetClientSize();
  dc.SetPen(wxPen(GetForegroundColour(), 1, wxPENSTYLE_SOLID));
  dc.SetBrush(wxBrush(GetBackgroundColour()));
  dc.DrawRectangle(0, 0, size.x, size.y);
  int done = FilledWidth(value, size.x, range);
  if (done <= 0) return;
  dc.SetBrush(wxBrush(GetForegroundColour()));
  dc.DrawRectangle(0, 0, done, size.y);
}

int SmallGauge::FilledWidth(int value, int width, int range) {
  if (value <= 0 || width <= 0 || range <= 0) return 0;
  // The product is taken in 64 bits because INT_MAX times a width of 300 would overflow an int;
  // the quotient is truncated and then clipped, so 130 of 100 on a width of 300 gives 300.
  long long done = static_cast<long long>(value) * width / range;
  return done < width ? static_cast<int>(done) : width;
}
