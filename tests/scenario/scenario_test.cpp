// Seeded two-sided sync scenarios against the real daemon and devcloud.
//
//   MIVO_SCENARIO_SEED=N        run that one seed (replays a failure)
//   MIVO_SCENARIO_SEEDS=F:C     run C seeds from F (default: kCiSeeds)
//   MIVO_SCENARIO_STEPS=N       steps per seed (default 8)
//   MIVO_SCENARIO_CASE_TWINS=1  also make local names that differ only in
//                               letter case (off: see Seed1CaseTwinsReachTheService)
//   MIVO_SCENARIO_TWIN_WRITES=1 with case twins, write some of them on while
//                               the daemon sets them aside
//   MIVO_SCENARIO_FRESH_FOLDER_MOVES=0  no moves into a folder made at once
//   Compound operations on either side (runner.h), each off by default:
//   MIVO_SCENARIO_WRAPS=1           wrap a folder into a new one of its name,
//                                   or unwrap it
//   MIVO_SCENARIO_MOVE_OUT_DELETE=1 move an entry out of a folder, delete the
//                                   folder at once
//   MIVO_SCENARIO_IGNORED_RENAMES=1 a folder under an ignored name filled and
//                                   renamed to an acceptable one, or the reverse
//   MIVO_SCENARIO_CROSSED_MOVES=1   crossed folder moves with a rename inside
//   MIVO_SCENARIO_COMPOUND=1        all four (each one's own setting wins)
// A failure prints the seed, the step, every operation so far and what
// broke.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "tests/scenario/runner.h"

namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// The seeds CI runs: ones that met no known fault of the daemon (the
// others are below as regression cases). bench/soak.sh runs thousands.
const uint64_t kCiSeeds[] = {1};

void RunSeeds(const std::vector<uint64_t>& seeds, const scenario::Options& base) {
  for (uint64_t seed : seeds) {
    scenario::Options o = base;
    o.seed = seed;
    auto start = std::chrono::steady_clock::now();
    scenario::Result r = scenario::Run(o);
    if (r.skipped) GTEST_SKIP() << r.report;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "scenario seed %llu: %s after %d steps, %.1f s (start %.1f, operations %.1f, settling %.1f, quiet %.1f, "
        "checks %.1f)%s%s\n",
        (unsigned long long)seed, r.ok ? "ok" : "FAILED", r.steps_done, secs, r.start_s, r.ops_s, r.settle_s,
        r.quiet_s, r.check_s,
        r.twins_written_after_set_aside > 0
            ? (", " + std::to_string(r.twins_written_after_set_aside) + " twins written on after set aside").c_str()
            : "",
        r.compound_ops > 0 ? (", " + std::to_string(r.compound_ops) + " compound operations").c_str() : "");
    std::fflush(stdout);
    EXPECT_TRUE(r.ok) << r.report;
  }
}

TEST(SyncScenario, SeededRuns) {
  scenario::Options o;
  o.steps = int(EnvNumber("MIVO_SCENARIO_STEPS", 8));
  o.case_twins = EnvNumber("MIVO_SCENARIO_CASE_TWINS", 0) != 0;
  o.fresh_folder_moves = EnvNumber("MIVO_SCENARIO_FRESH_FOLDER_MOVES", 1) != 0;
  o.twin_writes_while_set_aside = EnvNumber("MIVO_SCENARIO_TWIN_WRITES", 0) != 0;
  const uint64_t compound = EnvNumber("MIVO_SCENARIO_COMPOUND", 0);
  o.wraps = EnvNumber("MIVO_SCENARIO_WRAPS", compound) != 0;
  o.move_out_then_delete = EnvNumber("MIVO_SCENARIO_MOVE_OUT_DELETE", compound) != 0;
  o.ignored_folder_renames = EnvNumber("MIVO_SCENARIO_IGNORED_RENAMES", compound) != 0;
  o.crossed_moves = EnvNumber("MIVO_SCENARIO_CROSSED_MOVES", compound) != 0;
  std::vector<uint64_t> seeds(std::begin(kCiSeeds), std::end(kCiSeeds));
  if (std::getenv("MIVO_SCENARIO_SEED")) {
    seeds = {EnvNumber("MIVO_SCENARIO_SEED", 1)};
  } else if (const char* v = std::getenv("MIVO_SCENARIO_SEEDS"); v && *v) {
    char* end = nullptr;
    uint64_t first = std::strtoull(v, &end, 10);
    uint64_t count = (end && *end == ':') ? std::strtoull(end + 1, nullptr, 10) : 1;
    seeds.clear();
    for (uint64_t k = 0; k < count; ++k) seeds.push_back(first + k);
  }
  RunSeeds(seeds, o);
}

