"""Inference for the simulated method of moments: the Jacobian of the moments
by central differences, sandwich standard errors with the simulation
correction, Hansen's J, identification (singular values, the sensitivity of
the estimate to the moments), and the moments of a file of quarterly data
with their covariance by a block bootstrap or a HAC estimator.

Everything here is plain numerics on arrays: the estimate feeds it the
model's moments, and the tests feed it moment models whose answers are known
in closed form.

Notation: k moments, d parameters; G (k x d) the Jacobian of the moments in
the parameters; W (k x k) the weighting matrix of the objective
(m - t)' W (m - t); Omega (k x k) the covariance of the data's moments (of
samples of the data's length); S the simulated samples whose moments are
averaged.
"""

import csv
import math
from pathlib import Path

import numpy as np

from labreport import moments as mm

# Quarterly data: the series a file may hold, with the names it may give them.
DATA_ALIASES = {"u": ("u",), "v": ("v",), "theta": ("theta", "v/u"), "prod": ("prod", "p")}


class DataError(Exception):
    """A data file that cannot be read or has no moments."""


# ------------------------------------------------------------------ Jacobian


def difference_points(u, h: float) -> tuple[list, list]:
    """Central-difference points of u in the unit cube: for each coordinate
    the pair (u - h e_i, u + h e_i), a side clipped at the bound (then the
    difference is one-sided over the half that is left). The points in the
    order minus, plus for each coordinate, and the pairs of their indices."""
    u = np.asarray(u, dtype=float)
    points, pairs = [], []
    for i in range(u.size):
        lo, hi = u.copy(), u.copy()
        lo[i] = max(0.0, u[i] - h)
        hi[i] = min(1.0, u[i] + h)
        pairs.append((len(points), len(points) + 1))
        points += [lo, hi]
    return points, pairs


def jacobian(moments_minus, moments_plus, theta_minus, theta_plus) -> np.ndarray:
    """G[:, i] = (m(theta + e_i) - m(theta - e_i)) / (theta+_i - theta-_i):
    lists of d moment vectors and d parameter vectors."""
    columns = []
    for i, (a, b, ta, tb) in enumerate(zip(moments_minus, moments_plus, theta_minus,
                                           theta_plus)):
        step = float(tb[i]) - float(ta[i])
        columns.append((np.asarray(b, dtype=float) - np.asarray(a, dtype=float)) / step)
    return np.column_stack(columns)


# ------------------------------------------------------------ standard errors


def correction(samples: int) -> float:
    """The simulation correction of the covariance: 1 + 1/S."""
    return 1.0 + 1.0 / samples


def sandwich(G, W, omega, samples: int) -> np.ndarray:
    """Covariance of the estimate: (1 + 1/S) A G' W Omega W G A with
    A = (G' W G)^-1. With W the inverse of (1 + 1/S) Omega this is
    (G' W G)^-1, the efficient estimate's covariance."""
    G, W, omega = (np.asarray(a, dtype=float) for a in (G, W, omega))
    A = np.linalg.inv(G.T @ W @ G)
    return correction(samples) * A @ G.T @ W @ omega @ W @ G @ A


def efficient_weight(omega, samples: int) -> np.ndarray:
    """The weighting matrix of the efficient step: ((1 + 1/S) Omega)^-1, so
    that the objective at the estimate is Hansen's J."""
    return np.linalg.inv(correction(samples) * np.asarray(omega, dtype=float))


def hansen_j(deviation, omega, samples: int, parameters: int) -> dict:
    """Hansen's J of the moments' deviation from the targets at the efficient
    estimate: J = e' ((1 + 1/S) Omega)^-1 e, its degrees of freedom k - d and
    p-value (chi-squared); no p-value when exactly identified."""
    # Late: scipy.stats takes a while to load.
    from scipy.stats import chi2

    e = np.asarray(deviation, dtype=float)
    j = float(e @ efficient_weight(omega, samples) @ e)
    dof = e.size - parameters
    p = float(chi2.sf(j, dof)) if dof > 0 else math.nan
    return {"J": j, "dof": dof, "p_value": p}


