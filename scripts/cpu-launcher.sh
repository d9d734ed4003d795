#!/usr/bin/env bash
# Compiler and linker launcher of scripts/measure-build.sh: runs the command
# and appends "<user+system CPU seconds>\t<output file>" to $ATB_CPU_LOG, so
# that a unit's cost does not depend on how busy the machine was.
"$@"
status=$?
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out="$arg"
  prev="$arg"
done
# The second line of `times` is the CPU time of the finished command (run
# in this shell, not a subshell, to see it).
times >"${ATB_CPU_LOG:?}.$$"
awk -v out="$out" 'function s(t) { sub(/s$/, "", t); split(t, p, "m"); return p[1] * 60 + p[2] }
  NR == 2 { printf "%.2f\t%s\n", s($1) + s($2), out }' "$ATB_CPU_LOG.$$" >>"$ATB_CPU_LOG"
rm -f "$ATB_CPU_LOG.$$"
exit $status