// Seeds that found faults of the daemon (or, where said, of the runner),
// kept as they failed (disabled until the fault is mended; run with
// --gtest_also_run_disabled_tests).
// Each runs exactly the steps up to the failure, drawn as the run that found
// it drew them (a seed gives other operations under other options).
enum Draw : unsigned {
  kPlain = 0,
  kCaseTwins = 1,
  kFreshFolderMoves = 2,
  kTwinWrites = 4,
  kWraps = 8,
  kMoveOutDelete = 16,
  kIgnoredRenames = 32,
  kCrossedMoves = 64,
  kCompound = kWraps | kMoveOutDelete | kIgnoredRenames | kCrossedMoves,
};
void Replay(uint64_t seed, int steps, unsigned draw = kPlain) {
  scenario::Options o;
  o.seed = seed;
  o.steps = steps;
  o.case_twins = (draw & kCaseTwins) != 0;
  o.fresh_folder_moves = (draw & kFreshFolderMoves) != 0;
  o.twin_writes_while_set_aside = (draw & kTwinWrites) != 0;
  o.wraps = (draw & kWraps) != 0;
  o.move_out_then_delete = (draw & kMoveOutDelete) != 0;
  o.ignored_folder_renames = (draw & kIgnoredRenames) != 0;
  o.crossed_moves = (draw & kCrossedMoves) != 0;
  scenario::Result r = scenario::Run(o);
  if (r.skipped) GTEST_SKIP() << r.report;
  EXPECT_TRUE(r.ok) << r.report;
}

// A local delete and a remote edit of the same file in one step: the delete
// reached the service and the remote edit was lost.
TEST(ScenarioRegression, Seed2LocalDeleteMustNotLoseARemoteEdit) { Replay(2, 1); }

// A remote edit of a file the local side did not change, with a kill -9
// during the transfer: the edit arrived as a local conflict copy, the file
// itself kept the old content, and the copy was never uploaded.
TEST(ScenarioRegression, Seed3RemoteEditAfterKillReplacesTheFile) { Replay(3, 4); }

// A remote delete of a folder while the local side creates a file in it:
// the upload was retried for ever (the folder gone remotely) and the two
// sides never converged.
TEST(ScenarioRegression, Seed5FolderDeletedRemotelyWhileFilledLocally) { Replay(5, 3); }

// The same cause as seed 3 without any kill: both sides start with a file
// of the same name and other contents; the remote one arrived as a local
// conflict copy that was never uploaded, the local one was never pushed.
TEST(ScenarioRegression, Seed9FirstSyncOfAFileOnBothSides) { Replay(9, 0); }

// Conflicting edits of one file, then a kill -9: again a local-only
// conflict copy holding the remote edit, the local edit never pushed.
TEST(ScenarioRegression, Seed17ConflictingEditsThenKill) { Replay(17, 6); }

// A 701 on the transfer channels while both sides edit one file: the
// download replaced the file and the local edit queued under its old id was
// retried for ever (or, edited within 2 s of the last sync, lost).
TEST(ScenarioRegression, Seed11TaskStuckAfterChannelFault) { Replay(11, 3); }

// A delayed file service, a local delete, a case-only local rename, then
// conflicting edits of one file: the local edit's queued upload outlived
// the file's old id (the download gave it a new one) and was retried for
// ever.
TEST(ScenarioRegression, Seed7TaskStuckAfterDelayedService) { Replay(7, 5); }

