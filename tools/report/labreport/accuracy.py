"""The accuracy figures that `lsm solve` writes beside a solution
(accuracy.toml): Euler-equation errors on a fine grid of own capital and along
the simulated months, den Haan's test of the aggregate laws, the equilibrium
residuals, and log10 |EE| across own capital at the steady-state aggregate
point. solver_a and solver_b write no such file; an older lsm's file lacks the
split of the fine grid into its interior and its edges and the location of the
largest errors, which the report then shows as not given."""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .calibration import Model, read_toml
from .errors import InputError

ACCURACY_FILE = "accuracy.toml"

_EULER = ["points", "used", "left_out_consumption_floor", "left_out_policy_at_bound",
          "max_log10", "mean_log10", "p99_log10"]
# The keys the report reads, by table.
KEYS: dict[str, list[str]] = {
    "euler_grid": _EULER,
    "euler_simulation": _EULER,
    "den_haan": ["months", "seeds", "capital_max_pct", "capital_mean_pct",
                 "consumption_max_pct", "consumption_mean_pct", "one_step_capital_max_pct",
                 "one_step_capital_mean_pct", "one_step_consumption_max_pct",
                 "one_step_consumption_mean_pct"],
    "residuals": ["free_entry_max_relative", "errQ", "clamped_capital_share",
                  "clamped_unemployment_share"],
    "euler_steady_point": ["k", "log10"],
}
# The fine grid split at its first and last intervals: read when given.
OPTIONAL_TABLES: dict[str, list[str]] = {"euler_grid_interior": _EULER, "euler_grid_edges": _EULER}
COUNTS = {"points", "used", "left_out_consumption_floor", "left_out_policy_at_bound", "months"}
# Where the largest |EE| of an Euler table lies (keys absent when no point
# was used, or written by an older lsm): indices from 1, and values.
WORST_INDICES = ("worst_month", "worst_iz", "worst_iK", "worst_iu", "worst_ik")
WORST_VALUES = ("worst_K", "worst_u", "worst_k")
EULER_TABLES = ("euler_grid", "euler_grid_interior", "euler_grid_edges", "euler_simulation")

# Rows of the report's table: (table, key, what the figure is, printf format).
ROWS: list[tuple[str, str, str, str]] = [
    ("euler_grid", "max_log10", "Euler error, fine grid of own capital: max log10 |EE|", "%.2f"),
    ("euler_grid", "mean_log10", "Euler error, fine grid: mean log10 |EE|", "%.2f"),
    ("euler_grid", "p99_log10", "Euler error, fine grid: 99th percentile of log10 |EE|", "%.2f"),
    ("euler_grid_interior", "max_log10",
     "Euler error, interior of the fine grid (kgrid(2) to kgrid(nk-1)): max log10 |EE|", "%.2f"),
    ("euler_grid_interior", "mean_log10", "Euler error, interior: mean log10 |EE|", "%.2f"),
    ("euler_grid_interior", "p99_log10", "Euler error, interior: 99th percentile of log10 |EE|",
     "%.2f"),
    ("euler_grid_edges", "max_log10",
     "Euler error, edges of the fine grid (first and last intervals): max log10 |EE|", "%.2f"),
    ("euler_grid_edges", "mean_log10", "Euler error, edges: mean log10 |EE|", "%.2f"),
    ("euler_grid_edges", "p99_log10", "Euler error, edges: 99th percentile of log10 |EE|",
     "%.2f"),
    ("euler_simulation", "max_log10", "Euler error, simulated months: max log10 |EE|", "%.2f"),
    ("euler_simulation", "mean_log10", "Euler error, simulated months: mean log10 |EE|", "%.2f"),
    ("euler_simulation", "p99_log10",
     "Euler error, simulated months: 99th percentile of log10 |EE|", "%.2f"),
    ("den_haan", "capital_max_pct", "den Haan, capital: max 100 |log K^ - log K|", "%.4f"),
    ("den_haan", "capital_mean_pct", "den Haan, capital: mean 100 |log K^ - log K|", "%.4f"),
    ("den_haan", "consumption_max_pct", "den Haan, consumption: max 100 |log C^ - log C|",
     "%.4f"),
    ("den_haan", "consumption_mean_pct", "den Haan, consumption: mean 100 |log C^ - log C|",
     "%.4f"),
    ("den_haan", "one_step_capital_max_pct", "one step ahead, capital: max (%)", "%.4f"),
    ("den_haan", "one_step_capital_mean_pct", "one step ahead, capital: mean (%)", "%.5f"),
    ("den_haan", "one_step_consumption_max_pct", "one step ahead, consumption: max (%)",
     "%.4f"),
    ("den_haan", "one_step_consumption_mean_pct", "one step ahead, consumption: mean (%)",
     "%.5f"),
    ("residuals", "free_entry_max_relative", "free-entry residual: largest relative", "%.1e"),
    ("residuals", "errQ", "final errQ", "%.1e"),
    ("residuals", "clamped_capital_share", "share of months with capital clamped to its grid",
     "%.4f"),
    ("residuals", "clamped_unemployment_share",
     "share of months with unemployment clamped to its grid", "%.4f"),
]


class AccuracyError(Exception):
    """An accuracy.toml that cannot be read or lacks a figure."""


