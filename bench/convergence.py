#!/usr/bin/python3
"""Convergence map of a box of calibrations, plain iteration against the safeguards.

    python3 bench/convergence.py [--lsm PATH] [--jobs N] [--timeout S] [--quick] [--csv FILE]
                                 [--brates B,..] [--etas E,..] [--no-sizes | --sizes-only]
                                 [--wages W,..] [--methods M,..] [--keep-failed DIR [--keep-all]]

Solves every point of the box twice, with `--set method=plain` and with
`--set method=auto`, each a single-thread `lsm solve` in a fresh temporary
folder, N at once. The box: both wage rules; brate by eta; the elasticity of
job filling left equal to eta or fixed at 0.5; nk 11 / nz 7 throughout, and
the grid sizes nk 5, 21 and nz 3, 15 at a few (brate, eta) points.

Prints, per method, one map per (wage rule, elasticity, grid size): rows
brate, columns eta, one letter per solve (see LEGEND), the share converged
per map and overall, the slowest converged solve, and a summary line per
method. --csv writes one row per solve; with --resume, the solves already in
that file are kept and not run again (a long box can be stopped and resumed).
--keep-failed DIR copies the run files and standard error (its status lines
give the path of errQ) of each solve that did not converge, --keep-all of
every solve, into DIR/<method>-<wage>-b<brate>-e<eta>-m<elasticity>-nk<nk>-nz<nz>/.
Beside the loop counts a row holds the outer loop's stall safeguard and the
iteration it began at (run.toml's stall_safeguard, stall_safeguard_from), the
longest stretch of damped iterations without errQ halving (from the status
lines of the solve that gave the result: the mixing begins where it reaches
100), the sweeps discarded with steps taken back or a solve given up, the
tightness solves ended early as running away, and what sent the rigid wage's
bounded solve along the path of the matching elasticity (continuation_trigger
"cap" or "stall", empty for no path; continuation_after its outer iterations
by then).
"""

import argparse
import csv
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib
from concurrent.futures import ProcessPoolExecutor, as_completed
from pathlib import Path
from typing import NamedTuple, Optional

ROOT = Path(__file__).resolve().parents[1]
METHODS = ("plain", "auto")
WAGES = ("rigid", "bargained")
BRATES = (0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.93, 0.955, 0.97)
ETAS = (0.05, 0.1, 0.2, 0.3, 0.5, 0.72, 0.9)
ELASTICITIES: tuple[Optional[float], ...] = (None, 0.5)  # None: the key left out (= eta)
SIZES = ((5, 7), (21, 7), (11, 3), (11, 15))  # beside nk 11 / nz 7, at SIZE_POINTS
SIZE_POINTS = ((0.5, 0.1), (0.5, 0.72), (0.9, 0.1), (0.9, 0.72), (0.97, 0.3))
CODES = {0: ".", 4: "C", 3: "N", 2: "R"}
LEGEND = (". converged   C capped (exit 4)   N not finite (exit 3)   T timeout   "
          "R refused (exit 2)   E other failure   ? not solved")
FIELDS = ("method", "wage", "brate", "eta", "match_elasticity", "nk", "nz", "status",
          "outer_iterations", "errQ", "tightness_sweeps", "household_sweeps", "wall_seconds",
          "household_safeguarded", "bounded_matching_after", "stall_safeguard",
          "stall_safeguard_from", "longest_no_halving", "discarded_sweeps", "runaway_solves",
          "continuation_trigger", "continuation_after")
# The damped prices' errQ not halved in this many iterations: the mixing begins.
MIXING_WINDOW = 100
STATUS = re.compile(r"^\S+: outer iteration (\d+)  errQ (\S+)  ")
RESTART = re.compile(r"^\S+: outer iteration \d+: .* again from the start")
PATH_START = re.compile(r"^\S+: outer iteration \d+: the bounded solve .* again along a path")
PATH_SOLVE = re.compile(r"^\S+: the path at match_elasticity ")


