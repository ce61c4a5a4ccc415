#include "client/ui/app/main_frame.h"

#include <wx/app.h>
#include <wx/intl.h>

#include <chrono>
#include <thread>

#include "client/enginelink/syncengine.h"
#include "client/ui/app/context.h"
#include "client/ui/app/off_gui.h"
#include "client/ui/app/tray_icon.h"
#include "client/ui/update/update_flow.h"
#include "client/ui/update/version.h"

wxBEGIN_EVENT_TABLE(MivoMain, wxFrame)
  EVT_CLOSE(MivoMain::OnCloseWindow)
  EVT_WINDOW_CREATE(MivoMain::OnWindowCreate)
wxEND_EVENT_TABLE()

namespace {

// Waits in 100 ms steps while `busy` holds, at most `steps` times (0: no
// limit). On a worker: the GUI goes on meanwhile.
template <class F>
void WaitWhile(F busy, int steps) {
  RunOffGuiThread([&] {
    for (int i = 0; (steps == 0 || i < steps) && busy(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
}

}  // namespace

MivoMain::MivoMain(ClientContext& context, const wxString& title, const wxSize& size) : context(context) {
  Create(title, size);
}

MivoMain::~MivoMain() {
  if (context.mainFrame == this) context.mainFrame = nullptr;
  context.engine.SetStateEventSink(nullptr);
  delete trayIcon;
}

bool MivoMain::Create(const wxString& title, const wxSize& size) {
  wxFrame::Create(nullptr, wxID_ANY, title, wxDefaultPosition, size,
                  wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU | wxRESIZE_BORDER, "frame");
  Centre(wxBOTH);
  Bind(ENGINE_STATE_EVENT, &MivoMain::OnEngineEvent, this);
  context.mainFrame = this;
  trayIcon = new MivoTrayIcon(context);
  trayIcon->Init(this);
  return true;
}

bool MivoMain::OnStartup() {
  SyncEngine& engine = context.engine;
  engine.SetStateEventSink(this);
  // The daemon's steps run on a worker, in this order; the wizard then runs
  // here.
  bool unauthorized = false, notStarted = false;
  RunOffGuiThread([&] {
    engine.Start(nullptr);
    if (engine.QueryState() == STATE_UNKNOWN) engine.RestartDaemonUnlessPaused();
    unauthorized = engine.QueryState() == STATE_UNAUTHORIZED;
    if (unauthorized) return;
    notStarted = engine.QueryState() == STATE_NOT_STARTED;
    if (!notStarted) return;
    engine.Logout();
    engine.RestartDaemon();
  });
  // Exit was chosen meanwhile: the close has stopped what the client started.
  if (engine.ShuttingDown()) return false;

  bool ran = unauthorized || notStarted, linked = true;
  if (ran) linked = RunLinkWizard(context);
  if (ran && !linked) {
    Close(false);
    return false;
  }
  if (engine.ShuttingDown()) return false;
  // The wizard's last page starts the sync of the new folder on the
  // operation thread; the application restarts the daemon next, which must
  // not cut that short (bounded: 10 s).
  if (ran) WaitWhile([&] { return engine.IsBusy(); }, 100);
  if (engine.ShuttingDown()) return false;
  engine.SetPollEnabled(true);

  if (context.options.mode == "firstrun") {
    wxString text = _("Congratulations! You have successfully installed Mivo ");
    wxString version = update::GetProductVersion();
    if (!version.empty()) text += _("v") + version;
    text += _("\nClick to view the changelog.");
    trayIcon->ShowBalloonMessage(true, wxICON_INFORMATION, _("Mivo Information"), text);
  }
  return true;
}

void MivoMain::OnCloseWindow(wxCloseEvent&) {
  // Once: Exit during the start-up closes, and the start-up's end may too.
  if (closed) return;
  closed = true;
  trayIcon->StopTimers();
  trayIcon->ScheduleAutoUpdate(false);
  trayIcon->RemoveIcon();
  SyncEngine& engine = context.engine;
  // An update flow under way ends with the client and says nothing more.
  update::EndRunningFlow();
  // Whatever waits on the daemon or the updater (the start-up, a poll, an
  // update step, the menu's account query) ends now and launches nothing.
  engine.Shutdown();
  // An operation still running (a resume that starts the daemon) ends
  // first: the stop comes after it, so that nothing it started is left.
  WaitWhile([&] { return engine.IsBusy(); }, 0);
  engine.StopAsync();
  WaitWhile([&] { return engine.IsBusy(); }, 0);
}

void MivoMain::OnEngineEvent(wxThreadEvent&) {
  SyncEngine& engine = context.engine;
  if (engine.ShuttingDown()) return;
  if (engine.GetState() == STATE_UNKNOWN) RunOffGuiThread([&] { engine.RestartDaemon(); });
  RunLinkWizard(context);
  // From here on the daemon's next sign-in event is queued again.
  engine.StateEventHandled();
}
