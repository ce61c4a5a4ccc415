// main of the GUI test binaries: see gui.h.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/init.h>
#include <wx/toplevel.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/gui.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (listing) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  // A session bus of our own: run again inside dbus-run-session.
  if (!std::getenv("MIVO_GUI_SESSION")) {
    setenv("MIVO_GUI_SESSION", "1", 1);
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
    std::perror("gui: dbus-run-session");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  if (!mivotest::desktop::Start()) {
    mivotest::desktop::Stop();
    return 1;
  }
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "gui: wxWidgets did not start\n");
    mivotest::desktop::Stop();
    return 1;
  }
  // wx's messages go to standard error, never into a modal box that would
  // wait for a click.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  wxInitAllImageHandlers();
  int rc = 0;
  {
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    rc = RUN_ALL_TESTS();
    for (wxWindow* w : wxTopLevelWindows) w->Destroy();
    mivotest::Settle();
  }
  wxEntryCleanup();
  mivotest::desktop::Stop();
  if (rc == 0) std::filesystem::remove_all(mivotest::LogDir());
  else std::fprintf(stderr, "gui: the desktop's logs are in %s\n", mivotest::LogDir().c_str());
  return rc;
}
