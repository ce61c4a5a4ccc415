// Single and double clicks on the tray icon. The first press starts the
// click timer (the system's double-click time); when it fires, the single
// click acts unless a double click came meanwhile. GTK's tray icon reports
// a real double click as two presses and no double-click event, so a second
// press while the timer runs is the double click; a platform that also
// sends its own double-click event gets one double-click action, not two.
//
//   press         -> Press(): kStartTimer, kDoubleClick or kNothing
//   release       -> Release() true: start the timer (no press started it)
//   double click  -> DoubleClick() true: run the double-click action
//   timer fired   -> TimerFired() true: run the single-click action
#pragma once

class ClickMachine {
 public:
  enum class Action { kNothing, kStartTimer, kDoubleClick };

  Action Press() {
    if (!timerRunning) {
      Start();
      return Action::kStartTimer;
    }
    return DoubleClick() ? Action::kDoubleClick : Action::kNothing;
  }
  bool Release() {
    if (timerRunning) return false;
    Start();
    return true;
  }
  bool DoubleClick() {
    if (doubled) return false;
    doubled = true;
    return true;
  }
  bool TimerFired() {
    timerRunning = false;
    return !doubled;
  }
  bool TimerRunning() const { return timerRunning; }

 private:
  void Start() {
    timerRunning = true;
    doubled = false;
  }

  bool timerRunning = false;
  bool doubled = false;  // a double click acted during this timer's run
};
