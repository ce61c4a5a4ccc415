// GUI test harness: every GUI test binary runs on a private desktop of its
// own, made by its main (link mivo_testing_gui_main in place of gtest's):
//
//   - a session bus: the binary starts itself again under dbus-run-session;
//   - Xvfb on a free display (DISPLAY is set for the test and its children);
//   - a notification service (notification-daemon) and a tray host (trayer);
//   - wxWidgets initialised with a plain wxApp and an active event loop, so
//     tests create windows, pump events and drive them with
//     wxUIActionSimulator or xdotool.
//
// Every wait has a deadline; nothing waits by a fixed sleep.
//
//   TEST(Widgets, ShowsALabel) {
//     auto* frame = new wxFrame(nullptr, wxID_ANY, "x");
//     frame->Show();
//     ASSERT_TRUE(mivotest::PumpUntil([&] { return frame->IsShownOnScreen(); }));
//     mivotest::Screenshot(mivotest::ShotName());   // build/gui-shots/Widgets.ShowsALabel.png
//   }
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mivotest {

using namespace std::chrono_literals;

// Runs wx's event loop until cond() holds or the deadline passes.
bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 10s);
// Runs wx's event loop until no event is pending (paints included).
void Settle();

// "<Suite>.<Test>" of the running test, with "-suffix" when given.
std::string ShotName(const std::string& suffix = "");
// Saves the whole screen as build/gui-shots/<name>.png; the path, or ""
// when the picture could not be taken.
std::string Screenshot(const std::string& name);

// Runs a program (argv[0] looked up in PATH) and returns its standard
// output, or nullopt when it cannot start, fails or passes the deadline.
std::optional<std::string> Run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline = 10s);
// Windows whose title matches the regular expression `title` (xdotool's
// search), as X window ids; `visibleOnly` limits them to mapped ones.
std::vector<unsigned long> FindWindows(const std::string& title, bool visibleOnly = true);

// The notifications sent to the session's notification service, as seen
// by dbus-monitor from Start on.
class NotificationWatch {
 public:
  NotificationWatch();
  ~NotificationWatch();
  NotificationWatch(const NotificationWatch&) = delete;
  NotificationWatch& operator=(const NotificationWatch&) = delete;

  // Starts watching; false when the monitor does not come up.
  bool Start();
  // Waits until a notification whose text holds `text` has been sent.
  bool WaitFor(const std::string& text, std::chrono::milliseconds deadline = 10s);
  std::string Seen() const;

 private:
  std::string file_;
  int pid_ = -1;
};

// A child process in the desktop's environment, output to files under
// the test's log folder; killed (SIGTERM) and reaped by the destructor.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // extraEnv entries are "NAME=value". False when it cannot start.
  bool Start(const std::vector<std::string>& argv, const std::string& logName,
             const std::vector<std::string>& extraEnv = {});
  bool Running();
  // Waits for the exit (or takes the one Running saw): its exit status, or
  // nullopt after the deadline or when a signal ended it.
  std::optional<int> Wait(std::chrono::milliseconds deadline = 10s);
  void Stop();
  int Pid() const { return pid_; }
  std::string Output() const;  // standard output and error so far

 private:
  void Reaped(int status);

  int pid_ = -1;
  std::string log_;
  bool reaped_ = false;
  std::optional<int> exit_;
};

// The folder where children's output goes (one per test binary run).
const std::string& LogDir();

}  // namespace mivotest

namespace mivotest::desktop {
// Used by the GUI tests' main: makes the private desktop (Xvfb, tray host,
// notification service) and sets DISPLAY; Stop ends it.
bool Start();
void Stop();
}  // namespace mivotest::desktop
