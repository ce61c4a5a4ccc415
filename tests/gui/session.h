// A user's session for the GUI tests that run the client against the real
// daemon: a private home with a runtime folder (0700, XDG_RUNTIME_DIR) and a
// state folder, a devcloud, and the facade set to start the real daemon
// (and the updater, when one is named) against it. TearDown stops what the
// facade started and restores the environment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/enginelink/syncengine.h"
#include "client/ui/app/context.h"
#include "client/ui/app/main_frame.h"
#include "client/ui/app/tray_icon.h"
#include "testing/devcloud.h"
#include "testing/home.h"

namespace mivotest {

class UserSession : public ::testing::Test {
 protected:
  // `updater`: the updater program the facade starts; "" for none.
  explicit UserSession(std::string updater = "") : updater_(std::move(updater)) {}
  void SetUp() override;
  void TearDown() override;

  PrivateHome home;
  DevCloud cloud;
  std::string runtime = home.Path() + "/run";
  std::string state = home.Path() + "/state";
  SyncEngine engine;

 private:
  std::string updater_;
};

// The session with the tray client's context and, once a test makes it, the
// client's main frame, which TearDown closes and destroys.
class ClientSession : public UserSession {
 protected:
  using UserSession::UserSession;
  void SetUp() override;
  void TearDown() override;

  // Closes the frame as quitting the client does (once).
  void CloseFrame();
  MivoTrayIcon* Tray() { return frame->GetTrayIcon(); }

  std::filesystem::path folder = std::filesystem::path(home.Path()) / "Mivo";
  ClientContext context{engine};
  MivoMain* frame = nullptr;

 private:
  bool closed_ = false;
};

}  // namespace mivotest
