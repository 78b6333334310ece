"""Command line of the report tool: read one or two Output folders, or several
runs of one calibration at different grid sizes, write a report folder
(report.html, PNG figures, CSV tables, moments.md, accuracy.md, and for runs
of several grid sizes the grid-refinement table)."""

from __future__ import annotations

import argparse
import base64
import html
import re
import sys
from pathlib import Path

from . import consistency
from . import girf as gf
from . import options as opt
from . import moments as mm
from . import provenance
from . import refinement
from . import simulate as sm
from . import soundness
from . import welfare as wf
from . import calibration
from .atomic import write_file
from .errors import InputError
from .options import ConsoleError, Parser, say
from .readers import Run, load_run

# Keys of a calibration named in a run's default label when they differ from
# the built-in calibration of its wage rule (at most this many).
LABEL_KEYS = 4

# Ranges of the numeric options. The impulse response is simulated in chunks,
# so that its memory does not grow with --paths; --months and --dpi size the
# arrays and the figures' pixel buffers (600 dpi: about 7000 x 4000 pixels).
LIMITS = {"paths": (1, 100_000), "months": (2, 2000), "seed": (0, 2**32 - 1), "dpi": (20, 600)}


bounded = opt.bounded(LIMITS)


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = Parser(
        prog="lsm-report",
        description="Business-cycle report of one or two solver runs: moments table against "
        "published US data, figures, expected responses to a productivity rise, the accuracy "
        "of the solution (from an lsm run's accuracy.toml) and, for a rigid-wage and a "
        "bargained-wage run of the same economy, the welfare of the wage rule; for runs of one "
        "calibration at several grid sizes, the grid-refinement table. Writes "
        "report.html (self-contained), the figures as PNG and the tables as CSV.",
        epilog="lsm-report irf OUTPUT_DIR --out FOLDER [...] writes the generalized impulse "
        "responses of one run as CSV tables (lsm-report irf --help).",
    )
    p.add_argument("folders", nargs="+", metavar="OUTPUT_DIR",
                   help="Output folder of a run (solver_a, solver_b or lsm solve); give two "
                   "(e.g. solver_a's and solver_b's) to compare them side by side, or several "
                   "of one calibration at different grid sizes (nk, nu, nz) for the "
                   "grid-refinement table")
    p.add_argument("--out", required=True, metavar="REPORT_DIR",
                   help="folder to write the report into (created if missing; files of the "
                   "same names are replaced)")
    p.add_argument("--labels", nargs="+", metavar="LABEL",
                   help="column labels, one per OUTPUT_DIR (default: the program's name and "
                   "wage rule, told by the folder's calibration.toml or wage.txt)")
    p.add_argument("--paths", type=bounded("paths"), default=sm.DEFAULT_PATHS,
                   help="simulated paths of the impulse response, %d to %d (default "
                   "%%(default)s)" % LIMITS["paths"])
    p.add_argument("--months", type=bounded("months"), default=sm.DEFAULT_MONTHS,
                   help="months of the impulse response, %d to %d (default %%(default)s)"
                   % LIMITS["months"])
    p.add_argument("--seed", type=bounded("seed"), default=sm.DEFAULT_SEED,
                   help="seed of the impulse response's random numbers, %d to %d (default "
                   "%%(default)s)" % LIMITS["seed"])
    p.add_argument("--dpi", type=bounded("dpi"), default=90, help="resolution of the PNG "
                   "figures, %d to %d (default %%(default)s)" % LIMITS["dpi"])
    p.add_argument("--lsm", metavar="PATH",
                   help="the lsm program whose calibration keys, built-in calibrations and "
                   "steady states the report uses (default: the Python module lsm where it "
                   "imports, else $LSM, else lsm on the PATH, else this project's build tree)")
    args = p.parse_args(argv)
    if args.labels is not None and len(args.labels) != len(args.folders):
        p.error("--labels needs one label per OUTPUT_DIR (%d given for %d folders)"
                % (len(args.labels), len(args.folders)))
    return args


