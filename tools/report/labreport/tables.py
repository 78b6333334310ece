"""The report's tables: CSV texts, a markdown text and HTML fragments."""

import csv
import html
import io
import math

from . import accuracy as ac
from . import moments as mm
from .calibration import key_table
from .figures import ERRQ_RESOLUTION

SIM_CSV_ORDER = ["z", "y", "u", "v", "theta", "w", "c", "k"]
DASH = "\u2013"


def _num(x):
    """Full-precision CSV text; empty for a value that is not available."""
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return ""
    return repr(float(x))


def _fmt(x, digits):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return DASH
    return "%.*f" % (digits, x)


def _csv(rows):
    """CSV text of rows (lists of cells), lines ended as the csv module does."""
    f = io.StringIO(newline="")
    csv.writer(f).writerows(rows)
    return f.getvalue()


def moments_csv(labels, results):
    rows = [["source", "variable", "name", "sd", "sd_relative_to_productivity",
             "autocorrelation_1"]]
    for label, m in zip(labels, results):
        for key, short, long in mm.VARIABLES:
            rows.append([label, short, long, _num(m.sd[key]), _num(m.rel_sd[key]),
                         _num(m.ac1[key])])
    for key, short, long in mm.VARIABLES:
        if key in mm.PUBLISHED_SD:
            rows.append([mm.PUBLISHED_LABEL, short, long, _num(mm.PUBLISHED_SD[key]),
                         _num(mm.published_rel_sd(key)), _num(mm.published_ac1(key))])
    return _csv(rows)


def correlations_csv(labels, results):
    rows = [["source", "row", "column", "correlation"]]
    for label, m in zip(labels, results):
        for a in mm.CORR_VARIABLES:
            for b in mm.CORR_VARIABLES:
                rows.append([label, mm.SHORT[a], mm.SHORT[b], _num(m.corr[a, b])])
    for a in mm.CORR_VARIABLES:
        for b in mm.CORR_VARIABLES:
            rows.append([mm.PUBLISHED_LABEL, mm.SHORT[a], mm.SHORT[b],
                         _num(mm.published_corr(a, b))])
    return _csv(rows)


def irf_csv(response):
    head = ["month"]
    for key in SIM_CSV_ORDER:
        head += [key + "_baseline", key + "_shocked", key + "_pct_difference"]
    rows = [head]
    pct = {key: response.pct(key) for key in SIM_CSV_ORDER}
    for t in response.month:
        row = [int(t)]
        for key in SIM_CSV_ORDER:
            row += [_num(response.base[key][t]), _num(response.shock[key][t]),
                    _num(pct[key][t])]
        rows.append(row)
    return _csv(rows)


def errq_csv(labels, runs):
    rows = [["source", "iteration", "errQ_as_logged", "below_print_resolution"]]
    for label, run in zip(labels, runs):
        for it, e in zip(run.iterations, run.errQ):
            rows.append([label, int(it), "%.6f" % e, int(e < ERRQ_RESOLUTION)])
    return _csv(rows)


def headline_parts(labels, results):
    parts = ["%s %s" % (label, _fmt(m.headline, 2)) for label, m in zip(labels, results)]
    parts.append("%s %s" % (mm.PUBLISHED_LABEL, _fmt(mm.published_rel_sd("theta"), 2)))
    return parts


# ---------------------------------------------------------------- markdown


def _md_row(cells):
    return "| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |"


