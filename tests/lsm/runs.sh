#!/usr/bin/env bash
# lsm runs as a user makes them, each in a fresh folder:
#   golden <wage> <checksums>: the built-in calibration of the wage rule gives
#     the files of its program to the byte, plus calibration.toml, run.toml
#     and a sound accuracy.toml;
#   repeat: a run from the calibration.toml of another (non-default) run
#     writes the same files to the byte;
#   steady: the steady state of another brate and eta in the run log, against
#     values worked out by hand from the formulas;
#   cap: a run that stops at the outer loop's cap writes its files, ends
#     with status 4 and says so on standard error and in run.toml;
#   sizes: a run on 21 capital, 7 unemployment and 9 productivity points
#     writes files of those sizes, sound (ascending grids, rows of trZ that
#     sum to 1), converges without an out-of-range notice, and gives the
#     same files on 1 and 2 threads (accuracy.toml among them, its Euler
#     grid measured on the run's threads);
#   kernels: a run on 17 capital points (two registers of the wide kernel and
#     a lane of a third, four of the AVX2 kernel and a lane of a fifth)
#     gives the same files and console on every household kernel, thread
#     count and scheduler; run.toml names the kernel that ran;
#   nonfinite: a calibration whose solution stops being finite (a matching
#     elasticity of 1e-5 makes the first tightness solve NaN) ends with status 3
#     and one message naming the block, the state and the iteration;
#   innercaps: tightness and household solves that stop at their caps print
#     their last progress block and no closing line, and the run still
#     writes its files (status 4, run.toml naming both loops).
#   overflow: a calibration whose solution has numbers too wide for the
#     files' fixed-width fields (a productivity shock of 1.2, whose tightness
#     and consumption reach millions) still writes its files, asterisks in
#     those fields, and ends with status 5 and one message naming the first
#     such file, not with the status of its capped loops.
# Usage: runs.sh <lsm binary> <case> [args]
set -u
lsm=$1
case=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail() {
  echo "FAIL: $*"
  exit 1
}
# Loose tolerances keep the short runs short.
loose=(--set tol_Q=1e-2 --set tol_V=1e-2 --set tol_teta=1e-4 --threads 2)

case $case in
  golden)
    wage=$3
    sums=$4
    mkdir run
    "$lsm" solve --wage "$wage" --out run/Output >run/console.txt 2>run/stderr.txt </dev/null ||
      fail "status $?: $(cat run/stderr.txt)"
    for f in calibration.toml run.toml accuracy.toml solution.nc; do
      [ -s "run/Output/$f" ] || fail "no $f"
      mv "run/Output/$f" run/
    done
    grep -qx "wage = \"$wage\"" run/calibration.toml || fail "calibration.toml does not name the wage"
    grep -qx 'converged = true' run/run.toml || fail "run.toml does not say converged"
    bash "$here/../program/check_golden.sh" "$sums" run || fail "files differ from the reference"
    # The accuracy figures: TOML, every figure a number, the Euler errors of a
    # converged solution well below 1 (log10 below 0) on average.
    /usr/bin/python3 - run/accuracy.toml <<'PY' || fail "accuracy.toml"
import math, sys, tomllib
a = tomllib.load(open(sys.argv[1], "rb"))
for table in ("euler_grid", "euler_simulation"):
    t = a[table]
    assert t["used"] > 0 and t["mean_log10"] < -2.5, (table, t)
    assert t["used"] + t["left_out_consumption_floor"] + t["left_out_policy_at_bound"] == t["points"]
# The fine grid split into its interior and its edge intervals, each table's
# worst point located within the grids.
g, inner, edges = a["euler_grid"], a["euler_grid_interior"], a["euler_grid_edges"]
assert inner["points"] + edges["points"] == g["points"], (inner, edges)
assert max(inner["max_log10"], edges["max_log10"]) == g["max_log10"], (inner, edges)
for t in (g, inner, edges, a["euler_simulation"]):
    assert 1 <= t["worst_iz"] <= 7 and 1 <= t["worst_ik"] <= 10, t
