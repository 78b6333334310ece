"""The calibration of a run: the one place where the report learns the model's
parameters, dimensions and wage rule.

The report keeps no copy of the calibration keys: the model's own library
gives them, through the Python module lsm in this process where it imports
(unless --lsm names a program), else through the lsm program it is pointed
at (--lsm, else $LSM, else `lsm` on the PATH, else this project's build
tree). `lsm calibration --format json` (the module's keys_json) gives the key
table (kinds, built-in values of both wage rules, limits, roles, meanings)
and `lsm resolve --format json` (the module's resolved_json) a calibration's
values with the constants the programs derive from it and its steady state
(docs/calibration-json.md); the module and the program give the same text.

A folder written by `lsm solve` holds its resolved calibration in
calibration.toml, which is read here; a key it leaves out (a file of an
earlier version) takes the built-in value of its wage rule, as lsm would,
and the page says so. A folder of solver_a or solver_b holds none: their
calibrations are lsm's built-in ones.
"""

from __future__ import annotations

import functools
import json
import math
import os
import subprocess
import tempfile
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .program import LsmError, find_lsm

CALIBRATION_FILE = "calibration.toml"
WAGE_RULES = ("rigid", "bargained")
PROGRAM_RULE = {"solver_a": "rigid", "solver_b": "bargained"}
SIZES = ("nk", "nu", "nz")
# The json formats of lsm this module reads.
JSON_FORMAT = 1
LSM_TIMEOUT = 60.0


class CalibrationError(Exception):
    """A calibration.toml that cannot be read or does not describe a run."""


# The lsm program given to the report (--lsm); None: found as the study finds it.
_chosen_lsm: str | None = None


def use_lsm(path: str | None) -> None:
    """The lsm program whose key table and steady states the report uses
    (None: the module lsm where it imports, else the program found)."""
    global _chosen_lsm  # noqa: PLW0603 - the report's one command-line choice
    _chosen_lsm = path


@functools.lru_cache(maxsize=1)
def _imported_core():
    """The extension of the Python module lsm, None where it does not import."""
    try:
        from lsm import _core
    except ImportError:
        return None
    return _core


def module_core():
    """The module's extension that answers for lsm: None where --lsm names a
    program or the module does not import."""
    return None if _chosen_lsm else _imported_core()


def lsm_program() -> Path:
    try:
        return find_lsm(_chosen_lsm)
    except LsmError as e:
        raise CalibrationError("the report learns the calibration keys from lsm: %s" % e
                               ) from None


