// The tray client's application object: command line, language, one
// client per user, and the start-up that creates the hidden main frame and
// with it the tray icon.
#pragma once

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/snglinst.h>

#include <memory>

#include "client/enginelink/syncengine.h"
#include "client/ui/app/context.h"

class MivoMain;

class MivoApp : public wxApp, public IEngineEventHandler {
 public:
  MivoApp();
  ~MivoApp() override;

  bool OnInit() override;
  int OnExit() override;
  void OnInitCmdLine(wxCmdLineParser& parser) override;
  bool OnCmdLineParsed(wxCmdLineParser& parser) override;
  bool OnCmdLineError(wxCmdLineParser& parser) override;
  virtual void Init();
  void OnEngineStateChanged(int32_t, int32_t) override {}

  wxString GetWebsite() const { return context.options.website; }
  wxString GetEngineArgs() const { return context.options.daemonArgs; }
  wxString GetMode() const { return context.options.mode; }
  wxString GetChannelName() const { return context.GetChannelName(); }
  ClientContext& Context() { return context; }
  SyncEngine& Engine() { return engine; }

 private:
  void ChooseLanguage();
  bool AnotherInstanceRuns();
  void RecordSyncPath(const std::vector<api::se::SyncPath>& paths);
  void CreateSendToLink();

  MivoMain* mainFrame = nullptr;
  std::unique_ptr<wxSingleInstanceChecker> instanceChecker;
  std::unique_ptr<wxLocale> locale;
  SyncEngine engine;
  ClientContext context{engine};
};

wxDECLARE_APP(MivoApp);
