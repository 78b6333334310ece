#!/usr/bin/python3
"""Benchmark of the study tool's engines against the machine's own ceiling.

    /usr/bin/python3 bench/study_sweep.py [--lsm PATH] [--cores N] [--loose] [--no-dask]
        [--solver module|program] [--points-per-core K[,K...]] [--repeat R]

1. ceiling: the K N points of the sweep below as single-thread `lsm solve`
   runs on N slots, each slot taking the next solve as soon as its last one
   ends (the sweep's own schedule, without the tool), each in a folder of its
   own: the machine's throughput for these solves;
2. local: `sweep` of the same K N points (K of --points-per-core, default 2;
   brate across [0.38, 0.42] in the bargained model) on the local engine with
   N workers: its wall time against the ceiling's; a larger K sets the
   sweep's fixed costs (start, resolve, report) against a longer sweep;
3. dask: the same sweep on a Dask cluster started here (a scheduler and one
   worker of N threads on 127.0.0.1).

For each sweep it prints the slot time outside solves per point, (N T - the
rows' solve times) / P for P points on N slots, which the machine's changing
speed moves less than the wall time, and the share of the slots spent inside
solves ("slots busy"). Part of that slot time is the solves' own: solves of
different lengths leave slots idle at the end however they are handed out
(the ceiling's own slot time outside solves is mostly this tail). So it
prints too the tool's own share, N (T - M) / P, where M is the wall time of
the rows' own solves, in design order, on N slots with nothing between them
(each slot taking the next as soon as its last one ends), and the sweep's
wall time against M ("of its own solves' ideal schedule"), which does not
move with the ceiling's solves being faster or slower than the sweep's.

--solver names how the sweeps solve (lsm-study --solver): in the workers'
own processes through the Python module lsm (module, the default where the
module imports for the study's interpreter), or as `lsm solve` subprocesses
(program, the default otherwise). The ceiling is always the program's.

--repeat R runs R rounds (ceiling, local sweep, dask sweep) and keeps the
least of each figure over the rounds: on a shared machine a run is only ever
slowed by the others' work, never sped up.

Several sizes (--points-per-core 2,6) run one after another, and the tool's
own slot time of each engine's sweeps, N (T - M), is then fitted as a line
in the number of points: its slope is the cost of a point (a worker's time
outside its solve: the task's dispatch, its result read and its moments),
its intercept the cost of a sweep (the command's start before the first
solve, the report after the last row), which a longer sweep spreads thinner.

The whole command is timed for each sweep: Python's start, the points'
resolve, the rows' moments and the report included. Default tolerances
unless --loose (a solve of a second or two instead of several).
"""

import argparse
import csv
import json
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3"
LOOSE = {"tol_Q": "1e-2", "tol_V": "1.0", "tol_teta": "1e-4"}


def cores() -> int:
    return len(os.sched_getaffinity(0))


def env() -> dict:
    """The sweeps' environment. Python keeps the bytecode of the study's
    modules (tools/*/__pycache__, ignored by git) as it does for any
    installed package, whatever this shell says (PYTHONDONTWRITEBYTECODE):
    else every process of every sweep, the study's, the pool's server and the
    report's, would compile them from their sources again (0.07 s of the
    study's start, 0.1 s of its report), a cost of the benchmark's own
    setting that a user's installation never pays."""
    e = dict(os.environ, MPLBACKEND="Agg", OMP_NUM_THREADS="1")
    e.pop("PYTHONDONTWRITEBYTECODE", None)
    e["PYTHONPATH"] = ":".join(str(ROOT / "tools" / t) for t in ("study", "report", "lsm")) + (
        ":" + e["PYTHONPATH"] if e.get("PYTHONPATH") else "")
    return e


def spec_text(points: int, loose: bool) -> str:
    fixed = "".join("%s = %s\n" % kv for kv in LOOSE.items()) if loose else ""
    return ('base = "bargained"\n[set]\n%s[vary.brate]\nrange = [0.38, 0.42]\npoints = %d\n'
            % (fixed, points))


