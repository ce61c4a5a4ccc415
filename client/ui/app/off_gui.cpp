#include "client/ui/app/off_gui.h"

#include <wx/app.h>
#include <wx/evtloop.h>

#include <atomic>
#include <memory>
#include <thread>

void RunOffGuiThread(const std::function<void()>& work, const std::function<void()>& tick) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
    wxWakeUpIdle();
  });
  // Before the main loop runs there is no active loop: a loop of our own
  // dispatches meanwhile.
  std::unique_ptr<wxGUIEventLoop> own;
  std::unique_ptr<wxEventLoopActivator> activate;
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  if (!loop) {
    own = std::make_unique<wxGUIEventLoop>();
    activate = std::make_unique<wxEventLoopActivator>(own.get());
    loop = own.get();
  }
  while (!done) {
    loop->DispatchTimeout(50);
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
    if (tick && !done) tick();
  }
  worker.join();
}
