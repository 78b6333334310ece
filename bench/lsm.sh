#!/usr/bin/env bash
# lsm beside solver_a in one run: the default calibration through lsm and
# through solver_a, and lsm on 21 capital, 7 unemployment and 9 productivity
# points, taking turns; per row the median wall time, peak resident memory
# and the outer iterations.
#   bench/lsm.sh [REPEAT] [THREADS]    (defaults 3 and all processors)
set -euo pipefail
repeat=${1:-3}
threads=${2:-$(nproc)}
[ "$repeat" -ge 1 ] || { echo "bench/lsm.sh: REPEAT must be at least 1" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target solver_a lsm >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# one NAME: a run of the row's command in a fresh folder; appends
# "wall_s maxrss_kb outer_iterations" to NAME.txt
one() {
  local name=$1 dir=$work/$1
  rm -rf "$dir" && mkdir -p "$dir/Output"
  case $name in
    solver_a) cmd=("$build/apps/solver_a/solver_a") ;;
    lsm_default) cmd=("$build/apps/lsm/lsm" solve --out Output) ;;
    lsm_21_7_9) cmd=("$build/apps/lsm/lsm" solve --set nk=21 --set nu=7 --set nz=9 --out Output) ;;
  esac
  (cd "$dir" && OMP_NUM_THREADS=$threads /usr/bin/time -f "%e %M" -o time.txt "${cmd[@]}" \
    >console.txt 2>stderr.txt </dev/null)
  local outer
  outer=$(grep -c 'Errors in Iteration' "$dir/Output/Logfile.txt")
  echo "$(cat "$dir/time.txt") $outer" >>"$work/$name.txt"
}

rows=(solver_a lsm_default lsm_21_7_9)
for ((i = 0; i < repeat; i++)); do
  for r in "${rows[@]}"; do one "$r"; done
done
printf '%-12s %7s %8s %8s %8s %8s %6s\n' row threads median min max rss_MB outer
for r in "${rows[@]}"; do
  sort -n "$work/$r.txt" | awk -v name="$r" -v t="$threads" '
    { w[NR] = $1; m = ($2 > m ? $2 : m); o = $3 }
    END {
      med = (NR % 2) ? w[(NR + 1) / 2] : (w[NR / 2] + w[NR / 2 + 1]) / 2
      printf "%-12s %7d %8.2f %8.2f %8.2f %8.1f %6d\n", name, t, med, w[1], w[NR], m / 1024, o
    }'
done
