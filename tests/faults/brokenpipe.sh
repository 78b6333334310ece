#!/usr/bin/env bash
# Standard streams that are pipes whose reader has gone (as with
# "solver_a 2>&1 | head -3" once head has its lines): the writes fail (EPIPE)
# instead of ending the run by SIGPIPE. The pipe here has no reader from the
# start, so that every write to it fails.
#   - standard error only: its status lines are dropped; the run ends with
#     status 0 and leaves the files and console of the reference run;
#   - standard output and standard error: the console lines are lost, so the
#     run fails (status 1), after writing all its files as in the reference
#     run.
#
# Usage: brokenpipe.sh PROGRAM REFERENCE_RUN_DIR
set -u
prog=$1
name=$(basename "$prog")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=compare.sh
. "$here/compare.sh"

makework "$2"
require_reference

# A descriptor {pipe} on the writing end of a pipe that nobody reads: the
# FIFO is opened for reading and writing (which does not wait), then for
# writing, and the first descriptor closed.
mkfifo "$work/pipe"
exec {both}<>"$work/pipe"
exec {pipe}>"$work/pipe"
exec {both}<&-

# Standard error into the broken pipe.
rm -rf "$run" && mkdir -p "$out"
(cd "$run" && exec timeout -k 5 1200 "$prog" >"$work/console.txt" 2>&"$pipe" </dev/null)
status=$?
[ "$status" = 0 ] || fail "[standard error broken] exit status $status, expected 0"
expect_run_as_reference

# Both streams into it: only the exit status tells of the lost console.
rm -rf "$run" && mkdir -p "$out"
(cd "$run" && exec timeout -k 5 1200 "$prog" >&"$pipe" 2>&"$pipe" </dev/null)
status=$?
[ "$status" = 1 ] || fail "[standard output and error broken] exit status $status, expected 1"
for f in $(cd "$ref" && ls -A); do
  if [ "$f" = Logfile.txt ]; then
    expect_log_complete "$out/$f" "$ref/$f"
  else
    expect_same "$out/$f" "$ref/$f"
  fi
done
exec {pipe}>&-

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "$name with broken pipes: standard error alone exit 0, with standard output exit 1; files as in the reference run"
