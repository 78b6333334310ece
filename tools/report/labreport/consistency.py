"""Whether the files of one Output folder belong to one run.

Each file may be sound on its own while the folder mixes runs (a grid or a
series copied from another run's folder). Two checks, before anything is
reported:

- grids: kgrid, urategrid and zgrid are built from the steady state that the
  run log holds (kss, uratess, stdz) and, for urategrid, the half-width of
  the folder's wage rule (told by wage.txt);
- series: each written month follows from that month's written state by the
  written rules, as the programs' own simulation moves it.

Every tolerance comes from the six printed decimals: a written value lies
within HALF_UNIT of the value the program held, and that half-unit is carried
through each formula by its slopes. A folder passes when no gap exceeds its
bound (with SLACK for the terms of second order and the arithmetic here).
"""

import os
from dataclasses import dataclass

import numpy as np

from . import simulate as sm
from .readers import FIRST_MONTH, SERIES_FILES, InputError, Run

HALF_UNIT = 5e-7  # half a unit of the sixth decimal
SLACK = 1.01

# The unemployment grid's half-width (0.07 and 0.03 in single precision) by the
# program that the folder's wage.txt tells.
HALF_WIDTH = {"solver_a": 0.07000000029802322, "solver_b": 0.029999999329447746}
WAGE_RULE = {"solver_a": "rigid", "solver_b": "bargained"}
K_HALF_SPAN = 50.0
K_STEP = 10.0


@dataclass
class Gap:
    """The worst line of one check: its gap and the gap the decimals allow."""

    file: str
    line: int
    written: float
    expected: float
    allowed: float
    source: str  # where the expected value comes from
    beyond: int  # lines whose gap exceeds what they allow
    lines: int  # lines checked

    @property
    def share(self) -> float:
        """Gap as a share of the allowed gap (at most 1 in a consistent folder)."""
        gap = abs(self.written - self.expected)
        return gap / self.allowed if np.isfinite(gap) else np.inf


def _worst(file: str, written: np.ndarray, expected: np.ndarray, allowed: np.ndarray,
           source: str, first_line: int = 1) -> Gap:
    """The Gap of the first line beyond its bound, or of the line nearest its
    bound when every line is within."""
    with np.errstate(invalid="ignore"):
        share = np.abs(written - expected) / allowed
    share = np.where(np.isfinite(share), share, np.inf)
    beyond = share > 1
    n = int(np.argmax(beyond)) if beyond.any() else int(np.argmax(share))
    return Gap(file, first_line + n, float(written[n]), float(expected[n]), float(allowed[n]),
               source, int(beyond.sum()), int(written.size))


def grid_gaps(run: Run) -> list[Gap]:
    """Gaps of the three grids against the logged steady state."""
    log = run.logged
    d = HALF_UNIT
    half = HALF_WIDTH.get(run.program)
    gaps = []
    i = np.arange(run.kgrid.size)
    gaps.append(_worst("kgrid.txt", run.kgrid, log["kss"] - K_HALF_SPAN + K_STEP * i,
                       np.full(i.size, SLACK * 2 * d),
                       "kss - 50 + 10 (i - 1) with kss = %.6f of Logfile.txt" % log["kss"]))
    if half is not None:
        i = np.arange(run.urategrid.size)
        step = 2 * half / (i.size - 1)
        gaps.append(_worst("urategrid.txt", run.urategrid, log["uratess"] - half + step * i,
                           np.full(i.size, SLACK * 2 * d),
                           "uratess - h + h/2 (i - 1), h = %.2f of %s's %s-wage grid (told by "
                           "wage.txt), with uratess = %.6f of Logfile.txt"
                           % (half, run.program, WAGE_RULE[run.program], log["uratess"])))
    i = np.arange(run.zgrid.size) - run.zgrid.size // 2
    z = np.exp(i * log["stdz"])
    gaps.append(_worst("zgrid.txt", run.zgrid, z, SLACK * (d + np.abs(i) * z * d),
                       "exp((i - 4) stdz) with stdz = %.6f of Logfile.txt" % log["stdz"]))
    return gaps


