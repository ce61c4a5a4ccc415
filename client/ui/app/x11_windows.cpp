/*
 * Finds a window of any client on the X11 display by its exact title and brings it forward.
 * RaiseWindowByTitle opens its own display connection and walks the candidate windows from
 * TopLevels. It keeps the first one that both Viewable and Title accept, and hands that window to
 * Activate. The connection is flushed and closed before returning, so no X state outlives a call.
 */
#include "client/ui/app/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Prefers the UTF-8 _NET_WM_NAME property, read up to 1024 32-bit units. It falls back to the
// older name through XFetchName when that property is absent or is not UTF8_STRING. A window with
// no title yields an empty string.
std::string Title(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data && type == utf8) {
    title.assign(reinterpret_cast<char*>(data), count);
  } else {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  // data may be set even when the property type did not match, so it is freed on both paths.
  if (data) XFree(data);
  return title;
}

bool Viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The window manager's list of clients, else (no window manager) the root's
// children and their children (a reparenting manager's frames).
std::vector<Window> TopLevels(Display* d) {
  std::vector<Window> out;
  Window root = DefaultRootWindow(d);
  // Passing True for only_if_exists gives None when no client has created the list, which skips
  // straight to the tree walk.
  Atom list = XInternAtom(d, "_NET_CLIENT_LIST", True);
  if (list != None) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data && type == XA_WINDOW && format == 32) {
      auto* ids = reinterpret_cast<Window*>(data);
      out.assign(ids, ids + count);
    }
    if (data) XFree(data);
    // An empty or unreadable list also falls through to the tree walk.
    if (!out.empty()) return out;
  }
  Window r, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &n)) return out;
  // Only two levels are collected: the root's children and each of their direct children, so a
  // window nested deeper is not found.
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(children[i]);
    Window *inner = nullptr, r2, p2;
    unsigned int m = 0;
    if (XQueryTree(d, children[i], &r2, &p2, &inner, &m)) {
      out.insert(out.end(), inner, inner + m);
      if (inner) XFree(inner);
    }
  }
  if (children) XFree(children);
  return out;
}

void Activate(Display* d, Window w) {
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = active;
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager-like source: honoured without a user time
  e.xclient.data.l[1] = CurrentTime;
  Window root = DefaultRootWindow(d);
  // The request goes to the root with these masks so that a window manager listening for
  // substructure redirects there receives it; XRaiseWindow also raises the window directly.
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XRaiseWindow(d, w);
}

}  // namespace

bool RaiseWindowByTitle(const std::string& title) {
  const char* name = std::getenv("DISPLAY");
  // Without DISPLAY there is no X server to connect to, so it answers false before trying.
  if (!name || !*name) return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool found = false;
  for (Window w : TopLevels(d)) {
    if (Viewable(d, w) && Title(d, w) == title) {
      Activate(d, w);
      found = true;
      break;
    }
  }
  // Sends the queued activation and raise requests before the connection closes.
  XFlush(d);
  XCloseDisplay(d);
  return found;
}
