#!/usr/bin/env bash
# The pause after an out-of-range one-dimensional interpolation, with standard
# input closed, at its end, or a pipe sending lines now or later: the probe
# must finish (a hang is cut off by timeout), print every notice, prompt and
# value in order, take exactly one line per pause, and use little CPU time
# (a polling wait would burn the whole second it waits for the slow pipe).
#
# Usage: pause.sh PAUSEPROBE
set -u
probe=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=compare.sh
. "$here/compare.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

notice=$'out of bound in lininterp1\nPress Enter to continue'
expected_values=("value 5.000000e+00" "value 5.000000e+01" "value nan" "value 0.000000e+00")

# check CASE LINES_LEFT: compares the probe's output of the run just made.
check() {
  local case=$1 left=$2 status=$3 expected v cpu
  expected=""
  for v in "${expected_values[@]}"; do expected+="$notice"$'\n'"$v"$'\n'; done
  expected+="lines left $left"
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    fail "[$case] the probe did not finish within 20 s: the pause hangs"
    return
  fi
  if [ "$status" != 0 ]; then
    fail "[$case] exit status $status; standard error: $(cat "$work/err")"
  fi
  if [ "$(cat "$work/out")" != "$expected" ]; then
    fail "[$case] the console differs from what four pauses print:"
    diff <(printf '%s\n' "$expected") "$work/out" | sed 's/^/  /' >&2
  fi
  cpu=$(sed -n 's/^cpu //p' "$work/err")
  if [ -z "$cpu" ] || awk -v c="$cpu" 'BEGIN { exit !(c > 0.3) }'; then
    fail "[$case] the probe used ${cpu:-?} s of CPU time: the pause spins instead of waiting"
  fi
}

timeout -k 2 20 "$probe" >"$work/out" 2>"$work/err" <&-
check "standard input closed" 0 $?

timeout -k 2 20 "$probe" >"$work/out" 2>"$work/err" </dev/null
check "standard input at its end" 0 $?

# Six lines for four pauses: two are left for the probe to count.
printf 'first\n\nthird\n\nfifth\nsixth\n' | timeout -k 2 20 "$probe" >"$work/out" 2>"$work/err"
check "a pipe sending six lines" 2 "${PIPESTATUS[1]}"

# Lines that arrive late: the probe sits in the pause for about a second.
{
  sleep 0.5
  printf '\n'
  sleep 0.5
  printf '\n\n\n'
} | timeout -k 2 20 "$probe" >"$work/out" 2>"$work/err"
check "a pipe sending lines after a wait" 0 "${PIPESTATUS[1]}"

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "the pause returned in all four cases, one line per pause, without spinning"
