/*
 * Checks the pure helpers directly, and PreferenceFlow through fakes that append each call to one
 * shared log, so tests assert both which calls happen and in what order. Each fixture makes a
 * unique temporary folder holding the sync folder the fake engine reports, and removes it
 * afterwards. Ok runs Load, lets a test edit the state as a user would, clears the log and runs
 * Apply, so the log holds only Apply's calls. Move targets are real folders and files, because the
 * empty check and normalization read the disk.
 */
#include "client/ui/dialogs/preference_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/ui/dialogs/dialog_fakes.h"

namespace dialogs {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace dialogs::testing;

// Turns the path into text through its bytes read as UTF-8.
wxString W(const fs::path& p) { return wxString::FromUTF8(p.string()); }

TEST(LanguageFor, SelectionAndSystemLanguageGiveTheStoredValues) {
  struct Case {
    int selection;
    bool chinese;
    const char* language;
    long code;
  } cases[] = {
      {kLangSystem, false, "wxLANGUAGE_ENGLISH", 0},
      {kLangSystem, true, "wxLANGUAGE_CHINESE_SIMPLIFIED", 0},
      {kLangEnglish, true, "wxLANGUAGE_ENGLISH", 1},
      {kLangChinese, false, "wxLANGUAGE_CHINESE_SIMPLIFIED", 2},
      {kLangNone, false, "wxLANGUAGE_ENGLISH", 3},
      {kLangNone, true, "wxLANGUAGE_CHINESE_SIMPLIFIED", 3},
  };
  // System stores code 0 with either text; no selection stores code 3 with the text the system
  // language picks.
  for (const auto& c : cases) {
    LanguageSetting s = LanguageFor(c.selection, c.chinese);
    EXPECT_EQ(s.language, c.language) << c.selection << " " << c.chinese;
    EXPECT_EQ(s.code, c.code) << c.selection << " " << c.chinese;
  }
}

TEST(StartupCommand, KeepsTheWholeProgramPath) {
  // A 300-character folder name checks that the path is not cut short; an empty argument list
  // leaves the trailing space.
  const wxString program = "/" + wxString('p', 300) + "/mivo";
  EXPECT_EQ(StartupCommand(program, " -l"), "#" + program + "# --autorun  -l");
  EXPECT_EQ(StartupCommand("/opt/mivo/mivo", ""), "#/opt/mivo/mivo# --autorun ");
}

TEST(NormalFolder, ResolvesDotsAndTheWorkingFolderButKeepsCaseAndDollars) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"/x/Mivo", "/x/Mivo/"},
      {"/x/Mivo/", "/x/Mivo/"},
      {"/x/./Mivo", "/x/Mivo/"},
      {"/x/y/../Mivo", "/x/Mivo/"},
      {"/x/mivo", "/x/mivo/"},
      {"/x/$HOME", "/x/$HOME/"},
      {"rel/Mivo", cwd + "/rel/Mivo/"},
      {"~/Mivo", fs::weakly_canonical(std::getenv("HOME")).string() + "/Mivo/"},
  };
  // Relative paths resolve against the working folder and "~" against HOME, while "$HOME" stays
  // literal and letter case is kept.
  for (const auto& c : cases) EXPECT_EQ(S(NormalFolder(c.in)), c.want) << c.in;
}

struct PreferenceTest : ::testing::Test {
  Log log;
  FakeEngine engine{&log};
  FakeSettings settings{&log};
  FakeShell shell{&log};
  FakeApp app{&log};
  FakeUi ui{&log};
  PreferenceFlow flow{engine, settings, shell, app};
  fs::path tmp;

  PreferenceTest() {
    std::string t = (fs::temp_directory_path() / "mivo-pref-XXXXXX").string();
    // mkdtemp fills in the X's in place, so each test gets its own folder.
    tmp = mkdtemp(t.data());
    fs::create_directory(tmp / "Mivo");
    engine.user = "demo";
    engine.device = "box";
    engine.syncPath = W(tmp / "Mivo");
  }
  ~PreferenceTest() override { fs::remove_all(tmp); }

  // Loads, lets `change` edit what the user sees, and presses OK.
  template <class F>
  bool Ok(F change) {
    // Load must come first, because Apply compares with the values it records.
    PreferenceState st = flow.Load();
    change(st);
    log.clear();
    return flow.Apply(st, ui);
  }
};

