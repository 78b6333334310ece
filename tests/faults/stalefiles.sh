#!/usr/bin/env bash
# A run into an Output folder that still holds an earlier run's files, each
# longer than the new one, plus a file the programs never write. Afterwards
# every file the program writes must be byte-identical to the reference run's
# (replaced, or continued within the run only where the channels say so, as
# with solver_a's Yv.txt and wage.txt), no line of the earlier run may
# survive, and the foreign file must be untouched. The run uses all threads,
# like the reference run, so it is also the check that two runs of a program
# give the same files and console.
#
# Usage: stalefiles.sh PROGRAM REFERENCE_RUN_DIR
set -u
prog=$1
name=$(basename "$prog")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=compare.sh
. "$here/compare.sh"

makework "$2"
mkdir -p "$out"
require_reference

# The earlier run: 100 lines more than the new file has, none of them a line
# the new run could write.
names=$(cd "$ref" && ls -A)
for f in $names; do
  awk -v n=$(($(linecount "$ref/$f") + 100)) \
    'BEGIN { for (i = 1; i <= n; i++) printf "   old run line %d\r\n", i }' >"$out/$f"
done
printf 'notes of the operator\r\n' >"$out/notes.txt"

runprog 1200 "$prog"
[ "$status" = 0 ] || fail "the run ended with exit status $status; standard error: $(tail -n 3 "$work/stderr.txt")"
others=$(grep -Ev "$(progresslines "$name")" "$work/stderr.txt")
[ -z "$others" ] || fail "standard error holds more than progress lines: '$others'"

for f in $names; do
  if grep -q 'old run line' "$out/$f" 2>/dev/null; then
    fail "Output/$f still holds lines of the earlier run ($(grep -c 'old run line' "$out/$f") of them)"
  fi
done
expect_run_as_reference notes.txt
[ "$(cat "$out/notes.txt")" = $'notes of the operator\r' ] || fail "Output/notes.txt was changed"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "$name: all $(echo "$names" | wc -w) files replaced as in the reference run; notes.txt untouched"
