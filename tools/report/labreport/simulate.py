"""Moving the solved economy forward with its written aggregate rules.

The month-to-month rules are those the programs themselves simulate with:
next month's aggregate capital from `KLOM`, consumption from `CLOM`,
tightness from `teta`, vacancies from `vac` and the wage from `wage`, each
interpolated bilinearly in (aggregate capital, unemployment rate) within the
section of the current productivity state; unemployment follows the flow
equation with the current tightness. Capital is clamped to `kgrid` at the
start of a month and unemployment to `urategrid` after its update.

Many paths are moved at once (arrays of shape (paths, months)).
"""

from __future__ import annotations

import numpy as np

DEFAULT_PATHS = 1000
DEFAULT_MONTHS = 120
DEFAULT_SEED = 20050301
# Path-months of one chunk of the impulse response: with 2 x 10 series of
# doubles per path-month and its draws and states, about 200 MB.
PATH_MONTHS_AT_ONCE = 1_000_000

SIM_VARIABLES = ["z", "k", "u", "theta", "v", "y", "prod", "c", "w", "i"]


def bracket(grid, x):
    """Lower index (0-based) of the grid interval holding x and the weight of
    the upper point; the last grid point belongs to the last interval."""
    j = np.searchsorted(grid, x, side="right") - 1
    j = np.clip(j, 0, grid.size - 2)
    w = (x - grid[j]) / (grid[j + 1] - grid[j])
    return j, w


def interp2(table, iz, jk, wk, ju, wu):
    """Bilinear interpolation of table[iz, :, :] for every path."""
    t00 = table[iz, jk, ju]
    t01 = table[iz, jk, ju + 1]
    t10 = table[iz, jk + 1, ju]
    t11 = table[iz, jk + 1, ju + 1]
    return ((1 - wu) * t00 + t01 * wu) * (1 - wk) + ((1 - wu) * t10 + t11 * wu) * wk


RULES = ["KLOM", "teta", "vac", "CLOM", "wage"]


def stacked_rules(run):
    """All rules side by side, [iz, iK, iu, rule], so that one interpolation
    serves them all."""
    return np.stack([run.states[name] for name in RULES], axis=-1)


def clamp(x, grid):
    return np.minimum(grid[-1], np.maximum(grid[0], x))


def month(run, rules, s, k, u):
    """One month at productivity states s (0-based) from capital k and
    unemployment u, both inside their grids: name -> value of the month, and
    next month's capital (before its clamp) and unemployment (clamped)."""
    jk, wk = bracket(run.kgrid, k)
    ju, wu = bracket(run.urategrid, u)
    knext, theta, vac, cons, wage = interp2(rules, s, jk, wk[:, None], ju, wu[:, None]).T
    model = run.model
    employed = 1 - u
    y = (run.zgrid[s] * k**model.alpha) * employed**model.laborshare
    values = {"z": run.zgrid[s], "k": k, "u": u, "theta": theta, "v": vac, "c": cons,
              "w": wage, "y": y, "prod": y / employed}
    unext = (1 - model.amatch * theta**model.findexp) * u + employed * model.srate
    return values, knext, clamp(unext, run.urategrid)


def simulate(run, iz, k0, u0):
    """Paths of the economy along productivity states iz (int, 0-based,
    shape (paths, months)) from capital k0 and unemployment u0 in the first
    month. Returns name -> array (paths, months).

    Investment is next month's capital less the kept part of this month's,
    the next month's capital taken after its clamp, except in the last month
    (as the programs write it)."""
    iz = np.atleast_2d(np.asarray(iz, dtype=int))
    n, months = iz.shape
    rules = stacked_rules(run)
    out = {name: np.empty((n, months)) for name in SIM_VARIABLES}
    k = clamp(np.full(n, float(k0)), run.kgrid)
    u = clamp(np.full(n, float(u0)), run.urategrid)
    for t in range(months):
        values, knext, u_next = month(run, rules, iz[:, t], k, u)
        for name, v in values.items():
            out[name][:, t] = v
        k_next = clamp(knext, run.kgrid) if t + 1 < months else knext
        out["i"][:, t] = k_next - run.model.grossreturn * k
        k, u = k_next, u_next
    return out


