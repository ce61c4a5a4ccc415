#!/usr/bin/env bash
# Soak: runs the seeded sync scenarios for many seeds, several at a time,
# and lists every failing seed with its report.
#
#   bash bench/soak.sh [-n SEEDS] [-f FIRST] [-j JOBS] [-s STEPS] [-b BUILD-DIR]
#
# Defaults: 2000 seeds from 1, 4 at a time, 10 steps each, build dir "build".
# Each job runs a contiguous slice of seeds in one process; a failing seed
# ends its slice's process, so the slice goes on from the next seed. Reports
# land in <build>/soak/seed-<N>.txt; replay one with
#   MIVO_SCENARIO_SEED=N MIVO_SCENARIO_STEPS=S <build>/tests/scenario/scenario_e2e_test
# Extra settings pass through the environment (MIVO_SCENARIO_CASE_TWINS=1).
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
rm -f "$out"/seed-*.txt "$out"/slice-*.log

# One slice: seeds [from, to), restarted after each failure.
slice() {
  local from=$1 to=$2 log=$out/slice-$1.log
  while [ "$from" -lt "$to" ]; do
    MIVO_SCENARIO_SEEDS="$from:$((to - from))" MIVO_SCENARIO_STEPS=$steps "$bin" >>"$log" 2>&1
    local last
    last=$(grep -o '^scenario seed [0-9]*: [A-Z]*' "$log" | tail -1)
    local n=${last#scenario seed }
    n=${n%%:*}
    if [ -z "$last" ] || grep -q 'SKIPPED' "$log"; then
      echo "slice from $from: no result (see $log)" >&2
      return
    fi
    if [ "${last##*: }" = FAILED ]; then
      sed -n "/^scenario seed $n failed/,/^\[  FAILED/p" "$log" >"$out/seed-$n.txt"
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
failed=$(cat "$out"/slice-*.log 2>/dev/null | grep -c '^scenario seed [0-9]*: FAILED')
echo "soak: $ok seeds ok, $failed failed, $steps steps each, ${secs} s"
for f in "$out"/seed-*.txt; do
  [ -e "$f" ] && echo "  $(head -1 "$f")"
done
[ "$failed" -eq 0 ]
