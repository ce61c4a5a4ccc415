/*
 * A self-painted multi-line label: ForEachLine lays out the lines the same way for measuring and
 * for painting, and when the parent is an ImageWizardPage the paint first copies the page's last
 * painted picture under the label.
 */
#include "client/ui/widgets/transparent_static_text.h"

#include <wx/dcclient.h>
#include <wx/tokenzr.h>

#include "client/ui/widgets/image_wizard_page.h"

wxIMPLEMENT_DYNAMIC_CLASS(TransparentStaticText, wxControl);

wxBEGIN_EVENT_TABLE(TransparentStaticText, wxControl)
  EVT_PAINT(TransparentStaticText::OnPaint)
  EVT_ERASE_BACKGROUND(TransparentStaticText::OnEraseBackground)
wxEND_EVENT_TABLE()

namespace {

// Each line's place: an empty line is as high as "A"; a line advances by
// its height plus its descent.
template <class F>
void ForEachLine(const wxString& label, const wxDC& dc, F&& f) {
  int y = 0;
  // Empty tokens are kept, so blank lines and a trailing newline each take a line's height.
  for (const wxString& line : wxStringTokenize(label, "\n", wxTOKEN_RET_EMPTY_ALL)) {
    wxCoord w = 0, h = 0, descent = 0;
    dc.GetTextExtent(line.empty() ? wxString("A") : line, &w, &h, &descent);
    f(line, y, w);
    y += h + descent;
  }
}

}  // namespace

TransparentStaticText::TransparentStaticText(wxWindow* parent, const wxString& label, const wxSize& size,
                                             const wxString& name) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Create(parent, wxID_STATIC, wxDefaultPosition, size, wxBORDER_NONE, wxDefaultValidator, name);
  SetLabel(label);
  SetInitialSize(size);
}

void TransparentStaticText::SetLabel(const wxString& label) {
  wxControl::SetLabel(label);
  // The best size depends on the text, so sizers must recompute it.
  InvalidateBestSize();
  Refresh();
}

wxSize TransparentStaticText::DoGetBestClientSize() const {
  wxClientDC dc(const_cast<TransparentStaticText*>(this));
  dc.SetFont(GetFont());
  int width = 0, height = 0;
  ForEachLine(GetLabel(), dc, [&](const wxString&, int y, int w) {
    width = std::max(width, w);
    height = y;
  });
  wxCoord w = 0, h = 0, descent = 0;
  dc.GetTextExtent("A", &w, &h, &descent);
  return wxSize(width, height + h + descent);
}

void TransparentStaticText::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  if (auto* page = wxDynamicCast(GetParent(), ImageWizardPage)) {
    // A child's position is in its parent's client coordinates, the same space as the page's
    // bitmap.
    wxPoint pos = GetPosition();
    wxSize size = GetClientSize();
    const wxBitmap& under = page->GetPaintedBitmap();
    // Before the page's first paint its bitmap is empty, and only the text is drawn.
    if (size.x > 0 && size.y > 0 && under.IsOk()) {
      wxRect cut = wxRect(pos, size).Intersect(wxRect(0, 0, under.GetWidth(), under.GetHeight()));
      // Drawn where the cut lies under the label: (0, 0) unless the label
      // reaches past the page's top or left edge.
      if (!cut.IsEmpty()) dc.DrawBitmap(under.GetSubBitmap(cut), cut.x - pos.x, cut.y - pos.y, false);
    }
  }
  dc.SetFont(GetFont());
  dc.SetTextForeground(GetForegroundColour());
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  ForEachLine(GetLabel(), dc, [&](const wxString& line, int y, int) { dc.DrawText(line, 0, y); });
}
