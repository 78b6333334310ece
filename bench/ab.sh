#!/usr/bin/env bash
# Old against new: release builds of a git revision OLD and of this tree, run
# taking turns (old, new, old, new, ...) in fresh folders, so that a slow
# spell of the machine falls on both alike. For each program and thread count
# it prints the median, min and max wall time of each build, the median of
# the pairwise ratios new/old, and whether every file and standard output of
# the two builds agree byte for byte.
#   bench/ab.sh OLD [PAIRS] [THREADS...]   (default 5 pairs, 1 and all threads)
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: bench/ab.sh OLD [PAIRS] [THREADS...]" >&2; exit 2; }
old_rev=$1
pairs=${2:-5}
shift $(($# < 2 ? $# : 2))
root=$(cd "$(dirname "$0")/.." && pwd)
cores=$(nproc)
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 "$cores")
work=$(mktemp -d)
trap 'git -C "$root" worktree remove --force "$work/old-src" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

git -C "$root" worktree add --detach "$work/old-src" "$old_rev" >/dev/null 2>&1
for side in old new; do
  src=$root
  [ "$side" = old ] && src=$work/old-src
  cmake -S "$src" -B "$work/build-$side" -DCMAKE_BUILD_TYPE=Release -DSOLVERS_TESTS=OFF >/dev/null
  cmake --build "$work/build-$side" -j"$cores" --target solver_a solver_b >/dev/null
done

run() {  # SIDE PROG THREADS DIR: prints the wall time of one run
  rm -rf "$4"
  mkdir -p "$4/Output"
  (cd "$4" && OMP_NUM_THREADS=$3 /usr/bin/time -f "%e" -o time.txt \
    "$work/build-$1/apps/$2/$2" >console.txt 2>/dev/null </dev/null)
  cat "$4/time.txt"
}

same() {  # DIR1 DIR2: every file but the log's time stamps, and stdout
  cmp -s "$1/console.txt" "$2/console.txt" || return 1
  local f
  for f in "$1"/Output/*.txt; do
    cmp -s <(grep -v '^The program' "$f") <(grep -v '^The program' "$2/Output/$(basename "$f")") || return 1
  done
  [ "$(ls "$1/Output" | wc -l)" = "$(ls "$2/Output" | wc -l)" ]
}

stats() {  # median min max of the numbers on standard input
  sort -g | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
    printf "%.2f %.2f %.2f\n", m, v[1], v[NR]}'
}

printf 'old %s against new %s, %s pairs, load %s\n' "$(git -C "$root" rev-parse --short "$old_rev")" \
  "$(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD || echo +changes)" \
  "$pairs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-9s %7s %20s %20s %10s %9s\n' program threads "old median (min-max)" "new median (min-max)" new/old identical
for prog in solver_a solver_b; do
  for t in "${threads[@]}"; do
    olds="" news="" ratios="" ident=yes
    for i in $(seq "$pairs"); do
      a=$(run old "$prog" "$t" "$work/old")
      b=$(run new "$prog" "$t" "$work/new")
      olds+="$a"$'\n'
      news+="$b"$'\n'
      ratios+=$(awk -v a="$a" -v b="$b" 'BEGIN {print b / a}')$'\n'
      same "$work/old" "$work/new" || ident=no
    done
    read -r om omin omax < <(printf '%s' "$olds" | stats)
    read -r nm nmin nmax < <(printf '%s' "$news" | stats)
    read -r rm _ _ < <(printf '%s' "$ratios" | stats)
    printf '%-9s %7s %20s %20s %10s %9s\n' "$prog" "$t" "$om ($omin-$omax)" "$nm ($nmin-$nmax)" "$rm" "$ident"
  done
done
