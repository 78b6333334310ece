"""The sweep report: one self-contained HTML page with each moment and
accuracy figure against each varied parameter, heat maps when two parameters
vary, the points that did not converge and those that failed. Only converged
points are drawn: a point that did not converge keeps its figures in
results.csv, but they are those of an unfinished iterate. The small plots
are inline SVG (hundreds of them cost milliseconds, and the page needs no
other file)."""

import html
import math

from . import columns as col

# Columns of the page's table of points.
TABLE_COLUMNS = ["rel_sd_u", "rel_sd_v", "rel_sd_theta", "corr_u_v", "euler_grid_max_log10",
                 "den_haan_capital_max_pct", "outer_iterations", "converged", "wall_seconds"]
MAX_TABLE_ROWS = 500
W, H = 220, 150  # one small plot, pixels
LEFT, RIGHT, TOP, BOTTOM = 58, 10, 18, 30

CSS = """
body { font-family: sans-serif; max-width: 1300px; margin: 2em auto; padding: 0 1em;
       color: #222; line-height: 1.4; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; border-bottom: 1px solid #ccc; }
table.num { border-collapse: collapse; margin: 0.6em 0; font-size: 0.85em; }
table.num th, table.num td { border: 1px solid #ccc; padding: 2px 6px; }
table.num td { text-align: right; font-variant-numeric: tabular-nums; }
td.text { text-align: left; }
div.plots { display: flex; flex-wrap: wrap; gap: 4px; }
svg.plot { border: 1px solid #eee; } svg.plot text { font-size: 10px; fill: #333; }
svg.plot text.title { font-size: 11px; font-weight: bold; }
code { background: #f3f3f3; padding: 0 3px; } .bad { color: #a00; } .capped { color: #a60; }
p.note { font-size: 0.9em; color: #444; }
"""


def _fmt(v: float) -> str:
    if v == 0:
        return "0"
    a = abs(v)
    if a >= 1e4 or a < 1e-3:
        return "%.2g" % v
    return "%.4g" % v


def _ticks(lo: float, hi: float, log: bool) -> list[float]:
    if log:
        return [lo, hi] if lo != hi else [lo]
    if lo == hi:
        return [lo]
    from matplotlib.ticker import MaxNLocator

    return [t for t in MaxNLocator(4).tick_values(lo, hi) if lo - 1e-12 * abs(hi - lo) <= t
            <= hi + 1e-12 * abs(hi - lo)]


class Scale:
    """A value range onto a pixel range, linear or in logs."""

    def __init__(self, values: list[float], a: float, b: float, log: bool = False,
                 pad: float = 0.05):
        self.log = log and all(v > 0 for v in values)
        t = [math.log(v) if self.log else v for v in values]
        lo, hi = min(t), max(t)
        self.vlo, self.vhi = (min(values), max(values))
        if hi == lo:
            lo, hi = lo - 0.5 if lo == 0 else lo - abs(lo) * 0.05, hi + 0.5 if hi == 0 \
                else hi + abs(hi) * 0.05
        span = hi - lo
        self.lo, self.hi = lo - pad * span, hi + pad * span
        self.a, self.b = a, b

    def __call__(self, v: float) -> float:
        t = math.log(v) if self.log else v
        return self.a + (t - self.lo) / (self.hi - self.lo) * (self.b - self.a)

    def ticks(self) -> list[float]:
        return _ticks(self.vlo, self.vhi, self.log)


