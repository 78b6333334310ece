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

import numpy as np

from .readers import FIRST_MONTH, IK_SS, IU_SS, IZ_MID

AMATCH = 0.44999998807907104  # matching efficiency (0.45 in single precision)
MATCH_EXP = 0.2799999713897705  # 1 - eta, eta = 0.72 in single precision
SRATE = 0.034  # separation rate
ALPHA = 0.4  # capital share
KEEP = 0.996  # 1 - depreciation

DEFAULT_PATHS = 1000
DEFAULT_MONTHS = 120
DEFAULT_SEED = 20050301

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


_RULES = ["KLOM", "teta", "vac", "CLOM", "wage"]


def simulate(run, iz, k0, u0):
    """Paths of the economy along productivity states iz (int, 0-based,
    shape (paths, months)) from capital k0 and unemployment u0 in the first
    month. Returns name -> array (paths, months)."""
    iz = np.atleast_2d(np.asarray(iz, dtype=int))
    n, months = iz.shape
    kg, ug = run.kgrid, run.urategrid
    # All rules side by side, so that one interpolation serves them all.
    rules = np.stack([run.states[name] for name in _RULES], axis=-1)
    out = {name: np.empty((n, months)) for name in SIM_VARIABLES}
    k = np.full(n, float(k0))
    u = np.full(n, float(u0))
    for t in range(months):
        k = np.minimum(kg[-1], np.maximum(kg[0], k))
        u = np.minimum(ug[-1], np.maximum(ug[0], u))
        s = iz[:, t]
        jk, wk = bracket(kg, k)
        ju, wu = bracket(ug, u)
        knext, theta, vac, cons, wage = interp2(rules, s, jk, wk[:, None], ju, wu[:, None]).T
        employed = 1 - u
        y = (run.zgrid[s] * k**ALPHA) * employed ** (1 - ALPHA)
        out["z"][:, t] = run.zgrid[s]
        out["k"][:, t] = k
        out["u"][:, t] = u
        out["theta"][:, t] = theta
        out["v"][:, t] = vac
        out["c"][:, t] = cons
        out["w"][:, t] = wage
        out["y"][:, t] = y
        out["prod"][:, t] = y / employed
        out["i"][:, t] = knext - KEEP * k
        unext = (1 - AMATCH * theta**MATCH_EXP) * u + employed * SRATE
        k = knext
        u = np.minimum(ug[-1], np.maximum(ug[0], unext))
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

    Month 0: every path is at the steady-state aggregate point (kgrid(6),
    urategrid(3)) in the middle productivity state. Month 1: the shocked
    paths move one state up, the baseline paths stay in the middle state.
    From month 2 on both draw their states from trZ with the same uniform
    numbers (common random numbers, fixed seed)."""

    def __init__(self, run, paths=DEFAULT_PATHS, months=DEFAULT_MONTHS, seed=DEFAULT_SEED):
        if paths < 1 or months < 2:
            raise ValueError("the impulse response needs at least 1 path and 2 months")
        self.paths, self.months, self.seed = paths, months, seed
        rng = np.random.default_rng(seed)
        draws = rng.random((paths, months - 1))
        nz = run.zgrid.size
        base_states = draw_states(run.trZ, np.full(paths, IZ_MID), draws)
        shock_states = draw_states(run.trZ, np.full(paths, min(IZ_MID + 1, nz - 1)), draws)
        iz = np.empty((2 * paths, months + 1), dtype=int)
        iz[:, 0] = IZ_MID
        iz[:paths, 1:] = base_states
        iz[paths:, 1:] = shock_states
        sim = simulate(run, iz, run.kgrid[IK_SS], run.urategrid[IU_SS])
        self.month = np.arange(months + 1)
        self.base = {k: v[:paths].mean(axis=0) for k, v in sim.items()}
        self.shock = {k: v[paths:].mean(axis=0) for k, v in sim.items()}

    def pct(self, key):
        """Percent difference of the shocked from the baseline average path."""
        return 100.0 * (self.shock[key] / self.base[key] - 1.0)


def resimulation_gap(run):
    """Largest relative gap between the written series and the series that
    the written rules give along the program's own productivity path."""
    periods = FIRST_MONTH - 1 + run.series["u"].size
    sim = simulate(run, run.iZdata[None, :periods], run.kgrid[IK_SS], run.urategrid[IU_SS])
    gaps = {}
    for key in ("k", "u", "theta", "v", "y", "c", "w"):
        mine = sim[key][0, FIRST_MONTH - 1:periods]
        theirs = run.series[key]
        gaps[key] = float(np.max(np.abs(mine - theirs) / np.maximum(np.abs(theirs), 1e-12)))
    return gaps
