/*
 * Unit tests that drive the sign-in decisions and SecurePage through fake engine and screen
 * objects sharing one Log, so each test can check which calls were made and in what order. The
 * wizard tests queue daemon states and login results in the fake engine, then compare the
 * decision, the status line, the focus and the logged calls.
 */
#include "client/ui/dialogs/signin_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "client/ui/dialogs/dialog_fakes.h"

namespace dialogs {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace dialogs::testing;

// True when some log line starts with prefix. rfind at position 0 matches only at the start, so a
// line with extra arguments after the prefix still counts.
bool Has(const Log& log, const std::string& prefix) {
  return std::any_of(log.begin(), log.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

// Each row leaves a different first field empty. A fresh log and fresh fakes per row keep the rows
// independent.
TEST(WizardSignIn, AnEmptyFieldFocusesTheFirstEmptyOneAndAsksNothing) {
  struct Case {
    const char *user, *password, *device, *focus;
  } cases[] = {
      {"", "", "", "user"},
      {"", "pw", "box", "user"},
      {"demo", "", "", "password"},
      {"demo", "pw", "", "device"},
  };
  for (const auto& c : cases) {
    Log log;
    FakeEngine engine(&log);
    FakeUi ui(&log);
    EXPECT_FALSE(WizardSignIn(engine, ui, c.user, c.password, c.device));
    EXPECT_EQ(ui.focused, c.focus) << c.user << "/" << c.password << "/" << c.device;
    EXPECT_EQ(ui.status, kEnterAccountInfo);
    EXPECT_TRUE(ui.statusIsError);
    EXPECT_EQ(engine.queries, 0);
    // An empty log and zero queries show that the check stops before any engine call or busy step.
    EXPECT_TRUE(log.empty());
  }
}

// The daemon's states at the three queries, what the sign-in does, and
// what the page decides.
TEST(WizardSignIn, DecisionTable) {
  struct Case {
    const char* name;
    std::deque<int> states;
    int loginAsync;        // LoginAsync's result
    bool succeeds;         // the login itself
    bool changes;          // the state left 1008 in time
    const char* heldUser;  // an account the facade held before
    bool allowed;
    std::string status;
    bool restarted, waited, loginTried;
  } cases[] = {
      {"asks for a sign-in", {4}, 1, true, true, "", true, kVerifyingNow, false, false, true},
      {"unreachable, restarted", {-2, 4}, 1, true, true, "", true, kVerifyingNow, true, false, true},
      {"signed in elsewhere: waits first", {1, 0, 4}, 1, true, true, "", true, kVerifyingNow, false, true, true},
      {"network error", {4, 4, -1}, 1, true, true, "", false, kLoginFailedNetwork, false, false, false},
      {"still unreachable", {-2, -2}, 1, true, true, "", false, kPreparingToVerify, true, false, false},
      {"wrong password", {4}, 1, false, true, "", false, kLoginFailedVerify, false, false, true},
      {"wrong password, old account held", {4}, 1, false, true, "old", false, kLoginFailedVerify, false, false,
       true},
      {"busy, old account held", {4}, 2, true, true, "old", false, kLoginFailedVerify, false, false, true},
      {"still signing in after the wait", {4}, 1, true, false, "", false, kLoginFailedVerify, false, false, true},
  };
  // SCOPED_TRACE adds the row's name to any failure reported inside this loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    FakeEngine engine(&log);
    FakeUi ui(&log);
    engine.states = c.states;
    engine.loginAsyncResult = c.loginAsync;
    engine.loginSucceeds = c.succeeds;
    engine.stateChanges = c.changes;
    engine.user = c.heldUser;
    EXPECT_EQ(WizardSignIn(engine, ui, "demo", "secret", "box"), c.allowed);
    EXPECT_EQ(ui.status, c.status);
    // An error status is expected for every refusal except the still-unreachable row. That failure
    // goes to a box and leaves the non-error preparing text on the status line.
    EXPECT_EQ(ui.statusIsError, !c.allowed && c.status != kPreparingToVerify);
    EXPECT_EQ(Has(log, "RestartDaemon"), c.restarted);
    EXPECT_EQ(Has(log, "WaitStateValue"), c.waited);
    // The login counts as tried only when LoginAsync was logged with the entered values. The
    // network-error and still-unreachable rows stop before it.
    EXPECT_EQ(Has(log, "LoginAsync demo secret box"), c.loginTried);
    EXPECT_THAT(engine.guiThreadWaits, IsEmpty());  // the windows stay alive meanwhile
  }
}

TEST(WizardSignIn, StillUnreachableShowsTheComponentErrorBox) {
  Log log;
  FakeEngine engine(&log);
  FakeUi ui(&log);
  engine.states = {-2};
  EXPECT_FALSE(WizardSignIn(engine, ui, "demo", "secret", "box"));
  EXPECT_THAT(ui.messages, ElementsAre(std::string("Mivo Error: ") + kLoginFailedComponent));
  // The restart is the only engine step logged, followed by the error box, so no login is
  // attempted.
  EXPECT_THAT(log, ElementsAre("RestartDaemon", "Message Mivo Error"));
}

TEST(WizardSignIn, ASignInStillRunningFocusesTheUserName) {
  Log log;
  FakeEngine engine(&log);
  FakeUi ui(&log);
  engine.states = {4};
  engine.stateChanges = false;
  EXPECT_FALSE(WizardSignIn(engine, ui, "demo", "secret", "box"));
  EXPECT_EQ(ui.focused, "user");
  // Exactly the login start and the wait are logged before the page gives up.
  EXPECT_THAT(log, ElementsAre("LoginAsync demo secret box", "WaitStateChange 1008"));
}

TEST(DialogSignIn, EmptyFieldsSendNothingAndShowNoMessage) {
  struct Case {
    const char *user, *password, *device, *focus;
  } cases[] = {{"", "", "", "user"}, {"demo", "", "box", "password"}, {"demo", "pw", "", "device"}};
  for (const auto& c : cases) {
    Log log;
    FakeEngine engine(&log);
    FakeUi ui(&log);
    EXPECT_EQ(DialogSignIn(engine, ui, c.user, c.password, c.device), kLoginStay);
    EXPECT_EQ(ui.focused, c.focus);
    // Nothing is logged, so no busy notice runs and DoLogin is never called.
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(ui.messages.empty());
  }
}

TEST(DialogSignIn, AFailureKeepsTheDialogAndASecondTryCanSucceed) {
  Log log;
  FakeEngine engine(&log);
  FakeUi ui(&log);
  engine.doLoginResult = 3;
  EXPECT_EQ(DialogSignIn(engine, ui, "demo", "wrong", "box"), kLoginStay);
  EXPECT_THAT(ui.messages, ElementsAre(std::string("Mivo Warning: ") + kLoginFailedVerify));
  EXPECT_THAT(log, ElementsAre("Busy Please wait. Verifying the account information now...", "DoLogin demo wrong box",
                               "Busy end", "Message Mivo Warning"));

  // The same fakes are reused and only the DoLogin result changes. The second call must therefore
  // succeed and add no further message.
  engine.doLoginResult = 0;
  EXPECT_EQ(DialogSignIn(engine, ui, "demo", "right", "box"), kLoginDone);
  EXPECT_EQ(ui.messages.size(), 1u);
  EXPECT_THAT(log, Contains("DoLogin demo right box"));
  EXPECT_THAT(engine.guiThreadWaits, IsEmpty());  // the windows stay alive meanwhile
}

}  // namespace
}  // namespace dialogs

namespace dialogs {
namespace {

// The cases cover each scheme, an upper-case scheme, a port with a trailing path, no scheme, and
// inputs with no host.
TEST(SecurePage, IsTheSitesPageOverHttps) {
  struct Case {
    const char *site, *want;
  } cases[] = {
      {"http://www.mivo.test", "https://www.mivo.test/getpwd/"},
      {"https://www.mivo.test/", "https://www.mivo.test/getpwd/"},
      {"HTTP://www.mivo.test:8080/x", "https://www.mivo.test:8080/getpwd/"},
      {"www.mivo.test", "https://www.mivo.test/getpwd/"},
      {"", ""},
      {"http://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SecurePage(c.site, "/getpwd/"), c.want) << c.site;
}

}  // namespace
}  // namespace dialogs
