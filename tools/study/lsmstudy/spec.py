"""Study spec files (TOML) and their designs.

A sweep:

    base = "bargained"          # "rigid", "bargained" or a calibration file
    [set]                       # keys fixed for every point
    tol_Q = 1e-2
    [vary.brate]                # a list of values
    values = [0.3, 0.4, 0.5]
    [vary.eta]                  # a range: from, to, number of points, scale
    range = [0.5, 0.8]
    points = 4
    scale = "linear"            # or "log"
    [vary.rhoz]                 # bounds: a joint Sobol design of every key with bounds
    bounds = [0.90, 0.99]
    [sobol]
    points = 32
    seed = 1
    [warm]                      # warm starts along a key of values or a range
    along = "brate"

The points are every combination of the lists and ranges (the first key
varying slowest) with each point of the Sobol design. With [warm], the points
that agree on every other varied key form a chain in the order of the key's
values; each point of a chain starts from the solution of the one before
(along a grid size, that solution interpolated onto the point's grids).

An estimate:

    base = "bargained"
    [free.brate]
    bounds = [0.3, 0.93]
    [free.eta]
    bounds = [0.1, 0.9]
    [targets]                   # default: Shimer's Table 1
    rel_sd_theta = 19.1
    corr_u_v = { value = -0.894, weight = 2.0 }
    [global]
    points = 16
    seed = 1
    [local]
    method = "least_squares"    # or "L-BFGS-B", "Nelder-Mead", "Powell"
    starts = 2
    max_evaluations = 40
    warm = true                 # each evaluation from the search's previous point
    [profile]
    points = 7
    span = 0.1

Every fault of a spec is a SpecError with one line naming the file, the table
and the key.
"""

import difflib
import itertools
import math
import tomllib
import warnings
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from . import columns as col
from .lsm import BUILT_IN

MAX_POINTS = 100_000
SCALES = ("linear", "log")
METHODS = ("least_squares", "L-BFGS-B", "Nelder-Mead", "Powell")


class SpecError(Exception):
    """A study spec that cannot be run."""


def nearest(name: str, known) -> str:
    close = difflib.get_close_matches(name, list(known), n=1)
    return " (did you mean '%s'?)" % close[0] if close else ""


@dataclass
class Axis:
    """One varied key of a grid: its values in order."""

    key: str
    values: list
    scale: str = "linear"


@dataclass
class Sobol:
    keys: list[str]
    bounds: list[tuple[float, float]]
    scales: list[str]
    points: int
    seed: int

    def sample(self) -> np.ndarray:
        """points x keys within the bounds (scrambled Sobol' sequence)."""
        # Late: scipy.stats takes a second or so to load; only a global
        # design needs it.
        from scipy.stats import qmc

        sampler = qmc.Sobol(d=len(self.keys), scramble=True, seed=self.seed)
        with warnings.catch_warnings():
            # Any number of points is allowed; powers of 2 balance best.
            warnings.simplefilter("ignore", UserWarning)
            unit = sampler.random(self.points)
        return np.column_stack([to_bounds(unit[:, j], lo, hi, scale) for j, ((lo, hi), scale)
                                in enumerate(zip(self.bounds, self.scales))])


def to_bounds(unit, lo: float, hi: float, scale: str):
    """Points of [0, 1] mapped into [lo, hi], evenly or evenly in logs."""
    unit = np.asarray(unit, dtype=float)
    if scale == "log":
        return np.exp(math.log(lo) + unit * (math.log(hi) - math.log(lo)))
    return lo + unit * (hi - lo)


def from_bounds(value, lo: float, hi: float, scale: str):
    """The inverse of to_bounds."""
    value = np.asarray(value, dtype=float)
    if scale == "log":
        return (np.log(value) - math.log(lo)) / (math.log(hi) - math.log(lo))
    return (value - lo) / (hi - lo)


@dataclass
class Common:
    """What every study spec has: where it is, its base calibration and the
    keys fixed over it."""

    path: Path
    base: str  # "rigid", "bargained" or the absolute path of a calibration file
    fixed: dict  # key -> value, over the base for every point


