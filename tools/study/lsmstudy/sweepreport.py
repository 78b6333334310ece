"""The sweep report: one self-contained HTML page of a study's points.

It leads with the figures an economist reads first, against the first
varied key (one colour per value of the second, when two vary):

- the moments against Shimer's (2005) data: the standard deviations of
  unemployment, vacancies and tightness relative to productivity's, and the
  correlation of unemployment and vacancies, the data as a reference line;
- the accuracy of the solutions: the largest Euler-equation errors on the
  fine grid and along the simulated months, den Haan's errors of the laws of
  capital and consumption;
- convergence: the outer loop's iterations and final errQ, points that did
  not converge marked apart;
- when two keys vary, heat maps over both with a colour bar.

Every other figure is in the table of points and in results.csv. A study of
one point, or whose keys take one value each, has nothing to draw along: it
gets the table only. The moment and accuracy figures show the converged
points only (a point that did not converge holds the figures of an
unfinished iterate); the convergence figure shows every completed point.

The figures are matplotlib's, inline as SVG with their text kept as text.
"""

from __future__ import annotations

import functools
import gc
import html
import io
import math
import os
import textwrap
import threading
from pathlib import Path

import numpy as np

from labreport import moments as mm
from labreport import provenance
from labreport import calibration
from labreport.figures import finish, plt
# matplotlib's own modules after labreport.figures, which chooses its backend.
from matplotlib.font_manager import FontProperties
from matplotlib.mathtext import MathTextParser

from . import columns as col

# The study tool's own pyproject.toml, whose version the page gives.
PROJECT_FILE = Path(__file__).resolve().parent.parent / "pyproject.toml"
MAX_TABLE_ROWS = 500
# Columns of the page's table of points, after the varied keys and the status.
TABLE_COLUMNS = (["rel_sd_u", "rel_sd_v", "rel_sd_theta", "corr_u_v", "ac1_u", "ac1_theta",
                  "euler_grid_max_log10", "euler_grid_mean_log10", "euler_simulation_max_log10",
                  "den_haan_capital_max_pct", "den_haan_consumption_max_pct",
                  "residuals_free_entry_max_relative", "outer_iterations", "errQ",
                  "converged", "wall_seconds"])
# The figures that lead the page: (id, title, caption, panels); a panel is a
# column of the rows.
MOMENT_PANELS = ["rel_sd_u", "rel_sd_v", "rel_sd_theta", "corr_u_v"]
ACCURACY_PANELS = ["euler_grid_max_log10", "euler_simulation_max_log10",
                   "den_haan_capital_max_pct", "den_haan_consumption_max_pct"]
CONVERGENCE_PANELS = ["outer_iterations", "errQ"]
# Heat maps over two varied keys.
HEAT_MAPS = ["rel_sd_theta", "euler_grid_max_log10", "den_haan_capital_max_pct",
             "outer_iterations"]
COLOURS = plt.cm.tab10.colors
WIDTH = 10.0  # inches of a figure of panels

_ACCURACY_TABLES = {"euler_grid": "Euler error, fine grid of own capital",
                    "euler_simulation": "Euler error, simulated months",
                    "den_haan": "den Haan", "residuals": ""}
_ACCURACY_KEYS = {
    "max_log10": ("max", "log10 |EE|"), "mean_log10": ("mean", "log10 |EE|"),
    "p99_log10": ("99th percentile", "log10 |EE|"),
    "left_out_policy_at_bound": ("points left out at a bound of the search", "points"),
    "capital_max_pct": ("capital, max error", "%"),
    "capital_mean_pct": ("capital, mean error", "%"),
    "consumption_max_pct": ("consumption, max error", "%"),
    "consumption_mean_pct": ("consumption, mean error", "%"),
    "one_step_capital_max_pct": ("capital, max one-step error", "%"),
    "one_step_consumption_max_pct": ("consumption, max one-step error", "%"),
    "free_entry_max_relative": ("free-entry residual, largest", "relative"),
    "clamped_capital_share": ("months with capital clamped to its grid", "share"),
    "clamped_unemployment_share": ("months with unemployment clamped to its grid", "share"),
}
_OTHER = {"outer_iterations": ("outer iterations", ""),
          "errQ": ("final errQ", "largest change of the state prices"),
          "wall_seconds": ("wall time of the solve", "s"),
          "converged": ("converged", "")}

