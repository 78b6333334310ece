"""The calibration of a run: the one place where the report learns the model's
parameters, dimensions and wage rule.

A folder written by `lsm solve` holds its resolved calibration in
calibration.toml, which is read here. A folder of solver_a or solver_b holds
none: their calibrations are built in, and BUILTIN below is the report's only
copy of them. Every constant the report uses (grid sizes, half-widths,
exponents, the single-precision forms, the first written month, the steady
state) is derived from one of the two by the Model class.
"""

from __future__ import annotations

import math
import tomllib
from dataclasses import dataclass
from functools import cached_property
from pathlib import Path
from typing import Any

import numpy as np

CALIBRATION_FILE = "calibration.toml"

# The built-in calibrations of the two wage rules, key by key, as
# `lsm calibration --wage rigid|bargained` prints them: (rigid, bargained,
# meaning). solver_a runs the rigid one and solver_b the bargained one.
BUILTIN_TABLE: dict[str, tuple[Any, Any, str]] = {
    "wage": ("rigid", "bargained", "wage rule"),
    "beta": (0.996, 0.996, "discount factor per month"),
    "delta": (0.004, 0.004, "depreciation rate of capital per month"),
    "alpha": (0.4, 0.4, "capital share of output"),
    "srate": (0.034, 0.034, "job separation rate per month"),
    "amatch": (0.45, 0.45, "matching efficiency"),
    "eta": (0.72, 0.72, "workers' bargaining weight"),
    "match_elasticity": (0.72, 0.72, "elasticity of job filling in tightness (eta if not set)"),
    "brate": (0.4, 0.4, "benefit as a share of steady-state output per worker"),
    "rhoz": (0.949, 0.949, "persistence of log productivity"),
    "sigmae": (0.0065, 0.0065, "standard deviation of the log-productivity innovation"),
    "kgrid_halfwidth": (50.0, 50.0, "capital grid: kss plus and minus this"),
    "urategrid_halfwidth": (0.07, 0.03, "unemployment grid: uratess plus and minus this"),
    "tauchen_width": (3.0, 3.0, "productivity grid: plus and minus this many stdz"),
    "nk": (11, 11, "capital points (own and aggregate)"),
    "nu": (5, 5, "unemployment points"),
    "nz": (7, 7, "productivity states"),
    "tol_Q": (1e-5, 1e-5, "outer loop tolerance on the state prices"),
    "max_outer": (500, 500, "outer loop: most iterations"),
    "tol_teta": (1e-5, 1e-5, "tightness loop tolerance"),
    "max_teta": (100000, 100000, "tightness loop: most sweeps"),
    "tol_V": (1e-4, 1e-4, "household tolerance"),
    "max_V": (10000, 10000, "household: most sweeps"),
    "golden_tol": (1e-6, 1e-6, "golden-section search: final bracket width"),
    "periods": (2000, 2000, "simulated months"),
    "burn_in": (500, 500, "first months left out of the series files"),
    "seed": ([3, 0], [3, 0], "seed words of the productivity path"),
    "precision": ("mixed", "mixed", "mixed: the programs' single-precision constants"),
    "method": ("auto", "auto", "auto: plain iteration with each loop's safeguard where needed"),
}
# Keys that a calibration.toml of an earlier version left out, and how a
# left-out key takes its value: the elasticity equals eta, the method is
# the one those versions ran (plain iteration, which auto leaves alone where
# it converges).
OPTIONAL_KEYS = {"match_elasticity": lambda values: values.get("eta"),
                 "method": lambda values: "auto"}
WAGE_RULES = ("rigid", "bargained")
PROGRAM_RULE = {"solver_a": "rigid", "solver_b": "bargained"}
# The parameters of the economy itself: two runs that agree on these (and on
# the precision their values are used in) describe the same household and
# technology, whatever their grids, tolerances or wage rules.
STRUCTURAL = ("beta", "delta", "alpha", "srate", "amatch", "eta", "match_elasticity", "brate",
              "rhoz", "sigmae", "precision")
# The tolerances and caps of the solver's loops: how closely a calibration is
# solved, not what it is.
CONTROLS = ("tol_Q", "max_outer", "tol_teta", "max_teta", "tol_V", "max_V", "golden_tol",
            "method")
SIZES = ("nk", "nu", "nz")
INTEGER_KEYS = SIZES + ("max_outer", "max_teta", "max_V", "periods", "burn_in")
TEXT_KEYS = {"wage": WAGE_RULES, "precision": ("mixed", "double"), "method": ("auto", "plain")}
# The sizes lsm solves (model/state/params.hpp, driver/calibration_file.cpp):
# a calibration.toml beyond them was not written by a run, and its files
# would not be read.
SIZE_RANGES = {"nk": (3, 101), "nu": (2, 51), "nz": (2, 31), "periods": (1, 10_000_000)}


class CalibrationError(Exception):
    """A calibration.toml that cannot be read or does not describe a run."""