def run_label(run: Run) -> str:
    """'solver_a (rigid wage)', or for an lsm folder its wage rule and the keys
    its calibration changes (but the solver's tolerances and caps), e.g.
    'lsm (bargained wage; brate 0.3, eta 0.6)'."""
    label = "%s (%s wage" % (run.program, run.wage)
    changed = [(k, v) for k, v in run.model.changed_keys()
               if k not in calibration.key_table().controls] if run.program == "lsm" else []
    if changed:
        shown = ", ".join("%s %s" % kv for kv in changed[:LABEL_KEYS])
        label += "; " + shown + (", ..." if len(changed) > LABEL_KEYS else "")
    return label + ")"


def default_labels(runs: list[Run]) -> list[str]:
    labels = []
    for n, run in enumerate(runs, start=1):
        label = run_label(run)
        while label in labels:
            label += " (%d)" % n
        labels.append(label)
    return labels


def tags_for(labels: list[str]) -> list[str]:
    tags = []
    for label in labels:
        tag = re.sub(r"[^A-Za-z0-9]+", "_", label).strip("_").lower() or "model"
        while tag in tags:
            tag += "_2"
        tags.append(tag)
    return tags


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["irf"]:
        from . import irfcli

        try:
            return irfcli.main(argv[1:])
        except ConsoleError as e:
            print("report: error: cannot write to standard output: %s" % e, file=sys.stderr)
            return 1
    args = parse_args(argv)
    args.argv = list(argv)
    calibration.use_lsm(args.lsm)
    try:
        runs = None
        if len(args.folders) > 2:
            # More than two folders only as the sizes of one calibration.
            runs = [load_run(folder) for folder in args.folders]
            found = refinement.family(runs)
            if isinstance(found, str):
                print("report: error: give one or two OUTPUT_DIR folders, or several runs of one "
                      "calibration at different grid sizes, not %d: %s (see --help)"
                      % (len(runs), found), file=sys.stderr)
                return 2
        real = [Path(f).resolve() for f in args.folders]
        if len(set(real)) < len(real):
            raise InputError("%s: the same Output folder is given twice" % args.folders[-1])
        if runs is None:
            runs = [load_run(folder) for folder in args.folders]
        for run in runs:
            consistency.check(run)
        out = Path(args.out)
        if out.resolve() in real:
            raise InputError("%s: the report folder must not be an Output folder" % args.out)
        if out.exists() and not out.is_dir():
            raise InputError("%s: report folder exists and is not a folder" % args.out)
        try:
            out.mkdir(parents=True, exist_ok=True)
        except OSError as e:
            raise InputError("%s: cannot create the report folder: %s" % (args.out, e.strerror))
        labels = args.labels or default_labels(runs)
        build(runs, labels, args)
    except (InputError, calibration.CalibrationError) as e:
        print("report: error: %s" % e, file=sys.stderr)
        return 1
    except ConsoleError as e:
        print("report: error: cannot write to standard output: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("report: error: cannot write %s: %s" % (e.filename or args.out, e.strerror),
              file=sys.stderr)
        return 1
    return 0


def write_text(path: Path, text: str) -> None:
    write_file(path, text.encode("utf-8"))