// A remote delete of a folder whose only local content has an ignored name:
// the local folder could not go and was never made again remotely (idle,
// the trees differing for good).
TEST(ScenarioRegression, Seed239FolderHoldingOnlyIgnoredContentDeletedRemotely) { Replay(239, 5); }

// Access tokens expired on the service's clock, then a local delete: the
// delete was turned down with 401 for ever (the token was never refreshed).
TEST(ScenarioRegression, Seed18DeleteAfterTokensExpired) { Replay(18, 1); }

// Sign-in right after the socket appears, before the start-up thread has
// learnt the account host (it failed with 9999 "URL using bad/illegal
// format or missing URL").
TEST(ScenarioRegression, Seed12SignInRightAfterStart) { Replay(12, 0); }

// A local delete, then a remote folder that the download side makes on the
// freed inode: the folder got the deleted file's id (the start-up scan's
// model and the sync model counted ids from the same second), and the push
// side ended the daemon on the type mismatch.
TEST(ScenarioRegression, Seed1207ReusedInodeAfterLocalDelete) { Replay(1207, 4); }

// A same-size local edit of a file downloaded less than 2 s before, then a
// kill -9: the rebuild after the unclean end took the edited file for the
// remote one by size and time and never uploaded the edit.
TEST(ScenarioRegression, Seed10161SameSizeEditThenKill) { Replay(10161, 1); }

// A kill -9, then the rebuild: its first pull returned with downloads still
// running on the workers, and the local side's start replaced the folder's
// ignore rule while they called it; the daemon ended with SIGSEGV and no
// log line. The timing seldom meets (it passed 45 replays before the fix).
TEST(ScenarioRegression, Seed10002RebuildDownloadsWhileTheLocalSideStarts) { Replay(10002, 6); }

// A remote delete of a file and a remote rename of a folder to its name in
// one pass: the watcher's late removal event of the daemon's own delete took
// the moved folder out of the model, and the push side deleted the folder and
// its file on the service.
TEST(ScenarioRegression, Seed12152RemoteDeleteThenAFolderMovedToTheName) { Replay(12152, 8); }

// A remote rename of a folder and a remote folder made under its old name in
// one pass: the watcher's late rename event of the daemon's own move put the
// new folder over the moved one, whose file the push side deleted on the
// service.
TEST(ScenarioRegression, Seed20720RemoteRenameThenAFolderMadeUnderTheOldName) { Replay(20720, 5); }

// Two local files whose names differ only in letter case: the service holds
// one; the other was never uploaded and nothing told the user. Now the
// second one takes a conflict name of its own.
TEST(ScenarioRegression, Seed1CaseTwinsReachTheService) { Replay(1, 1, kCaseTwins); }

// The pull side renamed a folder (case only) while a file inside it was
// uploading: the upload was given up and the file stayed local only. On the
// way there, step 1 makes a same-size edit within 2 s of the last sync and
// ends the daemon with kill -9: the rebuild after the unclean end took the
// edited file for the synced one.
TEST(ScenarioRegression, Seed47UploadWhileItsFolderIsRenamed) { Replay(47, 10, kCaseTwins); }

// A local folder deleted and an empty one made in the same moment (taken
// for a rename of the deleted one to the new name) while the other device
// made a folder of that name: the rename went to the service as a move onto
// a taken name, refused for ever, and the download side gave the other
// device's folder up. Now the local folder is set aside and the other
// device's comes down.
TEST(ScenarioRegression, Seed20316RenameOntoANameMadeRemotely) { Replay(20316, 6); }

// The pull side made a folder in a folder and renamed the outer one at once
// (the other device's mkdir and rename): the new folder's watch could not be
// added under the old path, so a file made in it here later was never seen.
TEST(ScenarioRegression, Seed12147FolderMadeInAFolderRenamedAtOnce) { Replay(12147, 6); }

