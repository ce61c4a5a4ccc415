// Driving windows in GUI tests (on the private desktop of testing/gui.h):
// answering message boxes, clicking buttons, finding controls, and where the
// tray host shows the icons.
#pragma once

#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace mivotest {

// While registered, answers message boxes without showing them and
// remembers each as "title: text". A box without a question is answered
// OK; a Yes/No question with the next of `answers`, else with `question`.
class MessageHook : public wxModalDialogHook {
 public:
  explicit MessageHook(int question = wxID_YES) : question_(question) {}

  std::vector<std::string> messages;
  std::deque<int> answers;  // wxID_YES / wxID_NO for questions, in turn

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog*) override {}

 private:
  int question_;
};

// Counts the ticks of a 100 ms wx timer and keeps the longest gap between
// two: the time the GUI thread was kept from its events.
class Ticker : public wxEvtHandler {
 public:
  using Clock = std::chrono::steady_clock;
  Ticker();
  wxTimer timer;
  int ticks = 0;
  Clock::time_point last;
  Clock::duration longest{};
};

// Sends a button's click as the button would; a test failure when `top`
// has no window `id`.
void Click(wxWindow* top, int id);

// The window `id` inside `top` as a T, or null.
template <class T>
T* Find(wxWindow* top, int id) {
  return dynamic_cast<T*>(top->FindWindow(id));
}

// Where the tray host shows the icon: the middle of its panel, as the
// screen coordinates {x, y} for xdotool; empty when there is no panel.
std::vector<std::string> TrayPoint();
// The middle of the notification service's bubble on the screen; empty
// while none is shown.
std::vector<std::string> NotificationPoint();

}  // namespace mivotest
