#!/usr/bin/env bash
# Leaves idle persistent brokers running against the local stand-in of the
# service and reports any that died (a broker must never end by itself).
#   bash scripts/soak.sh [brokers=6] [seconds=300]
# Uses the build in ./build (or $BUILD_DIR); every process it starts is ended
# at the end, and the folder it made is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-6}"
seconds="${2:-300}"
build="${BUILD_DIR:-build}"
bin="$PWD/$build/agent-trellan-broker"
fake="$PWD/$build/tests/fake-vossmere"
[ -x "$bin" ] && [ -x "$fake" ] || { echo "build first: bash scripts/build.sh" >&2; exit 2; }
work="$(mktemp -d /tmp/atb-soak-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$fake" --service >"$work/fake.out" 2>"$work/fake.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$work/fake.out" && break; sleep 0.1; done
port="$(sed -n 's/^port //p' "$work/fake.out" | head -1)"
[ -n "$port" ] || { echo "the stand-in did not start" >&2; exit 1; }
brokers=()
for i in $(seq "$count"); do
  d="$work/b$i" && mkdir -p "$d/home" "$d/project"
  (cd "$d/project" && HOME="$d/home" TMPDIR="$d" VOSSMERE_BASE_URL="http://127.0.0.1:$port" \
    AGENT_TRELLAN_TELEMETRY_DISABLED=1 AGENT_TRELLAN_BROKER_LOG=stderr \
    exec "$bin" init --persist --name "soak$i" </dev/null >"$d/out" 2>"$d/err") &
  pids+=($!) && brokers+=($!)
done
echo "$count brokers idle for $seconds s"
sleep "$seconds"
dead=0
for i in "${!brokers[@]}"; do
  # An ended child stays a zombie until waited for: read its state.
  state="$(awk '{print $3}' "/proc/${brokers[$i]}/stat" 2>/dev/null || echo gone)"
  if [ "$state" = Z ] || [ "$state" = gone ]; then
    dead=$((dead + 1))
    echo "broker $((i + 1)) died; last lines:" && tail -5 "$work/b$((i + 1))/err"
  fi
done
echo "$dead of $count brokers died"
[ "$dead" -eq 0 ]
