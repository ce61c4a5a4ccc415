// The small borderless progress popup beside the tray icon: a version line
// and the status, or while syncing one row per transfer (arrow, name and
// sizes, a thin bar, the percentage), a headline and the speeds.
#pragma once

#include <wx/frame.h>

#include "client/enginelink/commands.h"

class wxFlexGridSizer;
class wxBoxSizer;
class wxPanel;
class wxStaticText;

class InfoWindow : public wxFrame {
 public:
  static constexpr int kId = 10000;  // shared with the link wizard
  static constexpr int kHeadPanel = 10001;
  static constexpr int kRowsPanel = 10002;
  static constexpr int kMessagePanel = 10003;

  InfoWindow() = default;
  InfoWindow(const wxString& title, const wxSize& size);
  bool Create(const wxString& title, const wxSize& size);

  // Each label is set only when its text changes.
  void SetVersionText(const wxString& text);
  void SetMessageText(const wxString& text);
  wxString GetVersionText() const;
  wxString GetMessageText() const;
  void AddTransferRow(const wxString& text, int percentage, bool isDownload);
  void RemoveTransferRows();
  // Rows for the transfers (activity 2: files), the headline and the
  // speed line; fits the popup to its contents.
  void UpdateTransfers(int downloadSpeed, int uploadSpeed, int activity, int remaining, int secondsLeft,
                       const api::se::Tasks& tasks);
  // The number of transfer rows shown.
  int RowCount() const;

  static wxBitmap GetBitmapResource(const wxString& name);

 private:
  void CreateControls();

  wxPanel* headPanel = nullptr;
  wxStaticText* titleLabel = nullptr;
  wxStaticText* messageLabel = nullptr;
  wxPanel* rowsPanel = nullptr;
  wxFlexGridSizer* rowsSizer = nullptr;
  wxBoxSizer* mainSizer = nullptr;

  wxDECLARE_DYNAMIC_CLASS(InfoWindow);
};