TEST_F(PreferenceTest, LoadingEnablesWhatTheAccountAndTheDaemonAllow) {
  struct Case {
    const char* name;
    const char* user;
    int state;
    bool paused;
    bool folder;
    bool unlink, location, boxes;
  } cases[] = {
      {"signed in, syncing", "demo", 1, false, true, true, true, true},
      {"signed out", "", 0, false, false, false, false, false},
      {"daemon unreachable", "demo", -2, false, true, false, false, true},
      {"paused", "demo", 3, true, true, false, false, true},
      {"signed in, no folder", "demo", 0, false, false, true, false, false},
  };
  // State -2, with a user and no pause, still turns unlink and location off, which Load does only
  // for kStateUnknown; the boxes follow the folder alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.user = c.user;
    engine.states = {c.state};
    engine.paused = c.paused;
    engine.syncPath = c.folder ? W(tmp / "Mivo") : "";
    PreferenceState st = flow.Load();
    EXPECT_EQ(st.user, c.user);
    EXPECT_EQ(st.unlinkEnabled, c.unlink);
    EXPECT_EQ(st.locationEnabled, c.location);
    EXPECT_EQ(st.myComputerEnabled, c.boxes);
    EXPECT_EQ(st.libraryEnabled, c.boxes);
    EXPECT_EQ(st.folder, engine.syncPath);
  }
}

TEST_F(PreferenceTest, LoadingReadsTheShellAndTheLanguageCode) {
  shell.startup = true;
  shell.autoUpdate = true;
  shell.inMyComputer = true;
  shell.extInstalled = true;
  shell.extWanted = false;
  PreferenceState st = flow.Load();
  EXPECT_TRUE(st.startup);
  EXPECT_TRUE(st.autoUpdate);
  EXPECT_TRUE(st.myComputer);
  EXPECT_FALSE(st.overlay);  // installed but not wanted
  // The fake shell does not support the library by default, so the box is hidden.
  EXPECT_FALSE(st.libraryShown);
  EXPECT_EQ(st.device, "box");

  struct Case {
    std::optional<long> code;
    int selection;
  } cases[] = {{std::nullopt, kLangSystem}, {0, kLangSystem}, {1, kLangEnglish}, {2, kLangChinese}, {7, kLangSystem}};
  // A missing code, 0 and an unknown 7 all show System.
  for (const auto& c : cases) {
    settings.numbers.erase("LangSelectCode");
    if (c.code) settings.numbers["LangSelectCode"] = *c.code;
    EXPECT_EQ(flow.Load().language, c.selection) << c.code.value_or(-1);
  }
}

TEST_F(PreferenceTest, TheSameFolderWrittenDifferentlyIsNotMoved) {
  const std::string f = (tmp / "Mivo").string();
  // With or without '/', "." or "..", each spelling normalizes to the loaded folder, so Apply
  // succeeds without a move.
  for (std::string same : {f, f + "/", (tmp / "." / "Mivo").string(), (tmp / "x" / ".." / "Mivo").string()}) {
    EXPECT_TRUE(Ok([&](PreferenceState& st) { st.folder = wxString::FromUTF8(same); })) << same;
    EXPECT_THAT(log, Not(Contains(::testing::StartsWith("MoveSyncPath")))) << same;
  }
}

TEST_F(PreferenceTest, AMoveToAnEmptyFolderRemovesItMovesAndRecordsTheNewFolder) {
  fs::create_directory(tmp / "New");
  const std::string to = (tmp / "New").string();
  ASSERT_TRUE(Ok([&](PreferenceState& st) { st.folder = W(tmp / "New"); }));
  // The move names the folder without its final '/', while the recorded SyncPath keeps it.
  // EnableShellExt off comes from the overlay step, which always runs.
  EXPECT_THAT(log, ElementsAre("Busy Moving sync path now. Please wait...", "MoveSyncPath " + to, "Busy end",
                               "Set SyncPath=" + to + "/", "EnableShellExt off"));
  EXPECT_FALSE(fs::exists(tmp / "New"));  // the fake does not move; the real move makes it again
}

TEST_F(PreferenceTest, FolderNamesThatAreNotUtf8KeepTheirBytes) {
  // The folder in use and the target are named with a stray byte each.
  fs::create_directory(tmp / "caf\xe9");
  engine.syncPath = Utf8ToWide((tmp / "caf\xe9").string());
  fs::create_directory(tmp / "n\xe9w");
  std::ofstream(tmp / "n\xe9w" / "f") << "x";
  // The non-empty target is refused before any move; once emptied, the move goes ahead with its
  // bytes unchanged.
  EXPECT_FALSE(Ok([&](PreferenceState& st) { st.folder = Utf8ToWide((tmp / "n\xe9w").string()); }));
  EXPECT_THAT(log, Not(Contains(::testing::StartsWith("MoveSyncPath"))));  // the target is not empty
  fs::remove(tmp / "n\xe9w" / "f");
  ASSERT_TRUE(Ok([&](PreferenceState& st) { st.folder = Utf8ToWide((tmp / "n\xe9w").string()); }));
  const std::string to = (tmp / "n\xe9w").string();
  EXPECT_THAT(log, ElementsAre("Busy Moving sync path now. Please wait...", "MoveSyncPath " + to, "Busy end",
                               "Set SyncPath=" + to + "/", "EnableShellExt off"));
  EXPECT_FALSE(fs::exists(tmp / "n\xe9w"));
  // The folder in use written as it is, is not moved.
  EXPECT_TRUE(Ok([&](PreferenceState& st) { st.folder = engine.syncPath; }));
  EXPECT_THAT(log, Not(Contains(::testing::StartsWith("MoveSyncPath"))));
}

