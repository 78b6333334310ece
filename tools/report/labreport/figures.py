"""Figures of a report, drawn with matplotlib's Agg backend.

Each function returns a matplotlib Figure; the caller saves it."""

import contextlib
import io
import os
import textwrap

# The figures are drawn into files with Agg whatever MPLBACKEND names; a name
# that matplotlib does not know would stop it at import.
os.environ.pop("MPLBACKEND", None)

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.font_manager import FontProperties  # noqa: E402
from matplotlib.transforms import Bbox  # noqa: E402

from .readers import Run  # noqa: E402

MODEL_COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd"]
ERRQ_RESOLUTION = 5e-7  # errQ is logged with 6 decimals

plt.rcParams.update(
    {
        "font.size": 9,
        "axes.titlesize": 10,
        "axes.grid": True,
        "grid.alpha": 0.3,
        "legend.fontsize": 8,
        "legend.framealpha": 0.85,
    }
)


# Space between the panels' block and a legend or title beside it, as a
# share of the figure.
GAP = 0.01
# Width of a character of the titles and legends, in font sizes (a generous
# figure for the sans-serif font: a wrapped line fits however wide its
# letters).
CHAR_WIDTH = 0.6


def wrap(text: str, width_inches: float, fontsize: float) -> str:
    """text broken into lines that fit width_inches at fontsize points."""
    chars = max(20, int(width_inches * 72 / (fontsize * CHAR_WIDTH)))
    return "\n".join(textwrap.fill(line, chars) for line in text.split("\n"))


def _fontsize(name: str) -> float:
    return FontProperties(size=plt.rcParams[name]).get_size_in_points()


def title(ax, text: str) -> None:
    """An axes title wrapped to the width of its axes."""
    fig = ax.get_figure()
    width = ax.get_position().width * fig.get_figwidth()
    ax.set_title(wrap(text, width, _fontsize("axes.titlesize")))


def suptitle(fig, text: str, fontsize: float = 10) -> None:
    """A figure title wrapped to the figure's width."""
    fig.suptitle(wrap(text, 0.96 * fig.get_figwidth(), fontsize), fontsize=fontsize)


def _legend_labels(names, width_inches):
    return [wrap(n, width_inches, _fontsize("legend.fontsize")) for n in names]


def finish(fig, handles=(), names=(), where="below", title=None, **legend):
    """Lay the figure out inside its canvas: the panels, their titles and
    labels between the figure's title (at the top) and one figure legend
    below them (where="below", as many columns as fit the width) or right of
    them (where="right"); the legend never covers a panel."""
    fig.set_layout_engine(None)
    box = None
    if names:
        if where == "below":
            labels = _legend_labels(names, 0.9 * fig.get_figwidth())
            for ncol in range(len(labels), 0, -1):
                if box is not None:
                    box.remove()
                box = fig.legend(handles, labels, loc="lower center",
                                 bbox_to_anchor=(0.5, GAP), ncol=ncol, title=title, **legend)
                if _extent(fig, box).width <= (1 - 2 * GAP) * fig.bbox.width:
                    break
        else:
            labels = _legend_labels(names, 0.3 * fig.get_figwidth())
            box = fig.legend(handles, labels, loc="center right",
                             bbox_to_anchor=(1 - GAP, 0.5), title=title, **legend)
    left, bottom, right, top = 0.0, 0.0, 1.0, 1.0
    if box is not None:
        extent = _extent(fig, box)
        if where == "below":
            bottom = extent.y1 / fig.bbox.height + GAP
        else:
            right = extent.x0 / fig.bbox.width - GAP
    if fig._suptitle is not None:
        fig._suptitle.set_y(1 - GAP)
        fig._suptitle.set_va("top")
        top = _extent(fig, fig._suptitle).y0 / fig.bbox.height - GAP
    tight_layout(fig, (left, bottom, right, top))
    return fig


def _extent(fig, artist):
    return artist.get_window_extent(fig.canvas.get_renderer())


# Padding of tight_layout, in font sizes: round the figure's edge and between
# neighbouring panels.
PAD = 1.08