CSS = """
body { font-family: sans-serif; max-width: 1150px; margin: 2em auto; padding: 0 1em;
       color: #222; line-height: 1.4; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; border-bottom: 1px solid #ccc; }
table.num { border-collapse: collapse; margin: 0.6em 0; font-size: 0.85em; }
table.num th, table.num td { border: 1px solid #ccc; padding: 2px 6px; }
table.num th { font-weight: normal; background: #f4f4f4; }
table.num td { text-align: right; font-variant-numeric: tabular-nums; }
td.text { text-align: left; }
figure { margin: 1.5em 0; } figure svg { max-width: 100%; height: auto; }
figcaption { font-size: 0.9em; color: #444; max-width: 60em; }
code { background: #f3f3f3; padding: 0 3px; } .bad { color: #a00; } .capped { color: #a60; }
p.note { font-size: 0.9em; color: #444; } p.made { font-size: 0.85em; color: #555; }
"""


def column_name(name: str) -> tuple[str, str]:
    """(readable name, unit) of a column of the rows; a calibration key is
    told by its meaning."""
    variables = [key for key, _, _ in mm.VARIABLES]
    for prefix in ("rel_sd_", "sd_", "ac1_"):
        key = name[len(prefix):]
        if name.startswith(prefix) and key in variables:
            short, long = mm.SHORT[key], mm.LONG[key]
            if prefix == "rel_sd_":
                return "sd(%s) / sd(p): %s relative to productivity" % (short, long), "ratio"
            if prefix == "sd_":
                return "sd(%s): %s" % (short, long), "log deviation from trend"
            return "autocorrelation of %s (%s)" % (short, long), "quarterly, first order"
    if name.startswith("corr_"):
        for a in mm.CORR_VARIABLES:
            b = name[len("corr_%s_" % a):]
            if name.startswith("corr_%s_" % a) and b in mm.CORR_VARIABLES:
                return ("corr(%s, %s): %s and %s" % (mm.SHORT[a], mm.SHORT[b], mm.LONG[a],
                                                    mm.LONG[b]), "correlation")
    for table, told in _ACCURACY_TABLES.items():
        key = name[len(table) + 1:]
        if name.startswith(table + "_") and key in _ACCURACY_KEYS:
            what, unit = _ACCURACY_KEYS[key]
            return ("%s: %s" % (told, what) if told else what[0].upper() + what[1:]), unit
    if name in _OTHER:
        return _OTHER[name]
    meaning = _meaning(name)
    if meaning:
        return "%s (%s)" % (meaning, name), ""
    return name, ""


def _meaning(key: str) -> str:
    """A calibration key's meaning in lsm's key table ("" for another name)."""
    try:
        return calibration.key_table().meaning(key)
    except calibration.CalibrationError:
        return ""


def axis_label(name: str, width: float = 45, short: bool = False) -> str:
    """'sd(u) / sd(p): unemployment relative to productivity (ratio)'; short:
    the name up to its colon, for an axis below a title that gives it whole."""
    what, unit = column_name(name)
    if short:
        what = what.split(":")[0]
    text = "%s (%s)" % (what, unit) if unit else what
    return textwrap.fill(text, int(width))


def key_label(key: str) -> str:
    """A varied key as an axis or legend names it: 'brate: benefit as a share
    of steady-state output per worker'."""
    meaning = _meaning(key)
    return "%s: %s" % (key, meaning) if meaning else key


def _is_number(v) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def varying(sweep, rows: list[dict]) -> list[str]:
    """The varied keys that take more than one value over the rows."""
    return [k for k in sweep.varied if len({col.text(r.get(k)) for r in rows}) > 1]


