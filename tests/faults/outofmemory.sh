#!/usr/bin/env bash
# Allocation failure, injected by a preloaded operator new (failnew.cpp):
# the run must end with exit status 1 and one message, "<program>: out of
# memory", not by an uncaught std::bad_alloc (abort, status 134).
#   - the model's state cannot be allocated (every request of 32 KiB or
#     more fails): nothing is written at all;
#   - a worker of the team fails in the first household solve (two threads,
#     every request off the first thread fails): the failure reaches the
#     top on the calling thread; the set-up files and log entries written
#     before it are intact, the console is a leading part of the reference's.
#
# Usage: outofmemory.sh PROGRAM FAILNEW_LIBRARY REFERENCE_RUN_DIR
set -u
prog=$1
failnew=$2
name=$(basename "$prog")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=compare.sh
. "$here/compare.sh"

makework "$3"
require_reference
[ -f "$failnew" ] || { echo "FAIL: no library $failnew" >&2; exit 1; }

# oom CASE ENV...: runs the program with the failures ENV... selects; checks
# the exit status and the one message besides the status lines.
oom() {
  local case=$1 others
  shift
  rm -rf "$run" && mkdir -p "$out"
  (cd "$run" && exec timeout -k 5 600 env LD_PRELOAD="$failnew" "$@" "$prog" \
    >"$work/console.txt" 2>"$work/stderr.txt" </dev/null)
  status=$?
  [ "$status" = 1 ] || fail "[$case] exit status $status, expected 1"
  others=$(grep -Ev "$(progresslines "$name")" "$work/stderr.txt")
  [ "$others" = "$name: out of memory" ] ||
    fail "[$case] standard error should hold the one message '$name: out of memory' besides the status lines; it holds: '$others'"
}

oom "the model state" FAILNEW_FROM=32768
[ -s "$work/console.txt" ] && fail "[the model state] the console is not empty"
[ -z "$(ls -A "$out")" ] || fail "[the model state] Output holds: $(ls -A "$out" | tr '\n' ' ')"

oom "a worker in the household solve" FAILNEW_WORKERS=1 OMP_NUM_THREADS=2
expect_first_lines "$out/Logfile.txt" "$ref/Logfile.txt" 22 # steady state and stdz
for f in urategrid.txt kgrid.txt zgrid.txt lzgrid.txt trZ.txt CtrZ.txt Zdata.txt iZdata.txt; do
  expect_same "$out/$f" "$ref/$f"
done
expect_prefix "$work/console.txt" "$refrun/console.txt" $'\n'

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "$name out of memory at the model state and in a worker: exit 1, one message"