@functools.lru_cache(maxsize=256)
def _lsm_json(lsm: str, args: tuple[str, ...], stdin: str = "") -> dict[str, Any]:
    """lsm's json answer to args (stdin: the text on its standard input)."""
    try:
        p = subprocess.run([lsm, *args], input=stdin, capture_output=True, text=True,
                           timeout=LSM_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise CalibrationError("cannot run %s %s: %s" % (lsm, args[0], e)) from None
    if p.returncode != 0:
        lines = [s for s in p.stderr.splitlines() if s.strip()]
        last = lines[-1].removeprefix("lsm: ") if lines else "status %d" % p.returncode
        raise CalibrationError(last)
    try:
        data = json.loads(p.stdout)
    except json.JSONDecodeError as e:
        raise CalibrationError("%s %s --format json: not JSON: %s" % (lsm, args[0], e)) from None
    return _checked_format(data, lsm)


def _checked_format(data: dict[str, Any], source: str) -> dict[str, Any]:
    if data.get("format") != JSON_FORMAT:
        raise CalibrationError("%s: json format %r, this report reads %d (an lsm of another "
                               "version)" % (source, data.get("format"), JSON_FORMAT))
    return data


@functools.lru_cache(maxsize=1)
def _module_keys(core) -> dict[str, Any]:
    return _checked_format(json.loads(core.keys_json()), "the module lsm")


@functools.lru_cache(maxsize=256)
def _module_resolved(core, text: str) -> dict[str, Any]:
    """`lsm resolve /dev/stdin --format json` of text, through the module:
    the text goes through a file of its own, which a refusal names as the
    program names its standard input."""
    fd, name = tempfile.mkstemp(prefix="lsm-report-", suffix=".toml")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        try:
            answer = core.resolved_json(name, "", [])
        except core.CalibrationFault as e:
            raise CalibrationError(str(e).replace(name, "/dev/stdin")) from None
    finally:
        os.unlink(name)
    return _checked_format(json.loads(answer), "the module lsm")


class KeyTable:
    """lsm's table of calibration keys, in its order."""

    def __init__(self, data: dict[str, Any]):
        self.rows: dict[str, dict[str, Any]] = {row["name"]: row for row in data["keys"]}
        self.keys = tuple(self.rows)
        role = lambda r: tuple(k for k, row in self.rows.items() if row["role"] == r)  # noqa
        # The parameters of the economy itself: two runs that agree on these
        # (and on the precision their values are used in) describe the same
        # household and technology, whatever their grids, tolerances or wage
        # rules.
        self.structural = role("structural")
        # The tolerances and caps of the solver's loops: how closely a
        # calibration is solved, not what it is.
        self.controls = role("control")
        self.integer_keys = tuple(k for k, row in self.rows.items() if row["kind"] == "integer")
        self.text_keys = {k: tuple(row["words"]) for k, row in self.rows.items()
                          if row["kind"] == "word"}
        # The whole-number keys lsm bounds on both sides (the sizes, the
        # months): a calibration.toml beyond them was not written by a run,
        # and its files would not be read.
        self.size_ranges = {
            k: (int(row["limit"]["least"]), int(row["limit"]["most"]))
            for k, row in self.rows.items()
            if row["kind"] == "integer" and "limit" in row
            and row["limit"]["least"] is not None and row["limit"]["most"] is not None}

    def meaning(self, key: str) -> str:
        """A key's short name for pages and axes ("" for no key)."""
        row = self.rows.get(key)
        return row["label"] if row else ""

    def default(self, key: str, rule: str, values: dict[str, Any]) -> Any:
        """The value a key left out of a calibration of wage rule takes (the
        elasticity follows eta)."""
        row = self.rows[key]
        value = row["default"][rule]
        if value is None and row.get("default_follows"):
            return values.get(row["default_follows"], row["default"][rule])
        return value

    def builtin(self, rule: str) -> dict[str, Any]:
        values: dict[str, Any] = {}
        for key in self.keys:
            values[key] = self.default(key, rule, values)
        return values


def key_table() -> KeyTable:
    """The key table of the lsm the report uses."""
    core = module_core()
    if core is not None:
        return KeyTable(_module_keys(core))
    return KeyTable(_lsm_json(str(lsm_program()), ("calibration", "--format", "json")))


def builtin(rule: str) -> dict[str, Any]:
    """The built-in calibration of a wage rule, key -> nominal value."""
    return key_table().builtin(rule)


def single(x: float) -> float:
    """x rounded to single precision and widened back to double."""
    return float(np.float32(x))


def _toml_value(v: Any) -> str:
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, list):
        return "[%s]" % ", ".join(_toml_value(w) for w in v)
    return repr(v)


def resolved(values: dict[str, Any]) -> dict[str, Any]:
    """lsm's resolution of a calibration (every key given): its values,
    derived constants and steady state."""
    text = "".join("%s = %s\n" % (k, _toml_value(v)) for k, v in values.items())
    core = module_core()
    if core is not None:
        return _module_resolved(core, text)
    return _lsm_json(str(lsm_program()), ("resolve", "/dev/stdin", "--format", "json"), text)


def _check_values(path: Path, values: dict[str, Any], table: KeyTable) -> list[str]:
    """Every key of the table, each of its kind, sizes and lengths that a
    folder can have; a key left out takes its built-in value. The keys left
    out, in the table's order."""
    if "wage" not in values:
        raise CalibrationError("%s: no key wage: not a calibration as lsm writes it" % path)
    left_out = [key for key in table.keys if key not in values]
    rule = values["wage"] if values["wage"] in WAGE_RULES else WAGE_RULES[0]
    for key in left_out:
        values[key] = table.default(key, rule, values)
    for key in table.keys:
        v = values[key]
        kind = table.rows[key]["kind"]
        if key in table.text_keys:
            if v not in table.text_keys[key]:
                raise CalibrationError("%s: key %s: %r is not one of %s"
                                       % (path, key, v, ", ".join(map(repr, table.text_keys[key]))))
        elif kind == "seed":
            if not (isinstance(v, list) and len(v) == 2
                    and all(isinstance(w, int) and not isinstance(w, bool) for w in v)):
                raise CalibrationError("%s: key seed: %r is not two whole numbers" % (path, v))
        elif key in table.integer_keys:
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
    for key, (low, high) in table.size_ranges.items():
        if not low <= values[key] <= high:
            raise CalibrationError("%s: key %s: %d is beyond the sizes lsm solves (%d .. %d)"
                                   % (path, key, values[key], low, high))
    if not 0 <= values["burn_in"] < values["periods"]:
        raise CalibrationError("%s: keys periods and burn_in: %d months of which %d left out "
                               "leave none to report" % (path, values["periods"],
                                                         values["burn_in"]))
    if values["max_outer"] < 1:
        raise CalibrationError("%s: key max_outer: %d" % (path, values["max_outer"]))
    return left_out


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


