/*
 * Tests of the shell helpers, run against shell scripts in a private home's bin folder. Those
 * scripts write each argument they get to a record file, and each test compares the recorded
 * argument lists and the function's result with the expected ones. Most tests reach a script in
 * one of two ways: through SetShellToolPath, or by putting bin first on PATH so that xdg-open or
 * gio resolve to it. The fixture's TearDown resets the tool path. Tests that change PATH restore
 * it themselves at their end. Operations that launch without waiting are polled until the record
 * shows a finished run.
 */
#include "client/shell/shell.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "client/settings/settings.h"
#include "client/shell/desktop_entry.h"
#include "client/shell/sendto_mgr.h"
#include "testing/desktop_launch.h"
#include "testing/home.h"
#include "testing/until.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace shell {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// ReadFile's status is ignored, so callers only search or compare the text that comes back.
std::string Read(const std::string& p) {
  std::string s;
  settings::ReadFile(p, &s);
  return s;
}
// Binary mode writes the text byte for byte, CR LF included. The temporary stream is destroyed at
// the end of the statement, so the file is complete before the next line runs.
void Write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A private home with a recording stand-in for a program: each run appends
// its arguments, one a line, and a line "--end--" to a record file, and
// exits with the number in the file "exit-<first argument>" (0 without it).
class ShellTest : public ::testing::Test {
 protected:
  // Each test gets its own home, so bin, its record and its exit files never carry over between
  // tests.
  void SetUp() override {
    bin_ = home_.Path() + "/bin";
    fs::create_directories(bin_);
  }
  // An empty path brings back the default lookup, which HelperPathTest shows to be
  // HelperPath("shutils").
  void TearDown() override { SetShellToolPath(""); }

