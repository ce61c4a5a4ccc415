#include "client/ui/app/app.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>
#include <wx/cmdline.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgout.h>
#include <wx/translation.h>

#include <filesystem>

#include "client/settings/settings.h"
#include "client/shell/sendto_mgr.h"
#include "client/shell/shell.h"
#include "client/ui/app/later.h"
#include "client/ui/app/main_frame.h"
#include "client/ui/app/off_gui.h"
#include "client/ui/widgets/dialog.h"

namespace {

// SIGTERM and SIGINT quit the client as its Exit does. They reach the GUI
// thread through GLib's main context, which wx runs on and which the
// start-up's waits dispatch too; GLib is found by name in the libraries wx
// has loaded.
int OnQuitSignal(void*) {
  wxGetApp().Context().Quit();
  return 1;  // keep watching
}

void WatchQuitSignals() {
  using Add = unsigned (*)(int, int (*)(void*), void*);
  auto add = reinterpret_cast<Add>(dlsym(RTLD_DEFAULT, "g_unix_signal_add"));
  if (!add) return;
  add(SIGTERM, OnQuitSignal, nullptr);
  add(SIGINT, OnQuitSignal, nullptr);
}

}  // namespace

MivoApp::MivoApp() { Init(); }

MivoApp::~MivoApp() = default;

void MivoApp::Init() {
  context.channel = kChannel;
  context.options.website = kWebsite;
}

