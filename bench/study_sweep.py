#!/usr/bin/python3
"""Benchmark of the study tool's engines against the machine's own ceiling.

    /usr/bin/python3 bench/study_sweep.py [--lsm PATH] [--cores N] [--loose] [--no-dask]
        [--solver module|program] [--points-per-core K] [--repeat R]

1. ceiling: N independent single-thread `lsm solve` runs at once (N = the
   cores), the first N points of the sweep below, each in a folder of its
   own: the machine's throughput for these solves (N / the batch's wall time);
2. local: `sweep` of K N points (K of --points-per-core, default 2; brate
   across [0.38, 0.42] in the bargained model) on the local engine with N
   workers: its throughput against the ceiling (the mean of the ceilings
   measured before and after the round); a larger K sets the sweep's fixed
   costs (start, resolve, report) against a longer sweep;
3. dask: the same sweep on a Dask cluster started here (a scheduler and one
   worker of N threads on 127.0.0.1): the slot time outside solves per point,
   (W T - the rows' solve times) / P for P points on W slots, against the
   local engine's.

--solver names how the sweeps solve (lsm-study --solver): in the workers'
own processes through the Python module lsm (module, the default where the
module imports for the study's interpreter), or as `lsm solve` subprocesses
(program, the default otherwise). The ceiling is always the program's.

--repeat R runs R rounds (local sweep, dask sweep, ceiling), each against the
ceilings on either side of it. On a machine whose speed varies (a shared
virtual machine) the ratio to the ceiling varies with it; "slots busy", the
share of the sweep's worker slots spent inside lsm solves (the rows' wall
times over workers x the sweep's wall time), is the tool's own overhead.

The whole command is timed for each sweep: Python's start, the points'
`lsm resolve`, the rows' moments and the report included. Default
tolerances unless --loose (a solve of a second or two instead of several).
"""

import argparse
import csv
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3"
LOOSE = {"tol_Q": "1e-2", "tol_V": "1.0", "tol_teta": "1e-4"}


def cores() -> int:
    return len(os.sched_getaffinity(0))


def env() -> dict:
    e = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", MPLBACKEND="Agg", OMP_NUM_THREADS="1")
    e["PYTHONPATH"] = ":".join(str(ROOT / "tools" / t) for t in ("study", "report", "lsm")) + (
        ":" + e["PYTHONPATH"] if e.get("PYTHONPATH") else "")
    return e


def spec_text(points: int, loose: bool) -> str:
    fixed = "".join("%s = %s\n" % kv for kv in LOOSE.items()) if loose else ""
    return ('base = "bargained"\n[set]\n%s[vary.brate]\nrange = [0.38, 0.42]\npoints = %d\n'
            % (fixed, points))


def ceiling(lsm: str, brates: list[str], loose: bool, work: Path) -> tuple[float, list[float]]:
    """Wall time of len(brates) single-thread solves started at once, and each
    one's own wall time."""
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    fixed = sum((["--set", "%s=%s" % kv] for kv in LOOSE.items()), []) if loose else []
    procs = []
    start = time.monotonic()
    for n, brate in enumerate(brates):
        cmd = [lsm, "solve", "--wage", "bargained", "--set", "brate=" + brate, *fixed,
               "--out", str(work / str(n)), "--threads", "1"]
        procs.append((subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=env()), time.monotonic()))
    walls = []
    for p, t0 in procs:
        if p.wait() != 0:
            sys.exit("bench: a ceiling solve failed (status %d)" % p.returncode)
        walls.append(time.monotonic() - t0)
    return time.monotonic() - start, walls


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


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lsm", default=str(ROOT / "build" / "apps" / "lsm" / "lsm"))
    ap.add_argument("--cores", type=int, default=cores())
    ap.add_argument("--loose", action="store_true", help="loose tolerances (quick solves)")
    ap.add_argument("--no-dask", action="store_true", help="skip the Dask sweep")
    ap.add_argument("--repeat", type=int, default=1, help="rounds (default 1)")
    ap.add_argument("--points-per-core", type=int, default=2, metavar="K",
                    help="points of the sweeps per core (default 2)")
    ap.add_argument("--solver", choices=("module", "program"),
                    help="how the sweeps solve (default: module where it imports)")
    args = ap.parse_args()
    n = args.cores
    per_core = args.points_per_core
    if per_core < 1:
        sys.exit("bench: --points-per-core must be at least 1")
    points = per_core * n
    if args.solver is None:
        found = subprocess.run([PYTHON, "-c", "import lsm"], env=env(),
                               capture_output=True).returncode == 0
        args.solver = "module" if found else "program"
    if not os.access(args.lsm, os.X_OK):
        sys.exit("bench: no lsm at %s (cmake --build build)" % args.lsm)
    # The study and the Dask worker run this lsm too.
    args.lsm = str(Path(args.lsm).resolve())
    os.environ["LSM"] = args.lsm
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        spec = work / "spec.toml"
        spec.write_text(spec_text(points, args.loose))
        brates = design(spec, work / "dry", args.lsm)
        print("machine: %d cores used; %d points (brate 0.38 to 0.42, bargained wage, %s "
              "tolerances); solver %s" % (n, points, "loose" if args.loose else "default",
                                          args.solver))
        cluster = None if args.no_dask else Cluster(work / "cluster", n)
        try:
            batch, _ = ceiling(args.lsm, brates[:n], args.loose, work / "ceiling")
            for k in range(1, args.repeat + 1):
                solver = ["--lsm", args.lsm, "--solver", args.solver]
                local = sweep(spec, work / "local", ["--workers", str(n), *solver])
                dask = None
                if cluster is not None:
                    dask = sweep(spec, work / "dask", ["--engine", "dask", "--scheduler",
                                                       cluster.address, *solver])
                after, walls = ceiling(args.lsm, brates[:n], args.loose, work / "ceiling")
                mean = (batch + after) / 2
                print("round %d: ceiling %d single-thread solves at once %.2f s and %.2f s "
                      "(before and after), each %.2f s (median; %.2f to %.2f)"
                      % (k, n, batch, after, statistics.median(walls), min(walls), max(walls)))
                idle = (n * local - busy(work / "local")) / points
                print("         local sweep of %d points on %d workers %.2f s: %.3f points/s "
                      "against the ceiling's %.3f: %.1f %%; solves %.2f s each (median); "
                      "slots busy %.1f %%, %.3f s of slot time outside solves per point"
                      % (points, n, local, points / local, n / mean,
                         100 * per_core * mean / local, statistics.median(solves(work / "local")),
                         100 * busy(work / "local") / (n * local), idle))
                if dask is not None:
                    dask_idle = (n * dask - busy(work / "dask")) / points
                    print("         dask sweep (1 worker of %d threads) %.2f s: %.3f points/s; "
                          "slots busy %.1f %%, %.3f s outside solves per point: %.3f s per "
                          "point more than local"
                          % (n, dask, points / dask, 100 * busy(work / "dask") / (n * dask),
                             dask_idle, dask_idle - idle))
                batch = after
        finally:
            if cluster is not None:
                cluster.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
