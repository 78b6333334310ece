#!/usr/bin/env bash
# Standard output on a full disk: the run fails with one message saying so,
# after writing all its files.
#   stdoutfull.sh PROGRAM
set -u
prog=$1
name=$(basename "$prog")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=compare.sh
. "$here/compare.sh"
makebare
cd "$work" || exit 1
timeout 600 "$prog" >/dev/full 2>stderr.txt </dev/null
status=$?
[ "$status" = 1 ] || fail "exit status $status, expected 1"
[ "$(grep -cEv "$(progresslines "$name")" stderr.txt)" = 1 ] || fail "expected one error line"
grep -qx "$name: cannot write standard output" stderr.txt || fail "message does not name standard output"
[ "$(wc -l <Output/proddata.txt)" = 1500 ] || fail "series files not complete"
grep -q '^The program finished at ' Output/Logfile.txt || fail "log trailer missing"
if [ "$failures" -gt 0 ]; then
  cat stderr.txt >&2
  exit 1
fi
echo "standard output on a full disk: exit 1, one message, files complete"
