/*
 * Tests the location flow against real temporary folders, with fakes that write each call into one
 * shared log so the tests check both outcomes and call order. CheckLocation cases build ".mivo"
 * contents and answer each question both ways. FinishLink cases check that the folder is made and
 * compare the full log. Tests that change the working folder or HOME restore them before
 * asserting, so a failed assertion leaves the process as it was.
 */
#include "client/ui/dialogs/location_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/ui/dialogs/dialog_fakes.h"

namespace dialogs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace dialogs::testing;

// A temporary folder for one test, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the X's in the writable buffer with a unique name and creates that folder.
  TempDir() {
    std::string t = (fs::temp_directory_path() / "mivo-dlg-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are restored first so remove_all can enter a folder a test locked. The
    // error-code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates any missing parents, then a one-byte file at `rel`.
  void Touch(const fs::path& rel) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << "x";
  }

 private:
  fs::path path_;
};

// Paths become wxString through UTF-8, matching how the flow reads typed folders.
wxString W(const fs::path& p) { return wxString::FromUTF8(p.string()); }

TEST(DefaultFolder, IsMivoInTheDocumentsFolderWithoutATrailingSeparator) {
  // With or without a trailing separator, the result is the same single path.
  EXPECT_EQ(DefaultFolder("/home/ann/Documents"), "/home/ann/Documents/Mivo");
  EXPECT_EQ(DefaultFolder("/home/ann/Documents/"), "/home/ann/Documents/Mivo");
}

// All fakes share one log, so order across engine, settings, shell and ui is visible. The user is
// set so that CheckLocation passes the sign-in check by default.
struct Fixture : ::testing::Test {
  Log log;
  FakeEngine engine{&log};
  FakeSettings settings{&log};
  FakeShell shell{&log};
  FakeUi ui{&log};
  TempDir tmp;
  Fixture() { engine.user = "demo"; }
};

using CheckLocationTest = Fixture;

// What ".mivo" holds decides the question; the answer decides the page.
TEST_F(CheckLocationTest, AFolderSyncedBeforeAsksBeforeMerging) {
  // ".mivo/demo.db" matches this account even after "other.db". "lock" is skipped as not ending in
  // ".db". "download" is a folder, so its "x.db" is never listed. Without ".mivo" the listing
  // fails and no question is asked.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under the chosen folder
    std::string question;            // "" when none is asked
  } cases[] = {
      {"this account", {".mivo/other.db", ".mivo/demo.db"}, "The target folder was synced with this account before."},
      {"another account", {".mivo/ann@example.com.db", ".mivo/lock"},
       "The target folder was synced with account ann@example.com before."},
      {"no database", {".mivo/lock", ".mivo/download/x.db"}, ""},
      {"no work folder", {"notes.txt", "demo.db"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.files) dir.Touch(f);
    // Each answer gets its own FakeUi, so messages do not add up across runs.
    for (int answer : {wxYES, wxNO}) {
      FakeUi asked(&log);
      asked.answer = answer;
      bool allowed = CheckLocation(engine, asked, W(dir.path()));
      if (c.question.empty()) {
        EXPECT_TRUE(allowed);
        EXPECT_THAT(asked.messages, IsEmpty());
        continue;
      }
      EXPECT_EQ(allowed, answer == wxYES);
      EXPECT_THAT(asked.messages,
                  ElementsAre("Mivo Warning: " + c.question +
                              "\n\nDo you want to merge the existing content?\n\nIf your answer is NO, please change "
                              "to another location before clicking Next again."));
    }
  }
}

// The daemon names the database after the user with unsafe bytes escaped:
// a name such as "a+b" still finds its own "a%2Bb.db".
TEST_F(CheckLocationTest, FindsThisAccountsDatabaseUnderItsEscapedName) {
  engine.user = "a+b";
  TempDir dir;
  dir.Touch(".mivo/a%2Bb.db");
  ui.answer = wxYES;
  EXPECT_TRUE(CheckLocation(engine, ui, W(dir.path())));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_THAT(ui.messages[0], ::testing::StartsWith("Mivo Warning: The target folder was synced with this account before."));
}