def build(runs: list[Run], labels: list[str], args: argparse.Namespace) -> None:
    # Late: figures (and tables, which uses it) load matplotlib, a second or
    # so that a run ending on an input error need not wait for.
    from . import figures as fg
    from . import tables as tb

    out = Path(args.out)
    tags = tags_for(labels)
    results = [mm.business_cycle_moments(run.series) for run in runs]
    responses = [sm.ImpulseResponse(run, args.paths, args.months, args.seed) for run in runs]
    generalized = [gf.report_set(run, args.paths, args.months, args.seed) for run in runs]
    gaps = [sm.resimulation_gap(run) for run in runs]
    shares = [consistency.largest_share(run) for run in runs]
    sample = tb.sample_text(runs, labels)
    paired = wf.pair(runs) if len(runs) == 2 else (
        "it needs a rigid-wage and a bargained-wage run with the same structural parameters; "
        "%s given" % ("one run was" if len(runs) == 1 else "%d runs were" % len(runs)))
    # Runs of one calibration at several grid sizes: their figures against
    # the sizes, coarse to fine.
    order = refinement.family(runs)
    refined = None
    if not isinstance(order, str):
        by_size = [runs[i] for i in order]
        refined = (by_size, refinement.rows(by_size, [results[i] for i in order]))
    if isinstance(paired, str):
        welfare = None
        welfare_text = "No welfare comparison: %s." % paired
    else:
        welfare = wf.compare(*paired)
        welfare_text = wf.statement(welfare, *(labels[runs.index(r)] for r in paired))
    warnings = []
    for label, m in zip(labels, results):
        warnings += ["%s: %s" % (label, w) for w in m.warnings]
    # The folders whose solution is not to be trusted: (label, folder, findings).
    alerts = [(label, str(Path(run.folder).absolute()), found)
              for label, run in zip(labels, runs) if (found := soundness.findings(run))]
    for label, _, found in alerts:
        for f in found:
            print("report: warning: %s: %s" % (label, f), file=sys.stderr)
    for w in warnings:
        print("report: warning: %s" % w, file=sys.stderr)

    figures = []  # (file name, title, caption, PNG bytes)

    def save(fig, name, title, caption):
        data = fg.png(fig, args.dpi)
        write_file(out / name, data)
        figures.append((name, title, caption, data))

    save(fg.paths(runs, labels), "paths.png", "Simulated paths",
         "Monthly simulated labour productivity, unemployment rate, vacancies and tightness "
         "(the written series, months %s)." % fg.months_shown(runs))
    save(fg.beveridge(runs, labels), "beveridge.png", "Beveridge curve",
         "Unemployment rate against vacancies, one point per simulated month.")
    for run, label, tag in zip(runs, labels, tags):
        m = run.model
        point = "K = kgrid(%d), u = urategrid(%d)" % (m.ik_ss + 1, m.iu_ss + 1)
        save(fg.policies(run, label), "policies_%s.png" % tag, "Household policies: " + label,
             "Capital policy (Kdec, shown as saving k' - k) and consumption against own capital "
             "k, at the steady-state aggregate point (%s), one line per productivity state. "
             "Consumption is the household's own, R k + (1-u) w + u b + d - k' with R = %g + "
             "irate, that is Cdec + R (k - K): the written Cdec counts the capital return on "
             "aggregate capital K, so it equals the household's own consumption only where "
             "k = K." % (point, m.grossreturn))
        save(fg.rules(run, label), "rules_%s.png" % tag, "Aggregate rules: " + label,
             "Aggregate capital rule (KLOM, shown as the month's change KLOM - K) and tightness "
             "(teta) against aggregate capital, at the steady-state unemployment rate "
             "urategrid(%d), one line per productivity state." % (m.iu_ss + 1))
    for run, label, tag in zip(runs, labels, tags):
        if run.accuracy is not None:
            m = run.model
            save(fg.euler_errors(run, label), "euler_%s.png" % tag, "Euler errors: " + label,
                 "log10 |EE| across own capital at the steady-state aggregate point (K = "
                 "kgrid(%d), u = urategrid(%d)), one line per productivity state, from "
                 "accuracy.toml ([euler_steady_point]); EE = 1 - (beta E[R'/c'])^-1 / c with "
                 "consumption from the budget at own capital k. -2 is an error of 1 %% of "
                 "consumption, -3 of 0.1 %%. Gaps: points left out (consumption at its floor or "
                 "the policy at an end of the search's bracket)." % (m.ik_ss + 1, m.iu_ss + 1))
    save(fg.errq(runs, labels), "errq.png", "Outer-loop convergence",
         "errQ of each outer iteration as written in Logfile.txt (6 decimals). Values logged as "
         "0.000000 are below the print resolution and drawn as open triangles at 5e-7.")
    for response, label, tag in zip(responses, labels, tags):
        save(fg.irf(response, label), "irf_%s.png" % tag, "Expected responses: " + label,
             "Average of %d simulated paths from the steady-state aggregate point in the middle "
             "productivity state: solid, productivity moves one state up in month 1; dashed, it "
             "stays in the middle state in month 1. From month 2 on both draw their states "
             "from trZ with the same random numbers (seed %d)." % (response.paths, response.seed))
    save(fg.irf_deviation(responses, labels), "irf_deviation.png",
         "Expected responses: percent differences",
         "100 (shocked / baseline - 1) of the average paths above.")
    for g, run, label, tag in zip(generalized, runs, labels, tags):
        save(fg.girf(g, label), "girf_%s.png" % tag, "Generalized impulse responses: " + label,
             girf_caption(g, run))

    write_text(out / "moments.csv", tb.moments_csv(labels, results))
    write_text(out / "correlations.csv", tb.correlations_csv(labels, results))
    write_text(out / "errq.csv", tb.errq_csv(labels, runs))
    irf_files = []
    for response, tag in zip(responses, tags):
        name = "irf_%s.csv" % tag
        write_text(out / name, tb.irf_csv(response))
        irf_files.append(name)
    for g, tag in zip(generalized, tags):
        done = [r for r in g.values() if r is not None]
        write_text(out / ("girf_monthly_%s.csv" % tag), gf.responses_csv(done, False))
        write_text(out / ("girf_quarterly_%s.csv" % tag), gf.responses_csv(done, True))
        write_text(out / ("girf_starts_%s.csv" % tag), gf.starts_csv(done))
        irf_files += ["girf_monthly_%s.csv" % tag, "girf_quarterly_%s.csv" % tag,
                      "girf_starts_%s.csv" % tag]
    boxes = soundness.boxes_markdown(alerts)
    write_text(out / "moments.md", boxes + tb.moments_markdown(labels, results, sample))
    if any(run.accuracy is not None for run in runs):
        write_text(out / "accuracy.csv", tb.accuracy_csv(labels, runs))
    if welfare is not None:
        write_text(out / "welfare.csv", tb.welfare_csv(welfare))
    write_text(out / "accuracy.md", boxes + tb.accuracy_markdown(labels, runs, welfare_text))
    if refined is not None:
        write_text(out / "refinement.csv", refinement.csv_text(*refined))
        write_text(out / "refinement.md", boxes + refinement.markdown(*refined))

    page = render_page(runs, labels, results, responses, gaps, shares, figures, warnings,
                       irf_files, tb, args, sample, welfare_text, alerts, refined)
    write_text(out / "report.html", page)
    say("report: wrote %s" % (out / "report.html"))
    say("report: sd(v/u) / sd(p): " + "; ".join(tb.headline_parts(labels, results)))
    if welfare is not None:
        say("report: welfare of the bargained over the rigid wage: lambda = %+.4f %% at the "
            "steady-state node, %+.4f %% over the simulated months"
            % (100 * welfare.at_node, 100 * welfare.over_months))


