#!/usr/bin/env bash
# Shows a running broker without any service account: builds, starts the
# local stand-in of the hosted service (`fake-vossmere --service`) and
# `init` in a temporary project, prints the listening line, /health,
# connection.json (key masked) and the stand-in's state; then, through the
# local API, spawns an agent (a real `claude` when one is on PATH, else
# scripts/demo-agent.sh standing in), sends it a message, prints its delivery
# events and its screen with `dump-pty`, releases it, stops the broker with
# POST /api/shutdown and prints a short summary.
# `--wait` keeps everything running until Enter is pressed, before the agent part.
set -euo pipefail
cd "$(dirname "$0")/.."
WAIT=0
[ "${1:-}" = "--wait" ] && WAIT=1
BUILD_DIR="${BUILD_DIR:-build}"
bash scripts/setup.sh >/dev/null
# Only the broker and the stand-in first; scripts/test.sh builds the rest into the same folder.
BUILD_TARGETS="agent-trellan-broker fake-vossmere" bash scripts/build.sh >/dev/null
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
  echo "broker on http://127.0.0.1:$API_PORT, service stand-in on http://127.0.0.1:$SERVICE_PORT; Enter goes on"
  read -r _
fi

API_KEY="$(sed -n 's/.*"api_key": *"\([^"]*\)".*/\1/p' "$WORK/project/.orlimbe/trellan/connection.json" | head -1)"
api() {  # method path [json body]: prints the answer's status line and body
  local body="${3:-}"
  exec 3<>"/dev/tcp/127.0.0.1/$API_PORT"
  printf '%s %s HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nx-api-key: %s\r\n' "$1" "$2" "$API_KEY" >&3
  if [ -n "$body" ]; then
    printf 'content-type: application/json\r\ncontent-length: %s\r\n\r\n%s' "${#body}" "$body" >&3
  else
    printf 'content-length: 0\r\n\r\n' >&3
  fi
  local answer
  answer="$(cat <&3)"
  exec 3<&-
  printf '%s\n' "$answer" | head -1 | tr -d '\r'
  printf '%s\n' "${answer#*$'\r\n\r\n'}"
}

STAND_IN=0
if command -v claude >/dev/null 2>&1; then
  SPAWN='{"name":"demo-agent","cli":"claude"}'
else
  STAND_IN=1
  SPAWN='{"name":"demo-agent","cli":"bash","args":["'"$PWD"'/scripts/demo-agent.sh"]}'
fi
echo
echo "POST /api/spawn $SPAWN"
api POST /api/spawn "$SPAWN"
for _ in $(seq 1 100); do
  api GET /api/spawned/demo-agent/snapshot | grep -q '> ' && break
  sleep 0.1
done
echo
echo "POST /api/send"
MESSAGE="hello from the demo"
SENT="$(api POST /api/send '{"to":"demo-agent","text":"'"$MESSAGE"'","from":"demo"}')"
printf '%s\n' "$SENT"
EVENTS=""
for _ in $(seq 1 100); do
  EVENTS="$(api GET /api/events/replay)"
  grep -q '"delivery_verified"' <<<"$EVENTS" && break
  sleep 0.1
done
# The delivery's events from the broker's event stream, in their order.
DELIVERY_EVENTS="$(grep -o '"kind":"[a-z_]*delivery[a-z_]*"' <<<"$EVENTS" | sed 's/"kind":"\(.*\)"/\1/' | paste -sd' ')"
echo "delivery events: $DELIVERY_EVENTS"
# Verified by its echo, or acknowledged by the time-out fallback with its reason.
VERIFIED="$(bash scripts/delivery-outcome.sh <<<"$EVENTS" || echo "not verified within 10 s")"
if [ "$STAND_IN" = 1 ]; then  # the stand-in says what it received once the typing stops
  for _ in $(seq 1 50); do
    api GET /api/spawned/demo-agent/snapshot | grep -q 'received a message' && break
    sleep 0.1
  done
fi
echo
echo "dump-pty demo-agent"
(cd "$WORK/project" && env -u TRELLAN_BROKER_URL -u TRELLAN_BROKER_API_KEY AGENT_TRELLAN_TELEMETRY_DISABLED=1 \
  "$BIN" dump-pty demo-agent)
echo
echo
echo "DELETE /api/spawned/demo-agent"
api DELETE /api/spawned/demo-agent
echo
echo "POST /api/shutdown"
api POST /api/shutdown
set +e
wait "$BROKER_PID"
STATUS=$?
set -e
BROKER_PID=""
echo "broker stopped (status $STATUS)"

echo
echo "summary"
echo "  agent spawned: demo-agent ($( [ "$STAND_IN" = 1 ] && echo "scripts/demo-agent.sh standing in for an agent program" || echo claude ))"
echo "  message sent: \"$MESSAGE\" ($(grep -q '"local":true' <<<"$SENT" && echo "delivered locally" || echo "handed to the service"))"
echo "  delivery: $VERIFIED ($DELIVERY_EVENTS)"
echo "  screen: printed above by dump-pty"
echo "  agent released; broker stopped with status $STATUS"
exit "$STATUS"
