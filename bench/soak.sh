#!/usr/bin/env bash
# Soak: runs the seeded sync scenarios for many seeds, several at a time,
# and lists every failing seed with its report.
#
#   bash bench/soak.sh [-n SEEDS] [-f FIRST] [-j JOBS] [-s STEPS] [-b BUILD-DIR]
#
# Defaults: 2000 seeds from 1, 4 at a time, 10 steps each, build dir "build".
# Each job runs a contiguous slice of seeds in one process; a failing seed
# ends its slice's process, so the slice goes on from the next seed. Reports
# land in <build>/soak/seed-<N>.txt (the daemon's log in seed-<N>.log); replay one with
#   MIVO_SCENARIO_SEED=N MIVO_SCENARIO_STEPS=S <build>/tests/scenario/scenario_e2e_test
# Extra settings pass through the environment (MIVO_SCENARIO_CASE_TWINS=1,
# MIVO_SCENARIO_FRESH_FOLDER_MOVES=0, MIVO_SCENARIO_TWIN_WRITES=1 with case twins).
set -u
seeds=2000 first=1 jobs=4 steps=10 build=build
while getopts "n:f:j:s:b:" opt; do
  case "$opt" in
    n) seeds=$OPTARG ;;
    f) first=$OPTARG ;;
    j) jobs=$OPTARG ;;
    s) steps=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-n SEEDS] [-f FIRST] [-j JOBS] [-s STEPS] [-b BUILD-DIR]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.." || exit 1
cmake --build "$build" --target scenario_e2e_test mivod >/dev/null || exit 1
bin=$build/tests/scenario/scenario_e2e_test
out=$build/soak
mkdir -p "$out"
rm -f "$out"/seed-*.txt "$out"/seed-*.log "$out"/slice-*.log
# A failing seed's whole daemon log goes there as seed-<N>.log.
MIVO_SCENARIO_LOG_DIR=$(cd "$out" && pwd)
export MIVO_SCENARIO_LOG_DIR

# One slice: seeds [from, to) in one process; when the process ends before
# its last seed, the seed without a result is counted as crashed and the
# slice goes on after it.
slice() {
  local from=$1 to=$2 log=$out/slice-$1.log
  while [ "$from" -lt "$to" ]; do
    MIVO_SCENARIO_SEEDS="$from:$((to - from))" MIVO_SCENARIO_STEPS=$steps "$bin" --gtest_filter='SyncScenario.*' >>"$log" 2>&1
    if grep -q 'SKIPPED' "$log"; then
      echo "slice from $from: no result (see $log)" >&2
      return
    fi
    local last n
    last=$(grep -o '^scenario seed [0-9]*: [A-Z]*' "$log" | tail -1)
    n=${last#scenario seed }
    n=${n%%:*}
    if [ -z "$n" ] || [ "$n" -lt "$from" ]; then n=$((from - 1)); fi
    if [ $((n + 1)) -lt "$to" ]; then
      echo "scenario seed $((n + 1)): CRASHED (the test process ended; see $log)" >>"$log"
      n=$((n + 1))
    fi
    from=$((n + 1))
  done
}

start=$(date +%s)
per=$(((seeds + jobs - 1) / jobs))
for ((j = 0; j < jobs; j++)); do
  from=$((first + j * per))
  to=$((from + per))
  [ "$to" -gt $((first + seeds)) ] && to=$((first + seeds))
  [ "$from" -lt "$to" ] && slice "$from" "$to" &
done
wait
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
