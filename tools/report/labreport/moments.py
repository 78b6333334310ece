"""Business-cycle moments in the convention of the labour-search literature.

Monthly simulated series are averaged to quarters, logged, and detrended with
the Hodrick-Prescott filter (statsmodels) with smoothing parameter 1e5. For
the cyclical components the report gives the standard deviation, the standard
deviation relative to labour productivity, the first-order autocorrelation
and the correlation matrix of unemployment, vacancies, tightness and
productivity.
"""

import numpy as np

HP_LAMBDA = 1e5
MONTHS_PER_QUARTER = 3

# Variables of the moments table: key, short name, long name.
VARIABLES = [
    ("u", "u", "unemployment"),
    ("v", "v", "vacancies"),
    ("theta", "v/u", "tightness"),
    ("prod", "p", "labour productivity"),
    ("y", "y", "output"),
    ("c", "c", "consumption"),
    ("i", "i", "investment"),
    ("w", "w", "wage"),
    ("k", "k", "capital"),
]
SHORT = {key: short for key, short, _ in VARIABLES}
LONG = {key: long for key, _, long in VARIABLES}
CORR_VARIABLES = ["u", "v", "theta", "prod"]
REFERENCE = "prod"

# US data 1951-2003, quarterly averages of monthly series, logs, HP filter
# with smoothing parameter 1e5: Shimer (2005), American Economic Review 95(1),
# Table 1, for u, v, v/u and p (the other variables stay blank).
PUBLISHED_LABEL = "US data 1951-2003 (Shimer 2005, Table 1)"
PUBLISHED_SHORT = "US data (published)"
PUBLISHED_SD = {"u": 0.190, "v": 0.202, "theta": 0.382, "prod": 0.020}
PUBLISHED_AC1 = {"u": 0.936, "v": 0.940, "theta": 0.941, "prod": 0.878}
PUBLISHED_CORR = {("u", "v"): -0.894, ("u", "theta"): -0.971, ("u", "prod"): -0.408,
                  ("v", "theta"): 0.975, ("v", "prod"): 0.364, ("theta", "prod"): 0.396}
# The length of Shimer's sample: 1951Q1 to 2003Q4.
DATA_QUARTERS = 212


def quarterly(x):
    """Quarterly averages of a monthly series whose first month opens a quarter."""
    x = np.asarray(x, dtype=float)
    if x.size % MONTHS_PER_QUARTER:
        raise ValueError("a monthly series of %d months is not whole quarters" % x.size)
    return x.reshape(-1, MONTHS_PER_QUARTER).mean(axis=1)


def hp_cycle(x, lamb=HP_LAMBDA):
    """Cyclical component of x under the Hodrick-Prescott filter."""
    # Late: statsmodels takes a second or more to load, and only the filter
    # needs it.
    from statsmodels.tsa.filters.hp_filter import hpfilter

    cycle, _trend = hpfilter(np.asarray(x, dtype=float), lamb=lamb)
    return np.asarray(cycle, dtype=float)


def sd(x):
    """Standard deviation (divisor n)."""
    return float(np.std(x))


def autocorr1(x):
    """First-order autocorrelation: correlation of x(t) with x(t-1)."""
    x = np.asarray(x, dtype=float)
    return float(np.corrcoef(x[1:], x[:-1])[0, 1])


def correlation(x, y):
    return float(np.corrcoef(x, y)[0, 1])


class Moments:
    """Moments of one model run.

    sd, rel_sd and ac1 map variable keys to floats (NaN where a variable has
    no log, e.g. non-positive investment); corr maps (key, key) pairs of
    CORR_VARIABLES to correlations; cycles holds the filtered quarterly
    log series."""

    def __init__(self, sd, rel_sd, ac1, corr, cycles, warnings):
        self.sd = sd
        self.rel_sd = rel_sd
        self.ac1 = ac1
        self.corr = corr
        self.cycles = cycles
        self.warnings = warnings

    @property
    def headline(self):
        """sd(v/u) / sd(p)."""
        return self.rel_sd["theta"]


def whole_quarters(months):
    """Months of a series that make whole quarters from its first month."""
    return months - months % MONTHS_PER_QUARTER