  // printf '%s\n' writes each argument verbatim on its own line, so blanks, quotes and semicolons
  // survive. The chmod makes the script runnable, and the returned path is what SetShellToolPath
  // takes.
  std::string Recorder(const std::string& name) {
    std::string path = bin_ + "/" + name;
    Write(path, "#!/bin/sh\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + bin_ + "/record'; done\n"
                "echo --end-- >> '" + bin_ + "/record'\n"
                "[ -f '" + bin_ + "/exit-'\"$1\" ] && exit \"$(cat '" + bin_ + "/exit-'\"$1\")\"\n"
                "exit 0\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The exit file lasts for the rest of the test. For example, ExitWith("vdisk", 3) makes every
  // later run whose first argument is vdisk exit with status 3.
  void ExitWith(const std::string& first_arg, int code) { Write(bin_ + "/exit-" + first_arg, std::to_string(code)); }
  // Parsing starts with one open call, and each --end-- closes it and opens the next. For example,
  // "vdisk", "del", "--end--" yields {{"vdisk","del"},{}}, and pop_back drops the empty tail. With
  // no record file, the result is an empty Calls. Removing the record gives the next case a clean
  // start.
  Calls TakeCalls() {
    Calls calls(1);
    std::ifstream in(bin_ + "/record");
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") calls.emplace_back();
      else calls.back().push_back(line);
    }
    calls.pop_back();
    fs::remove(bin_ + "/record");
    return calls;
  }

  mivotest::PrivateHome home_;
  std::string bin_;
};

TEST_F(ShellTest, EachToolOperationRunsTheToolWithItsWordsAndArguments) {
  SetShellToolPath(Recorder("shutils"));
  // The blank, the quotes and the semicolon check that the tool receives the folder as one
  // argument, exactly as it is.
  const std::string folder = home_.Path() + "/My \"Mivo\"; x";
  const std::string icon = "/opt/mivo dir/mivo,0";
  struct Case {
    const char* what;
    bool (*run)(const std::string& folder, const std::string& icon);
    Calls want;
  };
  // The inputs carry extra trailing slashes on the folder (and on the library icon), while the
  // expected arguments have none, so the operations trim them. The adds first delete any existing
  // entry, which makes two calls each.
  const Case cases[] = {
      {"AddToMyComputer", [](auto& f, auto& i) { return AddToMyComputer("My Mivo", "Open Mivo Folder", f + "/", i); },
       {{"vdisk", "del"}, {"vdisk", "add", "My Mivo", "Open Mivo Folder", folder, icon}}},
      {"RemoveFromMyComputer", [](auto&, auto&) { return RemoveFromMyComputer(); }, {{"vdisk", "del"}}},
      {"IsInMyComputer", [](auto&, auto&) { return IsInMyComputer(); }, {{"vdisk", "check"}}},
      {"AddToLibrary", [](auto& f, auto& i) { return AddToLibrary("My Mivo", f + "//", i + "/"); },
       {{"lib", "del", "My Mivo"}, {"lib", "add", "My Mivo", folder, icon}}},
      {"RemoveFromLibrary", [](auto&, auto&) { return RemoveFromLibrary("My Mivo"); }, {{"lib", "del", "My Mivo"}}},
      {"IsInLibrary", [](auto&, auto&) { return IsInLibrary("My Mivo"); }, {{"lib", "check", "My Mivo"}}},
      {"SetStartup add", [](auto&, auto&) { return SetStartup("#/opt/mivo dir/mivo# --autorun  -l", true); },
       {{"autorun", "add", "Mivo", "#/opt/mivo dir/mivo# --autorun  -l"}}},
      {"SetStartup del", [](auto&, auto&) { return SetStartup("", false); }, {{"autorun", "del", "Mivo", ""}}},
      {"SetAutoUpdate on", [](auto&, auto&) { return SetAutoUpdate(true); }, {{"autoupdate", "enable"}}},
      {"SetAutoUpdate off", [](auto&, auto&) { return SetAutoUpdate(false); }, {{"autoupdate", "disable"}}},
      {"EnableShellExt on", [](auto&, auto&) { return EnableShellExt(true); }, {{"shellext", "enable"}}},
      {"EnableShellExt off", [](auto&, auto&) { return EnableShellExt(false); }, {{"shellext", "disable"}}},
  };
  // With no exit file present, every script run exits 0, so every operation must return true and
  // make exactly its listed calls.
  for (const Case& c : cases) {
    EXPECT_TRUE(c.run(folder, icon)) << c.what;
    EXPECT_EQ(TakeCalls(), c.want) << c.what;
  }
  // The result is the tool's exit status; a tool that cannot start is false.
  for (const char* word : {"vdisk", "lib", "autorun", "autoupdate", "shellext"}) ExitWith(word, 3);
  // Every first word now exits 3. That covers both the del and the add of the two-step operations,
  // so each case must report false.
  for (const Case& c : cases) EXPECT_FALSE(c.run(folder, icon)) << c.what;
  // A tool path that does not exist cannot be started, which is the other way to get false.
  SetShellToolPath(bin_ + "/missing");
  for (const Case& c : cases) EXPECT_FALSE(c.run(folder, icon)) << c.what;
}

TEST_F(ShellTest, InstallShellExtRunsOnlyWhenStateAndWishDiffer) {
  SetShellToolPath(Recorder("shutils"));
  const std::string lib = ShellExtLibraryPath();
  // The three bits of mask cover all eight combinations. Bit 0 means installed (the marker file
  // holds the library path), bit 1 means wanted (the stored kMivoExt number), and bit 2 is the
  // argument.
  for (int mask = 0; mask < 8; ++mask) {
    bool installed = mask & 1, wanted = mask & 2, install = mask & 4;
    fs::create_directories(fs::path(ShellExtMarkerPath()).parent_path());
    if (installed) Write(ShellExtMarkerPath(), lib);
    else fs::remove(ShellExtMarkerPath());
    ASSERT_EQ(settings::Store().SetNumber(settings::kMivoExt, wanted ? 1 : 0), 0);
    // The install's own status is not looked at, only the restart's.
    ExitWith("shellext", 4);
    const std::string what = "installed " + std::to_string(installed) + " wanted " + std::to_string(wanted) +
                             " install " + std::to_string(install);
    // The result is true even when nothing runs, and even when the install step exits 4.
    EXPECT_TRUE(InstallShellExt(install)) << what;
    Calls want;
    // The pair of calls happens whenever either the installed state or the wished state differs
    // from the argument. For example, installed 1, wanted 0, install 1 runs "install" and then the
    // restart, while 1, 1, 1 runs nothing.
    if (installed != install || wanted != install)
      want = {{"shellext", install ? "install" : "uninstall", lib}, {"explorer", "restart"}};
    EXPECT_EQ(TakeCalls(), want) << what;
  }
  // mask 7 leaves the extension installed and wanted, so InstallShellExt(false) must run, and a
  // restart exiting 1 turns the result false.
  ExitWith("explorer", 1);
  EXPECT_FALSE(InstallShellExt(false));  // installed and wanted, as left by the last case
  // With a tool that cannot start, the same request is also false.
  SetShellToolPath(bin_ + "/missing");
  EXPECT_FALSE(InstallShellExt(false));
}

TEST_F(ShellTest, ReadRegistryFlagWantsANonZeroNumber) {
  settings::Store s;
  EXPECT_FALSE(ReadRegistryFlag("AutoUpdate"));  // no store at all
  struct {
    const char* what;
    std::function<int()> set;
    bool want;
  } cases[] = {
      {"number 0", [&] { return s.SetNumber("AutoUpdate", 0); }, false},
      {"number 1", [&] { return s.SetNumber("AutoUpdate", 1); }, true},
      {"text 1", [&] { return s.SetString("AutoUpdate", "1"); }, false},
      {"missing", [&] { return s.Remove("AutoUpdate"); }, false},
  };
  // Only a stored number counts, so the text "1" is false. IsAutoUpdateEnabled must agree with
  // ReadRegistryFlag("AutoUpdate") in every case.
  for (auto& c : cases) {
    ASSERT_EQ(c.set(), 0) << c.what;
    EXPECT_EQ(ReadRegistryFlag("AutoUpdate"), c.want) << c.what;
    EXPECT_EQ(IsAutoUpdateEnabled(), c.want) << c.what;
  }
  // Any non-zero number reads as true, so 7 means wanted. GetShellExtState accepts nullptr for the
  // state it is not asked for.
  ASSERT_EQ(s.SetNumber("MivoExt", 7), 0);
  bool wanted = false;
  GetShellExtState(nullptr, &wanted);
  EXPECT_TRUE(wanted);
}

TEST(ShortenPathTest, FortyCharactersOrMoreAreCutInTheMiddle) {
  std::string dst = "untouched";
  // Below 40 characters, and for the empty string, the result is 1 and dst keeps its old value.
  EXPECT_EQ(ShortenPath(std::string(39, 'a'), &dst), 1);
  EXPECT_EQ(ShortenPath("", &dst), 1);
  EXPECT_EQ(dst, "untouched");

  std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  ASSERT_EQ(forty.size(), 40u);
  // At 40 characters the result is 0, with the first 15 and the last 15 kept around "...". That
  // gives 15 + 3 + 15 = 33 for this input.
  EXPECT_EQ(ShortenPath(forty, &dst), 0);
  EXPECT_EQ(dst, "0123456789abcde...pqrstuvwxyzABCD");
  EXPECT_EQ(dst.size(), 33u);

  // Characters, not bytes: 39 two-byte letters stay; 40 are cut whole.
  std::string e39, e40;
  for (int i = 0; i < 39; ++i) e39 += "\xC3\xA9";
  e40 = e39 + "\xC3\xA9";
  // 39 two-byte sequences are 78 bytes but only 39 characters, so nothing is cut.
  EXPECT_EQ(ShortenPath(e39, &dst), 1);
  EXPECT_EQ(ShortenPath(e40, &dst), 0);
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += "\xC3\xA9";
  // The cut counts 15 whole characters on each side, so no multi-byte sequence is split.
  EXPECT_EQ(dst, fifteen + "..." + fifteen);
}

TEST(WideToAnsiTest, ConvertsToUtf8) {
  struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"Mivo", "Mivo"},
      {u"caf\u00e9", "caf\xC3\xA9"},
      {u"\u6211\u7684", "\xE6\x88\x91\xE7\x9A\x84"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD800)) + u"x", "?x"},
  };
  // The cases check that a surrogate pair becomes one four-byte sequence. A lone high surrogate
  // becomes '?', and the text after it still converts.
  for (auto& c : cases) EXPECT_EQ(WideToAnsi(c.in), c.out);
}

