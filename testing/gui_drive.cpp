/*
 * Lets GUI tests act without a person. MessageHook answers message boxes as wx opens them, and
 * Ticker measures the longest time the event loop went without a timer tick. Click sends a button
 * event directly, and TrayPoint and NotificationPoint ask xdotool where on screen to click.
 */
#include "testing/gui_drive.h"

#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include <map>
#include <sstream>

#include "testing/gui.h"

namespace mivotest {

int MessageHook::Enter(wxDialog* dialog) {
  auto* box = dynamic_cast<wxMessageDialog*>(dialog);
  // Returning wxID_NONE lets any other dialog show normally.
  if (!box) return wxID_NONE;
  messages.push_back((box->GetTitle() + ": " + box->GetMessage()).utf8_string());
  // A box without Yes/No is closed with wxID_OK; queued answers serve only questions.
  if (!(box->GetMessageDialogStyle() & wxYES_NO)) return wxID_OK;
  if (answers.empty()) return question_;
  int a = answers.front();
  answers.pop_front();
  return a;
}

Ticker::Ticker() : timer(this) {
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    auto now = Clock::now();
    // The first tick only sets last, so longest counts gaps between real ticks.
    if (ticks > 0) longest = std::max(longest, now - last);
    last = now;
    ++ticks;
  });
  timer.Start(100);
}

void Click(wxWindow* top, int id) {
  wxWindow* button = top->FindWindow(id);
  ASSERT_NE(button, nullptr) << id;
  wxCommandEvent ev(wxEVT_BUTTON, id);
  ev.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(ev);
}

namespace {

// The middle of an X window, as the screen coordinates {x, y} for xdotool.
std::vector<std::string> Middle(const std::string& window) {
  auto geometry = Run({"xdotool", "getwindowgeometry", "--shell", window});
  if (!geometry) return {};
  std::map<std::string, int> v;
  std::stringstream lines(*geometry);
  std::string line;
  while (std::getline(lines, line))
    if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
  // For "X=10, Y=20, WIDTH=100, HEIGHT=50" this gives {"60", "45"}; a missing key counts as 0.
  return {std::to_string(v["X"] + v["WIDTH"] / 2), std::to_string(v["Y"] + v["HEIGHT"] / 2)};
}

}  // namespace

std::vector<std::string> TrayPoint() {
  auto panels = FindWindows("panel");
  if (panels.empty()) return {};
  return Middle(std::to_string(panels[0]));
}

std::vector<std::string> NotificationPoint() {
  auto found = Run({"xdotool", "search", "--onlyvisible", "--class", "notification-daemon"});
  if (!found || found->empty()) return {};
  return Middle(found->substr(0, found->find('\n')));
}

}  // namespace mivotest