def tight_layout(fig, rect=(0.0, 0.0, 1.0, 1.0), pad=PAD):
    """The panels spaced as fig.tight_layout(rect=rect) spaces them, their
    decorations (titles, tick labels, axis labels) measured once: matplotlib's
    own measures them twice where a rect is given, at the same places, and
    the measuring of every tick label is most of a figure's layout. Panels
    that share a cell of the grid (a colour bar beside its panel) are spaced
    as one; a figure whose panels are not on one grid is left to
    matplotlib, as is one with a figure-wide axis label (supxlabel)."""
    if fig._supxlabel is not None or fig._supylabel is not None:
        return fig.tight_layout(rect=rect, pad=pad)
    cells: dict = {}
    for ax in fig.axes:
        placed = ax.get_axes_locator() or ax
        spec = placed.get_subplotspec() if hasattr(placed, "get_subplotspec") else None
        if spec is None:
            return fig.tight_layout(rect=rect, pad=pad)
        spec = spec.get_topmost_subplotspec()
        if spec.get_gridspec().locally_modified_subplot_params():
            return fig.tight_layout(rect=rect, pad=pad)
        cells.setdefault(spec, []).append(ax)
    if not cells:
        return None
    grids = {spec.get_gridspec() for spec in cells}
    if len(grids) != 1:
        return fig.tight_layout(rect=rect, pad=pad)
    rows, columns = next(iter(grids)).get_geometry()
    renderer = fig.canvas.get_renderer()
    to_figure = fig.transFigure.inverted()
    # Each cell: its panels' place in the figure, the room their decorations
    # take beyond it on each side (left, right, top, bottom), in figure units.
    measured = []
    with getattr(renderer, "_draw_disabled", contextlib.nullcontext)():
        for spec, axes in cells.items():
            shown = [ax for ax in axes if ax.get_visible()]
            if not shown:
                continue
            place = spec.get_position(fig)
            tight = to_figure.transform_bbox(Bbox.union(
                [ax.get_tightbbox(renderer, for_layout_only=True) for ax in shown]))
            measured.append((spec.rowspan, spec.colspan,
                             (place.xmin - tight.xmin, tight.xmax - place.xmax,
                              tight.ymax - place.ymax, place.ymin - tight.ymin)))
        # The figure's title, as matplotlib counts it when no rect is given.
        title_room = (to_figure.transform_bbox(fig._suptitle.get_window_extent(renderer)).height
                      if fig._suptitle is not None and fig._suptitle.get_in_layout() else None)
    if not measured:
        return None
    width, height = fig.get_size_inches()
    pad_inches = pad * FontProperties(size=plt.rcParams["font.size"]).get_size_in_points() / 72

    def spacing(margins):
        # matplotlib's _auto_adjust_subplotpars on the measured room.
        h = np.zeros((rows, columns + 1))
        v = np.zeros((rows + 1, columns))
        for rowspan, colspan, (room_l, room_r, room_t, room_b) in measured:
            h[rowspan, colspan.start] += room_l
            h[rowspan, colspan.stop] += room_r
            v[rowspan.start, colspan] += room_t
            v[rowspan.stop, colspan] += room_b
        left_m, bottom_m, right_m, top_m = margins
        left_m = left_m or max(h[:, 0].max(), 0) + pad_inches / width
        right_m = right_m or max(h[:, -1].max(), 0) + pad_inches / width
        if not top_m:
            top_m = max(v[0, :].max(), 0) + pad_inches / height
            if title_room is not None:
                top_m += title_room + pad_inches / height
        bottom_m = bottom_m or max(v[-1, :].max(), 0) + pad_inches / height
        if left_m + right_m >= 1 or bottom_m + top_m >= 1:
            return None
        out = {"left": left_m, "right": 1 - right_m, "bottom": bottom_m, "top": 1 - top_m}
        if columns > 1:
            room = h[:, 1:-1].max() + pad_inches / width
            cell = (1 - right_m - left_m - room * (columns - 1)) / columns
            if cell < 0:
                return None
            out["wspace"] = room / cell
        if rows > 1:
            room = v[1:-1].max() + pad_inches / height
            cell = (1 - top_m - bottom_m - room * (rows - 1)) / rows
            if cell < 0:
                return None
            out["hspace"] = room / cell
        return out

    kwargs = spacing((None, None, None, None))
    if kwargs is not None:
        # As matplotlib does: the decorations fit into rect, whose edges move
        # in by the room the first spacing leaves round the panels.
        left, bottom, right, top = rect
        kwargs = spacing((left + kwargs["left"], bottom + kwargs["bottom"],
                          1 - (right - (1 - kwargs["right"])),
                          1 - (top - (1 - kwargs["top"]))))
    if kwargs is None:
        return fig.tight_layout(rect=rect, pad=pad)
    fig.subplots_adjust(**kwargs)
    return None


def _state_colours(n):
    return plt.cm.viridis(np.linspace(0.0, 0.9, n))


def _state_label(run, iz):
    return "z = %.4f (state %d)" % (run.zgrid[iz], iz + 1)