TEST_F(ShellTest, OpenInExplorerOpensFoldersNeverFiles) {
  Recorder("xdg-open");
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
  // The blank and the quotes show that the path reaches the opener as one argument.
  std::string root = home_.Path() + "/sync \"x\"";
  fs::create_directories(root + "/sub");
  Write(root + "/run.sh", "#!/bin/sh\n");
  struct {
    std::string path;
    bool ok;
    std::string opened;  // empty: nothing run
  } cases[] = {
      {root + "/sub/", true, root + "/sub"},
      {root + "/sub", true, root},
      {root + "/run.sh", true, root},
      {root + "/missing.txt", true, root},
      {root + "/missing/a.txt", false, ""},
      {"", false, ""},
  };
  // A trailing slash opens that folder itself. A path without one opens its parent, whether it is
  // a folder, a file or a missing name. If the parent is missing, or the path is empty, the result
  // is false and nothing runs.
  for (auto& c : cases) {
    EXPECT_EQ(OpenInExplorer(c.path), c.ok) << c.path;
    Calls want;
    if (!c.opened.empty()) {
      want = {{c.opened}};
      // The opener runs in the background, so the test waits up to 10 seconds for the record to
      // show a finished run before reading it.
      ASSERT_TRUE(mivotest::Until(10s, [&] { return Read(bin_ + "/record").find("--end--") != std::string::npos; }));
    }
    EXPECT_EQ(TakeCalls(), want) << c.path;
  }
  ::setenv("PATH", saved.c_str(), 1);
}

