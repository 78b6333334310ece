"""Generalized impulse responses: the mean effect of a productivity shock
from a chosen aggregate state, by simulation with common random numbers.

From a starting state (productivity state s, aggregate capital K,
unemployment rate u) in month 0, two sets of paths are moved with the
solved aggregate rules (simulate.month). In month 1 the unshocked paths stay
in state s and the shocked ones move to state s + shock (shock a signed
whole number of states of the chain); from month 2 on both draw their states
from trZ with the same uniform number per path and month. The response of a
series is the mean over paths of its shocked less its unshocked value, with
the Monte Carlo standard error of that mean (the paths are independent
draws given the start), and the same as a percent of the unshocked mean
(its standard error by the delta method). Quarterly responses are those of
the paths' quarterly averages: quarter 0 is month 0, quarter q the months
3q - 2 to 3q.

The paths are moved one month at a time, all at once: memory grows with the
number of paths, not with the months.
"""

from __future__ import annotations

import csv
import io
import statistics
from dataclasses import dataclass, field

import numpy as np

from . import simulate as sm

# The series of a response: name -> what it is.
SERIES = {
    "u": "unemployment rate",
    "v": "vacancies",
    "theta": "tightness v/u",
    "y": "output",
    "c": "consumption",
    "i": "investment",
    "w": "wage",
    "k": "aggregate capital",
    "z": "productivity",
    "prod": "labour productivity (output per employed worker)",
}
NAMES = list(SERIES)

NAMED_STARTS = ("steady", "recession", "boom")
# The recession (boom): the productivity state at this lower (upper) quantile
# of the chain's stationary distribution and the unemployment rate at the
# opposite quantile of the written months' rates.
TAIL = 0.1
DEFAULT_PATHS = 10_000
DEFAULT_MONTHS = sm.DEFAULT_MONTHS
DEFAULT_SEED = sm.DEFAULT_SEED
DEFAULT_LEVEL = 0.95


@dataclass(frozen=True)
class Start:
    """An aggregate state of month 0: productivity state iz (0-based), aggregate
    capital k, unemployment rate u; name and how it was chosen."""

    name: str
    iz: int
    k: float
    u: float
    how: str = "given"


@dataclass
class Response:
    """One frequency of a response, each field name -> array over the periods
    (months 0..months or quarters 0..months // 3)."""

    period: np.ndarray
    baseline: dict[str, np.ndarray] = field(default_factory=dict)
    shocked: dict[str, np.ndarray] = field(default_factory=dict)
    difference: dict[str, np.ndarray] = field(default_factory=dict)
    se: dict[str, np.ndarray] = field(default_factory=dict)
    pct: dict[str, np.ndarray] = field(default_factory=dict)
    pct_se: dict[str, np.ndarray] = field(default_factory=dict)


@dataclass
class Girf:
    """A generalized impulse response of one start and one shock."""

    start: Start
    shock: int
    z_start: float
    z_shocked: float
    paths: int
    months: int
    seed: int
    monthly: Response
    quarterly: Response

    def band(self, key: str, level: float = DEFAULT_LEVEL, quarterly: bool = False,
             pct: bool = False) -> tuple[np.ndarray, np.ndarray]:
        """Lower and upper ends of the Monte Carlo band of a series' response
        at a two-sided level (normal approximation)."""
        r = self.quarterly if quarterly else self.monthly
        mid, se = (r.pct, r.pct_se) if pct else (r.difference, r.se)
        half = z_value(level) * se[key]
        return mid[key] - half, mid[key] + half


def z_value(level: float) -> float:
    if not 0 < level < 1:
        raise ValueError("the level of a band lies between 0 and 1, not %r" % level)
    return statistics.NormalDist().inv_cdf(0.5 + level / 2)


def _written_states(run) -> np.ndarray:
    """0-based productivity states of the written months."""
    m = run.model
    return run.iZdata[m.first_month - 1:m.periods]


def stationary(trz: np.ndarray) -> np.ndarray:
    """The stationary distribution of a Markov chain's transition matrix (its
    rows, written with six decimals, scaled to sum to 1)."""
    n = trz.shape[0]
    trz = trz / trz.sum(axis=1, keepdims=True)
    a = np.vstack([trz.T - np.eye(n), np.ones(n)])
    pi = np.linalg.lstsq(a, np.r_[np.zeros(n), 1.0], rcond=None)[0]
    pi = np.maximum(pi, 0.0)
    return pi / pi.sum()


