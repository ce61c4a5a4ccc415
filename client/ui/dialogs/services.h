// What the dialogs are built on: the four interfaces of ports.h, bound
// once by the application and handed to each dialog it opens:
//
//   dialogs::EngineAdapter engine(syncEngine);   // adapters.h
//   dialogs::SettingsAdapter settings;
//   dialogs::ShellAdapter shell;
//   MyApp app;                                   // a dialogs::ClientAppBase
//   dialogs::DialogServices services{engine, settings, shell, app};
#pragma once

#include "client/ui/dialogs/ports.h"

namespace dialogs {

struct DialogServices {
  IEngine& engine;
  ISettings& settings;
  IShell& shell;
  IClientApp& app;
};

}  // namespace dialogs