def read_calibration(path: Path) -> tuple[dict[str, Any], list[str]]:
    """The keys of a calibration.toml, checked, and the keys it leaves out
    (given their built-in values)."""
    values = read_toml(path, CalibrationError)
    left_out = _check_values(path, values, key_table())
    return values, left_out


@dataclass(frozen=True)
class Model:
    """A calibration with what the report derives from it.

    values: key -> nominal value (every key of lsm's table); source: where
    they come from, for messages ("calibration.toml" or "the built-in
    rigid-wage calibration"); left_out: the keys a calibration.toml of an
    earlier version left out, given their built-in values; derived: lsm's
    resolution of the values (constants and steady state)."""

    values: dict[str, Any]
    source: str
    left_out: tuple[str, ...] = ()
    derived: dict[str, Any] = field(default_factory=dict, compare=False, repr=False)

    @classmethod
    def builtin(cls, rule: str, program: str = "") -> Model:
        """The built-in calibration of a wage rule; program: whose folder it
        is told for (by the folder's wage.txt)."""
        told = " of %s (told by wage.txt)" % program if program else ""
        values = builtin(rule)
        return cls(values, "the built-in %s-wage calibration%s" % (rule, told), (),
                   resolved(values))

    @classmethod
    def from_file(cls, path: Path) -> Model:
        values, left_out = read_calibration(path)
        known = {k: values[k] for k in key_table().keys}
        try:
            derived = resolved(known)
        except CalibrationError as e:
            raise CalibrationError("%s: lsm refuses it: %s" % (path, e)) from None
        return cls(values, CALIBRATION_FILE, tuple(left_out), derived)

    def __getitem__(self, key: str) -> Any:
        return self.values[key]

    @functools.cached_property
    def resolution(self) -> dict[str, Any]:
        """lsm's resolution of the values (made here for a Model built from
        values alone)."""
        if self.derived:
            return self.derived
        return resolved({k: self.values[k] for k in key_table().keys})

    def constant(self, name: str) -> float:
        """A constant of the programs' arithmetic, as lsm derives it (in
        single precision where the programs take that form)."""
        return self.resolution["constants"][name]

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
        return self.constant("beta")

    @property
    def grossreturn(self) -> float:
        """1 - delta, the part of capital kept over a month."""
        return self.constant("gross_return")

    @property
    def alpha(self) -> float:
        return self.constant("alpha")

    @property
    def laborshare(self) -> float:
        return self.constant("labor_share")

    @property
    def srate(self) -> float:
        return self.constant("srate")

    @property
    def amatch(self) -> float:
        return self.constant("amatch")

    @property
    def findexp(self) -> float:
        """Exponent of tightness in the job-finding rate, 1 minus the
        matching elasticity."""
        return self.constant("find_exp")

    @property
    def kgrid_halfwidth(self) -> float:
        return self.constant("kgrid_halfwidth")

    @property
    def urategrid_halfwidth(self) -> float:
        return self.constant("urategrid_halfwidth")

    @property
    def zstep_per_stdz(self) -> float:
        """Distance of neighbouring log-productivity points in units of stdz."""
        return (2.0 * self.constant("tauchen_width")) / (self.nz - 1)

    @property
    def tol_Q(self) -> float:
        return self.constant("tol_Q")

    @property
    def steady_state(self) -> dict[str, float]:
        """The ten values of the run log's steady state and stdz, as lsm
        computes them."""
        return dict(self.resolution["steady_state"])

    # ---- comparison

    def differences(self, other: Model, keys: tuple[str, ...] | None = None
                    ) -> list[tuple[str, Any, Any]]:
        """(key, this value, the other's) of the keys whose values differ (by
        default the structural ones)."""
        keys = key_table().structural if keys is None else keys
        return [(k, self[k], other[k]) for k in keys if self[k] != other[k]]

    def changed_keys(self) -> list[tuple[str, Any]]:
        """(key, value) of the keys that differ from the built-in calibration of
        the same wage rule; a key left out of a file takes its value from
        the others (the elasticity follows eta) and counts as unchanged."""
        table = key_table()
        base: dict[str, Any] = {}
        for key in table.keys:
            base[key] = table.default(key, self.wage, self.values)
        return [(k, v) for k, v in self.values.items() if k in base and v != base[k]]
