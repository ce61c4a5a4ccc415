/*
 * Checks custom widgets by their pixels on a real screen: text over a wizard page's picture, a
 * small gauge's fill, and the account item's quota bar and width. Each test builds its window,
 * waits until it is shown on screen, takes a screenshot and compares chosen pixels, within a
 * tolerance when they come from the screen. ScreenPixel maps a window's client point to the screen
 * picture, and Near compares colours per channel. The account tests also check the rendered bitmap
 * directly against sizes and fills the item itself reports.
 */
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/settings.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/wizard.h>

#include "client/ui/widgets/account_menu_item.h"
#include "client/ui/widgets/image_wizard_page.h"
#include "client/ui/widgets/resources.h"
#include "client/ui/widgets/small_gauge.h"
#include "client/ui/widgets/transparent_static_text.h"
#include "testing/gui.h"

namespace {

using mivotest::PumpUntil;

}  // namespace

// Colours print as "RGB(r, g, b)" in failures.
void PrintTo(const wxColour& c, std::ostream* os) { *os << c.GetAsString(wxC2S_CSS_SYNTAX).ToStdString(); }

namespace {

// The gauge's panel sets this as its foreground colour, and the filled part of the gauge is
// expected in it.
const wxColour kDarkBlue(0, 77, 153);

// A pixel of the screen picture at a window's client point.
wxColour ScreenPixel(const wxImage& shot, wxWindow* w, wxPoint at) {
  // The screenshot covers the whole screen, so the client point becomes screen coordinates before
  // indexing the picture.
  wxPoint p = w->ClientToScreen(at);
  return wxColour(shot.GetRed(p.x, p.y), shot.GetGreen(p.x, p.y), shot.GetBlue(p.x, p.y));
}

// Each channel may differ by at most 7: (0,77,153) and (7,70,160) match, (0,85,153) does not.
bool Near(const wxColour& a, const wxColour& b) {
  return std::abs(a.Red() - b.Red()) < 8 && std::abs(a.Green() - b.Green()) < 8 && std::abs(a.Blue() - b.Blue()) < 8;
}

// Gives the page its embedded picture through the inherited `image`.
class PicturePage : public ImageWizardPage {
 public:
  explicit PicturePage(wxWizard* w) : ImageWizardPage(w) { image = EmbeddedImage("wizard_welcome.png"); }
};

TEST(WidgetsGui, LabelsOverAWizardPageShowThePicture) {
  auto* wizard = new wxWizard(nullptr, wxID_ANY, "Widgets");
  auto* page = new PicturePage(wizard);
  page->SetMinSize(wxSize(480, 360));
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* label = new TransparentStaticText(page, "Welcome\n\nto the folder that follows you");
  label->SetForegroundColour(wxColour(31, 73, 125));
  sizer->Add(label, 0, wxALL, 20);
  page->SetSizer(sizer);
  wizard->GetPageAreaSizer()->Add(page);

  bool checked = false;
  // Runs once RunWizard's modal loop is going; a failed ASSERT leaves the lambda early, so
  // `checked` stays false and the last check fails.
  wizard->CallAfter([&] {
    ASSERT_TRUE(PumpUntil([&] { return page->IsShownOnScreen() && page->GetPaintedBitmap().IsOk(); }));
    EXPECT_EQ(page->GetPaintedBitmap().GetSize(), page->GetClientSize());
    // An empty middle line keeps its place: three lines high.
    EXPECT_GE(label->GetSize().y, 3 * label->GetCharHeight());
    std::string shot = mivotest::Screenshot(mivotest::ShotName());
    ASSERT_FALSE(shot.empty());
    wxImage screen(shot);
    ASSERT_TRUE(screen.IsOk());
    // The empty middle line shows the page's picture under the label.
    wxImage under = page->GetPaintedBitmap().ConvertToImage();
    // Three pixels inside the label's right edge at half its height: on the empty middle line,
    // where no text is drawn.
    wxPoint spot(label->GetSize().x - 3, label->GetSize().y / 2);
    // The label's position is in page coordinates, so adding it gives the same spot in the page's
    // painted bitmap.
    wxPoint inPage = label->GetPosition() + spot;
    wxColour want(under.GetRed(inPage.x, inPage.y), under.GetGreen(inPage.x, inPage.y), under.GetBlue(inPage.x, inPage.y));
    EXPECT_TRUE(Near(ScreenPixel(screen, label, spot), want)) << ScreenPixel(screen, label, spot).GetAsString().ToStdString()
                                                              << " vs " << want.GetAsString().ToStdString();
    checked = true;
    wizard->EndModal(wxID_CANCEL);
  });
  // Blocks until the lambda calls EndModal.
  wizard->RunWizard(page);
  wizard->Destroy();
  EXPECT_TRUE(checked);
}

TEST(WidgetsGui, SmallGaugeFillsItsShare) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "gauge", wxPoint(40, 60), wxSize(260, 80));
  auto* panel = new wxPanel(frame);
  panel->SetBackgroundColour(*wxWHITE);
  panel->SetForegroundColour(kDarkBlue);
  auto* gauge = new SmallGauge(panel);
  // 200 pixels wide, so the sampled points x=50 and x=150 sit at a quarter and three quarters of
  // the gauge.
  gauge->SetSize(20, 20, 200, 5);
  frame->Show();
  ASSERT_TRUE(PumpUntil([&] { return gauge->IsShownOnScreen(); }));
  EXPECT_EQ(gauge->GetSize().y, 5);

  struct Case {
    int value;
    bool doneAt25, doneAt75;
  } cases[] = {{0, false, false}, {50, true, false}, {130, true, true}};
  for (const auto& c : cases) {
    gauge->SetValue(c.value);
    // Forces the repaint before the screenshot, which otherwise could show the previous value.
    gauge->Update();
    wxImage screen(mivotest::Screenshot(mivotest::ShotName(std::to_string(c.value))));
    ASSERT_TRUE(screen.IsOk());
    EXPECT_EQ(Near(ScreenPixel(screen, gauge, {50, 2}), kDarkBlue), c.doneAt25) << c.value;
    EXPECT_EQ(Near(ScreenPixel(screen, gauge, {150, 2}), kDarkBlue), c.doneAt75) << c.value;
  }
  frame->Destroy();
}

