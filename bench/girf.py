#!/usr/bin/python3
"""Benchmark of the generalized impulse responses: pairs of paths moved with
a solved model's rules.

    /usr/bin/python3 bench/girf.py [--lsm PATH] [--run DIR]... [--paths 10000]
                                   [--months 120] [--repeat 7]

Each run folder (--run, repeatable; default: the built-in rigid and
bargained calibrations solved here by `lsm solve` into a temporary folder)
is read once (labreport.readers.load_run, timed apart); then the response of
a one-state rise from the recession start is computed --repeat times, each a
fresh girf.girf call of --paths pairs of paths (shocked and unshocked) over
--months months after month 0. Printed per run: the time to read the folder,
the fastest and the median response, path-months per second, and whether
the fastest stays under one second (the goal for 10 000 paths of 120 months).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "report"))

from labreport import calibration  # noqa: E402
from labreport import girf as gf  # noqa: E402
from labreport.readers import load_run  # noqa: E402

GOAL_SECONDS = 1.0


def solve(lsm: str, wage: str, out: Path) -> Path:
    folder = out / wage
    proc = subprocess.run([lsm, "solve", "--wage", wage, "--out", str(folder)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        sys.exit("bench: lsm solve --wage %s failed (status %d): %s"
                 % (wage, proc.returncode, proc.stderr.strip()))
    return folder


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--lsm", default=os.environ.get("LSM", str(ROOT / "build/apps/lsm/lsm")))
    p.add_argument("--run", action="append", metavar="DIR", help="a solved run's folder")
    p.add_argument("--paths", type=int, default=10_000)
    p.add_argument("--months", type=int, default=120)
    p.add_argument("--repeat", type=int, default=7)
    args = p.parse_args()
    calibration.use_lsm(args.lsm)
    with tempfile.TemporaryDirectory(prefix="bench-girf-") as tmp:
        folders = [Path(r) for r in args.run] if args.run else [
            solve(args.lsm, wage, Path(tmp)) for wage in ("rigid", "bargained")]
        print("girf: %d pairs of paths, %d months after month 0, a one-state rise from the "
              "recession; fastest and median of %d" % (args.paths, args.months, args.repeat))
        for folder in folders:
            t = time.perf_counter()
            run = load_run(folder)
            read = time.perf_counter() - t
            start = gf.named_start(run, "recession")
            times = []
            for _ in range(args.repeat):
                t = time.perf_counter()
                gf.girf(run, start, 1, args.paths, args.months, gf.DEFAULT_SEED)
                times.append(time.perf_counter() - t)
            best = min(times)
            rate = 2 * args.paths * (args.months + 1) / best
            print("%-12s read %.2f s; response fastest %.3f s, median %.3f s; %.1f million "
                  "path-months/s; %s" % (run.model.wage, read, best, statistics.median(times),
                                        rate / 1e6, "under %g s" % GOAL_SECONDS
                                        if best < GOAL_SECONDS else "OVER %g s" % GOAL_SECONDS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
