// A thin self-drawn progress bar: the part done in the foreground colour on
// the background colour, nothing else. GTK's gauge is a native bar the
// program cannot paint, so this is a control of its own with the gauge's
// range and value.
#pragma once

#include <wx/control.h>

class SmallGauge : public wxControl {
 public:
  static constexpr wxWindowID kId = 10004;

  SmallGauge() = default;
  // Horizontal, range 100, default width and a height of 5.
  explicit SmallGauge(wxWindow* parent, wxWindowID id = kId);

  int GetRange() const { return range; }
  int GetValue() const { return value; }
  // A value above the range is kept; the bar is then clipped to the control.
  void SetValue(int v);
  bool AcceptsFocus() const override { return false; }
  // The width of the done part: value / range of `width`, clipped to it.
  static int FilledWidth(int value, int width, int range);

 protected:
  wxSize DoGetBestClientSize() const override { return wxSize(100, 5); }

 private:
  void OnPaint(wxPaintEvent& event);
  void OnEraseBackground(wxEraseEvent& event) {}

  int range = 100;
  int value = 0;

  wxDECLARE_DYNAMIC_CLASS(SmallGauge);
  wxDECLARE_EVENT_TABLE();
};
