#!/usr/bin/env bash
# A run killed (SIGKILL) in the middle of its outer loop, just after its third
# status line: the log must hold what the run had written by then, the
# set-up entries and at least three iteration blocks, as the leading part of
# the reference run's log, so that an operator can see how far it got.
#
# Usage: killed.sh PROGRAM REFERENCE_RUN_DIR
set -u
prog=$1
name=$(basename "$prog")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=compare.sh
. "$here/compare.sh"

makework "$2"
mkdir -p "$out"
require_reference

# The status lines come through a FIFO, so that the run is killed when the
# third one has arrived (each follows its iteration's block in the log).
mkfifo "$work/stderr.fifo"
(cd "$run" && exec "$prog" >"$work/console.txt" 2>"$work/stderr.fifo" </dev/null) &
pid=$!
exec {err}<"$work/stderr.fifo"
seen=0
while [ "$seen" -lt 3 ] && IFS= read -r -t 600 line <&"$err"; do
  if [[ $line == "$name: outer iteration "* ]]; then seen=$((seen + 1)); fi
done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
status=$?
exec {err}<&-

[ "$seen" = 3 ] || fail "the run wrote $seen status lines, not 3 (exit status $status)"
[ "$status" = 137 ] || fail "the run ended with exit status $status before it was killed"
# Ten steady-state entries and stdz (22 lines), then 5 lines per block.
expect_prefix "$out/Logfile.txt" "$ref/Logfile.txt"
lines=$(linecount "$out/Logfile.txt" 2>/dev/null || echo 0)
[ "$lines" -ge $((22 + 3 * 5)) ] ||
  fail "Output/Logfile.txt holds $lines lines; the set-up entries and three blocks are 37"

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "$name killed after 3 outer iterations: the log holds its first $lines lines"