def _positions(rows: list[dict], key: str):
    """(x of each row, tick positions, tick labels or None): numbers where the
    key's values are numbers, else places 0, 1, 2... in the order of the
    values' texts (the wage rule, the seed)."""
    raw = [r.get(key) for r in rows]
    if all(_is_number(v) for v in raw):
        return [float(v) for v in raw], None, None
    labels = sorted({col.text(v) for v in raw})
    return [float(labels.index(col.text(v))) for v in raw], list(range(len(labels))), labels


def _groups(rows: list[dict], key: str | None):
    """[(legend text, rows)] by the value of the second key, in the order of
    its values."""
    if key is None:
        return [(None, rows)]
    values: dict[str, list] = {}
    for r in rows:
        values.setdefault(col.text(r.get(key)), []).append(r)
    order = sorted(values, key=lambda t: (0, col.number(t), "") if math.isfinite(
        col.number(t)) else (1, 0.0, t))
    return [("%s = %s" % (key, t), values[t]) for t in order]


def _panels(n: int):
    columns = min(n, 2)
    rows = (n + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(WIDTH, 3.3 * rows + 0.8), squeeze=False)
    return fig, list(axes.flat)


def line_figure(sweep, rows: list[dict], keys: list[str], title: str, panels: list[str],
                reference=None, capped=()):
    """Each panel's column against the first key, a line per value of the
    second key (legend below); reference: column -> value drawn as a
    dashed line (the data); capped: rows drawn as open crosses (points that
    did not converge)."""
    x_key = keys[0]
    second = keys[1] if len(keys) > 1 else None
    every = list(rows) + list(capped)
    xs, ticks, labels = _positions(every, x_key)
    where = {id(r): x for r, x in zip(every, xs)}
    log = sweep.scale_of(x_key) == "log" and labels is None and all(x > 0 for x in xs)
    fig, axes = _panels(len(panels))
    groups = _groups(every, second)
    for ax, name in zip(axes, panels):
        for n, (legend, members) in enumerate(groups):
            colour = COLOURS[n % len(COLOURS)]
            for status, style in ((col.OK, "line"), (col.NOT_CONVERGED, "cross")):
                pts = sorted((where[id(r)], col.number(r.get(name))) for r in members
                             if r["status"] == status)
                pts = [(a, b) for a, b in pts
                       if math.isfinite(b) and (b > 0 or name != "errQ")]
                if not pts:
                    continue
                if style == "line":
                    ax.plot([a for a, _ in pts], [b for _, b in pts], "o-", ms=4, lw=1.2,
                            color=colour, label=legend or "converged points")
                else:
                    ax.plot([a for a, _ in pts], [b for _, b in pts], "x", ms=7, mew=1.5,
                            color=colour)
        if reference and reference.get(name) is not None:
            ax.axhline(reference[name], color="black", ls="--", lw=1.0,
                       label=mm.PUBLISHED_LABEL)
        if name == "errQ":
            ax.set_yscale("log")
        if log:
            ax.set_xscale("log")
        if ticks is not None:
            ax.set_xticks(ticks, labels)
        ax.set_title(textwrap.fill(column_name(name)[0], 50), fontsize=10)
        ax.set_xlabel(textwrap.fill(key_label(x_key), 60))
        ax.set_ylabel(axis_label(name, 40, short=True))
    for ax in axes[len(panels):]:
        ax.set_visible(False)
    handles, names = [], []
    for ax in axes[:len(panels)]:
        for h, t in zip(*ax.get_legend_handles_labels()):
            if t not in names and not t.startswith("_"):
                handles.append(h)
                names.append(t)
    if capped:
        handles.append(plt.Line2D([], [], ls="", marker="x", color="grey", ms=7, mew=1.5))
        names.append("did not converge (a loop stopped at its cap)")
    fig.suptitle(title, fontsize=11)
    return finish(fig, handles, names, title=key_label(second) if second else None)