// A folder renamed in letter case only, on one side, then kill -9: the sync
// database is rebuilt and the first full pull made the remote folder a
// second time beside the local one; the start-up scan renamed that one away
// and the local folder never reached the service. Now the pull takes the
// local folder for the remote one. Seed 20522 renames locally (sub -> Sub),
// seed 12154 remotely (Docs -> docs, with a file moved into the folder).
TEST(ScenarioRegression, Seed20522LocalCaseRenameThenKill) { Replay(20522, 2); }
TEST(ScenarioRegression, Seed12154RemoteCaseRenameThenKill) { Replay(12154, 2); }

// A remote folder renamed to a name at which a local file was made in the
// same moment: the download side's mkdir met the file ("not a directory")
// and the upload met the folder ("file exists"), both retried for ever. Now
// the local file is set aside as a conflict copy and uploaded, and the
// folder takes the name.
TEST(ScenarioRegression, Seed38RemoteFolderOntoALocalFile) { Replay(38, 7); }

// A local edit of a file, then a folder made and the file moved into it at
// once: the edit's event found the file gone, and the move kept the entry's
// old size and time, so the service had the file moved with its old content
// (idle, the trees differing for good). Seed 80243 edits at the same size;
// seed 80151 at a new size, after an access-token expiry, a 503 on the file
// service and a restart.
TEST(ScenarioRegression, Seed80243EditThenMoveIntoANewFolder) { Replay(80243, 5, kFreshFolderMoves); }
TEST(ScenarioRegression, Seed80151EditThenMoveIntoANewFolderAfterFaults) { Replay(80151, 9, kFreshFolderMoves); }

// A same-size local edit of a file in a folder the other device renamed in
// letter case (deep -> Deep) at that moment: the pull side moved the folder
// between the runner's listing and its write, the runner made "deep" again
// for the write, and the daemon set that new folder aside under a conflict
// name before the file was opened; the write never took place but was
// counted as written (reported as lost). Now a write whose folder went away
// fails as a program's save would, and counts as nothing written.
TEST(ScenarioRegression, Seed80104LocalEditInAFolderRenamedAtOnce) { Replay(80104, 4, kFreshFolderMoves); }

// A large local file created, its first empty state uploaded, then kill -9
// before the full content went up: the rebuild after the unclean end set the
// local file aside as a conflict copy (kept and uploaded) and the empty
// remote version took the name; that empty content was reported as one no
// side wrote. The empty file an open makes is a content the local side held.
TEST(ScenarioRegression, Seed80127KillAfterTheEmptyFileOfACreateWentUp) { Replay(80127, 7, kFreshFolderMoves); }

// A local file moved away and a new one made under its name while the other
// device renamed the file in letter case only: the download side's rename
// met the new file's name in the model after the rename on disk was made,
// and the renamed file stayed out of the model for good (only local).
TEST(ScenarioRegression, Seed80389RemoteCaseRenameOntoANewLocalFile) { Replay(80389, 7, kFreshFolderMoves); }

// A local rename over an existing file while the other device edited the
// renamed file: the pull side took the edit in while the push side's move
// was being sent, and the move then dropped it from the pull queue as its
// own echo; the local file kept the old content for good. Now only rows
// taken in before the move are passed over.
TEST(ScenarioRegression, Seed80480RemoteEditWhileALocalRenameIsSent) { Replay(80480, 10, kFreshFolderMoves); }

// A file moved into a folder made at once and written there at once, before
// the new folder was watched: no edit event came, the moved entry kept its
// old size and time, and the service kept the old content.
TEST(ScenarioRegression, Seed100460EditRightAfterAMoveIntoANewFolder) { Replay(100460, 7, kFreshFolderMoves); }

// A local folder made, renamed and made again under its first name at once
// (and a file moved into the second): the rename's events found their old
// name taken by the second folder and were dropped as stale, so the renamed
// folder never reached the service.
TEST(ScenarioRegression, Seed110304FolderRenamedThenMadeAgain) { Replay(110304, 6, kFreshFolderMoves); }