def sample_text(runs, labels):
    """Which simulated months the moments are taken from, e.g. 'months
    501-2000, 500 quarters', per run where the runs differ."""
    texts = []
    for run in runs:
        first, months = run.model.first_month, run.model.months
        used = mm.whole_quarters(months)
        text = "months %d-%d, %d quarters" % (first, first + used - 1,
                                               used // mm.MONTHS_PER_QUARTER)
        if used < months:
            text += " (the last %d months, not a whole quarter, left out)" % (months - used)
        texts.append(text)
    if len(set(texts)) == 1:
        return texts[0]
    return "; ".join("%s: %s" % (label, t) for label, t in zip(labels, texts))


def moments_markdown(labels, results, sample):
    lines = ["**sd(v/u) / sd(p)**: " + "; ".join(headline_parts(labels, results)), ""]
    head = ["variable"]
    for label in labels:
        head += ["%s: sd" % label, "sd/sd(p)", "autocorr."]
    head += ["%s: sd" % mm.PUBLISHED_SHORT, "sd/sd(p)", "autocorr."]
    lines.append(_md_row(head))
    lines.append(_md_row(["---"] + ["---:"] * (len(head) - 1)))
    for key, short, long in mm.VARIABLES:
        row = ["%s (%s)" % (long, short)]
        for m in results:
            row += [_fmt(m.sd[key], 4), _fmt(m.rel_sd[key], 2),
                    _fmt(m.ac1[key], 3)]
        row += [_fmt(mm.PUBLISHED_SD.get(key), 3), _fmt(mm.published_rel_sd(key), 2),
                _fmt(mm.published_ac1(key), 3)]
        lines.append(_md_row(row))
    lines.append("")
    lines.append("Correlations of the cyclical components (upper triangle):")
    sources = list(zip(labels, results)) + [(mm.PUBLISHED_LABEL, None)]
    for label, m in sources:
        lines.append("")
        lines.append(_md_row([label] + [mm.SHORT[b] for b in mm.CORR_VARIABLES]))
        lines.append(_md_row(["---"] + ["---:"] * len(mm.CORR_VARIABLES)))
        for i, a in enumerate(mm.CORR_VARIABLES):
            row = [mm.SHORT[a]]
            for j, b in enumerate(mm.CORR_VARIABLES):
                if j < i:
                    row.append("")
                else:
                    value = m.corr[a, b] if m is not None else mm.published_corr(a, b)
                    row.append(_fmt(value, 3))
            lines.append(_md_row(row))
    lines.append("")
    lines.append(
        "Quarterly averages of the simulated monthly series (%s), "
        "logs, Hodrick-Prescott filter with smoothing parameter 1e5; sd is the standard "
        "deviation of the cyclical component, autocorr. its first-order autocorrelation. "
        "%s: %s, same convention; %s: not given there."
        % (sample, mm.PUBLISHED_SHORT, mm.PUBLISHED_LABEL, DASH)
    )
    return "\n".join(lines) + "\n"


# -------------------------------------------------------------------- HTML


def _e(text):
    return html.escape(str(text))


def moments_html(labels, results):
    out = ['<table class="num">', "<thead><tr><th rowspan=2>variable</th>"]
    for label in labels:
        out.append("<th colspan=3>%s</th>" % _e(label))
    out.append('<th colspan=3 class="data">%s<br><small>published data</small></th>'
               % _e(mm.PUBLISHED_LABEL))
    out.append("</tr><tr>")
    for _ in labels:
        out.append("<th>sd</th><th>sd / sd(p)</th><th>autocorr.</th>")
    out.append('<th class="data">sd</th><th class="data">sd / sd(p)</th>'
               '<th class="data">autocorr.</th></tr></thead><tbody>')
    for key, short, long in mm.VARIABLES:
        cls = ' class="head"' if key == "theta" else ""
        out.append("<tr%s><th>%s (%s)</th>" % (cls, _e(long), _e(short)))
        for m in results:
            out.append("<td>%s</td><td>%s</td><td>%s</td>"
                       % (_fmt(m.sd[key], 4), _fmt(m.rel_sd[key], 2), _fmt(m.ac1[key], 3)))
        out.append('<td class="data">%s</td><td class="data">%s</td><td class="data">%s</td>'
                   '</tr>' % (_fmt(mm.PUBLISHED_SD.get(key), 3),
                              _fmt(mm.published_rel_sd(key), 2),
                              _fmt(mm.published_ac1(key), 3)))
    out.append("</tbody></table>")
    return "\n".join(out)


def correlations_html(labels, results):
    sources = list(zip(labels, results)) + [(mm.PUBLISHED_LABEL + " (published data)", None)]
    out = ['<div class="corr">']
    for label, m in sources:
        out.append('<table class="num"><caption>%s</caption><tr><th></th>' % _e(label))
        out.extend("<th>%s</th>" % _e(mm.SHORT[b]) for b in mm.CORR_VARIABLES)
        out.append("</tr>")
        for i, a in enumerate(mm.CORR_VARIABLES):
            out.append("<tr><th>%s</th>" % _e(mm.SHORT[a]))
            for j, b in enumerate(mm.CORR_VARIABLES):
                if j < i:
                    out.append("<td></td>")
                else:
                    value = m.corr[a, b] if m is not None else mm.published_corr(a, b)
                    out.append("<td>%s</td>" % _fmt(value, 3))
            out.append("</tr>")
        out.append("</table>")
    out.append("</div>")
    return "\n".join(out)


# ---------------------------------------------------------------- accuracy


def how_to_get_accuracy(run):
    """The command that writes a run's accuracy.toml, for a folder without one."""
    if run.program in ("solver_a", "solver_b"):
        return "lsm solve --wage %s --out DIR" % run.wage
    return "lsm solve %s/calibration.toml --out DIR" % run.folder


def accuracy_csv(labels, runs):
    rows = [["source", "table", "key", "figure", "value"]]
    for label, run in zip(labels, runs):
        if run.accuracy is None:
            continue
        for table, key, what, _ in ac.ROWS:
            value = run.accuracy.get(table, key)
            if value is not None:  # an older lsm's file lacks the split grid
                rows.append([label, table, key, what, _num(value)])
    return _csv(rows)


def _accuracy_rows(runs):
    """(figure, [text per run]) of the accuracy table, the counts of points last."""
    out = []
    for table, key, what, fmt in ac.ROWS:
        out.append((what, [DASH if r.accuracy is None else
                           ac.shown(r.accuracy.get(table, key), fmt, DASH) for r in runs]))
    for table, what in (("euler_grid", "Euler error, fine grid: largest |EE| at"),
                        ("euler_grid_interior", "Euler error, interior: largest |EE| at"),
                        ("euler_grid_edges", "Euler error, edges: largest |EE| at"),
                        ("euler_simulation", "Euler error, simulated months: largest |EE| at")):
        out.append((what, [DASH if r.accuracy is None else r.accuracy.worst(table) or DASH
                           for r in runs]))
    for table, what in (("euler_grid", "Euler error, fine grid: points used"),
                        ("euler_grid_interior", "Euler error, interior: points used"),
                        ("euler_grid_edges", "Euler error, edges: points used"),
                        ("euler_simulation", "Euler error, simulated months: points used")):
        out.append((what, [r.accuracy.left_out(table) if r.accuracy is not None
                           and table in r.accuracy.tables else DASH for r in runs]))
    out.append(("den Haan: months x paths",
                [DASH if r.accuracy is None else "%d x %d" % (
                    r.accuracy.tables["den_haan"]["months"],
                    len(r.accuracy.tables["den_haan"]["seeds"])) for r in runs]))
    return out


def missing_accuracy(labels, runs):
    """One sentence per run without accuracy.toml: how to get it."""
    return ["%s: the folder holds no accuracy.toml (solver_a and solver_b do not write one); "
            "`%s` solves the same calibration and writes it beside the files."
            % (label, how_to_get_accuracy(run))
            for label, run in zip(labels, runs) if run.accuracy is None]


def accuracy_markdown(labels, runs, welfare_text):
    lines = ["## Accuracy", ""]
    if any(r.accuracy is not None for r in runs):
        lines.append(_md_row(["figure"] + list(labels)))
        lines.append(_md_row(["---"] + ["---:"] * len(labels)))
        for what, cells in _accuracy_rows(runs):
            lines.append(_md_row([what] + cells))
        lines.append("")
    for text in missing_accuracy(labels, runs):
        lines += [text, ""]
    lines += ["## Welfare of the wage rule", "", welfare_text]
    return "\n".join(lines) + "\n"


def accuracy_html(labels, runs):
    out = []
    if any(r.accuracy is not None for r in runs):
        out.append('<table class="num"><thead><tr><th>figure</th>')
        out.extend("<th>%s</th>" % _e(label) for label in labels)
        out.append("</tr></thead><tbody>")
        for what, cells in _accuracy_rows(runs):
            out.append("<tr><th>%s</th>%s</tr>" % (_e(what), "".join(
                "<td>%s</td>" % _e(c) for c in cells)))
        out.append("</tbody></table>")
    for text in missing_accuracy(labels, runs):
        out.append("<p>%s</p>" % _code(text))
    return "\n".join(out)


def _code(text):
    """HTML of a text whose `...` parts are code."""
    parts = _e(text).split("`")
    return "".join("<code>%s</code>" % p if i % 2 else p for i, p in enumerate(parts))


def welfare_csv(welfare):
    rows = [["where", "value_rigid", "value_bargained", "lambda"]]
    rows.append(["steady-state node", _num(welfare.node[0]), _num(welfare.node[1]),
                 _num(welfare.at_node)])
    rows.append(["mean over simulated months", _num(welfare.simulated[0]),
                 _num(welfare.simulated[1]), _num(welfare.over_months)])
    return _csv(rows)


# ---------------------------------------------------------------- calibration


def _key_value(v):
    if isinstance(v, list):
        return "[%s]" % ", ".join(str(x) for x in v)
    return str(v)


def calibration_html(labels, runs):
    """Every key of the runs' calibrations with its meaning, one column per
    run; a folder without calibration.toml shows its program's built-in one,
    and an older calibration.toml the values its left-out keys take."""
    table = key_table()

    out = ['<table class="num"><thead><tr><th>key</th><th>meaning</th>']
    out.extend("<th>%s</th>" % _e(label) for label in labels)
    out.append("</tr></thead><tbody>")
    for key in table.keys:
        out.append('<tr><th><code>%s</code></th><td class="text">%s</td>%s</tr>' % (
            _e(key), _e(table.meaning(key)),
            "".join("<td>%s</td>" % _e(_key_value(r.model[key])) for r in runs)))
    out.append("</tbody></table>")
    for label, r in zip(labels, runs):
        if r.model.left_out:
            out.append('<p class="note">%s: its %s has no key %s (written by an earlier '
                       'version); read with the built-in value of its wage rule, as lsm '
                       'reads it: %s.</p>' % (
                           _e(label), _e(r.model.source), _e(", ".join(r.model.left_out)),
                           _e(", ".join("%s = %s" % (k, _key_value(r.model[k]))
                                        for k in r.model.left_out))))
    return "\n".join(out)
