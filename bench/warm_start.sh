#!/usr/bin/env bash
# Warm starts along a parameter: each point of a path of brate solved from
# scratch and from the solution.nc of the point before (lsm solve --start);
# per point the outer iterations and the wall seconds of both, from run.toml.
#   bench/warm_start.sh [THREADS] [BRATE...]   (defaults all processors; 0.40 .. 0.44)
set -euo pipefail
threads=${1:-$(nproc)}
shift || true
points=("$@")
[ ${#points[@]} -gt 0 ] || points=(0.40 0.41 0.42 0.43 0.44)
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target lsm >/dev/null
lsm=$build/apps/lsm/lsm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# field FOLDER: "outer_iterations wall_seconds" of the run in FOLDER
field() {
  /usr/bin/python3 -c 'import sys, tomllib
r = tomllib.load(open(sys.argv[1] + "/run.toml", "rb"))
print(r["outer"]["iterations"], "%.2f" % r["wall_seconds"])' "$1"
}

printf '%-6s %10s %8s %10s %8s\n' brate cold_outer cold_s warm_outer warm_s
previous=""
for b in "${points[@]}"; do
  "$lsm" solve --set brate="$b" --threads "$threads" --out "$work/cold_$b" >/dev/null 2>&1 </dev/null || true
  if [ -n "$previous" ]; then
    "$lsm" solve --set brate="$b" --threads "$threads" --start "$previous" --out "$work/warm_$b" \
      >/dev/null 2>&1 </dev/null || true
  else
    cp -r "$work/cold_$b" "$work/warm_$b"  # the first point has no solution to start from
  fi
  read -r co cs <<<"$(field "$work/cold_$b")"
  read -r wo ws <<<"$(field "$work/warm_$b")"
  printf '%-6s %10s %8s %10s %8s\n' "$b" "$co" "$cs" "$wo" "$ws"
  previous=$work/warm_$b
done
