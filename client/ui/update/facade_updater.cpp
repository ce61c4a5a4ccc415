/*
 * Forwards each operation of the update flows' engine interface to the SyncEngine call of the same
 * name and returns that call's result. The cancel pointer is passed through, so the flows can run
 * against this adapter or a test engine.
 */
#include "client/ui/update/facade_updater.h"

#include "client/enginelink/syncengine.h"

namespace update {

bool FacadeUpdater::CheckUpdate(wxString* serverVersion, wxString* text,
                                const wxString& channel) {
  return engine_.CheckUpdate(serverVersion, text, channel);
}

bool FacadeUpdater::DownloadUpdate(const wxString& path, const wxString& channel,
                                   const wxString& serverVersion, const std::atomic<bool>* cancel) {
  return engine_.DownloadUpdate(path, channel, serverVersion, cancel);
}

bool FacadeUpdater::StopDaemon() { return engine_.StopDaemon(); }

bool FacadeUpdater::InstallUpdate(const wxString& path) { return engine_.InstallUpdate(path); }

}  // namespace update