// An opener that runs the file manager in the foreground does not hold the
// caller: OpenInExplorer returns while it still runs.
TEST_F(ShellTest, OpenInExplorerDoesNotWaitForTheOpener) {
  const std::string fifo = bin_ + "/go";
  // The fifo makes the opener block in read until the test writes to it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Write(bin_ + "/xdg-open", "#!/bin/sh\necho started > '" + bin_ + "/started'\nread x < '" + fifo + "'\n");
  ::chmod((bin_ + "/xdg-open").c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
  // The call runs on another thread, so if OpenInExplorer blocks, the test can still time it out
  // instead of hanging.
  auto opened = std::async(std::launch::async, [&] { return OpenInExplorer(home_.Path() + "/"); });
  // The check is taken before the opener is released. If OpenInExplorer waited for the opener,
  // wait_for would give up after 10 seconds.
  bool returned = opened.wait_for(10s) == std::future_status::ready;
  // The started file proves that the opener really ran and is now blocked in its read.
  EXPECT_TRUE(mivotest::Until(10s, [&] { return fs::exists(bin_ + "/started"); }));
  // Let the opener end (the open for writing waits for its reader).
  int fd = ::open(fifo.c_str(), O_WRONLY);
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  }
  ::setenv("PATH", saved.c_str(), 1);
  // The result is checked only after the fifo write. By then the opener can end, so get() returns
  // either way.
  EXPECT_TRUE(returned) << "OpenInExplorer waited for the opener";
  EXPECT_TRUE(opened.get());
}

TEST(FileUriTest, EncodesAllButThePlainCharacters) {
  // Blank, comma, percent, hash and question mark are written as %XX with uppercase hex.
  EXPECT_EQ(FileUri("/home/ann/My Mivo/a,b%c#d?.txt"), "file:///home/ann/My%20Mivo/a%2Cb%25c%23d%3F.txt");
  // Each byte of a multi-byte sequence is encoded on its own, while '~', '-', '_', '.' and '/'
  // stay as they are.
  EXPECT_EQ(FileUri("/x/\xE6\x88\x91~-_.y"), "file:///x/%E6%88%91~-_.y");
}

