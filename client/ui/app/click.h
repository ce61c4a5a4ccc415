// Single and double clicks on the tray icon. A release starts the click
// timer (the system's double-click time) unless it runs already; when it
// fires, the single click acts unless a double click came meanwhile.
//
//   left up     -> StartTimer() true: start the one-shot timer
//   double click-> DoubleClick(): the pending single click is dropped
//   timer fired -> TimerFired() true: run the single-click action
#pragma once

class ClickMachine {
 public:
  bool StartTimer() {
    if (timerRunning) return false;
    timerRunning = true;
    suppress = false;
    return true;
  }
  void DoubleClick() { suppress = true; }
  bool TimerFired() {
    timerRunning = false;
    if (suppress) return false;
    suppress = true;
    return true;
  }
  bool TimerRunning() const { return timerRunning; }

 private:
  bool timerRunning = false;
  bool suppress = false;
};
