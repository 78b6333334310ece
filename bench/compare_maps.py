#!/usr/bin/python3
"""Two convergence maps side by side: whether every solve gives the same result, and its time.

    python3 bench/compare_maps.py BEFORE.csv AFTER.csv [--slowest N]

BEFORE.csv and AFTER.csv are `bench/convergence.py --csv` files of the same box. For every
solve in both (by method and point) it compares the status, the outer iterations, errQ and
bounded_matching_after, as text (errQ to every digit), and prints each solve that differs;
then the N slowest solves of BEFORE with both times, their discarded sweeps, and the total
time of the solves in both. Exit status 1 where any solve differs or is in one file only.
"""

import argparse
import csv
import sys
from pathlib import Path

KEY = ("method", "wage", "brate", "eta", "match_elasticity", "elasticity", "nk", "nz")
SAME = ("status", "outer_iterations", "errQ", "bounded_matching_after")


def read(path: Path) -> dict[tuple[str, ...], dict[str, str]]:
    with path.open(newline="") as f:
        return {tuple(d.get(k, "") for k in KEY): d for d in csv.DictReader(f)}


def name(key: tuple[str, ...]) -> str:
    d = dict(zip(KEY, key))
    elas = "eta" if d["elasticity"] == "eta" else d["match_elasticity"]
    return (f"{d['method']} {d['wage']} brate {d['brate']} eta {d['eta']} elasticity {elas} "
            f"nk {d['nk']} nz {d['nz']}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("before", type=Path)
    ap.add_argument("after", type=Path)
    ap.add_argument("--slowest", type=int, default=5, help="how many of the slowest to list (5)")
    a = ap.parse_args()
    before, after = read(a.before), read(a.after)
    differ = moved_solves = 0
    for key in sorted(before.keys() | after.keys()):
        if key not in before or key not in after:
            print(f"only in {a.before if key in before else a.after}: {name(key)}")
            differ += 1
            continue
        moved = [f"{f} {before[key].get(f, '')} -> {after[key].get(f, '')}" for f in SAME
                 if before[key].get(f, "") != after[key].get(f, "")]
        if moved:
            print(f"differs: {name(key)}: {'; '.join(moved)}")
            differ += 1
            moved_solves += 1
    both = before.keys() & after.keys()
    print(f"{len(both) - moved_solves} of {len(both)} solves the same ({', '.join(SAME)})")
    slow = sorted(both, key=lambda k: -float(before[k]["wall_seconds"]))[:a.slowest]
    if slow:
        print(f"\n{'solve':<62} {'before s':>9} {'after s':>9} {'discarded before':>17} "
              f"{'after':>9}")
    for k in slow:
        print(f"{name(k):<62} {float(before[k]['wall_seconds']):9.1f} "
              f"{float(after[k]['wall_seconds']):9.1f} "
              f"{before[k].get('discarded_sweeps', ''):>17} {after[k].get('discarded_sweeps', ''):>9}")
    total_before = sum(float(before[k]["wall_seconds"]) for k in both)
    total_after = sum(float(after[k]["wall_seconds"]) for k in both)
    print(f"\nsolve time of the {len(both)} in both: {total_before:.0f} s before, "
          f"{total_after:.0f} s after")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
