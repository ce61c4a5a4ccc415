/*
 * Runs the manual and automatic update flows against the engine, screen and folder hooks given in
 * an UpdateContext. A Flow object on each run's stack marks it as the running one, which turns
 * away a second flow at its start and lets EndRunningFlow set its ended flag. Each waiting step
 * goes to the screen's runner, and the flow tests ended afterwards before going on. The installer
 * path is built only from a version and channel that pass a strict character check, and any
 * earlier file there is removed first.
 */
#include "client/ui/update/update_flow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <wx/defs.h>
#include <wx/intl.h>
#include <wx/wxcrt.h>

#include "client/settings/settings.h"
#include "client/ui/update/version.h"
#include "client/ui/widgets/dialog.h"

namespace update {
namespace {

// One flow, registered as the running one for its life. `ended` is set on
// the GUI thread by EndRunningFlow (or the progress window's Cancel) and
// watched by the download on its worker.
class Flow {
 public:
  // Construction and destruction set and clear the static pointer. The mark therefore lasts
  // exactly as long as the stack object, and every return path clears it.
  Flow() { running = this; }
  ~Flow() { running = nullptr; }
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  static Flow* running;
  std::atomic<bool> ended{false};
};
Flow* Flow::running = nullptr;

// A version may name a file only when it is made of these characters.
bool SafeVersion(const wxString& v) {
  // For example, 2.10.1-rc_1 passes. An empty string, more than 64 characters, a leading dot or
  // dash, or any slash or space fails, so the name contains no path separator.
  if (v.empty() || v.length() > 64 || !wxIsalnum(v[0])) return false;
  for (wxUniChar c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          c == '.' || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

// Removes an installer left by an earlier run; false when one is there and
// stays (the flows then give up).
bool RemoveStale(const wxString& path) {
  struct stat st;
  const wxScopedCharBuffer p = path.utf8_str();
  // lstat, not stat, is used, so a symbolic link at the path is itself found and unlinked rather
  // than followed. A failed lstat is taken to mean nothing is there.
  if (lstat(p.data(), &st) != 0) return true;
  return unlink(p.data()) == 0;
}

// The installer's full path in the update folder; empty when the server's
// version cannot name a file.
wxString InstallerPath(const wxString& folder, const wxString& serverVersion,
                       const wxString& channel) {
  const wxString name = InstallerName(serverVersion, channel);
  if (name.empty()) return wxString();
  // A separator is added only when folder lacks a trailing one: /tmp/u and /tmp/u/ both give
  // /tmp/u/ followed by the name.
  return folder.EndsWith("/") ? folder + name : folder + "/" + name;
}

}  // namespace

bool IsUpdateRunning() { return Flow::running != nullptr; }

void EndRunningFlow() {
  if (Flow::running) Flow::running->ended = true;
}

bool PrepareUpdateFolder(wxString* path) {
  auto [dir, err] = settings::UpdateDir();
  *path = wxString::FromUTF8(dir);
  return err == 0;
}

wxString InstallerName(const wxString& serverVersion, const wxString& channel) {
  if (!SafeVersion(serverVersion) || !SafeVersion(channel)) return wxString();
  // Version 2.1.0 and channel beta give a name ending in -v2.1.0-beta. The channel is checked as
  // strictly as the version.
  return wxString::Format("Mivo-v%s-%s", serverVersion, channel);
}

void RunManualUpdate(const UpdateContext& ctx) {
  IUpdateUi* ui = ctx.ui;
  // A second manual request is told a flow is already running; the automatic flow returns silently
  // instead.
  if (IsUpdateRunning()) {
    ui->ShowMessage(_("Mivo Update is already running."), msgbox::InformationTitle(), msgbox::kNotice);
    return;
  }
  Flow flow;

  // After each step and each question: a flow the user ended says no more.
  wxString serverVersion;
  wxString text;
  bool checked = false;
  ui->RunBusy(_("Checking new version ..."),
              [&] { checked = ctx.engine->CheckUpdate(&serverVersion, &text, ctx.channel); });
  // RunBusy lets the GUI go on, so EndRunningFlow may have run during the check.
  if (flow.ended) return;
  if (!checked) {
    ui->ShowMessage(_("Could not retrieve update information right now. Please try again later."),
                    msgbox::WarningTitle(), msgbox::kWarning);
    return;
  }
  if (!IsNewerVersion(GetProductVersion(), serverVersion)) {
    ui->ShowMessage(_("Congratulations! You're already running the newest version."),
                    msgbox::InformationTitle(), msgbox::kNotice);
    return;
  }
  const wxString question =
      wxString::Format(_("Found a new version v%s of Mivo on server. Do you want to update?"),
                       serverVersion);
  // A refused question returns before ended is read. ended is still tested after a yes, because
  // the flow can be ended while the box is open.
  if (ui->ShowMessage(question, msgbox::InformationTitle(), msgbox::kQuestion) != wxYES || flow.ended) return;

  wxString folder;
  bool haveFolder = false;
  ui->RunBusy(_("Prepare downloading..."), [&] { haveFolder = ctx.prepareFolder(&folder); });
  if (flow.ended) return;
  if (!haveFolder) {
    ui->ShowMessage(_("The required temp folder could not be created. Please create manually and "
                      "try again. \nPath:") +
                        folder,
                    msgbox::WarningTitle(), msgbox::kWarning);
    return;
  }
  const wxString path = InstallerPath(folder, serverVersion, ctx.channel);
  if (path.empty()) {
    ui->ShowMessage(_("Failed to download the new version. Please try again later."),
                    msgbox::WarningTitle(), msgbox::kWarning);
    return;
  }
  // If an existing installer cannot be removed, the flow stops, so the download never writes over
  // an old file.
  if (!RemoveStale(path)) {
    ui->ShowMessage(
        _("Failed to download updates as the local temp file is locked. Please try again later."),
        msgbox::WarningTitle(), msgbox::kWarning);
    return;
  }
  bool downloaded = false;
  // The progress window's Cancel and EndRunningFlow share flow.ended, which the download watches
  // so it can stop early.
  ui->RunCancellable(_("Downloading new version of Mivo..."), &flow.ended,
                     [&] { downloaded = ctx.engine->DownloadUpdate(path, ctx.channel, serverVersion, &flow.ended); });
  if (flow.ended) return;
  if (!downloaded) {
    ui->ShowMessage(_("Failed to download the new version. Please try again later."),
                    msgbox::WarningTitle(), msgbox::kWarning);
    return;
  }
  bool installed = false;
  ui->RunBusy(_("Downloading completed. Updating to new version..."), [&] {
    // The daemon is stopped in the same worker step, just before the installer runs.
    ctx.engine->StopDaemon();
    installed = ctx.engine->InstallUpdate(path);
  });
  if (flow.ended) return;
  if (!installed) {
    ui->ShowMessage(_("Failed to apply the updates. Please download from ") + ctx.website +
                        _(" and install manually."),
                    msgbox::WarningTitle(), msgbox::kWarning);
    return;
  }
  if (ctx.restartClient) ctx.restartClient();
}

void RunAutoUpdate(const UpdateContext& ctx) {
  if (IsUpdateRunning()) return;
  Flow flow;
  IUpdateUi* ui = ctx.ui;

  wxString serverVersion;
  wxString text;
  bool checked = false;
  ui->RunBusy(wxString(), [&] { checked = ctx.engine->CheckUpdate(&serverVersion, &text, ctx.channel); });
  if (!checked || flow.ended) return;
  if (!IsNewerVersion(GetProductVersion(), serverVersion)) return;
  // The balloon is skipped when no tray icon is installed; the download goes on either way.
  if (ui->IsTrayInstalled()) {
    ui->ShowBalloon(false, msgbox::InformationTitle(),
                    wxString::Format(_("Found new Mivo version v%s. Downloading..."), serverVersion));
  }
  wxString folder;
  if (!ctx.prepareFolder(&folder)) return;
  const wxString path = InstallerPath(folder, serverVersion, ctx.channel);
  if (path.empty() || !RemoveStale(path)) return;
  bool downloaded = false;
  // This RunBusy has no Cancel button, but the download still watches flow.ended, so
  // EndRunningFlow can cut it short.
  ui->RunBusy(wxString(),
              [&] { downloaded = ctx.engine->DownloadUpdate(path, ctx.channel, serverVersion, &flow.ended); });
  if (!downloaded || flow.ended) return;
  ui->ShowBalloon(true, msgbox::InformationTitle(), _("Downloading completed. Installing new updates..."));
  bool installed = false;
  ui->RunBusy(wxString(), [&] {
    ctx.engine->StopDaemon();
    installed = ctx.engine->InstallUpdate(path);
  });
  // Failures here end the automatic flow silently. Only a successful install, with the flow not
  // ended, restarts the client.
  if (installed && !flow.ended && ctx.restartClient) ctx.restartClient();
}

}  // namespace update
