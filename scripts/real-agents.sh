#!/usr/bin/env bash
# The real agent programs (Claude Code, Codex, Gemini CLI, opencode, droid),
# pinned, and the tests that drive them through the broker, in a sandbox
# nothing can leave.
#
#   scripts/real-agents.sh install [--latest]        install the pinned programs (npm, once; about 1.5 GB)
#   scripts/real-agents.sh test [--latest] [ARGS...] build, install, run the real-program tests (ARGS go to them)
#   scripts/real-agents.sh run [--latest] CMD [ARG...] run CMD in the sandbox
#
# --latest takes the newest release of each program the registry serves in
# place of the pins (which stay as they are), in a cache folder of its own.
# The sandbox is a network namespace that holds only loopback, an
# unprivileged user (Claude Code refuses its bypass flag as root), a fresh
# HOME and TMPDIR, fake keys, telemetry and updates off, and every vendor
# URL and proxy at a closed loopback port. These programs are never started
# outside it: opencode and droid are installed without their install
# scripts, which would start them. Needs root (or sudo) for the namespace,
# npm, and Node.js 20 or later (Gemini CLI). AGENT_PROGRAMS_DIR moves the
# cache of installed programs (default /var/tmp/atb-agent-programs);
# SANDBOX_WORK keeps the sandbox's folder (the programs' own files) at a
# given place.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

# The pinned versions: the one place they are named. droid's launcher and
# its Linux program are served at different versions.
CLAUDE_CODE_VERSION=2.1.349
CODEX_VERSION=0.177.3
GEMINI_CLI_VERSION=0.72.0
OPENCODE_VERSION=1.19.5
DROID_VERSION=0.225.1
DROID_LINUX_VERSION=0.225.2

latest=0
if [ "${2:-}" = "--latest" ]; then
  latest=1
  set -- "$1" "${@:3}"
fi
if [ "$latest" = 1 ]; then
  newest() {
    local v
    v="$(npm view "$1" version 2>/dev/null | tail -n 1)"
    [[ "$v" =~ ^[0-9A-Za-z.+-]+$ ]] || { echo "the registry names no release of $1" >&2; exit 2; }
    echo "$v"
  }
  command -v npm >/dev/null || { echo "npm is missing" >&2; exit 2; }
  CLAUDE_CODE_VERSION="$(newest @anthropic-ai/claude-code)"
  CODEX_VERSION="$(newest @openai/codex)"
  GEMINI_CLI_VERSION="$(newest @google/gemini-cli)"
  OPENCODE_VERSION="$(newest opencode-ai)"
  DROID_VERSION="$(newest @factory/cli)"
  DROID_LINUX_VERSION="$(newest @factory/cli-linux-x64)"
  echo "newest releases: claude $CLAUDE_CODE_VERSION, codex $CODEX_VERSION, gemini $GEMINI_CLI_VERSION," \
    "opencode $OPENCODE_VERSION, droid $DROID_VERSION ($DROID_LINUX_VERSION)" >&2
fi

cache="${AGENT_PROGRAMS_DIR:-/var/tmp/atb-agent-programs}"
set_name="claude-$CLAUDE_CODE_VERSION-codex-$CODEX_VERSION-gemini-$GEMINI_CLI_VERSION"
set_name+="-opencode-$OPENCODE_VERSION-droid-$DROID_VERSION-$DROID_LINUX_VERSION"
if [ "$latest" = 1 ]; then prefix="$cache/latest/$set_name"; else prefix="$cache/$set_name"; fi
bin="$prefix/node_modules/.bin"
programs=(claude codex gemini opencode droid)
sandbox_uid=65534

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi
}

installed() {
  local p
  for p in "${programs[@]}"; do [ -x "$bin/$p" ] || return 1; done
}

install_programs() {
  if installed; then return 0; fi
  command -v npm >/dev/null || { echo "npm is missing (apt-get install npm; Gemini CLI needs Node.js 20 or later)" >&2; exit 2; }
  local major
  major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
  [ "$major" -ge 20 ] || { echo "Node.js $major is too old: Gemini CLI needs Node.js 20 or later" >&2; exit 2; }
  # Into a folder of its own first, so a broken download never looks installed.
  local staging="$prefix.partial"
  rm -rf "$staging" && mkdir -p "$staging"
  npm install --no-audit --no-fund --loglevel=error --prefix "$staging" \
    "@anthropic-ai/claude-code@$CLAUDE_CODE_VERSION" "@openai/codex@$CODEX_VERSION" \
    "@google/gemini-cli@$GEMINI_CLI_VERSION" >&2
  # opencode's and droid's install scripts run the programs: without them,
  # opencode's command is linked to its Linux program here, and droid's
  # launcher finds its own.
  npm install --no-audit --no-fund --loglevel=error --ignore-scripts --prefix "$staging" \
    "opencode-ai@$OPENCODE_VERSION" "opencode-linux-x64@$OPENCODE_VERSION" \
    "@factory/cli@$DROID_VERSION" "@factory/cli-linux-x64@$DROID_LINUX_VERSION" >&2
  ln -f "$staging/node_modules/opencode-linux-x64/bin/opencode" "$staging/node_modules/opencode-ai/bin/opencode.exe"
  chmod -R a+rX "$staging"
  rm -rf "$prefix" && mkdir -p "$(dirname "$prefix")" && mv "$staging" "$prefix"
  # npm's links point into the folder by relative paths, so the move keeps them.
  installed || { echo "install incomplete in $prefix" >&2; exit 1; }
}

