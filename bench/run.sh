#!/usr/bin/env bash
# Builds the project in Release and runs every benchmark in bench/, then
# writes a Markdown report.
#
#   bench/run.sh [REPORT]        (default: build-bench/bench-report.md)
#
# Benchmark names read "<group>/<case>[/<arg>]"; in each group the case named
# "reference" is the baseline, and every other row gets its rate as a ratio
# to it. With repetitions, the median row is reported. Extra counters (such
# as peak memory) become columns.
# MIVO_BENCH_DIR: where benchmarks put their large files (default: the build
# folder's bench/ folder). MIVO_BENCH_JOBS: parallel build jobs (default: all
# cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-bench
report=${1:-$build/bench-report.md}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${MIVO_BENCH_JOBS:-$(nproc)}"

out=$build/bench-json
rm -rf "$out"
mkdir -p "$out"
export MIVO_BENCH_DIR=${MIVO_BENCH_DIR:-$build/bench}
mkdir -p "$MIVO_BENCH_DIR"
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  echo "== $name"
  # A benchmark that fails is reported and left out; the others still run.
  (cd "$build/bench" && "$exe" --benchmark_out="$out/$name.json" --benchmark_out_format=json) ||
    { echo "bench: $name failed" >&2; rm -f "$out/$name.json"; }
done

python3 - "$out" "$report" <<'PY'
import glob, json, os, sys, datetime

out_dir, report = sys.argv[1], sys.argv[2]
skip = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
        "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
        "time_unit", "bytes_per_second", "items_per_second", "aggregate_name",
        "aggregate_unit", "label", "error_occurred", "error_message"}

def rate(b):
    return b.get("bytes_per_second")

def human(v):
    for unit in ["B/s", "KiB/s", "MiB/s", "GiB/s"]:
        if abs(v) < 1024 or unit == "GiB/s":
            return f"{v:.1f} {unit}"
        v /= 1024

lines = [f"# Benchmark report", "", f"{datetime.datetime.now():%Y-%m-%d %H:%M}", ""]
for path in sorted(glob.glob(os.path.join(out_dir, "*.json"))):
    data = json.load(open(path))
    ctx = data.get("context", {})
    lines += [f"## {os.path.basename(path)[:-5]}", "",
              f"{ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz, "
              f"benchmark library built as {ctx.get('library_build_type')}", ""]
    rows = []
    for b in data["benchmarks"]:
        # A case run with repetitions is reported by its median alone.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("run_type") == "iteration" and b.get("repetitions", 1) > 1:
            continue
        name = b["run_name"]
        name = name.split("/iterations:")[0].split("/repeats:")[0]
        rows.append((name, b))
    groups = {}
    for name, b in rows:
        groups.setdefault(name.split("/")[0], []).append((name, b))
    for group, items in groups.items():
        ref = next((rate(b) for n, b in items if n.split("/")[1:2] == ["reference"]), None)
        extra = sorted({k for _, b in items for k in b if k not in skip})
        head = ["case", "real", "cpu", "rate", "ratio to reference"] + extra
        lines += [f"### {group}", "", "| " + " | ".join(head) + " |",
                  "|" + "---|" * len(head)]
        for n, b in items:
            unit = b.get("time_unit", "ns")
            r = rate(b)
            ratio = f"{r / ref:.3f}" if (r and ref and not n.endswith("/reference")) else ""
            cells = [n, f"{b['real_time']:.1f} {unit}", f"{b['cpu_time']:.1f} {unit}",
                     human(r) if r else "", ratio]
            cells += [f"{b[k]:.6g}" if isinstance(b.get(k), (int, float)) else "" for k in extra]
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
os.makedirs(os.path.dirname(os.path.abspath(report)), exist_ok=True)
open(report, "w").write("\n".join(lines) + "\n")
print(f"report: {report}")
PY
cat "$report"

# The daemon's benchmarks (bench/daemon_bench.py): mivod against devcloud on
# loopback beside a minimal libcurl client, find and rclone, at 1k, 10k and
# 100k files (MIVO_BENCH_SIZES overrides, e.g. "1000,10000"). They need
# rclone and Debian's matplotlib (for the plot), installed here when missing.
if ! command -v rclone >/dev/null || ! /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends rclone python3-matplotlib; } >/dev/null ||
    echo "bench: rclone or matplotlib could not be installed; their parts are left out" >&2
fi
/usr/bin/python3 bench/daemon_bench.py run --build "$build" --work "$MIVO_BENCH_DIR/daemon" \
  --out "$out/daemon.json" ${MIVO_BENCH_SIZES:+--sizes "$MIVO_BENCH_SIZES"}
# The first syncs again with 4 transfers at a time, for mivod (-t 4) and the
# reference client alike.
/usr/bin/python3 bench/daemon_bench.py run --build "$build" --work "$MIVO_BENCH_DIR/daemon" \
  --out "$out/daemon-t4.json" --workers 4 --steps down ${MIVO_BENCH_SIZES:+--sizes "$MIVO_BENCH_SIZES"}
/usr/bin/python3 bench/daemon_bench.py report --results "$out/daemon.json" --results "$out/daemon-t4.json" \
  --report "$report" --plot "$(dirname "$report")/bench-plot.png" --gbench "$out"