class Point(NamedTuple):
    wage: str
    brate: float
    eta: float
    elasticity: Optional[float]
    nk: int
    nz: int


class Result(NamedTuple):
    method: str
    point: Point
    status: str
    outer: str = ""
    errQ: str = ""
    teta_sweeps: str = ""
    household_sweeps: str = ""
    seconds: float = 0.0
    household_safeguarded: str = ""  # household solves with damped laws of motion
    bounded_after: str = ""  # outer iterations given up for matching bounded
    stall_safeguard: str = ""  # the outer loop's, and the iteration it began at (0: never)
    stall_from: str = ""
    no_halving: str = ""  # the longest stretch of damped iterations without errQ halving
    discarded: str = ""  # sweeps of solves under steps taken back or a solve given up
    runaway: str = ""  # tightness solves ended early, running away
    trigger: str = ""  # what sent the bounded solve along the elasticity path ("" for none)
    trigger_after: str = ""  # the bounded solve's outer iterations by then


def box(quick: bool, brates: tuple[float, ...] = BRATES, etas: tuple[float, ...] = ETAS,
        sizes: bool = True, wages: tuple[str, ...] = WAGES, default_size: bool = True
        ) -> list[Point]:
    if quick:
        return [Point(w, b, e, None, 5, 7) for w in wages for b in (0.4, 0.6) for e in (0.2, 0.5)]
    points = [Point(w, b, e, m, 11, 7) for w in wages for m in ELASTICITIES
              for b in brates for e in etas] if default_size else []
    if sizes:
        points += [Point(w, b, e, m, nk, nz) for w in wages for m in ELASTICITIES
                   for nk, nz in SIZES for b, e in SIZE_POINTS]
    return points


def longest_no_halving(status: str, damped_from: int, mixed_from: int,
                       path_reached: bool = False) -> Optional[int]:
    """The longest stretch of iterations without errQ halving, as the outer loop counts it
    for its mixing: over the iterations after damped_from (0: none, no stretch) and up to
    mixed_from (0: to the end), in the status lines of the solve that gave the result: after
    the last restart line, and before the path of the elasticity begins unless the path
    reached the calibration's elasticity (then its last solve's lines)."""
    if damped_from <= 0:
        return None
    errq: dict[int, float] = {}
    before_path: Optional[dict[int, float]] = None
    last_on_path: dict[int, float] = {}
    for line in status.splitlines():
        if RESTART.match(line):
            errq = {}
        elif PATH_START.match(line):
            before_path, errq = errq, {}
        elif PATH_SOLVE.match(line):
            last_on_path, errq = errq, {}
        elif m := STATUS.match(line):
            errq[int(m.group(1))] = float(m.group(2))
    if before_path is not None:
        errq = last_on_path if path_reached else before_path
    mark, mark_value, longest = 0, float("inf"), 0
    for n in sorted(i for i in errq if i > damped_from and (mixed_from <= 0 or i <= mixed_from)):
        if errq[n] < 0.5 * mark_value:
            mark, mark_value = n, errq[n]
        longest = max(longest, n - mark)
    return longest


def values(text: str) -> tuple[float, ...]:
    return tuple(float(v) for v in text.split(","))


def names_of(text: str, known: tuple[str, ...], what: str) -> tuple[str, ...]:
    names = tuple(text.split(","))
    if any(n not in known for n in names):
        raise argparse.ArgumentTypeError(f"{what} are {' and '.join(known)}, not {text!r}")
    return names


def wage_names(text: str) -> tuple[str, ...]:
    return names_of(text, WAGES, "wage rules")


def method_names(text: str) -> tuple[str, ...]:
    return names_of(text, METHODS, "methods")


