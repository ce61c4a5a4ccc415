// The real screen of the update flows: the client's message boxes and busy
// notices, the tray icon's balloons.
#pragma once

#include <functional>
#include <memory>

#include "client/ui/update/update_flow.h"

class wxBusyInfo;

namespace update {

// The tray's part is given as two functions so that this module needs no
// tray class: whether the icon is installed, and its balloon.
class WxUpdateUi : public IUpdateUi {
 public:
  WxUpdateUi(std::function<bool()> trayInstalled,
             std::function<void(bool clearReadme, const wxString& title, const wxString& text)>
                 balloon);
  ~WxUpdateUi() override;
  void BeginBusy(const wxString& text) override;
  void EndBusy() override;
  int ShowMessage(const wxString& text, const wxString& title, long style) override;
  bool IsTrayInstalled() override;
  void ShowBalloon(bool clearReadme, const wxString& title, const wxString& text) override;

 private:
  std::function<bool()> trayInstalled_;
  std::function<void(bool, const wxString&, const wxString&)> balloon_;
  std::unique_ptr<wxBusyInfo> busy_;
};

}  // namespace update
