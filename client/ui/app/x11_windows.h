// Top-level windows of every client on the X11 desktop, by title. Under
// Wayland clients cannot see or raise one another's windows: there these
// find nothing.
#pragma once

#include <string>

// Raises the first mapped top-level window titled exactly `title` (UTF-8)
// and asks the window manager to activate it; false when there is none or
// no X display.
bool RaiseWindowByTitle(const std::string& title);