// The folder's icon is GIO metadata, set by `gio`; no Desktop.ini is left in
// the user's folder, and one this system wrote before is removed.
TEST_F(ShellTest, FolderIconIsGioMetadataAndNoDesktopIni) {
  Recorder("gio");
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
  std::string dir = home_.Path() + "/My Mivo";
  fs::create_directories(dir);
  std::string ini = dir + "/Desktop.ini";
  // gio is started without waiting, so each check polls the record for a finished run.
  auto waitForCall = [&] {
    return mivotest::Until(10s, [&] { return Read(bin_ + "/record").find("--end--") != std::string::npos; });
  };

  // One written by an earlier version goes.
  Write(ini, "[.ShellClassInfo]\r\nIconFile=/opt/mivo/mivo\r\nIconIndex=1\r\nInfoTip=My Mivo\r\n");
  // The trailing slash of the folder is dropped in the recorded call, and the icon is passed as a
  // file URI with its blank encoded.
  EXPECT_TRUE(SetFolderIcon("/opt/mivo/res/mivo icon.png", dir + "/"));
  ASSERT_TRUE(waitForCall());
  EXPECT_EQ(TakeCalls(), (Calls{{"set", "-t", "string", dir, "metadata::custom-icon",
                                 "file:///opt/mivo/res/mivo%20icon.png"}}));
  // The removed file matched, line for line, the content the earlier version writes.
  EXPECT_FALSE(fs::exists(ini));

  // The user's own, or a link, stays as it is.
  Write(ini, "[.ShellClassInfo]\r\nIconResource=x\r\n");
  // The folder is given without a trailing slash here, and it still works.
  EXPECT_TRUE(SetFolderIcon("/opt/mivo/res/mivo.png", dir));
  ASSERT_TRUE(waitForCall());
  TakeCalls();
  EXPECT_EQ(Read(ini), "[.ShellClassInfo]\r\nIconResource=x\r\n");
  fs::remove(ini);
  Write(dir + "/elsewhere", "[.ShellClassInfo]\r\nIconFile=/opt/mivo/mivo\r\nIconIndex=1\r\nInfoTip=My Mivo\r\n");
  // The link's target holds the earlier content, yet a link is never followed or removed.
  fs::create_symlink(dir + "/elsewhere", ini);
  EXPECT_TRUE(SetFolderIcon("/opt/mivo/res/mivo.png", dir));
  ASSERT_TRUE(waitForCall());
  TakeCalls();
  EXPECT_TRUE(fs::is_symlink(ini));
  fs::remove(ini);

  // Nothing for a folder that is not there.
  EXPECT_FALSE(SetFolderIcon("/opt/mivo/res/mivo.png", dir + "/missing"));
  EXPECT_FALSE(fs::exists(dir + "/missing"));
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(DesktopEntryTest, ExecHandsEachArgumentOverAsItIs) {
  struct {
    std::vector<std::string> argv;
    std::string code, want;
  } cases[] = {
      {{"/opt/mivo/sendto"}, "%F", R"("/opt/mivo/sendto" %F)"},
      {{"/opt/my mivo/mivo", "--autorun", "-l"}, "", R"("/opt/my mivo/mivo" "--autorun" "-l")"},
      // '"', '$' and '`' escaped in the quotes, the backslash twice (once for
      // the quotes, once for the string value), '%' doubled; a program with
      // a '%' started through env.
      {{"/a \"b\"/$HOME/`x`/100%/c\\d", "50%"}, "",
       R"("/usr/bin/env" "/a \\"b\\"/\\$HOME/\\`x\\`/100%%/c\\\\d" "50%%")"},
      {{"/opt/mivo/mivo", "a=b%"}, "", R"("/opt/mivo/mivo" "a=b%%")"},
      {{"/x\ny"}, "", R"("/x\ny")"},
  };
  for (auto& c : cases) {
    std::string exec;
    // 0 means success. Every argument is quoted, including the program path.
    EXPECT_EQ(DesktopExec(c.argv, c.code, &exec), 0) << c.want;
    EXPECT_EQ(exec, c.want);
  }
  // No program, or one env could not start.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{{}, {""}, {"/opt/a=b%/mivo"}}) {
    std::string exec = "unchanged";
    // A refusal returns EINVAL and leaves exec as it was.
    EXPECT_EQ(DesktopExec(bad, "", &exec), EINVAL);
    EXPECT_EQ(exec, "unchanged");
  }
  // The backslash, tab, CR and LF all become two-character escapes.
  EXPECT_EQ(DesktopString("a\\b\tc\r\n"), "a\\\\b\\tc\\r\\n");
}