def _frame(title: str, xs: Scale, ys: Scale, xlabels=None, yticks=True, xticks=None,
           yvalues=None) -> list[str]:
    e = html.escape
    s = ['<svg class="plot" width="%d" height="%d" xmlns="http://www.w3.org/2000/svg">' % (W, H),
         '<text class="title" x="%d" y="12">%s</text>' % (LEFT, e(title)),
         '<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#999"/>'
         % (LEFT, TOP, W - LEFT - RIGHT, H - TOP - BOTTOM)]
    if xlabels is not None:
        ticks = [(float(i), label) for i, label in enumerate(xlabels)]
    else:
        ticks = [(t, _fmt(t)) for t in (xticks if xticks is not None else xs.ticks())]
    for t, label in ticks:
        x = xs(t)
        s.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#999"/>'
                 % (x, H - BOTTOM, x, H - BOTTOM + 3))
        s.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>'
                 % (x, H - BOTTOM + 13, e(label)))
    if yticks:
        for t in (yvalues if yvalues is not None else ys.ticks()):
            y = ys(t)
            s.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#999"/>'
                     % (LEFT - 3, y, LEFT, y))
            s.append('<text x="%d" y="%.1f" text-anchor="end">%s</text>'
                     % (LEFT - 5, y + 3, e(_fmt(t))))
    return s


def _axis_values(rows: list[dict], key: str):
    """Positions of the rows along a varied key, and the labels when the
    key's values are not numbers (the wage rule, the seed)."""
    raw = [r[key] for r in rows]
    if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in raw):
        return [float(v) for v in raw], None
    labels = sorted({col.text(v) for v in raw})
    return [float(labels.index(col.text(v))) for v in raw], labels


def _metrics(rows: list[dict], names: list[str]) -> list[str]:
    return [n for n in names if any(math.isfinite(col.number(r.get(n))) for r in rows)]


def line_plot(title: str, x: list[float], y: list[float], log: bool, labels, line: bool) -> str:
    pts = sorted((a, b) for a, b in zip(x, y) if math.isfinite(b))
    if not pts:
        return ""
    xs = Scale([a for a, _ in pts], LEFT, W - RIGHT, log and labels is None)
    ys = Scale([b for _, b in pts], H - BOTTOM, TOP)
    s = _frame(title, xs, ys, labels)
    if line and len(pts) > 1:
        s.append('<polyline fill="none" stroke="#1f5fa8" stroke-width="1.2" points="%s"/>'
                 % " ".join("%.1f,%.1f" % (xs(a), ys(b)) for a, b in pts))
    for a, b in pts:
        s.append('<circle cx="%.1f" cy="%.1f" r="2.5" fill="#1f5fa8"><title>%s</title></circle>'
                 % (xs(a), ys(b), html.escape("%s: %s" % (_fmt(a), col.text(b)))))
    s.append("</svg>")
    return "".join(s)


def _colour(t: float) -> str:
    from matplotlib import cm, colors

    return colors.to_hex(cm.viridis(min(max(t, 0.0), 1.0)))