def named_start(run, name: str) -> Start:
    """One of the named starting states of a run.

    steady: the steady state of the run log (kss, uratess) in the middle
    productivity state, where the report's expected responses start.
    recession: the productivity state at the 10th percentile of the chain's
    stationary distribution (the lowest state with at least 10 % of the
    probability at or below it), the unemployment rate at the 90th percentile
    of the written months' rates and aggregate capital the mean of the
    written months in that productivity state (the steady state's capital if
    there are none). boom: the 90th and the 10th percentiles. The state keeps
    off the first and the last state of the chain when it has three or more,
    so that a shock of one state either way stays in it."""
    m = run.model
    if name == "steady":
        return Start("steady", m.iz_mid, float(run.logged["kss"]), float(run.logged["uratess"]),
                     "steady state of the run log, middle productivity state")
    if name not in ("recession", "boom"):
        raise ValueError("unknown start %r (named starts: %s)" % (name, ", ".join(NAMED_STARTS)))
    pi = stationary(run.trZ)
    low = name == "recession"
    if low:
        iz = int(np.argmax(np.cumsum(pi) >= TAIL - 1e-12))
    else:
        iz = m.nz - 1 - int(np.argmax(np.cumsum(pi[::-1]) >= TAIL - 1e-12))
    if m.nz >= 3:
        iz = min(max(iz, 1), m.nz - 2)
    u = float(np.quantile(run.series["u"], 1 - TAIL if low else TAIL))
    inside = _written_states(run) == iz
    k = float(np.mean(run.series["k"][inside])) if inside.any() else float(run.logged["kss"])
    how = ("productivity at the %s percentile of the stationary distribution, unemployment at "
           "the %s of the written months, capital the mean of the written months in that state"
           % (("10th", "90th") if low else ("90th", "10th")))
    return Start(name, iz, k, u, how)


def parse_start(run, text: str) -> Start:
    """A start named (steady, recession, boom) or given as 'IZ,K,U': the
    productivity state 1..nz (as in iZdata.txt), aggregate capital and the
    unemployment rate, both within their grids."""
    if text in NAMED_STARTS:
        return named_start(run, text)
    parts = text.split(",")
    try:
        if len(parts) != 3:
            raise ValueError
        iz, k, u = int(parts[0]), float(parts[1]), float(parts[2])
    except ValueError:
        raise ValueError("start %r is neither a named one (%s) nor IZ,K,U (a productivity "
                         "state and two numbers)" % (text, ", ".join(NAMED_STARTS))) from None
    m = run.model
    if not 1 <= iz <= m.nz:
        raise ValueError("start %r: productivity state %d is not one of 1..%d" % (text, iz, m.nz))
    for what, x, grid in (("capital", k, run.kgrid), ("unemployment rate", u, run.urategrid)):
        if not grid[0] <= x <= grid[-1]:
            raise ValueError("start %r: %s %r lies outside its grid, %.6f to %.6f"
                             % (text, what, x, grid[0], grid[-1]))
    return Start(text, iz - 1, k, u)


class Rules:
    """The aggregate rules of a run arranged for one gather per path and month:
    for every cell of the (capital, unemployment) grid within a productivity
    state, its four corners' values of each rule of simulate.RULES."""

    def __init__(self, run):
        table = sm.stacked_rules(run)  # [iz, iK, iu, rule]
        nz, nk, nu, nrule = table.shape
        corners = np.stack([table[:, :-1, :-1], table[:, :-1, 1:], table[:, 1:, :-1],
                            table[:, 1:, 1:]], axis=0)  # [corner, iz, jk, ju, rule]
        # [corner, rule, cell]: a gather gives each corner's rule as one row.
        self.cells = np.ascontiguousarray(
            corners.reshape(4, nz * (nk - 1) * (nu - 1), nrule).transpose(0, 2, 1))
        self.nk, self.nu, self.nrule = nk, nu, nrule


