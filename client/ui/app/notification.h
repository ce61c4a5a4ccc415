// A desktop notification whose click is reported. wx 3.2's GTK notifications
// send their actions as numbered buttons and never the "default" action,
// which the notification service invokes when the notification itself is
// clicked; this one carries the default action, through the libnotify that
// wx has loaded (found by name). Where libnotify cannot be found it falls
// back to wx's notification, whose click is not reported.
//
// GUI thread only. The click handler runs on the GUI thread; it is never
// called after the Notification is destroyed or shows another message.
#pragma once

#include <wx/string.h>

#include <functional>
#include <memory>

class wxNotificationMessage;

class Notification {
 public:
  Notification();
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Shows title and text for `seconds`, with wx's icon flags
  // (wxICON_INFORMATION, wxICON_WARNING or wxICON_ERROR); `onClick` runs
  // when the user clicks it. False when it could not be shown.
  bool Show(const wxString& title, const wxString& text, int flags, int seconds, std::function<void()> onClick);

 private:
  void Release();

  void* native_ = nullptr;  // the libnotify notification, owned
  unsigned serial_ = 0;     // names the shown message to the click callback
  std::unique_ptr<wxNotificationMessage> fallback_;
};
