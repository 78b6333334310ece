"""Whether a folder holds a solution to trust: its run.toml says whether every
loop of the solve converged, its accuracy.toml whether the solution's errors
stay within the thresholds below (docs/report.md gives their reasons). The
report leads with a warning box for each folder that fails either. A folder
without these files (solver_a's and solver_b's) is not judged on what it
lacks."""

from __future__ import annotations

import hashlib
import html
import math
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .calibration import CALIBRATION_FILE, read_toml
from .errors import InputError

RUN_FILE = "run.toml"
LOOPS = ("outer", "tightness", "household")


@dataclass(frozen=True)
class Threshold:
    """A figure of accuracy.toml and the value beyond which the solution is
    not good: above `limit` (or not a finite number)."""

    table: str
    key: str
    what: str
    fmt: str
    limit: float
    meaning: str  # what the limit stands for, e.g. "an error of 1 % of consumption"


THRESHOLDS: list[Threshold] = [
    Threshold("euler_grid_interior", "max_log10",
              "largest Euler error on the interior of the own-capital grid, log10 |EE| "
              "([euler_grid_interior] max_log10)", "%.2f", -2.0,
              "an error of 1 % of consumption"),
    Threshold("euler_simulation", "max_log10",
              "largest Euler error along the simulated months, log10 |EE| "
              "([euler_simulation] max_log10)", "%.2f", -2.0, "an error of 1 % of consumption"),
    Threshold("den_haan", "capital_max_pct",
              "den Haan's largest capital error, 100 |log K^ - log K| "
              "([den_haan] capital_max_pct)", "%.3f", 1.0, "1 % of aggregate capital"),
    Threshold("den_haan", "consumption_max_pct",
              "den Haan's largest consumption error, 100 |log C^ - log C| "
              "([den_haan] consumption_max_pct)", "%.3f", 1.0, "1 % of aggregate consumption"),
    Threshold("residuals", "free_entry_max_value",
              "free-entry residual in values, the largest gap between a filled job's value and "
              "a vacancy's expected cost, in units of that cost at tightness 1 "
              "([residuals] free_entry_max_value)",
              "%.1e", 1e-3, "0.1 % of a vacancy's expected cost"),
    Threshold("residuals", "free_entry_max_relative",
              "free-entry residual, the largest relative change of tightness in one update "
              "([residuals] free_entry_max_relative)", "%.1e", 1e-3, "0.1 % of tightness"),
]


class RunFileError(Exception):
    """A run.toml that cannot be read or lacks what it reports."""


@dataclass
class RunStatus:
    """What a run.toml says of the solve's loops."""

    path: str
    converged: bool
    capped: list[str]  # the loops that stopped at their cap
    why: list[str] = field(default_factory=list)  # the keys that say so


def _table(path: Path, data: dict[str, Any], name: str) -> dict[str, Any]:
    t = data.get(name)
    if not isinstance(t, dict):
        raise RunFileError("%s: no table [%s]" % (path, name))
    return t


def read_run(path: Path) -> RunStatus | None:
    """The loops of a folder's run.toml; None without the file. A run.toml
    without the top-level `converged` (an older lsm's) is read from its
    tables: [outer] converged, and the capped solves of the inner loops."""
    if not path.exists():
        return None
    data = read_toml(path, RunFileError)
    if "converged" in data:
        converged, capped = data["converged"], data.get("capped", [])
        if not isinstance(converged, bool):
            raise RunFileError("%s: converged = %r is not true or false" % (path, converged))
        if not isinstance(capped, list) or not all(isinstance(c, str) for c in capped):
            raise RunFileError("%s: capped = %r is not a list of loop names" % (path, capped))
        why = ["capped = [%s]" % ", ".join('"%s"' % c for c in capped)] if capped else [
            "converged = false"]
        return RunStatus(str(path), converged, list(capped), [] if converged else why)
    capped, why = [], []
    outer = _table(path, data, "outer").get("converged")
    if not isinstance(outer, bool):
        raise RunFileError("%s: [outer] converged = %r is not true or false" % (path, outer))
    if not outer:
        capped.append("outer")
        why.append("[outer] converged = false")
    for loop in LOOPS[1:]:
        n = _table(path, data, loop).get("capped_solves", 0)
        if not isinstance(n, int) or isinstance(n, bool) or n < 0:
            raise RunFileError("%s: [%s] capped_solves = %r is not a count" % (path, loop, n))
        if n > 0:
            capped.append(loop)
            why.append("[%s] capped_solves = %d" % (loop, n))
    return RunStatus(str(path), not capped, capped, why)


