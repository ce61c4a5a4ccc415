#!/usr/bin/env bash
# The project's test command: installs what is missing, builds, runs the whole
# suite. With CI set (or --sanitize), a second build with AddressSanitizer and
# UndefinedBehaviorSanitizer runs the unit and integration tests again, and a
# ThreadSanitizer build runs the tests labelled "tsan".
# With CI set, the libFuzzer targets in fuzz/ also run, each for a short time.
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

  # libFuzzer targets (fuzz/, clang): each runs for a bounded time on a copy
  # of its seed corpus; a crash, a sanitizer report or a broken invariant
  # fails the run and leaves the input in build-fuzz/artifacts/.
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DMIVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fuzzers=()
  while read -r f _; do [ -n "$f" ] && fuzzers+=("$f"); done < build-fuzz/fuzz-targets.txt
  cmake --build build-fuzz -j "$jobs" --target "${fuzzers[@]}"
  mkdir -p build-fuzz/artifacts
  while read -r f dict; do
    [ -n "$f" ] || continue
    work=$(mktemp -d)
    cp fuzz/corpus/"$f"/* "$work"/
    args=(-max_total_time=15 -runs=500000 -timeout=10 -malloc_limit_mb=8
          -artifact_prefix="$PWD/build-fuzz/artifacts/$f-")
    [ "$dict" != "-" ] && args+=(-dict="$dict")
    if build-fuzz/fuzz/"$f" "${args[@]}" "$work" >"$work.log" 2>&1; then
      echo "fuzz $f: ok ($(grep -oE '^#[0-9]+' "$work.log" | tail -n 1 | tr -d '#') runs)"
    else
      tail -n 60 "$work.log"
      echo "fuzz $f: FAILED (input in build-fuzz/artifacts/)"
      status=1
    fi
    rm -rf "$work" "$work.log"
  done < build-fuzz/fuzz-targets.txt
fi

echo "ctest: ${passed} passed, ${failed} failed"
exit $status
