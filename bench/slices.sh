# Sourced by the soak scripts: runs a range of seeds in slices, several at a time.
#
#   run_slices FIRST SEEDS JOBS OUT PREFIX
#
# Splits seeds [FIRST, FIRST + SEEDS) into JOBS contiguous slices run at once,
# each logging to OUT/slice-<from>.log. A slice calls the caller's
#   run_slice FROM COUNT LOG
# for the seeds it has left (one process running them in turn, printing
# "PREFIX N: ok" or "PREFIX N: FAILED"); when that process ends before its last
# seed, the seed without a result is counted as crashed ("PREFIX N: CRASHED")
# and the slice goes on after it. run_slice returning non-zero ends its slice.
run_slices() {
  local first=$1 seeds=$2 jobs=$3 out=$4 prefix=$5
  local per=$(((seeds + jobs - 1) / jobs)) j from to
  for ((j = 0; j < jobs; j++)); do
    from=$((first + j * per))
    to=$((from + per))
    [ "$to" -gt $((first + seeds)) ] && to=$((first + seeds))
    [ "$from" -lt "$to" ] && run_one_slice "$from" "$to" "$out" "$prefix" &
  done
  wait
}

run_one_slice() {
  local from=$1 to=$2 out=$3 prefix=$4
  local log=$out/slice-$1.log last n
  while [ "$from" -lt "$to" ]; do
    run_slice "$from" $((to - from)) "$log" || return
    last=$(grep -o "^$prefix [0-9]*: [A-Z]*" "$log" | tail -1)
    n=${last#"$prefix "}
    n=${n%%:*}
    if [ -z "$n" ] || [ "$n" -lt "$from" ]; then n=$((from - 1)); fi
    if [ $((n + 1)) -lt "$to" ]; then
      echo "$prefix $((n + 1)): CRASHED (the test process ended; see $log)" >>"$log"
      n=$((n + 1))
    fi
    from=$((n + 1))
  done
}