def intervals(theta, covariance, level: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Standard errors and the two-sided normal confidence interval."""
    from scipy.stats import norm  # late, as above

    se = np.sqrt(np.diag(np.asarray(covariance, dtype=float)))
    z = float(norm.ppf(0.5 + level / 2.0))
    theta = np.asarray(theta, dtype=float)
    return se, theta - z * se, theta + z * se


# ------------------------------------------------------------- identification


def sensitivity(G, W) -> np.ndarray:
    """The matrix (d x k) that maps a change of the targets to the change of
    the estimate to first order: (G' W G)^-1 G' W."""
    G, W = np.asarray(G, dtype=float), np.asarray(W, dtype=float)
    return np.linalg.solve(G.T @ W @ G, G.T @ W)


def standardized_sensitivity(L, moment_se, parameter_se) -> np.ndarray:
    """The sensitivity in standard errors: the change of each parameter, in
    its standard errors, when one moment moves by one of its own."""
    return (np.asarray(L, dtype=float) * np.asarray(moment_se, dtype=float)[None, :]
            / np.asarray(parameter_se, dtype=float)[:, None])


def identification(G, moment_se, parameter_scale) -> dict:
    """Singular values and condition number of the Jacobian with the moments
    in their standard errors and the parameters in units of parameter_scale
    (the width of their bounds): diag(1 / se) G diag(scale)."""
    scaled = (np.asarray(G, dtype=float) / np.asarray(moment_se, dtype=float)[:, None]
              * np.asarray(parameter_scale, dtype=float)[None, :])
    values = np.linalg.svd(scaled, compute_uv=False)
    condition = float(values[0] / values[-1]) if values[-1] > 0 else math.inf
    return {"singular_values": [float(v) for v in values], "condition_number": condition}


# ---------------------------------------------------------------- the data


def read_data(path: Path) -> dict:
    """A CSV file of quarterly series with a header: columns u, v and prod
    (or p), theta (or v/u) optional (v / u when missing); other columns are
    left out. Levels, every value positive. key -> array."""
    try:
        with open(path, newline="") as f:
            rows = list(csv.reader(f))
    except OSError as e:
        raise DataError("%s: cannot read the data file: %s" % (path, e.strerror)) from e
    except (UnicodeDecodeError, csv.Error) as e:
        raise DataError("%s: not a CSV file: %s" % (path, e)) from e
    if len(rows) < 2:
        raise DataError("%s: no data rows below the header" % path)
    header = [h.strip() for h in rows[0]]
    where = {}
    for key, names in DATA_ALIASES.items():
        for name in names:
            if name in header:
                where[key] = header.index(name)
                break
    missing = [k for k in ("u", "v", "prod") if k not in where]
    if missing:
        raise DataError("%s: no column %s (the header has %s)"
                        % (path, ", ".join(missing), ", ".join(header)))
    series = {k: [] for k in where}
    for n, row in enumerate(rows[1:], start=2):
        if not row or all(not c.strip() for c in row):
            continue
        for key, i in where.items():
            try:
                value = float(row[i])
            except (IndexError, ValueError):
                raise DataError("%s: line %d: column %s: %r is not a number"
                                % (path, n, header[i], row[i] if i < len(row) else ""))
            if not (math.isfinite(value) and value > 0):
                raise DataError("%s: line %d: column %s: %r is not a positive level"
                                % (path, n, header[i], row[i]))
            series[key].append(value)
    out = {k: np.array(v) for k, v in series.items()}
    if "theta" not in out:
        out["theta"] = out["v"] / out["u"]
    if out["u"].size < 8:
        raise DataError("%s: %d quarters: too short for moments" % (path, out["u"].size))
    return out


def data_cycles(series: dict) -> dict:
    """Logs of the quarterly series, Hodrick-Prescott filtered (1e5)."""
    return {k: mm.hp_cycle(np.log(v)) for k, v in series.items()}


def _split(name: str) -> tuple[str, tuple]:
    for kind in ("rel_sd", "sd", "ac1"):
        if name.startswith(kind + "_"):
            return kind, (name[len(kind) + 1:],)
    if name.startswith("corr_"):
        rest = name[len("corr_"):]
        for a in mm.CORR_VARIABLES:
            if rest.startswith(a + "_"):
                return "corr", (a, rest[len(a) + 1:])
    raise DataError("moment '%s' is not one the data give" % name)


def statistics(cycles: dict, names: list[str], weights=None) -> np.ndarray:
    """The moments names of filtered series, weighted: cycles key -> array
    of R x T (R replicates) or T; weights R x T, each row adding up to 1
    (None: equal). R x k, or k for one replicate. With equal weights these
    are the report's moments (sd of divisor n, autocorrelation and
    correlation as Pearson's)."""
    one = all(np.ndim(c) == 1 for c in cycles.values()) and (weights is None
                                                              or np.ndim(weights) == 1)
    x = {k: np.atleast_2d(np.asarray(c, dtype=float)) for k, c in cycles.items()}
    t = next(iter(x.values())).shape[1]
    w = np.full((1, t), 1.0 / t) if weights is None else np.atleast_2d(weights)

    def mean(a, ww):
        return np.sum(a * ww, axis=1, keepdims=True) / np.sum(ww, axis=1, keepdims=True)

    def cov(a, b, ww):
        return mean((a - mean(a, ww)) * (b - mean(b, ww)), ww)[:, 0]

    def sd(k):
        if k not in x:
            raise DataError("moment of '%s': the data have no such series" % k)
        return np.sqrt(cov(x[k], x[k], w))

    out = []
    for name in names:
        kind, keys = _split(name)
        if kind == "sd":
            out.append(sd(keys[0]))
        elif kind == "rel_sd":
            out.append(sd(keys[0]) / sd(mm.REFERENCE))
        elif kind == "ac1":
            sd(keys[0])
            a, b, ww = x[keys[0]][:, 1:], x[keys[0]][:, :-1], w[:, 1:]
            out.append(cov(a, b, ww) / np.sqrt(cov(a, a, ww) * cov(b, b, ww)))
        else:
            out.append(cov(x[keys[0]], x[keys[1]], w) / (sd(keys[0]) * sd(keys[1])))
    result = np.column_stack(out)
    return result[0] if one else result


def newey_west_lags(quarters: int) -> int:
    """Newey and West's (1994) rule: floor(4 (T / 100)^(2/9))."""
    return int(math.floor(4.0 * (quarters / 100.0) ** (2.0 / 9.0)))


def hac_covariance(cycles: dict, names: list[str], lags: int = 0) -> tuple[np.ndarray, int]:
    """Covariance of the moments by the delta method and Newey and West's
    estimator: each moment's influence function (the derivative of the
    weighted moment when weight moves to one quarter), its long-run
    covariance with Bartlett weights over `lags` quarters (0: the rule),
    divided by T. The covariance and the lags used."""
    t = next(iter(cycles.values())).size
    lags = lags or newey_west_lags(t)
    eps = 1e-4
    base = np.full(t, 1.0 / t)
    up = (1.0 - eps) * base[None, :] + eps * np.eye(t)
    down = (1.0 + eps) * base[None, :] - eps * np.eye(t)
    psi = (statistics(cycles, names, up) - statistics(cycles, names, down)) / (2 * eps)
    psi = psi - psi.mean(axis=0)
    lrv = psi.T @ psi / t
    for lag in range(1, min(lags, t - 1) + 1):
        gamma = psi[lag:].T @ psi[:-lag] / t
        lrv += (1.0 - lag / (lags + 1.0)) * (gamma + gamma.T)
    return lrv / t, lags


def bootstrap_covariance(cycles: dict, names: list[str], block: int, replications: int,
                         seed: int) -> np.ndarray:
    """Covariance of the moments by a circular block bootstrap of the filtered
    quarters: blocks of `block` consecutive quarters (all series together),
    drawn with replacement from the circle of the sample until T quarters,
    the moments of each replicate, their covariance."""
    t = next(iter(cycles.values())).size
    rng = np.random.default_rng(seed)
    blocks = -(-t // block)
    starts = rng.integers(0, t, size=(replications, blocks))
    index = ((starts[:, :, None] + np.arange(block)[None, None, :]) % t).reshape(
        replications, -1)[:, :t]
    drawn = {k: np.asarray(c)[index] for k, c in cycles.items()}
    values = statistics(drawn, names)
    return np.cov(values, rowvar=False, ddof=1).reshape(len(names), len(names))


def data_moments(path: Path, names: list[str], method: str, block: int, replications: int,
                 seed: int, lags: int) -> dict:
    """The data file's moments, their covariance and how it was made."""
    series = read_data(path)
    cycles = data_cycles(series)
    values = statistics(cycles, names)
    quarters = int(series["u"].size)
    if method == "hac":
        covariance, used = hac_covariance(cycles, names, lags)
        how = ("HAC: delta method, Newey-West with Bartlett weights over %d quarters"
               % used)
    else:
        covariance = bootstrap_covariance(cycles, names, block, replications, seed)
        how = ("circular block bootstrap of the filtered quarters: blocks of %d quarters, "
               "%d replications, seed %d" % (block, replications, seed))
    return {"values": values, "covariance": covariance, "quarters": quarters, "method": how}
