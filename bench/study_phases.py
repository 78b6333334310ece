#!/usr/bin/python3
"""Where a sweep's time goes outside its solves: the phases of one
`lsm-study sweep` on the local engine, timed from the command's start.

    /usr/bin/python3 bench/study_phases.py [--cores N] [--points-per-core K] [--loose]
        [--solver module|program] [--engine local|dask] [--lsm PATH] [--repeat R]

The sweep is that of bench/study_sweep.py (K N points of brate in the
bargained model, N workers; --engine dask: on a cluster started here, a
scheduler and one worker of N threads, as study_sweep.py starts it). It runs in a Python of its own, as the
command does, with the study's functions wrapped to note when each phase
ends: the interpreter's start and imports, the design resolved, the first
point handed to the pool, the first solve begun (its row's end less its
wall time), the report's warm-up begun, the last row, the report, the
process's end. A copy of this script in the tree of an earlier revision
times that revision's study. The slot time
outside solves, (N T - the rows' solve times) / P as study_sweep.py gives
it, is split into the time before the first solve, the time after the last
row, and the time between (slots waiting for a point: the last points'
tail, each point's own reading and moments); of the time between, the tail
the same solves leave on N slots with nothing between them (study_sweep's
ideal schedule) is the solves' own, the rest the tool's.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import study_sweep as sw  # noqa: E402

# The command, wrapped: the times go to the file named by argv[1].
WRAPPER = r'''
import json, sys, time
times = {"python": time.time()}
try:  # what the command starts before its imports (lsm-study's own first step)
    from lsmstudy import early
except ImportError:  # an earlier revision of the study
    early = None
if early is not None:
    early.begin(sys.argv[2:])
import lsmstudy.cli as cli
from lsmstudy import runner
times["imports"] = time.time()
rows = []


def wrap(owner, name, before=None, after=None):
    inner = getattr(owner, name, None)
    if inner is None:  # not in this revision of the study
        return

    def call(*args, **kwargs):
        if before:
            times.setdefault(before, time.time())
        result = inner(*args, **kwargs)
        if after:
            times[after] = time.time()
        return result
    setattr(owner, name, call)


wrap(cli, "resolve_points", after="resolved")
wrap(runner.Runner, "_submit", before="dispatched")
wrap(cli, "finish", before="report start", after="report end")
wrap(getattr(cli, "ReportWarmUp", None), "start", before="warm-up")
add = cli.Results.add


def added(self, p, outcome):
    rows.append((time.time(), outcome.values.get("wall_seconds") or 0.0, p.index))
    return add(self, p, outcome)


cli.Results.add = added
status = cli.main(sys.argv[2:])
times["rows"] = rows
with open(sys.argv[1], "w") as f:
    json.dump(times, f)
sys.exit(status)
'''


def run(spec: Path, out: Path, engine: list[str], solver: str, lsm: str, times: Path) -> dict:
    start = time.time()
    p = subprocess.run([sw.PYTHON, "-c", WRAPPER, str(times), "sweep", str(spec), "--out",
                        str(out), *engine, "--solver", solver, "--lsm", lsm],
                       env=sw.env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True)
    end = time.time()
    if p.returncode != 0:
        sys.exit("bench: the sweep failed (status %d):\n%s" % (p.returncode, p.stderr))
    t = json.loads(times.read_text())
    rows = t.pop("rows")
    t = {k: v - start for k, v in t.items()}
    t["first solve"] = min(r - w for r, w, _ in rows) - start
    t["first row"] = min(r for r, _, _ in rows) - start
    t["last row"] = max(r for r, _, _ in rows) - start
    t["end"] = end - start
    t["solves"] = sum(w for _, w, _ in rows)
    t["points"] = len(rows)
    t["walls"] = [w for _, w, _ in sorted(rows, key=lambda r: r[2])]
    return t


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lsm", default=str(sw.ROOT / "build" / "apps" / "lsm" / "lsm"))
    ap.add_argument("--cores", type=int, default=sw.cores())
    ap.add_argument("--points-per-core", type=int, default=2, metavar="K")
    ap.add_argument("--loose", action="store_true", help="loose tolerances (quick solves)")
    ap.add_argument("--solver", choices=("module", "program"), default="module")
    ap.add_argument("--engine", choices=("local", "dask"), default="local")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    n, points = args.cores, args.cores * args.points_per_core
    lsm = str(Path(args.lsm).resolve())
    os.environ["LSM"] = lsm
    print("%d workers (%s engine), %d points (brate 0.38 to 0.42, bargained, %s tolerances), "
          "solver %s" % (n, args.engine, points, "loose" if args.loose else "default",
                         args.solver))
    print("seconds from the command's start: python = the interpreter up, imports, resolved "
          "= the design, dispatched = the first point to the pool, first solve = begun, "
          "warm-up = the report's matplotlib begun (where the study does so), report "
          "start/end, end = the process gone")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        spec = work / "spec.toml"
        spec.write_text(sw.spec_text(points, args.loose))
        cluster = sw.Cluster(work / "cluster", n) if args.engine == "dask" else None
        engine = (["--engine", "dask", "--scheduler", cluster.address] if cluster
                  else ["--workers", str(n)])
        try:
            for k in range(1, args.repeat + 1):
                report(k, run(spec, work / ("out%d" % k), engine, args.solver, lsm,
                              work / "times.json"), n, points)
        finally:
            if cluster is not None:
                cluster.stop()
    return 0


def report(k: int, t: dict, n: int, points: int) -> None:
    phases = ["python", "imports", "resolved", "dispatched", "first solve", "first row",
              "warm-up", "last row", "report start", "report end", "end"]
    print("run %d: " % k + ", ".join("%s %.2f" % (p, t[p]) for p in phases if p in t))
    before = n * t["first solve"] / points
    after = n * (t["end"] - t["last row"]) / points
    between = (n * (t["last row"] - t["first solve"]) - t["solves"]) / points
    tail = (n * sw.ideal_makespan(t["walls"], n) - t["solves"]) / points
    print("       slot time outside solves per point %.3f s: before the first solve %.3f, "
          "between %.3f (the tail of these solves on %d slots %.3f, the rest %.3f), after the "
          "last row %.3f; solves %.2f s each (mean); the tool's own %.3f s"
          % (before + between + after, before, between, n, tail, between - tail, after,
             t["solves"] / points, before + between - tail + after))


if __name__ == "__main__":
    sys.exit(main())