TEST_F(ShellTest, SendtoEntryIsWrittenInTheApplicationsFolder) {
  CSendtoMgr m;
  std::string dir;
  ASSERT_TRUE(m.GetSpecialFolder(CSendtoMgr::kSendTo, &dir));
  // The send-to folder is the user's applications folder, returned with a trailing slash.
  EXPECT_EQ(dir, home_.Path() + "/.local/share/applications/");
  // An unknown folder number fails.
  EXPECT_FALSE(m.GetSpecialFolder(5, &dir));
  EXPECT_FALSE(m.LinkExists(CSendtoMgr::kSendTo, "Send to Mivo"));

  m.linkArguments = {"--to", "a b"};
  // The result 1 means the entry was written. A return value of 0 means it was refused.
  ASSERT_EQ(m.CreateLink("/opt/mivo/sendto", "Send to Mivo", CSendtoMgr::kSendTo, "Mivo quick link.",
                         "/opt/mivo/sendto", 0),
            1);
  EXPECT_TRUE(m.LinkExists(CSendtoMgr::kSendTo, "Send to Mivo"));
  // The link arguments are quoted one by one before %F. NoDisplay keeps the entry out of menus,
  // and MimeType offers it for any file and for folders.
  EXPECT_EQ(Read(home_.Path() + "/.local/share/applications/Send to Mivo.desktop"),
            "[Desktop Entry]\nType=Application\nName=Send to Mivo\nComment=Mivo quick link.\n"
            "Exec=\"/opt/mivo/sendto\" \"--to\" \"a b\" %F\nIcon=/opt/mivo/sendto\n"
            "MimeType=application/octet-stream;inode/directory;\nNoDisplay=true\nTerminal=false\n");

  m.linkArguments.clear();
  // "_this" stands for the running program, so Exec names ProgramPath().
  ASSERT_EQ(m.CreateLink("_this", "Self", CSendtoMgr::kSendTo, "", "", 0), 1);
  EXPECT_NE(Read(dir + "Self.desktop").find("Exec=\"" + ProgramPath() + "\" %F\n"), std::string::npos);

  // The empty name, ".", ".." and names containing '/' are refused, since none of them gives a
  // plain file name in the folder.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(m.CreateLink("/x", bad, CSendtoMgr::kSendTo, "", "", 0), 0) << bad;
  }
  EXPECT_EQ(m.CreateLink("/x", "Other", 5, "", "", 0), 0);
}

// The send-to entry as the desktop reads it: GLib loads it and starts the
// program at its exact path with the entry's arguments and the files.
TEST_F(ShellTest, SendtoEntryStartsTheProgramThroughGLib) {
  const std::string record = home_.Path() + "/argv.rec";
  const std::vector<std::string> files = {home_.Path() + "/a file 100%", home_.Path() + "/#b"};
  // The folder names cover blanks, '%', '#', quotes, a backslash, '$' and backquotes, each alone
  // and all together.
  for (const char* folder : {"plain", "with blanks", "100%", "#hash", "q\"uo'te", "back\\slash", "$HOME `b`",
                             "a b%c#d\"e'f\\g$h`i%%"}) {
    const std::string program = home_.Path() + "/" + std::string(folder) + "/sendto";
    fs::create_directories(fs::path(program).parent_path());
    ASSERT_TRUE(mivotest::WriteArgvRecorder(program, record));
    CSendtoMgr m;
    m.linkArguments = {"--to", "a b"};
    ASSERT_EQ(m.CreateLink(program, "Send to Mivo", CSendtoMgr::kSendTo, "", "", 0), 1) << folder;
    // The record is removed after CreateLink, so only the launch's argv is read.
    fs::remove(record);
    // An empty string from the launcher means GLib loaded and started the entry.
    ASSERT_EQ(mivotest::LaunchDesktopEntry(home_.Path() + "/.local/share/applications/Send to Mivo.desktop", files),
              "")
        << folder;
    // argv[0] must be the exact program path, followed by the link arguments and then the files in
    // order.
    EXPECT_EQ(mivotest::RecordedArgv(record),
              (std::vector<std::string>{program, "--to", "a b", files[0], files[1]}))
        << folder;
  }
  // A program env cannot start gets no entry.
  CSendtoMgr m;
  // The '=' in a path that also holds '%' would break the env start, so no file is written.
  EXPECT_EQ(m.CreateLink(home_.Path() + "/a=b%/sendto", "Other", CSendtoMgr::kSendTo, "", "", 0), 0);
  EXPECT_FALSE(m.LinkExists(CSendtoMgr::kSendTo, "Other"));
}

