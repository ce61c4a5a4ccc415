#!/usr/bin/env bash
# Soak: runs the seeded sync scenarios for many seeds, several at a time,
# and lists every failing seed with its report.
#
#   bash bench/soak.sh [-n SEEDS] [-f FIRST] [-j JOBS] [-s STEPS] [-b BUILD-DIR] [-o OUT-DIR]
#
# Defaults: 2000 seeds from 1, 4 at a time, 10 steps each, build dir "build",
# reports in <build>/soak (give two soaks that run at once an -o each).
# Each job runs a contiguous slice of seeds in one process; a failing seed
# ends its slice's process, so the slice goes on from the next seed. Reports
# land in <out>/seed-<N>.txt (the daemon's log in seed-<N>.log); replay one with
#   MIVO_SCENARIO_SEED=N MIVO_SCENARIO_STEPS=S <build>/tests/scenario/scenario_e2e_test
# with the same settings as the soak (a seed draws other operations under
# other settings).
#
# Settings pass through the environment, 1 on and 0 off:
#   MIVO_SCENARIO_CASE_TWINS=1        local names that differ from a sibling
#                                     only in letter case (default off)
#   MIVO_SCENARIO_TWIN_WRITES=1       with case twins: some are written in two
#                                     halves, the second once the daemon has
#                                     set the twin aside (default off)
#   MIVO_SCENARIO_FRESH_FOLDER_MOVES=0  no local moves into a folder made an
#                                     instant before (default on here)
# Compound operations users make, on both sides (here and the other device on
# the service), each off by default; with the runner's faults on, one in three
# comes right after a 503 (1-4 times, on moves, deletes, mkdirs or any file
# service request) or a delay of the file service:
#   MIVO_SCENARIO_WRAPS=1             a folder wrapped into a new folder of its
#                                     own name (mv A t; mkdir A; mv t A/inner,
#                                     sometimes a level deeper), or unwrapped
#                                     again (mv A/inner t; rm -r A; mv t A)
#   MIVO_SCENARIO_MOVE_OUT_DELETE=1   a folder or file moved out of a folder and
#                                     the old parent deleted at once
#   MIVO_SCENARIO_IGNORED_RENAMES=1   a folder made under an ignored name
#                                     (x.1.tmp, .x1, x1.bak, x1.part), filled,
#                                     then renamed to an acceptable name, at
#                                     once or in a later step; or a synced
#                                     folder renamed to an ignored name. What
#                                     the other device keeps under an ignored
#                                     name must stay off this disk; nothing
#                                     this side keeps so may reach the service.
#   MIVO_SCENARIO_CROSSED_MOVES=1     crossed folder moves: one side moves Y
#                                     into X and renames an entry inside Y, the
#                                     other moves X into Y (or into that entry)
#   MIVO_SCENARIO_COMPOUND=1          all four compound operations (each one's
#                                     own setting wins)
# e.g. MIVO_SCENARIO_COMPOUND=1 MIVO_SCENARIO_CASE_TWINS=1 bash bench/soak.sh -f 9200000 -n 1000 -j 24
set -u
seeds=2000 first=1 jobs=4 steps=10 build=build out=
while getopts "n:f:j:s:b:o:" opt; do
  case "$opt" in
    n) seeds=$OPTARG ;;
    f) first=$OPTARG ;;
    j) jobs=$OPTARG ;;
    s) steps=$OPTARG ;;
    b) build=$OPTARG ;;
    o) out=$OPTARG ;;
    *) echo "usage: $0 [-n SEEDS] [-f FIRST] [-j JOBS] [-s STEPS] [-b BUILD-DIR] [-o OUT-DIR]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.." || exit 1
. bench/slices.sh
cmake --build "$build" --target scenario_e2e_test mivod >/dev/null || exit 1
bin=$build/tests/scenario/scenario_e2e_test
out=${out:-$build/soak}
mkdir -p "$out"
rm -f "$out"/seed-*.txt "$out"/seed-*.log "$out"/slice-*.log
# A failing seed's whole daemon log goes there as seed-<N>.log.
MIVO_SCENARIO_LOG_DIR=$(cd "$out" && pwd)
export MIVO_SCENARIO_LOG_DIR

# One process runs what is left of a slice; a failing seed ends it.
run_slice() {
  MIVO_SCENARIO_SEEDS="$1:$2" MIVO_SCENARIO_STEPS=$steps "$bin" --gtest_filter='SyncScenario.*' >>"$3" 2>&1
  if grep -q 'SKIPPED' "$3"; then
    echo "slice from $1: no result (see $3)" >&2
    return 1
  fi
}

start=$(date +%s)
run_slices "$first" "$seeds" "$jobs" "$out" "scenario seed"
secs=$(($(date +%s) - start))
ok=$(cat "$out"/slice-*.log 2>/dev/null | grep -c '^scenario seed [0-9]*: ok')
failed=$(cat "$out"/slice-*.log 2>/dev/null | grep -c '^scenario seed [0-9]*: \(FAILED\|CRASHED\)')
# Each failure's report: from its first line to the next seed's result.
for log in "$out"/slice-*.log; do
  awk -v dir="$out" '
    /^scenario seed [0-9]+ failed at step/ { f = dir "/seed-" $3 ".txt" }
    f && /^(scenario seed [0-9]+: |\[  FAILED|\[       OK|\[ RUN)/ { close(f); f = "" }
    f { print > f }' "$log"
done
echo "soak: $ok seeds ok, $failed failed, $steps steps each, $jobs at a time, ${secs} s"
for f in "$out"/seed-*.txt; do
  [ -e "$f" ] && echo "  $(head -1 "$f")"
done
grep -h '^scenario seed [0-9]*: CRASHED' "$out"/slice-*.log
[ "$failed" -eq 0 ]