def _slopes(table: np.ndarray, grid: np.ndarray, axis: int) -> np.ndarray:
    """Steepest slope of each state's section along one grid: a bound of the
    interpolant's partial derivative anywhere in that section."""
    shape = [1, 1, 1]
    shape[axis] = grid.size - 1
    step = np.diff(grid).reshape(shape)
    return (np.abs(np.diff(table, axis=axis)) / step).max(axis=(1, 2))


def series_gaps(run: Run) -> list[Gap]:
    """Gaps of the nine series against the written rules, month by month from
    each month's written state (Kdata.txt, Udata.txt, iZdata.txt)."""
    d = HALF_UNIT
    n = run.series["k"].size
    s = run.iZdata[FIRST_MONTH - 1:FIRST_MONTH - 1 + n]
    k = sm.clamp(run.series["k"], run.kgrid)
    u = sm.clamp(run.series["u"], run.urategrid)
    with np.errstate(all="ignore"):
        values, knext, unext = sm.month(run, sm.stacked_rules(run), s, k, u)
        # A rule's value is off by the half-unit of its table entries and by
        # its slopes times the state's error: the written state's half-unit
        # and the grid's (moving a grid point moves the interpolant by no
        # more than the slope times the shift).
        err = {name: d + 2 * d * (_slopes(run.states[name], run.kgrid, 1)[s]
                                  + _slopes(run.states[name], run.urategrid, 2)[s])
               for name in sm.RULES}
        theta = values["theta"]
        f = sm.AMATCH * theta**sm.MATCH_EXP
        du = (np.abs(1 - f - sm.SRATE) * d
              + sm.AMATCH * sm.MATCH_EXP * theta ** (sm.MATCH_EXP - 1) * u * err["teta"])
        z, employed = values["z"], 1 - u
        rel = d / z + sm.ALPHA * d / k
        k_next = np.append(sm.clamp(knext[:-1], run.kgrid), knext[-1])

    def series(key, expected, allowed, source, shift=0):
        written = run.series[key][shift:]
        return _worst(SERIES_FILES[key], written, expected[:written.size],
                      SLACK * (d + allowed[:written.size]), source, first_line=1 + shift)

    state = "at the month's written state"
    previous = "at the previous month's written state"
    return [
        series("k", sm.clamp(knext, run.kgrid), err["KLOM"] + d, "KLOM.txt " + previous, 1),
        series("u", unext, du + d, "the flow equation with teta.txt " + previous, 1),
        series("theta", theta, err["teta"], "teta.txt " + state),
        series("v", values["v"], err["vac"], "vac.txt " + state),
        series("c", values["c"], err["CLOM"], "CLOM.txt " + state),
        series("w", values["w"], err["wage"], "wage.txt " + state),
        series("y", values["y"], values["y"] * (rel + (1 - sm.ALPHA) * d / employed),
               "z K^0.4 (1 - u)^0.6 " + state),
        series("prod", values["prod"], values["prod"] * (rel + sm.ALPHA * d / employed),
               "z (K / (1 - u))^0.4 " + state),
        series("i", k_next - sm.KEEP * k, err["KLOM"] + d + sm.KEEP * d,
               "KLOM.txt less 0.996 K " + state),
    ]


def gaps(run: Run) -> list[tuple[str, list[Gap]]]:
    """(check name, gaps) of both checks, grids first."""
    return [("grid check against the run log", grid_gaps(run)),
            ("series check against the written rules", series_gaps(run))]


def check(run: Run) -> None:
    """Refuse a folder whose files do not belong to one run."""
    for name, found in gaps(run):
        for g in found:
            if g.beyond:
                raise InputError(
                    "%s: line %d: %s failed: %.6f written, %.6f expected from %s: gap %.1e, "
                    "the six printed decimals allow %.1e (%d of %d lines beyond)"
                    % (os.path.join(run.folder, g.file), g.line, name, g.written, g.expected,
                       g.source, abs(g.written - g.expected), g.allowed, g.beyond, g.lines))


def largest_share(run: Run) -> tuple[float, Gap]:
    """The gap nearest its bound over both checks: (share, Gap)."""
    found = [g for _, gs in gaps(run) for g in gs]
    worst = max(found, key=lambda g: g.share)
    return worst.share, worst