CSS = """
body { font-family: sans-serif; max-width: 1150px; margin: 2em auto; padding: 0 1em;
       color: #222; line-height: 1.4; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; border-bottom: 1px solid #ccc; }
table.num { border-collapse: collapse; margin: 0.6em 0; font-size: 0.9em; }
table.num th, table.num td { border: 1px solid #ccc; padding: 3px 8px; }
table.num td { text-align: right; font-variant-numeric: tabular-nums; }
table.num td.text { text-align: left; }
table.num .data { background: #f4f1e8; }
tr.head { background: #fff6cc; }
caption { font-weight: bold; text-align: left; padding: 2px 0; }
div.corr { display: flex; flex-wrap: wrap; gap: 1.5em; }
.headline { font-size: 1.1em; background: #fff6cc; padding: 0.6em 1em; border-radius: 4px; }
figure { margin: 1.5em 0; } figure img { max-width: 100%; border: 1px solid #ddd; }
figcaption { font-size: 0.9em; color: #444; max-width: 60em; }
p.made { font-size: 0.85em; color: #555; }
.warn { color: #a00; } code { background: #f3f3f3; padding: 0 3px; }
div.alert { border: 2px solid #c00; background: #fdecea; padding: 0.5em 1em; margin: 1em 0;
            border-radius: 4px; } div.alert ul { margin: 0.3em 0; }
"""


