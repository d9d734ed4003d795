#!/usr/bin/env bash
# Reads the broker's events as GET /api/events/replay answers them on
# standard input and prints how the first delivery_verified event says its
# message was taken: "verified by its echo", or, when the echo was never
# seen, the kind of acknowledgement and its reason. Exits 1 when no event
# says the message was taken. scripts/demo.sh prints it in its summary.
set -euo pipefail
# Each event is a flat object written with its members in byte order.
EVENT="$(grep -o '{[^{}]*"kind":"delivery_verified"[^{}]*}' | head -1 || true)"
[ -n "$EVENT" ] || exit 1
member() {  # name: the event's text member, "" when it has none
  sed -n 's/.*"'"$1"'":"\(\([^"\\]\|\\.\)*\)".*/\1/p' <<<"$EVENT"
}
VERIFICATION="$(member verification)"
REASON="$(member reason)"
case "$VERIFICATION" in
  "") OUTCOME="verified by its echo" ;;
  timeout_fallback) OUTCOME="acknowledged by the time-out fallback, its echo never seen" ;;
  *) OUTCOME="acknowledged without its echo ($VERIFICATION)" ;;
esac
[ -n "$REASON" ] && OUTCOME="$OUTCOME: $REASON"
[ "$(member submission)" = unconfirmed ] && OUTCOME="$OUTCOME; its submission not seen"
printf '%s\n' "$OUTCOME"