void MivoApp::OnInitCmdLine(wxCmdLineParser& parser) {
  // The language is not chosen yet: these texts show untranslated.
  wxArrayString args = argv.GetArguments();
  std::vector<wxString> words(args.begin(), args.end());
  if (AsksToLinkFirst(static_cast<int>(words.size()), words.data())) {
    int answer = msgbox::Show(
        "You have not configured Mivo sync path yet. Would you like to configure it right now? If you click Yes, "
        "Mivo will launch Link Wizard for you.",
        "Mivo Information", msgbox::kQuestion);
    if (answer == wxYES) RunLinkWizard(context);
  }
  static const wxCmdLineEntryDesc table[] = {
      {wxCMD_LINE_SWITCH, "h", "help", "Displays help on the command line parameters", wxCMD_LINE_VAL_NONE,
       wxCMD_LINE_OPTION_HELP},
      {wxCMD_LINE_SWITCH, "d", "dev", "Switch to dev environment", wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_SWITCH, "l", "local", "Switch to pure local environment", wxCMD_LINE_VAL_NONE,
       wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_SWITCH, "r", "autorun", "Start in auto-run mode", wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_OPTION, "s", "sendto", "Start from Explorer sendto", wxCMD_LINE_VAL_STRING,
       wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_OPTION, "m", "mode", "Start in specific mode", wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
      {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};
  parser.SetDesc(table);
  parser.SetSwitchChars("-");
}

bool MivoApp::OnCmdLineParsed(wxCmdLineParser& parser) {
  Switches s;
  s.dev = parser.Found("d");
  s.local = parser.Found("l");
  s.autorun = parser.Found("r");
  wxString value;
  s.sendto = parser.Found("s", &value);
  s.hasMode = parser.Found("m", &s.mode);
  context.options = ApplySwitches(s, context.channel);
  engine.SetDaemonArgs(context.options.daemonArgs);
  return true;
}

// A command line the parser refuses changes nothing: start-up goes on.
bool MivoApp::OnCmdLineError(wxCmdLineParser&) { return true; }

bool MivoApp::OnInit() {
  // The usage text (-h) goes to standard error.
  wxMessageOutput* previous = wxMessageOutput::Set(new wxMessageOutputStderr);
  bool parsed = wxApp::OnInit();
  delete wxMessageOutput::Set(previous);
  if (!parsed) return false;
  wxLog::EnableLogging(false);

  if (GetMode() == "quitengine") {
    engine.StopUpdater();
    engine.StopDaemon();
    return false;
  }

  ChooseLanguage();

  if (AnotherInstanceRuns()) return false;
  WatchMessageBoxes();
  WatchQuitSignals();

  wxImage::AddHandler(new wxXPMHandler);
  wxImage::AddHandler(new wxPNGHandler);
  wxImage::AddHandler(new wxJPEGHandler);
  wxImage::AddHandler(new wxGIFHandler);

  bool installed = false, wanted = false;
  shell::GetShellExtState(&installed, &wanted);
  if (wanted && !installed) {
    bool doNotPrompt = false;
    int answer = ShowShellExtPrompt(&doNotPrompt);
    if (doNotPrompt) shell::EnableShellExt(false);
    if (answer == wxYES) shell::InstallShellExt(true);
  }
  if (engine.ShuttingDown()) return false;

  mainFrame = new MivoMain(context, "__MivoMain__", wxSize(1, 1));
  mainFrame->Hide();
  if (!mainFrame->OnStartup()) {
    mainFrame->Destroy();
    mainFrame = nullptr;
    return false;  // the program ends with status -1
  }

  // The daemon is restarted once more on every start; on a worker, with the
  // tray alive meanwhile.
  std::vector<api::se::SyncPath> paths;
  bool listed = false;
  RunOffGuiThread([&] {
    if (engine.ShuttingDown()) return;
    // A pause chosen meanwhile holds: the daemon stays stopped.
    engine.RestartDaemonUnlessPaused();
    int32_t status = 0;
    listed = EngineSyncPaths(engine.DaemonChannel(), &status, &paths) == 0;
  });
  // Exit was chosen meanwhile: the main frame's close has stopped what the
  // client started, and nothing is restarted after it.
  if (engine.ShuttingDown()) {
    mainFrame->Destroy();
    mainFrame = nullptr;
    return false;
  }
  if (listed) RecordSyncPath(paths);
  CreateSendToLink();
  return true;
}

int MivoApp::OnExit() {
  instanceChecker.reset();
  return wxApp::OnExit();
}

void MivoApp::ChooseLanguage() {
  settings::Store store;
  wxString choice;
  std::string stored;
  int err = store.GetString(settings::kLanguage, &stored);
  if (err == ENOENT) {
    choice = DefaultLanguage(context.SystemLanguageIsChinese());
    store.SetString(settings::kLanguage, std::string(choice.utf8_str()));
  } else if (err == 0 && stored.size() < kLanguageValueLimit) {
    choice = wxString::FromUTF8(stored);
  }
  wxLanguage language = ChoosesChinese(choice) ? wxLANGUAGE_CHINESE_SIMPLIFIED : wxLANGUAGE_ENGLISH;
  locale = std::make_unique<wxLocale>();
  locale->Init(language, wxLOCALE_LOAD_DEFAULT);
  // The catalogs are used even where the system lacks the locale itself.
  if (!wxTranslations::Get()) wxTranslations::Set(new wxTranslations);
  wxTranslations::Get()->SetLanguage(language);

  wxString dir = wxString::FromUTF8(shell::ProgramDir());
  wxFileTranslationsLoader::AddCatalogLookupPathPrefix("lang");
  wxSetWorkingDirectory(dir);
  wxFileTranslationsLoader::AddCatalogLookupPathPrefix(dir + "/lang");
  wxTranslations::Get()->AddCatalog("mivo");
}

bool MivoApp::AnotherInstanceRuns() {
  auto [stateDir, err] = settings::StateDir();
  instanceChecker = std::make_unique<wxSingleInstanceChecker>();
  wxString name = wxString::Format("MainApp-%s", wxGetUserId());
  // One client per user: the lock lives in the user's private state folder.
  if (err != 0 || !instanceChecker->Create(name, wxString::FromUTF8(stateDir))) {
    instanceChecker.reset();
    return false;
  }
  if (!instanceChecker->IsAnotherRunning()) return false;

  if (ActivateExistingWindow()) return true;
  std::vector<api::se::SyncPath> paths;
  int32_t status = 0;
  if (EngineSyncPaths(engine.DaemonChannel(), &status, &paths) == 0 && !paths.empty() && !paths[0].Local.empty()) {
    std::string folder = paths[0].Local;
    if (folder.back() != '/') folder += '/';
    shell::OpenInExplorer(folder);
    return true;
  }
  msgbox::Show(_("Mivo is already running. Please check its icon in the notification area."),
               msgbox::InformationTitle(), msgbox::kNoticeCentred);
  return true;
}

void MivoApp::RecordSyncPath(const std::vector<api::se::SyncPath>& paths) {
  if (paths.empty()) return;
  std::string folder = paths[0].Local;
  // An empty folder would be recorded as "/".
  if (folder.empty()) return;
  if (folder.back() != '/') folder += '/';
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) settings::Store().SetString(settings::kSyncPath, folder);
}

void MivoApp::CreateSendToLink() {
  shell::CSendtoMgr sendto;
  std::string name(_("Send to Mivo").utf8_str());
  if (sendto.LinkExists(shell::CSendtoMgr::kSendTo, name)) return;
  std::string dir = shell::ProgramDir();
  sendto.CreateLink(dir + "/sendto", name, shell::CSendtoMgr::kSendTo, std::string(_("Mivo quick link.").utf8_str()),
                    dir + "/res/mivo.png", 0);
}
