"""The sweep report of a small made-up study: which figures are drawn for
none, one and two varied keys, readable titles and labelled axes, the data as
reference lines, a legend of the second key's values, heat maps with a colour
bar, and a one-point study that gets its table only."""

import html
import math
import re
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from labreport import moments as mm
from lsmstudy import columns as col
from lsmstudy import sweepreport as sr
from lsmstudy.spec import Axis, SweepSpec

ETA = [0.5, 0.6]
BRATE = [0.2, 0.3, 0.4]


def made_up_row(point, values, status=col.OK):
    """A row as the study writes it: the varied keys, the status columns and,
    for a completed point, figures that move with the keys."""
    row = {"point": point, **values, "status": status, "attempts": 1,
           "message": "" if status == col.OK else "made up", "source": "solved",
           "hash": "%016x" % point, "start": "cold"}
    if status in col.COMPLETED:
        b, e = values.get("brate", 0.4), values.get("eta", 0.72)
        for n, name in enumerate(col.MOMENT_COLUMNS + col.ACCURACY_COLUMNS):
            row[name] = 0.1 * n + b + e
        row.update(rel_sd_u=4 * b + e, rel_sd_theta=8 * b, outer_iterations=10 + point,
                   errQ=1e-6 * point, converged=status == col.OK, wall_seconds=1.5)
    return row


def study(keys, statuses=None):
    """(sweep, rows) of a grid over keys (name -> values)."""
    sweep = SweepSpec(Path("/studies/a <b> & c.toml"), "bargained", {"tol_Q": 1e-2},
                     [Axis(k, v) for k, v in keys.items()])
    rows = [made_up_row(i + 1, p, (statuses or {}).get(i + 1, col.OK))
            for i, p in enumerate(sweep.points({k: v[0] for k, v in keys.items()}))]
    return sweep, rows


CASES = [
    # (case, keys, statuses by point, figures drawn)
    ("one point", {"brate": [0.4]}, {}, []),
    ("one key", {"brate": BRATE}, {2: col.NOT_CONVERGED},
     ["moments", "accuracy", "convergence"]),
    ("two keys", {"brate": BRATE, "eta": ETA}, {2: col.NOT_CONVERGED, 5: col.FAILED},
     ["moments", "accuracy", "convergence", "heat_rel_sd_theta", "heat_euler_grid_max_log10",
      "heat_den_haan_capital_max_pct", "heat_outer_iterations"]),
    ("a key with one value beside a varied one", {"brate": BRATE, "eta": [0.6]}, {},
     ["moments", "accuracy", "convergence"]),
]
RAW = set(col.MOMENT_COLUMNS + col.ACCURACY_COLUMNS + col.RUN_COLUMNS)


def inside(box, frame):
    return (box.x0 >= frame.x0 - 0.5 and box.y0 >= frame.y0 - 0.5
            and box.x1 <= frame.x1 + 0.5 and box.y1 <= frame.y1 + 0.5)


