// The shell tool for real, run through the client's shell functions in a
// private HOME, its results read back the way the client reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/settings/settings.h"
#include "client/shell/shell.h"
#include "testing/desktop_launch.h"
#include "testing/home.h"

namespace fs = std::filesystem;

namespace shell {
namespace {

// The status of ReadFile is ignored, so a test sees whatever ReadFile left in the string, which
// starts empty; a missing file therefore compares like an empty one only if ReadFile writes
// nothing.
std::string Read(const std::string& p) {
  std::string s;
  settings::ReadFile(p, &s);
  return s;
}

class ShutilsTest : public ::testing::Test {
 protected:
  // Points the client's shell functions at the built tool for each test; TearDown clears the path
  // again so it does not carry over into other tests.
  void SetUp() override { SetShellToolPath(SHUTILS_PATH); }
  void TearDown() override { SetShellToolPath(""); }
  // Runs the tool directly with SHUTILS_PATH as argv[0] and returns its exit code. The EXPECT
  // checks only that the launch itself worked, and code stays -1 if RunHelperCommand never sets
  // it.
  static int Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{SHUTILS_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    EXPECT_EQ(RunHelperCommand(&code, argv), 0);
    return code;
  }
  // The fixture is built anew for each test, so every test starts with its own empty home.
  mivotest::PrivateHome home_;
};

TEST_F(ShutilsTest, BookmarkIsAddedOnceRemovedAndChecked) {
  const std::string marks = home_.Path() + "/.config/gtk-3.0/bookmarks";
  fs::create_directories(fs::path(marks).parent_path());
  std::ofstream(marks) << "file:///home/u/Music Music\nsftp://host/x\n";
  const std::string folder = home_.Path() + "/My \"Mivo\" 100%";
  // The expected line percent-encodes the space, double quote and percent sign in the folder, then
  // adds a space and the display name.
  const std::string line = "file://" + home_.Path() + "/My%20%22Mivo%22%20100%25 My Mivo";

  EXPECT_FALSE(IsInMyComputer());
  // Adding with and without a trailing slash must yield a single line, so the folder is normalised
  // before the duplicate check.
  ASSERT_TRUE(AddToMyComputer("My Mivo", "Open Mivo Folder", folder + "/", "/opt/mivo/mivo,0"));
  ASSERT_TRUE(AddToMyComputer("My Mivo", "Open Mivo Folder", folder, "/opt/mivo/mivo,0"));
  // Existing lines keep their order and the new bookmark is appended after them.
  EXPECT_EQ(Read(marks), "file:///home/u/Music Music\nsftp://host/x\n" + line + "\n");
  EXPECT_TRUE(IsInMyComputer());

  ASSERT_TRUE(RemoveFromMyComputer());
  EXPECT_EQ(Read(marks), "file:///home/u/Music Music\nsftp://host/x\n");
  EXPECT_FALSE(IsInMyComputer());
  EXPECT_TRUE(RemoveFromMyComputer());  // nothing left to remove

  // A bookmark the user removed by hand is reported missing.
  ASSERT_TRUE(AddToMyComputer("My Mivo", "tip", folder, "icon"));
  // Overwriting the file drops the bookmark behind the client's back; the check must read the
  // bookmarks file itself to see it gone.
  std::ofstream(marks) << "sftp://host/x\n";
  EXPECT_FALSE(IsInMyComputer());

  // A damaged settings file is set aside by the next bookmark, not in its way.
  ASSERT_TRUE(RemoveFromMyComputer());
  // Replaces the settings file with text that cannot be parsed.
  std::ofstream(settings::Store().Path().first) << "{damaged";
  ASSERT_TRUE(AddToMyComputer("My Mivo", "tip", folder, "icon"));
  EXPECT_TRUE(IsInMyComputer());

  // A newline in the name would split the one-line bookmark, and a relative folder is refused as
  // well.
  EXPECT_FALSE(AddToMyComputer("My\nMivo", "tip", folder, "icon"));
  EXPECT_FALSE(AddToMyComputer("My Mivo", "tip", "relative/folder", "icon"));
}

TEST_F(ShutilsTest, LibrariesAreUnsupported) {
  EXPECT_FALSE(AddToLibrary("My Mivo", home_.Path(), "icon"));
  EXPECT_FALSE(IsInLibrary("My Mivo"));
  EXPECT_FALSE(RemoveFromLibrary("My Mivo"));
}

TEST_F(ShutilsTest, AutostartEntryIsWrittenAndRemoved) {
  const std::string entry = home_.Path() + "/.config/autostart/mivo.desktop";
  EXPECT_FALSE(IsStartupEnabled());
  // The '#' marks enclose the program path, so its space stays inside one argument; the rest is
  // split on whitespace, so the double space gives no empty argument, as the Exec line below
  // shows.
  ASSERT_TRUE(SetStartup("#/opt/my mivo/mivo# --autorun  -l", true));
  EXPECT_TRUE(IsStartupEnabled());
  EXPECT_EQ(Read(entry),
            "[Desktop Entry]\nType=Application\nName=Mivo\n"
            "Exec=\"/opt/my mivo/mivo\" \"--autorun\" \"-l\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Disabling ignores the command, and a second disable still succeeds once the entry is gone.
  ASSERT_TRUE(SetStartup("", false));
  EXPECT_FALSE(IsStartupEnabled());
  EXPECT_TRUE(SetStartup("", false));
  EXPECT_FALSE(fs::exists(entry));

  // A '#' in the program's path: the entry runs that program.
  ASSERT_TRUE(SetStartup(MarkStartupProgram("#/opt/a#b/mivo# --autorun", "/opt/a#b/mivo"), true));
  EXPECT_NE(Read(entry).find("\nExec=\"/opt/a#b/mivo\" \"--autorun\"\n"), std::string::npos) << Read(entry);
  EXPECT_EQ(MarkStartupProgram("#/opt/mivo# -l", "/other/mivo"), "#/opt/mivo# -l");

  EXPECT_FALSE(SetStartup("", true));              // no program
  EXPECT_FALSE(SetStartup("#/opt/mivo --x", true));  // one mark only
  // A name that climbs out of the autostart folder exits 2 and writes nothing outside it.
  EXPECT_EQ(Run({"autorun", "add", "../evil", "#/bin/true#"}), 2);
  EXPECT_FALSE(fs::exists(home_.Path() + "/.config/evil.desktop"));
}

// The entry as the session reads it at log-in: GLib loads it and starts the
// program at its exact path with its arguments, whatever the path holds.
TEST_F(ShutilsTest, AutostartEntryStartsTheProgramThroughGLib) {
  const std::string entry = home_.Path() + "/.config/autostart/mivo.desktop";
  const std::string record = home_.Path() + "/argv.rec";
  // Each folder name holds characters that desktop-entry quoting, '%' field codes or a shell would
  // treat specially.
  for (const char* folder : {"plain", "with blanks", "100%", "#hash", "q\"uo'te", "back\\slash", "$HOME `b`",
                             "a b%c#d\"e'f\\g$h`i%%##"}) {
    const std::string program = home_.Path() + "/" + std::string(folder) + "/mivo";
    fs::create_directories(fs::path(program).parent_path());
    ASSERT_TRUE(mivotest::WriteArgvRecorder(program, record));
    ASSERT_TRUE(SetStartup(MarkStartupProgram("#" + program + "# --autorun -l", program), true)) << folder;
    // Removing the record first means a record left by the previous folder cannot pass this one.
    fs::remove(record);
    // An empty string from the launcher means GLib loaded the entry and started it.
    ASSERT_EQ(mivotest::LaunchDesktopEntry(entry, {}), "") << folder << "\n" << Read(entry);
    EXPECT_EQ(mivotest::RecordedArgv(record), (std::vector<std::string>{program, "--autorun", "-l"})) << folder;
  }
  // A program env cannot start is refused, and the entry left as it was.
  const std::string before = Read(entry);
  const std::string odd = home_.Path() + "/a=b%/mivo";
  EXPECT_FALSE(SetStartup(MarkStartupProgram("#" + odd + "# --autorun", odd), true));
  EXPECT_EQ(Read(entry), before);
}

TEST_F(ShutilsTest, FlagsAreSetAndReadBackThroughTheStore) {
  EXPECT_FALSE(IsAutoUpdateEnabled());
  ASSERT_TRUE(SetAutoUpdate(true));
  EXPECT_TRUE(IsAutoUpdateEnabled());
  ASSERT_TRUE(SetAutoUpdate(false));
  EXPECT_FALSE(IsAutoUpdateEnabled());
  // n starts at 9, so reading back 0 proves the store wrote false as the number 0.
  uint32_t n = 9;
  ASSERT_EQ(settings::Store().GetNumber(settings::kAutoUpdate, &n), 0);
  EXPECT_EQ(n, 0u);

  bool installed = true, wanted = false;
  ASSERT_TRUE(EnableShellExt(true));
  // Enabling records only the wish; installed stays false until InstallShellExt runs.
  GetShellExtState(&installed, &wanted);
  EXPECT_FALSE(installed);
  EXPECT_TRUE(wanted);
  ASSERT_TRUE(InstallShellExt(true));
  // A null pointer is passed for the state the caller does not need.
  GetShellExtState(&installed, nullptr);
  EXPECT_TRUE(installed);
  EXPECT_EQ(Read(ShellExtMarkerPath()), ShellExtLibraryPath() + "\n");
  ASSERT_TRUE(EnableShellExt(false));
  ASSERT_TRUE(InstallShellExt(false));
  GetShellExtState(&installed, &wanted);
  EXPECT_FALSE(installed);
  EXPECT_FALSE(wanted);
}

TEST_F(ShutilsTest, BadCommandsExitTwo) {
  // Unknown verbs, missing or extra arguments and bad values all exit 2, while explorer restart is
  // accepted and exits 0.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"vdisk"}, {"vdisk", "add", "only-a-name"}, {"autoupdate", "maybe"}, {"shellext", "install"},
           {"explorer", "stop"}, {"format", "c:"}}) {
    EXPECT_EQ(Run(args), 2) << (args.empty() ? "" : args[0]);
  }
  EXPECT_EQ(Run({"explorer", "restart"}), 0);
}

}  // namespace
}  // namespace shell
