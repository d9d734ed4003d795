#!/usr/bin/env bash
# Measures a clean build: CPU and wall time in all, the time of each kind of
# target (product, tests, benchmarks) and the heaviest translation units.
# Usage: scripts/measure-build.sh [cmake options]; MEASURE_DIR keeps the build
# folder (a temporary one by default), BUILD_JOBS sets the parallelism.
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
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
# bash's `time` counts the CPU time of every process the build started.
TIMEFORMAT='%R %U %S'
{ time cmake --build "$dir" -j "${BUILD_JOBS:-$(nproc)}" >"$dir/build.out" 2>&1 || { tail -30 "$dir/build.out"; exit 1; }; } 2>"$dir/time.out"
read -r wall user sys <"$dir/time.out"
python3 - "$dir" "$wall" "$user" "$sys" <<'PY'
import os, re, sys
d, wall, user, system = sys.argv[1], *map(float, sys.argv[2:5])
rows = []
with open(os.path.join(d, ".ninja_log")) as f:
    for line in f:
        if line.startswith("#"):
            continue
        s, e, _, out, _ = line.rstrip("\n").split("\t")
        rows.append((int(e) - int(s), out))
def kind(out):
    if out.startswith("tests/"): return "tests"
    if out.startswith("bench/"): return "benchmarks"
    return "product"
total = sum(t for t, _ in rows) / 1000
by = {}
for t, out in rows:
    by[kind(out)] = by.get(kind(out), 0) + t / 1000
print(f"wall time            {wall:8.0f} s")
print(f"CPU time             {user + system:8.0f} s  ({(user + system) / 60:.1f} CPU-minutes: {user:.0f} s user + {system:.0f} s system)")
print(f"job time, all        {total:8.0f} s  (the sum of the jobs' durations, from ninja's log)")
for k in ("product", "tests", "benchmarks"):
    v = by.get(k, 0)
    print(f"job time, {k:<11}{v:8.0f} s  ({100 * v / total if total else 0:4.1f} %)")
print("heaviest units:")
for t, out in sorted(rows, reverse=True)[:15]:
    unit = re.sub(r"CMakeFiles/[^/]+[.]dir/", "", out)
    print(f"  {t / 1000:7.1f} s  {unit}")
exe = os.path.join(d, "agent-trellan-broker")
if os.path.exists(exe):
    print(f"executable           {os.path.getsize(exe) / 1e6:8.1f} MB")
PY
