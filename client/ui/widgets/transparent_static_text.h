// A label that paints itself: over an ImageWizardPage it first draws the
// part of the page's picture under it, then its lines in its font and
// foreground colour. Over any other parent it draws only the text.
//
// GTK's static text is a native label the program cannot paint, so this is
// a self-drawn control that keeps its label like a static text does.
#pragma once

#include <wx/control.h>

class TransparentStaticText : public wxControl {
 public:
  TransparentStaticText() = default;
  // Id wxID_STATIC, default position, no style.
  TransparentStaticText(wxWindow* parent, const wxString& label, const wxSize& size = wxDefaultSize,
                        const wxString& name = "staticText");

  bool AcceptsFocus() const override { return false; }
  void SetLabel(const wxString& label) override;

 protected:
  wxSize DoGetBestClientSize() const override;

 private:
  void OnPaint(wxPaintEvent& event);
  void OnEraseBackground(wxEraseEvent& event) {}

  wxDECLARE_DYNAMIC_CLASS(TransparentStaticText);
  wxDECLARE_EVENT_TABLE();
};
