#include "client/ui/dialogs/adapters.h"

#include "client/enginelink/syncengine.h"

namespace dialogs {

namespace {

// Records the sign-in's result, then lets the facade's own callback set the
// state, so that the result is known once the state has changed.
class LoginCallback : public IAsyncCallback {
 public:
  LoginCallback(std::shared_ptr<std::atomic<int>> result, std::unique_ptr<IAsyncCallback> next)
      : result_(std::move(result)), next_(std::move(next)) {}
  void OnComplete(int32_t result) override {
    result_->store(result);
    next_->OnComplete(result);
  }

 private:
  std::shared_ptr<std::atomic<int>> result_;
  std::unique_ptr<IAsyncCallback> next_;
};

}  // namespace

int EngineAdapter::QueryState() { return engine_.QueryState(); }
int EngineAdapter::RestartDaemon() { return engine_.RestartDaemon(); }
bool EngineAdapter::WaitStateValue() { return engine_.WaitStateValue(); }

int EngineAdapter::LoginAsync(const wxString& user, const wxString& password, const wxString& device) {
  auto result = std::make_shared<std::atomic<int>>(-1);
  int rc = engine_.RunAsync(std::make_unique<_AsyncLogin>(&engine_, user, password, device),
                            std::make_unique<LoginCallback>(result, DefaultAsyncCallback::Default(&engine_)),
                            STATE_LOGGING_IN);
  loginResult_ = rc == kAsyncStarted ? result : std::make_shared<std::atomic<int>>(-1);
  return rc;
}

bool EngineAdapter::LoginSucceeded() { return loginResult_->load() == kOpOk; }
bool EngineAdapter::WaitStateChange(int state) { return engine_.WaitStateChange(state); }

int EngineAdapter::DoLogin(const wxString& user, const wxString& password, const wxString& device) {
  return engine_.DoLogin(user, password, device);
}

void EngineAdapter::GetAccount(wxString* user, wxString* device) {
  wxString email;
  bool activated = false;
  engine_.GetAccountInfo(user, &email, device, &activated);
}

int EngineAdapter::SyncAsync(const wxString& remote, const wxString& local) { return engine_.SyncAsync(remote, local); }
wxString EngineAdapter::GetSyncPath() { return engine_.GetSyncPath(); }
bool EngineAdapter::IsPaused() { return engine_.IsPaused(); }
bool EngineAdapter::PollEnabled() { return engine_.IsPollEnabled(); }
void EngineAdapter::SetPollEnabled(bool on) { engine_.SetPollEnabled(on); }
int EngineAdapter::Logout() { return engine_.Logout(); }
int EngineAdapter::MoveSyncPath(const wxString& folder) { return engine_.MoveSyncPath(folder); }

bool SettingsAdapter::GetString(const wxString& name, wxString* value) {
  std::string v;
  if (store_.GetString(name.utf8_string(), &v) != 0) return false;
  *value = wxString::FromUTF8(v);
  return true;
}

bool SettingsAdapter::SetString(const wxString& name, const wxString& value) {
  return store_.SetString(name.utf8_string(), value.utf8_string()) == 0;
}

bool SettingsAdapter::GetNumber(const wxString& name, long* value) {
  uint32_t v = 0;
  if (store_.GetNumber(name.utf8_string(), &v) != 0) return false;
  *value = static_cast<long>(static_cast<int32_t>(v));
  return true;
}

bool SettingsAdapter::SetNumber(const wxString& name, long value) {
  return store_.SetNumber(name.utf8_string(), static_cast<uint32_t>(value)) == 0;
}

}  // namespace dialogs