// A folder made in a known folder, a folder made elsewhere and the known one
// moved into it at once: the first folder's addition found it gone, the new
// folder's walk took it in below the moved one, and the move's removal then
// gave those rows up for a move of the known folder's own row, which held
// nothing of it; the folder stayed out of the model for good (only local).
// Now the additions that found nothing are taken in at the new place.
TEST(ScenarioRegression, Seed190060FolderMadeThenItsFolderMovedIntoANewOne) {
  Replay(190060, 7, kFreshFolderMoves);
}

// A local file made in a folder while the other device deleted the folder
// and made a file of its name: the folder stayed here for the new file (to
// be made again remotely), the other device's file was written beside it
// under a conflict name that the base table could not record (uploaded as a
// copy, its own name never brought down), and making the folder again met
// that file ("file exists"), retried for ever. Now the local folder is set
// aside with its file, made again remotely under that name, and the other
// device's file comes down.
TEST(ScenarioRegression, Seed210112FolderDeletedAndAFileMadeAtItsNameWhileFilledLocally) {
  Replay(210112, 3, kFreshFolderMoves);
}

// A local folder deleted right after another device moved a folder into one
// of its subfolders, which this side had not heard of: the service refused
// the subfolder's delete as not empty, the push side then deleted the moved
// folder by its own row, and the refused delete was never tried again (an
// empty folder stayed only remote until a restart). Now the refused delete
// waits and is tried again.
TEST(ScenarioRegression, Seed160305RefusedFolderDeleteIsTriedAgain) { Replay(160305, 8, kFreshFolderMoves); }

// A local folder renamed to the name of a file the other device had just
// made, then kill -9: the rebuild after the unclean end wrote that file
// beside the folder under a conflict name, and its base row (with the
// service's name) came only after the local side's start had read the stored
// rows, so the name on disk never went to the service; the folder's upload
// met the service's file ("file exists") for ever. The timing seldom meets
// (it passed two replays before the fix).
TEST(ScenarioRegression, Seed280081FolderRenamedOntoANewRemoteFileThenKill) { Replay(280081, 9, kFreshFolderMoves); }

// A local file made in a folder while the other device deleted the folder,
// made a new one of its name and a file of the local file's name in it, then
// a restart: the folder stayed here for the new file, the new folder was
// given up here (its name held by the folder kept here), its file was parked
// for want of it and dropped, and the upload of the local file, once the
// folder here was paired with the new one there, met the other device's
// file for ever. Now the kept folder is the new folder on both sides and the
// two files end as any file made on both sides at one name.
TEST(ScenarioRegression, Seed590359FolderDeletedAndMadeAgainRemotelyWhileFilledLocally) {
  Replay(590359, 4, kFreshFolderMoves);
}

// After a kill -9 and a local rename, the other device deleted a folder
// while the user moved a file into it, and deleted the file too: the pull
// side's delete of the folder was refused (the folder held the file) and
// ended, the file's delete then emptied the folder, and the folder stayed
// here only, the daemon idle. Now the refused delete waits and goes once the
// folder is empty.
TEST(ScenarioRegression, Seed690446FolderDeletedRemotelyWhileAFileTheyDeletedMovesIn) {
  Replay(690446, 5, kFreshFolderMoves);
}

// The user moved a folder into a folder made at once inside a second
// folder, while the other device moved that second folder into the first:
// each side's move met the other's on its own side as circular (a folder
// moved into itself), and both were retried for ever, the daemon never
// quiet. Now the push side, meeting it again, moves the other device's
// folder back on the service and its own move goes.
TEST(ScenarioRegression, Seed700478FolderMovesCrossedIntoEachOther) { Replay(700478, 8, kFreshFolderMoves); }

// A folder moved out of another on the service and that other folder then
// deleted: the queue takes deletions first, so the delete here took the
// moved folder and its file with it, and the move, finding no row, made the
// folder anew and empty; the file in it was never listed again (only
// remote). Now the delete waits for the move once.
TEST(ScenarioRegression, Seed720026FolderMovedOutThenItsFolderDeletedRemotely) {
  Replay(720026, 8, kFreshFolderMoves);
}

