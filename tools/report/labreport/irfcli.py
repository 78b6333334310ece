"""`lsm-report irf DIR --out FOLDER ...`: generalized impulse responses of one
solved run as CSV tables (girf_monthly.csv, girf_quarterly.csv,
girf_starts.csv)."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from . import calibration
from . import consistency
from . import girf as gf
from .atomic import write_file
from .errors import InputError
from .options import Parser, say
from .options import bounded as bounded_by
from .readers import load_run

# Ranges of the numeric options: the paths are moved all at once, in arrays
# of up to about 2 kB per pair of paths (400 MB at the most paths).
LIMITS = {"paths": (1, 200_000), "months": (1, 2000), "seed": (0, 2**32 - 1),
          "shock": (-30, 30)}
bounded = bounded_by(LIMITS)
DEFAULT_SHOCKS = (1, -1)
FILES = ("girf_monthly.csv", "girf_quarterly.csv", "girf_starts.csv")


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = Parser(
        prog="lsm-report irf",
        description="Generalized impulse responses of one solved run: from each starting "
        "aggregate state, the mean difference between paths whose productivity moves SHOCK "
        "states in month 1 and paths whose productivity stays, both drawing their later "
        "states from trZ with the same random numbers; for u, v, v/u, output, consumption, "
        "investment, wage and capital (and productivity), monthly and quarterly, with Monte "
        "Carlo standard errors and bands. Writes girf_monthly.csv, girf_quarterly.csv and "
        "girf_starts.csv into FOLDER.")
    p.add_argument("folder", metavar="OUTPUT_DIR",
                   help="Output folder of a run (solver_a, solver_b or lsm solve)")
    p.add_argument("--out", required=True, metavar="FOLDER",
                   help="folder to write the tables into (created if missing; files of the same "
                   "names are replaced)")
    p.add_argument("--start", action="append", metavar="START",
                   help="starting state: steady, recession, boom, or IZ,K,U (productivity "
                   "state 1..nz as in iZdata.txt, aggregate capital and unemployment rate "
                   "within their grids); repeat for more (default: steady, recession, boom)")
    p.add_argument("--shock", action="append", type=bounded("shock"), metavar="N",
                   help="move of productivity in month 1, in states of the chain (signed, "
                   "%d to %d; 0 gives a response of zero); repeat for more (default: +1 "
                   "and -1)" % LIMITS["shock"])
    p.add_argument("--paths", type=bounded("paths"), default=gf.DEFAULT_PATHS,
                   help="pairs of simulated paths, %d to %d (default %%(default)s)"
                   % LIMITS["paths"])
    p.add_argument("--months", type=bounded("months"), default=gf.DEFAULT_MONTHS,
                   help="months after month 0, %d to %d (default %%(default)s)"
                   % LIMITS["months"])
    p.add_argument("--seed", type=bounded("seed"), default=gf.DEFAULT_SEED,
                   help="seed of the random numbers, %d to %d (default %%(default)s); every "
                   "start and shock uses the same numbers" % LIMITS["seed"])
    p.add_argument("--level", type=_level, default=gf.DEFAULT_LEVEL,
                   help="two-sided level of the bands, above 0 and below 1 (default "
                   "%(default)s)")
    p.add_argument("--lsm", metavar="PATH",
                   help="the lsm program whose calibration data the report uses (default: "
                   "$LSM, else lsm on the PATH, else this project's build tree)")
    args = p.parse_args(argv)
    args.start = args.start or list(gf.NAMED_STARTS)
    args.shock = args.shock or list(DEFAULT_SHOCKS)
    args.error = p.error
    return args


def _level(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        v = None
    if v is None or not 0 < v < 1:
        raise argparse.ArgumentTypeError("%r is not a number above 0 and below 1" % text)
    return v


def headline(g: gf.Girf) -> str:
    """One console line of a response: v/u in month 1 and quarter 1, in percent
    of the unshocked mean, with standard errors."""
    m, q = g.monthly, g.quarterly
    text = "report: irf %s %+d: v/u %+.2f %% (se %.2f) in month 1" % (
        g.start.name, g.shock, m.pct["theta"][1], m.pct_se["theta"][1])
    if q.period.size > 1:
        text += ", %+.2f %% (se %.2f) in quarter 1" % (q.pct["theta"][1], q.pct_se["theta"][1])
    return text


def main(argv: list[str]) -> int:
    """The irf subcommand: its exit status (0, 1 a bad input or a file that
    cannot be written, 2 an option or a start or shock that the run does not
    allow)."""
    args = parse_args(argv)
    calibration.use_lsm(args.lsm)
    try:
        run = load_run(args.folder)
        consistency.check(run)
        try:
            starts = [gf.parse_start(run, text) for text in args.start]
            responses = [gf.girf(run, s, n, args.paths, args.months, args.seed)
                         for s in starts for n in args.shock]
        except ValueError as e:
            args.error(str(e))
        out = Path(args.out)
        if out.resolve() == Path(args.folder).resolve():
            raise InputError("%s: the tables' folder must not be the Output folder" % args.out)
        if out.exists() and not out.is_dir():
            raise InputError("%s: exists and is not a folder" % args.out)
        try:
            out.mkdir(parents=True, exist_ok=True)
        except OSError as e:
            raise InputError("%s: cannot create the folder: %s" % (args.out, e.strerror))
        texts = (gf.responses_csv(responses, False, args.level),
                 gf.responses_csv(responses, True, args.level),
                 gf.starts_csv(responses, args.level))
        for name, text in zip(FILES, texts):
            write_file(out / name, text.encode("utf-8"))
    except (InputError, calibration.CalibrationError) as e:
        print_error(str(e))
        return 1
    except OSError as e:
        print_error("cannot write %s: %s" % (e.filename or args.out, e.strerror))
        return 1
    for name in FILES:
        say("report: wrote %s" % (out / name))
    for g in responses:
        say(headline(g))
    return 0


def print_error(text: str) -> None:
    print("report: error: %s" % text, file=sys.stderr)
