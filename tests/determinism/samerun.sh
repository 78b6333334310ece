#!/usr/bin/env bash
# Runs PROGRAM with THREADS OpenMP threads in a fresh working folder and
# checks that every file it writes and its console are byte-identical to the
# reference run's (the fixture run with all threads and the default household
# kernel); the log is compared up to its two stamp lines. With KERNEL, the run
# uses that household kernel (SOLVERS_KERNEL).
#
# Usage: samerun.sh PROGRAM REFERENCE_RUN_DIR THREADS [KERNEL]
set -u
prog=$1
refrun=$2
threads=$3
kernel=${4:-}
name=$(basename "$prog")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../faults/compare.sh
. "$here/../faults/compare.sh"

makework "$refrun"
mkdir -p "$out"

# The fixture run uses the OpenMP default, one thread per core (or
# OMP_NUM_THREADS). Where that is this run's number, this run would repeat the
# stale-files case, which already compares a second such run.
allthreads=${OMP_NUM_THREADS:-$(nproc)}
if [ -z "$kernel" ] && [ "$threads" -eq "$allthreads" ]; then
  echo "skipped: $threads thread(s) is the all-threads run on this machine; stale_files_$name repeats it"
  exit 77
fi

if [ "$(cat "$refrun/status.txt" 2>/dev/null)" != 0 ]; then
  echo "FAIL: the reference run in $refrun did not complete" >&2
  exit 1
fi

[ -n "$kernel" ] && export SOLVERS_KERNEL=$kernel
what="the run with $threads thread(s)${kernel:+ and the $kernel kernel}"
(cd "$run" && OMP_NUM_THREADS=$threads exec timeout -k 5 1800 "$prog" \
  >"$work/console.txt" 2>"$work/stderr.txt" </dev/null)
status=$?
[ "$status" = 0 ] || fail "$what ended with exit status $status: $(tail -n 3 "$work/stderr.txt")"

names=$(cd "$ref" && ls -A)
for f in $names; do
  if [ "$f" = Logfile.txt ]; then
    expect_log_complete "$out/$f" "$ref/$f"
  else
    expect_same "$out/$f" "$ref/$f"
  fi
done
expect_same "$work/console.txt" "$refrun/console.txt"
extra=$(comm -13 <(printf '%s\n' $names | LC_ALL=C sort) <(cd "$out" && ls -A | LC_ALL=C sort))
[ -z "$extra" ] || fail "$what wrote files the reference run did not: $extra"

if [ "$failures" -gt 0 ]; then
  echo "$name, $what, differs from the run with all threads in $failures place(s)" >&2
  exit 1
fi
echo "$name, $what: $(echo "$names" | wc -w) files and the console identical to the run with all threads"