def heat_map(title: str, x: list[float], y: list[float], z: list[float], logs, labels) -> str:
    """Cells when the points fill a grid, coloured points otherwise; the
    colour runs from the smallest value (dark) to the largest (light)."""
    good = [(a, b, c) for a, b, c in zip(x, y, z) if math.isfinite(c)]
    if not good:
        return ""
    missing = [(a, b) for a, b, c in zip(x, y, z) if not math.isfinite(c)]
    zlo, zhi = min(c for *_, c in good), max(c for *_, c in good)
    xs_, ys_ = sorted(set(x)), sorted(set(y))
    full = len(set(zip(x, y))) == len(xs_) * len(ys_) == len(x) and len(xs_) > 1 and len(ys_) > 1
    xs = Scale(xs_, LEFT, W - RIGHT, logs[0] and labels[0] is None, pad=0.0 if full else 0.05)
    ys = Scale(ys_, H - BOTTOM, TOP, logs[1] and labels[1] is None, pad=0.0 if full else 0.05)
    if full:
        xs = Scale(_edges(xs_, xs.log), LEFT, W - RIGHT, xs.log, pad=0.0)
        ys = Scale(_edges(ys_, ys.log), H - BOTTOM, TOP, ys.log, pad=0.0)
    s = _frame(title, xs, ys, labels[0], yticks=labels[1] is None,
               xticks=xs_ if full and len(xs_) <= 6 else None,
               yvalues=ys_ if full and len(ys_) <= 6 else None)
    if labels[1] is not None:
        for i, label in enumerate(labels[1]):
            s.append('<text x="%d" y="%.1f" text-anchor="end">%s</text>'
                     % (LEFT - 5, ys(float(i)) + 3, html.escape(label)))

    def shade(c):
        return _colour((c - zlo) / (zhi - zlo)) if zhi > zlo else _colour(0.5)

    if full:
        ex, ey = _edges(xs_, xs.log), _edges(ys_, ys.log)
        for a, b, c in good:
            i, j = xs_.index(a), ys_.index(b)
            x0, x1 = sorted((xs(ex[i]), xs(ex[i + 1])))
            y0, y1 = sorted((ys(ey[j]), ys(ey[j + 1])))
            s.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s">'
                     "<title>%s</title></rect>" % (x0, y0, x1 - x0, y1 - y0, shade(c),
                                                   html.escape(col.text(c))))
        for a, b in missing:
            i, j = xs_.index(a), ys_.index(b)
            x0, x1 = sorted((xs(ex[i]), xs(ex[i + 1])))
            y0, y1 = sorted((ys(ey[j]), ys(ey[j + 1])))
            s.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="#ddd">'
                     "<title>no value</title></rect>" % (x0, y0, x1 - x0, y1 - y0))
    else:
        for a, b, c in good:
            s.append('<circle cx="%.1f" cy="%.1f" r="3.5" fill="%s"><title>%s</title></circle>'
                     % (xs(a), ys(b), shade(c), html.escape(col.text(c))))
    middle = (LEFT + W - RIGHT) // 2
    for x, t, v in ((LEFT, 0.0, zlo), (middle, 1.0, zhi)):
        s.append('<rect x="%d" y="%d" width="9" height="8" fill="%s"/><text x="%d" y="%d">%s'
                 "</text>" % (x, H - 11, _colour(t), x + 12, H - 3, html.escape(_fmt(v))))
    s.append("</svg>")
    return "".join(s)


def _edges(centres: list[float], log: bool) -> list[float]:
    """Cell edges halfway between grid points (in logs for a log scale)."""
    if log:
        return [math.exp(v) for v in _edges([math.log(c) for c in centres], False)]
    if len(centres) == 1:
        return [centres[0] - 0.5, centres[0] + 0.5]
    mids = [(a + b) / 2 for a, b in zip(centres, centres[1:])]
    return [2 * centres[0] - mids[0]] + mids + [2 * centres[-1] - mids[-1]]


def _cell(value) -> str:
    if isinstance(value, float):
        return "%.4g" % value
    return html.escape(col.text(value))