def cycles_of(monthly):
    """Filtered quarterly logs of monthly level series: key -> array. Months
    after the last whole quarter are left out.

    A series with a non-positive quarterly average has no logarithm; its
    entry is None and a warning names it."""
    cycles, warnings = {}, []
    for key, _, long in VARIABLES:
        x = np.asarray(monthly[key], dtype=float)
        q = quarterly(x[:whole_quarters(x.size)])
        if not np.all(q > 0):
            warnings.append(
                "%s has non-positive quarterly values; its moments are not shown" % long)
            cycles[key] = None
            continue
        cycles[key] = hp_cycle(np.log(q))
    return cycles, warnings


def moments_of_cycles(cycles, warnings=()):
    nan = float("nan")
    sds = {k: (sd(c) if c is not None else nan) for k, c in cycles.items()}
    ref = sds[REFERENCE]
    rel = {k: s / ref for k, s in sds.items()}
    ac1 = {k: (autocorr1(c) if c is not None else nan) for k, c in cycles.items()}
    corr = {}
    for a in CORR_VARIABLES:
        for b in CORR_VARIABLES:
            if cycles[a] is None or cycles[b] is None:
                corr[a, b] = nan
            else:
                corr[a, b] = correlation(cycles[a], cycles[b])
    return Moments(sds, rel, ac1, corr, cycles, list(warnings))


def business_cycle_moments(monthly):
    """Moments of a dict of monthly level series keyed as in VARIABLES."""
    cycles, warnings = cycles_of(monthly)
    return moments_of_cycles(cycles, warnings)


def published_rel_sd(key):
    if key in PUBLISHED_SD:
        return PUBLISHED_SD[key] / PUBLISHED_SD[REFERENCE]
    return None


def published_corr(a, b):
    if a == b:
        return 1.0
    return PUBLISHED_CORR.get((a, b), PUBLISHED_CORR.get((b, a)))


def published_ac1(key):
    return PUBLISHED_AC1.get(key)


def published_column(name):
    """Shimer's figure of a moment column of the study (sd_u, rel_sd_v,
    ac1_theta, corr_u_prod, ...), None when the table has none."""
    if name.startswith("rel_sd_"):
        return published_rel_sd(name[len("rel_sd_"):])
    if name.startswith("sd_"):
        return PUBLISHED_SD.get(name[len("sd_"):])
    if name.startswith("ac1_"):
        return published_ac1(name[len("ac1_"):])
    if name.startswith("corr_"):
        for a in CORR_VARIABLES:
            if name.startswith("corr_%s_" % a) and name[len("corr_%s_" % a):] in CORR_VARIABLES:
                return published_corr(a, name[len("corr_%s_" % a):])
    return None


def sample_moments(monthly, quarters=DATA_QUARTERS, samples=1):
    """Moments over samples of the data's length: the monthly series are cut
    into `samples` consecutive pieces of `quarters` quarters from their first
    month, and each piece is averaged to quarters, logged and filtered on its
    own, as the data are. A list of Moments, one per sample.

    The series must hold at least samples * quarters quarters; months after
    the last sample are left out."""
    months = quarters * MONTHS_PER_QUARTER
    have = min(np.asarray(monthly[key]).size for key, _, _ in VARIABLES)
    if samples < 1 or quarters < 4:
        raise ValueError("samples of %d quarters, %d of them: need at least one sample of "
                         "4 quarters" % (quarters, samples))
    if have < samples * months:
        raise ValueError("%d simulated months hold fewer than %d samples of %d quarters "
                         "(%d months)" % (have, samples, quarters, samples * months))
    out = []
    for s in range(samples):
        piece = {key: np.asarray(monthly[key], dtype=float)[s * months:(s + 1) * months]
                 for key, _, _ in VARIABLES}
        out.append(business_cycle_moments(piece))
    return out


def sample_summary(values, low=5.0, high=95.0):
    """Mean and the low and high percentiles of one moment over samples
    (NaN when a sample has none)."""
    x = np.asarray(values, dtype=float)
    if x.size == 0 or not np.all(np.isfinite(x)):
        return float("nan"), float("nan"), float("nan")
    return float(np.mean(x)), float(np.percentile(x, low)), float(np.percentile(x, high))