def heat_map_figure(sweep, rows: list[dict], keys: list[str], name: str):
    """The column over the two keys (first across, second up), a cell per
    point, grey where a point has no value; the colour bar gives the scale."""
    (x_key, y_key) = keys[:2]
    xt = sorted({col.text(r.get(x_key)) for r in rows}, key=_order)
    yt = sorted({col.text(r.get(y_key)) for r in rows}, key=_order)
    grid = np.full((len(yt), len(xt)), np.nan)
    for r in rows:
        v = col.number(r.get(name)) if r["status"] == col.OK else math.nan
        i, j = yt.index(col.text(r.get(y_key))), xt.index(col.text(r.get(x_key)))
        if math.isfinite(v):
            grid[i, j] = v
    fig, ax = plt.subplots(figsize=(6.4, 4.8))
    ax.grid(False)
    cmap = plt.cm.viridis.copy()
    cmap.set_bad("#dddddd")
    mesh = ax.pcolormesh(np.ma.masked_invalid(grid), cmap=cmap, edgecolors="white",
                         linewidth=0.5)
    ax.set_xticks(np.arange(len(xt)) + 0.5, xt, rotation=45 if len(xt) > 6 else 0)
    ax.set_yticks(np.arange(len(yt)) + 0.5, yt)
    ax.set_xlabel(textwrap.fill(key_label(x_key), 60))
    ax.set_ylabel(textwrap.fill(key_label(y_key), 40))
    ax.set_title(textwrap.fill(column_name(name)[0], 55), fontsize=10)
    bar = fig.colorbar(mesh, ax=ax)
    bar.solids.set_rasterized(False)  # vector, as the rest: no embedded bitmap
    bar.set_label(axis_label(name, 40, short=True))
    return finish(fig)


def _order(text: str):
    v = col.number(text)
    return (0, v, "") if math.isfinite(v) else (1, 0.0, text)


def figures(sweep, rows: list[dict]) -> list[tuple[str, str, str, object]]:
    """The page's figures: (id, title, caption, matplotlib Figure); none when
    no key takes two values or no point completed."""
    return [(name, title, caption, make()) for name, title, caption, make
            in figure_makers(sweep, rows)]


def figure_makers(sweep, rows: list[dict]) -> list[tuple[str, str, str, object]]:
    """The page's figures as (id, title, caption, a function that draws the
    matplotlib Figure)."""
    keys = varying(sweep, rows)
    ok = [r for r in rows if r["status"] == col.OK]
    capped = [r for r in rows if r["status"] == col.NOT_CONVERGED]
    if not keys or not (ok or capped):
        return []
    along = "against %s" % keys[0] + (", one colour per value of %s" % keys[1]
                                      if len(keys) > 1 else "")
    others = (" The other varied keys (%s) are not told apart: their points share a "
              "colour." % ", ".join(keys[2:])) if len(keys) > 2 else ""
    out = []
    data = col.shimer_targets()
    if ok:
        out.append(("moments", "Moments against the US data",
                    "The business-cycle moments of each converged point %s; dashed, the US "
                    "data 1951-2003 (Shimer 2005, Table 1), quarterly averages, logs, HP filter "
                    "with smoothing parameter 1e5 as for the model.%s" % (along, others),
                    lambda: line_figure(sweep, ok, keys, "Moments against the US data (dashed)",
                                        MOMENT_PANELS, reference=data)))
        out.append(("accuracy", "Accuracy of the solutions",
                    "The largest Euler-equation error (log10 |EE|: -2 is 1 %% of consumption, "
                    "-3 is 0.1 %%) on the fine grid of own capital and along the simulated "
                    "months, and den Haan's largest errors of the laws of capital and "
                    "consumption fed their own predictions, in percent, of each converged "
                    "point %s.%s" % (along, others),
                    lambda: line_figure(sweep, ok, keys, "Accuracy of the solutions",
                                        ACCURACY_PANELS)))
    out.append(("convergence", "Convergence of the solves",
                "Outer iterations and the final errQ of each completed point %s; crosses: "
                "the point did not converge (a loop stopped at its cap).%s" % (along, others),
                lambda: line_figure(sweep, ok, keys, "Convergence of the solves",
                                    CONVERGENCE_PANELS, capped=capped)))
    if len(keys) >= 2:
        for name in HEAT_MAPS:
            if any(math.isfinite(col.number(r.get(name))) for r in ok):
                out.append(("heat_%s" % name, "%s over %s and %s"
                            % (column_name(name)[0], keys[0], keys[1]),
                            "A cell per point, %s across and %s up; grey: the point failed or "
                            "did not converge; the colour bar gives the scale." %
                            (keys[0], keys[1]),
                            functools.partial(heat_map_figure, sweep, rows, keys, name)))
    return out


