// The update flows' engine: the facade's updater operations.
#pragma once

#include "client/ui/update/update_flow.h"

// A declaration suffices here because only a reference is held; the definition is included where
// the calls are made.
class SyncEngine;

namespace update {

class FacadeUpdater : public IUpdateEngine {
 public:
  explicit FacadeUpdater(SyncEngine& engine) : engine_(engine) {}
  bool CheckUpdate(wxString* serverVersion, wxString* text, const wxString& channel) override;
  bool DownloadUpdate(const wxString& path, const wxString& channel, const wxString& serverVersion,
                      const std::atomic<bool>* cancel) override;
  bool StopDaemon() override;
  bool InstallUpdate(const wxString& path) override;

 private:
  // A reference member, so the engine must outlive the adapter.
  SyncEngine& engine_;
};

}  // namespace update
