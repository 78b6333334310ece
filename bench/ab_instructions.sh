#!/usr/bin/env bash
# Old against new by instruction counts, for a machine too busy for wall
# times: each program of two release builds (folders holding apps/), run once
# under valgrind's callgrind with one thread and the portable kernel (valgrind
# runs no 512-bit instructions), in fresh folders. Prints the instructions of
# each build, the ratio new/old, and whether every file (the log's time
# stamps aside) and standard output agree byte for byte.
#   bench/ab_instructions.sh OLD_BUILD NEW_BUILD [PROGRAM...]   (default solver_a solver_b)
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: bench/ab_instructions.sh OLD_BUILD NEW_BUILD [PROGRAM...]" >&2; exit 2; }
old_build=$(cd "$1" && pwd)
new_build=$(cd "$2" && pwd)
shift 2
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(solver_a solver_b)
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # BUILD PROG DIR: runs PROG of BUILD in DIR, prints its instructions
  mkdir -p "$3/Output"
  (cd "$3" && SOLVERS_KERNEL=portable OMP_NUM_THREADS=1 valgrind --tool=callgrind \
    --callgrind-out-file=callgrind.out "$1/apps/$2/$2" >console.txt 2>valgrind.txt </dev/null)
  sed -n 's/^summary: \([0-9]*\).*/\1/p' "$3/callgrind.out"
}

for prog in "${programs[@]}"; do
  count "$old_build" "$prog" "$work/$prog-old" >"$work/$prog-old.count" &
  count "$new_build" "$prog" "$work/$prog-new" >"$work/$prog-new.count" &
  wait
  o=$(cat "$work/$prog-old.count")
  n=$(cat "$work/$prog-new.count")
  same=yes
  cmp -s "$work/$prog-old/console.txt" "$work/$prog-new/console.txt" || same=no
  # The log's lines of when the run started and ended ("The program ...") aside.
  for f in "$work/$prog-old"/Output/*.txt; do
    cmp -s <(grep -v '^The program' "$f") \
      <(grep -v '^The program' "$work/$prog-new/Output/$(basename "$f")") || same=no
  done
  [ "$(ls "$work/$prog-old/Output" | wc -l)" = "$(ls "$work/$prog-new/Output" | wc -l)" ] || same=no
  awk -v p="$prog" -v o="$o" -v n="$n" -v s="$same" 'BEGIN {
    printf "%s: old %.0f instructions, new %.0f, new/old %.4f; files and console identical: %s\n", p, o, n, n / o, s }'
done
