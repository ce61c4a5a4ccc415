// The client's one top-level frame, never shown: it owns the tray icon,
// takes the engine's ENGINE_STATE_EVENT and, when closed, stops the daemon
// and the updater.
#pragma once

#include <wx/frame.h>

class ClientContext;
class MivoTrayIcon;
class wxThreadEvent;

class MivoMain : public wxFrame {
 public:
  MivoMain(ClientContext& context, const wxString& title, const wxSize& size);
  ~MivoMain() override;

  // Starts the engine facade, makes sure the daemon runs and the user is
  // signed in and linked, and turns polling on. False when the user did not
  // complete the link wizard or the sign-in, or when the client quit
  // meanwhile: the client then ends.
  bool OnStartup();
  MivoTrayIcon* GetTrayIcon() const { return trayIcon; }

 private:
  bool Create(const wxString& title, const wxSize& size);
  void OnCloseWindow(wxCloseEvent& event);
  void OnWindowCreate(wxWindowCreateEvent& event) {}
  void OnEngineEvent(wxThreadEvent& event);

  ClientContext& context;
  MivoTrayIcon* trayIcon = nullptr;
  bool closed = false;  // OnCloseWindow has run

  wxDECLARE_EVENT_TABLE();
};