def keep_failed(keep: Optional[Path], tmp: Path, method: str, p: Point) -> None:
    """Copies a solve's run.toml, calibration.toml, accuracy.toml, teta.txt and standard error
    into KEEP/<point>/."""
    if keep is None:
        return
    elas = "eta" if p.elasticity is None else p.elasticity
    dest = keep / f"{method}-{p.wage}-b{p.brate}-e{p.eta}-m{elas}-nk{p.nk}-nz{p.nz}"
    dest.mkdir(parents=True, exist_ok=True)
    files = ("run.toml", "calibration.toml", "accuracy.toml", "teta.txt")
    for src in [tmp / "out" / f for f in files] + [tmp / "stderr.txt"]:
        if src.is_file():
            shutil.copy2(src, dest / src.name)


def solve(lsm: str, method: str, p: Point, timeout: float,
          keep: Optional[Path] = None, keep_all: bool = False) -> Result:
    """One single-thread solve in a folder of its own; its letter and loop counts."""
    sets = {"method": method, "brate": p.brate, "eta": p.eta, "nk": p.nk, "nz": p.nz}
    if p.elasticity is not None:
        sets["match_elasticity"] = p.elasticity
    with tempfile.TemporaryDirectory(prefix="lsm-conv-") as tmpname:
        tmp = Path(tmpname)
        cmd = [lsm, "solve", "--wage", p.wage, "--out", str(tmp / "out"), "--threads", "1"]
        cmd += [a for k, v in sets.items() for a in ("--set", f"{k}={v}")]
        start = time.monotonic()
        with (tmp / "stderr.txt").open("w") as err:
            try:
                rc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=err,
                                    env=dict(os.environ, OMP_NUM_THREADS="1"), cwd=tmp,
                                    timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                keep_failed(keep, tmp, method, p)
                return Result(method, p, "T", seconds=timeout)
        wall = time.monotonic() - start
        if rc != 0 or keep_all:
            keep_failed(keep, tmp, method, p)
        try:
            run = tomllib.loads((tmp / "out" / "run.toml").read_text())
        except (OSError, tomllib.TOMLDecodeError):
            return Result(method, p, "E" if rc == 0 else CODES.get(rc, "E"), seconds=wall)
        status = (tmp / "stderr.txt").read_text(errors="replace")
    code = CODES.get(rc, "E")
    if code == "." and not run.get("converged", True):
        code = "C"  # a build that reports a capped run with status 0
    def loop(table: str, key: str) -> str:
        return str(run.get(table, {}).get(key, ""))
    outer = run.get("outer", {})
    stretch = longest_no_halving(status, int(outer.get("safeguard_from", 0)),
                                 int(outer.get("stall_safeguard_from", 0)),
                                 bool(outer.get("continuation_reached", False)))
    return Result(method, p, code, loop("outer", "iterations"), str(run.get("errQ", "")),
                  loop("tightness", "sweeps"), loop("household", "sweeps"),
                  float(run.get("wall_seconds", wall)), loop("household", "safeguarded_solves"),
                  loop("outer", "bounded_matching_after"), loop("outer", "stall_safeguard"),
                  loop("outer", "stall_safeguard_from"), "" if stretch is None else str(stretch),
                  loop("outer", "discarded_sweeps"), loop("tightness", "runaway_solves"),
                  loop("outer", "continuation_trigger"), loop("outer", "continuation_after"))


def row(r: Result) -> list:
    p = r.point
    elas = p.eta if p.elasticity is None else p.elasticity
    return [r.method, p.wage, p.brate, p.eta, elas, p.nk, p.nz, r.status, r.outer, r.errQ,
            r.teta_sweeps, r.household_sweeps, f"{r.seconds:.3f}", r.household_safeguarded,
            r.bounded_after, r.stall_safeguard, r.stall_from, r.no_halving, r.discarded,
            r.runaway, r.trigger, r.trigger_after]