def girf_caption(responses, run: Run) -> str:
    """What the generalized responses of one run start from and how they are
    made."""
    parts = []
    for name in gf.NAMED_STARTS:
        s = gf.named_start(run, name)
        parts.append("%s: productivity state %d (z = %.4f), K = %.2f, u = %.4f"
                     % (name, s.iz + 1, run.zgrid[s.iz], s.k, s.u))
    missing = ["%s %+d" % key for key, g in responses.items() if g is None]
    text = (
        "Mean of the shocked less the unshocked paths, in percent of the unshocked mean, with "
        "95 %% Monte Carlo bands (delta method). In month 0 both sets are at the starting "
        "state; in month 1 the shocked paths move one state up (or down), the unshocked ones "
        "stay; from month 2 on both draw their states from trZ with the same random numbers. "
        "Starts (%s). The recession: productivity at the 10th percentile of the chain's "
        "stationary distribution and unemployment at the 90th percentile of the written "
        "months; the boom: the 90th and the 10th; capital the mean of the written months in "
        "that productivity state. All months and series: girf_monthly_*.csv, quarterly "
        "averages: girf_quarterly_*.csv; any start and shock: lsm-report irf."
        % "; ".join(parts))
    if missing:
        text += " Not drawn (the shock would leave the chain): %s." % ", ".join(missing)
    return text


def rule_text(run: Run) -> str:
    """The month-to-month equations of a run, with its parameters."""
    m = run.model
    return ("u' = (1 - %g &theta;<sup>%g</sup>) u + %g (1 - u), output z K<sup>%g</sup> "
            "(1 - u)<sup>%g</sup>" % (m.amatch, m.findexp, m.srate, m.alpha, m.laborshare))


