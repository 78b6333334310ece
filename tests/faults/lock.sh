#!/usr/bin/env bash
# One run at a time in an output folder. A run started while another process
# holds the folder's lock must end at once with exit status 1 and one message
# naming the folder, and write nothing: no file in Output, nothing on
# standard output. The lock is held
#   - by flock(1), from this test, around the whole run;
#   - by a real run of solver_a in the same fresh folder, stopped (SIGSTOP)
#     after its first status line, while solver_b starts; solver_a then goes
#     on and must leave the files and console of its reference run.
#
# Usage: lock.sh SOLVER_A SOLVER_B REFERENCE_RUN_DIR_OF_SOLVER_A
set -u
proga=$1
progb=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=compare.sh
. "$here/compare.sh"

makework "$3"
mkdir -p "$out"
require_reference

# refused PROGRAM CASE [WRAPPER...]: runs PROGRAM in $run (behind WRAPPER)
# and checks that it was turned away without a trace.
refused() {
  local prog=$1 case=$2 name before status
  shift 2
  name=$(basename "$prog")
  before=$(cd "$out" && ls -lA --time-style=full-iso && cat -- * 2>/dev/null | cksum)
  (cd "$run" && exec timeout -k 5 60 "$@" "$prog" >"$work/console2.txt" 2>"$work/stderr2.txt" </dev/null)
  status=$?
  [ "$status" = 1 ] || fail "[$case] $name: exit status $status, expected 1"
  local expected="$name: the output folder Output is in use by another run"
  [ "$(cat "$work/stderr2.txt")" = "$expected" ] ||
    fail "[$case] $name: standard error should be '$expected'; it is '$(head -c 300 "$work/stderr2.txt")'"
  [ -s "$work/console2.txt" ] && fail "[$case] $name wrote to standard output: $(head -c 200 "$work/console2.txt")"
  [ "$(cd "$out" && ls -lA --time-style=full-iso && cat -- * 2>/dev/null | cksum)" = "$before" ] ||
    fail "[$case] $name changed the files in Output"
}

for prog in "$proga" "$progb"; do refused "$prog" "held by flock" flock "$out"; done
[ -z "$(ls -A "$out")" ] || fail "Output holds files after the refused runs: $(ls -A "$out")"

# solver_a holds the lock from its start; its first status line (after the
# first outer iteration) shows that it is under way.
mkfifo "$work/stderr.fifo"
(cd "$run" && exec "$proga" >"$work/console.txt" 2>"$work/stderr.fifo" </dev/null) &
pid=$!
exec {err}<"$work/stderr.fifo"
IFS= read -r -t 600 first <&"$err" || fail "solver_a wrote no status line"
kill -STOP "$pid"
refused "$progb" "held by a running solver_a"
kill -CONT "$pid"
cat <&"$err" >"$work/stderr.txt"
wait "$pid"
status=$?
exec {err}<&-
[ "$status" = 0 ] || fail "solver_a ended with exit status $status; standard error: $first $(tail -n 3 "$work/stderr.txt")"
expect_run_as_reference

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "runs refused while flock(1) or a running solver_a held Output; solver_a's files as in its reference run"
