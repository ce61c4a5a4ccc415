// The tray icon: the engine's state as a picture (and, GTK giving a tray
// icon no hover events, the status text as its tooltip), the popup menu
// and its commands, the progress popup, balloons as desktop notifications,
// and the timers that drive the engine's polling and the automatic update
// check. Everything here runs on the GUI thread; the menu's account worker
// hands its result back through CallAfter.
#pragma once

#include <wx/taskbar.h>
#include <wx/timer.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/ui/app/click.h"
#include "client/ui/app/notification.h"
#include "client/ui/app/status.h"
#include "client/ui/update/update_flow.h"

class ClientContext;
class InfoWindow;
class MivoMain;
class wxBusyInfo;
class wxMenu;

class wxCommandEvent;
class wxThreadEvent;

wxDECLARE_EVENT(HIDE_INFO_WINDOW_EVENT, wxThreadEvent);

class MivoTrayIcon : public wxTaskBarIcon, public update::IUpdateUi {
 public:
  enum TimerId { kRefreshTimer = 10028, kPollTimer, kAutoUpdateTimer, kClickTimer, kHoverTimer, kPlaceTimer };
  // The menu item that opens the progress popup (GTK gives no hover).
  static constexpr int kShowProgress = 10017;

  explicit MivoTrayIcon(ClientContext& context);
  ~MivoTrayIcon() override;

  // Starts the 125 ms refresh and the 1 s poll timers, the automatic update
  // timer when `AutoUpdate` is set, and installs the icon.
  void Init(MivoMain* owner);
  void StopTimers();
  // The status shown now (the link wizard's 1001 while it is up).
  int UpdateStatus(wxString* text, wxString* icon);
  // A one-shot check 10 minutes plus up to an hour from now, or none.
  void ScheduleAutoUpdate(bool enable);
  bool AutoUpdateScheduled() const { return autoUpdateTimer != nullptr; }
  // A 5-second desktop notification; a click on it opens the readme when
  // `opensReadme`.
  void ShowBalloonMessage(bool opensReadme, int flags, const wxString& title, const wxString& text);
  void ShowInfoWindow();
  void UpdateInfoWindow();
  InfoWindow* GetInfoWindow() const { return popup; }
  // The icon's current picture name and tooltip ("TRAY_SYNC0", status).
  const wxString& ShownIcon() const { return shownIcon; }
  const wxString& ShownTooltip() const { return shownTooltip; }
  // Whether the popup menu is being shown.
  bool MenuOpen() const { return openMenu != nullptr; }
  wxMenu* OpenMenu() const;
  // Whether the click timer runs (a click may still become a double one).
  bool ClickPending() const { return clicks.TimerRunning(); }
  // The menu's Exit: ends open dialogs, closes the main frame (which stops
  // what the client started) and ends the main loop. At any moment, the
  // start-up included; also on SIGTERM and SIGINT.
  void Exit();

  // Mouse actions, as the tray's events call them.
  virtual void OnLeftDClick(wxTaskBarIconEvent& event);
  virtual void OnLeftClick();
  virtual void OnLeftUp(wxTaskBarIconEvent& event);
  virtual void OnLeftDown(wxTaskBarIconEvent& event);
  virtual void OnRightUp(wxTaskBarIconEvent& event);
  virtual void OnBalloonClick(wxCommandEvent& event);

  // update::IUpdateUi
  void RunBusy(const wxString& text, const std::function<void()>& step) override;
  void RunCancellable(const wxString& text, std::atomic<bool>* cancel, const std::function<void()>& step) override;
  int ShowMessage(const wxString& text, const wxString& title, long style) override;
  bool IsTrayInstalled() override { return IsIconInstalled(); }
  void ShowBalloon(bool clearReadme, const wxString& title, const wxString& text) override;

 protected:
  wxMenu* CreatePopupMenu() override;

 private:
  class TrayMenu;

  void OnRefreshTimer(wxTimerEvent& event);
  void OnPollTimer(wxTimerEvent& event);
  void OnAutoUpdateTimer(wxTimerEvent& event);
  void OnClickTimer(wxTimerEvent& event);
  void StartClickTimer();
  // Opens the sync folder, or the sign-in while signed out.
  void DoubleClickAction();
  void OnHoverTimer(wxTimerEvent& event);
  void OnPlaceTimer(wxTimerEvent& event);
  void OnHideInfoWindow(wxThreadEvent& event);
  // Hides the popup a click opened with the menu (the menu has closed).
  void HideClickPopup();

  void OnMenuOpenFolder(wxCommandEvent& event);
  void OnMenuWebsite(wxCommandEvent& event);
  void OnMenuStartPage(wxCommandEvent& event);
  void OnMenuRecentFile(wxCommandEvent& event);
  void OnMenuPauseResume(wxCommandEvent& event);
  void OnMenuPreference(wxCommandEvent& event);
  void OnMenuLogin(wxCommandEvent& event);
  void OnMenuAbout(wxCommandEvent& event);
  void OnMenuFeedback(wxCommandEvent& event);
  void OnMenuCheckForUpdates(wxCommandEvent& event);
  void OnMenuShowProgress(wxCommandEvent& event);
  void OnMenuExit(wxCommandEvent& event);

  // Opens `address` signed by the daemon, else as it is (http(s) only).
  void OpenSigned(const wxString& address);
  void StartAccountWorker(TrayMenu* menu);
  void ReplaceAccountItem();
  update::UpdateContext UpdateContext();
  void ShowIcon(const wxString& icon, const wxString& tooltip);
  void DestroyInfoWindow();

  ClientContext& context;
  MivoMain* owner = nullptr;
  InfoWindow* popup = nullptr;
  std::unique_ptr<wxTimer> refreshTimer, pollTimer, autoUpdateTimer, clickTimer, hoverTimer, placeTimer;
  std::mutex lock;  // guards cursorX, cursorY
  int cursorX = 0, cursorY = 0;
  bool hovering = false;
  // While a left click's menu opens: the popup goes beside it, not under.
  bool clickMenuOpening = false;
  InfoWindow* clickPopup = nullptr;  // the popup opened with the click's menu, while it is open
  wxRect besideMenu;  // where the menu the popup avoids is; empty: none
  bool balloonOpensReadme = false;
  bool preferenceOpen = false;
  ClickMachine clicks;
  int syncFrame = 0;
  wxString shownIcon, shownTooltip;
  std::map<wxString, wxIcon> icons;
  Notification balloon;
  std::unique_ptr<update::IUpdateEngine> updater;
  TrayMenu* openMenu = nullptr;  // the menu being shown, null when none
  // The menus' account query: one at a time, its answer for the menu open
  // when it comes; joined when the next one starts and by the destructor.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Worker account;

  wxDECLARE_EVENT_TABLE();
};