// An empty user stops before the location is looked at and reports on the status line, not in a
// box.
TEST_F(CheckLocationTest, RefusesWithoutAnAccountOrALocation) {
  engine.user = "";
  EXPECT_FALSE(CheckLocation(engine, ui, W(tmp.path())));
  EXPECT_EQ(ui.status, "You are not signed in yet. Please go back to sign in page and try again.");
  EXPECT_TRUE(ui.statusIsError);

  engine.user = "demo";
  EXPECT_FALSE(CheckLocation(engine, ui, ""));
  EXPECT_THAT(ui.messages, ElementsAre("Mivo Warning: Please specify a valid location as sync folder."));
}

TEST_F(CheckLocationTest, AFolderThatIsMissingOrCannotBeListedPasses) {
  // A missing folder passes without any listing, since Finish creates it.
  EXPECT_TRUE(CheckLocation(engine, ui, W(tmp.path() / "not" / "yet")));
  tmp.Touch(".mivo/demo.db");
  if (geteuid() != 0) {  // root lists any folder
    // With no permissions on ".mivo" the listing fails, no database name is found, and the check
    // passes without asking.
    fs::permissions(tmp.path() / ".mivo", fs::perms::none);
    EXPECT_TRUE(CheckLocation(engine, ui, W(tmp.path())));
  }
  EXPECT_THAT(ui.messages, IsEmpty());
}

using FinishLinkTest = Fixture;

TEST_F(FinishLinkTest, CreatesTheFolderThenRecordsSyncsOpensAndAddsTheEntriesInOrder) {
  // Nested missing parents plus characters a shell would expand; the folder must be made and
  // logged exactly as named.
  fs::path folder = tmp.path() / "a" / "b" / "My $HOME & more";
  LinkChoice choice{W(folder), true, true, true, "/opt/mivo/mivo"};
  ASSERT_TRUE(FinishLink(engine, settings, shell, ui, choice));
  EXPECT_TRUE(fs::is_directory(folder));
  const std::string f = folder.string();
  EXPECT_THAT(log, ElementsAre("Set SyncPath=" + f, "SyncAsync / " + f, "OpenInExplorer " + f + "/",
                               "AddToMyComputer My Mivo|Open Mivo Folder|" + f + "|/opt/mivo/mivo,0",
                               "SetFolderIcon /opt/mivo/res/mivo.png|" + f));
}

TEST_F(FinishLinkTest, AFolderNameThatIsNotUtf8KeepsItsBytes) {
  // The last byte is not valid UTF-8; the round trip through Utf8ToWide must keep it, so the made
  // folder and each logged path match byte for byte.
  fs::path folder = tmp.path() / "caf\xe9";
  LinkChoice choice{Utf8ToWide(folder.string()), false, false, false, "/opt/mivo/mivo"};
  ASSERT_TRUE(FinishLink(engine, settings, shell, ui, choice));
  EXPECT_TRUE(fs::is_directory(folder));
  const std::string f = folder.string();
  EXPECT_THAT(log, ElementsAre("Set SyncPath=" + f, "SyncAsync / " + f, "SetFolderIcon /opt/mivo/res/mivo.png|" + f));
}

