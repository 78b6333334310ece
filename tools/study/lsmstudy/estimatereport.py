"""The estimate's page (estimate.html), for a paper's appendix: the estimate
with standard errors and confidence intervals, the fit (each target, its
standard error, the model's mean over the samples of the data's length and
its 5th and 95th percentiles), Hansen's J, the identification (the
Jacobian's singular values and condition number, the sensitivity of each
parameter to each moment as a table and a heat map) and the profiles of
the objective. One self-contained page: the figures inline as SVG, their
text kept as text. The same figures are in estimate.toml."""

from __future__ import annotations

import html
import math

import numpy as np

from labreport import provenance
from labreport.figures import plt

from . import inference as inf
from .sweepreport import CSS, PROJECT_FILE, column_name, svg

e = html.escape


def _num(v, digits: int = 4) -> str:
    if v is None:
        return ""
    v = float(v)
    if math.isnan(v):
        return "&ndash;"
    return "%.*g" % (digits, v)


def moment_label(name: str) -> str:
    return column_name(name)[0].split(":")[0]


def heat_map(spec, figures: dict):
    """The standardized sensitivity: parameters down, moments across."""
    names = list(spec.targets)
    keys = [f.key for f in spec.free]
    values = np.asarray(figures["standardized"], dtype=float)
    fig, ax = plt.subplots(figsize=(1.6 + 1.25 * len(names), 1.4 + 0.6 * len(keys)))
    finite = values[np.isfinite(values)]
    top = float(np.max(np.abs(finite))) if finite.size else 1.0
    image = ax.imshow(np.where(np.isfinite(values), values, 0.0), cmap="RdBu_r",
                      vmin=-top, vmax=top, aspect="auto")
    ax.set_xticks(range(len(names)), [moment_label(n) for n in names], rotation=30,
                  ha="right", fontsize=8)
    ax.set_yticks(range(len(keys)), keys, fontsize=8)
    for i in range(len(keys)):
        for j in range(len(names)):
            ax.text(j, i, _num(values[i, j], 2).replace("&ndash;", "-"), ha="center",
                    va="center", fontsize=8,
                    color="white" if abs(values[i, j]) > 0.6 * top else "black")
    bar = fig.colorbar(image, ax=ax)
    bar.set_label("parameter's s.e. per moment's s.e.", fontsize=8)
    ax.set_title("Sensitivity of the estimate to the moments (standardized)", fontsize=9)
    fig.tight_layout()
    return fig


def profile_svg(key: str, scale: str, evaluations: list, best) -> str:
    fig, ax = plt.subplots(figsize=(5.0, 3.2))
    ok = [x for x in evaluations if x.ok]
    ax.plot([x.params[key] for x in ok], [x.objective for x in ok], "o-", ms=4,
            color="#1f5fa8", label="objective J (first step)")
    ax.plot([best.params[key]], [best.objective], "s", color="#b8300a", ms=8,
            label="first step's estimate")
    if scale == "log":
        ax.set_xscale("log")
    ax.set_xlabel(key)
    ax.set_ylabel("J")
    ax.legend(fontsize=8)
    ax.set_title("J along %s" % key, fontsize=9)
    fig.tight_layout()
    return svg(fig)


def _step_table(spec, figures: dict, title: str) -> list[str]:
    level = 100 * spec.level
    out = ['<h3>%s</h3><table class="num"><tr><th>parameter</th><th>estimate</th>'
           "<th>standard error</th><th>%g %% interval</th><th>bounds</th></tr>"
           % (e(title), level)]
    for i, f in enumerate(spec.free):
        out.append('<tr><td class="text"><code>%s</code></td><td>%s</td><td>%s</td>'
                   "<td>[%s, %s]</td><td>[%s, %s]%s</td></tr>"
                   % (e(f.key), _num(figures["theta"][i], 6), _num(figures["se"][i]),
                      _num(figures["low"][i], 5), _num(figures["high"][i], 5), _num(f.lo),
                      _num(f.hi), " log" if f.scale == "log" else ""))
    out.append("</table>")
    return out


def _matrix(rows: list[str], columns: list[str], values, digits: int = 3) -> str:
    out = ['<table class="num"><tr><th></th>%s</tr>'
           % "".join("<th>%s</th>" % e(c) for c in columns)]
    for r, row in zip(rows, np.asarray(values, dtype=float)):
        out.append("<tr><th>%s</th>%s</tr>" % (e(r), "".join("<td>%s</td>" % _num(v, digits)
                                                            for v in row)))
    out.append("</table>")
    return "".join(out)


