#!/usr/bin/env bash
# Builds the program and its tests with a sanitizer and runs the
# whole-process tests and the unit tests of the shared threaded pieces (or
# the tests matching the given CTest regex).
#   bash scripts/sanitize.sh thread            # ThreadSanitizer, into build-tsan/
#   bash scripts/sanitize.sh address           # AddressSanitizer + UBSan, into build-asan/
#   bash scripts/sanitize.sh thread 'Broker'   # only the tests matching 'Broker'
# Every instrumented process (the broker and workers the tests start too)
# writes its reports to <build>/sanitizer-logs/; the script lists the reports
# that name this project's code and fails when there is one.
# Not part of CI: the instrumented suite runs several times slower.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-thread}"
filter="${2:-}"
case "$kind" in
  thread) dir="${BUILD_DIR:-build-tsan}" ;;
  address) dir="${BUILD_DIR:-build-asan}" ;;
  *) echo "usage: $0 thread|address [ctest regex]" >&2; exit 2 ;;
esac
bash scripts/setup.sh
# Sanitizer builds warn where the plain one does not (g++ on atomic fences).
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S . -B "$dir" "${generator[@]}" -DATB_SANITIZE="$kind" -DATB_WERROR=OFF -DATB_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The program, the whole-process tests and the fakes they start, and the unit
# tests of the pieces several threads share (run with the whole-process ones).
targets=(agent-trellan-broker e2e_tests unit_tests)
threaded_units='^(StartupHandover|OwnStrand|Notify|ProcessEntry|Runtime|HttpClientTest)\.'
for f in tests/fakes/*_main.cpp; do n="$(basename "$f" _main.cpp)"; targets+=("${n//_/-}"); done
cmake --build "$dir" -j "${BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"
logs="$PWD/$dir/sanitizer-logs"
rm -rf "$logs" && mkdir -p "$logs"
supp="$PWD/scripts/sanitizer-suppressions.txt"
export TSAN_OPTIONS="log_path=$logs/tsan halt_on_error=0 second_deadlock_stack=1 suppressions=$supp"
export ASAN_OPTIONS="log_path=$logs/asan detect_leaks=0 abort_on_error=0"
export UBSAN_OPTIONS="log_path=$logs/ubsan print_stacktrace=1"
args=(--test-dir "$dir" -j "${TEST_JOBS:-$(nproc)}" --timeout 600)
status=0
if [ -n "$filter" ]; then
  ctest "${args[@]}" -R "$filter" || status=$?
else
  ctest "${args[@]}" -L e2e || status=$?
  ctest "${args[@]}" -R "$threaded_units" || status=$?
fi
ours=0
for f in "$logs"/*; do
  [ -e "$f" ] || continue
  if grep -q -E '(src|tests)/[a-z_/]+\.(cpp|hpp)' "$f"; then
    ours=$((ours + 1))
    echo "== $f" && grep -E -m 40 'WARNING|ERROR|runtime error|#[0-9]+ .*(src|tests)/' "$f" | head -40
  fi
done
echo "sanitizer reports naming this project's code: $ours (tests exit $status)"
[ "$ours" -eq 0 ] && [ "$status" -eq 0 ]
