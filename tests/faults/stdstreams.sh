#!/usr/bin/env bash
# A program started with standard streams closed: no file it opens may take
# the number of a standard stream, so that no status or console line lands
# in a result file. The files must be those of the reference run.
#   - standard error closed: exit status 0, the console as in the reference
#     run;
#   - all three closed: exit status 1, since the console lines could not be
#     written (as with standard output on a full disk).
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

rm -rf "$run" && mkdir -p "$out"
(cd "$run" && exec timeout -k 5 1200 "$prog" >"$work/console.txt" 2>&- </dev/null)
status=$?
[ "$status" = 0 ] || fail "[standard error closed] exit status $status, expected 0"
every_file
expect_same "$work/console.txt" "$refrun/console.txt"

rm -rf "$run" && mkdir -p "$out"
(cd "$run" && exec timeout -k 5 1200 "$prog" <&- >&- 2>&-)
status=$?
[ "$status" = 1 ] || fail "[all three closed] exit status $status, expected 1"
every_file

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "$name with standard error closed: exit 0; with all three closed: exit 1; files as in the reference run"