def _state_legend(fig, ax):
    """One legend of the productivity states, right of the panels."""
    handles, names = ax.get_legend_handles_labels()
    return finish(fig, handles, names, where="right", title="productivity state")


def paths(runs, labels):
    """Simulated monthly paths of productivity, unemployment, vacancies and
    tightness."""
    fig, axes = plt.subplots(4, 1, figsize=(9, 9), sharex=True)
    panels = [
        ("prod", "labour productivity\n(output per employed worker)"),
        ("u", "unemployment rate\n(share of labour force)"),
        ("v", "vacancies\n(share of labour force)"),
        ("theta", "tightness v/u\n(vacancies per unemployed)"),
    ]
    for run, label, colour in zip(runs, labels, MODEL_COLOURS):
        month = run.model.first_month + np.arange(run.series["u"].size)
        for ax, (key, _) in zip(axes, panels):
            ax.plot(month, run.series[key], lw=0.8, color=colour, label=label)
    for ax, (_, ylabel) in zip(axes, panels):
        ax.set_ylabel(ylabel)
    axes[-1].set_xlabel("month of the simulation")
    title(axes[0], "Simulated monthly paths (months %s)" % months_shown(runs))
    if len(runs) > 1:
        return finish(fig, *axes[0].get_legend_handles_labels())
    return finish(fig)


def beveridge(runs, labels):
    """Unemployment against vacancies, monthly."""
    fig, ax = plt.subplots(figsize=(6.5, 5))
    for run, label, colour in zip(runs, labels, MODEL_COLOURS):
        ax.plot(run.series["u"], run.series["v"], lw=0.3, color=colour, alpha=0.5)
        ax.plot(run.series["u"], run.series["v"], ".", ms=2, color=colour, label=label)
    ax.set_xlabel("unemployment rate u (share of labour force)")
    ax.set_ylabel("vacancies v (share of labour force)")
    title(ax, "Beveridge curve (simulated months)")
    return finish(fig, *ax.get_legend_handles_labels(), markerscale=4)


def months_shown(runs: list[Run]) -> str:
    """'501-2000', or each run's written months where they differ."""
    spans = ["%d-%d" % (r.model.first_month, r.model.periods) for r in runs]
    return spans[0] if len(set(spans)) == 1 else " and ".join(spans)


def own_consumption(run: Run) -> np.ndarray:
    """Consumption the household chooses at own capital k, by (ik, iz), at the
    steady-state aggregate point.

    The written consumption policy counts the capital return on aggregate
    capital K = kgrid(iK); the household's own budget uses its own k. The two
    differ by R (k - K), R = (1 - delta) + rental rate."""
    m = run.model
    k = run.kgrid[:, None]
    big_k = run.kgrid[m.ik_ss]
    gross = m.grossreturn + run.states["irate"][:, m.ik_ss, m.iu_ss][None, :]
    return run.Cdec[:, :, m.ik_ss, m.iu_ss] + gross * (k - big_k)


def policies(run, label):
    """The household's capital and consumption policies against own capital at
    the steady-state aggregate point, one line per productivity state."""
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(11.5, 4.2))
    ik, iu = run.model.ik_ss, run.model.iu_ss
    k = run.kgrid
    cons = own_consumption(run)
    colours = _state_colours(run.zgrid.size)
    for iz in range(run.zgrid.size):
        kp = run.Kdec[:, iz, ik, iu]
        ax1.plot(k, kp - k, "o-", ms=3, color=colours[iz], label=_state_label(run, iz))
        ax2.plot(k, cons[:, iz], "o-", ms=3, color=colours[iz], label=_state_label(run, iz))
    for ax in (ax1, ax2):
        ax.set_xlabel("own capital k (model units)")
        ax.axvline(run.kgrid[ik], color="grey", lw=0.8, ls=":")
    ax1.axhline(0.0, color="black", lw=0.6)
    ax1.set_ylabel("saving: next-month capital k' minus k\n(model units per month)")
    ax2.set_ylabel("consumption c (output units per month)")
    title(ax1, "Capital policy (Kdec)")
    title(ax2, "Consumption at own capital")
    suptitle(fig, "%s: household policies at K = %.2f, u = %.4f (dotted: k = K)"
             % (label, run.kgrid[ik], run.urategrid[iu]))
    _state_legend(fig, ax1)
    return fig


