#!/usr/bin/env bash
# Runs PROGRAM with THREADS OpenMP threads in a fresh working folder and
# checks that every file it writes and its console are byte-identical to the
# reference run's (the fixture run with all threads and the default household
# kernel); the log is compared up to its two stamp lines. CASE sets how the
# run is made:
#   portable, wide, avx2   the household kernel of that name (SOLVERS_KERNEL);
#   openmp           the sweeps on the plain OpenMP scheduler
#                    (SOLVERS_SCHEDULER), the reference of the team;
#   twoprocessors    pinned to two of the processors allowed here, so that a
#                    team of more threads has more than it has processors;
#   addresslimit     under a limit on the address space that leaves room for
#                    a few threads' stacks only (stacks of 32 MB);
#   processlimit     as user 65534 under a limit of 4 processes of that user
#                    (needs root; skipped otherwise).
# Under a limit the run must go on with the threads it could start and say so
# in one line on standard error, never in OpenMP's own words.
#
# Usage: samerun.sh PROGRAM REFERENCE_RUN_DIR THREADS [CASE]
set -u
prog=$1
threads=$3
case=${4:-}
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
if [ -z "$case" ] && [ "$threads" -eq "$allthreads" ]; then
  echo "skipped: $threads thread(s) is the all-threads run on this machine; stale_files_$name repeats it"
  exit 77
fi

require_reference

# The command that runs the program, and what the run is called in messages.
launch=("$prog")
what="the run with $threads thread(s)"
case $case in
  "") ;;
  portable | wide | avx2)
    export SOLVERS_KERNEL=$case
    what="$what and the $case kernel"
    ;;
  openmp)
    export SOLVERS_SCHEDULER=openmp
    what="$what on the OpenMP scheduler"
    ;;
  twoprocessors)
    two=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status | tr ',' '\n' |
      awk -F- '{if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1}' | head -n 2 | paste -sd,)
    launch=(taskset -c "$two" "$prog")
    what="$what on processors $two"
    ;;
  addresslimit)
    export OMP_STACKSIZE=32M
    launch=(prlimit --as=$((200 << 20)) "$prog")
    what="$what, stacks of 32 MB and 200 MB of address space"
    ;;
  processlimit)
    if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
      echo "skipped: a run as another user under a limit on its processes needs root and setpriv"
      exit 77
    fi
    user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    if ! "${user[@]}" test -x "$prog"; then
      echo "skipped: user 65534 cannot run $prog"
      exit 77
    fi
    # The limit counts every thread of the user, those of other processes too.
    others=$(cat /proc/[0-9]*/task/[0-9]*/status 2>/dev/null | awk '$1 == "Uid:" && $2 == 65534' | wc -l)
    chmod 755 "$work" "$run"
    chmod 777 "$out"
    launch=("${user[@]}" prlimit --nproc=$((others + 4)) "$prog")
    what="$what as user 65534 with room for 4 threads"
    ;;
  *)
    echo "samerun.sh: unknown case $case" >&2
    exit 2
    ;;
esac

(cd "$run" && OMP_NUM_THREADS=$threads exec timeout -k 5 1800 "${launch[@]}" >"$work/console.txt" 2>"$work/stderr.txt" </dev/null)
status=$?
[ "$status" = 0 ] || fail "$what ended with exit status $status: $(tail -n 3 "$work/stderr.txt")"
expect_run_as_reference

if [ "$case" = addresslimit ] || [ "$case" = processlimit ]; then
  notice="^$name: only ([0-9]+) of $threads threads could be started \(.+\); going on with ([0-9]+)\$"
  lines=$(grep -Evc "$(progresslines "$name")" "$work/stderr.txt")
  if [ "$lines" != 1 ] || ! grep -Eq "$notice" "$work/stderr.txt"; then
    fail "standard error does not hold the one line on the threads started besides the progress lines: $(grep -Ev "$(progresslines "$name")" "$work/stderr.txt" | head -n 3)"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "$name, $what, differs from the run with all threads in $failures place(s)" >&2
  exit 1
fi
echo "$name, $what: $(ls -A "$ref" | wc -l) files and the console identical to the run with all threads"
grep -Ev "$(progresslines "$name")" "$work/stderr.txt" || true
