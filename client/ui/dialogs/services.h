// What the dialogs are built on: the four interfaces of ports.h, bound
// once by the application (adapters.h gives the real ones) and handed to
// each dialog it opens.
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