def rules(run, label):
    """KLOM and teta against aggregate capital, one line per productivity state,
    at the steady-state unemployment rate."""
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(11.5, 4.2))
    big_k = run.kgrid
    ik, iu = run.model.ik_ss, run.model.iu_ss
    colours = _state_colours(run.zgrid.size)
    for iz in range(run.zgrid.size):
        klom = run.states["KLOM"][iz, :, iu]
        teta = run.states["teta"][iz, :, iu]
        ax1.plot(big_k, klom - big_k, "o-", ms=3, color=colours[iz], label=_state_label(run, iz))
        ax2.plot(big_k, teta, "o-", ms=3, color=colours[iz], label=_state_label(run, iz))
    for ax in (ax1, ax2):
        ax.set_xlabel("aggregate capital K (model units)")
        ax.axvline(run.kgrid[ik], color="grey", lw=0.8, ls=":")
    ax1.axhline(0.0, color="black", lw=0.6)
    ax1.set_ylabel("KLOM(K) - K: change of aggregate\ncapital over the month (model units)")
    ax2.set_ylabel("tightness teta = v/u")
    title(ax1, "Aggregate capital rule (KLOM)")
    title(ax2, "Tightness (teta)")
    suptitle(fig, "%s: aggregate rules at u = %.4f (dotted: K = %.2f)"
             % (label, run.urategrid[iu], run.kgrid[ik]))
    _state_legend(fig, ax1)
    return fig


def euler_errors(run: Run, label: str):
    """log10 |EE| across own capital at the steady-state aggregate point, one
    line per productivity state (accuracy.toml's [euler_steady_point]); the
    capital grid's nodes are marked below the curves."""
    acc = run.accuracy
    m = run.model
    fig, ax = plt.subplots(figsize=(9, 4.6))
    colours = _state_colours(run.zgrid.size)
    for iz in range(run.zgrid.size):
        ax.plot(acc.k, acc.log10[iz], "-", lw=1.0, color=colours[iz], label=_state_label(run, iz))
    low = np.nanmin(acc.log10) if np.any(np.isfinite(acc.log10)) else -1.0
    ax.plot(run.kgrid, np.full(run.kgrid.size, low - 0.3), "|", ms=10, color="grey",
            label="nodes of kgrid")
    ax.axvline(run.kgrid[m.ik_ss], color="grey", lw=0.8, ls=":")
    ax.set_xlabel("own capital k (model units)")
    ax.set_ylabel("log10 |EE| (unit-free Euler error)")
    suptitle(fig, "%s: Euler-equation errors at K = %.2f, u = %.4f (dotted: k = K)"
             % (label, run.kgrid[m.ik_ss], run.urategrid[m.iu_ss]))
    _state_legend(fig, ax)
    return fig


