#!/usr/bin/env bash
# The project's test command: installs what is missing, builds, runs the whole
# suite. With CI set (or --sanitize), a second build with AddressSanitizer and
# UndefinedBehaviorSanitizer runs the unit and integration tests again, and a
# ThreadSanitizer build runs the tests labelled "tsan".
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=${CI:-}
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=1 ;;
    --no-sanitize) sanitize= ;;
    *) echo "usage: scripts/test.sh [--sanitize|--no-sanitize]" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh

jobs=$(nproc)
ctest_jobs=$(( jobs > 2 ? jobs / 2 : 1 ))

build() {  # build DIR [cmake args...]: configures and builds everything
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build_tests() {  # build_tests DIR LABEL... -- [cmake args...]: only the test binaries of LABELs
  local dir=$1; shift
  local labels=()
  while [ "$1" != "--" ]; do labels+=("$1"); shift; done
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  local targets=()
  for l in "${labels[@]}"; do
    while read -r t; do [ -n "$t" ] && targets+=("$t"); done < "$dir/test-targets-$l.txt"
  done
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  fi
}

passed=0
failed=0
runtests() {  # runtests DIR [ctest args...]: runs ctest and adds up its counts
  local dir=$1; shift
  local log
  log=$(mktemp)
  local rc=0
  (cd "$dir" && ctest --output-on-failure -j "$ctest_jobs" "$@") 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  fi
  rm -f "$log"
  return $rc
}

status=0
build build
runtests build || status=1

if [ -n "$sanitize" ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  build_tests build-asan unit integration -- -DMIVO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
  runtests build-asan -L 'unit|integration' || status=1

  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  build_tests build-tsan tsan -- -DMIVO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
  runtests build-tsan -L 'tsan' --no-tests=ignore || status=1
fi

echo "ctest: ${passed} passed, ${failed} failed"
exit $status
