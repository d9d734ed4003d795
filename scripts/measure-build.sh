#!/usr/bin/env bash
# Measures a clean build: CPU and wall time in all, the time of each kind of
# target (product, tests, benchmarks) and the heaviest translation units.
# Usage: scripts/measure-build.sh [cmake options]; MEASURE_DIR keeps the build
# folder (a temporary one by default), BUILD_JOBS sets the parallelism.
# The targets scripts/demo.sh builds come first (MEASURE_FIRST, empty for
# none), and their time is printed apart: the wait before the demo starts.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
dir="${MEASURE_DIR:-$(mktemp -d /tmp/atb-measure.XXXXXX)}"
keep="${MEASURE_DIR:+yes}"
cleanup() { [ -n "$keep" ] || rm -rf "$dir"; }
trap cleanup EXIT
rm -rf "$dir" && mkdir -p "$dir"

# A cache would measure the cache, not the build (MEASURE_CCACHE=1 keeps it, to fill it).
[ "${MEASURE_CCACHE:-0}" = 1 ] || export CCACHE_DISABLE=1
# Each compile and link records its own CPU time (scripts/cpu-launcher.sh):
# a job's duration in ninja's log grows with the machine's load, its CPU time much less.
export ATB_CPU_LOG="$dir/cpu.log"
: >"$ATB_CPU_LOG"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER="$root/scripts/cpu-launcher.sh" \
  -DCMAKE_CXX_LINKER_LAUNCHER="$root/scripts/cpu-launcher.sh" "$@" >/dev/null
# bash's `time` counts the CPU time of every process the build started.
TIMEFORMAT='%R %U %S'
jobs="${BUILD_JOBS:-$(nproc)}"
first=(${MEASURE_FIRST-agent-trellan-broker fake-vossmere})
build() {  # times file, cmake --build arguments
  local out="$1"; shift
  { time cmake --build "$dir" -j "$jobs" "$@" >>"$dir/build.out" 2>&1 || { tail -30 "$dir/build.out"; exit 1; }; } 2>"$out"
}
echo "0 0 0" >"$dir/first.out"
if [ ${#first[@]} -gt 0 ]; then
  targets=()
  for t in "${first[@]}"; do targets+=(--target "$t"); done
  build "$dir/first.out" "${targets[@]}"
  cp "$dir/.ninja_log" "$dir/first.ninja_log"
fi
build "$dir/rest.out"
read -r fwall fuser fsys <"$dir/first.out"
read -r rwall ruser rsys <"$dir/rest.out"
python3 - "$dir" "$fwall" "$fuser" "$fsys" "$rwall" "$ruser" "$rsys" "${first[*]:-}" <<'PY'
import os, re, sys
d = sys.argv[1]
fwall, fuser, fsys, rwall, ruser, rsys = map(float, sys.argv[2:8])
first = sys.argv[8]
wall, user, system = fwall + rwall, fuser + ruser, fsys + rsys
def read_rows(path, parse):
    rows = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if not line.startswith("#") and line.strip():
                    rows.append(parse(line.rstrip("\n").split("\t")))
    return rows
jobs = read_rows(os.path.join(d, ".ninja_log"), lambda f: ((int(f[1]) - int(f[0])) / 1000, f[3]))
cpu = read_rows(os.path.join(d, "cpu.log"), lambda f: (float(f[0]), f[1]))
def kind(out):
    if out.startswith("tests/"): return "tests"
    if out.startswith("bench/"): return "benchmarks"
    return "product"
def by_kind(rows):
    by = {}
    for t, out in rows:
        by[kind(out)] = by.get(kind(out), 0) + t
    return by
if first:
    print(f"first targets        {first}")
    print(f"  wall time          {fwall:8.0f} s")
    print(f"  CPU time           {fuser + fsys:8.0f} s  ({(fuser + fsys) / 60:.1f} CPU-minutes)")
print(f"wall time            {wall:8.0f} s")
print(f"CPU time             {user + system:8.0f} s  ({(user + system) / 60:.1f} CPU-minutes: {user:.0f} s user + {system:.0f} s system)")
for name, rows, what in (("job time", jobs, "the sum of the jobs' durations, from ninja's log"),
                         ("unit CPU", cpu, "the CPU time of each compile and link")):
    if not rows:
        continue
    total = sum(t for t, _ in rows)
    by = by_kind(rows)
    print(f"{name}, all        {total:8.0f} s  ({what})")
    for k in ("product", "tests", "benchmarks"):
        v = by.get(k, 0)
        print(f"{name}, {k:<11}{v:8.0f} s  ({100 * v / total if total else 0:4.1f} %)")
rows = cpu or jobs
print(f"heaviest units ({'CPU time' if cpu else 'job time'}):")
for t, out in sorted(rows, reverse=True)[:15]:
    unit = re.sub(r"CMakeFiles/[^/]+\.dir/", "", out)
    print(f"  {t:7.1f} s  {unit}")
exe = os.path.join(d, "agent-trellan-broker")
if os.path.exists(exe):
    print(f"executable           {os.path.getsize(exe) / 1e6:8.1f} MB")
if os.path.exists(exe + ".debug"):
    print(f"its debug file       {os.path.getsize(exe + '.debug') / 1e6:8.1f} MB")
PY