for t in (g, inner, edges):
    assert 1 <= t["worst_iK"] <= 11 and 1 <= t["worst_iu"] <= 5, t
assert 501 <= a["euler_simulation"]["worst_month"] <= 2000
d = a["den_haan"]
assert d["months"] >= 10000 and len(d["seeds"]) >= 3, d
assert 0 <= d["capital_mean_pct"] < 1 and 0 <= d["consumption_mean_pct"] < 1, d
r = a["residuals"]
assert r["errQ"] < 1e-5 and r["free_entry_max_relative"] < 1e-3, r
rows = a["euler_steady_point"]["log10"]
assert len(rows) == 7 and all(len(x) == len(a["euler_steady_point"]["k"]) for x in rows)
PY
    ;;
  repeat)
    "$lsm" solve --wage bargained --set brate=0.35 --set eta=0.65 --set precision=double \
      --set 'seed=[17, 2147483397]' --set periods=900 --set burn_in=100 "${loose[@]}" \
      --out first >/dev/null 2>first.err || fail "first run: $(cat first.err)"
    "$lsm" solve first/calibration.toml --threads 1 --out second >/dev/null 2>second.err ||
      fail "second run: $(cat second.err)"
    cmp -s first/calibration.toml second/calibration.toml || fail "calibration.toml differs"
    for f in first/*.txt; do
      name=$(basename "$f")
      if [ "$name" = Logfile.txt ]; then
        cmp -s <(head -n -2 "$f") <(head -n -2 "second/$name") || fail "$name differs"
      else
        cmp -s "$f" "second/$name" || fail "$name differs"
      fi
    done
    [ "$(wc -l <first/Kdata.txt)" = 800 ] || fail "Kdata.txt has $(wc -l <first/Kdata.txt) lines"
    ;;
  steady)
    # One outer iteration is enough for the log's steady state (status 4:
    # the outer loop stops at that cap).
    "$lsm" solve --set brate=0.3 --set eta=0.6 --set max_outer=1 "${loose[@]}" --out run \
      >/dev/null 2>err.txt
    st=$?
    [ "$st" = 4 ] || fail "status $st: $(cat err.txt)"
    want=$(printf '%s\r\n' "" "lambdafss =     0.450000" "" "lambdawss =     0.450000" \
      "" "uratess =     0.070248" "" "iratess =     0.008016" "" "kss =   628.826858" \
      "" "yss =     8.132364" "" "bval =     2.439709" "" "kappa =     3.326703" \
      "" "wss =     7.851324" "" "dss =     0.027604")
    got=$(head -n 20 run/Logfile.txt)
    [ "$got" = "$want" ] || fail "steady state in the log:
$got"
    ;;
  cap)
    "$lsm" solve --set max_outer=2 --set tol_Q=1e-12 "${loose[@]:2}" --out run >/dev/null \
      2>err.txt
    st=$?
    [ "$st" = 4 ] || fail "status $st, not 4: $(cat err.txt)"
    grep -qx 'converged = false' run/run.toml || fail "run.toml does not say it did not converge"
    grep -qx 'capped = \["outer"\]' run/run.toml || fail "run.toml does not name the capped loop"
    grep -q 'the outer loop stopped at its cap of 2 iterations' err.txt || fail "no cap message"
    grep -q 'not converged: stopped at the cap of 2 outer iterations' err.txt ||
      fail "no summary line"
    [ "$(grep -c 'Errors in Iteration' run/Logfile.txt)" = 2 ] || fail "not two iteration blocks"
    sed -n '/^\[outer\]/,/^$/p' run/run.toml | grep -qx 'converged = false' ||
      fail "run.toml does not say the outer loop stopped at its cap"
    sed -n '/^\[outer\]/,/^$/p' run/run.toml | grep -qx 'iterations = 2' ||
      fail "run.toml does not give 2 iterations"
    [ "$(wc -l <run/Val.txt)" = 4235 ] || fail "no result files"
    ;;
  sizes)
    sizes=(--set nk=21 --set nu=7 --set nz=9 --set tol_Q=1e-3 --set tol_V=1e-2 --set tol_teta=1e-4)
    "$lsm" solve "${sizes[@]}" --threads 2 --out two >two.console 2>err.txt ||
      fail "status $?: $(cat err.txt)"
    "$lsm" solve "${sizes[@]}" --threads 1 --out one >one.console 2>>err.txt ||
      fail "status $?: $(cat err.txt)"
    grep -q 'converged after' err.txt || fail "not converged"
    grep -q 'out of bound' two.console && fail "an out-of-range notice"
    cmp -s one.console two.console || fail "the console differs between 1 and 2 threads"
    for f in two/*.txt two/accuracy.toml; do
      name=$(basename "$f")
      [ "$name" = Logfile.txt ] && continue
      cmp -s "$f" "one/$name" || fail "$name differs between 1 and 2 threads"
    done
    /usr/bin/python3 - two <<'PY' || fail "files of the sizes in use"
import pathlib, sys
d = pathlib.Path(sys.argv[1])
def lines(name):
    raw = (d / name).read_bytes()
    assert raw.endswith(b"\r\n"), name
    return raw.decode().split("\r\n")[:-1]
nk, nu, nz = 21, 7, 9
states = nz * nk * nu
want = {"kgrid.txt": nk, "urategrid.txt": nu, "zgrid.txt": nz, "lzgrid.txt": nz,
        "trZ.txt": nz, "CtrZ.txt": nz, "Zdata.txt": 2001, "iZdata.txt": 2001,
        "Val.txt": nk * states, "Kdec.txt": nk * states, "Q.txt": nz * states,
        "teta.txt": states, "KLOM.txt": states, "Yv.txt": 2 * states, "Kdata.txt": 1500}
for name, n in want.items():
    assert len(lines(name)) == n, (name, len(lines(name)), n)
for name in ("kgrid.txt", "urategrid.txt", "zgrid.txt", "lzgrid.txt"):
    g = [float(x) for x in lines(name)]
    assert all(a < b for a, b in zip(g, g[1:])), name
for row in lines("trZ.txt"):
    fields = [row[i:i + 12] for i in range(0, len(row), 12)]
    assert len(fields) == nz and abs(sum(map(float, fields)) - 1) < 1e-5, row
states_seen = {int(x) for x in lines("iZdata.txt")}
assert states_seen <= set(range(1, nz + 1)) and lines("iZdata.txt")[0].strip() == str(nz)
PY
    ;;
  kernels)
    sizes=(--set nk=17 --set nu=2 --set nz=3 --set tol_Q=1e-2 --set tol_V=1e-2 --set tol_teta=1e-4)
    SOLVERS_KERNEL=portable "$lsm" solve "${sizes[@]}" --threads 1 --out ref >ref.console \
      2>err.txt || fail "status $?: $(cat err.txt)"
    grep -q '^kernel = "portable"' ref/run.toml || fail "run.toml does not name the portable kernel"
    for run in wide:2:team avx2:1:team avx2:2:openmp wide:3:openmp portable:2:team; do
      IFS=: read -r kernel threads scheduler <<<"$run"
      SOLVERS_KERNEL=$kernel SOLVERS_SCHEDULER=$scheduler "$lsm" solve "${sizes[@]}" \
        --threads "$threads" --out "$run" >"$run.console" 2>err.txt || fail "$run: status $?: $(cat err.txt)"
      cmp -s ref.console "$run.console" || fail "the console of $run differs"
      for f in ref/*; do
        name=$(basename "$f")
        case $name in Logfile.txt | run.toml) continue ;; esac
        cmp -s "$f" "$run/$name" || fail "$name of $run differs"
      done
      ran=$(sed -n 's/^kernel = "\(.*\)"/\1/p' "$run/run.toml")
      case $kernel:$ran in
        portable:portable | avx2:avx2 | avx2:portable | wide:wide | wide:avx2 | wide:portable) ;;
        *) fail "run.toml of $run names the kernel '$ran'" ;;
      esac
    done
    ;;
  nonfinite)
    # Plain iteration: under auto the rigid wage solves again with matching
    # bounded by the unemployed.
    "$lsm" solve --set match_elasticity=1e-5 --set method=plain --threads 2 --out run \
      >/dev/null 2>err.txt
    status=$?
    [ "$status" = 3 ] || fail "status $status, expected 3: $(cat err.txt)"
    grep -q "^lsm: the solution is not finite: the tightness loop gave teta = .* at state (iz [0-9]*, iK [0-9]*, iu [0-9]*) in outer iteration 1$" err.txt ||
      fail "message: $(cat err.txt)"
    [ -s run/calibration.toml ] || fail "no calibration.toml"
    [ -e run/run.toml ] && fail "a run.toml for a run that did not complete"
    ;;
  innercaps)
    # The first tightness solve takes 254 sweeps and the first household
    # solve 2554: caps of 200 and 400 stop both, at a progress block.
    "$lsm" solve --set max_outer=1 --set max_teta=200 --set max_V=400 --threads 2 --out run \
      >console.txt 2>err.txt
    st=$?
    [ "$st" = 4 ] || fail "status $st, not 4: $(cat err.txt)"
    grep -qx 'capped = \["outer", "tightness", "household"\]' run/run.toml ||
      fail "run.toml does not name the three capped loops"
    grep -q 'Teta loop is done' console.txt && fail "a closing line of the tightness loop"
    grep -q 'Individual Optimization is done' console.txt && fail "a closing line of the household"
    [ "$(grep -c -- '---------SolveValueFunction iteration------' console.txt)" = 3 ] ||
      fail "not three progress blocks (tightness 200, household 200 and 400)"
    grep -q '^errteta = ' console.txt || fail "no tightness progress block"
    [ "$(grep -c '^errV = ' console.txt)" = 2 ] || fail "not two household progress blocks"
    grep -q '1 tightness solves stopped at their cap of 200 sweeps' err.txt || fail "no tightness cap message"
    grep -q '1 household solves stopped at their cap of 400 sweeps' err.txt || fail "no household cap message"
    sed -n '/^\[household\]/,/^$/p' run/run.toml | grep -qx 'capped_solves = 1' ||
      fail "run.toml does not count the capped household solve"
    [ "$(wc -l <run/teta.txt)" = 385 ] && [ "$(wc -l <run/Kdata.txt)" = 1500 ] || fail "files missing"
    ;;
  overflow)
    # Plain iteration: under auto the rigid wage gives up a tightness too
    # wide for teta.txt and solves again with matching bounded.
    "$lsm" solve --set sigmae=1.2 --set max_outer=1 --set max_teta=5 --set max_V=5 \
      --set method=plain --threads 2 --out run >console.txt 2>err.txt
    st=$?
    [ "$st" = 5 ] || fail "status $st, not 5: $(cat err.txt)"
    first=$(grep -l '[*]' run/*.txt | head -n 1)
    [ -n "$first" ] || fail "no file holds asterisks"
    [ "$(grep -c 'holds asterisks' err.txt)" = 1 ] || fail "not one overflow message: $(cat err.txt)"
    grep -q "^lsm: run/teta.txt holds asterisks in place of a number too wide for its fixed-width field (and in [0-9]* more files)" err.txt ||
      fail "the message does not name teta.txt, the first file written with asterisks: $(cat err.txt)"
    grep -q '[*]' run/teta.txt || fail "teta.txt holds no asterisks"
    grep -q '[*]' run/kgrid.txt && fail "kgrid.txt holds asterisks"
    if [ ! -s run/run.toml ] || [ "$(wc -l <run/Kdata.txt)" != 1500 ]; then fail "files missing"; fi
    ;;
  *) fail "unknown case $case" ;;
esac
echo "ok: $case"