// A local folder filled and renamed while the other device deleted it and
// made a new one of its name: the download side made the new one here as
// well (its row refused beside the kept folder's), and its upload met the
// kept folder's row at the name (or, once the upload of the file had made
// the kept folder again there, its pairing with the other device's folder)
// while the kept folder's rename was still queued, and was given up. The
// rename then took the other device's folder along, and the second folder
// stayed on this side only. Now the upload waits while that rename is
// queued.
TEST(ScenarioRegression, Seed720179LocalRenameWhileTheFolderIsMadeAgainRemotely) {
  Replay(720179, 6, kFreshFolderMoves);
}

// Two case twins, each written by one program in two halves, the second
// half once the daemon had renamed the twin aside (through the open file,
// into the file under its new name): no write was lost, both twins' whole
// contents reached the service under their new names. Kept as the proof of
// that timing, which no seed had met before the runner was taught it.
TEST(ScenarioRegression, Seed900115CaseTwinsWrittenOnWhileSetAside) {
  scenario::Options o;
  o.seed = 900115;
  o.steps = 6;
  o.fresh_folder_moves = false;
  o.case_twins = o.twin_writes_while_set_aside = true;
  scenario::Result r = scenario::Run(o);
  if (r.skipped) GTEST_SKIP() << r.report;
  EXPECT_TRUE(r.ok) << r.report;
  EXPECT_GT(r.twins_written_after_set_aside, 0) << "the timing was not met";
}

// After a kill and expired tokens the other device made a folder inside a
// folder this side was moving at once into a folder just made: the download
// made it here after the move on disk, before the change handler took the
// move in, and making its missing parents made the moved folder anew at its
// old place. The new folder went up there, the move carried the other
// device's folder along on the service, and that one stayed there only. Now
// a folder is made only in a parent that is there on disk.
TEST(ScenarioRegression, Seed1100205FolderMadeRemotelyInAFolderMovedHereAtOnce) {
  Replay(1100205, 10, kFreshFolderMoves);
}

// A folder made here under an ignored name (x.tmp) and filled at once, then
// renamed: the events of its files were taken in (the rule judges a path by
// its last piece), which made the ignored folder in the model, and folder
// and files went to the service under the ignored name.
TEST(ScenarioRegression, Seed9100015FolderMadeUnderAnIgnoredNameAndFilledAtOnce) {
  Replay(9100015, 3, kFreshFolderMoves | kCompound);
}

// Both sides made a folder of one name at once, this side with a file in
// it, and the service answered this side's mkdir with a 503: the file waited
// for its folder, the pull side paired the two folders meanwhile, and the
// end of the pass dropped the waiting file for good (only local, the daemon
// syncing for ever).
TEST(ScenarioRegression, Seed9101352FolderMadeOnBothSidesWhileItsMakingFailsHere) {
  Replay(9101352, 4, kFreshFolderMoves | kCompound);
}

// A folder moved out of and the old parent deleted here while, on the
// service, the parent held a folder the other device had made under a name
// the ignore rule keeps out here: the service refused the parent's delete
// for as long as that folder was there, and the delete was tried again for
// ever. Now the parent stays there with the other device's folder and comes
// back here, empty.
TEST(ScenarioRegression, Seed9102004FolderDeletedHoldingAnotherDevicesIgnoredFolder) {
  Replay(9102004, 2, kFreshFolderMoves | kCompound);
}

// A folder made here under an ignored name, filled, given an acceptable name
// and at once renamed again: the walk of the folder, moved into view, found
// it gone under the first new name after taking the folder itself in, and
// its files were never taken in (only local, the daemon reading all synced).
// The timing meets about every second replay.
TEST(ScenarioRegression, Seed9102438IgnoredFolderRenamedIntoViewAndOnAtOnce) {
  Replay(9102438, 1, kFreshFolderMoves | kCompound);
}

}  // namespace