@dataclass
class SweepSpec(Common):
    axes: list[Axis] = field(default_factory=list)
    sobol: Sobol | None = None
    warm: str | None = None  # the key the warm starts go along

    def chains(self, points: list[dict]) -> list[list[int]]:
        """The warm-start chains of the design's points (positions in it):
        the points that agree on every varied key but the one of [warm], in
        the order of that key's values (the design's order)."""
        if self.warm is None:
            return [[i] for i in range(len(points))]
        others = [k for k in self.varied if k != self.warm]
        chains: dict[tuple, list[int]] = {}
        for i, p in enumerate(points):
            chains.setdefault(tuple(col.text(p[k]) for k in others), []).append(i)
        return list(chains.values())

    def scale_of(self, key: str) -> str:
        for a in self.axes:
            if a.key == key:
                return a.scale
        if self.sobol is not None and key in self.sobol.keys:
            return self.sobol.scales[self.sobol.keys.index(key)]
        return "linear"

    @property
    def varied(self) -> list[str]:
        keys = [a.key for a in self.axes]
        return keys + (self.sobol.keys if self.sobol else [])

    def points(self, types: dict) -> list[dict]:
        """Every point of the design: varied key -> value, in the order of
        the spec's keys."""
        blocks = [[{a.key: v} for v in a.values] for a in self.axes]
        if self.sobol is not None:
            sample = self.sobol.sample()
            blocks.append([{key: typed(types[key], float(row[j]))
                            for j, key in enumerate(self.sobol.keys)} for row in sample])
        order = self.varied
        points = []
        for combination in itertools.product(*blocks):
            merged = {}
            for part in combination:
                merged.update(part)
            points.append({key: merged[key] for key in order})
        return points


@dataclass
class Free:
    key: str
    lo: float
    hi: float
    scale: str


@dataclass
class EstimateSpec(Common):
    free: list[Free] = field(default_factory=list)
    targets: dict = field(default_factory=dict)  # moment column -> (value, weight)
    global_points: int = 16
    global_seed: int = 1
    method: str = "least_squares"
    starts: int = 2
    max_evaluations: int = 40
    diff_step: float = 1e-3
    xtol: float = 1e-4
    ftol: float = 1e-8
    profile_points: int = 7
    profile_span: float = 0.1
    warm: bool = True  # local searches start each solve from their previous point
    # Moments over samples of the data's length: quarters per sample, samples.
    quarters: int = 212
    quarters_given: bool = False  # [moments] quarters given (else a data file's length)
    samples: int = 10
    # Inference: targets' standard errors (moment -> se), or their covariance
    # (rows in the order of targets), or a file of quarterly data series
    # (moments and covariance from it, by "bootstrap" or "hac"); none of them:
    # the model's covariance at the estimate over cov_samples samples.
    target_se: dict = field(default_factory=dict)
    covariance: list | None = None
    data: Path | None = None
    data_method: str = "bootstrap"
    block: int = 8
    replications: int = 1000
    data_seed: int = 1
    lags: int = 0  # 0: Newey and West's rule
    cov_samples: int = 200
    jacobian_step: float = 0.02  # central differences, in the unit cube of the bounds
    efficient: bool = False
    level: float = 0.95


def typed(example, value):
    """value in the type of the key's base value (whole numbers rounded)."""
    if isinstance(example, int) and not isinstance(example, bool):
        return int(round(value))
    return float(value)