TEST(HelperPathTest, BesideTheProgramElseInTheBuildTree) {
  // This test runs from the build tree, where nothing is beside it.
  EXPECT_EQ(HelperPath("shutils"), std::string(MIVO_BUILD_DIR) + "/tools/shutils");
  EXPECT_EQ(HelperPath("mivod", "daemon"), std::string(MIVO_BUILD_DIR) + "/daemon/mivod");
  // The test binary is the one thing beside itself, so that name resolves to ProgramPath().
  EXPECT_EQ(HelperPath("shell_test"), ProgramPath());
  SetShellToolPath("/somewhere/shutils");
  EXPECT_EQ(ShellToolPath(), "/somewhere/shutils");
  SetShellToolPath("");
  // An empty path falls back to the helper lookup.
  EXPECT_EQ(ShellToolPath(), HelperPath("shutils"));
}

TEST(RunHelperCommandTest, ExitStatusSignalAndFailureToStart) {
  int code = -1;
  // A return of 0 means the program ran, and code receives its exit status.
  EXPECT_EQ(RunHelperCommand(&code, {"/bin/sh", "-c", "exit 7"}), 0);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(RunHelperCommand(&code, {"/bin/sh", "-c", "kill -TERM $$"}), 0);
  // Death by a signal is reported as 128 plus its number: SIGTERM's 15 gives 143.
  EXPECT_EQ(code, 128 + 15);
  // No descriptor of the caller but the standard three reaches the program.
  int fd = ::open("/dev/null", O_RDONLY);
  // The shell tests whether the caller's descriptor number exists in the child. Exit 1 means it
  // does not.
  EXPECT_EQ(RunHelperCommand(&code, {"/bin/sh", "-c", "[ -e /proc/self/fd/" + std::to_string(fd) + " ]"}), 0);
  EXPECT_EQ(code, 1);
  ::close(fd);
  // Nor a signal the caller blocks or ignores.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  // The caller blocks SIGTERM, yet the child still dies of it, so the child starts with an empty
  // signal mask.
  EXPECT_EQ(RunHelperCommand(&code, {"/bin/sh", "-c", "kill -TERM $$; exit 0"}), 0);
  EXPECT_EQ(code, 128 + 15);
  // SIGPIPE is signal 13: bit 0x1000 of the ignored set.
  EXPECT_EQ(RunHelperCommand(&code, {"/bin/sh", "-c",
                                     "v=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status); "
                                     "[ $((0x$v & 0x1000)) -eq 0 ]"}),
            0);
  EXPECT_EQ(code, 0);
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  code = -1;
  // A program that cannot start gives a non-zero result and leaves code untouched.
  EXPECT_NE(RunHelperCommand(&code, {"/nonexistent/tool"}), 0);
  EXPECT_EQ(code, -1);
  // A null code pointer together with an empty argument list is refused with EINVAL.
  EXPECT_EQ(RunHelperCommand(nullptr, {}), EINVAL);
}

}  // namespace
}  // namespace shell
