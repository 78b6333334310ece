#!/usr/bin/python3
"""Benchmark of coarse starts: solves along the capital grid, cold and each
started from the solution of the size before it.

    /usr/bin/python3 bench/coarse_start.py [--lsm PATH] [--threads 1] [--wage bargained]
                                           [--sizes 11 21 41] [--keep DIR]

For each size of --sizes (nk; the other keys the built-in calibration's of
--wage, default tolerances): a solve from the calibration's own starting
values (cold) and, from the second size on, a solve started from the cold
solution of the size before (`lsm solve --start`, interpolated onto the finer
grid). Printed for each: the wall time of the solve (run.toml's
wall_seconds), the outer iterations and the household sweeps, and the started
solve's time over the cold one's; last, the started chain's total (the first
size cold, then each from the one before) against the finest size cold.
Both solves of a size end at the same tolerances; the table says whether
each converged.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def solve(lsm: str, out: Path, args: list[str]) -> dict:
    r = subprocess.run([lsm, "solve", *args, "--out", str(out)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
    if r.returncode not in (0, 4):
        sys.exit("bench/coarse_start.py: lsm solve %s: status %d: %s"
                 % (" ".join(args), r.returncode, r.stderr.strip().splitlines()[-1:]))
    with open(out / "run.toml", "rb") as f:
        facts = tomllib.load(f)
    return {"seconds": facts["wall_seconds"], "outer": facts["outer"]["iterations"],
            "sweeps": facts["household"]["sweeps"], "converged": facts["converged"]}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--lsm", default=str(ROOT / "build" / "apps" / "lsm" / "lsm"))
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--wage", default="bargained", choices=("rigid", "bargained"))
    p.add_argument("--sizes", type=int, nargs="+", default=[11, 21, 41])
    p.add_argument("--keep", type=Path, help="folder to keep the runs in (default: a temporary "
                   "one, removed)")
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = a.keep or Path(tmp)
        root.mkdir(parents=True, exist_ok=True)
        base = ["--wage", a.wage, "--threads", str(a.threads)]
        print("coarse starts: %s wage, %d thread(s), lsm %s" % (a.wage, a.threads, a.lsm))
        print("%5s | %9s %6s %8s %5s | %9s %6s %8s %5s | %6s"
              % ("nk", "cold s", "outer", "sweeps", "conv", "start s", "outer", "sweeps", "conv",
                 "ratio"))
        chain = 0.0
        cold_last = 0.0
        before = None
        for nk in a.sizes:
            size = ["--set", "nk=%d" % nk]
            cold = solve(a.lsm, root / ("cold%d" % nk), base + size)
            cold_last = cold["seconds"]
            row = "%5d | %9.2f %6d %8d %5s | " % (nk, cold["seconds"], cold["outer"],
                                                 cold["sweeps"], cold["converged"])
            if before is None:
                chain += cold["seconds"]
                row += "%9s %6s %8s %5s | %6s" % ("-", "-", "-", "-", "-")
            else:
                warm = solve(a.lsm, root / ("start%d" % nk),
                             base + size + ["--start", str(root / ("cold%d" % before))])
                chain += warm["seconds"]
                row += "%9.2f %6d %8d %5s | %6.3f" % (warm["seconds"], warm["outer"],
                                                      warm["sweeps"], warm["converged"],
                                                      warm["seconds"] / cold["seconds"])
            print(row)
            before = nk
        print("started chain %s: %.2f s; nk %d cold: %.2f s; ratio %.3f"
              % (" -> ".join(map(str, a.sizes)), chain, a.sizes[-1], cold_last,
                 chain / cold_last))
    return 0


if __name__ == "__main__":
    sys.exit(main())