class Reader:
    """Checks of one spec file's tables, each fault one SpecError line."""

    def __init__(self, path: Path, types: dict):
        self.path = path
        self.types = types  # calibration key -> base value (its type)

    def fail(self, where: str, what: str):
        raise SpecError("%s: %s%s" % (self.path, "[%s] " % where if where else "", what))

    def table(self, doc: dict, name: str, allowed, where: str = "") -> dict:
        t = doc.get(name, {})
        if not isinstance(t, dict):
            self.fail(where, "'%s' must be a table" % name)
        for key in t:
            if key not in allowed:
                self.fail(where or name, "unknown entry '%s'%s; allowed: %s"
                          % (key, nearest(key, allowed), ", ".join(allowed)))
        return t

    def top(self, doc: dict, allowed):
        for key in doc:
            if key not in allowed:
                self.fail("", "unknown entry '%s'%s; a spec holds %s"
                          % (key, nearest(key, allowed), ", ".join(allowed)))

    def key(self, where: str, key: str):
        if key not in self.types:
            self.fail(where, "unknown calibration key '%s'%s" % (key, nearest(key, self.types)))

    def value(self, where: str, key: str, value):
        """A value for a calibration key, checked against the key's type."""
        example = self.types[key]
        bad = None
        if isinstance(example, bool) or isinstance(value, bool):
            bad = isinstance(example, bool) != isinstance(value, bool)
        elif isinstance(example, float):
            bad = not isinstance(value, (int, float)) or not math.isfinite(value)
            value = float(value) if not bad else value
        elif isinstance(example, int):
            bad = not isinstance(value, int)
        elif isinstance(example, str):
            bad = not isinstance(value, str)
        elif isinstance(example, list):
            bad = (not isinstance(value, list) or len(value) != len(example)
                   or not all(isinstance(v, int) and not isinstance(v, bool) for v in value))
        if bad:
            self.fail(where, "%s = %r: %s" % (key, value, kind_of(example)))
        return value

    def number(self, t: dict, name: str, where: str, low=None, high=None, whole=False,
               default=None, open_low=False):
        if name not in t:
            if default is None:
                self.fail(where, "'%s' is missing" % name)
            return default
        v = t[name]
        ok = isinstance(v, int) if whole else isinstance(v, (int, float))
        if isinstance(v, bool) or not ok or (not whole and not math.isfinite(v)):
            self.fail(where, "%s = %r: must be %s" % (name, v, "a whole number" if whole
                                                       else "a number"))
        if (low is not None and (v <= low if open_low else v < low)) or (
                high is not None and v > high):
            self.fail(where, "%s = %r is outside %s%s, %s]" % (
                name, v, "(" if open_low else "[", low, high if high is not None else "inf"))
        return v

    def bounds(self, t: dict, name: str, where: str, scale: str) -> tuple[float, float]:
        b = t[name]
        if (not isinstance(b, list) or len(b) != 2
                or not all(isinstance(v, (int, float)) and not isinstance(v, bool)
                           and math.isfinite(v) for v in b)):
            self.fail(where, "%s = %r: must be two numbers [from, to]" % (name, b))
        lo, hi = float(b[0]), float(b[1])
        if lo > hi:
            self.fail(where, "%s = %r: bounds reversed (the first must be below the second)"
                      % (name, b))
        if lo == hi:
            self.fail(where, "%s = %r: an empty interval (the bounds are equal)" % (name, b))
        if scale == "log" and lo <= 0:
            self.fail(where, "%s = %r: a log scale needs positive bounds" % (name, b))
        return lo, hi

    def scale(self, t: dict, where: str) -> str:
        s = t.get("scale", "linear")
        if s not in SCALES:
            self.fail(where, "scale = %r: must be one of %s" % (s, ", ".join(SCALES)))
        return s


def kind_of(example) -> str:
    if isinstance(example, bool):
        return "must be true or false"
    if isinstance(example, float):
        return "must be a finite number"
    if isinstance(example, int):
        return "must be a whole number"
    if isinstance(example, str):
        return "must be a string"
    return "must be a list of %d whole numbers" % len(example)


def read_toml(path: Path) -> dict:
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except FileNotFoundError:
        raise SpecError("%s: spec file not found" % path) from None
    except IsADirectoryError:
        raise SpecError("%s: not a file" % path) from None
    except OSError as e:
        raise SpecError("%s: cannot read: %s" % (path, e.strerror)) from None
    except tomllib.TOMLDecodeError as e:
        raise SpecError("%s: not a valid TOML file: %s" % (path, e)) from None
    except UnicodeDecodeError:
        raise SpecError("%s: not a text file (not UTF-8)" % path) from None


def base_of(path: Path, doc: dict) -> str:
    """The base calibration of a spec: "rigid", "bargained" or a file
    (relative to the spec's folder)."""
    base = doc.get("base", "rigid")
    if not isinstance(base, str) or not base:
        raise SpecError("%s: base = %r: give \"rigid\", \"bargained\" or a calibration file"
                        % (path, base))
    if base in BUILT_IN:
        return base
    file = (path.parent / base).resolve()
    if not file.is_file():
        raise SpecError("%s: base = %r: no such calibration file (%s); the built-in ones are "
                        "\"rigid\" and \"bargained\"" % (path, base, file))
    return str(file)


def fixed_of(r: Reader, doc: dict) -> dict:
    t = doc.get("set", {})
    if not isinstance(t, dict):
        r.fail("", "'set' must be a table of calibration keys")
    fixed = {}
    for key, value in t.items():
        r.key("set", key)
        fixed[key] = r.value("set", key, value)
    return fixed


SWEEP_ENTRIES = ("base", "set", "vary", "sobol", "warm")
ESTIMATE_ENTRIES = ("base", "set", "free", "targets", "global", "local", "profile", "moments",
                    "inference")
DATA_METHODS = ("bootstrap", "hac")


