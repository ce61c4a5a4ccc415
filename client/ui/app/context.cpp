/*
 * Carries out the shared context's actions and the window lookups that the tray and the start-up
 * use. Auto-update requests and Quit go through the main frame's tray icon when both exist.
 * Without them, Quit does the shutdown itself. RunLinkWizard chooses between the link wizard and
 * the sign-in dialog from the engine's sync path, and raises a dialog of that kind that is already
 * shown instead of opening a second. ActivateExistingWindow searches this client's windows first
 * and then the desktop by title.
 */
#include "client/ui/app/context.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/intl.h>
#include <wx/toplevel.h>

#include "client/enginelink/syncengine.h"
#include "client/ui/app/main_frame.h"
#include "client/ui/app/tray_icon.h"
#include "client/ui/app/x11_windows.h"
#include "client/ui/dialogs/link_wizard.h"
#include "client/ui/dialogs/login_dialog.h"

// The adapters are declared before services, so each one handed to it is already constructed here.
ClientContext::ClientContext(SyncEngine& engine)
    : engine(engine),
      engineAdapter(engine),
      services{engineAdapter, settingsAdapter, shellAdapter, *this} {}

// Does nothing until both the main frame and its tray icon exist.
void ClientContext::ScheduleAutoUpdate() {
  if (mainFrame && mainFrame->GetTrayIcon()) mainFrame->GetTrayIcon()->ScheduleAutoUpdate(true);
}

void ClientContext::StopAutoUpdate() {
  if (mainFrame && mainFrame->GetTrayIcon()) mainFrame->GetTrayIcon()->ScheduleAutoUpdate(false);
}

bool ClientContext::RunLinkWizard() { return ::RunLinkWizard(*this); }

void ClientContext::Quit() {
  // With the tray up, its Exit does the quitting and this returns at once.
  if (mainFrame && mainFrame->GetTrayIcon()) {
    mainFrame->GetTrayIcon()->Exit();
    return;
  }
  // Before the main frame exists nothing has been started: the start-up
  // ends the client at its next step.
  EndModalDialogs();
  engine.Shutdown();
  if (wxTheApp) wxTheApp->ExitMainLoop();
}

void EndModalDialogs() {
  // Windows that are not dialogs, and dialogs that are not modal, are skipped; each modal one
  // returns wxID_CANCEL from its ShowModal.
  for (wxWindow* w : wxTopLevelWindows) {
    auto* dialog = wxDynamicCast(w, wxDialog);
    if (dialog && dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
  }
}

void ClientContext::ExitClient() {
  // Close(false) sends a close event that may be vetoed, but the main loop is told to exit either
  // way.
  if (mainFrame) mainFrame->Close(false);
  if (wxTheApp) wxTheApp->ExitMainLoop();
}

wxWindow* FindShownTopLevel(int id) {
  // The first shown window in wxTopLevelWindows order wins; hidden windows with the id are passed
  // over.
  for (wxWindow* w : wxTopLevelWindows)
    if (w->GetId() == id && w->IsShown()) return w;
  return nullptr;
}

wxWindow* FindShownTopLevel(const wxString& title) {
  for (wxWindow* w : wxTopLevelWindows) {
    auto* top = wxDynamicCast(w, wxTopLevelWindow);
    if (top && top->IsShown() && top->GetTitle() == title) return top;
  }
  return nullptr;
}

namespace {

// A shown top-level window of class T with `id`: other kinds of window may
// use the same id (the progress popup uses the wizard's).
template <class T>
T* FindShown(int id) {
  for (wxWindow* w : wxTopLevelWindows)
    if (w->GetId() == id && w->IsShown())
      if (T* found = wxDynamicCast(w, T)) return found;
  return nullptr;
}

bool Raise(wxWindow* w) {
  if (!w) return false;
  w->Raise();
  return true;
}

}  // namespace

bool RunLinkWizard(ClientContext& context) {
  // An empty sync path means no folder is linked yet, so the wizard runs; otherwise only the
  // sign-in dialog is needed.
  if (context.engine.GetSyncPath().empty()) {
    if (Raise(FindShown<LinkWizard>(LinkWizard::kId))) return true;
    LinkWizard wizard;
    wizard.Create(&context.Services());
    if (!wizard.Run()) {
      wxString user, email, device;
      bool activated = false;
      context.engine.GetAccountInfo(&user, &email, &device, &activated);
      // A wizard left unfinished after an account had been signed in (the engine still reports a
      // user name) logs that account out in the background.
      if (!user.empty()) context.engine.LogoutAsync();
      return false;
    }
    return true;
  }
  if (Raise(FindShown<Login>(Login::kId))) return true;
  Login dlg(context.Services(), nullptr, _("Login"), wxDefaultPosition, wxSize(400, 300));
  // Only the Login button counts as success; closing the dialog any other way returns false.
  if (dlg.ShowModal() != Login::kLoginButton) return false;
  context.engine.SyncAsync("/", wxString());
  return true;
}

bool ActivateExistingWindow() {
  // Each title is looked up in this client first, then desktop-wide through its UTF-8 form.
  for (const wxString& title : {_("Preference"), _("Mivo Link Wizard")}) {
    if (Raise(FindShownTopLevel(title))) return true;
    if (RaiseWindowByTitle(std::string(title.utf8_str()))) return true;
  }
  return false;
}