# The key of run.toml that ties it to the calibration.toml of its run.
CALIBRATION_DIGEST = "calibration_sha256"


def check_belongs(folder: Path) -> None:
    """An lsm folder (one with calibration.toml) holds a whole run only with
    the run.toml of that calibration: lsm removes the earlier run's run.toml
    when it starts and writes its own last, with the SHA-256 of the
    calibration.toml beside it. Raises RunFileError, one line naming the
    file, for a folder without run.toml (the run did not complete), one whose
    run.toml has no digest (an older lsm's), or one whose digest is another
    calibration's (files of two runs)."""
    run, calibration = folder / RUN_FILE, folder / CALIBRATION_FILE
    if not calibration.is_file():
        # A FIFO would wait for a writer while its digest is taken.
        raise RunFileError("%s: not a regular file (a run writes its TOML files as regular "
                           "files)" % calibration)
    if not run.exists():
        raise RunFileError("%s: missing: the run that wrote %s did not complete (lsm writes "
                           "run.toml last); solve it again" % (run, calibration))
    data = read_toml(run, RunFileError)
    digest = data.get(CALIBRATION_DIGEST)
    if not isinstance(digest, str):
        raise RunFileError("%s: no %s = \"...\": a run of an older lsm, which cannot tell whether "
                           "its files belong to %s; solve it again"
                           % (run, CALIBRATION_DIGEST, calibration))
    try:
        actual = hashlib.sha256(calibration.read_bytes()).hexdigest()
    except OSError as e:
        raise RunFileError("%s: cannot read: %s" % (calibration, e.strerror)) from None
    if digest != actual:
        raise RunFileError("%s: %s is not that of %s: the files are of two runs (the later one "
                           "did not complete); solve it again" % (run, CALIBRATION_DIGEST,
                                                                 calibration))


def load_run_status(path: Path) -> RunStatus | None:
    try:
        return read_run(path)
    except RunFileError as e:
        raise InputError(str(e)) from None


LOOP_NAMES = {"outer": "the outer loop on the prices Q",
              "tightness": "the tightness loop (free entry)",
              "household": "the household's value-function iteration"}


def findings(run) -> list[str]:
    """One sentence per reason not to trust a run's solution: loops that
    stopped at their cap, figures beyond their thresholds."""
    found = []
    status = run.status
    if status is not None and not status.converged:
        loops = " and ".join(LOOP_NAMES.get(c, c) for c in status.capped) or "a loop"
        caps = "their caps" if len(status.capped) > 1 else "its cap"
        found.append("not converged: %s stopped at %s (run.toml: %s); the files hold the "
                     "last iterate, not a solution" % (loops, caps, "; ".join(status.why)))
    acc = run.accuracy
    if acc is None:
        return found
    for t in THRESHOLDS:
        value = acc.get(t.table, t.key)
        if t.key == "free_entry_max_relative" and acc.get(t.table, "free_entry_max_value") is not None:
            continue  # judged in values: near the corner the relative change of tightness is large
        if value is None or value <= t.limit:
            continue  # not given (an older lsm's file), or within the threshold
        shown = "nan" if math.isnan(value) else t.fmt % value
        where = acc.worst(t.table) if t.key == "max_log10" else None
        found.append("%s: %s, above the threshold %g (%s)%s" % (
            t.what, shown, t.limit, t.meaning, ", at %s" % where if where else ""))
    tol = run.model["tol_Q"]
    errq = acc.get("residuals", "errQ")
    if errq is not None and not errq <= tol and not (status and "outer" in status.capped):
        found.append("final errQ ([residuals] errQ): %.1e, above the threshold tol_Q = %g of "
                     "the calibration" % (errq, tol))
    return found


def boxes_html(alerts: list[tuple[str, str, list[str]]]) -> str:
    """The warning boxes of the report page: (label, folder, findings) each."""
    e = html.escape
    out = []
    for label, folder, found in alerts:
        out.append('<div class="alert"><b>Warning: %s</b> (<code>%s</code>) is not a good '
                   "solution:<ul>%s</ul></div>"
                   % (e(label), e(folder), "".join("<li>%s</li>" % e(f) for f in found)))
    return "\n".join(out)


def boxes_markdown(alerts: list[tuple[str, str, list[str]]]) -> str:
    """The warning boxes as markdown quotes, each followed by a blank line."""
    out = []
    for label, folder, found in alerts:
        out.append("> **Warning: %s** (`%s`) is not a good solution:" % (label, folder))
        out.append(">")
        out += ["> - %s" % f.replace("|", "\\|") for f in found]
        out.append("")
    return "\n".join(out) + ("\n" if out else "")
