"""The grid-refinement table: runs of one calibration solved at several grid
sizes, their moments, den Haan's statistics and Euler errors side by side in
the order of the sizes, with the move of each figure over the last step of the
refinement, so that a reader sees whether the answer still moves with the
grid."""

from __future__ import annotations

import csv
import html
import io
import math
from dataclasses import dataclass

from . import accuracy as ac
from . import moments as mm
from .readers import Run

GRID_KEYS = ("nk", "nu", "nz")
DASH = "\u2013"

# The accuracy figures of the table: (accuracy.toml table, key).
ACCURACY_ROWS = [("euler_grid", "max_log10"), ("euler_grid", "mean_log10"),
                 ("euler_simulation", "max_log10"), ("euler_simulation", "mean_log10"),
                 ("den_haan", "capital_max_pct"), ("den_haan", "capital_mean_pct"),
                 ("den_haan", "consumption_max_pct"), ("den_haan", "consumption_mean_pct")]
_ACCURACY = {(table, key): (what, fmt) for table, key, what, fmt in ac.ROWS}


@dataclass
class Row:
    """One figure at every size: its group, name, key (for the CSV), values
    in the order of the sizes (None where not given), and how its last step
    is shown: "relative" (a moment, in percent of the coarser value) or
    "difference" (an accuracy figure, in its own unit)."""

    group: str
    name: str
    key: str
    values: list[float | None]
    fmt: str
    step: str

    def last_step(self) -> float | None:
        if len(self.values) < 2:
            return None
        before, last = self.values[-2], self.values[-1]
        if before is None or last is None or math.isnan(before) or math.isnan(last):
            return None
        if self.step == "relative":
            return None if before == 0 else 100.0 * (last / before - 1.0)
        return last - before


def sizes_of(run: Run) -> tuple[int, int, int]:
    return tuple(int(run.model[k]) for k in GRID_KEYS)


def family(runs: list[Run]) -> str | list[int]:
    """The positions of the runs in the order of their grid sizes (nk, then
    nu, then nz) when they are runs of one calibration at different sizes:
    every key but nk, nu and nz the same, no size twice. Otherwise why not."""
    if len(runs) < 2:
        return "one run was given"
    first = runs[0]
    for run in runs[1:]:
        for key, value in first.model.values.items():
            if key not in GRID_KEYS and run.model.values.get(key) != value:
                return "%s and %s differ in %s (%s, %s)" % (
                    first.folder, run.folder, key, value, run.model.values.get(key))
    sizes = [sizes_of(r) for r in runs]
    for i, s in enumerate(sizes):
        if s in sizes[:i]:
            return "%s and %s have the same grid sizes (nk %d, nu %d, nz %d)" % (
                runs[sizes.index(s)].folder, runs[i].folder, *s)
    return sorted(range(len(runs)), key=lambda i: sizes[i])


def column_names(runs: list[Run]) -> list[str]:
    """'nk 21', or with nu and nz where they vary among the runs."""
    sizes = [sizes_of(r) for r in runs]
    varying = [d for d in range(3) if len({s[d] for s in sizes}) > 1] or [0]
    if 0 not in varying:
        varying = [0] + varying
    return [", ".join("%s %d" % (GRID_KEYS[d], s[d]) for d in varying) for s in sizes]


def rows(runs: list[Run], results: list[mm.Moments]) -> list[Row]:
    """The table's figures for runs in the order of their sizes, with their
    moments."""
    out = []
    for key, short, long in mm.VARIABLES:
        out.append(Row("moments", "sd(%s), %s" % (short, long), "sd_%s" % key,
                       [m.sd[key] for m in results], "%.4f", "relative"))
    for key, short, long in mm.VARIABLES:
        if key != mm.REFERENCE:
            out.append(Row("moments", "sd(%s) / sd(p)" % short, "rel_sd_%s" % key,
                           [m.rel_sd[key] for m in results], "%.3f", "relative"))
    out.append(Row("moments", "corr(u, v)", "corr_u_v", [m.corr["u", "v"] for m in results],
                   "%.3f", "relative"))
    for table, key in ACCURACY_ROWS:
        what, fmt = _ACCURACY[table, key]
        group = "den Haan" if table == "den_haan" else "Euler errors"
        out.append(Row(group, what, "%s.%s" % (table, key),
                       [None if r.accuracy is None else r.accuracy.get(table, key)
                        for r in runs], fmt, "difference"))
    out.append(Row("solve", "outer iterations", "outer_iterations",
                   [float(r.iterations[-1]) for r in runs], "%.0f", "difference"))
    return out


def _shown(value: float | None, fmt: str) -> str:
    return DASH if value is None or math.isnan(value) else fmt % value


def _step_text(row: Row) -> str:
    step = row.last_step()
    if step is None:
        return DASH
    if row.step == "relative":
        return "%+.2f %%" % step
    return ("%+" + row.fmt[1:]) % step


def csv_text(runs: list[Run], table: list[Row]) -> str:
    """One line per figure and size: group, figure, key, nk, nu, nz, value."""
    f = io.StringIO(newline="")
    w = csv.writer(f)
    w.writerow(["group", "figure", "key", "nk", "nu", "nz", "value"])
    for row in table:
        for run, v in zip(runs, row.values):
            w.writerow([row.group, row.name, row.key, *sizes_of(run),
                        "" if v is None or math.isnan(v) else repr(float(v))])
    return f.getvalue()


LAST_STEP = "last step"
CAPTION = ("Each figure at every grid size, coarse to fine; %s: the move from the size before "
           "the finest to the finest, in percent of the coarser value for a moment and in the "
           "figure's own unit for an accuracy figure (log10 |EE|; percent for den Haan's "
           "statistics)." % LAST_STEP)


def markdown(runs: list[Run], table: list[Row]) -> str:
    names = column_names(runs)
    lines = ["## Grid refinement", "", CAPTION, "", _md_row(["figure", *names, LAST_STEP]),
             _md_row(["---"] + ["---:"] * (len(names) + 1))]
    for row in table:
        lines.append(_md_row([row.name] + [_shown(v, row.fmt) for v in row.values]
                             + [_step_text(row)]))
    return "\n".join(lines) + "\n"


def _md_row(cells: list[str]) -> str:
    return "| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |"


def html_table(runs: list[Run], table: list[Row]) -> str:
    e = html.escape
    head = "".join("<th>%s</th>" % e(n) for n in [*column_names(runs), LAST_STEP])
    out = ['<table class="num" id="refinement"><thead><tr><th>figure</th>%s</tr></thead><tbody>'
           % head]
    group = None
    for row in table:
        if row.group != group:
            group = row.group
            out.append('<tr class="head"><td class="text" colspan="%d">%s</td></tr>'
                       % (len(runs) + 2, e(group)))
        out.append("<tr><th>%s</th>%s<td>%s</td></tr>" % (
            e(row.name), "".join("<td>%s</td>" % e(_shown(v, row.fmt)) for v in row.values),
            e(_step_text(row))))
    out.append("</tbody></table>")
    return "\n".join(out)
