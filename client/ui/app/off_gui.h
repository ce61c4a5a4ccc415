// Work that waits on another process (the daemon, the updater) runs on a
// worker thread while the GUI thread goes on handling its events: timers,
// the tray icon, menus and windows stay alive.
#pragma once

#include <functional>

// Runs `work` on a new thread and dispatches the GUI's events until it has
// returned; then returns. Works inside a running event loop (a handler) and
// before the main loop runs (start-up). `work` must not touch windows.
// `tick`, when given, runs on the GUI thread about every 50 ms meanwhile.
void RunOffGuiThread(const std::function<void()>& work, const std::function<void()>& tick = {});