TEST_F(PreferenceTest, AFolderDifferingOnlyInCaseIsAnotherFolder) {
  // NormalFolder keeps case, so a name differing only in case is another folder and a move is
  // tried.
  ASSERT_TRUE(Ok([&](PreferenceState& st) { st.folder = W(tmp / "mivo"); }));
  EXPECT_THAT(log, Contains("MoveSyncPath " + (tmp / "mivo").string()));
}

// Every refusal stops before anything is moved, recorded or applied.
TEST_F(PreferenceTest, ARefusedOrFailedMoveKeepsTheDialogAndAppliesNothingElse) {
  const char* notEmpty =
      "Mivo Warning: The target path is not empty, which might cause the moving operation to fail.\nPlease clean the "
      "content or change to another location, and then try again.";
  const char* failed = "Mivo Warning: Failed to move the sync path.\nPlease change to another location and try again.";
  // Covers a dot file, a subfolder, a plain file in the target's place, targets inside and above
  // the sync folder, an empty field, and a move the engine fails with code 3.
  fs::create_directories(tmp / "Hidden");
  std::ofstream(tmp / "Hidden" / ".keep") << "x";
  fs::create_directories(tmp / "Sub" / "folder");
  std::ofstream(tmp / "AFile") << "x";
  struct Case {
    const char* name;
    fs::path target;
    int moveResult;
    const char* message;
    bool moveTried;
  } cases[] = {
      {"a hidden file", tmp / "Hidden", 0, notEmpty, false},
      {"a subfolder", tmp / "Sub", 0, notEmpty, false},
      {"a file in the way", tmp / "AFile", 0, notEmpty, false},
      {"inside the sync folder", tmp / "Mivo" / "inner", 0, failed, false},
      {"above the sync folder", tmp, 0, failed, false},
      {"empty field", "", 0, failed, false},
      {"the move fails", tmp / "Elsewhere", 3, failed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.moveResult = c.moveResult;
    FakeUi view(&log);
    PreferenceState st = flow.Load();
    st.folder = W(c.target);
    // Every later setting is changed too, so any step applied after a refusal would show in the
    // log.
    st.overlay = true;
    st.startup = true;
    st.autoUpdate = true;
    st.myComputer = true;
    st.language = kLangChinese;
    log.clear();
    EXPECT_FALSE(flow.Apply(st, view));
    EXPECT_THAT(view.messages, ElementsAre(c.message));
    Log want;
    if (c.moveTried)
      want = {"Busy Moving sync path now. Please wait...", "MoveSyncPath " + c.target.string(), "Busy end"};
    want.push_back("Message Mivo Warning");
    EXPECT_EQ(log, want);
    // After each refusal, the sync path and its folder stay as they were.
    EXPECT_EQ(engine.syncPath, W(tmp / "Mivo"));
    EXPECT_TRUE(fs::exists(tmp / "Mivo"));
  }
  // The refused target that held a subfolder was not removed.
  EXPECT_TRUE(fs::exists(tmp / "Sub" / "folder"));
}

TEST_F(PreferenceTest, ShellEntriesChangeOnlyWhereTheBoxesDifferFromTheLoadedState) {
  shell.library = true;
  shell.inMyComputer = true;
  // As loaded: nothing, even after the folder moved.
  ASSERT_TRUE(Ok([&](PreferenceState& st) { st.folder = W(tmp / "Moved"); }));
  EXPECT_THAT(log, Not(Contains(::testing::HasSubstr("MyComputer"))));
  EXPECT_THAT(log, Not(Contains(::testing::HasSubstr("Library"))));

  // Flipped: added with the folder the engine now has, or removed.
  const std::string now = (tmp / "Moved").string();
  // The second Load reads the folder the engine reports after the first move, and AddToLibrary
  // receives it with the fake program path and ",0".
  ASSERT_TRUE(Ok([&](PreferenceState& st) {
    st.myComputer = false;
    st.library = true;
  }));
  EXPECT_THAT(log, ElementsAre("AddToLibrary My Mivo|" + now + "|/opt/mivo/mivo,0", "RemoveFromMyComputer",
                               "EnableShellExt off"));
}

TEST_F(PreferenceTest, WithoutASyncFolderTheFolderAndEntriesAreSkipped) {
  engine.syncPath = "";
  ASSERT_TRUE(Ok([&](PreferenceState& st) {
    st.folder = W(tmp / "Other");
    st.myComputer = true;
  }));
  // The shell entries sit inside the folder step, so without a sync folder only the overlay call
  // is left.
  EXPECT_THAT(log, ElementsAre("EnableShellExt off"));
}

TEST_F(PreferenceTest, OverlayStartupAndUpdatesApplyTheirDifferences) {
  struct Case {
    const char* name;
    bool installed, box;          // overlay
    bool startupNow, startupBox;  // start with the session
    bool updateNow, updateBox;    // automatic updates
    Log want;
  } cases[] = {
      {"nothing changes", false, false, false, false, false, false, {"EnableShellExt off"}},
      {"all on", false, true, false, true, false, true,
       {"EnableShellExt on", "InstallShellExt on", "SetStartup on #/opt/mivo/mivo# --autorun  -l", "SetAutoUpdate on",
        "ScheduleAutoUpdate"}},
      {"all off", true, false, true, false, true, false,
       {"EnableShellExt off", "InstallShellExt off", "SetStartup off ", "SetAutoUpdate off", "StopAutoUpdate"}},
      {"already on", true, true, true, true, true, true, {"EnableShellExt on"}},
  };
  // The leading space of the arguments gives the double space seen in the start-up command.
  app.engineArgs = " -l";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.extInstalled = c.installed;
    shell.startup = c.startupNow;
    shell.autoUpdate = c.updateNow;
    ASSERT_TRUE(Ok([&](PreferenceState& st) {
      st.overlay = c.box;
      st.startup = c.startupBox;
      st.autoUpdate = c.updateBox;
    }));
    // Unchanged start-up and update settings make no calls, while EnableShellExt is logged every
    // time.
    EXPECT_EQ(log, c.want);
  }
}

