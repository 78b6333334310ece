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
threads=$3
kernel=${4:-}
name=$(basename "$prog")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../faults/compare.sh
. "$here/../faults/compare.sh"

makework "$2"
mkdir -p "$out"

# The fixture run uses the OpenMP default, one thread per core (or
# OMP_NUM_THREADS). Where that is this run's number, this run would repeat the
# stale-files case, which already compares a second such run.
allthreads=${OMP_NUM_THREADS:-$(nproc)}
if [ -z "$kernel" ] && [ "$threads" -eq "$allthreads" ]; then
  echo "skipped: $threads thread(s) is the all-threads run on this machine; stale_files_$name repeats it"
  exit 77
fi

require_reference

[ -n "$kernel" ] && export SOLVERS_KERNEL=$kernel
what="the run with $threads thread(s)${kernel:+ and the $kernel kernel}"
OMP_NUM_THREADS=$threads runprog 1800 "$prog"
[ "$status" = 0 ] || fail "$what ended with exit status $status: $(tail -n 3 "$work/stderr.txt")"
expect_run_as_reference

if [ "$failures" -gt 0 ]; then
  echo "$name, $what, differs from the run with all threads in $failures place(s)" >&2
  exit 1
fi
echo "$name, $what: $(ls -A "$ref" | wc -l) files and the console identical to the run with all threads"
