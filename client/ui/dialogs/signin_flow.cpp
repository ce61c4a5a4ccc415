/*
 * Decides the two sign-in actions through engine and screen interfaces. Both start with AllFilled,
 * which focuses the first empty field. WizardSignIn readies the daemon, starts an asynchronous
 * login and calls WaitStateChange on the logging-in state, running each wait through RunBusy.
 * DialogSignIn makes one DoLogin call inside RunBusy. SecurePage builds an https address from a
 * site string.
 */
#include "client/ui/dialogs/signin_flow.h"

#include <wx/defs.h>
#include <wx/translation.h>

namespace dialogs {

// wxTRANSLATE only marks these texts for catalog extraction and leaves them as plain literals.
// Each is translated at display time through wxGetTranslation.
const char* const kEnterAccountInfo = wxTRANSLATE("Please enter account information...");
const char* const kPreparingToVerify = wxTRANSLATE("Preparing to verify account information...");
const char* const kVerifyingNow = wxTRANSLATE("Please wait. Verifying account information now...");
const char* const kLoginFailedNetwork = wxTRANSLATE("Login failed. Please check your network connectivity.");
const char* const kLoginFailedComponent =
    wxTRANSLATE("Login failed as one important component of Mivo does not work. Please quit Mivo and restart, "
    "and then try again.");
const char* const kLoginFailedVerify = wxTRANSLATE("Login failed. Please verify your account information.");

namespace {

// Focuses the first empty field; false when one is empty.
bool AllFilled(IDialogUi& ui, const wxString& user, const wxString& password, const wxString& device) {
  if (user.empty()) {
    ui.Focus(Field::User);
  } else if (password.empty()) {
    ui.Focus(Field::Password);
  } else if (device.empty()) {
    ui.Focus(Field::Device);
  } else {
    return true;
  }
  return false;
}

}  // namespace

bool WizardSignIn(IEngine& engine, IDialogUi& ui, const wxString& user, const wxString& password,
                  const wxString& device) {
  if (!AllFilled(ui, user, password, device)) {
    ui.ShowStatus(wxGetTranslation(kEnterAccountInfo), true);
    return false;
  }
  ui.ShowStatus(wxGetTranslation(kPreparingToVerify), false);
  ui.Yield();

  int state = kStateUnknown;
  // QueryState is read afresh at each call, so the state may change between reads. The value read
  // after any restart or wait is the one that decides.
  ui.RunBusy(wxString(), [&] {
    if (engine.QueryState() == kStateUnknown) {
      engine.RestartDaemon();
    } else if (engine.QueryState() != kStateUnauthorized) {
      engine.WaitStateValue();
    }
    state = engine.QueryState();
  });
  switch (state) {
    case kStateNetworkError:
      ui.ShowStatus(wxGetTranslation(kLoginFailedNetwork), true);
      return false;
    case kStateUnknown:
      ui.Message(wxGetTranslation(kLoginFailedComponent), wxGetTranslation("Mivo Error"), wxOK | wxICON_ERROR);
      return false;
    default:
      break;
  }

  // Only a result of 1 counts as started. With any other value the page still waits below, but it
  // then fails at the check after the wait.
  bool started = engine.LoginAsync(user, password, device) == 1;
  if (started) {
    ui.ShowStatus(wxGetTranslation(kVerifyingNow), false);
    ui.Yield();
  }
  bool changed = false;
  ui.RunBusy(wxString(), [&] { changed = engine.WaitStateChange(kStateLoggingIn); });
  if (!changed) {
    // Still signing in after the wait: reported as a failure, the sign-in
    // goes on in the background.
    ui.ShowStatus(wxGetTranslation(kLoginFailedVerify), true);
    ui.Focus(Field::User);
    return false;
  }
  wxString account, deviceName;
  engine.GetAccount(&account, &deviceName);
  // Requiring started means an account the engine already held cannot pass for this login.
  if (!started || !engine.LoginSucceeded() || account.empty()) {
    ui.ShowStatus(wxGetTranslation(kLoginFailedVerify), true);
    return false;
  }
  return true;
}

int DialogSignIn(IEngine& engine, IDialogUi& ui, const wxString& user, const wxString& password,
                 const wxString& device) {
  // Unlike the wizard, an empty field shows no status text here; the focus alone points at it.
  if (!AllFilled(ui, user, password, device)) return kLoginStay;
  int rc = 0;
  ui.RunBusy(wxGetTranslation("Please wait. Verifying the account information now..."),
             [&] { rc = engine.DoLogin(user, password, device); });
  if (rc != 0) {
    ui.Message(wxGetTranslation(kLoginFailedVerify), wxGetTranslation("Mivo Warning"), wxOK | wxICON_EXCLAMATION);
    return kLoginStay;
  }
  return kLoginDone;
}

}  // namespace dialogs

namespace dialogs {

wxString SecurePage(const wxString& website, const wxString& path) {
  wxString host = website;
  for (const char* scheme : {"https://", "http://"}) {
    if (host.Lower().StartsWith(scheme)) {
      host = host.Mid(wxStrlen(scheme));
      break;
    }
  }
  host = host.BeforeFirst('/');
  if (host.empty()) return {};
  return "https://" + host + path;
}

}  // namespace dialogs
