#include "client/ui/app/context.h"

#include <dlfcn.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/intl.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <vector>

#include "client/enginelink/syncengine.h"
#include "client/ui/app/main_frame.h"
#include "client/ui/app/tray_icon.h"
#include "client/ui/app/x11_windows.h"
#include "client/ui/dialogs/link_wizard.h"
#include "client/ui/dialogs/login_dialog.h"

ClientContext::ClientContext(SyncEngine& engine)
    : engine(engine),
      engineAdapter(engine),
      services{engineAdapter, settingsAdapter, shellAdapter, *this} {}

void ClientContext::ScheduleAutoUpdate() {
  if (mainFrame && mainFrame->GetTrayIcon()) mainFrame->GetTrayIcon()->ScheduleAutoUpdate(true);
}

void ClientContext::StopAutoUpdate() {
  if (mainFrame && mainFrame->GetTrayIcon()) mainFrame->GetTrayIcon()->ScheduleAutoUpdate(false);
}

bool ClientContext::RunLinkWizard() { return ::RunLinkWizard(*this); }

void ClientContext::Quit() {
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

namespace {

// The message boxes shown now. GTK runs them in a loop of its own
// (gtk_dialog_run), outside wx's modal loops, and they are no top-level
// window of wx: only this hook sees them.
class OpenBoxes : public wxModalDialogHook {
 public:
  std::vector<wxMessageDialog*> shown;

 protected:
  int Enter(wxDialog* dialog) override {
    if (auto* box = wxDynamicCast(dialog, wxMessageDialog)) shown.push_back(box);
    return wxID_NONE;
  }
  void Exit(wxDialog* dialog) override { std::erase(shown, dialog); }
};

OpenBoxes& Boxes() {
  static OpenBoxes boxes;
  return boxes;
}

}  // namespace

void WatchMessageBoxes() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  Boxes().Register();
}

void EndModalDialogs() {
  // A box's loop ends on the GTK response its Cancel gives; the box then
  // answers wxCANCEL, which no caller takes for a yes. GTK is found by name
  // in the libraries wx has loaded.
  using Respond = void (*)(void*, int);
  static auto respond = reinterpret_cast<Respond>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
  constexpr int kGtkResponseCancel = -6;
  for (wxMessageDialog* box : Boxes().shown)
    if (respond && box->GetHandle()) respond(box->GetHandle(), kGtkResponseCancel);
  for (wxWindow* w : wxTopLevelWindows) {
    auto* dialog = wxDynamicCast(w, wxDialog);
    if (dialog && dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
  }
}

void ClientContext::ExitClient() {
  if (mainFrame) mainFrame->Close(false);
  if (wxTheApp) wxTheApp->ExitMainLoop();
}

wxWindow* FindShownTopLevel(int id) {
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
  // The client is quitting: nothing more is shown or started, and a wizard
  // or sign-in dialog the quit ended leaves the account as it is.
  if (context.engine.ShuttingDown()) return false;
  if (context.engine.GetSyncPath().empty()) {
    if (Raise(FindShown<LinkWizard>(LinkWizard::kId))) return true;
    LinkWizard wizard;
    wizard.Create(&context.Services());
    bool linked = wizard.Run();
    if (context.engine.ShuttingDown()) return false;
    if (!linked) {
      wxString user, email, device;
      bool activated = false;
      context.engine.GetAccountInfo(&user, &email, &device, &activated);
      if (!user.empty()) context.engine.LogoutAsync();
      return false;
    }
    return true;
  }
  if (Raise(FindShown<Login>(Login::kId))) return true;
  Login dlg(context.Services(), nullptr, _("Login"), wxDefaultPosition, wxSize(400, 300));
  if (dlg.ShowModal() != Login::kLoginButton || context.engine.ShuttingDown()) return false;
  context.engine.SyncAsync("/", wxString());
  return true;
}

bool ActivateExistingWindow() {
  for (const wxString& title : {_("Preference"), _("Mivo Link Wizard")}) {
    if (Raise(FindShownTopLevel(title))) return true;
    if (RaiseWindowByTitle(std::string(title.utf8_str()))) return true;
  }
  return false;
}