def ceiling(lsm: str, brates: list[str], slots: int, loose: bool, work: Path
            ) -> tuple[float, list[float]]:
    """Wall time of the single-thread solves of brates on `slots` slots, each
    slot starting the next solve of the queue as soon as its last one ends,
    and each solve's own wall time."""
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    fixed = sum((["--set", "%s=%s" % kv] for kv in LOOSE.items()), []) if loose else []
    todo: queue.Queue = queue.Queue()
    for n, brate in enumerate(brates):
        todo.put((n, brate))
    walls: list[float] = [0.0] * len(brates)
    failed: list[int] = []

    def slot():
        while True:
            try:
                n, brate = todo.get_nowait()
            except queue.Empty:
                return
            cmd = [lsm, "solve", "--wage", "bargained", "--set", "brate=" + brate, *fixed,
                   "--out", str(work / str(n)), "--threads", "1"]
            t0 = time.monotonic()
            status = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=env()).returncode
            walls[n] = time.monotonic() - t0
            if status != 0:
                failed.append(status)

    start = time.monotonic()
    threads = [threading.Thread(target=slot) for _ in range(min(slots, len(brates)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - start
    if failed:
        sys.exit("bench: a ceiling solve failed (status %d)" % failed[0])
    return wall, walls


def ideal_makespan(walls: list[float], slots: int) -> float:
    """The wall time of solves of these lengths, in this order, on `slots`
    slots, each slot taking the next as soon as its last one ends and nothing
    between them: the least a tool that hands the points out in this order
    could take for them. What the slots wait beyond the solves in it (the
    last solves' tail: solves of different lengths) is the solves' own, not
    the tool's."""
    free = [0.0] * min(slots, max(len(walls), 1))
    for w in walls:
        n = free.index(min(free))
        free[n] += w
    return max(free)


def solves(out: Path) -> list[float]:
    """Wall time of each lsm solve of a sweep (its rows)."""
    with open(out / "results.csv", newline="") as f:
        return [float(r["wall_seconds"]) for r in csv.DictReader(f)]


def busy(out: Path) -> float:
    """Seconds the sweep's slots spent in lsm solves."""
    return sum(solves(out))


def sweep(spec: Path, out: Path, extra: list[str]) -> float:
    if out.exists():
        shutil.rmtree(out)
    start = time.monotonic()
    p = subprocess.run([PYTHON, "-m", "lsmstudy", "sweep", str(spec), "--out", str(out),
                        *extra], env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True)
    wall = time.monotonic() - start
    if p.returncode != 0:
        sys.exit("bench: the sweep failed (status %d):\n%s" % (p.returncode, p.stderr))
    return wall


def design(spec: Path, out: Path, lsm: str) -> list[str]:
    """The sweep's brate values, as the tool passes them to lsm."""
    p = subprocess.run([PYTHON, "-m", "lsmstudy", "sweep", str(spec), "--out", str(out),
                        "--dry-run", "--lsm", lsm], env=env(), capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("bench: the sweep's dry run failed (status %d):\n%s" % (p.returncode, p.stderr))
    return [line.split(",")[1] for line in p.stdout.splitlines()[1:]]


class Cluster:
    def __init__(self, root: Path, threads: int):
        root.mkdir(parents=True)
        self.file = root / "scheduler.json"
        dask = shutil.which("dask")
        if dask is None:
            sys.exit("bench: no dask command (Debian python3-distributed)")
        common = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL, env=env(), start_new_session=True)
        self.procs = [subprocess.Popen([PYTHON, dask, "scheduler", "--host", "127.0.0.1",
                                        "--port", "0", "--no-dashboard", "--scheduler-file",
                                        str(self.file), "--idle-timeout", "900"], **common)]
        end = time.monotonic() + 60
        while not self.file.is_file() and time.monotonic() < end:
            time.sleep(0.1)
        time.sleep(0.5)
        self.address = json.loads(self.file.read_text())["address"]
        self.procs.append(subprocess.Popen(
            [PYTHON, dask, "worker", "--scheduler-file", str(self.file), "--nthreads",
             str(threads), "--no-dashboard", "--host", "127.0.0.1", "--local-directory",
             str(root / "worker"), "--death-timeout", "60"], **common))
        from distributed import Client

        with Client(self.address, timeout=60) as client:
            client.wait_for_workers(1, timeout=120)

    def stop(self):
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(timeout=30)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def fit_line(xs: list[float], ys: list[float]) -> tuple[float, float]:
    """Least squares of y = a + b x: (a, b)."""
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    return my - b * mx, b


def point_sizes(text: str) -> list[int]:
    """--points-per-core: one K or several, as 2,6."""
    try:
        sizes = [int(v) for v in text.split(",")]
    except ValueError:
        sys.exit("bench: --points-per-core takes whole numbers, as 2 or 2,6")
    if not sizes or min(sizes) < 1:
        sys.exit("bench: --points-per-core must be at least 1")
    if len(set(sizes)) != len(sizes):
        sys.exit("bench: --points-per-core repeats a value")
    return sizes


def rounds(args, engines: list, n: int, points: int, spec: Path, brates: list[str],
           work: Path) -> dict[str, dict]:
    """The least of each figure over --repeat rounds of the ceiling and the
    sweeps of points points."""
    best: dict[str, dict] = {}
    for k in range(1, args.repeat + 1):
        wall, walls = ceiling(args.lsm, brates, n, args.loose, work / "ceiling")
        ideal = ideal_makespan(walls, n)
        figures = {"ceiling": {"wall": wall, "solve": statistics.median(walls),
                               "outside": (n * wall - sum(walls)) / points,
                               "own": n * (wall - ideal) / points,
                               "ideal": ideal / wall}}
        for name, extra in engines:
            t = sweep(spec, work / name, extra)
            row_walls = solves(work / name)
            busy_seconds = sum(row_walls)
            ideal = ideal_makespan(row_walls, n)
            figures[name] = {"wall": t, "solve": statistics.median(row_walls),
                             "outside": (n * t - busy_seconds) / points,
                             "own": n * (t - ideal) / points,
                             "ideal": ideal / t,
                             "busy": busy_seconds / (n * t)}
        print("round %d: %s" % (k, "; ".join(
            "%s %.2f s, %.3f s outside solves per point (%.3f s the tool's own)"
            % (name, f["wall"], f["outside"], f["own"])
            for name, f in figures.items())), flush=True)
        for name, f in figures.items():
            kept = best.setdefault(name, dict(f))
            for key, value in f.items():
                kept[key] = max(kept[key], value) if key in ("busy", "ideal") \
                    else min(kept[key], value)
    return best


def report(best: dict[str, dict], engines: list, n: int, points: int) -> None:
    c = best["ceiling"]
    print("ceiling: %d solves on %d slots, each slot taking the next as it is free: %.2f s "
          "(%.3f points/s); solves %.2f s each (median); %.3f s of slot time outside solves "
          "per point, %.3f s beyond the tail of its solves" % (
              points, n, c["wall"], points / c["wall"], c["solve"], c["outside"], c["own"]))
    for name, _ in engines:
        f = best[name]
        what = ("local sweep of %d points on %d workers" % (points, n) if name == "local"
                else "dask sweep of %d points (1 worker of %d threads)" % (points, n))
        print("%s: %.2f s (%.3f points/s), %.1f %% of the ceiling's throughput, %.1f %% of "
              "its own solves' ideal schedule; solves %.2f s each (median); slots busy %.1f %%; "
              "%.3f s of slot time outside solves per point, %.3f s of it the tool's own (beyond "
              "the tail of its solves)"
              % (what, f["wall"], points / f["wall"], 100 * c["wall"] / f["wall"],
                 100 * f["ideal"], f["solve"], 100 * f["busy"], f["outside"], f["own"]))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lsm", default=str(ROOT / "build" / "apps" / "lsm" / "lsm"))
    ap.add_argument("--cores", type=int, default=cores())
    ap.add_argument("--loose", action="store_true", help="loose tolerances (quick solves)")
    ap.add_argument("--no-dask", action="store_true", help="skip the Dask sweep")
    ap.add_argument("--repeat", type=int, default=1, help="rounds (default 1)")
    ap.add_argument("--points-per-core", default="2", metavar="K[,K...]",
                    help="points of the sweeps per core (default 2); several sizes, as 2,6, "
                    "split the tool's own slot time into a cost per point and a cost per sweep")
    ap.add_argument("--solver", choices=("module", "program"),
                    help="how the sweeps solve (default: module where it imports)")
    args = ap.parse_args()
    n = args.cores
    sizes = point_sizes(args.points_per_core)
    if args.solver is None:
        found = subprocess.run([PYTHON, "-c", "import lsm"], env=env(),
                               capture_output=True).returncode == 0
        args.solver = "module" if found else "program"
    if not os.access(args.lsm, os.X_OK):
        sys.exit("bench: no lsm at %s (cmake --build build)" % args.lsm)
    # The study and the Dask worker run this lsm too.
    args.lsm = str(Path(args.lsm).resolve())
    os.environ["LSM"] = args.lsm
    results: list[tuple[int, dict[str, dict]]] = []
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        cluster = None if args.no_dask else Cluster(work / "cluster", n)
        solver = ["--lsm", args.lsm, "--solver", args.solver]
        engines = [("local", ["--workers", str(n), *solver])]
        if cluster is not None:
            engines.append(("dask", ["--engine", "dask", "--scheduler", cluster.address,
                                     *solver]))
        try:
            for per_core in sizes:
                points = per_core * n
                size = work / ("k%d" % per_core)
                size.mkdir()
                spec = size / "spec.toml"
                spec.write_text(spec_text(points, args.loose))
                brates = design(spec, size / "dry", args.lsm)
                print("machine: %d cores used; %d points (brate 0.38 to 0.42, bargained wage, "
                      "%s tolerances); solver %s; least of %d rounds"
                      % (n, points, "loose" if args.loose else "default", args.solver,
                         args.repeat), flush=True)
                best = rounds(args, engines, n, points, spec, brates, size)
                report(best, engines, n, points)
                results.append((points, best))
        finally:
            if cluster is not None:
                cluster.stop()
    if len(results) > 1:
        # The tool's own slot time of a sweep, N (T - M), is a cost per point
        # times P plus a cost per sweep (the command's start before the first
        # solve, the report after the last row).
        for name in ["ceiling"] + [e for e, _ in engines]:
            xs = [float(p) for p, _ in results]
            ys = [best[name]["own"] * p for p, best in results]
            fixed, per_point = fit_line(xs, ys)
            print("%s: the tool's own slot time %.3f s per point and %.2f s per sweep "
                  "(%.2f s of wall time on %d slots), fitted over %s points"
                  % (name, per_point, fixed, fixed / n, n,
                     ", ".join(str(p) for p, _ in results)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
