#!/usr/bin/env bash
# Soak of the tray client with the user acting at any moment: runs the
# seeded plans of tests/tray (the facade and the update flows against the
# scripted daemon and updater stand-ins, no display) for many seeds, several
# processes at a time, and lists every failing seed with its report.
#
#   bash bench/tray_soak.sh [-n SEEDS] [-f FIRST] [-j JOBS] [-s STEPS] [-b BUILD-DIR] [-g]
#
# Defaults: 500 seeds from 1, 4 at a time, 10 steps each, build dir "build".
# -g runs the tray under Xvfb instead (tests/gui/tray_actions_gui_test: the
# real tray, menu and dialogs; slower, each process makes its own desktop).
# Each job runs a contiguous slice of seeds in one process; when the process
# ends before its last seed, the seed without a result is counted as crashed
# and the slice goes on after it. Reports land in <build>/tray-soak/seed-<N>.txt
# (the plan, the faults and a timeline); replay one with
#   MIVO_TRAY_SEED=N MIVO_TRAY_STEPS=S <build>/tests/tray/tray_actions_test
# (or <build>/tests/gui/tray_actions_gui_test with -g).
set -u
seeds=500 first=1 jobs=4 steps=10 build=build gui=0
while getopts "n:f:j:s:b:g" opt; do
  case "$opt" in
    n) seeds=$OPTARG ;;
    f) first=$OPTARG ;;
    j) jobs=$OPTARG ;;
    s) steps=$OPTARG ;;
    b) build=$OPTARG ;;
    g) gui=1 ;;
    *) echo "usage: $0 [-n SEEDS] [-f FIRST] [-j JOBS] [-s STEPS] [-b BUILD-DIR] [-g]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.." || exit 1
. bench/slices.sh
if [ "$gui" = 1 ]; then
  target=tray_actions_gui_test bin=$build/tests/gui/tray_actions_gui_test prefix="tray gui seed"
else
  target=tray_actions_test bin=$build/tests/tray/tray_actions_test prefix="tray seed"
fi
cmake --build "$build" --target "$target" enginelink_fake_program >/dev/null || exit 1
out=$build/tray-soak
mkdir -p "$out"
rm -f "$out"/seed-*.txt "$out"/slice-*.log

# One process runs what is left of a slice.
run_slice() {
  MIVO_TRAY_SEEDS="$1:$2" MIVO_TRAY_STEPS=$steps "$bin" >>"$3" 2>&1
  return 0
}

start=$(date +%s)
run_slices "$first" "$seeds" "$jobs" "$out" "$prefix"
secs=$(($(date +%s) - start))
ok=$(cat "$out"/slice-*.log 2>/dev/null | grep -c "^$prefix [0-9]*: ok")
failed=$(cat "$out"/slice-*.log 2>/dev/null | grep -c "^$prefix [0-9]*: \(FAILED\|CRASHED\)")
# Each failure's report: from its plan to the end of its timeline.
for log in "$out"/slice-*.log; do
  awk -v dir="$out" -v prefix="$prefix" '
    index($0, prefix " ") == 1 && / \(replay: / { n = substr($0, length(prefix) + 2); sub(/ .*/, "", n); f = dir "/seed-" n ".txt" }
    f && (index($0, prefix " ") == 1 && /: (ok|FAILED|CRASHED)/ || /^\[/) { close(f); f = "" }
    f { print > f }' "$log"
done
echo "tray soak: $ok seeds ok, $failed failed, seeds $first-$((first + seeds - 1)), $steps steps each, $jobs at a time, ${secs} s"
grep -h "^$prefix [0-9]*: \(FAILED\|CRASHED\)" "$out"/slice-*.log | sort -t' ' -k3 -n
[ "$failed" -eq 0 ]