def read_csv(path: Path) -> dict[tuple[str, Point], Result]:
    """The solves of an earlier --csv file, by (method, point)."""
    done = {}
    with path.open(newline="") as f:
        for d in csv.DictReader(f):
            eta, elas = float(d["eta"]), float(d["match_elasticity"])
            p = Point(d["wage"], float(d["brate"]), eta, None if d["elasticity"] == "eta" else elas,
                      int(d["nk"]), int(d["nz"]))
            done[(d["method"], p)] = Result(d["method"], p, d["status"], d["outer_iterations"],
                                            d["errQ"], d["tightness_sweeps"],
                                            d["household_sweeps"], float(d["wall_seconds"]),
                                            d.get("household_safeguarded", ""),
                                            d.get("bounded_matching_after", ""),
                                            d.get("stall_safeguard", ""),
                                            d.get("stall_safeguard_from", ""),
                                            d.get("longest_no_halving", ""),
                                            d.get("discarded_sweeps", ""),
                                            d.get("runaway_solves", ""),
                                            d.get("continuation_trigger", ""),
                                            d.get("continuation_after", ""))
    return done


def describe(p: Point) -> str:
    elas = "eta" if p.elasticity is None else p.elasticity
    return (f"wage {p.wage}, brate {p.brate}, eta {p.eta}, match_elasticity {elas}, "
            f"nk {p.nk}, nz {p.nz}")


def share(rs: list[Result]) -> str:
    solved = [r for r in rs if r.status != "?"]
    ok = sum(r.status == "." for r in solved)
    text = f"{ok}/{len(solved)} converged ({100 * ok / max(1, len(solved)):.1f} %)"
    return text + (f", {len(rs) - len(solved)} not solved" if len(solved) < len(rs) else "")