class SweepReport(unittest.TestCase):
    def test_the_figures_drawn_for_each_kind_of_study(self):
        for case, keys, statuses, expected in CASES:
            with self.subTest(case=case):
                sweep, rows = study(keys, statuses)
                drawn = sr.figures(sweep, rows)
                self.assertEqual([name for name, *_ in drawn], expected)
                page = sr.page(sweep, rows, ["sweep", "s.toml", "--out", "o"])
                self.assertEqual(re.findall(r'<figure id="([^"]+)"', page), expected)
                self.assertEqual(page.count("<svg"), len(expected))
                # Every point in the table, whatever is drawn.
                self.assertEqual(len(re.findall(r"<tr><td>\d+</td>", page)),
                                 len(rows) + sum(s != col.OK for s in statuses.values()))
                if not expected:
                    self.assertIn("No varied key takes two values", page)
                for _, _, _, fig in drawn:
                    sr.plt.close(fig)

    def test_titles_are_readable_and_axes_labelled(self):
        sweep, rows = study({"brate": BRATE, "eta": ETA}, {2: col.NOT_CONVERGED})
        for name, title, caption, fig in sr.figures(sweep, rows):
            with self.subTest(figure=name):
                fig.canvas.draw()
                renderer = fig.canvas.get_renderer()
                axes = [ax for ax in fig.get_axes() if ax.get_visible()]
                panels = [ax for ax in axes if ax.get_title()]
                self.assertTrue(panels)
                for ax in panels:
                    shown = ax.get_title().replace("\n", " ")
                    self.assertNotIn(shown, RAW)
                    self.assertNotIn("_", shown)
                    self.assertTrue(ax.get_xlabel().startswith(("brate: benefit", "brate")))
                    self.assertTrue(ax.get_ylabel(), shown)
                    self.assertTrue(inside(ax.title.get_window_extent(renderer), fig.bbox))
                for legend in fig.legends:
                    self.assertTrue(inside(legend.get_window_extent(renderer), fig.bbox))
                if name.startswith("heat_"):
                    # The colour bar: the one axes without a title, labelled.
                    (bar,) = [ax for ax in axes if not ax.get_title()]
                    self.assertTrue(bar.get_ylabel())
                    self.assertEqual(panels[0].get_ylabel(), "eta: workers' bargaining weight")
                else:
                    (legend,) = fig.legends
                    texts = [t.get_text() for t in legend.get_texts()]
                    self.assertEqual(texts[:2], ["eta = 0.5", "eta = 0.6"])
                    self.assertEqual(legend.get_title().get_text(),
                                     "eta: workers' bargaining weight")
                sr.plt.close(fig)

    def test_the_data_are_reference_lines_and_capped_points_crosses(self):
        sweep, rows = study({"brate": BRATE}, {2: col.NOT_CONVERGED})
        figures = {name: fig for name, _, _, fig in sr.figures(sweep, rows)}
        first = figures["moments"].get_axes()[0]
        self.assertEqual(first.get_title().replace("\n", " "),
                         "sd(u) / sd(p): unemployment relative to productivity")
        lines = {tuple(line.get_ydata()) for line in first.get_lines()}
        data = mm.published_rel_sd("u")
        self.assertIn((data, data), lines)
        # The converged points 1 and 3 joined; point 2 a cross of its own.
        converged = [r for r in rows if r["status"] == col.OK]
        self.assertIn(tuple(r["rel_sd_u"] for r in converged), lines)
        iterations = figures["convergence"].get_axes()[0]
        crosses = [line for line in iterations.get_lines() if line.get_marker() == "x"]
        self.assertEqual([list(c.get_xydata()[0]) for c in crosses], [[0.3, 12.0]])
        self.assertIn("did not converge", [t.get_text() for t in
                                           figures["convergence"].legends[0].get_texts()][-1])
        for fig in figures.values():
            sr.plt.close(fig)

    def test_the_page_says_what_made_it_and_stands_alone(self):
        sweep, rows = study({"brate": BRATE, "eta": ETA})
        argv = ["sweep", "a <b> & c.toml", "--out", "o"]
        page = sr.page(sweep, rows, argv)
        self.assertRegex(page, r'<p class="made">Made by lsm-study \S+ on \d{4}-\d\d-\d\d '
                         r"\d\d:\d\d:\d\d UTC: <code>%s</code></p>"
                         % re.escape(html.escape("lsm-study sweep 'a <b> & c.toml' --out o")))
        # The version is the study tool's (its own pyproject.toml), not the report's.
        with tempfile.TemporaryDirectory() as tmp:
            project = Path(tmp) / "pyproject.toml"
            project.write_text('[project]\nname = "lsmstudy"\nversion = "9.8.7"\n')
            with mock.patch.object(sr, "PROJECT_FILE", project):
                self.assertIn("Made by lsm-study 9.8.7 on ", sr.page(sweep, rows, argv))
        self.assertNotIn("a <b> & c", page)
        self.assertNotRegex(page, r"<(script|link|img)\b")
        self.assertNotRegex(page, r'(src|href)="(?!#)')
        # The table's headings are readable, each naming its column of results.csv.
        self.assertIn("sd(v/u) / sd(p): tightness relative to productivity<br>"
                      "<code>rel_sd_theta</code>", page)
        self.assertTrue(all(math.isfinite(r["rel_sd_u"]) for r in rows))


if __name__ == "__main__":
    unittest.main()