def builtin(rule: str) -> dict[str, Any]:
    """The built-in calibration of a wage rule, key -> nominal value."""
    column = WAGE_RULES.index(rule)
    return {key: row[column] for key, row in BUILTIN_TABLE.items()}


def single(x: float) -> float:
    """x rounded to single precision and widened back to double."""
    return float(np.float32(x))


def _check_values(path: Path, values: dict[str, Any]) -> None:
    """Every key of the table, each of its kind, sizes and lengths that a
    folder can have."""
    for key, default in OPTIONAL_KEYS.items():
        if key not in values:
            values[key] = default(values)
    missing = [key for key in BUILTIN_TABLE if key not in values]
    if missing:
        raise CalibrationError("%s: no key %s: not a calibration as lsm writes it"
                               % (path, ", ".join(missing)))
    for key in BUILTIN_TABLE:
        v = values[key]
        if key in TEXT_KEYS:
            if v not in TEXT_KEYS[key]:
                raise CalibrationError("%s: key %s: %r is not one of %s"
                                       % (path, key, v, ", ".join(map(repr, TEXT_KEYS[key]))))
        elif key == "seed":
            if not (isinstance(v, list) and len(v) == 2
                    and all(isinstance(w, int) and not isinstance(w, bool) for w in v)):
                raise CalibrationError("%s: key seed: %r is not two whole numbers" % (path, v))
        elif key in INTEGER_KEYS:
            if not isinstance(v, int) or isinstance(v, bool):
                raise CalibrationError("%s: key %s: %r is not a whole number" % (path, key, v))
        elif (not isinstance(v, (int, float)) or isinstance(v, bool)
              or not math.isfinite(v)):
            raise CalibrationError("%s: key %s: %r is not a finite number" % (path, key, v))
    for key in SIZES:
        if values[key] < 2:
            raise CalibrationError("%s: key %s: %d points, at least 2 make a grid"
                                   % (path, key, values[key]))
    if values["nk"] < 3:
        raise CalibrationError("%s: key nk: %d points, at least 3 make the capital grid"
                               % (path, values["nk"]))
    for key, (low, high) in SIZE_RANGES.items():
        if not low <= values[key] <= high:
            raise CalibrationError("%s: key %s: %d is beyond the sizes lsm solves (%d .. %d)"
                                   % (path, key, values[key], low, high))
    if not 0 <= values["burn_in"] < values["periods"]:
        raise CalibrationError("%s: keys periods and burn_in: %d months of which %d left out "
                               "leave none to report" % (path, values["periods"],
                                                         values["burn_in"]))
    if values["max_outer"] < 1:
        raise CalibrationError("%s: key max_outer: %d" % (path, values["max_outer"]))


def read_toml(path: Path, error: type[Exception]) -> dict[str, Any]:
    """The tables of a TOML file a run wrote; a file that cannot be read or
    parsed raises error with a one-line message naming it. A run writes
    regular files: anything else (a folder, a FIFO, which would wait for a
    writer, a device) is refused before it is opened."""
    try:
        if path.exists() and not path.is_file():
            raise error("%s: not a regular file (a run writes its TOML files as regular files)"
                        % path)
        with open(path, "rb") as f:
            return tomllib.load(f)
    except tomllib.TOMLDecodeError as e:
        raise error("%s: not a TOML file: %s" % (path, e)) from None
    except UnicodeDecodeError:
        raise error("%s: not a TOML file: not UTF-8 text" % path) from None
    except OSError as e:
        raise error("%s: cannot read: %s" % (path, e.strerror)) from None


def read_calibration(path: Path) -> dict[str, Any]:
    """The keys of a calibration.toml, checked."""
    values = read_toml(path, CalibrationError)
    _check_values(path, values)
    return values


