/*
 * Shows desktop notifications through libnotify functions looked up at run time in the libraries
 * already loaded, falling back to wxNotificationMessage when any is missing or libnotify fails to
 * initialise. Each Show gets a fresh serial; its click handler is kept in a process-wide map under
 * that serial, and the serial is the callback data libnotify hands back to OnAction, which posts
 * the handler to the GUI thread. Release drops the map entry and the native object, so a click on
 * an old message finds no handler.
 */
#include "client/ui/app/notification.h"

#include <dlfcn.h>
#include <wx/app.h>
#include <wx/defs.h>

#include <wx/notifmsg.h>

#include <cstdint>
#include <map>

namespace {

template <class F>
F Find(const char* name) {
  // RTLD_DEFAULT searches the symbols already in the process, so nothing is loaded here; a missing
  // name gives a null pointer.
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

using ActionCallback = void (*)(void* notification, char* action, void* data);

struct Libnotify {
  int (*isInitted)() = Find<int (*)()>("notify_is_initted");
  int (*init)(const char*) = Find<int (*)(const char*)>("notify_init");
  void* (*create)(const char*, const char*, const char*) =
      Find<void* (*)(const char*, const char*, const char*)>("notify_notification_new");
  void (*setTimeout)(void*, int) = Find<void (*)(void*, int)>("notify_notification_set_timeout");
  void (*addAction)(void*, const char*, const char*, ActionCallback, void*, void (*)(void*)) =
      Find<void (*)(void*, const char*, const char*, ActionCallback, void*, void (*)(void*))>(
          "notify_notification_add_action");
  int (*show)(void*, void**) = Find<int (*)(void*, void**)>("notify_notification_show");
  void (*unref)(void*) = Find<void (*)(void*)>("g_object_unref");
  void (*freeError)(void*) = Find<void (*)(void*)>("g_error_free");

  // All eight must resolve; one missing pointer sends every Show to the wx fallback.
  bool Usable() const {
    return isInitted && init && create && setTimeout && addAction && show && unref && freeError;
  }
};

const Libnotify& Lib() {
  // The lookups run once, on first use, and are shared by all Notifications.
  static const Libnotify lib;
  return lib;
}

// The click handlers of the messages shown now, by serial; libnotify's
// callback data is the serial, so a late click on a replaced message finds
// nothing. GUI thread only.
std::map<unsigned, std::function<void()>>& Handlers() {
  static std::map<unsigned, std::function<void()>> handlers;
  return handlers;
}

void OnAction(void*, char*, void* data) {
  auto serial = static_cast<unsigned>(reinterpret_cast<uintptr_t>(data));
  auto found = Handlers().find(serial);
  if (found == Handlers().end()) return;
  // The handler is copied out so it can be run later from CallAfter without holding an iterator
  // into the map.
  std::function<void()> run = found->second;
  // The handler may show a box: not inside libnotify's signal emission.
  if (wxTheApp)
    wxTheApp->CallAfter([serial, run] {
      // The serial is looked up again when the posted call runs: if the Notification was destroyed
      // or showed another message in between, the handler is skipped. Without wxTheApp the click
      // is dropped.
      if (Handlers().count(serial)) run();
    });
}

const char* IconName(int flags) {
  // Only an exact flag value picks an icon; combined or other flags fall to the information icon.
  switch (flags) {
    case wxICON_WARNING: return "dialog-warning";
    case wxICON_ERROR: return "dialog-error";
    default: return "dialog-information";
  }
}

}  // namespace

Notification::Notification() = default;

Notification::~Notification() { Release(); }

void Notification::Release() {
  Handlers().erase(serial_);
  // Unref is reached only when a native object exists, so a fallback or never-shown Notification
  // skips it.
  if (native_) Lib().unref(native_);
  native_ = nullptr;
  fallback_.reset();
}

bool Notification::Show(const wxString& title, const wxString& text, int flags, int seconds,
                        std::function<void()> onClick) {
  // Releasing first removes the previous message's handler before the new serial is taken.
  Release();
  static unsigned nextSerial = 0;
  serial_ = ++nextSerial;
  const Libnotify& lib = Lib();
  // libnotify is initialised only once per process; the app name, or "mivo" without an app, names
  // the sender.
  if (!lib.Usable() || (!lib.isInitted() && !lib.init(wxTheApp ? wxTheApp->GetAppName().utf8_str() : "mivo"))) {
    fallback_ = std::make_unique<wxNotificationMessage>(title, text);
    fallback_->SetFlags(flags);
    // On the fallback path onClick is never stored, so clicks go unreported.
    return fallback_->Show(seconds);
  }
  native_ = lib.create(title.utf8_str(), text.utf8_str(), IconName(flags));
  if (!native_) return false;
  // Seconds become milliseconds, e.g. 5 gives 5000.
  lib.setTimeout(native_, seconds * 1000);
  Handlers()[serial_] = std::move(onClick);
  // The default action has no button of its own; its label is the title.
  lib.addAction(native_, "default", title.utf8_str(), &OnAction,
                reinterpret_cast<void*>(static_cast<uintptr_t>(serial_)), nullptr);
  void* error = nullptr;
  // A zero result means failure; any GError is freed and Release removes the handler just stored.
  if (!lib.show(native_, &error)) {
    if (error) lib.freeError(error);
    Release();
    return false;
  }
  return true;
}
