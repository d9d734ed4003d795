#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program with the given
# arguments in the folder it was started from: the build happens where the
# script lives, the broker works where the user stands.
set -euo pipefail
here="$(pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" >/dev/null
build="${BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cd "$here"
exec "$build/agent-trellan-broker" "$@"