def render_page(runs, labels, results, responses, gaps, shares, figures, warnings, irf_files, tb,
                args, sample, welfare_text, alerts, refined=None):
    e = html.escape
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>Business-cycle report</title>", "<style>%s</style></head><body>" % CSS]
    if alerts:  # before everything else, the title too
        parts.append(soundness.boxes_html(alerts))
    parts.append("<h1>Business-cycle report</h1>")
    parts.append(provenance.html_line("lsm-report", args.argv))
    parts.append("<ul>")
    for run, label in zip(runs, labels):
        final = run.errQ[-1]
        changed = run.model.changed_keys()
        calibration = e(run.model.source) + (
            ": " + e(", ".join("%s = %s" % kv for kv in changed)) if changed else "")
        parts.append(
            "<li><b>%s</b>: <code>%s</code> (%s; %s; %d outer iterations, last errQ %.6f as "
            "logged)</li>" % (e(label), e(str(Path(run.folder).absolute())), e(run.program),
                              calibration, run.iterations[-1], final))
    parts.append("</ul>")
    for w in warnings:
        parts.append('<p class="warn">Warning: %s</p>' % e(w))

    parts.append('<p class="headline"><b>sd(v/u) / sd(p)</b>, the volatility of labour-market '
                 "tightness relative to labour productivity: %s</p>"
                 % e("; ".join(tb.headline_parts(labels, results))))
    parts.append("<h2>Moments</h2>")
    parts.append(
        "<p>Quarterly averages of the simulated monthly series (%s), "
        "logs, Hodrick-Prescott filter with smoothing parameter 10<sup>5</sup> (statsmodels). "
        "sd: standard deviation of the cyclical component; sd / sd(p): relative to labour "
        "productivity (output per employed worker); autocorr.: first-order autocorrelation. "
        "The last column holds the published US figures for 1951-2003 in the same convention "
        "(Shimer 2005, <i>American Economic Review</i>, Table 1); %s marks a figure not shown "
        "there. Tables as CSV: <code>moments.csv</code>, <code>correlations.csv</code>.</p>"
        % (e(sample), tb.DASH))
    parts.append(tb.moments_html(labels, results))
    parts.append("<h3>Correlations of the cyclical components</h3>")
    parts.append(tb.correlations_html(labels, results))

    parts.append("<h2>Accuracy of the solution</h2>")
    parts.append(
        "<p>From each lsm run's <code>accuracy.toml</code>: Euler-equation errors log10 |EE|, "
        "EE = 1 - (beta E[R'/c'])<sup>-1</sup> / c with consumption from the budget, on a fine "
        "grid of own capital at every aggregate state and along the simulated months (-2: an "
        "error of 1 % of consumption); den Haan's test of the aggregate laws, KLOM and CLOM "
        "fed their own predictions along long simulations against the household's policy at "
        "k = K, in percent, beside the one-step errors; the free-entry residual, the final "
        "errQ and the shares of months clamped to the grids. Table as CSV: "
        "<code>accuracy.csv</code>.</p>")
    parts.append(tb.accuracy_html(labels, runs))
    if refined is not None:
        parts.append("<h2>Grid refinement</h2>")
        parts.append("<p>The runs are one calibration at %d grid sizes. %s Tables: "
                     "<code>refinement.csv</code>, <code>refinement.md</code>.</p>"
                     % (len(refined[0]), e(refinement.CAPTION)))
        parts.append(refinement.html_table(*refined))
    parts.append("<h2>Calibration</h2>")
    parts.append("<p>Every key of each run's calibration: its <code>calibration.toml</code>, or "
                 "for a solver_a or solver_b folder the program's built-in calibration (a key "
                 "that an older <code>calibration.toml</code> leaves out takes the value shown: "
                 "<code>match_elasticity</code> that of <code>eta</code>, <code>method</code> "
                 "auto).</p>")
    parts.append(tb.calibration_html(labels, runs))
    parts.append("<h2>Welfare of the wage rule</h2>")
    parts.append("<p>%s</p>" % e(welfare_text))

    parts.append("<h2>Figures</h2>")
    for name, title, caption, png in figures:
        data = base64.b64encode(png).decode("ascii")
        parts.append('<figure id="%s"><img alt="%s" src="data:image/png;base64,%s">'
                     "<figcaption><b>%s</b> (<code>%s</code>). %s</figcaption></figure>"
                     % (e(name), e(title), data, e(title), e(name), e(caption)))

    parts.append("<h2>How the expected responses are computed</h2>")
    parts.append(
        "<p>The written rules move the economy month by month exactly as the programs' own "
        "simulation does: next month's aggregate capital from <code>KLOM</code>, consumption "
        "from <code>CLOM</code>, tightness from <code>teta</code>, vacancies from "
        "<code>vac</code>, the wage from <code>wage</code>, each interpolated bilinearly in "
        "(aggregate capital, unemployment rate) within the current productivity state; "
        "unemployment follows the flow equation with the month's tightness and output the "
        "production function (%s); capital and unemployment are clamped to "
        "their grids. %d paths of %d months, productivity states drawn from <code>trZ</code> "
        "with numpy's default generator, seed %d, the same draws for the shocked and the "
        "baseline paths. Tables: %s.</p>"
        % ("; ".join("%s: %s" % (e(label), rule_text(run)) for label, run in zip(labels, runs)),
           args.paths, args.months, args.seed,
           ", ".join("<code>%s</code>" % e(n) for n in irf_files)))
    parts.append("<p>Check of these rules: re-simulating along each program's own productivity "
                 "path (<code>iZdata.txt</code>) from the steady state reproduces its written "
                 "series to within the largest relative gaps</p><ul>")
    for label, gap in zip(labels, gaps):
        parts.append("<li>%s: %s</li>" % (e(label), ", ".join(
            "%s %.1e" % (e(mm.SHORT.get(k, k)), v) for k, v in gap.items())))
    parts.append("</ul><p>(the written files carry 6 decimals). Month by month, each written "
                 "month follows from that month's written state by these rules, the steady "
                 "state in <code>Logfile.txt</code> from the folder's calibration and the grids "
                 "from that steady state, within what the six decimals allow: the largest gap "
                 "is</p><ul>")
    for label, (share, g) in zip(labels, shares):
        where = "" if g.line == 0 else ", line %d" % g.line
        parts.append("<li>%s: %.0f %% of the allowed gap (<code>%s</code>%s)</li>"
                     % (e(label), 100 * share, e(g.file), where))
    parts.append("</ul>")
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"
