/*
 * Builds the progress popup and refills it on each progress update. UpdateTransfers clears the
 * transfer grid and adds one row per task in progress. It then writes the headline into the title
 * label and the speeds into the message label, and fits the frame to the new contents. Labels keep
 * their text until the next update, and the rows are rebuilt from scratch each time.
 */
#include "client/ui/app/info_window.h"

#include <wx/intl.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "client/ui/app/info_text.h"
#include "client/ui/widgets/resources.h"
#include "client/ui/widgets/small_gauge.h"

wxIMPLEMENT_DYNAMIC_CLASS(InfoWindow, wxFrame);

InfoWindow::InfoWindow(const wxString& title, const wxSize& size) { Create(title, size); }

bool InfoWindow::Create(const wxString& title, const wxSize& size) {
  // No parent, a thin border, kept above other windows and left out of the taskbar; kId is the id
  // the link wizard also uses.
  if (!wxFrame::Create(nullptr, kId, title, wxDefaultPosition, size,
                       wxBORDER_SIMPLE | wxSTAY_ON_TOP | wxFRAME_NO_TASKBAR, "frame"))
    return false;
  SetBackgroundColour(*wxWHITE);
  CreateControls();
  return true;
}

void InfoWindow::CreateControls() {
  mainSizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(mainSizer);

  headPanel = new wxPanel(this, kHeadPanel, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
  headPanel->SetForegroundColour(*wxWHITE);
  headPanel->SetBackgroundColour(wxColour(51, 153, 255));
  mainSizer->Add(headPanel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 1);
  auto* headSizer = new wxBoxSizer(wxHORIZONTAL);
  headPanel->SetSizer(headSizer);
  titleLabel = new wxStaticText(headPanel, wxID_STATIC, _("Mivo"));
  titleLabel->SetFont(GetFont().Bold());
  headSizer->Add(titleLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);

  rowsPanel = new wxPanel(this, kRowsPanel, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
  rowsPanel->SetForegroundColour(wxColour(0, 77, 153));
  rowsPanel->SetBackgroundColour(*wxWHITE);
  mainSizer->Add(rowsPanel, 0, wxLEFT | wxRIGHT | wxTOP, 1);
  // Three columns: the arrow, then the name and bar, then the percentage.
  rowsSizer = new wxFlexGridSizer(3, 0, 0);
  rowsPanel->SetSizer(rowsSizer);

  auto* messagePanel =
      new wxPanel(this, kMessagePanel, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
  messagePanel->SetForegroundColour(wxColour(0, 77, 153));
  messagePanel->SetBackgroundColour(wxColour(237, 242, 249));
  mainSizer->Add(messagePanel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 0);
  auto* messageSizer = new wxBoxSizer(wxHORIZONTAL);
  messagePanel->SetSizer(messageSizer);
  messageLabel = new wxStaticText(messagePanel, wxID_STATIC, wxString());
  messageLabel->SetFont(GetFont().Bold());
  messageSizer->Add(messageLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
}

// Maps the old .xpm names to embedded PNGs; any other name gives wxNullBitmap.
wxBitmap InfoWindow::GetBitmapResource(const wxString& name) {
  if (name == "res/tip.xpm") return EmbeddedBitmap("tip.png");
  if (name == "res/down.xpm") return EmbeddedBitmap("down.png");
  if (name == "res/up.xpm") return EmbeddedBitmap("up.png");
  return wxNullBitmap;
}

void InfoWindow::SetVersionText(const wxString& text) {
  if (titleLabel->GetLabel() != text) titleLabel->SetLabel(text);
}

void InfoWindow::SetMessageText(const wxString& text) {
  if (messageLabel->GetLabel() != text) messageLabel->SetLabel(text);
}

wxString InfoWindow::GetVersionText() const { return titleLabel->GetLabel(); }
wxString InfoWindow::GetMessageText() const { return messageLabel->GetLabel(); }

// Adds exactly three cells in column order, so each call fills one grid row.
void InfoWindow::AddTransferRow(const wxString& text, int percentage, bool isDownload) {
  auto* arrow = new wxStaticBitmap(rowsPanel, wxID_STATIC,
                                   GetBitmapResource(isDownload ? "res/down.xpm" : "res/up.xpm"),
                                   wxDefaultPosition, wxSize(16, 16));
  rowsSizer->Add(arrow, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 3);

  auto* middle = new wxBoxSizer(wxVERTICAL);
  auto* label = new wxStaticText(rowsPanel, wxID_STATIC, text, wxDefaultPosition, wxSize(290, -1));
  label->Wrap(300);
  middle->Add(label, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 3);
  auto* gauge = new SmallGauge(rowsPanel);
  gauge->SetValue(0);
  gauge->SetValue(percentage);
  middle->Add(gauge, 0, wxEXPAND | wxALL, 3);
  rowsSizer->Add(middle, 0, wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL | wxALL, 3);

  // "%2d%%" pads to two digits, so 5 shows as " 5%".
  auto* percent = new wxStaticText(rowsPanel, wxID_STATIC, wxString::Format("%2d%%", percentage),
                                   wxDefaultPosition, wxSize(30, -1), wxALIGN_RIGHT);
  rowsSizer->Add(percent, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 3);
}

// Clear(true) also destroys the row windows, not just their sizer items.
void InfoWindow::RemoveTransferRows() { rowsSizer->Clear(true); }

int InfoWindow::RowCount() const {
  int windows = 0;
  for (auto* item : rowsSizer->GetChildren())
    if (item->IsWindow()) ++windows;
  // Each row has two direct windows and one nested sizer, so 3 rows give 6 windows and 3; the
  // spacer added for an empty list is no window and counts 0.
  return windows / 2;  // the arrow and the percentage of each row
}

void InfoWindow::UpdateTransfers(int downloadSpeed, int uploadSpeed, int activity, int remaining, int secondsLeft,
                                 const api::se::Tasks& tasks) {
  // Rows are never updated in place; each call rebuilds them from tasks.Doing.
  RemoveTransferRows();
  if (activity == kActivityFiles) {
    for (const auto& t : tasks.Doing)
      AddTransferRow(TransferRowText(t.Path, t.Transferred, t.Fsize), TransferPercent(t.Transferred, t.Fsize),
                     t.Type == api::se::kTypeDownload);
    // An empty list keeps the popup's width.
    if (tasks.Doing.empty()) rowsSizer->Add(360, 0);
  }
  SetVersionText(Headline(activity, remaining, tasks.TodoCount));
  SetMessageText(SpeedLine(activity, downloadSpeed, uploadSpeed, secondsLeft));
  // Fit resizes the frame to the sizer's minimum, since rows come and go; Layout then places the
  // children.
  mainSizer->Fit(this);
  Layout();
}
