#!/usr/bin/env bash
# A program started with standard streams closed: no file it opens may take
# the number of a standard stream, so that no status or console line lands
# in a result file. The files must be those of the reference run.
#   - standard error closed: exit status 0, the console as in the reference
#     run;
#   - standard output and error closed, and all three closed: exit status 1,
#     since the console lines could not be written (as with standard output
#     on a full disk).
#
# Usage: stdstreams.sh PROGRAM REFERENCE_RUN_DIR
set -u
prog=$1
name=$(basename "$prog")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=compare.sh
. "$here/compare.sh"

makework "$2"
require_reference

# every_file: each file of the reference run's Output, byte for byte (the log
# up to its stamp lines), and no other file.
every_file() {
  local f
  for f in $(cd "$ref" && ls -A); do
    if [ "$f" = Logfile.txt ]; then
      expect_log_complete "$out/$f" "$ref/$f"
    else
      expect_same "$out/$f" "$ref/$f"
    fi
  done
  [ "$(cd "$out" && ls -A)" = "$(cd "$ref" && ls -A)" ] || fail "Output holds other files than the reference run"
}

# closed CASE STATUS REDIRECTIONS: one run with the streams REDIRECTIONS
# closes (the others as a user has them), its exit status STATUS.
closed() {
  local case=$1 expected=$2 before=$failures
  rm -rf "$run" && mkdir -p "$out"
  (cd "$run" && eval 'exec timeout -k 5 1200 "$prog" <"/dev/null" >"$work/console.txt" 2>"$work/stderr.txt"' "$3")
  status=$?
  [ "$status" = "$expected" ] || fail "[$case] exit status $status, expected $expected"
  every_file
  [ "$failures" = "$before" ] || echo "  (in the run with $case)" >&2
}

closed "standard error closed" 0 "2>&-"
expect_same "$work/console.txt" "$refrun/console.txt"
closed "standard output and error closed" 1 ">&- 2>&-"
closed "all three closed" 1 "<&- >&- 2>&-"

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "$name with standard error closed: exit 0; with standard output closed too, or all three: exit 1; files as in the reference run"