class Paths:
    """One set of paths (the unshocked or the shocked ones) and the arrays its
    months are computed in, made once: the arrays of all paths are large, and
    fresh ones every month would cost more in page faults than the arithmetic.
    """

    def __init__(self, run, rules: Rules, iz: int, k: float, u: float, paths: int):
        self.run, self.rules = run, rules
        self.s = np.full(paths, iz)
        self.k = sm.clamp(np.full(paths, float(k)), run.kgrid)
        self.u = sm.clamp(np.full(paths, float(u)), run.urategrid)
        nz = run.model.nz
        self.corners = np.empty((4, rules.nrule, paths))
        self.rule = np.empty((rules.nrule, paths))
        self.part = np.empty((2, rules.nrule, paths))
        self.values = np.empty((len(NAMES), paths))
        self.quarter = np.zeros((len(NAMES), paths))
        self.cum = np.empty((paths, nz))
        self.reached = np.empty((paths, nz), dtype=bool)

    def move(self, ctr: np.ndarray, draw: np.ndarray) -> None:
        """Next month's productivity states: for each path the first state whose
        cumulative probability from its current state reaches its draw."""
        ctr.take(self.s, axis=0, out=self.cum, mode="clip")
        np.greater_equal(self.cum, draw[:, None], out=self.reached)
        self.s = np.argmax(self.reached, axis=1)

    def month(self) -> np.ndarray:
        """This month's series of every path (rows in NAMES order), by the rules
        of simulate.month (the same arithmetic); capital and unemployment move
        on to next month, capital clamped to its grid at the start of the
        month and unemployment after its update. Investment is next month's
        capital, after its clamp, less the kept part of this month's."""
        run, rules, m = self.run, self.rules, self.run.model
        k, u = self.k, self.u
        jk, wk = sm.bracket(run.kgrid, k)
        ju, wu = sm.bracket(run.urategrid, u)
        cell = (self.s * (rules.nk - 1) + jk) * (rules.nu - 1) + ju
        c, t, a, b = self.corners, self.rule, self.part[0], self.part[1]
        rules.cells.take(cell, axis=2, out=c, mode="clip")
        # ((1 - wu) t00 + t01 wu) (1 - wk) + ((1 - wu) t10 + t11 wu) wk
        vu = 1 - wu
        np.multiply(c[0], vu, out=a)
        np.multiply(c[1], wu, out=b)
        np.add(a, b, out=t)
        t *= 1 - wk
        np.multiply(c[2], vu, out=a)
        np.multiply(c[3], wu, out=b)
        a += b
        a *= wk
        t += a
        knext, theta, vac, cons, wage = t
        employed = 1 - u
        z = run.zgrid[self.s]
        y = (z * k**m.alpha) * employed**m.laborshare
        knext = sm.clamp(knext, run.kgrid)
        out = self.values
        for row, x in zip(out, (u, vac, theta, y, cons, knext - m.grossreturn * k, wage, k, z,
                                y / employed)):
            row[:] = x
        self.u = sm.clamp((1 - m.amatch * theta**m.findexp) * u + employed * m.srate,
                          run.urategrid)
        self.k = knext
        return out


class Moments:
    """The figures of one period from the values of every path (rows per
    series, columns per path), in arrays made once."""

    def __init__(self, paths: int):
        shape = (len(NAMES), paths)
        self.d, self.bc, self.dc = np.empty(shape), np.empty(shape), np.empty(shape)

    def __call__(self, base: np.ndarray, shocked: np.ndarray):
        """Baseline mean, shocked mean, mean difference and its standard error,
        percent difference and its standard error (by the delta method)."""
        n = base.shape[1]
        d, bc, dc = self.d, self.bc, self.dc
        np.subtract(shocked, base, out=d)
        b_mean, d_mean = base.mean(axis=1), d.mean(axis=1)
        np.subtract(base, b_mean[:, None], out=bc)
        np.subtract(d, d_mean[:, None], out=dc)
        with np.errstate(divide="ignore", invalid="ignore"):
            # One path has no standard error (nan).
            var_d = np.einsum("ij,ij->i", dc, dc) / (n - 1) if n > 1 else np.nan * d_mean
            var_b = np.einsum("ij,ij->i", bc, bc) / (n - 1) if n > 1 else np.nan * d_mean
            cov = np.einsum("ij,ij->i", dc, bc) / (n - 1) if n > 1 else np.nan * d_mean
            r = d_mean / b_mean
            var_e = np.maximum(var_d - 2 * r * cov + r * r * var_b, 0.0)
            pct_se = 100 * np.sqrt(var_e / n) / np.abs(b_mean)
        return (b_mean, b_mean + d_mean, d_mean, np.sqrt(var_d / n), 100 * r, pct_se)


def _response(period, stats) -> Response:
    r = Response(np.asarray(period))
    parts = ("baseline", "shocked", "difference", "se", "pct", "pct_se")
    columns = [np.stack(column, axis=1) for column in zip(*stats)]  # each (series, periods)
    for part, table in zip(parts, columns):
        getattr(r, part).update({name: table[j] for j, name in enumerate(NAMES)})
    return r