def page(spec, best, fit: list[dict], result: dict, profiles: dict, first_best,
         facts: dict, argv: list[str] | None = None) -> str:
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>Estimate</title>", "<style>%s</style></head><body>" % CSS,
             "<h1>Simulated method of moments: the estimate</h1>", provenance.html_line(
                 "lsm-study", argv, tool_version=provenance.version(PROJECT_FILE, "lsmstudy"))]
    fixed = ", ".join("<code>%s = %s</code>" % (e(k), e(str(v))) for k, v in spec.fixed.items())
    parts.append(
        "<p>Spec <code>%s</code>; base calibration <code>%s</code>; fixed over it: %s. The "
        "model's moments are computed as the data's: each of %d simulated samples of %d "
        "quarters (common random numbers: the same productivity path at every point) is "
        "averaged to quarters, logged and filtered (Hodrick-Prescott, 10<sup>5</sup>); the "
        "fitted moment is their mean. %d evaluations, %d solves, %d reused.</p>"
        % (e(str(spec.path)), e(spec.base), fixed or "none", spec.samples, spec.quarters,
           facts["evaluations"], facts["solves"], facts["reused"]))
    final = result.get("final")
    parts.append("<h2>Estimate</h2>")
    if final is None:
        parts.append('<p class="bad">No standard errors: %s</p>'
                     % e("; ".join(result.get("notes", [])) or "no covariance of the moments"))
        parts.append('<table class="num"><tr><th>parameter</th><th>estimate</th></tr>%s'
                     "</table>" % "".join("<tr><td class=\"text\"><code>%s</code></td><td>%s"
                                          "</td></tr>" % (e(f.key), _num(best.params[f.key], 6))
                                          for f in spec.free))
    else:
        parts += _step_table(spec, final, "Efficient second step" if result.get("first")
                             is not None else "Estimate")
        if result.get("first") is not None:
            parts += _step_table(spec, result["first"], "First step (diagonal weighting)")
        parts.append(
            '<p class="note">Standard errors by the sandwich formula of the simulated '
            "method of moments, (1 + 1/S) (G'WG)<sup>-1</sup> G'W &Omega; WG "
            "(G'WG)<sup>-1</sup> with S = %d (correction %.4g); G the Jacobian of the "
            "moments by central differences (step %g of each parameter's bounds, the 2d points "
            "solved at once); W the weighting (%s); &Omega; the covariance of the moments: "
            "%s. Intervals: estimate &plusmn; z standard errors.</p>"
            % (spec.samples, inf.correction(spec.samples), spec.jacobian_step,
               e(result["weighting"]), e(result["omega_source"])))
    j = result.get("j")
    parts.append("<h2>Hansen's J</h2>")
    if j is None:
        parts.append('<p class="note">Not computed: J is a test of the efficient weighting '
                     "(<code>[inference] efficient = true</code>).</p>")
    else:
        parts.append('<table class="num"><tr><th>J</th><th>degrees of freedom</th>'
                     "<th>p-value</th></tr><tr><td>%s</td><td>%d</td><td>%s</td></tr></table>"
                     % (_num(j["J"]), j["dof"], _num(j["p_value"]) if j["dof"] > 0
                        else "exactly identified"))
    parts.append("<h2>Fit</h2>")
    parts.append('<table class="num"><tr><th>moment</th><th>target</th><th>s.e.</th>'
                 "<th>model: mean</th><th>5th pct.</th><th>95th pct.</th>"
                 "<th>deviation / s.e.</th><th>share of J</th></tr>")
    for r in fit:
        parts.append('<tr><td class="text">%s <code>%s</code></td><td>%s</td><td>%s</td>'
                     "<td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>"
                     % (e(moment_label(r["moment"])), e(r["moment"]), _num(r["target"]),
                        _num(r["target_se"]), _num(r["fitted"]), _num(r["fitted_p05"]),
                        _num(r["fitted_p95"]), _num(r["deviation_se"], 3),
                        _num(r["contribution"], 3)))
    parts.append("</table>")
    parts.append('<p class="note">Percentiles of the moment over the %d simulated samples at '
                 "the estimate; the deviation in standard errors of the difference, "
                 "(1 + 1/S)<sup>1/2</sup> times the target's.</p>" % spec.samples)
    if final is not None:
        names = list(spec.targets)
        keys = [f.key for f in spec.free]
        parts.append("<h2>Identification</h2>")
        parts.append("<p>Singular values of the Jacobian (moments in their standard errors, "
                     "parameters in units of their bounds' width): %s; condition number "
                     "%s.</p>" % (", ".join(_num(v) for v in final["singular_values"]),
                                  _num(final["condition_number"])))
        parts.append("<h3>Jacobian: d moment / d parameter</h3>")
        parts.append(_matrix(names, keys, final["jacobian"], 4))
        parts.append("<h3>Sensitivity: d estimate / d target, (G'WG)<sup>-1</sup> G'W</h3>")
        parts.append(_matrix(keys, names, final["sensitivity"], 4))
        parts.append("<h3>Sensitivity in standard errors</h3>")
        parts.append(_matrix(keys, names, final["standardized"], 3))
        parts.append('<figure id="sensitivity">%s<figcaption><b>Sensitivity</b>. The change '
                     "of each parameter, in its standard errors, when one target moves by one "
                     "of its own standard errors.</figcaption></figure>"
                     % svg(heat_map(spec, final)))
    if profiles:
        parts.append("<h2>Profiles of the objective</h2>")
        for f in spec.free:
            if f.key in profiles:
                parts.append('<figure id="profile_%s">%s<figcaption>The first step\'s '
                             "objective along <code>%s</code>, the other parameters at the "
                             "first step's estimate.</figcaption></figure>"
                             % (e(f.key), profile_svg(f.key, f.scale, profiles[f.key],
                                                      first_best), e(f.key)))
    if result.get("notes"):
        parts.append('<p class="note">Notes: %s.</p>' % e("; ".join(result["notes"])))
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"
