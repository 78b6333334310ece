"""The columns of a study's rows (results.csv, history.csv) and how their
values are written."""

import math

from labreport import moments as mm

# Moments of the report (labreport.moments): standard deviation of each
# variable's cyclical component, relative to productivity's, first-order
# autocorrelation, and the correlations of u, v, v/u and p.
MOMENT_COLUMNS: list[str] = (
    ["sd_%s" % key for key, _, _ in mm.VARIABLES]
    + ["rel_sd_%s" % key for key, _, _ in mm.VARIABLES if key != mm.REFERENCE]
    + ["ac1_%s" % key for key, _, _ in mm.VARIABLES]
    + ["corr_%s_%s" % (a, b) for i, a in enumerate(mm.CORR_VARIABLES)
       for b in mm.CORR_VARIABLES[i + 1:]]
)

# Figures of accuracy.toml: (section, key).
ACCURACY_FIELDS: list[tuple[str, str]] = [
    ("euler_grid", "max_log10"), ("euler_grid", "mean_log10"), ("euler_grid", "p99_log10"),
    ("euler_grid", "left_out_policy_at_bound"),
    ("euler_simulation", "max_log10"), ("euler_simulation", "mean_log10"),
    ("euler_simulation", "p99_log10"),
    ("den_haan", "capital_max_pct"), ("den_haan", "capital_mean_pct"),
    ("den_haan", "consumption_max_pct"), ("den_haan", "consumption_mean_pct"),
    ("den_haan", "one_step_capital_max_pct"), ("den_haan", "one_step_consumption_max_pct"),
    ("residuals", "free_entry_max_relative"), ("residuals", "clamped_capital_share"),
    ("residuals", "clamped_unemployment_share"),
]
ACCURACY_COLUMNS: list[str] = ["%s_%s" % field for field in ACCURACY_FIELDS]

# What a solve gives besides moments and accuracy (run.toml, the wall time of
# the lsm process), and the lsm that made it (run.toml's program_path,
# program_sha256 and revision: git describe of its build).
RUN_COLUMNS = ["outer_iterations", "converged", "errQ", "wall_seconds", "lsm_path",
               "lsm_sha256", "lsm_revision"]
# What the study says about a point.
# start: the run key of the solution the solve started from, or "cold".
STATUS_COLUMNS = ["status", "message", "attempts", "source", "hash", "start"]

# Figures a report draws against the varied parameters.
FIGURE_COLUMNS = MOMENT_COLUMNS + ACCURACY_COLUMNS + ["outer_iterations", "errQ",
                                                      "wall_seconds"]

# Statuses of a point. ok: the solve converged; not converged: the run
# completed and wrote its files, but a loop stopped at its cap (lsm's exit
# status 4; the row keeps its figures); failed: lsm ended with another
# non-zero status; timeout: no result within the time limit; lost: the
# process or worker running it was lost; invalid: lsm refused the
# calibration, nothing was run.
OK, NOT_CONVERGED = "ok", "not converged"
FAILED, TIMEOUT, LOST, INVALID = "failed", "timeout", "lost", "invalid"
# A run folder of these holds the run's files and row.json.
COMPLETED = (OK, NOT_CONVERGED)
# Tried again: what another attempt may change (a not-converged run is
# deterministic, so it is not among them).
RETRIED = (FAILED, TIMEOUT, LOST)


def moment_values(m) -> dict:
    """The moment columns of a labreport.moments.Moments."""
    values = {}
    for key, _, _ in mm.VARIABLES:
        values["sd_%s" % key] = m.sd[key]
        if key != mm.REFERENCE:
            values["rel_sd_%s" % key] = m.rel_sd[key]
        values["ac1_%s" % key] = m.ac1[key]
    for i, a in enumerate(mm.CORR_VARIABLES):
        for b in mm.CORR_VARIABLES[i + 1:]:
            values["corr_%s_%s" % (a, b)] = m.corr[a, b]
    return values


def shimer_targets() -> dict:
    """Shimer's (2005) Table 1 as target moments: sd of u, v and v/u relative
    to productivity, and corr(u, v)."""
    targets = {"rel_sd_%s" % key: mm.published_rel_sd(key) for key in ("u", "v", "theta")}
    targets["corr_u_v"] = mm.published_corr("u", "v")
    return targets


def published(name: str) -> float | None:
    """Shimer's (2005) Table 1 figure of a moment column, None without one."""
    return mm.published_column(name)


def text(value) -> str:
    """A value as results.csv writes it: floats with the digits that give back
    the same double, true/false, nothing for a missing value."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return "nan" if math.isnan(value) else repr(value)
    if isinstance(value, (list, tuple)):
        return "[%s]" % ", ".join(text(v) for v in value)
    return str(value)


def number(value) -> float:
    """A column's value as a float (NaN when missing or not a number)."""
    if value is None or value == "":
        return math.nan
    if isinstance(value, bool):
        return float(value)
    try:
        return float(value)
    except (TypeError, ValueError):
        return math.nan
