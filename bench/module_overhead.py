#!/usr/bin/python3
"""Per-solve overhead of the Python module against `lsm solve` as a subprocess.

    .venv/bin/python3 bench/module_overhead.py [--repeats N] [--lsm PATH] [--periods N]

Solves the built-in (rigid) calibration on one thread N times each way, in
turns: `lsm.solve(cal, threads=1)` in this process, and `lsm solve --threads
1 --out DIR` as a subprocess (the way the report and the study ran it). For
each call it takes the wall time of the call and the solve's own time
(run.toml's wall_seconds: the model's set-up, loops, simulation, accuracy
and files); the overhead is the difference: for the module, the thread's
start, the temporary folder, reading the files back and the Dataset; for the
subprocess, the process's start and end, the hashing of its binary and
loading its libraries. Prints the median and the spread of each, and the
median wall time of each call. The calibration's periods can be shortened
(--periods) to weigh the files less; the default is the built-in 2000.

--study also times a study point as a worker of lsm-study's local engine
solves it (lsmstudy.point.run_local: the solve, the row's moments and
accuracy figures, row.json, the folder's delivery), under either solver, in
turns: the worker time outside the solve is the call's wall time less the
row's wall_seconds (the solve as the row times it), after a first point of
each that loads the libraries.
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools" / "lsm"))
sys.path.insert(0, str(ROOT / "tools" / "report"))
sys.path.insert(0, str(ROOT / "tools" / "study"))

import lsm  # noqa: E402


def module_call(cal: lsm.Calibration) -> tuple[float, float]:
    t = time.perf_counter()
    sol = lsm.solve(cal, threads=1)
    wall = time.perf_counter() - t
    return wall, float(sol.run["wall_seconds"])


def subprocess_call(program: str, sets: list[str]) -> tuple[float, float]:
    with tempfile.TemporaryDirectory(prefix="bench-lsm-") as d:
        out = Path(d) / "run"
        args = [program, "solve", "--threads", "1", "--out", str(out)]
        for s in sets:
            args += ["--set", s]
        t = time.perf_counter()
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - t
        return wall, float(tomllib.loads((out / "run.toml").read_text())["wall_seconds"])


def study_point(solver: str, program: str, cal: lsm.Calibration, runs: Path,
                n: int) -> tuple[float, float]:
    from lsmstudy import point
    from lsmstudy.lsm import calibration_hash
    text = str(cal.replace(seed=[3, n + 1]))  # a point of its own each time
    task = point.Task(hash=calibration_hash(text), text=text, runs=str(runs), lsm=program,
                      time_limit=None, solver=solver)
    t = time.perf_counter()
    result = point.run_local(task)
    wall = time.perf_counter() - t
    if result["status"] != "ok":
        sys.exit("bench: a study point failed: %s" % result["message"])
    return wall, float(result["wall_seconds"])


def summary(name: str, calls: list[tuple[float, float]]) -> None:
    overhead = [w - s for w, s in calls]
    print("%-12s wall %.3f s (median)  solve %.3f s  overhead median %.4f s  min %.4f  max %.4f"
          % (name, statistics.median(w for w, _ in calls), statistics.median(s for _, s in calls),
             statistics.median(overhead), min(overhead), max(overhead)))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeats", type=int, default=10)
    ap.add_argument("--lsm", default=str(ROOT / "build" / "apps" / "lsm" / "lsm"))
    ap.add_argument("--periods", type=int, default=None)
    ap.add_argument("--study", action="store_true", help="also time study points")
    args = ap.parse_args()
    keys = {} if args.periods is None else {"periods": args.periods,
                                           "burn_in": min(500, args.periods // 4)}
    cal = lsm.calibration(**keys)
    sets = ["%s=%s" % kv for kv in keys.items()]
    module_call(cal)  # the first solve loads the libraries' pages
    module, program = [], []
    for _ in range(args.repeats):
        module.append(module_call(cal))
        program.append(subprocess_call(args.lsm, sets))
    print("the default calibration%s, one thread, %d solves each way"
          % ("" if args.periods is None else " with periods %d" % args.periods, args.repeats))
    summary("lsm.solve", module)
    summary("lsm solve", program)
    if args.study:
        study = {"module": [], "program": []}
        with tempfile.TemporaryDirectory(prefix="bench-study-") as d:
            runs = Path(d)
            n = 0
            for first in (True,) + (False,) * args.repeats:
                for solver in study:
                    n += 1
                    call = study_point(solver, args.lsm, cal, runs, n)
                    if not first:
                        study[solver].append(call)
        print("a study point (lsmstudy.point.run_local), %d each way after a first" % args.repeats)
        summary("module", study["module"])
        summary("program", study["program"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
