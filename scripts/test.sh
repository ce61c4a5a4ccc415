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

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build
(cd build && ctest --output-on-failure -j "$ctest_jobs")

if [ -n "$sanitize" ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  build build-asan -DMIVO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
  (cd build-asan && ctest --output-on-failure -j "$ctest_jobs" -L 'unit|integration')

  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  build build-tsan -DMIVO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
  (cd build-tsan && ctest --output-on-failure -j "$ctest_jobs" -L 'tsan' --no-tests=ignore)
fi