def warm_up() -> None:
    """Load what a first figure loads, here, once, and not again in each
    process forked to draw one of the page's figures: lsm's key table, whose
    meanings the labels give, the parser of a log axis' tick labels
    (mathtext, for the screen's and the SVG's text), and matplotlib's fonts
    and SVG backend, by a small figure drawn and saved as the page's are."""
    _meaning("brate")
    for output in ("agg", "path"):
        MathTextParser(output).parse(r"$\mathdefault{10^{-6}}$", 72,
                                     FontProperties(size=plt.rcParams["font.size"]))
    fig, axes = _panels(2)
    for ax in axes:
        ax.plot([0.0, 1.0], [0.0, 1.0], "o-", ms=4, lw=1.2, color=COLOURS[0], label="points")
        ax.set_title("title", fontsize=10)
        ax.set_xlabel("x")
        ax.set_ylabel("y")
    handles, names = axes[0].get_legend_handles_labels()
    fig.suptitle("warm-up", fontsize=11)
    svg(finish(fig, handles, names, title="key"))


def svg(fig) -> str:
    """The figure as an inline SVG element, its text kept as text; the figure
    is closed."""
    buffer = io.StringIO()
    try:
        with plt.rc_context({"svg.fonttype": "none"}):
            fig.savefig(buffer, format="svg", metadata={key: None for key in (
                "Creator", "Date", "Format", "Type")})
    finally:
        plt.close(fig)
    text = buffer.getvalue()
    return text[text.index("<svg"):]


def drawn_svgs(makers: list) -> list[str]:
    """Each maker's figure as svg() gives it. The figures are drawn side by
    side, each in a process forked for it, where this process runs no other
    thread (a fork of a process that runs threads could inherit a lock that
    another thread holds); else, and for a figure whose process fails, here
    in turn. The figures are drawn alike either way (each SVG names its
    clip paths by random ids, so that the page's figures never share one)."""
    svgs: list[str | None] = [None] * len(makers)
    if len(makers) > 1 and hasattr(os, "fork") and threading.active_count() == 1:
        children = []
        for n, make in enumerate(makers):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:  # the child: its figure into the pipe, then gone
                # No collections of the garbage: the child is gone in a moment,
                # and a collection would go over every object it shares with
                # this process, a copy of each page of them in its memory.
                gc.disable()
                os.close(r)
                status = 1
                try:
                    with os.fdopen(w, "wb") as out:
                        out.write(svg(make()).encode("utf-8"))
                    status = 0
                finally:
                    os._exit(status)
            os.close(w)
            children.append((n, pid, r))
        for n, pid, r in children:
            with os.fdopen(r, "rb") as f:
                data = f.read()
            _, status = os.waitpid(pid, 0)
            if status == 0 and data:
                svgs[n] = data.decode("utf-8")
    return [text if text is not None else svg(make()) for text, make in zip(svgs, makers)]


def _cell(value) -> str:
    if isinstance(value, float):
        return "%.4g" % value
    return html.escape(col.text(value))