def print_method(method: str, results: list[Result]) -> str:
    """Prints the method's maps; returns its summary line."""
    print(f"\n=== method = {method} ===\n{LEGEND}")
    groups: dict[tuple, list[Result]] = {}
    for r in results:
        p = r.point
        groups.setdefault((WAGES.index(p.wage), p.elasticity is not None, p.nk != 11 or p.nz != 7,
                           p.nk, p.nz), []).append(r)
    for key in sorted(groups):
        rs = groups[key]
        p0 = rs[0].point
        cell = {(r.point.brate, r.point.eta): r.status for r in rs}
        brates = sorted({b for b, _ in cell})
        etas = sorted({e for _, e in cell})
        elas = "eta" if p0.elasticity is None else f"{p0.elasticity}"
        print(f"\nwage {p0.wage}, match_elasticity = {elas}, nk {p0.nk} nz {p0.nz}: {share(rs)}")
        print("brate \\ eta " + "".join(f"{e:>6}" for e in etas))
        for b in brates:
            print(f"{b:<11} " + "".join(f"{cell.get((b, e), ' '):>6}" for e in etas))
    ok = [r for r in results if r.status == "."]
    counts = "  ".join(f"{c} {sum(r.status == c for r in results)}" for c in "CNTRE?")
    print(f"\n{method}: {share(results)}")
    if ok:
        slow = max(ok, key=lambda r: r.seconds)
        print(f"slowest converged: {slow.seconds:.1f} s, {describe(slow.point)}")
    unmixed = [r for r in ok if r.no_halving and r.stall_from in ("", "0")]
    if unmixed:
        most = max(unmixed, key=lambda r: int(r.no_halving))
        print(f"longest damped stretch without errQ halving, converged without mixing: "
              f"{most.no_halving} of {MIXING_WINDOW} iterations, {describe(most.point)}")
    total = sum(r.seconds for r in results)
    return f"{method:<6} {share(results)}   {counts}   solve time {total:.0f} s"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lsm", type=Path, default=ROOT / "build" / "apps" / "lsm" / "lsm")
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--timeout", type=float, help="seconds per solve (600; 60 with --quick)")
    ap.add_argument("--quick", action="store_true", help="a small box for a smoke run")
    ap.add_argument("--csv", type=Path, help="one row per solve")
    ap.add_argument("--brates", type=values, default=BRATES, help="brate values, as 0.3,0.5")
    ap.add_argument("--etas", type=values, default=ETAS, help="eta values, as 0.05,0.5")
    sizes = ap.add_mutually_exclusive_group()
    sizes.add_argument("--no-sizes", action="store_true", help="only the default grid size")
    sizes.add_argument("--sizes-only", action="store_true",
                       help="only the other grid sizes (SIZES at SIZE_POINTS)")
    ap.add_argument("--methods", type=method_names, default=METHODS,
                    help="methods, as auto or plain,auto")
    ap.add_argument("--wages", type=wage_names, default=WAGES,
                    help="wage rules, as rigid or rigid,bargained")
    ap.add_argument("--resume", action="store_true", help="keep the solves already in --csv")
    ap.add_argument("--keep-failed", type=Path, metavar="DIR",
                    help="copy run.toml, calibration.toml, accuracy.toml, teta.txt and standard "
                         "error of every solve that did not converge into DIR/<point>/")
    ap.add_argument("--keep-all", action="store_true",
                    help="with --keep-failed: keep the files of every solve")
    ap.add_argument("--replot", action="store_true",
                    help="solve nothing: the maps of the solves in --csv ('?' where none)")
    a = ap.parse_args()
    if not a.replot and not os.access(a.lsm, os.X_OK):
        sys.exit(f"convergence: {a.lsm}: no such executable (build lsm or give --lsm)")
    if a.keep_all and not a.keep_failed:
        sys.exit("convergence: --keep-all needs --keep-failed")
    if (a.resume or a.replot) and not a.csv:
        sys.exit("convergence: --resume and --replot need --csv")
    a.timeout = a.timeout or (60.0 if a.quick else 600.0)
    points = box(a.quick, a.brates, a.etas, not a.no_sizes, a.wages, not a.sizes_only)
    wanted = [(m, p) for m in a.methods for p in points]
    done = read_csv(a.csv) if (a.resume or a.replot) and a.csv.exists() else {}
    # Both methods of a point together, the points in a fixed shuffled order: a run stopped
    # early leaves whole cells of both maps, spread over the box.
    random.Random(1).shuffle(points)
    todo = [] if a.replot else [(m, p) for p in points for m in a.methods if (m, p) not in done]
    with tempfile.TemporaryDirectory(prefix="lsm-conv-bin-") as bindir:
        lsm = str(Path(bindir) / "lsm")
        if todo:  # the same program throughout, even if the build changes meanwhile
            shutil.copy2(a.lsm, lsm)
        out = a.csv.open("a" if done else "w", newline="") if a.csv and todo else None
        writer = csv.writer(out) if out else None
        if writer and not done:
            writer.writerow([*FIELDS, "elasticity"])
        if todo:
            print(f"lsm: {a.lsm}  ({len(todo)} to solve, {a.jobs} at once, "
                  f"timeout {a.timeout:g} s)", file=sys.stderr)
        start = time.monotonic()
        with ProcessPoolExecutor(max_workers=a.jobs) as pool:
            futures = [pool.submit(solve, lsm, m, p, a.timeout, a.keep_failed, a.keep_all) for m, p in todo]
            for n, f in enumerate(as_completed(futures), 1):
                r = f.result()
                done[(r.method, r.point)] = r
                if writer and out:
                    writer.writerow([*row(r), "eta" if r.point.elasticity is None else "fixed"])
                    out.flush()
                if n % max(1, len(todo) // 20) == 0 or n == len(todo):
                    print(f"  {n}/{len(todo)} solves, {time.monotonic() - start:.0f} s",
                          file=sys.stderr)
        if out:
            out.close()
    print(f"solves of {a.csv}" if a.replot else f"lsm: {a.lsm}")
    missing = Result("", Point("", 0, 0, None, 0, 0), "?")
    summary = [print_method(m, [done.get((mm, p), missing._replace(method=m, point=p))
                                for mm, p in wanted if mm == m]) for m in a.methods]
    print("\nsummary")
    print("\n".join(summary))


if __name__ == "__main__":
    main()
