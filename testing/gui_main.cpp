// main of the GUI test binaries: see gui.h.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/init.h>
#include <wx/toplevel.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/gui.h"

namespace {

pid_t group = 0;

void EndGroup(int sig) {
  if (group > 0) ::kill(-group, SIGKILL);
  _exit(128 + sig);
}

// Runs args in a process group of its own and, once it ends (a crash
// included) or this process is told to end, kills what is left in that
// group: a program the test started (the daemon) must not outlive it and
// hold the test runner's output open. The exit status is the child's, or
// 128 + the signal that ended it.
int RunInOwnGroup(std::vector<char*>& args) {
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("gui: fork");
    return 1;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    execvp(args[0], args.data());
    std::perror("gui: dbus-run-session");
    _exit(127);
  }
  ::setpgid(pid, pid);  // either side may run first
  group = pid;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) std::signal(sig, EndGroup);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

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
    return RunInOwnGroup(args);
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
