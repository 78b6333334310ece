"""The figures' layout with long labels: every title, axis label and legend
lies inside the canvas, and no legend covers a panel or a panel's title; the
panels spaced as matplotlib's tight_layout spaces them."""

import os
import shutil
import tempfile
import unittest
import warnings
from unittest import mock

import support
from labreport import figures as fg
from labreport import girf as gf
from labreport import simulate as sm
from labreport.readers import load_run
import numpy as np

# Labels as long as lsm's default labels of a changed calibration get, and longer.
LONG = ["lsm (bargained wage; brate 0.3, eta 0.6, periods 900, burn_in 100, ...) of the "
        "sweep over the benefit and the bargaining weight",
        "lsm (rigid wage; brate 0.3, eta 0.6, periods 900, burn_in 100, ...) of the same sweep "
        "with the rigid wage rule and another seed"]


def overlap(a, b) -> bool:
    """Whether two boxes share more than a pixel's sliver."""
    return min(a.x1, b.x1) - max(a.x0, b.x0) > 1 and min(a.y1, b.y1) - max(a.y0, b.y0) > 1


def inside(box, frame) -> bool:
    return (box.x0 >= frame.x0 - 0.5 and box.y0 >= frame.y0 - 0.5
            and box.x1 <= frame.x1 + 0.5 and box.y1 <= frame.y1 + 0.5)


class Layout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="report-figures-")
        cls.runs = [load_run(support.write_synthetic_output(os.path.join(cls.tmp, name), name,
                                                            calibration={}, accuracy=True))
                    for name in ("solver_b", "solver_a")]
        cls.responses = [sm.ImpulseResponse(run, 20, 12, 1) for run in cls.runs]
        cls.generalized = gf.report_set(cls.runs[0], 20, 12, 1)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def makers(self):
        runs, responses = self.runs, self.responses
        return [
            ("paths", lambda: fg.paths(runs, LONG)),
            ("beveridge", lambda: fg.beveridge(runs, LONG)),
            ("policies", lambda: fg.policies(runs[0], LONG[0])),
            ("rules", lambda: fg.rules(runs[1], LONG[1])),
            ("euler", lambda: fg.euler_errors(runs[0], LONG[0])),
            ("errq", lambda: fg.errq(runs, LONG)),
            ("irf", lambda: fg.irf(responses[0], LONG[0])),
            ("irf_deviation", lambda: fg.irf_deviation(responses, LONG)),
            ("girf", lambda: fg.girf(self.generalized, LONG[0])),
        ]

    def figures(self):
        return [(name, make()) for name, make in self.makers()]

    def test_titles_labels_and_legends_sit_inside_the_canvas_apart(self):
        for name, fig in self.figures():
            with self.subTest(figure=name):
                fig.canvas.draw()
                renderer = fig.canvas.get_renderer()
                frame = fig.bbox
                axes = fig.get_axes()
                titles = [ax.title for ax in axes if ax.get_title()]
                texts = titles + [t for ax in axes for t in (ax.xaxis.label, ax.yaxis.label)
                                  if t.get_text()]
                if fig._suptitle is not None:
                    texts.append(fig._suptitle)
                    titles.append(fig._suptitle)
                legends = list(fig.legends) + [ax.get_legend() for ax in axes
                                               if ax.get_legend() is not None]
                self.assertTrue(titles)
                for t in texts:
                    self.assertTrue(inside(t.get_window_extent(renderer), frame),
                                    "%r leaves the figure" % t.get_text())
                for legend in legends:
                    box = legend.get_window_extent(renderer)
                    self.assertTrue(inside(box, frame), "a legend leaves the figure")
                    for t in titles:
                        self.assertFalse(overlap(box, t.get_window_extent(renderer)),
                                         "a legend covers the title %r" % t.get_text())
                    for ax in axes:
                        self.assertFalse(overlap(box, ax.bbox),
                                         "a legend covers the panel %r" % ax.get_title())
                # Titles do not run into one another.
                boxes = [t.get_window_extent(renderer) for t in titles]
                for i, a in enumerate(boxes):
                    for b in boxes[i + 1:]:
                        self.assertFalse(overlap(a, b))
                fg.plt.close(fig)

    def test_the_long_labels_are_shown_whole(self):
        fig = fg.irf_deviation(self.responses, LONG)
        (legend,) = fig.legends
        shown = [t.get_text().replace("\n", " ") for t in legend.get_texts()]
        self.assertEqual(shown, LONG)
        fg.plt.close(fig)

    def test_the_panels_are_spaced_as_tight_layout_spaces_them(self):
        def matplotlibs(fig, rect=(0.0, 0.0, 1.0, 1.0), pad=fg.PAD):
            fig.tight_layout(rect=rect, pad=pad)

        def spacing(make):
            fig = make()
            p = fig.subplotpars
            fg.plt.close(fig)
            return [p.left, p.right, p.bottom, p.top, p.wspace, p.hspace]

        cases = self.makers() + [
            ("a panel with its colour bar", colour_bar),
            ("a grid with a hidden panel and a title", hidden_panel),
            ("a panel off the grid", off_the_grid)]
        for name, make in cases:
            with self.subTest(figure=name), warnings.catch_warnings():
                # matplotlib's word on the panel off the grid, each time.
                warnings.simplefilter("ignore", UserWarning)
                with mock.patch.object(fg, "tight_layout", matplotlibs):
                    expected = spacing(make)
                np.testing.assert_allclose(spacing(make), expected, rtol=0, atol=1e-12)


def colour_bar():
    fig, ax = fg.plt.subplots(figsize=(6.4, 4.8))
    ax.grid(False)
    mesh = ax.pcolormesh(np.arange(12.0).reshape(3, 4))
    ax.set_title(LONG[0][:60])
    ax.set_ylabel("a long label of the rows\nover two lines")
    fig.colorbar(mesh, ax=ax).set_label("the colour bar's label")
    return fg.finish(fig)


def hidden_panel():
    fig, axes = fg.plt.subplots(2, 3, figsize=(10, 6))
    for n, ax in enumerate(axes.flat[:5]):
        ax.plot([0, 1], [0, 10.0 ** n], label="line %d" % n)
        ax.set_xlabel("x of panel %d" % n)
    axes.flat[-1].set_visible(False)
    fig.suptitle("a figure's title\nover two lines")
    return fg.finish(fig, *axes.flat[0].get_legend_handles_labels(), title="legend")


def off_the_grid():
    fig, ax = fg.plt.subplots(figsize=(6, 4))
    ax.plot([0, 1], [1, 0], label="line")
    fig.add_axes([0.7, 0.7, 0.2, 0.2]).plot([0, 1], [0, 1])
    return fg.finish(fig, *ax.get_legend_handles_labels(), where="right")


if __name__ == "__main__":
    unittest.main()
