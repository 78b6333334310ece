#!/usr/bin/env bash
# Benchmark of both programs: a release build that counts household objective
# evaluations, runs at 1 thread and at all threads (median of REPEAT runs each),
# and, pinned to two processors, at 2 threads and oversubscribed at 16 (rows
# "2@2" and "16@2"), and a byte-for-byte comparison of every file and of
# standard output with the first single-thread run; then the machine's
# ceiling for the all-thread rows (single-thread runs on every core at once,
# of solver_b and of the search kernel alone).
#   bench/run.sh [REPEAT]    (default 3)
set -euo pipefail
repeat=${1:-3}
[ "$repeat" -ge 1 ] || { echo "bench/run.sh: REPEAT must be at least 1" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
cores=$(nproc)
# The processors this script may run on, by number (a mask set by taskset or
# a cpuset need not start at 0).
mapfile -t cpus < <(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status | tr ',' '\n' |
  awk -F- '{if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1}')
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOLVERS_COUNT_EVALS=ON \
  -DSOLVERS_TESTS=OFF >/dev/null
cmake --build "$build" -j"$cores" --target solver_a solver_b log_cost household_kernel >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run PROG THREADS DIR [CPUS]: one run in a fresh folder (pinned to the
# processors of the list CPUS if given); prints "wall_s maxrss_kb evaluations"
run() {
  local prog=$1 threads=$2 dir=$3 pin=()
  [ -n "${4:-}" ] && pin=(taskset -c "$4")
  rm -rf "$dir"
  mkdir -p "$dir/Output"
  (cd "$dir" && OMP_NUM_THREADS=$threads "${pin[@]}" /usr/bin/time -f "%e %M" -o time.txt \
    "$build/apps/$prog/$prog" >console.txt 2>stderr.txt </dev/null)
  local evals
  evals=$(sed -n 's/.*household objective evaluations \([0-9]*\)/\1/p' "$dir/stderr.txt")
  echo "$(cat "$dir/time.txt") ${evals:-0}"
}

# same DIR1 DIR2: every Output file except the log's time stamps, and stdout
same() {
  local a=$1 b=$2 f
  cmp -s "$a/console.txt" "$b/console.txt" || return 1
  for f in "$a"/Output/*.txt; do
    if [ "$(basename "$f")" = Logfile.txt ]; then
      cmp -s <(grep -v '^The program' "$f") <(grep -v '^The program' "$b/Output/Logfile.txt") || return 1
    else
      cmp -s "$f" "$b/Output/$(basename "$f")" || return 1
    fi
  done
  [ "$(ls "$a/Output" | wc -l)" = "$(ls "$b/Output" | wc -l)" ]
}

cpustat() {  # all jiffies and stolen jiffies of the machine so far
  awk '/^cpu / {t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $9}' /proc/stat
}

stats() {  # median min max of the numbers on standard input
  sort -g | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
    printf "%.2f %.2f %.2f\n", m, v[1], v[NR]}'
}

printf 'machine: %s cores, %s\n' "$cores" "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
"$build/bench/log_cost"
# steal%: the share of the machine's processor time the host took away
# during the row's runs (a virtual machine's cores are shared). The runs of
# all rows take turns, so that a slow spell of the machine falls on every row
# alike. A row THREADS@2 runs pinned to the first two allowed processors
# (taskset): 16@2 is a team of more threads than processors, whose cost is
# its time over that of the 2@2 run just before it (the median of these
# ratios is printed after each program's rows).
printf '%-9s %7s %8s %8s %8s %8s %9s %8s %9s %7s\n' program threads median min max speedup ns/eval rss_MB identical steal%
declare -A single  # each program's single-thread median
rows=(1)
[ "$cores" -gt 1 ] && rows+=("$cores")
two=""
if [ "${#cpus[@]}" -ge 2 ]; then
  two="${cpus[0]},${cpus[1]}"
  rows+=(2@2 16@2)
fi
for prog in solver_a solver_b; do
  declare -A walls=() rss=() evals=() ident=() total=() stolen=() pair=()
  ratios=""
  base=""
  for i in $(seq "$repeat"); do
    for threads in "${rows[@]}"; do
      dir=$work/$prog.$threads.$i
      pin=""
      [[ $threads == *@2 ]] && pin=$two
      read -r t0 s0 < <(cpustat)
      read -r wall kb ev < <(run "$prog" "${threads%@*}" "$dir" "$pin")
      read -r t1 s1 < <(cpustat)
      total[$threads]=$((${total[$threads]:-0} + t1 - t0))
      stolen[$threads]=$((${stolen[$threads]:-0} + s1 - s0))
      walls[$threads]+="$wall"$'\n'
      pair[$threads]=$wall
      [ "$kb" -gt "${rss[$threads]:-0}" ] && rss[$threads]=$kb
      evals[$threads]=$ev
      [ -z "$base" ] && base=$dir
      same "$base" "$dir" || ident[$threads]=no
    done
    if [ -n "$two" ]; then
      ratios+=$(awk -v a="${pair[16@2]}" -v b="${pair[2@2]}" 'BEGIN {print a / b}')$'\n'
    fi
  done
  for threads in "${rows[@]}"; do
    steal=$(awk -v t="${total[$threads]}" -v s="${stolen[$threads]}" 'BEGIN {printf "%.1f", (t > 0 ? 100 * s / t : 0)}')
    read -r med min max < <(printf '%s' "${walls[$threads]}" | stats)
    [ "$threads" = 1 ] && single[$prog]=$med
    speedup=$(awk -v s="${single[$prog]}" -v m="$med" 'BEGIN {printf "%.2f", s / m}')
    nse=$(awk -v m="$med" -v e="${evals[$threads]}" 'BEGIN {if (e > 0) printf "%.2f", m * 1e9 / e; else print "-"}')
    printf '%-9s %7s %8s %8s %8s %8s %9s %8.1f %9s %7s\n' "$prog" "$threads" "$med" "$min" "$max" \
      "$speedup" "$nse" "$(awk -v k="${rss[$threads]}" 'BEGIN {print k / 1024}')" "${ident[$threads]:-yes}" "$steal"
  done
  if [ -n "$two" ]; then
    read -r rmed rmin rmax < <(printf '%s' "$ratios" | stats)
    printf '%-9s 16@2 over 2@2, run by run: %s times (median; %s to %s)\n' "$prog" "$rmed" "$rmin" "$rmax"
  fi
  unset walls rss evals ident total stolen pair
done

# everycore NAME FN: FN CPU on every allowed processor at once, each printing
# one number (into $work/NAME.CPU); prints their median, min and max.
everycore() {
  local name=$1 fn=$2 c pids=()
  for c in "${cpus[@]}"; do
    "$fn" "$c" >"$work/$name.$c" &
    pids+=($!)
  done
  wait "${pids[@]}"
  cat "$work/$name".* | stats
}

ceiling() {  # ALONE TOGETHER: the speed-up at most, on every core, from costs alone and at once
  awk -v a="$1" -v t="$2" -v c="$cores" 'BEGIN {printf "%.2f", c * a / t}'
}

# The machine's own limit on the all-thread rows: as many single-thread runs
# of solver_b as there are cores, all at once, each pinned to its own core,
# share nothing but the machine. Their median wall time against the median
# single-thread run above bounds the speed-up any division of the work could
# reach here.
alonewall() {  # wall time of a single-thread run of solver_b pinned to CPU $1
  run solver_b 1 "$work/together.$1" "$1" | cut -d' ' -f1
}
alone=${single[solver_b]}
read -r tmed tmin tmax < <(everycore wall alonewall)
printf '\nceiling: %s single-thread runs of solver_b at once take %s s each (median; %s to %s),\n' \
  "$cores" "$tmed" "$tmin" "$tmax"
printf '         one alone (median above) %s s: at most %s times the single-thread speed at %s threads\n' \
  "$alone" "$(ceiling "$alone" "$tmed")" "$cores"

# The same for the search kernel alone (state by state, every log afresh, a
# few hundred kilobytes each): what the cores give at once when the runs
# share nothing and read little from memory (each whole run above reads
# megabytes of memos of its own).
kernel() {  # ns per evaluation of one kernel run pinned to CPU $1
  taskset -c "$1" "$build/bench/household_kernel" 300 300 | sed -n 's/.*ns\/evaluation \([0-9.]*\)$/\1/p'
}
kalone=$(for i in 0 $((cores / 2)) $((cores - 1)); do kernel "${cpus[$i]}"; done | stats | cut -d' ' -f1)
read -r kmed kmin kmax < <(everycore nseval kernel)
printf 'kernel:  %s runs of the search kernel at once take %s ns per evaluation (median; %s to %s),\n' \
  "$cores" "$kmed" "$kmin" "$kmax"
printf '         one alone %s ns: at most %s times the single-thread speed at %s threads\n' \
  "$kalone" "$(ceiling "$kalone" "$kmed")" "$cores"
