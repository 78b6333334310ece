#!/usr/bin/env bash
# One allocation failing on one worker of a team of 8 threads while the
# others go on computing and committing their states (a preloaded operator
# new, failnew.cpp, fails the n-th request made off the first thread): the
# run must end with exit status 1 and the one message "<program>: out of
# memory" besides the status lines, neither crashing nor hanging, and leave
# no sanitizer report (the failure must not leave the team while other
# threads still write into the solve's arrays). Each failing request n is a
# different moment of the first sweeps; the cases cover both schedulers and
# a team with more threads than its processors (two of them).
#
# Usage: workerfailure.sh PROGRAM FAILNEW_LIBRARY
set -u
prog=$1
failnew=$2
name=$(basename "$prog")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=compare.sh
. "$here/compare.sh"

makebare
[ -f "$failnew" ] || { echo "FAIL: no library $failnew" >&2; exit 1; }
# A sanitized program wants its runtime first among the libraries; the
# preloaded operator new must come before it to replace the runtime's.
asan_options=${ASAN_OPTIONS:-}
if ldd "$prog" | grep -q 'libasan'; then
  asan_options=${asan_options:+$asan_options:}verify_asan_link_order=0
fi

# The first n processors the process may run on, comma-separated.
first_cpus() {
  local want=$1 list part lo hi c cpus=()
  list=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    lo=${part%-*}
    hi=${part#*-}
    for ((c = lo; c <= hi && ${#cpus[@]} < want; c++)); do cpus+=("$c"); done
  done
  (IFS=,; echo "${cpus[*]}")
}

# fails_cleanly SCHEDULER PROCESSORS N: the run with the N-th worker request
# failing, on the first PROCESSORS processors ("all" for the process's own).
fails_cleanly() {
  local sched=$1 procs=$2 n=$3 case others pin=()
  case="$sched scheduler, processors $procs, worker request $n"
  [ "$procs" = all ] || pin=(taskset -c "$(first_cpus "$procs")")
  rm -rf "$work/Output" && mkdir "$work/Output"
  (cd "$work" && exec timeout -k 5 300 env LD_PRELOAD="$failnew" FAILNEW_WORKER_AT="$n" \
    OMP_NUM_THREADS=8 SOLVERS_SCHEDULER="$sched" ASAN_OPTIONS="$asan_options" "${pin[@]}" \
    "$prog" >"$work/console.txt" 2>"$work/stderr.txt" </dev/null)
  status=$?
  others=$(grep -Ev "$(progresslines "$name")" "$work/stderr.txt")
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    fail "[$case] the run hung (stopped after 300 s)"
  elif [ "$status" != 1 ] || [ "$others" != "$name: out of memory" ]; then
    fail "[$case] exit status $status and standard error '$(head -c 3000 <<<"$others")'; expected status 1 and the one message '$name: out of memory'"
  fi
}

for n in $(seq 1 16); do fails_cleanly team all "$n"; done
for n in 1 5 9 13; do fails_cleanly team 2 "$n"; done
for n in 1 5 9 13; do fails_cleanly openmp all "$n"; done

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "$name with one worker's allocation failing at 8 threads: exit 1, one message, every case"
