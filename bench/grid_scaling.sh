#!/usr/bin/env bash
# Time per household node-sweep against the grid size, per household kernel:
# lsm solve --wage bargained at nk = 11, 21, 41, 101 and nz = 7, 15, at one
# thread and at all threads, on every kernel this processor runs (SOLVERS_KERNEL).
# Each row is one run in a fresh folder; wall time, household sweeps and
# threads come from its run.toml. A node-sweep is one sweep's search of one
# node (nk * nz * nk * nu nodes per sweep); ns/node is the whole run's wall
# time over its node-sweeps (set-up, tightness and simulation included), and
# "vs 11" that figure over the same kernel, nz and threads at nk = 11;
# hh_ns/node and its "vs 11" the same for the household solves' own wall time
# ([household] seconds), which leaves out the costs that do not grow with the
# sweeps (set-up, simulation, files) and so compares kernels fairly when
# MAX_V caps the sweeps.
#   bench/grid_scaling.sh [MAX_OUTER [NK_LIST [NZ_LIST]]]
# (LSM=PATH times that lsm instead of building one in build-bench-grid;
# MAX_V=N caps each household solve at N sweeps as well, for the largest
# grids on one thread; REPEAT=N runs the whole table N times over, each row
# once a round, and keeps each row's least wall time and least household time:
# a shared machine's noise only ever adds to them, and a busy spell then
# slows one round of every row rather than all runs of one; KERNELS="avx2
# portable" times only those of the kernels this processor runs; THREADS="4 8"
# those thread counts in place of one and all.)
# MAX_OUTER (default 1) caps the outer price loop: its first iteration holds
# most of a solve's household sweeps, and a cold solve at nk = 101 on one
# thread takes minutes per outer iteration. A capped run ends with status 4.
# The machine may be shared: compare kernels and sizes within one run.
set -euo pipefail
max_outer=${1:-1}
repeat=${REPEAT:-1}
read -r -a nks <<<"${2:-11 21 41 101}"
read -r -a nzs <<<"${3:-7 15}"
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${LSM:-}" ]; then
  lsm=$LSM
else
  build=$root/build-bench-grid
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOLVERS_TESTS=OFF >/dev/null
  cmake --build "$build" -j3 --target lsm >/dev/null
  lsm=$build/apps/lsm/lsm
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

# The kernels this processor runs (of KERNELS, if given): a kernel it lacks
# is reported in run.toml as the one that ran in its place.
kernels=()
for k in ${KERNELS:-wide avx2 portable}; do
  rm -rf "$work/probe"
  SOLVERS_KERNEL=$k "$lsm" solve --wage bargained --set max_outer=1 --set max_V=1 \
    --threads 1 --out "$work/probe" >/dev/null 2>&1 || true
  ran=$(sed -n 's/^kernel = "\(.*\)"/\1/p' "$work/probe/run.toml" 2>/dev/null || true)
  [ "$ran" = "$k" ] && kernels+=("$k")
done

printf 'machine: %s cores, %s; outer iterations at most %s, household sweeps per solve at most %s; least of %s rounds\n' \
  "$cores" "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')" "$max_outer" \
  "${MAX_V:-as calibrated}" "$repeat"
# The lesser of two times, the first empty before a row's first run.
least() { awk -v a="$1" -v b="$2" 'BEGIN {print (a == "" || b < a) ? b : a}'; }
threads_list=(1)
[ "$cores" -gt 1 ] && threads_list+=("$cores")
[ -n "${THREADS:-}" ] && read -r -a threads_list <<<"$THREADS"
# Every row's key, in the table's order.
rows=()
for nz in "${nzs[@]}"; do
  for threads in "${threads_list[@]}"; do
    for nk in "${nks[@]}"; do
      for k in "${kernels[@]}"; do rows+=("$k $nk $nz $threads"); done
    done
  done
done
declare -A wall hh_wall sweeps nu
for ((r = 1; r <= repeat; r++)); do
  for row in "${rows[@]}"; do
    read -r k nk nz threads <<<"$row"
    dir=$work/run
    rm -rf "$dir"
    status=0
    SOLVERS_KERNEL=$k "$lsm" solve --wage bargained --set "nk=$nk" --set "nz=$nz" \
      --set "max_outer=$max_outer" ${MAX_V:+--set "max_V=$MAX_V"} --threads "$threads" \
      --out "$dir" >/dev/null 2>"$work/stderr" || status=$?
    if [ "$status" -ne 0 ] && [ "$status" -ne 4 ]; then
      echo "grid_scaling: lsm ended with status $status at nk=$nk nz=$nz:" >&2
      cat "$work/stderr" >&2
      exit 1
    fi
    w=$(sed -n 's/^wall_seconds = //p' "$dir/run.toml")
    h=$(awk '/^\[household\]/ {h = 1} h && /^seconds = / {print $3; exit}' "$dir/run.toml")
    wall[$row]=$(least "${wall[$row]:-}" "$w")
    hh_wall[$row]=$(least "${hh_wall[$row]:-}" "$h")
    sweeps[$row]=$(awk '/^\[household\]/ {h = 1} h && /^sweeps = / {print $3; exit}' "$dir/run.toml")
    nu[$row]=$(sed -n 's/^nu = //p' "$dir/calibration.toml")
  done
done

printf '%-9s %4s %3s %7s %9s %8s %14s %8s %6s %10s %6s\n' kernel nk nz threads wall_s sweeps \
  node_sweeps ns/node "vs 11" hh_ns/node "vs 11"
declare -A base hh_base
for row in "${rows[@]}"; do
  read -r k nk nz threads <<<"$row"
  nodes=$((sweeps[$row] * nk * nz * nk * nu[$row]))
  ns=$(awk -v w="${wall[$row]}" -v n="$nodes" 'BEGIN {printf "%.1f", 1e9 * w / n}')
  hh_ns=$(awk -v w="${hh_wall[$row]}" -v n="$nodes" 'BEGIN {printf "%.1f", 1e9 * w / n}')
  key=$k/$nz/$threads
  [ "$nk" = "${nks[0]}" ] && base[$key]=$ns && hh_base[$key]=$hh_ns
  ratio=$(awk -v a="$ns" -v b="${base[$key]:-0}" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')
  hh_ratio=$(awk -v a="$hh_ns" -v b="${hh_base[$key]:-0}" \
    'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')
  printf '%-9s %4s %3s %7s %9.2f %8s %14s %8s %6s %10s %6s\n' "$k" "$nk" "$nz" "$threads" \
    "${wall[$row]}" "${sweeps[$row]}" "$nodes" "$ns" "$ratio" "$hh_ns" "$hh_ratio"
done
