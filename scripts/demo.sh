#!/usr/bin/env bash
# Shows a running broker without any service account: builds, starts the
# local stand-in of the hosted service (`fake-vossmere --service`) and
# `init` in a temporary project, prints the listening line, /health,
# connection.json (key masked) and the stand-in's state, then stops both.
# `--wait` keeps them running until Enter is pressed.
set -euo pipefail
cd "$(dirname "$0")/.."
WAIT=0
[ "${1:-}" = "--wait" ] && WAIT=1
BUILD_DIR="${BUILD_DIR:-build}"
bash scripts/setup.sh >/dev/null
bash scripts/build.sh >/dev/null
BIN="$PWD/$BUILD_DIR/agent-trellan-broker"
FAKE="$PWD/$BUILD_DIR/tests/fake-vossmere"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/atb-demo-XXXXXX")"
FAKE_PID=""
BROKER_PID=""
cleanup() {
  [ -n "$BROKER_PID" ] && kill -TERM "$BROKER_PID" 2>/dev/null && wait "$BROKER_PID" 2>/dev/null || true
  [ -n "$FAKE_PID" ] && kill -TERM "$FAKE_PID" 2>/dev/null && wait "$FAKE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for_line() {  # file, pattern
  for _ in $(seq 1 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

mkdir -p "$WORK/project" "$WORK/tmp"
"$FAKE" --service >"$WORK/fake.out" 2>"$WORK/fake.err" &
FAKE_PID=$!
wait_for_line "$WORK/fake.out" '^port '
SERVICE_PORT="$(sed -n 's/^port //p' "$WORK/fake.out" | head -1)"
echo "local service stand-in (not the hosted service): http://127.0.0.1:$SERVICE_PORT"

(
  cd "$WORK/project"
  exec env -u TRELLAN_API_KEY -u TRELLAN_WORKSPACES_JSON -u TRELLAN_BROKER_API_KEY \
    VOSSMERE_BASE_URL="http://127.0.0.1:$SERVICE_PORT" TMPDIR="$WORK/tmp" AGENT_TRELLAN_BROKER_LOG=stderr \
    AGENT_TRELLAN_TELEMETRY_DISABLED=1 "$BIN" init --name demo --channels demo-room --persist \
    --state-dir "$WORK/project/.orlimbe/trellan" >"$WORK/broker.out" 2>"$WORK/broker.err"
) &
BROKER_PID=$!
wait_for_line "$WORK/broker.out" 'API listening on'
cat "$WORK/broker.out"
API_PORT="$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$WORK/broker.out" | head -1)"
wait_for_line "$WORK/broker.err" 'WebSocket connected'

http_get() {  # port path
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET %s HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n' "$2" >&3
  sed -e '1,/^\r$/d' <&3
  exec 3<&-
}

echo
echo "GET /health"
http_get "$API_PORT" /health
echo
echo
echo "connection.json (key masked)"
sed -E 's/("api_key": ")([^"]{6})[^"]*"/\1\2…"/' "$WORK/project/.orlimbe/trellan/connection.json"
echo
echo
echo "state of the service stand-in"
http_get "$SERVICE_PORT" /_fake/state | sed -E 's/("(api_key|token)":")([^"]{5})[^"]*"/\1\3…"/g'
echo

if [ "$WAIT" = 1 ]; then
  echo
  echo "broker on http://127.0.0.1:$API_PORT, service stand-in on http://127.0.0.1:$SERVICE_PORT; Enter stops both"
  read -r _
fi

kill -TERM "$BROKER_PID"
wait "$BROKER_PID"
STATUS=$?
BROKER_PID=""
echo "broker stopped (status $STATUS)"
exit "$STATUS"