def errq(runs, labels):
    """errQ per outer iteration on a log scale. Values that the log shows as
    0.000000 lie below its print resolution and are drawn as open triangles
    at that resolution."""
    fig, ax = plt.subplots(figsize=(6.5, 4.2))
    any_zero = False
    for run, label, colour in zip(runs, labels, MODEL_COLOURS):
        it, e = run.iterations, run.errQ
        shown = e >= ERRQ_RESOLUTION
        # A logged value stands for any value within half a unit of its last
        # decimal; the bars show that interval.
        ax.errorbar(it[shown], e[shown], yerr=ERRQ_RESOLUTION, fmt="o-", ms=4, capsize=2,
                    color=colour, label=label)
        if np.any(~shown):
            any_zero = True
            ax.plot(it[~shown], np.full((~shown).sum(), ERRQ_RESOLUTION), "v", ms=7,
                    mfc="none", color=colour)
    for tol in sorted({r.model.tol_Q for r in runs}):
        ax.axhline(tol, color="black", lw=0.8, ls="--", label="stopping tolerance %g" % tol)
    ax.axhline(ERRQ_RESOLUTION, color="grey", lw=0.8, ls=":",
               label="print resolution of the log (bars: rounding interval)")
    if any_zero:
        ax.plot([], [], "v", mfc="none", color="grey", label="logged as 0.000000 (below 5e-7)")
    ax.set_yscale("log")
    ax.set_xlabel("outer iteration")
    ax.set_ylabel("errQ: largest change of the state prices Q")
    title(ax, "Convergence of the outer loop (Logfile.txt)")
    top = max(int(r.iterations.max()) for r in runs)
    ax.set_xticks(range(1, top + 1, max(1, top // 12)))
    ax.set_ylim(bottom=ERRQ_RESOLUTION / 3)
    handles, names = ax.get_legend_handles_labels()
    first = [i for i, n in enumerate(names) if n in labels]
    order = first + [i for i in range(len(names)) if i not in first]
    return finish(fig, [handles[i] for i in order], [names[i] for i in order])


IRF_PANELS = [
    ("z", "productivity z", "level (z = 1 in the middle state)"),
    ("y", "output y", "output per month (model units)"),
    ("u", "unemployment rate u", "share of labour force"),
    ("v", "vacancies v", "share of labour force"),
    ("theta", "tightness v/u", "vacancies per unemployed"),
    ("w", "wage w", "output units per month"),
]


def irf(response, label):
    """Average paths with and without the productivity rise."""
    fig, axes = plt.subplots(2, 3, figsize=(11, 6), sharex=True)
    for ax, (key, name, unit) in zip(axes.flat, IRF_PANELS):
        ax.plot(response.month, response.shock[key], "-", color="#d62728",
                label="productivity one state up in month 1")
        ax.plot(response.month, response.base[key], "--", color="black",
                label="no move (baseline)")
        title(ax, name)
        ax.set_ylabel(unit)
    for ax in axes[-1]:
        ax.set_xlabel("months after month 0")
    suptitle(fig, "%s: expected paths from the steady-state point, middle productivity state "
             "(%d paths, common random numbers, seed %d)" % (label, response.paths,
                                                             response.seed))
    return finish(fig, *axes[0, 0].get_legend_handles_labels())


def irf_deviation(responses, labels):
    """Percent differences of the shocked from the baseline average paths."""
    fig, axes = plt.subplots(2, 3, figsize=(11, 6), sharex=True)
    for response, label, colour in zip(responses, labels, MODEL_COLOURS):
        for ax, (key, name, _) in zip(axes.flat, IRF_PANELS):
            ax.plot(response.month, response.pct(key), color=colour, label=label)
    for ax, (_, name, _) in zip(axes.flat, IRF_PANELS):
        title(ax, name)
    for ax in axes.flat:
        ax.axhline(0.0, color="black", lw=0.6)
    for ax in axes[-1]:
        ax.set_xlabel("months after month 0 (the move is in month 1)")
    for ax in axes[:, 0]:
        ax.set_ylabel("% difference from baseline")
    suptitle(fig, "Response to a one-state productivity rise: shocked minus baseline average "
             "path")
    return finish(fig, *axes[0, 0].get_legend_handles_labels())


GIRF_PANELS = [("u", "unemployment rate u"), ("theta", "tightness v/u"), ("y", "output y")]
GIRF_LEVEL = 0.95


def girf(responses, label):
    """Generalized impulse responses in percent of the unshocked mean, with
    their Monte Carlo bands: a one-state rise from the recession against one
    from the boom (top), and from the steady state a one-state rise against
    a one-state fall drawn with its sign turned (bottom), so that the two lines
    coincide where the economy responds symmetrically. responses: (start,
    shock) -> girf.Girf, or None where the shock leaves the chain."""
    fig, axes = plt.subplots(2, len(GIRF_PANELS), figsize=(11, 6.4), sharex=True)
    rows = [
        [(("recession", 1), 1, "#1f77b4", "from the recession: productivity one state up"),
         (("boom", 1), 1, "#d62728", "from the boom: productivity one state up")],
        [(("steady", 1), 1, "#2ca02c", "from the steady state: one state up"),
         (("steady", -1), -1, "#9467bd",
          "from the steady state: one state down, sign turned (minus its response)")],
    ]
    handles, names = [], []
    for row, lines in zip(axes, rows):
        for key, sign, colour, name in lines:
            g = responses.get(key)
            if g is None:
                continue
            month = g.monthly.period
            for ax, (series, _) in zip(row, GIRF_PANELS):
                low, high = g.band(series, GIRF_LEVEL, pct=True)
                ax.fill_between(month, sign * low, sign * high, color=colour, alpha=0.2, lw=0)
                (line,) = ax.plot(month, sign * g.monthly.pct[series], color=colour, lw=1.2)
            handles.append(line)
            names.append(name)
        for ax, (_, name) in zip(row, GIRF_PANELS):
            ax.axhline(0.0, color="black", lw=0.6)
            title(ax, name)
        row[0].set_ylabel("% of the unshocked mean")
    for ax in axes[-1]:
        ax.set_xlabel("months after month 0 (the shock is in month 1)")
    paths = next((g.paths for g in responses.values() if g is not None), 0)
    suptitle(fig, "%s: generalized impulse responses, mean of %d shocked less unshocked paths "
             "with common random numbers (bands: %d %% Monte Carlo)"
             % (label, paths, round(100 * GIRF_LEVEL)))
    return finish(fig, handles, names)


def png(fig, dpi):
    """The figure as PNG bytes; the figure is closed."""
    buffer = io.BytesIO()
    try:
        fig.savefig(buffer, format="png", dpi=dpi)
    finally:
        plt.close(fig)
    return buffer.getvalue()
