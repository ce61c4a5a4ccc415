/*
 * Draws an owner-drawn menu item for an account: a picture on the left, then the bold name, an
 * email-verified line, a quota line and a quota bar. OnMeasureItem sizes the item from a fixed
 * minimum and widens it to fit the widest text. OnDrawItem paints into the given rectangle, and
 * Render runs both into a 24-bit bitmap. The quota text, colour and fill are static helpers, so
 * measuring and drawing agree. At kWarnPercent or more, the text adds a warning, turns red and
 * raises the minimum width.
 */
#include "client/ui/widgets/account_menu_item.h"

#include <wx/dcmemory.h>
#include <wx/intl.h>
#include <wx/settings.h>

#include <algorithm>

#include "client/ui/widgets/format.h"
#include "client/ui/widgets/resources.h"

namespace {

const wxColour kBlue(0, 73, 147);
const wxColour kWhite(255, 255, 255);
const wxColour kRed(255, 0, 0);
const wxColour kPureBlue(0, 0, 255);
constexpr double kWarnPercent = 80.0;

}  // namespace

AccountMenuItem::AccountMenuItem(const wxString& accountName, bool activated, double spaceQuota,
                                 double usedPercent, wxMenu* menu)
    : wxMenuItem(menu, kId, " "),
      accountName(accountName),
      activated(activated),
      spaceQuota(spaceQuota),
      usedPercent(usedPercent),
      picture(EmbeddedBitmap("account.png")) {}

wxSize AccountMenuItem::Measure(double usedPercent) { return wxSize(usedPercent >= kWarnPercent ? 335 : 250, 70); }

namespace {
// The name's font: Arial where it is installed; fontconfig gives a sans
// face otherwise.
wxFont NameFont() { return wxFont(wxFontInfo(10).Bold().FaceName("Arial")); }
}  // namespace

bool AccountMenuItem::OnMeasureItem(size_t* width, size_t* height) const {
  wxSize size = Measure(usedPercent);
  // The texts start right of the picture and keep the bar's right margin.
  wxMemoryDC dc;
  dc.SetFont(NameFont());
  int text = dc.GetTextExtent(accountName).x;
  dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
  for (const wxString& line : {_("Email verified."), _("Email not verified."), QuotaText(usedPercent, spaceQuota)})
    text = std::max(text, dc.GetTextExtent(line).x);
  // The 60-pixel fallback for a missing picture must match the one in OnDrawItem, or the measured
  // text would not fit where it is drawn.
  const int left = (picture.IsOk() ? picture.GetWidth() : 60) + 10;
  // Example: a 48-pixel picture gives left = 58. A 200-pixel widest text then needs 58 + 200 + 8 =
  // 266, which beats the 250 minimum.
  size.x = std::max(size.x, left + text + 8);
  *width = static_cast<size_t>(size.x);
  *height = static_cast<size_t>(size.y);
  return true;
}

wxString AccountMenuItem::QuotaText(double usedPercent, double spaceQuota) {
  // The warning format is chosen on the unrounded usedPercent, not on the number shown.
  int rounded = ClampToInt(usedPercent + 0.5);
  const wxString format =
      usedPercent < kWarnPercent ? _("%d%% of %s used.") : _("%d%% of %s used. Time to get more space.");
  return wxString::Format(format, rounded, FormatSize(spaceQuota));
}

wxColour AccountMenuItem::QuotaColour(double usedPercent) { return usedPercent < kWarnPercent ? kBlue : kRed; }

int AccountMenuItem::QuotaFill(double usedPercent, int barWidth) {
  // The fill is kept within 0..barWidth. For example, 50% of a 200-pixel bar gives 100, while 120%
  // gives the full 200 and a negative value gives 0.
  if (usedPercent <= 0) return 0;
  if (usedPercent < 100) return static_cast<int>(usedPercent * barWidth / 100);
  return barWidth;
}

bool AccountMenuItem::OnDrawItem(wxDC& dc, const wxRect& rect) const {
  dc.SetPen(wxPen(kBlue, 1, wxPENSTYLE_SOLID));
  dc.SetTextForeground(kBlue);
  dc.SetBrush(wxBrush(kWhite, wxBRUSHSTYLE_SOLID));
  dc.SetBackground(wxBrush(kWhite));
  // The whole DC is painted white before the border is drawn, so nothing from an earlier draw
  // shows through.
  dc.Clear();
  dc.DrawRoundedRectangle(rect, 1);

  if (picture.IsOk()) dc.DrawBitmap(picture, rect.x + 5, rect.y + 5, false);

  wxFont normal = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  wxFont bold = NameFont();
  dc.SetFont(bold);
  int tx = rect.x + (picture.IsOk() ? picture.GetWidth() : 60) + 10;
  dc.DrawText(accountName, tx, rect.y + 2);

  dc.SetFont(normal);
  int ch = dc.GetCharHeight();
  int ty = rect.y + ch + 4;
  wxColour previous = dc.GetTextForeground();
  dc.SetTextForeground(activated ? kPureBlue : kRed);
  dc.DrawText(activated ? _("Email verified.") : _("Email not verified."), tx, ty);
  dc.SetTextForeground(previous);

  ty += ch + 2;
  wxColour colour = QuotaColour(usedPercent);
  dc.SetTextForeground(colour);
  dc.DrawText(QuotaText(usedPercent, spaceQuota), tx, ty);

  ty += ch + 2;
  // The bar runs from the text's left edge to 8 pixels short of the right edge, the same margin
  // OnMeasureItem keeps.
  int barWidth = rect.x + rect.width - tx - 8;
  dc.SetBrush(wxBrush(kWhite, wxBRUSHSTYLE_SOLID));
  dc.SetPen(wxPen(colour, 1, wxPENSTYLE_SOLID));
  dc.DrawRoundedRectangle(tx, ty, barWidth, 6, 1);
  int fill = QuotaFill(usedPercent, barWidth);
  // At 0 fill no inner rectangle is drawn, so the bar shows only its outline.
  if (fill > 0) {
    dc.SetBrush(wxBrush(colour, wxBRUSHSTYLE_SOLID));
    dc.DrawRoundedRectangle(tx, ty, fill, 6, 1);
  }
  return true;
}

wxBitmap AccountMenuItem::Render() const {
  size_t w = 0, h = 0;
  OnMeasureItem(&w, &h);
  wxBitmap bitmap(static_cast<int>(w), static_cast<int>(h), 24);
  wxMemoryDC dc(bitmap);
  OnDrawItem(dc, wxRect(0, 0, static_cast<int>(w), static_cast<int>(h)));
  // The bitmap is released from the memory DC before it is returned, since wxWidgets does not
  // allow a bitmap selected into a DC to be used elsewhere.
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}