def load_sweep(path: Path, types: dict) -> SweepSpec:
    """Read and check a sweep spec. types: the base calibration's values (key
    -> value) telling the keys and their types."""
    doc = read_toml(path)
    r = Reader(path, types)
    r.top(doc, SWEEP_ENTRIES)
    spec = SweepSpec(path=path, base=base_of(path, doc), fixed=fixed_of(r, doc))
    vary = doc.get("vary", {})
    if not isinstance(vary, dict) or not vary:
        r.fail("", "an empty design: no [vary.KEY] table")
    sobol_keys, sobol_bounds, sobol_scales = [], [], []
    for key, t in vary.items():
        where = "vary.%s" % key
        r.key(where, key)
        if key in spec.fixed:
            r.fail(where, "'%s' is both varied and fixed in [set]" % key)
        if not isinstance(t, dict):
            r.fail(where, "must be a table with values, range or bounds")
        given = [k for k in ("values", "range", "bounds") if k in t]
        if len(given) != 1:
            r.fail(where, "give exactly one of values, range or bounds")
        example = types[key]
        if given[0] == "values":
            for k in t:
                if k != "values":
                    r.fail(where, "unknown entry '%s' beside values" % k)
            values = t["values"]
            if not isinstance(values, list):
                r.fail(where, "values = %r: must be a list" % (values,))
            if not values:
                r.fail(where, "an empty design: values = []")
            spec.axes.append(Axis(key, [r.value(where, key, v) for v in values]))
            continue
        if not isinstance(example, (int, float)) or isinstance(example, bool):
            r.fail(where, "'%s' takes %s values: give a list of values"
                   % (key, type(example).__name__ if not isinstance(example, list)
                      else "list"))
        allowed = ("range", "points", "scale") if given[0] == "range" else ("bounds", "scale")
        for k in t:
            if k not in allowed:
                r.fail(where, "unknown entry '%s'%s; allowed: %s"
                       % (k, nearest(k, allowed), ", ".join(allowed)))
        scale = r.scale(t, where)
        lo, hi = r.bounds(t, given[0], where, scale)
        if given[0] == "range":
            n = r.number(t, "points", where, low=0, high=MAX_POINTS, whole=True)
            if n == 0:
                r.fail(where, "an empty design: points = 0")
            if n < 2:
                r.fail(where, "points = 1: a range needs at least 2 points (give values "
                       "for one)")
            grid = to_bounds(np.linspace(0.0, 1.0, n), lo, hi, scale)
            grid[0], grid[-1] = lo, hi
            spec.axes.append(Axis(key, [typed(example, float(v)) for v in grid], scale))
        else:
            sobol_keys.append(key)
            sobol_bounds.append((lo, hi))
            sobol_scales.append(scale)
    sobol = r.table(doc, "sobol", ("points", "seed"))
    if sobol_keys:
        if "points" not in sobol:
            r.fail("sobol", "'points' is missing: the number of points of the Sobol design of "
                   "%s" % ", ".join(sobol_keys))
        n = r.number(sobol, "points", "sobol", low=0, high=MAX_POINTS, whole=True)
        if n == 0:
            r.fail("sobol", "an empty design: points = 0")
        seed = r.number(sobol, "seed", "sobol", low=0, high=2**63 - 1, whole=True, default=0)
        spec.sobol = Sobol(sobol_keys, sobol_bounds, sobol_scales, n, seed)
    elif sobol:
        r.fail("sobol", "no [vary.KEY] table gives bounds for the Sobol design")
    total = math.prod(len(a.values) for a in spec.axes) * (spec.sobol.points if spec.sobol
                                                          else 1)
    if total > MAX_POINTS:
        r.fail("", "%d points: more than %d" % (total, MAX_POINTS))
    warm = r.table(doc, "warm", ("along",))
    if "warm" in doc:
        along = warm.get("along")
        if not isinstance(along, str):
            r.fail("warm", "along = %r: give the varied key the warm starts go along"
                   % (along,))
        if along in sobol_keys:
            r.fail("warm", "along = %r: a key of the Sobol design has no order; give a key "
                   "of values or a range" % along)
        if along not in spec.varied:
            r.fail("warm", "along = %r: not a varied key%s; the spec varies %s"
                   % (along, nearest(along, spec.varied), ", ".join(spec.varied)))
        spec.warm = along
    return spec