# Runs "$@" in the sandbox, in the folder $work.
sandbox_run() {
  command -v unshare >/dev/null && command -v setpriv >/dev/null || { echo "unshare and setpriv are missing (util-linux)" >&2; exit 2; }
  if ! command -v ip >/dev/null; then
    as_root apt-get install -y -qq --no-install-recommends iproute2 >&2 || { echo "ip is missing (apt-get install iproute2)" >&2; exit 2; }
  fi
  local work="${SANDBOX_WORK:-$(mktemp -d /tmp/atb-agent-sandbox.XXXXXX)}"
  mkdir -p "$work/home" "$work/tmp"
  chmod 0755 "$work"
  as_root chown -R "$sandbox_uid:$sandbox_uid" "$work"
  echo "sandbox folder: $work" >&2
  local closed=http://127.0.0.1:9
  local env_args=(
    PATH="$bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" HOME="$work/home" TMPDIR="$work/tmp"
    LANG=C.UTF-8 TERM=xterm-256color
    ATB_AGENT_PROGRAMS_BIN="$bin" ATB_SANDBOX=1
    ANTHROPIC_API_KEY=sk-ant-test-0000000000000000000000 ANTHROPIC_BASE_URL=$closed
    OPENAI_API_KEY=sk-test-00000000000000000000 OPENAI_BASE_URL=$closed/v1
    GEMINI_API_KEY=test-gemini-key GOOGLE_GEMINI_BASE_URL=$closed GEMINI_TELEMETRY_ENABLED=false
    DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 DISABLE_ERROR_REPORTING=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
    OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_LSP_DOWNLOAD=1
    HTTP_PROXY=$closed HTTPS_PROXY=$closed http_proxy=$closed https_proxy=$closed
    NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1
    npm_config_registry=$closed/
  )
  (cd "$work" && as_root unshare --net /usr/bin/env -i "${env_args[@]}" bash -c '
    ip link set lo up
    if ip -o link | grep -qv " lo:"; then echo "a link other than loopback is up; stopping" >&2; exit 9; fi
    exec setpriv --reuid='"$sandbox_uid"' --regid='"$sandbox_uid"' --clear-groups "$@"' _ "$@")
}

case "${1:-}" in
install)
  install_programs
  echo "installed in $prefix" ;;
run)
  shift
  [ $# -gt 0 ] || { echo "nothing to run" >&2; exit 2; }
  installed || { echo "not installed: run '$0 install' first" >&2; exit 2; }
  sandbox_run "$@" ;;
test)
  shift
  build_dir="${BUILD_DIR:-build}"
  case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
  bash scripts/setup.sh
  bash scripts/build.sh >/dev/null
  install_programs
  # Wrap mode is tried in a real terminal: a tmux pane.
  command -v tmux >/dev/null || as_root apt-get install -y -qq --no-install-recommends tmux >&2 || { echo "tmux is missing (apt-get install tmux)" >&2; exit 2; }
  tests="$build_dir/tests/real_agents/real_agent_tests"
  [ -x "$tests" ] || { echo "no real-program tests were built at $tests" >&2; exit 1; }
  # The sandbox's user may not reach the build folder: the programs under
  # test go into the sandbox's own folder.
  export SANDBOX_WORK="${SANDBOX_WORK:-$(mktemp -d /tmp/atb-agent-sandbox.XXXXXX)}"
  mkdir -p "$SANDBOX_WORK/bin"
  cp "$tests" "$build_dir/agent-trellan-broker" "$build_dir/agent-trellan-broker-headless" "$build_dir/agent-trellan-broker-wrap" "$build_dir/agent-trellan-broker-pty" "$build_dir"/tests/fake-* "$SANDBOX_WORK/bin/"
  chmod -R a+rX "$SANDBOX_WORK/bin"
  sandbox_run /usr/bin/env ATB_REAL_BROKER="$SANDBOX_WORK/bin/agent-trellan-broker" \
    ATB_REAL_FAKES_DIR="$SANDBOX_WORK/bin" "$SANDBOX_WORK/bin/real_agent_tests" "$@" ;;
*)
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'
  exit 2 ;;
esac