TEST(WidgetsGui, AccountItemDrawsQuotaBar) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "account", wxPoint(40, 60), wxSize(360, 260));
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  struct Case {
    double percent;
    wxColour colour;
  } cases[] = {{0, wxColour(0, 73, 147)}, {79.6, wxColour(0, 73, 147)}, {130, wxColour(255, 0, 0)}};
  for (const auto& c : cases) {
    AccountMenuItem item("demo", c.percent < 50, 5368709120.0, c.percent);
    wxBitmap bitmap = item.Render();
    ASSERT_GE(bitmap.GetWidth(), AccountMenuItem::Measure(c.percent).x);
    ASSERT_EQ(bitmap.GetHeight(), AccountMenuItem::Measure(c.percent).y);
    sizer->Add(new wxStaticBitmap(frame, wxID_ANY, bitmap), 0, wxALL, 4);

    // The bar lies three lines of the normal font below the item's top.
    wxImage image = bitmap.ConvertToImage();
    // The bar starts at x=70 and stops 8 pixels short of the right edge: a bitmap 335 wide gives
    // barWidth 257.
    int tx = 70, barWidth = bitmap.GetWidth() - tx - 8;
    int fill = AccountMenuItem::QuotaFill(c.percent, barWidth);
    wxMemoryDC dc(bitmap);
    dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    int ch = dc.GetCharHeight();
    dc.SelectObject(wxNullBitmap);
    // The bar's top edge; its middle row is checked 3 pixels lower.
    int barY = 3 * ch + 8;
    EXPECT_EQ(wxColour(image.GetRed(tx + barWidth / 2, barY), image.GetGreen(tx + barWidth / 2, barY),
                       image.GetBlue(tx + barWidth / 2, barY)),
              c.colour)
        << "the bar's top edge, " << c.percent;
    int mid = barY + 3;
    auto at = [&](int x) { return wxColour(image.GetRed(x, mid), image.GetGreen(x, mid), image.GetBlue(x, mid)); };
    // The filled side is checked only when at least 5 pixels are filled, so the sample 3 pixels
    // inside stays within the fill.
    if (fill > 4) {
      EXPECT_EQ(at(tx + fill - 3), c.colour) << c.percent;
    }
    // The empty side is checked 3 pixels past the fill's end, with a fill below zero counted as
    // none.
    if (fill < barWidth - 4) {
      EXPECT_EQ(at(tx + std::max(fill, 0) + 3), *wxWHITE) << c.percent;
    }
  }
  // The frame takes the widest bitmap's width.
  frame->SetSizerAndFit(sizer);  // each line at its own width
  frame->Show();
  ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
  EXPECT_FALSE(mivotest::Screenshot(mivotest::ShotName()).empty());
  frame->Destroy();
}

// The line is as wide as its longest text needs (250 or 335 the least): a
// long name and the over-quota text are shown whole.
TEST(WidgetsGui, AccountItemHoldsItsWholeText) {
  const wxString longName = "ann.marie.longname-of-the-family@example.org";
  struct Case {
    wxString name;
    double percent;
  } cases[] = {{"demo", 0}, {"demo", 130}, {longName, 10}, {longName, 130}};
  for (const auto& c : cases) {
    AccountMenuItem item(c.name, false, 5368709120.0, c.percent);
    wxBitmap bitmap = item.Render();
    wxMemoryDC dc;
    // The name is measured in bold 10-point Arial and the quota text in the default GUI font.
    dc.SetFont(wxFont(wxFontInfo(10).Bold().FaceName("Arial")));
    int nameWidth = dc.GetTextExtent(c.name).x;
    dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    int quotaWidth = dc.GetTextExtent(AccountMenuItem::QuotaText(c.percent, 5368709120.0)).x;
    const int tx = 70;  // the picture, 60 wide, and its margins
    // The bitmap must hold the text's start plus the wider of the two texts.
    EXPECT_GE(bitmap.GetWidth(), tx + std::max(nameWidth, quotaWidth)) << c.name << " " << c.percent;
    EXPECT_GE(bitmap.GetWidth(), AccountMenuItem::Measure(c.percent).x);
  }
}

}  // namespace