TEST_F(FinishLinkTest, TheBoxesDecideWhatIsOpenedAndAdded) {
  shell.library = true;
  const std::string f = tmp.path().string();
  // Only the library box is checked, so the log gains AddToLibrary and no folder opening or
  // MyComputer entry.
  LinkChoice choice{W(tmp.path()), false, false, true, "/opt/mivo/mivo"};
  ASSERT_TRUE(FinishLink(engine, settings, shell, ui, choice));
  EXPECT_THAT(log,
              ElementsAre("Set SyncPath=" + f, "SyncAsync / " + f, "AddToLibrary My Mivo|" + f + "|/opt/mivo/mivo,0",
                          "SetFolderIcon /opt/mivo/res/mivo.png|" + f));

  // Without a library on this desktop its box adds nothing.
  log.clear();
  shell.library = false;
  choice.library = true;
  ASSERT_TRUE(FinishLink(engine, settings, shell, ui, choice));
  EXPECT_THAT(log, ElementsAre("Set SyncPath=" + f, "SyncAsync / " + f, "SetFolderIcon /opt/mivo/res/mivo.png|" + f));
}

// The daemon syncs only absolute folders, and a stored relative path would
// name another folder under another working folder.
TEST_F(FinishLinkTest, ARelativeLocationIsTakenAgainstTheWorkingFolderEverywhere) {
  fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  const std::string f = (fs::current_path() / "rel" / "Mivo").string();
  // From the working folder tmp, "rel/./Mivo" becomes tmp/rel/Mivo: made absolute, with
  // lexically_normal dropping "./".
  LinkChoice choice{"rel/./Mivo", false, false, false, "/opt/mivo/mivo"};
  bool ok = FinishLink(engine, settings, shell, ui, choice);
  fs::current_path(old);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(fs::is_directory(f));
  EXPECT_THAT(log, ElementsAre("Set SyncPath=" + f, "SyncAsync / " + f, "SetFolderIcon /opt/mivo/res/mivo.png|" + f));
}

// "~" is the home folder, as in a shell; a folder named "~" is never made.
TEST_F(FinishLinkTest, ALeadingTildeIsTheHomeFolder) {
  fs::path old = fs::current_path();
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  fs::create_directories(tmp.path() / "home" / "ann");
  fs::create_directories(tmp.path() / "work");
  ::setenv("HOME", (tmp.path() / "home" / "ann").c_str(), 1);
  fs::current_path(tmp.path() / "work");
  const std::string f = (tmp.path() / "home" / "ann" / "Mivo").string();
  LinkChoice choice{"~/Mivo", false, false, false, "/opt/mivo/mivo"};
  bool ok = FinishLink(engine, settings, shell, ui, choice);
  // Computed while HOME still points at the test folder, before it is restored.
  wxString home = ExpandHome("~"), plain = ExpandHome("~ann/x"), inside = ExpandHome("/a/~/b");
  fs::current_path(old);
  ::setenv("HOME", savedHome.c_str(), 1);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(fs::is_directory(f));
  // Proves "~" was expanded rather than created literally under the working folder.
  EXPECT_FALSE(fs::exists(tmp.path() / "work" / "~"));
  EXPECT_THAT(log, ElementsAre("Set SyncPath=" + f, "SyncAsync / " + f, "SetFolderIcon /opt/mivo/res/mivo.png|" + f));
  EXPECT_EQ(home.utf8_string(), (tmp.path() / "home" / "ann").string());
  EXPECT_EQ(plain, "~ann/x") << "another user's home is not looked up";
  EXPECT_EQ(inside, "/a/~/b");
}

TEST_F(FinishLinkTest, AFolderThatCannotBeMadeKeepsTheWizardAndChangesNothing) {
  // A file where a parent folder must be makes create_directories fail. The only log entry is then
  // the warning box: nothing is recorded, synced or added.
  tmp.Touch("file");
  const std::string bad = (tmp.path() / "file" / "Mivo").string();
  LinkChoice choice{wxString::FromUTF8(bad), true, true, true, "/opt/mivo/mivo"};
  EXPECT_FALSE(FinishLink(engine, settings, shell, ui, choice));
  EXPECT_THAT(ui.messages, ElementsAre("Mivo Warning: The specified folder " + bad +
                                       " could not be created. Please create manually or change to another location."));
  EXPECT_THAT(log, ElementsAre("Message Mivo Warning"));
}

}  // namespace
}  // namespace dialogs