def page(spec, rows: list[dict]) -> str:
    e = html.escape
    varied = spec.varied
    ok = [r for r in rows if r["status"] == col.OK]
    capped = [r for r in rows if r["status"] == col.NOT_CONVERGED]
    bad = [r for r in rows if r["status"] not in col.COMPLETED]
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>Sweep report</title>", "<style>%s</style></head><body>" % CSS,
             "<h1>Sweep report</h1>"]
    fixed = ", ".join("<code>%s = %s</code>" % (e(k), e(col.text(v)))
                      for k, v in spec.fixed.items()) or "none"
    parts.append("<p>Spec <code>%s</code>; base calibration <code>%s</code>; fixed over it: %s; "
                 "varied: %s%s. %d points: %d converged, %d not converged, %d failed.</p>"
                 % (e(str(spec.path)), e(spec.base), fixed,
                    ", ".join("<code>%s</code>" % e(k) for k in varied),
                    "; warm starts along <code>%s</code>" % e(spec.warm)
                    if getattr(spec, "warm", None) else "", len(rows), len(ok), len(capped),
                    len(bad)))
    parts.append('<p class="note">Moments as in the business-cycle report (quarterly averages '
                 "of the simulated months, logs, Hodrick-Prescott filter with smoothing "
                 "parameter 10<sup>5</sup>): <code>sd_X</code> the standard deviation of X's "
                 "cyclical component, <code>rel_sd_X</code> relative to productivity's, "
                 "<code>ac1_X</code> its first-order autocorrelation, <code>corr_X_Y</code> "
                 "correlations; accuracy figures from each run's <code>accuracy.toml</code> "
                 "(Euler errors as log10, den Haan's errors in percent); "
                 "<code>wall_seconds</code> is the single-threaded solve's wall time. Every "
                 "value is in <code>results.csv</code>; hover over a point for its value.</p>")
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
                         % (r["point"], "".join("<td>%s</td>" % _cell(r[k]) for k in varied),
                            css, e(r["status"]), e(col.text(r["attempts"])), e(r["message"])))
        parts.append("</table>")
    groups = [("Moments", _metrics(ok, col.MOMENT_COLUMNS)),
              ("Accuracy and cost", _metrics(ok, col.ACCURACY_COLUMNS + [
                  "outer_iterations", "errQ", "wall_seconds"]))]
    if ok:
        one = len(varied) == 1
        for key in varied:
            x, labels = _axis_values(ok, key)
            log = spec.scale_of(key) == "log"
            parts.append("<h2>Against %s</h2>" % e(key))
            if not one:
                parts.append('<p class="note">Every completed point, whatever the other '
                             "varied keys.</p>")
            for title, names in groups:
                plots = [line_plot(n, x, [col.number(r.get(n)) for r in ok], log, labels, one)
                         for n in names]
                parts.append("<h3>%s</h3><div class=\"plots\">%s</div>"
                             % (e(title), "".join(plots)))
        if len(varied) == 2:
            # Every point, so that a grid with failed points stays a grid (their
            # cells grey, as those of points that did not converge).
            (x, xl), (y, yl) = _axis_values(rows, varied[0]), _axis_values(rows, varied[1])
            logs = [spec.scale_of(k) == "log" for k in varied]
            parts.append("<h2>Heat maps over %s (across) and %s (up)</h2>"
                         % (e(varied[0]), e(varied[1])))
            parts.append('<p class="note">Cells of the grid of points (coloured points when '
                         "the points do not fill a grid), dark for the smallest value, light "
                         "for the largest, grey where a point has no value (it failed or did not "
                         "converge); the "
                         "range is under each map.</p>")
            for title, names in groups:
                plots = [heat_map(n, x, y, [col.number(r.get(n)) if r["status"] == col.OK
                                            else math.nan for r in rows], logs, (xl, yl))
                         for n in names]
                parts.append("<h3>%s</h3><div class=\"plots\">%s</div>"
                             % (e(title), "".join(plots)))
    else:
        parts.append('<p class="bad">No point completed: nothing to draw.</p>')
    parts.append("<h2>Points</h2>")
    if len(rows) > MAX_TABLE_ROWS:
        parts.append("<p>The first %d of %d points; all are in <code>results.csv</code>.</p>"
                     % (MAX_TABLE_ROWS, len(rows)))
    parts.append('<table class="num"><tr><th>point</th>%s<th>status</th>%s</tr>'
                 % ("".join("<th>%s</th>" % e(k) for k in varied),
                    "".join("<th>%s</th>" % e(c) for c in TABLE_COLUMNS)))
    for r in rows[:MAX_TABLE_ROWS]:
        parts.append('<tr><td>%d</td>%s<td class="text">%s</td>%s</tr>'
                     % (r["point"], "".join("<td>%s</td>" % _cell(r[k]) for k in varied),
                        e(r["status"]), "".join("<td>%s</td>" % _cell(r.get(c))
                                                for c in TABLE_COLUMNS)))
    parts.append("</table></body></html>")
    return "\n".join(parts) + "\n"