def girf(run, start: Start, shock: int, paths: int = DEFAULT_PATHS, months: int = DEFAULT_MONTHS,
         seed: int = DEFAULT_SEED) -> Girf:
    """The generalized impulse response of a loaded run (readers.load_run) to a
    move of `shock` productivity states in month 1 from `start` in month 0,
    over `paths` pairs of paths of months 0..months, random numbers from
    numpy's default generator seeded with `seed` (one uniform number per
    path and month from month 2 on, shared by the pair)."""
    m = run.model
    shock = int(shock)
    if paths < 1 or months < 1:
        raise ValueError("a response needs at least 1 path and 1 month")
    if not 0 <= start.iz < m.nz:
        raise ValueError("productivity state %d is not one of 1..%d" % (start.iz + 1, m.nz))
    hit = start.iz + shock
    if not 0 <= hit < m.nz:
        raise ValueError("a shock of %+d states from productivity state %d leaves the chain's "
                         "states 1..%d" % (shock, start.iz + 1, m.nz))
    rng = np.random.default_rng(seed)
    rules = Rules(run)
    ctr = sm.cumulative(run.trZ)
    base = Paths(run, rules, start.iz, start.k, start.u, paths)
    shocked = Paths(run, rules, start.iz, start.k, start.u, paths)
    pair = (base, shocked)
    moments = Moments(paths)
    monthly, quarterly = [], []
    for t in range(months + 1):
        if t == 1:
            shocked.s = np.full(paths, hit)
        elif t >= 2:
            draw = rng.random(paths)
            for p in pair:
                p.move(ctr, draw)
        monthly.append(moments(base.month(), shocked.month()))
        if t == 0:
            quarterly.append(monthly[0])
            continue
        for p in pair:
            p.quarter += p.values
        if t % 3 == 0:
            for p in pair:
                p.quarter /= 3
            quarterly.append(moments(base.quarter, shocked.quarter))
            for p in pair:
                p.quarter[:] = 0.0
    return Girf(start=start, shock=shock, z_start=float(run.zgrid[start.iz]),
                z_shocked=float(run.zgrid[hit]), paths=paths, months=months, seed=seed,
                monthly=_response(np.arange(months + 1), monthly),
                quarterly=_response(np.arange(len(quarterly)), quarterly))


# ---------------------------------------------------------------- CSV texts

CSV_COLUMNS = ["start", "shock", "series", "baseline", "shocked", "difference", "se", "low",
               "high", "pct", "pct_se", "pct_low", "pct_high"]


def _num(x: float) -> str:
    return "" if not np.isfinite(x) else repr(float(x))


def responses_csv(responses: list[Girf], quarterly: bool, level: float = DEFAULT_LEVEL) -> str:
    """One row per response, period and series: the means of the unshocked and
    shocked paths, their mean difference with its standard error and band,
    and the same as a percent of the unshocked mean."""
    unit = "quarter" if quarterly else "month"
    head = CSV_COLUMNS[:2] + [unit] + CSV_COLUMNS[2:]
    zq = z_value(level)
    f = io.StringIO(newline="")
    w = csv.writer(f)
    w.writerow(head)
    for g in responses:
        r = g.quarterly if quarterly else g.monthly
        for t in range(r.period.size):
            for name in NAMES:
                d, se = r.difference[name][t], r.se[name][t]
                p, pse = r.pct[name][t], r.pct_se[name][t]
                w.writerow([g.start.name, "%+d" % g.shock, int(r.period[t]), name,
                            _num(r.baseline[name][t]), _num(r.shocked[name][t]), _num(d),
                            _num(se), _num(d - zq * se), _num(d + zq * se), _num(p), _num(pse),
                            _num(p - zq * pse), _num(p + zq * pse)])
    return f.getvalue()


def starts_csv(responses: list[Girf], level: float = DEFAULT_LEVEL) -> str:
    """One row per response: its start (productivity state 1-based), the shock
    and its size in log productivity, the simulation and the band's level."""
    f = io.StringIO(newline="")
    w = csv.writer(f)
    w.writerow(["start", "shock", "productivity_state", "z", "capital", "unemployment",
                "shocked_state", "z_shocked", "log_z_change", "paths", "months", "seed",
                "level", "how"])
    for g in responses:
        s = g.start
        w.writerow([s.name, "%+d" % g.shock, s.iz + 1, _num(g.z_start), _num(s.k), _num(s.u),
                    s.iz + 1 + g.shock, _num(g.z_shocked),
                    _num(float(np.log(g.z_shocked / g.z_start))), g.paths, g.months, g.seed,
                    repr(level), s.how])
    return f.getvalue()


# The responses the report draws: (start, shock).
REPORT_SET = [("recession", 1), ("boom", 1), ("steady", 1), ("steady", -1)]


def report_set(run, paths: int, months: int, seed: int) -> dict[tuple[str, int], Girf | None]:
    """The responses of REPORT_SET, None for a shock that would leave the
    chain (a chain of two states)."""
    out = {}
    for name, shock in REPORT_SET:
        start = named_start(run, name)
        inside = 0 <= start.iz + shock < run.model.nz
        out[name, shock] = girf(run, start, shock, paths, months, seed) if inside else None
    return out
