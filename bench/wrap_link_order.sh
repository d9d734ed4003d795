#!/usr/bin/env bash
# Remakes src/broker/wrap/link_order.txt: the functions of
# agent-trellan-broker-wrap that a session runs (BM_WrapQuietAndInjections
# under callgrind: start-up, a quiet stream, typed messages), which the link
# lays out together (CMakeLists.txt). Needs valgrind and a build in ./build
# (or $BUILD_DIR); relink wrap afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${BUILD_DIR:-build}" && pwd -P)"
program="$build/agent-trellan-broker-wrap"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/under-callgrind" <<EOF
#!/bin/sh
shift
exec valgrind -q --tool=callgrind --callgrind-out-file=$work/callgrind.out --compress-strings=no \
  --compress-pos=no --demangle=no "$program" "\$@"
EOF
chmod +x "$work/under-callgrind"
ATB_BENCH_INJECTIONS=5 ATB_BINARY="$work/under-callgrind" "$build/bench/benchmarks" \
  --benchmark_filter='^BM_WrapQuietAndInjections' >/dev/null
python3 - "$work/callgrind.out" "$program" > src/broker/wrap/link_order.txt <<'EOF'
import sys
profile, program = sys.argv[1], sys.argv[2]
obj, names, seen = None, [], set()
for line in open(profile, errors="replace"):
    if line.startswith("ob="):
        obj = line[3:].strip()
    elif line.startswith("fn=") and obj == program:
        name = line[3:].strip().split("'")[0]  # callgrind marks recursion levels with 'N
        if name and not name.startswith("0x") and name not in seen:
            seen.add(name)
            names.append(name)
print("\n".join(names))
EOF
echo "$(wc -l < src/broker/wrap/link_order.txt) functions in src/broker/wrap/link_order.txt"
