#!/usr/bin/env bash
# A household kernel (or sweep scheduler) name the program does not know:
# exit status 1, one message on standard error, nothing on standard output,
# nothing in Output.
#
# Usage: kernelname.sh PROGRAM [VARIABLE VALUE CHOICES]
#   (default: SOLVERS_KERNEL fast "portable, wide or avx2")
set -u
prog=$1
variable=${2:-SOLVERS_KERNEL}
value=${3:-fast}
choices=${4:-portable, wide or avx2}
name=$(basename "$prog")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=compare.sh
. "$here/compare.sh"
makebare
(cd "$work" && export "$variable=$value" && exec timeout -k 5 60 "$prog" >console.txt 2>stderr.txt </dev/null)
status=$?
[ "$status" = 1 ] || fail "exit status $status, expected 1"
expected="$name: $variable must be $choices"
[ "$(cat "$work/stderr.txt")" = "$expected" ] || fail "standard error: $(cat "$work/stderr.txt")"
[ -s "$work/console.txt" ] && fail "standard output: $(head -c 200 "$work/console.txt")"
[ -z "$(ls -A "$work/Output")" ] || fail "Output holds: $(ls -A "$work/Output")"
[ "$failures" = 0 ] || exit 1
echo "$name with $variable=$value: exit 1, \"$expected\", no output"