@dataclass
class Accuracy:
    """The figures of one accuracy.toml."""

    path: str
    tables: dict[str, dict[str, Any]]  # table -> key -> value
    k: np.ndarray  # own capital of the steady-point curve
    log10: np.ndarray  # [iz, point] log10 |EE| (NaN where left out)
    fine_points: int | None  # points of the fine grid between neighbouring nodes

    def figure(self, table: str, key: str) -> float:
        return float(self.tables[table][key])

    def get(self, table: str, key: str) -> float | None:
        """A figure, None when the file does not give it (an older lsm's)."""
        v = self.tables.get(table, {}).get(key)
        return None if v is None else float(v)

    def worst(self, table: str) -> str | None:
        """Where an Euler table's largest |EE| lies, e.g. 'z 7, K 11, u 5, k
        579.74 (kgrid 1-2)' on the fine grid, 'month 724: z 4, K 610.44, u
        0.0908, k = K (kgrid 4-5)' along the months; None when not given."""
        t = self.tables.get(table, {})
        if "worst_iz" not in t or "worst_ik" not in t or "worst_k" not in t:
            return None
        between = "(kgrid %d-%d)" % (t["worst_ik"], t["worst_ik"] + 1)
        if "worst_month" in t:
            return "month %d: z %d, K %.2f, u %.4f, k = K %s" % (
                t["worst_month"], t["worst_iz"], t.get("worst_K", math.nan),
                t.get("worst_u", math.nan), between)
        return "z %d, K %s, u %s, k %.2f %s" % (
            t["worst_iz"], t.get("worst_iK", "?"), t.get("worst_iu", "?"), t["worst_k"], between)

    def left_out(self, table: str) -> str:
        """'used of points (n at a bound of the search, m at the consumption floor)'."""
        t = self.tables[table]
        return "%d of %d (left out: %d at a bound of the search, %d at the consumption floor)" % (
            t["used"], t["points"], t["left_out_policy_at_bound"],
            t["left_out_consumption_floor"])


def _is_number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _numbers(path: Path, where: str, v: Any) -> np.ndarray:
    if not isinstance(v, list) or not v or not all(_is_number(x) for x in v):
        raise AccuracyError("%s: %s is not a list of numbers" % (path, where))
    return np.array(v, dtype=float)


def _check_table(path: Path, table: str, t: dict[str, Any], keys: list[str]) -> None:
    for key in keys:
        if key not in t:
            raise AccuracyError("%s: [%s] has no key %s" % (path, table, key))
        v = t[key]
        if key in COUNTS and not (isinstance(v, int) and not isinstance(v, bool) and v >= 0):
            raise AccuracyError("%s: [%s] %s = %r is not a count" % (path, table, key, v))
        if key not in COUNTS and key not in ("seeds", "k", "log10") and not _is_number(v):
            raise AccuracyError("%s: [%s] %s = %r is not a number" % (path, table, key, v))
    for key in WORST_INDICES:
        v = t.get(key, 1)
        if not (isinstance(v, int) and not isinstance(v, bool) and v >= 1):
            raise AccuracyError("%s: [%s] %s = %r is not an index from 1" % (path, table, key, v))
    for key in WORST_VALUES:
        if not _is_number(t.get(key, 0.0)):
            raise AccuracyError("%s: [%s] %s = %r is not a number" % (path, table, key, t[key]))


def read(path: Path, model: Model) -> Accuracy:
    """The figures of an accuracy.toml, checked for every key the report
    shows and for a steady-point curve of the folder's productivity states."""
    data = read_toml(path, AccuracyError)
    for table, keys in KEYS.items():
        t = data.get(table)
        if not isinstance(t, dict):
            raise AccuracyError("%s: no table [%s]" % (path, table))
        _check_table(path, table, t, keys)
    given = [table for table in OPTIONAL_TABLES if table in data]
    for table in given:
        if not isinstance(data[table], dict):
            raise AccuracyError("%s: [%s] is not a table" % (path, table))
        _check_table(path, table, data[table], OPTIONAL_TABLES[table])
    point = data["euler_steady_point"]
    k = _numbers(path, "[euler_steady_point] k", point["k"])
    if not np.all(np.isfinite(k)) or not np.all(np.diff(k) > 0):
        raise AccuracyError("%s: [euler_steady_point] k does not ascend" % path)
    rows = point["log10"]
    if not isinstance(rows, list) or len(rows) != model.nz:
        raise AccuracyError("%s: [euler_steady_point] log10 holds %s rows, expected one per "
                            "productivity state (nz = %d of %s)"
                            % (path, len(rows) if isinstance(rows, list) else "no",
                               model.nz, model.source))
    curves = []
    for i, row in enumerate(rows, start=1):
        curve = _numbers(path, "[euler_steady_point] log10 row %d" % i, row)
        if curve.size != k.size:
            raise AccuracyError("%s: [euler_steady_point] log10 row %d holds %d values, "
                                "expected %d (one per point of k)" % (path, i, curve.size, k.size))
        curves.append(curve)
    log10 = np.array(curves)
    if np.any(np.isinf(log10)):
        raise AccuracyError("%s: [euler_steady_point] log10 holds an infinity" % path)
    fine = data.get("fine_points_between_nodes")
    fine = fine if isinstance(fine, int) and not isinstance(fine, bool) else None
    tables = {table: dict(data[table]) for table in [*KEYS, *given]}
    return Accuracy(str(path), tables, k, log10, fine)


def load(path: Path, model: Model) -> Accuracy | None:
    """The folder's accuracy figures, None when it holds no accuracy.toml."""
    if not path.exists():
        return None
    try:
        return read(path, model)
    except AccuracyError as e:
        raise InputError(str(e)) from None


def shown(value: float, fmt: str, dash: str) -> str:
    return dash if value is None or math.isnan(value) else fmt % value