def inference(r: Reader, doc: dict, spec: EstimateSpec) -> None:
    """The tables [moments] and [inference] of an estimate."""
    m = r.table(doc, "moments", ("quarters", "samples"))
    spec.quarters_given = "quarters" in m
    spec.quarters = r.number(m, "quarters", "moments", low=8, high=100_000, whole=True,
                             default=spec.quarters)
    spec.samples = r.number(m, "samples", "moments", low=1, high=10_000, whole=True,
                            default=spec.samples)
    t = r.table(doc, "inference", ("covariance", "data", "method", "block", "replications",
                                   "seed", "lags", "samples", "step", "efficient", "level"))
    if "covariance" in t:
        c = t["covariance"]
        if (not isinstance(c, list) or not c or not all(
                isinstance(row, list) and all(isinstance(v, (int, float))
                                              and not isinstance(v, bool) and math.isfinite(v)
                                              for v in row) for row in c)):
            r.fail("inference", "covariance = %r: must be a matrix (a list of rows of numbers)"
                   % (c,))
        spec.covariance = [[float(v) for v in row] for row in c]
    if "data" in t:
        if not isinstance(t["data"], str) or not t["data"]:
            r.fail("inference", "data = %r: must be a file name" % (t["data"],))
        if spec.covariance is not None:
            r.fail("inference", "covariance and data: give one of them")
        spec.data = (r.path.parent / t["data"]).resolve()
        if not spec.data.is_file():
            r.fail("inference", "data = %r: no such file (%s)" % (t["data"], spec.data))
    spec.data_method = t.get("method", spec.data_method)
    if spec.data_method not in DATA_METHODS:
        r.fail("inference", "method = %r: must be one of %s"
               % (spec.data_method, ", ".join(DATA_METHODS)))
    spec.block = r.number(t, "block", "inference", low=1, high=10_000, whole=True,
                          default=spec.block)
    spec.replications = r.number(t, "replications", "inference", low=10, high=1_000_000,
                                 whole=True, default=spec.replications)
    spec.data_seed = r.number(t, "seed", "inference", low=0, high=2**63 - 1, whole=True,
                              default=spec.data_seed)
    spec.lags = r.number(t, "lags", "inference", low=0, high=10_000, whole=True,
                         default=spec.lags)
    spec.cov_samples = r.number(t, "samples", "inference", low=10, high=10_000, whole=True,
                                default=spec.cov_samples)
    spec.jacobian_step = float(r.number(t, "step", "inference", low=0, high=0.25,
                                        open_low=True, default=spec.jacobian_step))
    spec.efficient = t.get("efficient", spec.efficient)
    if not isinstance(spec.efficient, bool):
        r.fail("inference", "efficient = %r: must be true or false" % (spec.efficient,))
    spec.level = float(r.number(t, "level", "inference", low=0, high=1, open_low=True,
                                default=spec.level))
    if spec.level >= 1:
        r.fail("inference", "level = %r: must be below 1" % spec.level)