@dataclass(frozen=True)
class Model:
    """A calibration with what the report derives from it.

    values: key -> nominal value (every key of BUILTIN_TABLE); source: where
    they come from, for messages ("calibration.toml" or "the built-in
    rigid-wage calibration")."""

    values: dict[str, Any]
    source: str

    @classmethod
    def builtin(cls, rule: str, program: str = "") -> Model:
        """The built-in calibration of a wage rule; program: whose folder it
        is told for (by the folder's wage.txt)."""
        told = " of %s (told by wage.txt)" % program if program else ""
        return cls(builtin(rule), "the built-in %s-wage calibration%s" % (rule, told))

    @classmethod
    def from_file(cls, path: Path) -> Model:
        return cls(read_calibration(path), CALIBRATION_FILE)

    def __getitem__(self, key: str) -> Any:
        return self.values[key]

    def narrow(self, x: float) -> float:
        """A value in the precision the programs use it in where they take its
        single-precision form."""
        return single(x) if self["precision"] == "mixed" else float(x)

    # ---- dimensions

    @property
    def wage(self) -> str:
        return self["wage"]

    @property
    def nk(self) -> int:
        return self["nk"]

    @property
    def nu(self) -> int:
        return self["nu"]

    @property
    def nz(self) -> int:
        return self["nz"]

    @property
    def nstate(self) -> int:
        """Lines of a per-state file (iz, iK, iu)."""
        return self.nz * self.nk * self.nu

    @property
    def nhouse(self) -> int:
        """Lines of a household file (ik, iz, iK, iu)."""
        return self.nk * self.nstate

    @property
    def wage_lines(self) -> int:
        """Lines of wage.txt: the rigid wage's set-up block precedes the final one."""
        return 2 * self.nstate if self.wage == "rigid" else self.nstate

    @property
    def periods(self) -> int:
        return self["periods"]

    @property
    def npath(self) -> int:
        """Lines of the productivity path, periods 1 to periods + 1."""
        return self.periods + 1

    @property
    def first_month(self) -> int:
        """The period of the first line of a series file."""
        return self["burn_in"] + 1

    @property
    def months(self) -> int:
        """Lines of a series file."""
        return self.periods - self["burn_in"]

    @property
    def log_max_lines(self) -> int:
        """More lines than a run log can hold: about 25 lines of steady state
        and trailer and 5 per outer iteration."""
        return 100 + 6 * self["max_outer"]

    # 0-based indices of the steady-state point: the middle points of the
    # aggregate grids (for an even size, the first point above the centre),
    # and the middle productivity state (nz + 1) / 2 of the programs.
    @property
    def ik_ss(self) -> int:
        return self.nk // 2

    @property
    def iu_ss(self) -> int:
        return self.nu // 2

    @property
    def iz_mid(self) -> int:
        return (self.nz + 1) // 2 - 1

    # ---- the constants of the arithmetic

    @property
    def beta(self) -> float:
        return self.narrow(self["beta"])

    @property
    def grossreturn(self) -> float:
        """1 - delta, the part of capital kept over a month."""
        return 1.0 - self["delta"]

    @property
    def alpha(self) -> float:
        return float(self["alpha"])

    @property
    def laborshare(self) -> float:
        return 1.0 - self["alpha"]

    @property
    def srate(self) -> float:
        return float(self["srate"])

    @property
    def amatch(self) -> float:
        return self.narrow(self["amatch"])

    @property
    def findexp(self) -> float:
        """Exponent of tightness in the job-finding rate, 1 minus the
        matching elasticity."""
        return 1.0 - self.narrow(self["match_elasticity"])

    @property
    def kgrid_halfwidth(self) -> float:
        return float(self["kgrid_halfwidth"])

    @property
    def urategrid_halfwidth(self) -> float:
        return self.narrow(self["urategrid_halfwidth"])

    @property
    def zstep_per_stdz(self) -> float:
        """Distance of neighbouring log-productivity points in units of stdz."""
        return (2.0 * self["tauchen_width"]) / (self.nz - 1)

    @property
    def tol_Q(self) -> float:
        return float(self["tol_Q"])

    @cached_property
    def steady_state(self) -> dict[str, float]:
        """The ten values of the run log's steady state and stdz, in the
        programs' order of operations."""
        amatch, beta, eta = self.amatch, self.beta, float(self["eta"])
        uratess = self.srate / (self.srate + amatch)
        iratess = 1.0 / beta - self.grossreturn
        employed = 1.0 - uratess
        kss = (iratess / self.alpha) ** (1.0 / (self.alpha - 1.0)) * employed
        yss = (kss / employed) ** self.alpha * self.laborshare
        bval = self["brate"] * yss
        d = 1.0 - beta * ((1.0 - self.srate) - eta * amatch)
        kappa = (((beta * (yss - bval)) * (1.0 - eta)) * amatch) / d
        wss = ((yss - bval) + kappa) * eta + bval
        dss = (yss - wss) * employed - kappa * uratess
        rhoz = self.narrow(self["rhoz"])
        stdz = self.narrow(self["sigmae"]) / math.sqrt(1.0 - rhoz * rhoz)
        return {"lambdafss": amatch, "lambdawss": amatch, "uratess": uratess,
                "iratess": iratess, "kss": kss, "yss": yss, "bval": bval, "kappa": kappa,
                "wss": wss, "dss": dss, "stdz": stdz}

    # ---- comparison

    def differences(self, other: Model, keys: tuple[str, ...] = STRUCTURAL
                    ) -> list[tuple[str, Any, Any]]:
        """(key, this value, the other's) of the keys whose values differ."""
        return [(k, self[k], other[k]) for k in keys if self[k] != other[k]]

    def changed_keys(self) -> list[tuple[str, Any]]:
        """(key, value) of the keys that differ from the built-in calibration of
        the same wage rule; a key left out of a file takes its value from
        the others (the elasticity follows eta) and counts as unchanged."""
        base = builtin(self.wage)
        for key, default in OPTIONAL_KEYS.items():
            base[key] = default(self.values)
        return [(k, v) for k, v in self.values.items() if k in base and v != base[k]]
