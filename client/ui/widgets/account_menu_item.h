// The first line of the tray menu: the account's picture and name, whether
// its e-mail is verified, and the quota in use as a text and a bar.
//
// GTK menus have no owner-drawn items: the item is drawn into a bitmap of
// its measured size (OnMeasureItem, OnDrawItem, Render) that the menu shows
// in place of the label. The item carries no wx picture of its own: the
// menu would size its column of small pictures to it.
#pragma once

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/menuitem.h>

class wxDC;

class AccountMenuItem : public wxMenuItem {
 public:
  static constexpr int kId = 10027;

  AccountMenuItem(const wxString& accountName, bool activated, double spaceQuota, double usedPercent,
                  wxMenu* menu = nullptr);

  // 70 high; as wide as its longest text needs, and at least 335 when 80 %
  // or more of the quota is used, else 250 (Measure).
  bool OnMeasureItem(size_t* width, size_t* height) const;
  static wxSize Measure(double usedPercent);
  bool OnDrawItem(wxDC& dc, const wxRect& rect) const;
  // The item drawn at its measured size.
  wxBitmap Render() const;

  // The quota line ("80% of 5.0GB used.") and its colour: blue below 80 %,
  // red with "Time to get more space." from 80 % on.
  static wxString QuotaText(double usedPercent, double spaceQuota);
  static wxColour QuotaColour(double usedPercent);
  // The filled part of a quota bar barWidth wide: none at 0 % or less,
  // all of it at 100 % or more.
  static int QuotaFill(double usedPercent, int barWidth);

 private:
  wxString accountName;
  bool activated;
  double spaceQuota;
  double usedPercent;
  wxBitmap picture;
};
