// The seeded scenario runner: one devcloud in-process, the real mivod as a
// child process syncing a folder with the demo user's space, and a long
// sequence of steps drawn from one seed. A step applies a few operations on
// the local folder and through devcloud's second-device API, sometimes a
// devcloud fault, sometimes a restart or a kill -9 of the daemon; then it
// waits until both sides are quiet and checks the invariants (check.h).
//
// The same seed draws the same operations (the daemon's timing still
// varies, so a kill lands at a similar, not the same, point).
#pragma once

#include <cstdint>
#include <string>

namespace scenario {

struct Options {
  uint64_t seed = 1;
  int steps = 10;
  // Daemon events and faults; off gives a plain two-sided run.
  bool restarts = true;
  bool kills = true;
  bool faults = true;
  // Local names that differ only in letter case from a sibling.
  bool case_twins = true;
  // Files over 4 MiB among the small ones.
  bool large_files = true;
  // Some local moves go into a folder made an instant before by the same
  // process (mkdir, then rename at once), as archive tools and editors do.
  // Off by default so that the kept seeds replay as they were found.
  bool fresh_folder_moves = false;
  // Some case twins are written in two halves by one program: the second
  // half lands once the daemon has set the twin aside under a name of its
  // own (the write goes on through the open file). Off by default, as above.
  bool twin_writes_while_set_aside = false;
  // Compound operations users make, on either side (the local folder or the
  // other device on the service), each done at once, a few times a seed;
  // sometimes the file service fails or delays its next requests just
  // before (with `faults`). Off by default, as above.
  // A folder wrapped into a new folder of its own name (mv A t; mkdir A;
  // mv t A/inner, the inner one sometimes a level deeper), or unwrapped
  // again (mv A/inner t; rm -r A; mv t A).
  bool wraps = false;
  // An entry moved out of a folder and the old parent deleted at once (cut
  // and paste, then delete).
  bool move_out_then_delete = false;
  // A folder made under an ignored name, filled, then renamed to an
  // acceptable name (at once or in a later step); or a synced folder
  // renamed to an ignored name.
  bool ignored_folder_renames = false;
  // Crossed folder moves: one side moves Y into X and renames an entry
  // inside Y, the other moves X into Y (or into that entry, a folder).
  bool crossed_moves = false;
  // Deadline for one step to become quiet, seconds.
  int quiet_deadline = 120;
};

struct Result {
  bool ok = false;
  bool skipped = false;  // the daemon cannot sign in or sync (no engine)
  int steps_done = 0;
  // Where the time went, seconds: daemon start, sign-in and folder start;
  // the operations and daemon events of the steps; waiting until the last
  // change of each step; the quiet windows; the checks.
  double start_s = 0, ops_s = 0, settle_s = 0, quiet_s = 0, check_s = 0;
  // Case twins whose second half was written after the daemon set them aside.
  int twins_written_after_set_aside = 0;
  // Compound operations done (of the options above).
  int compound_ops = 0;
  std::string report;  // on failure: seed, step, operations so far, what broke
};

Result Run(const Options& options);

}  // namespace scenario
