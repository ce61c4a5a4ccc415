// The two sign-in decisions: Next on the link wizard's sign-in page, and
// the Login button of the sign-in dialog.
#pragma once

#include <wx/string.h>

#include "client/ui/dialogs/ports.h"

namespace dialogs {

// Sign-in texts, untranslated (the callers translate).
extern const char* const kEnterAccountInfo;
extern const char* const kPreparingToVerify;
extern const char* const kVerifyingNow;
extern const char* const kLoginFailedNetwork;
extern const char* const kLoginFailedComponent;
extern const char* const kLoginFailedVerify;

// Next on the sign-in page: makes sure the daemon can take a sign-in, signs
// in and waits for the outcome. True lets the wizard move on; false keeps
// it on the page, with the reason on the status line or in a box. The
// sign-in counts only when this login itself succeeded: an account the
// facade still holds from before does not.
bool WizardSignIn(IEngine& engine, IDialogUi& ui, const wxString& user, const wxString& password,
                  const wxString& device);

// The Login button of the sign-in dialog. kLoginDone ends the dialog's
// modal run with that result; kLoginStay keeps it open.
constexpr int kLoginDone = 10011;
constexpr int kLoginStay = 0;
int DialogSignIn(IEngine& engine, IDialogUi& ui, const wxString& user, const wxString& password,
                 const wxString& device);

}  // namespace dialogs

namespace dialogs {

// The page `path` ("/forget_password") of the web site, always over https;
// empty when the site has no host.
wxString SecurePage(const wxString& website, const wxString& path);

}  // namespace dialogs
