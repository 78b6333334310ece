"""Whether the files of one Output folder belong to one run.

Each file may be sound on its own while the folder mixes runs (a grid or a
series copied from another run's folder, a calibration.toml of another run).
Four checks, before anything is reported:

- steady state: the ten steady-state values and stdz of the run log follow
  from the folder's calibration (calibration.toml, or the built-in one of
  solver_a's or solver_b's folder);
- grids: kgrid, urategrid and zgrid are built from the steady state that the
  run log holds (kss, uratess, stdz) and the calibration's half-widths and
  sizes;
- series: each written month follows from that month's written state by the
  written rules, as the programs' own simulation moves it;
- accuracy (a folder with accuracy.toml): its final errQ is the run log's
  and its steady-point curve spans the capital grid.

Every tolerance comes from the six printed decimals: a written value lies
within HALF_UNIT of the value the program held, and that half-unit is carried
through each formula by its slopes. A folder passes when no gap exceeds its
bound (with SLACK for the terms of second order and the arithmetic here).
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import simulate as sm
from .accuracy import ACCURACY_FILE
from .errors import InputError
from .outputfiles import SERIES_FILES
from .readers import Run

HALF_UNIT = 5e-7  # half a unit of the sixth decimal
SLACK = 1.01
# Relative rounding of the steady state computed here against the program's
# own (a few operations in double precision).
ROUNDING = 1e-13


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


def steady_state_gaps(run: Run) -> list[Gap]:
    """Gaps of the logged steady state against the one of the calibration."""
    model, log = run.model, run.logged
    want = model.steady_state
    names = list(want)
    written = np.array([log[n] for n in names])
    expected = np.array([want[n] for n in names])
    allowed = SLACK * HALF_UNIT + ROUNDING * np.abs(expected)
    worst = _worst("Logfile.txt", written, expected, allowed, "", first_line=0)
    name = names[worst.line]
    worst.line = run.logged_lines[name]
    worst.source = "%s of %s" % (name, model.source)
    return [worst]


def grid_gaps(run: Run) -> list[Gap]:
    """Gaps of the three grids against the logged steady state."""
    model, log = run.model, run.logged
    d = HALF_UNIT
    gaps = []
    hk = model.kgrid_halfwidth
    i = np.arange(run.kgrid.size)
    step = 2 * hk / (i.size - 1)
    gaps.append(_worst("kgrid.txt", run.kgrid, log["kss"] - hk + step * i,
                       np.full(i.size, SLACK * 2 * d),
                       "kss - %g + %g (i - 1) with kss = %.6f of Logfile.txt and "
                       "kgrid_halfwidth = %g, nk = %d of %s"
                       % (hk, step, log["kss"], hk, model.nk, model.source)))
    hu = model.urategrid_halfwidth
    i = np.arange(run.urategrid.size)
    step = 2 * hu / (i.size - 1)
    gaps.append(_worst("urategrid.txt", run.urategrid, log["uratess"] - hu + step * i,
                       np.full(i.size, SLACK * 2 * d),
                       "uratess - h + 2 h (i - 1) / %d, h = %.2f of the %s-wage grid of %s, "
                       "with uratess = %.6f of Logfile.txt"
                       % (i.size - 1, hu, model.wage, model.source, log["uratess"])))
    i = np.arange(run.zgrid.size) - model.iz_mid
    per = model.zstep_per_stdz
    z = np.exp(i * per * log["stdz"])
    gaps.append(_worst("zgrid.txt", run.zgrid, z, SLACK * (d + np.abs(i) * per * z * d),
                       "exp((i - %d) %g stdz) with stdz = %.6f of Logfile.txt"
                       % (model.iz_mid + 1, per, log["stdz"])))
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
    model = run.model
    n = run.series["k"].size
    first = model.first_month
    s = run.iZdata[first - 1:first - 1 + n]
    k = sm.clamp(run.series["k"], run.kgrid)
    u = sm.clamp(run.series["u"], run.urategrid)
    amatch, findexp, alpha, keep = model.amatch, model.findexp, model.alpha, model.grossreturn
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
        f = amatch * theta**findexp
        du = (np.abs(1 - f - model.srate) * d
              + amatch * findexp * theta ** (findexp - 1) * u * err["teta"])
        z, employed = values["z"], 1 - u
        rel = d / z + alpha * d / k
        k_next = np.append(sm.clamp(knext[:-1], run.kgrid), knext[-1])

    def series(key: str, expected: np.ndarray, allowed: np.ndarray, source: str,
               shift: int = 0) -> Gap:
        written = run.series[key][shift:]
        return _worst(SERIES_FILES[key], written, expected[:written.size],
                      SLACK * (d + allowed[:written.size]), source, first_line=1 + shift)

    state = "at the month's written state"
    previous = "at the previous month's written state"
    flow = "the flow equation (%g, %g, %g of %s) with teta.txt " % (
        amatch, findexp, model.srate, model.source)
    return [
        series("k", sm.clamp(knext, run.kgrid), err["KLOM"] + d, "KLOM.txt " + previous, 1),
        series("u", unext, du + d, flow + previous, 1),
        series("theta", theta, err["teta"], "teta.txt " + state),
        series("v", values["v"], err["vac"], "vac.txt " + state),
        series("c", values["c"], err["CLOM"], "CLOM.txt " + state),
        series("w", values["w"], err["wage"], "wage.txt " + state),
        series("y", values["y"], values["y"] * (rel + model.laborshare * d / employed),
               "z K^%g (1 - u)^%g " % (alpha, model.laborshare) + state),
        series("prod", values["prod"], values["prod"] * (rel + alpha * d / employed),
               "z (K / (1 - u))^%g " % alpha + state),
        series("i", k_next - keep * k, err["KLOM"] + d + keep * d,
               "KLOM.txt less %g K " % keep + state),
    ]


def accuracy_gaps(run: Run) -> list[Gap]:
    """Gaps of accuracy.toml against the run log and the capital grid."""
    acc = run.accuracy
    if acc is None:
        return []
    allowed = SLACK * HALF_UNIT
    found = [
        _worst(ACCURACY_FILE, np.array([acc.figure("residuals", "errQ")]),
               np.array([run.errQ[-1]]), np.array([allowed]),
               "the last errQ of Logfile.txt ([residuals] errQ)"),
        _worst(ACCURACY_FILE, acc.k[[0, -1]], run.kgrid[[0, -1]], np.full(2, allowed),
               "the ends of kgrid.txt ([euler_steady_point] k)"),
    ]
    for g in found:
        g.line = 0  # a TOML file: the source names the key
    return found


def gaps(run: Run) -> list[tuple[str, list[Gap]]]:
    """(check name, gaps) of every check, in the order they are made."""
    return [("steady-state check against the calibration", steady_state_gaps(run)),
            ("grid check against the run log", grid_gaps(run)),
            ("series check against the written rules", series_gaps(run)),
            ("accuracy check against the run log", accuracy_gaps(run))]


def check(run: Run) -> None:
    """Refuse a folder whose files do not belong to one run."""
    for name, found in gaps(run):
        for g in found:
            if g.beyond:
                where = "" if g.line == 0 else " line %d:" % g.line
                raise InputError(
                    "%s:%s %s failed: %.6f written, %.6f expected from %s: gap %.1e, "
                    "the six printed decimals allow %.1e (%d of %d lines beyond)"
                    % (Path(run.folder) / g.file, where, name, g.written, g.expected,
                       g.source, abs(g.written - g.expected), g.allowed, g.beyond, g.lines))


def largest_share(run: Run) -> tuple[float, Gap]:
    """The gap nearest its bound over every check: (share, Gap)."""
    found = [g for _, gs in gaps(run) for g in gs]
    worst = max(found, key=lambda g: g.share)
    return worst.share, worst
