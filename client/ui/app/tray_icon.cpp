#include "client/ui/app/tray_icon.h"

#include <dlfcn.h>
#include <wx/app.h>
#include <wx/busyinfo.h>
#include <wx/control.h>
#include <wx/filename.h>
#include <wx/gdicmn.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/progdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "client/enginelink/syncengine.h"
#include "client/shell/shell.h"
#include "client/ui/app/context.h"
#include "client/ui/app/info_window.h"
#include "client/ui/app/later.h"
#include "client/ui/app/main_frame.h"
#include "client/ui/app/menu_model.h"
#include "client/ui/app/off_gui.h"
#include "client/ui/app/notification.h"
#include "client/ui/app/web.h"
#include "client/ui/dialogs/preference_dialog.h"
#include "client/ui/update/facade_updater.h"
#include "client/ui/update/version.h"
#include "client/ui/widgets/account_menu_item.h"
#include "client/ui/widgets/dialog.h"
#include "client/ui/widgets/resources.h"

wxDEFINE_EVENT(HIDE_INFO_WINDOW_EVENT, wxThreadEvent);

namespace {

// A few calls into the GTK libraries wx has loaded, found by name.
template <class F>
F Gtk(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// GTK hides menu pictures unless an item asks to always show its own.
void AlwaysShowPicture(wxMenuItem* item) {
  static auto set = Gtk<void (*)(void*, const char*, ...)>("g_object_set");
  if (set && item->GetBitmap().IsOk() && item->GetMenuItem())
    set(item->GetMenuItem(), "always-show-image", 1, static_cast<const char*>(nullptr));
}

// The account line is its drawn picture alone, put in place of the item's
// label so that it does not widen the column of the other items' small
// pictures. It must not be the item's wx picture: wx sets an item's picture
// again when the menu pops up, and GTK then sizes that column, and the
// line's height, to it. Where GTK's calls cannot be found the drawing is
// left as the item's picture.
void InsertAccount(wxMenu* menu, size_t pos, AccountMenuItem* item) {
  static auto getChild = Gtk<void* (*)(void*)>("gtk_bin_get_child");
  static auto remove = Gtk<void (*)(void*, void*)>("gtk_container_remove");
  static auto add = Gtk<void (*)(void*, void*)>("gtk_container_add");
  static auto newImage = Gtk<void* (*)(void*)>("gtk_image_new_from_pixbuf");
  static auto show = Gtk<void (*)(void*)>("gtk_widget_show");
  wxBitmap picture = item->Render();
  if (!getChild || !remove || !add || !newImage || !show) {
    item->SetBitmap(picture);
    menu->Insert(pos, item);
    AlwaysShowPicture(item);
    return;
  }
  menu->Insert(pos, item);
  void* widget = item->GetMenuItem();
  if (!widget) return;
  if (void* label = getChild(widget)) remove(widget, label);
  void* image = newImage(picture.GetPixbuf());
  show(image);
  add(widget, image);
}

// Where GTK shows an open menu on the screen; empty until it is there.
wxRect MenuOnScreen(wxMenu* menu) {
  static auto toplevel = Gtk<void* (*)(void*)>("gtk_widget_get_toplevel");
  static auto window = Gtk<void* (*)(void*)>("gtk_widget_get_window");
  static auto viewable = Gtk<int (*)(void*)>("gdk_window_is_viewable");
  static auto origin = Gtk<int (*)(void*, int*, int*)>("gdk_window_get_origin");
  static auto width = Gtk<int (*)(void*)>("gdk_window_get_width");
  static auto height = Gtk<int (*)(void*)>("gdk_window_get_height");
  if (!menu || !menu->m_menu || !toplevel || !window || !viewable || !origin || !width || !height) return wxRect();
  void* w = window(toplevel(menu->m_menu));
  if (!w || !viewable(w)) return wxRect();
  int x = 0, y = 0;
  origin(w, &x, &y);
  return wxRect(x, y, width(w), height(w));
}

// The menu's texts are shown as they are, except Exit's mnemonic.
wxString MenuLabel(const menu::Item& item) {
  return item.id == menu::kExit ? item.label : wxControl::EscapeMnemonics(item.label);
}

}  // namespace

// The menu being shown; the tray learns when it closes and when the
// library deletes it.
class MivoTrayIcon::TrayMenu : public wxMenu {
 public:
  explicit TrayMenu(MivoTrayIcon* tray) : tray(tray) {
    // GTK closes the menu before it runs the chosen command, whose dialog
    // may stay up long after: the progress popup the click opened beside
    // the menu goes with the menu, not with the command.
    Bind(wxEVT_MENU_CLOSE, [this](wxMenuEvent& event) {
      event.Skip();
      this->tray->HideClickPopup();
    });
  }
  ~TrayMenu() override {
    if (tray->openMenu == this) tray->openMenu = nullptr;
  }
  MivoTrayIcon* tray;
  bool hasAccount = false;
};

wxBEGIN_EVENT_TABLE(MivoTrayIcon, wxTaskBarIcon)
  EVT_TASKBAR_LEFT_DCLICK(MivoTrayIcon::OnLeftDClick)
  EVT_TASKBAR_LEFT_DOWN(MivoTrayIcon::OnLeftDown)
  EVT_TASKBAR_LEFT_UP(MivoTrayIcon::OnLeftUp)
  EVT_TASKBAR_CLICK(MivoTrayIcon::OnRightUp)
  EVT_TIMER(MivoTrayIcon::kRefreshTimer, MivoTrayIcon::OnRefreshTimer)
  EVT_TIMER(MivoTrayIcon::kPollTimer, MivoTrayIcon::OnPollTimer)
  EVT_TIMER(MivoTrayIcon::kAutoUpdateTimer, MivoTrayIcon::OnAutoUpdateTimer)
  EVT_TIMER(MivoTrayIcon::kClickTimer, MivoTrayIcon::OnClickTimer)
  EVT_TIMER(MivoTrayIcon::kHoverTimer, MivoTrayIcon::OnHoverTimer)
  EVT_TIMER(MivoTrayIcon::kPlaceTimer, MivoTrayIcon::OnPlaceTimer)
  EVT_MENU(menu::kOpenFolder, MivoTrayIcon::OnMenuOpenFolder)
  EVT_MENU(menu::kWebsite, MivoTrayIcon::OnMenuWebsite)
  EVT_MENU(menu::kVerifyEmail, MivoTrayIcon::OnMenuStartPage)
  EVT_MENU(menu::kMoreSpace, MivoTrayIcon::OnMenuStartPage)
  EVT_MENU_RANGE(menu::kRecentFirst, menu::kRecentLast, MivoTrayIcon::OnMenuRecentFile)
  EVT_MENU(menu::kPauseResume, MivoTrayIcon::OnMenuPauseResume)
  EVT_MENU(menu::kPreference, MivoTrayIcon::OnMenuPreference)
  EVT_MENU(menu::kLogin, MivoTrayIcon::OnMenuLogin)
  EVT_MENU(menu::kAbout, MivoTrayIcon::OnMenuAbout)
  EVT_MENU(menu::kFeedback, MivoTrayIcon::OnMenuFeedback)
  EVT_MENU(menu::kCheckForUpdates, MivoTrayIcon::OnMenuCheckForUpdates)
  EVT_MENU(MivoTrayIcon::kShowProgress, MivoTrayIcon::OnMenuShowProgress)
  EVT_MENU(menu::kExit, MivoTrayIcon::OnMenuExit)
wxEND_EVENT_TABLE()

MivoTrayIcon::MivoTrayIcon(ClientContext& context)
    : context(context), updater(std::make_unique<update::FacadeUpdater>(context.engine)) {
  Bind(HIDE_INFO_WINDOW_EVENT, &MivoTrayIcon::OnHideInfoWindow, this);
}

MivoTrayIcon::~MivoTrayIcon() {
  StopTimers();
  DestroyInfoWindow();
  // The client's close has shut the engine down first: a query still
  // running ends at once.
  if (account.thread.joinable()) account.thread.join();
}

void MivoTrayIcon::Init(MivoMain* frame) {
  owner = frame;
  cursorX = cursorY = 0;
  hovering = false;
  refreshTimer = std::make_unique<wxTimer>(this, kRefreshTimer);
  refreshTimer->Start(125);
  pollTimer = std::make_unique<wxTimer>(this, kPollTimer);
  pollTimer->Start(1000);
  ScheduleAutoUpdate(shell::ReadRegistryFlag(settings::kAutoUpdate));
  wxString text, icon;
  UpdateStatus(&text, &icon);
  ShowIcon(icon, text);
}

void MivoTrayIcon::StopTimers() {
  for (auto* t : {refreshTimer.get(), pollTimer.get(), autoUpdateTimer.get(), clickTimer.get(), hoverTimer.get(),
                  placeTimer.get()})
    if (t) t->Stop();
}

int MivoTrayIcon::UpdateStatus(wxString* text, wxString* icon) {
  bool wizard = FindShownTopLevel(_("Mivo Link Wizard")) != nullptr;
  wxString reason;
  bool down = context.engine.DaemonNotRunning(&reason);
  TrayStatus s = StatusFor(context.engine.GetState(), wizard, &syncFrame, down ? &reason : nullptr);
  if (!s.text.empty()) *text = s.text;
  *icon = s.icon;
  return s.shown;
}

void MivoTrayIcon::ShowIcon(const wxString& icon, const wxString& tooltip) {
  if (icon == shownIcon && tooltip == shownTooltip && IsIconInstalled()) return;
  auto found = icons.find(icon);
  if (found == icons.end()) found = icons.emplace(icon, EmbeddedIcon(TrayIconFile(icon).utf8_str())).first;
  if (SetIcon(found->second, tooltip)) {
    shownIcon = icon;
    shownTooltip = tooltip;
  }
}

void MivoTrayIcon::ScheduleAutoUpdate(bool enable) {
  if (enable) {
    if (autoUpdateTimer) autoUpdateTimer->Stop();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    autoUpdateTimer = std::make_unique<wxTimer>(this, kAutoUpdateTimer);
    autoUpdateTimer->StartOnce(600000 + (std::rand() % 3600) * 1000);
  } else if (autoUpdateTimer) {
    autoUpdateTimer->Stop();
    autoUpdateTimer.reset();
  }
}

// --- timers ---

void MivoTrayIcon::OnRefreshTimer(wxTimerEvent&) {
  if (hovering) {
    wxPoint now = wxGetMousePosition();
    bool moved;
    {
      std::lock_guard<std::mutex> g(lock);
      moved = now.x != cursorX || now.y != cursorY;
    }
    if (moved) {
      hovering = false;
      if (popup && popup->IsShown()) wxQueueEvent(this, new wxThreadEvent(HIDE_INFO_WINDOW_EVENT));
    }
  }
  wxString text, icon;
  UpdateStatus(&text, &icon);
  ShowIcon(icon, text);
}

void MivoTrayIcon::OnPollTimer(wxTimerEvent&) {
  // The poll round runs on the engine's worker; the popup shows what the
  // last round read.
  bool shown = popup && popup->IsShown();
  context.engine.PollAsync(shown && context.engine.GetState() == STATE_SYNCING);
  if (shown) UpdateInfoWindow();
}

void MivoTrayIcon::OnAutoUpdateTimer(wxTimerEvent&) { update::RunAutoUpdate(UpdateContext()); }

void MivoTrayIcon::OnPlaceTimer(wxTimerEvent&) {
  if (!openMenu || !popup || !popup->IsShown()) {
    placeTimer->Stop();
    return;
  }
  wxRect at = MenuOnScreen(openMenu);
  if (at.IsEmpty()) return;
  placeTimer->Stop();
  besideMenu = at;
  UpdateInfoWindow();
}

void MivoTrayIcon::OnHoverTimer(wxTimerEvent&) {
  if (hovering) ShowInfoWindow();
}

void MivoTrayIcon::OnHideInfoWindow(wxThreadEvent&) {
  if (popup) popup->Hide();
}

// --- progress popup ---

void MivoTrayIcon::DestroyInfoWindow() {
  if (popup) popup->Destroy();
  popup = nullptr;
}

void MivoTrayIcon::ShowInfoWindow() {
  DestroyInfoWindow();
  besideMenu = wxRect();
  popup = new InfoWindow(_("no title"), wxSize(-1, 100));
  UpdateInfoWindow();
  popup->Show();
}

void MivoTrayIcon::UpdateInfoWindow() {
  if (!popup) return;
  wxString text, icon;
  int s = UpdateStatus(&text, &icon);
  popup->Freeze();
  if (s == STATE_SYNCING) {
    Progress p = context.engine.GetProgress();
    api::se::Tasks tasks = context.engine.GetTasks();
    popup->UpdateTransfers(p.downloadSpeed, p.uploadSpeed, p.activity, p.remainingCount, p.secondsLeft, tasks);
  } else {
    popup->RemoveTransferRows();
    popup->SetVersionText(wxString::Format(_("Mivo v%s"), update::GetProductVersion()));
    popup->SetMessageText(text);
    popup->GetSizer()->Fit(popup);
    popup->Layout();
  }
  popup->Thaw();
  int x, y;
  {
    std::lock_guard<std::mutex> g(lock);
    x = cursorX;
    y = cursorY;
  }
  popup->Move(PopupPosition(wxPoint(x, y), popup->GetSize(), besideMenu, wxGetDisplaySize()));
}

// --- mouse ---

void MivoTrayIcon::OnLeftDown(wxTaskBarIconEvent&) {
  if (popup && popup->IsShown()) popup->Hide();
  // GTK reports a click on the icon as one press (the release is not sent)
  // and a double click as two presses.
  switch (clicks.Press()) {
    case ClickMachine::Action::kStartTimer:
      StartClickTimer();
      break;
    case ClickMachine::Action::kDoubleClick:
      DoubleClickAction();
      break;
    case ClickMachine::Action::kNothing:
      break;
  }
}

void MivoTrayIcon::OnLeftUp(wxTaskBarIconEvent&) {
  if (clicks.Release()) StartClickTimer();
}

void MivoTrayIcon::StartClickTimer() {
  clickTimer = std::make_unique<wxTimer>(this, kClickTimer);
  int ms = wxSystemSettings::GetMetric(wxSYS_DCLICK_MSEC);
  clickTimer->StartOnce(ms > 0 ? ms : 400);
}

void MivoTrayIcon::OnClickTimer(wxTimerEvent&) {
  bool single = clicks.TimerFired();
  clickTimer.reset();
  if (single) OnLeftClick();
}

void MivoTrayIcon::OnLeftClick() {
  if (ActivateExistingWindow()) return;
  // The progress popup opens on a click, where other desktops open it on
  // hover; it hides again when the cursor moves.
  {
    std::lock_guard<std::mutex> g(lock);
    wxPoint at = wxGetMousePosition();
    cursorX = at.x;
    cursorY = at.y;
  }
  // It stays while the menu is open, beside it (CreatePopupMenu places it),
  // and goes when the menu closes.
  hovering = false;
  ShowInfoWindow();
  InfoWindow* shown = popup;
  clickMenuOpening = true;
  clickPopup = popup;
  wxTaskBarIconEvent menuEvent(wxEVT_TASKBAR_CLICK, this);
  ProcessEvent(menuEvent);
  clickMenuOpening = false;
  // "Show Progress" from the menu made a popup of its own, which stays.
  if (popup && popup == shown) popup->Hide();
  clickPopup = nullptr;
}

void MivoTrayIcon::HideClickPopup() {
  if (popup && popup == clickPopup) popup->Hide();
  clickPopup = nullptr;
}

void MivoTrayIcon::OnLeftDClick(wxTaskBarIconEvent&) {
  if (clicks.DoubleClick()) DoubleClickAction();
}

void MivoTrayIcon::DoubleClickAction() {
  if (context.engine.GetState() == STATE_UNAUTHORIZED) {
    RunLinkWizard(context);
    return;
  }
  wxString path = context.engine.GetSyncPath();
  if (!path.empty()) shell::OpenInExplorer(WideToUtf8(path.EndsWith("/") ? path : path + "/"));
}

void MivoTrayIcon::OnRightUp(wxTaskBarIconEvent& event) {
  if (popup && popup->IsShown() && !hovering && !clickMenuOpening) popup->Hide();
  if (ActivateExistingWindow()) return;
  event.Skip();  // the library shows the menu
}

// --- balloons ---

void MivoTrayIcon::ShowBalloonMessage(bool opensReadme, int flags, const wxString& title, const wxString& text) {
  balloonOpensReadme = opensReadme;
  if (!IsIconInstalled()) return;
  balloon.Show(title, text, flags, 5, [this] {
    wxCommandEvent click;
    OnBalloonClick(click);
  });
}

void MivoTrayIcon::OnBalloonClick(wxCommandEvent&) {
  if (!balloonOpensReadme) return;
  wxString readme = wxString::FromUTF8(shell::ProgramDir()) + "/readme_chs.rtf";
  if (wxFileName::FileExists(readme))
    wxLaunchDefaultApplication(readme);
  else
    msgbox::Show("Readme file is missing.", "Mivo Warning", msgbox::kPlain);
}

// --- update flows ---

update::UpdateContext MivoTrayIcon::UpdateContext() {
  update::UpdateContext ctx;
  ctx.engine = updater.get();
  ctx.ui = this;
  ctx.channel = context.GetChannelName();
  ctx.website = context.Website();
  ctx.restartClient = [this] { context.RestartClient(); };
  return ctx;
}

void MivoTrayIcon::RunBusy(const wxString& text, const std::function<void()>& step) {
  std::unique_ptr<wxBusyInfo> busy;
  if (!text.empty()) busy = std::make_unique<wxBusyInfo>(text);
  RunOffGuiThread(step);
}

void MivoTrayIcon::RunCancellable(const wxString& text, std::atomic<bool>* cancel,
                                  const std::function<void()>& step) {
  // Modeless: the tray and its menu stay usable during a long download.
  wxProgressDialog progress(msgbox::InformationTitle(), text, 100, nullptr,
                            wxPD_CAN_ABORT | wxPD_ELAPSED_TIME | wxPD_AUTO_HIDE);
  RunOffGuiThread(step, [&] {
    if (!*cancel && !progress.Pulse()) *cancel = true;
  });
}
int MivoTrayIcon::ShowMessage(const wxString& text, const wxString& title, long style) {
  return msgbox::Show(text, title, style);
}
void MivoTrayIcon::ShowBalloon(bool clearReadme, const wxString& title, const wxString& text) {
  ShowBalloonMessage(clearReadme ? false : balloonOpensReadme, wxICON_INFORMATION, title, text);
}

// --- menu ---

wxMenu* MivoTrayIcon::CreatePopupMenu() {
  menu::Snapshot s;
  wxString email, device;
  context.engine.GetAccountInfo(&s.userName, &email, &device, &s.activated);
  s.state = context.engine.GetState();
  if (s.state != STATE_UNAUTHORIZED && !s.userName.empty())
    context.engine.GetQuota(&s.usedPercent, &s.spaceQuota);
  s.syncPath = context.engine.GetSyncPath();
  s.recent = context.engine.GetRecent();
  s.fileExists = [](const wxString& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(WideToUtf8(p), ec);
  };
  s.pauseState = context.engine.GetState();
  wxString reason;
  if (s.state == STATE_UNKNOWN && context.engine.DaemonNotRunning(&reason)) s.notRunning = NotRunningText(reason);

  auto* result = new TrayMenu(this);
  std::function<void(wxMenu*, const std::vector<menu::Item>&)> fill = [&](wxMenu* m,
                                                                            const std::vector<menu::Item>& items) {
    for (const auto& item : items) {
      switch (item.kind) {
        case menu::Kind::Separator:
          m->AppendSeparator();
          break;
        case menu::Kind::Account:
          InsertAccount(m, m->GetMenuItemCount(), new AccountMenuItem(s.userName, s.activated, s.spaceQuota, s.usedPercent, m));
          result->hasAccount = true;
          break;
        case menu::Kind::Submenu: {
          auto* sub = new wxMenu;
          fill(sub, item.children);
          m->AppendSubMenu(sub, MenuLabel(item));
          break;
        }
        default: {
          auto* entry = new wxMenuItem(m, item.id, MenuLabel(item), item.help);
          if (!item.picture.empty()) entry->SetBitmap(EmbeddedBitmap(item.picture.utf8_str()));
          AlwaysShowPicture(m->Append(entry));
          if (!item.enabled) entry->Enable(false);
          // The progress popup opens from the menu too: GTK gives no hover.
          if (item.id == menu::kPauseResume) m->Append(kShowProgress, _("Show Progress"));
        }
      }
    }
  };
  fill(result, menu::Build(s));
  openMenu = result;
  // The popup moves beside the menu once GTK has put it on the screen.
  if (clickMenuOpening && popup && popup->IsShown()) {
    placeTimer = std::make_unique<wxTimer>(this, kPlaceTimer);
    placeTimer->Start(20);
  }
  StartAccountWorker(result);
  return result;
}

wxMenu* MivoTrayIcon::OpenMenu() const { return openMenu; }

void MivoTrayIcon::StartAccountWorker(TrayMenu* menu) {
  if (!menu->hasAccount) return;
  // One query at a time: while one runs, its answer serves this menu too.
  if (account.thread.joinable()) {
    if (!*account.done) return;
    account.thread.join();
  }
  SyncEngine* engine = &context.engine;
  auto done = std::make_shared<std::atomic<bool>>(false);
  account.done = done;
  // The worker only asks the daemon; the menu changes on the GUI thread.
  account.thread = std::thread([this, engine, done] {
    engine->UpdateAccount();
    CallAfter([this] { ReplaceAccountItem(); });
    *done = true;
  });
}

void MivoTrayIcon::ReplaceAccountItem() {
  if (!openMenu || openMenu->GetMenuItemCount() == 0) return;
  wxString user, email, device;
  bool activated = false;
  double used = 0, quota = 0;
  context.engine.GetAccountInfo(&user, &email, &device, &activated);
  context.engine.GetQuota(&used, &quota);
  wxMenuItem* first = openMenu->FindItemByPosition(0);
  if (!first || first->GetId() != AccountMenuItem::kId) return;
  openMenu->Destroy(first);
  InsertAccount(openMenu, 0, new AccountMenuItem(user, activated, quota, used, openMenu));
}

void MivoTrayIcon::OpenSigned(const wxString& address) {
  wxString target = address;
  wxString signedAddress;
  bool signedOk = false;
  RunOffGuiThread([&] { signedOk = context.engine.GetUrl(address, &signedAddress) == kOpOk; });
  if (signedOk) target = signedAddress;
  if (IsWebAddress(target)) wxLaunchDefaultBrowser(target, wxBROWSER_NEW_WINDOW);
}

void MivoTrayIcon::OnMenuOpenFolder(wxCommandEvent&) {
  wxString path = context.engine.GetSyncPath();
  if (path.empty()) return;
  if (!path.EndsWith("/")) path += "/";
  shell::OpenInExplorer(WideToUtf8(path));
}

void MivoTrayIcon::OnMenuWebsite(wxCommandEvent&) {
  wxString base = context.Website();
  if (base.empty()) {
    msgbox::Show(_("Failed to connect to Mivo website, please try again later."), msgbox::ErrorTitle(),
                 msgbox::kWarning);
    return;
  }
  OpenSigned(base);
}

void MivoTrayIcon::OnMenuStartPage(wxCommandEvent&) { OpenSigned(context.Website() + "/start"); }

void MivoTrayIcon::OnMenuRecentFile(wxCommandEvent& event) {
  auto* m = wxDynamicCast(event.GetEventObject(), wxMenu);
  if (!m) return;
  wxMenuItem* item = m->FindItem(event.GetId());
  if (!item || item->GetHelp().empty()) return;
  shell::ShowFileInFileManager(WideToUtf8(item->GetHelp()));
}

void MivoTrayIcon::OnMenuPauseResume(wxCommandEvent&) {
  if (context.engine.GetState() == STATE_PAUSED) {
    context.engine.ResumeAsync();
    return;
  }
  // A pause stops the updater: an update flow under way ends with it, and
  // what its step reports then is no failure to tell of. The flow reads
  // that only once this handler has returned.
  if (context.engine.PauseAsync() == kAsyncStarted) update::EndRunningFlow();
}

void MivoTrayIcon::OnMenuPreference(wxCommandEvent&) {
  // The menu stays usable while the dialog loads and while it is open: one
  // dialog at a time.
  if (preferenceOpen) return;
  preferenceOpen = true;
  {
    Preference dlg(context.Services(), nullptr, _("Preference"), wxDefaultPosition, wxSize(400, 300));
    dlg.ShowModal();
  }
  preferenceOpen = false;
}

void MivoTrayIcon::OnMenuLogin(wxCommandEvent&) { RunLinkWizard(context); }

void MivoTrayIcon::OnMenuAbout(wxCommandEvent&) { ShowAboutDialog(nullptr); }

void MivoTrayIcon::OnMenuFeedback(wxCommandEvent&) {
  wxString base = context.Website();
  if (base.empty()) {
    msgbox::Show(_("Failed to connect to Mivo website, please try again later."), msgbox::ErrorTitle(),
                 msgbox::kWarning);
    return;
  }
  OpenSigned(FeedbackAddress(base, wxString::FromUTF8(shell::GetOsFamilyName()), update::GetProductVersion(),
                             wxGetOsDescription(), wxIsPlatform64Bit()));
}

void MivoTrayIcon::OnMenuCheckForUpdates(wxCommandEvent&) { update::RunManualUpdate(UpdateContext()); }

void MivoTrayIcon::OnMenuShowProgress(wxCommandEvent&) {
  {
    std::lock_guard<std::mutex> g(lock);
    wxPoint at = wxGetMousePosition();
    cursorX = at.x;
    cursorY = at.y;
  }
  hovering = false;  // stays until the next click on the icon
  ShowInfoWindow();
}

void MivoTrayIcon::OnMenuExit(wxCommandEvent&) { Exit(); }

void MivoTrayIcon::Exit() {
  DestroyInfoWindow();
  // Dialogs open now (the link wizard, the preferences) end unanswered:
  // their loops would keep the client.
  EndModalDialogs();
  if (owner) owner->Close(false);
  // Before the main loop runs (the start-up), the start-up ends the client
  // once it sees that the engine was shut down.
  wxTheApp->ExitMainLoop();
}
