/*
 * Shows the update flows' screen through wxWidgets. A busy notice is a wxBusyInfo held in busy_:
 * BeginBusy replaces it and EndBusy drops it. Messages go to msgbox::Show, and tray questions and
 * balloons go to the two functions given at construction.
 */
#include "client/ui/update/update_ui.h"

#include <wx/busyinfo.h>

#include "client/ui/widgets/dialog.h"

namespace update {

WxUpdateUi::WxUpdateUi(
    std::function<bool()> trayInstalled,
    std::function<void(bool, const wxString&, const wxString&)> balloon)
    : trayInstalled_(std::move(trayInstalled)), balloon_(std::move(balloon)) {}

WxUpdateUi::~WxUpdateUi() = default;

void WxUpdateUi::BeginBusy(const wxString& text) {
  // The old notice is destroyed first; otherwise make_unique would build the new one while the old
  // one still stands.
  busy_.reset();
  busy_ = std::make_unique<wxBusyInfo>(text);
}

void WxUpdateUi::EndBusy() { busy_.reset(); }

int WxUpdateUi::ShowMessage(const wxString& text, const wxString& title, long style) {
  return msgbox::Show(text, title, style);
}

// An empty function counts as no tray icon, just as an empty balloon function makes ShowBalloon do
// nothing.
bool WxUpdateUi::IsTrayInstalled() { return trayInstalled_ && trayInstalled_(); }

void WxUpdateUi::ShowBalloon(bool clearReadme, const wxString& title, const wxString& text) {
  if (balloon_) balloon_(clearReadme, title, text);
}

}  // namespace update
