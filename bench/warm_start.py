#!/usr/bin/python3
"""Benchmark of warm starts: one sweep along brate, cold and warm.

    /usr/bin/python3 bench/warm_start.py [--lsm PATH] [--points 20] [--workers 1] [--keep DIR]

The sweep: --points values of brate from 0.3 to 0.95 in the bargained model,
default grid and tolerances, one thread per point (`lsm solve --threads 1`,
as the study tool runs every point). It runs twice through the study tool,
each into a fresh study folder: cold (every point from the calibration's own
starting values) and warm (`[warm] along = "brate"`: each point from the
solution of the one before). Printed for each: the points by status, the
total tightness sweeps and household sweeps (the sum over the points of
run.toml's `[tightness] sweeps` and `[household] sweeps`), the sum of the
points' solve times and the sweep's wall time (the whole command); then warm
against cold.

The warm sweep is one chain, solved one point after another; the cold one
runs --workers points at once (default 1, so that both wall times measure
the same amount of hardware).
"""

import argparse
import csv
import subprocess
import sys
import tempfile
import time
import tomllib
from pathlib import Path

# The study tool run as the sweep benchmark runs it.
from study_sweep import PYTHON, ROOT, env


def spec_text(points: int, warm: bool) -> str:
    text = 'base = "bargained"\n[vary.brate]\nrange = [0.3, 0.95]\npoints = %d\n' % points
    return text + ('[warm]\nalong = "brate"\n' if warm else "")


def sweep(root: Path, name: str, points: int, warm: bool, workers: int, lsm: str) -> dict:
    spec = root / ("%s.toml" % name)
    spec.write_text(spec_text(points, warm))
    out = root / name
    cmd = [PYTHON, "-m", "lsmstudy", "sweep", str(spec), "--out", str(out),
           "--workers", str(workers), "--lsm", lsm]
    start = time.monotonic()
    p = subprocess.run(cmd, env=env(), stdin=subprocess.DEVNULL, capture_output=True,
                       text=True)
    wall = time.monotonic() - start
    if p.returncode not in (0, 3):
        sys.exit("bench: the %s sweep ended with status %d:\n%s" % (name, p.returncode, p.stderr))
    with open(out / "results.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    figures = {"wall": wall, "solve_seconds": 0.0, "tightness": 0, "household": 0,
               "statuses": {}, "rows": rows}
    for r in rows:
        figures["statuses"][r["status"]] = figures["statuses"].get(r["status"], 0) + 1
        folder = out / "runs" / r["hash"]
        if not (folder / "run.toml").is_file():
            continue
        with open(folder / "run.toml", "rb") as f:
            run = tomllib.load(f)
        r["tightness_sweeps"] = run["tightness"]["sweeps"]
        r["household_sweeps"] = run["household"]["sweeps"]
        figures["tightness"] += run["tightness"]["sweeps"]
        figures["household"] += run["household"]["sweeps"]
        figures["solve_seconds"] += float(r["wall_seconds"])
    return figures


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lsm", default=str(ROOT / "build" / "apps" / "lsm" / "lsm"))
    ap.add_argument("--points", type=int, default=20)
    ap.add_argument("--workers", type=int, default=1, help="solves at once in the cold sweep")
    ap.add_argument("--keep", metavar="DIR", help="leave the study folders in DIR")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(args.keep) if args.keep else Path(tmp)
        root.mkdir(parents=True, exist_ok=True)
        print("warm starts: %d points of brate in [0.3, 0.95], bargained, default grid and "
              "tolerances, --threads 1 per point; cold with %d worker(s), warm one chain"
              % (args.points, args.workers), flush=True)
        cold = sweep(root, "cold", args.points, False, args.workers, args.lsm)
        warm = sweep(root, "warm", args.points, True, args.workers, args.lsm)
        print("%-6s %6s %10s %10s %10s %10s" % ("brate", "", "tight cold", "tight warm",
                                                 "hh cold", "hh warm"))
        for c, w in zip(cold["rows"], warm["rows"]):
            print("%-6.4g %6s %10s %10s %10s %10s"
                  % (float(c["brate"]), "" if c["status"] == w["status"] == "ok"
                     else "%s/%s" % (c["status"][:6], w["status"][:6]),
                     c.get("tightness_sweeps", "-"), w.get("tightness_sweeps", "-"),
                     c.get("household_sweeps", "-"), w.get("household_sweeps", "-")))
        for name, f in (("cold", cold), ("warm", warm)):
            print("%s: %s; tightness sweeps %d, household sweeps %d, solves %.1f s, sweep "
                  "wall %.1f s" % (name, ", ".join("%d %s" % (n, s) for s, n
                                                   in sorted(f["statuses"].items())),
                                   f["tightness"], f["household"], f["solve_seconds"],
                                   f["wall"]))
        ratio = {k: warm[k] / cold[k] if cold[k] else float("nan")
                 for k in ("tightness", "household", "solve_seconds", "wall")}
        print("warm / cold: tightness sweeps %.3f, household sweeps %.3f, solve time %.3f, "
              "sweep wall %.3f" % (ratio["tightness"], ratio["household"],
                                   ratio["solve_seconds"], ratio["wall"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