def page(sweep, rows: list[dict], argv: list[str] | None = None) -> str:
    """The page; argv: the command line's arguments (default: this process's)."""
    e = html.escape
    varied = sweep.varied
    ok = [r for r in rows if r["status"] == col.OK]
    capped = [r for r in rows if r["status"] == col.NOT_CONVERGED]
    bad = [r for r in rows if r["status"] not in col.COMPLETED]
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>Sweep report</title>", "<style>%s</style></head><body>" % CSS,
             "<h1>Sweep report</h1>", provenance.html_line(
                 "lsm-study", argv, tool_version=provenance.version(PROJECT_FILE, "lsmstudy"))]
    fixed = ", ".join("<code>%s = %s</code>" % (e(k), e(col.text(v)))
                      for k, v in sweep.fixed.items()) or "none"
    parts.append("<p>Study <code>%s</code>; base calibration <code>%s</code>; fixed over it: "
                 "%s; varied: %s%s. %d points: %d converged, %d not converged, %d failed.</p>"
                 % (e(str(sweep.path)), e(sweep.base), fixed,
                    ", ".join("<code>%s</code>" % e(k) for k in varied) or "none",
                    "; warm starts along <code>%s</code>" % e(sweep.warm)
                    if getattr(sweep, "warm", None) else "", len(rows), len(ok), len(capped),
                    len(bad)))
    for title, which, css in (("Points that did not converge", capped, "capped"),
                              ("Points that failed", bad, "bad")):
        if not which:
            continue
        parts.append('<h2>%s</h2><table class="num"><tr><th>point</th>%s'
                     "<th>status</th><th>attempts</th><th>message</th></tr>"
                     % (title, "".join("<th>%s</th>" % e(k) for k in varied)))
        for r in which:
            parts.append('<tr><td>%d</td>%s<td class="text %s">%s</td><td>%s</td>'
                         '<td class="text">%s</td></tr>'
                         % (r["point"], "".join("<td>%s</td>" % _cell(r.get(k)) for k in varied),
                            css, e(r["status"]), e(col.text(r.get("attempts"))),
                            e(col.text(r.get("message")))))
        parts.append("</table>")
    drawn = figure_makers(sweep, rows)
    if drawn:
        parts.append("<h2>Figures</h2>")
        for (name, title, caption, _), text in zip(drawn, drawn_svgs([d[3] for d in drawn])):
            parts.append('<figure id="%s">%s<figcaption><b>%s</b>. %s</figcaption></figure>'
                         % (e(name), text, e(title), e(caption)))
    elif not (ok or capped):
        parts.append('<p class="bad">No point completed: nothing to draw.</p>')
    else:
        parts.append('<p class="note">No varied key takes two values: nothing to draw along; '
                     "the figures of the points are in the table below.</p>")
    parts.append("<h2>Points</h2>")
    parts.append('<p class="note">Moments as in the business-cycle report (quarterly averages '
                 "of the simulated months, logs, Hodrick-Prescott filter with smoothing "
                 "parameter 10<sup>5</sup>); accuracy figures from each run's "
                 "<code>accuracy.toml</code>. Each heading names its column of "
                 "<code>results.csv</code>, which holds every figure of every point.</p>")
    if len(rows) > MAX_TABLE_ROWS:
        parts.append("<p>The first %d of %d points; all are in <code>results.csv</code>.</p>"
                     % (MAX_TABLE_ROWS, len(rows)))
    headers = "".join('<th title="%s">%s<br><code>%s</code></th>'
                      % (e(axis_label(c, 1000)), e(column_name(c)[0]), e(c))
                      for c in TABLE_COLUMNS)
    parts.append('<table class="num"><tr><th>point</th>%s<th>status</th>%s</tr>'
                 % ("".join("<th>%s</th>" % e(k) for k in varied), headers))
    for r in rows[:MAX_TABLE_ROWS]:
        parts.append('<tr><td>%d</td>%s<td class="text">%s</td>%s</tr>'
                     % (r["point"], "".join("<td>%s</td>" % _cell(r.get(k)) for k in varied),
                        e(r["status"]), "".join("<td>%s</td>" % _cell(r.get(c))
                                                for c in TABLE_COLUMNS)))
    parts.append("</table></body></html>")
    return "\n".join(parts) + "\n"
