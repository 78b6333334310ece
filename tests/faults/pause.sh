#!/usr/bin/env bash
# The pause after an out-of-range one-dimensional interpolation, with standard
# input closed, at its end, a pipe sending lines now or later, or a stream
# without line breaks: the probe must finish (a hang is cut off by timeout),
# print every notice, prompt and value in order, read up to an empty line per
# pause (passing over the lines typed before it) and nothing once the input
# has ended, and use little CPU time (a polling wait would burn the whole
# second it waits for the slow pipe).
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

# run CASE LINES_LEFT: runs the probe with standard input from the command
# that follows (in "$@"), through a pipe.
run() {
  local case=$1 left=$2
  shift 2
  "$@" | timeout -k 2 20 "$probe" >"$work/out" 2>"$work/err"
  check "$case" "$left" "${PIPESTATUS[1]}"
}

timeout -k 2 20 "$probe" >"$work/out" 2>"$work/err" <&-
check "standard input closed" 0 $?

timeout -k 2 20 "$probe" >"$work/out" 2>"$work/err" </dev/null
check "standard input at its end" 0 $?

# Typed lines before each empty one (a lone CR counting as empty), and two
# lines left for the probe to count.
run "a pipe sending typed and empty lines" 2 \
  printf 'typed\nalso typed\n\r\n\nonce more\n\n\nleft\nover\n'

# Lines that arrive late: the probe sits in the first pause for about a second.
late() {
  sleep 0.5
  printf 'not yet\n'
  sleep 0.5
  printf '\n\n\n\n'
}
run "a pipe sending lines after a wait" 0 late

# No line break ever: the first pause takes the stream for ended after a few
# kilobytes, and so do the others at once.
timeout -k 2 20 "$probe" >"$work/out" 2>"$work/err" </dev/zero
check "a stream without line breaks (/dev/zero)" 0 $?

# A line far too long for an answer ends the input for every pause: the rest
# of it and the empty lines after it are left unread.
longline() {
  head -c 5000 /dev/zero | tr '\0' x
  printf '\n\n\n\n\n'
}
run "a line of 5000 characters, then empty lines" 5 longline

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "the pause returned in all six cases, at an empty line or the end of input, without spinning"