TEST_F(PreferenceTest, ALanguageChangeIsStoredAndAsksToRestart) {
  struct Case {
    const char* name;
    int selection;
    int answer;
    bool asked, restarted;
  } cases[] = {
      {"same language", kLangEnglish, wxYES, false, false},
      {"system language, same text", kLangSystem, wxYES, false, false},
      {"changed, yes", kLangChinese, wxYES, true, true},
      {"changed, no", kLangChinese, wxNO, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // English is stored before each case. System counts as unchanged because the fake reports a
    // system language that is not Chinese.
    settings.strings["Language"] = "wxLANGUAGE_ENGLISH";
    ui.answer = c.answer;
    ui.messages.clear();
    ASSERT_TRUE(Ok([&](PreferenceState& st) { st.language = c.selection; }));
    EXPECT_EQ(!ui.messages.empty(), c.asked);
    if (c.asked) {
      EXPECT_THAT(ui.messages, ElementsAre("Mivo Information: Mivo language setting has changed, restart application "
                                           "automaticaly, press yes."));
    }
    // The restart follows only a yes to the question.
    EXPECT_EQ(std::count(log.begin(), log.end(), "RestartClient"), c.restarted ? 1 : 0);
    LanguageSetting want = LanguageFor(c.selection, false);
    EXPECT_EQ(settings.strings["Language"], want.language);
    EXPECT_EQ(settings.numbers["LangSelectCode"], want.code);
  }

  // No stored language: nothing is written and nothing asked.
  settings.strings.erase("Language");
  settings.numbers.clear();
  ui.messages.clear();
  ASSERT_TRUE(Ok([&](PreferenceState& st) { st.language = kLangChinese; }));
  EXPECT_THAT(ui.messages, IsEmpty());
  EXPECT_THAT(settings.numbers, IsEmpty());
}

TEST_F(PreferenceTest, UnlinkSignsOutAndRunsTheWizardWithPollingPaused) {
  shell.library = true;
  // shell.library makes the library supported, so its entry is removed; polling comes back on
  // after the wizard succeeds.
  flow.Unlink(ui);
  EXPECT_THAT(log, ElementsAre("Close", "RemoveFromLibrary My Mivo", "RemoveFromMyComputer", "Poll off",
                               "Busy Quitting the current account...", "Logout", "RestartDaemon", "Busy end",
                               "RunLinkWizard", "Poll on"));

  // A failed wizard ends the client; polling stays paused.
  log.clear();
  // With the library unsupported, only the other entry is removed.
  shell.library = false;
  app.wizardResult = false;
  flow.Unlink(ui);
  EXPECT_THAT(log, ElementsAre("Close", "RemoveFromMyComputer", "Poll off", "Busy Quitting the current account...",
                               "Logout", "RestartDaemon", "Busy end", "RunLinkWizard", "ExitClient"));
}

}  // namespace
}  // namespace dialogs
