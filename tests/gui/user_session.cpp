/*
 * Sets up and ends a client session against the real daemon: SetUp creates the run and state
 * folders, points XDG_RUNTIME_DIR at the run folder and names the programs to start; TearDown
 * stops them and restores the environment.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include "client/enginelink/channel.h"
#include "client/shell/shell.h"
#include "testing/mivod.h"
#include "tests/gui/session.h"

namespace mivotest {

void UserSession::SetUp() {
  ::mkdir(runtime.c_str(), 0700);
  ::mkdir(state.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  shell::SetShellToolPath(MIVO_SHUTILS);
  engine.SetDaemonArgs(wxString::Format(" -h 127.0.0.1 -p %d", cloud.port()));
  engine.SetProgramPaths({Mivod::Binary(), updater_, state});
}

void UserSession::TearDown() {
  // The updater is stopped only when updater_ holds a path.
  if (!updater_.empty()) engine.StopUpdater();
  engine.StopDaemon();
  ::unsetenv("XDG_RUNTIME_DIR");
  // The next session starts as a client does, with the start-up time-out.
  SetCommandTimeout(kStartupIoTimeoutMs);
}

}  // namespace mivotest