def load_estimate(path: Path, types: dict) -> EstimateSpec:
    doc = read_toml(path)
    r = Reader(path, types)
    r.top(doc, ESTIMATE_ENTRIES)
    spec = EstimateSpec(path=path, base=base_of(path, doc), fixed=fixed_of(r, doc))
    free = doc.get("free", {})
    if not isinstance(free, dict) or not free:
        r.fail("", "no free parameter: give [free.KEY] tables with bounds")
    for key, t in free.items():
        where = "free.%s" % key
        r.key(where, key)
        if key == "seed":
            r.fail(where, "the seed stays fixed: every evaluation uses the same random "
                   "numbers")
        example = types[key]
        if not isinstance(example, float):
            r.fail(where, "'%s' is not a continuous parameter (%s)" % (key, kind_of(example)))
        if key in spec.fixed:
            r.fail(where, "'%s' is both free and fixed in [set]" % key)
        if not isinstance(t, dict) or "bounds" not in t:
            r.fail(where, "'bounds' is missing")
        for k in t:
            if k not in ("bounds", "scale"):
                r.fail(where, "unknown entry '%s'; allowed: bounds, scale" % k)
        scale = r.scale(t, where)
        lo, hi = r.bounds(t, "bounds", where, scale)
        spec.free.append(Free(key, lo, hi, scale))
    inference(r, doc, spec)
    targets = doc.get("targets")
    if targets is None:
        spec.targets = {name: (value, 1.0) for name, value in col.shimer_targets().items()}
    else:
        if not isinstance(targets, dict) or not targets:
            r.fail("targets", "no target moment")
        for name, t in targets.items():
            if name not in col.MOMENT_COLUMNS:
                r.fail("targets", "unknown moment '%s'%s" % (name, nearest(name,
                                                                          col.MOMENT_COLUMNS)))
            se = None
            if isinstance(t, dict):
                for k in t:
                    if k not in ("value", "weight", "se"):
                        r.fail("targets", "%s: unknown entry '%s'; allowed: value, weight, se"
                               % (name, k))
                if spec.data is not None and "value" in t:
                    r.fail("targets", "%s: a value with [inference] data: the data file gives "
                           "the targets' values" % name)
                if "value" in t:
                    value = r.number(t, "value", "targets")
                elif spec.data is not None:
                    value = None  # the data file's moment
                else:
                    value = col.published(name)
                    if value is None:
                        r.fail("targets", "%s: no value, and Shimer's table has none" % name)
                weight = r.number(t, "weight", "targets", low=0, default=1.0)
                if "se" in t:
                    se = float(r.number(t, "se", "targets", low=0, open_low=True))
            else:
                if spec.data is not None:
                    r.fail("targets", "%s: a value with [inference] data: the data file gives "
                           "the targets' values (write %s = {} or { weight = W })"
                           % (name, name))
                value = r.number(targets, name, "targets")
                weight = 1.0
            if value == 0:
                r.fail("targets", "%s = 0: deviations are relative to the target, which must "
                       "not be 0" % name)
            spec.targets[name] = (float(value) if value is not None else math.nan,
                                  float(weight))
            if se is not None:
                spec.target_se[name] = se
        if not any(w > 0 for _, w in spec.targets.values()):
            r.fail("targets", "every weight is 0")
    if spec.target_se and len(spec.target_se) != len(spec.targets):
        r.fail("targets", "se given for %s but not for %s: give every target its standard "
               "error or none" % (", ".join(spec.target_se),
                                  ", ".join(n for n in spec.targets if n not in spec.target_se)))
    if spec.target_se and (spec.covariance is not None or spec.data is not None):
        r.fail("targets", "standard errors of the targets and [inference] %s: give one of them"
               % ("covariance" if spec.covariance is not None else "data"))
    if spec.covariance is not None:
        n = len(spec.targets)
        c = spec.covariance
        if len(c) != n or any(len(row) != n for row in c):
            r.fail("inference", "covariance: %d x %d rows for %d targets"
                   % (len(c), len(c[0]) if c else 0, n))
        a = np.array(c, dtype=float)
        if not np.allclose(a, a.T, rtol=1e-12, atol=0.0):
            r.fail("inference", "covariance: not symmetric")
        if np.any(np.linalg.eigvalsh((a + a.T) / 2) <= 0):
            r.fail("inference", "covariance: not positive definite")
    g = r.table(doc, "global", ("points", "seed"))
    spec.global_points = r.number(g, "points", "global", low=1, high=MAX_POINTS, whole=True,
                                  default=spec.global_points)
    spec.global_seed = r.number(g, "seed", "global", low=0, high=2**63 - 1, whole=True,
                                default=spec.global_seed)
    loc = r.table(doc, "local", ("method", "starts", "max_evaluations", "diff_step", "xtol",
                                 "ftol", "warm"))
    spec.warm = loc.get("warm", spec.warm)
    if not isinstance(spec.warm, bool):
        r.fail("local", "warm = %r: must be true or false" % (spec.warm,))
    spec.method = loc.get("method", spec.method)
    if spec.method not in METHODS:
        r.fail("local", "method = %r: must be one of %s" % (spec.method, ", ".join(METHODS)))
    spec.starts = r.number(loc, "starts", "local", low=0, high=spec.global_points, whole=True,
                           default=min(spec.starts, spec.global_points))
    spec.max_evaluations = r.number(loc, "max_evaluations", "local", low=1, high=100_000,
                                    whole=True, default=spec.max_evaluations)
    spec.diff_step = float(r.number(loc, "diff_step", "local", low=0, high=0.5, open_low=True,
                                    default=spec.diff_step))
    spec.xtol = float(r.number(loc, "xtol", "local", low=0, high=1, open_low=True,
                               default=spec.xtol))
    spec.ftol = float(r.number(loc, "ftol", "local", low=0, high=1, open_low=True,
                               default=spec.ftol))
    p = r.table(doc, "profile", ("points", "span"))
    spec.profile_points = r.number(p, "points", "profile", low=0, high=1000, whole=True,
                                   default=spec.profile_points)
    spec.profile_span = float(r.number(p, "span", "profile", low=0, high=1, open_low=True,
                                       default=spec.profile_span))
    return spec