def cumulative(trZ):
    """Row-wise cumulative transition probabilities, each row ending at 1."""
    c = np.cumsum(trZ, axis=1)
    c[:, -1] = 1.0
    return c


def draw_states(trZ, first, draws):
    """Productivity paths starting in states `first` (shape (paths,)), one
    uniform draw per later month (shape (paths, months - 1)): the next state
    is the first whose cumulative probability reaches the draw."""
    ctr = cumulative(trZ)
    n, later = draws.shape
    iz = np.empty((n, later + 1), dtype=int)
    iz[:, 0] = first
    for t in range(later):
        iz[:, t + 1] = np.argmax(ctr[iz[:, t]] >= draws[:, t, None], axis=1)
    return iz


class ImpulseResponse:
    """Average paths with and without a one-state productivity rise.

    Month 0: every path is at the steady state (kss, uratess of the run log,
    the middle points of odd-sized grids) in the middle productivity state. Month 1: the shocked
    paths move one state up, the baseline paths stay in the middle state.
    From month 2 on both draw their states from trZ with the same uniform
    numbers (common random numbers, fixed seed)."""

    def __init__(self, run, paths=DEFAULT_PATHS, months=DEFAULT_MONTHS, seed=DEFAULT_SEED):
        if paths < 1 or months < 2:
            raise ValueError("the impulse response needs at least 1 path and 2 months")
        self.paths, self.months, self.seed = paths, months, seed
        rng = np.random.default_rng(seed)
        model = run.model
        mid, nz = model.iz_mid, model.nz
        self.month = np.arange(months + 1)
        base = {k: np.zeros(months + 1) for k in SIM_VARIABLES}
        shock = {k: np.zeros(months + 1) for k in SIM_VARIABLES}
        # Paths are simulated in chunks so that memory does not grow with
        # their number; the draws come from the generator in the same order
        # as in one piece.
        chunk = max(1, PATH_MONTHS_AT_ONCE // (months + 1))
        for first in range(0, paths, chunk):
            n = min(chunk, paths - first)
            draws = rng.random((n, months - 1))
            iz = np.empty((2 * n, months + 1), dtype=int)
            iz[:, 0] = mid
            iz[:n, 1:] = draw_states(run.trZ, np.full(n, mid), draws)
            iz[n:, 1:] = draw_states(run.trZ, np.full(n, min(mid + 1, nz - 1)), draws)
            sim = simulate(run, iz, run.logged["kss"], run.logged["uratess"])
            for k, v in sim.items():
                base[k] += v[:n].sum(axis=0)
                shock[k] += v[n:].sum(axis=0)
        self.base = {k: v / paths for k, v in base.items()}
        self.shock = {k: v / paths for k, v in shock.items()}

    def pct(self, key):
        """Percent difference of the shocked from the baseline average path."""
        return 100.0 * (self.shock[key] / self.base[key] - 1.0)


def resimulation_gap(run):
    """Largest relative gap between the written series and the series that
    the written rules give along the program's own productivity path."""
    model = run.model
    first, periods = model.first_month, model.periods
    # The programs start from the steady state, (kss, uratess) of the run log.
    sim = simulate(run, run.iZdata[None, :periods], run.logged["kss"], run.logged["uratess"])
    gaps = {}
    for key in ("k", "u", "theta", "v", "y", "c", "w"):
        mine = sim[key][0, first - 1:periods]
        theirs = run.series[key]
        gaps[key] = float(np.max(np.abs(mine - theirs) / np.maximum(np.abs(theirs), 1e-12)))
    return gaps
