"""The report of real solver_a and solver_b runs: every file present, the
figures embedded, the tables recomputed here independently.

The Output folders come from the test fixtures, through REPORT_RUN_A and
REPORT_RUN_B."""

import base64
import csv
import os
import re
import shutil
import struct
import tempfile
import unittest

import numpy as np

import support
from labreport.consistency import largest_share
from labreport.readers import load_run
from labreport.simulate import resimulation_gap

LABELS = {"A": "solver_a (rigid wage)", "B": "solver_b (bargained wage)"}
TAGS = {"A": "solver_a_rigid_wage", "B": "solver_b_bargained_wage"}
MONTHS = 48

# A file of one program's folder copied into the other's: (into, from, file,
# texts of the error line).
MIXED = [
    ("A", "B", "urategrid.txt", ["urategrid.txt: line 1", "grid check",
                                 "0.000248 expected", "rigid-wage grid", "gap 4.0e-02"]),
    ("A", "B", "vdata.txt", ["vdata.txt: line 1", "series check", "vac.txt"]),
    ("B", "A", "Kdata.txt", ["Kdata.txt: line 2", "series check", "KLOM.txt"]),
    ("B", "A", "CLOM.txt", ["Cdata.txt: line 1", "series check", "CLOM.txt"]),
]


def fixture_folder(which):
    name = "REPORT_RUN_" + which
    folder = os.environ.get(name)
    if not folder:
        raise RuntimeError("%s is not set: it must name the Output folder of a real run" % name)
    return folder


# ---- an independent computation of the moments, from the raw files


def numbers(path):
    with open(path) as f:
        return np.array([float(s) for s in f.read().split()])


def hp_cycle_dense(y, lamb=1e5):
    """y minus the HP trend, the trend solving (I + lamb D'D) trend = y."""
    n = y.size
    d = np.zeros((n - 2, n))
    for i in range(n - 2):
        d[i, i:i + 3] = (1.0, -2.0, 1.0)
    return y - np.linalg.solve(np.eye(n) + lamb * d.T @ d, y)


def cycle(folder, name):
    monthly = numbers(os.path.join(folder, name))
    quarters = np.array([monthly[3 * q:3 * q + 3].sum() / 3 for q in range(monthly.size // 3)])
    return hp_cycle_dense(np.log(quarters))


def pearson(x, y):
    x, y = x - x.mean(), y - y.mean()
    return float((x * y).sum() / np.sqrt((x * x).sum() * (y * y).sum()))


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", data[16:24])


class RealRunReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folders = {w: fixture_folder(w) for w in "AB"}
        cls.tmp = tempfile.mkdtemp(prefix="report-real-")
        cls.out = os.path.join(cls.tmp, "report")
        cls.proc = support.run_report(cls.folders["A"], cls.folders["B"], "--out", cls.out,
                                      "--months", str(MONTHS), "--paths", "300", "--dpi", "50")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def read_csv(self, name):
        with open(os.path.join(self.out, name), newline="") as f:
            return list(csv.DictReader(f))

    def test_report_is_written_without_complaint(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        self.assertEqual(self.proc.stderr, "")
        self.assertIn("report.html", self.proc.stdout)

    def test_every_figure_is_present_and_embedded(self):
        figures = ["paths.png", "beveridge.png", "errq.png", "irf_deviation.png"]
        for tag in TAGS.values():
            figures += ["policies_%s.png" % tag, "rules_%s.png" % tag, "irf_%s.png" % tag,
                        "girf_%s.png" % tag]
        with open(os.path.join(self.out, "report.html"), encoding="utf-8") as f:
            page = f.read()
        embedded = re.findall(r'<img alt="[^"]*" src="data:image/png;base64,([A-Za-z0-9+/=]+)"',
                              page)
        self.assertEqual(len(re.findall(r"<img ", page)), len(figures))
        self.assertEqual(len(embedded), len(figures))
        pngs = sorted(n for n in os.listdir(self.out) if n.endswith(".png"))
        self.assertEqual(pngs, sorted(figures))
        for name, data in zip(figures, embedded):
            with open(os.path.join(self.out, name), "rb") as f:
                png = f.read()
            width, height = png_size(png)
            self.assertGreater(min(width, height), 150, name)
            self.assertIn(base64.b64encode(png).decode("ascii"), embedded, name)
            self.assertIn('id="%s"' % name, page)
        # nothing to fetch from elsewhere
        self.assertNotRegex(page, r"(?i)<script|<link|src=\"(?!data:)|url\(")
        for name in ["moments.csv", "correlations.csv", "errq.csv", "moments.md"] + [
                "%s_%s.csv" % (kind, t) for t in TAGS.values()
                for kind in ("irf", "girf_monthly", "girf_quarterly", "girf_starts")]:
            self.assertTrue(os.path.isfile(os.path.join(self.out, name)), name)

    def test_moments_of_unemployment_and_tightness_recomputed(self):
        rows = {(r["source"], r["variable"]): r for r in self.read_csv("moments.csv")}
        corr = {(r["source"], r["row"], r["column"]): r["correlation"]
                for r in self.read_csv("correlations.csv")}
        with open(os.path.join(self.out, "report.html"), encoding="utf-8") as f:
            page = f.read()
        with open(os.path.join(self.out, "moments.md")) as f:
            md = f.read()
        for which, folder in self.folders.items():
            label = LABELS[which]
            c = {key: cycle(folder, name) for key, name in
                 [("u", "Udata.txt"), ("v", "vdata.txt"), ("v/u", "tetadata.txt"),
                  ("p", "proddata.txt")]}
            sd = {k: float(np.sqrt(np.mean((x - x.mean()) ** 2))) for k, x in c.items()}
            for key in ("u", "v/u"):
                with self.subTest(run=label, variable=key):
                    row = rows[label, key]
                    self.assertAlmostEqual(float(row["sd"]), sd[key], delta=1e-8 * sd[key])
                    self.assertAlmostEqual(float(row["sd_relative_to_productivity"]),
                                           sd[key] / sd["p"], delta=1e-7 * sd[key] / sd["p"])
                    self.assertAlmostEqual(float(row["autocorrelation_1"]),
                                           pearson(c[key][1:], c[key][:-1]), delta=1e-8)
                    for text in ("%.4f" % sd[key], "%.2f" % (sd[key] / sd["p"])):
                        self.assertIn(text, page)
                        self.assertIn(text, md)
                    for other in c:
                        self.assertAlmostEqual(float(corr[label, key, other]),
                                               pearson(c[key], c[other]), delta=1e-8)
                        self.assertAlmostEqual(float(corr[label, other, key]),
                                               pearson(c[key], c[other]), delta=1e-8)

    def test_published_data_stand_beside_the_models(self):
        rows = [r for r in self.read_csv("moments.csv") if r["source"].startswith("US data")]
        sd = {r["variable"]: float(r["sd"]) for r in rows}
        self.assertEqual(sd, {"u": 0.190, "v": 0.202, "v/u": 0.382, "p": 0.020})
        ac1 = {r["variable"]: float(r["autocorrelation_1"]) for r in rows}
        self.assertEqual(ac1, {"u": 0.936, "v": 0.940, "v/u": 0.941, "p": 0.878})
        # Shimer's whole Table 1: every correlation of u, v, v/u and p, both ways round.
        corr = {(r["row"], r["column"]): float(r["correlation"])
                for r in self.read_csv("correlations.csv") if r["source"].startswith("US data")}
        table = {("u", "v"): -0.894, ("u", "v/u"): -0.971, ("u", "p"): -0.408,
                 ("v", "v/u"): 0.975, ("v", "p"): 0.364, ("v/u", "p"): 0.396}
        for (a, b), value in table.items():
            self.assertEqual((corr[a, b], corr[b, a]), (value, value))
        with open(os.path.join(self.out, "report.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn("published data", page)
        self.assertIn("Shimer 2005", page)
        self.assertIn("19.10", page)  # 0.382 / 0.020

    def test_errq_per_iteration_as_logged(self):
        rows = self.read_csv("errq.csv")
        for which, folder in self.folders.items():
            with open(os.path.join(folder, "Logfile.txt")) as f:
                logged = re.findall(r"errQ = +(\S+)", f.read())
            mine = [r for r in rows if r["source"] == LABELS[which]]
            self.assertEqual([r["errQ_as_logged"] for r in mine], logged)
            self.assertEqual([int(r["iteration"]) for r in mine], list(range(1, len(logged) + 1)))

    def test_expected_responses(self):
        for which, folder in self.folders.items():
            zgrid = numbers(os.path.join(folder, "zgrid.txt"))
            rows = self.read_csv("irf_%s.csv" % TAGS[which])
            with self.subTest(run=which):
                self.assertEqual([int(r["month"]) for r in rows], list(range(MONTHS + 1)))
                first, second = rows[0], rows[1]
                for key in ("z", "y", "u", "v", "theta", "w", "c", "k"):
                    self.assertEqual(first[key + "_baseline"], first[key + "_shocked"], key)
                self.assertAlmostEqual(float(second["z_baseline"]), zgrid[3], places=9)
                self.assertAlmostEqual(float(second["z_shocked"]), zgrid[4], places=9)
                self.assertEqual(second["u_baseline"], second["u_shocked"])  # set in month 0
                self.assertGreater(float(second["v_pct_difference"]), 0)
                self.assertGreater(float(second["theta_pct_difference"]), 0)

    def test_written_rules_reproduce_the_programs_own_series(self):
        # The rules the responses are computed with, run along the program's
        # own productivity path, give back its series up to their 6 decimals.
        for which, folder in self.folders.items():
            gaps = resimulation_gap(load_run(folder))
            for key, gap in gaps.items():
                self.assertLess(gap, 2e-4, "%s %s" % (which, key))

    def test_each_month_follows_the_rules_well_within_the_printed_decimals(self):
        # The bound is reached only where every input's rounding takes a
        # whole half-unit the same way; the programs' own files stay clear of it.
        for which, folder in self.folders.items():
            share, gap = largest_share(load_run(folder))
            self.assertLess(share, 0.9, "%s: %s line %d" % (which, gap.file, gap.line))

    def test_welfare_of_the_wage_rule_and_how_to_get_the_accuracy(self):
        # lambda = exp((1 - beta) (V_b - V_a)) - 1 at the steady-state node
        # (ik, iz, iK, iu) = (6, 4, 6, 3), line 1 + 5 + 11 * 3 + 77 * 5 + 847 * 2
        # of Val.txt, beta = 0.996 in single precision.
        node = [numbers(os.path.join(self.folders[w], "Val.txt"))[2117] for w in "AB"]
        expected = np.expm1((1 - 0.9959999918937683) * (node[1] - node[0]))
        rows = self.read_csv("welfare.csv")
        self.assertEqual(rows[0]["where"], "steady-state node")
        self.assertAlmostEqual(float(rows[0]["lambda"]), expected, delta=1e-15)
        self.assertIn("lambda = %+.4f %% at the steady-state node" % (100 * expected),
                      self.proc.stdout)
        with open(os.path.join(self.out, "report.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn("Living under the bargained wage (solver_b (bargained wage)) instead of the "
                      "rigid wage (solver_a (rigid wage)) is worth lambda = %+.4f %%"
                      % (100 * expected), page)
        for label, wage in ((LABELS["A"], "rigid"), (LABELS["B"], "bargained")):
            self.assertIn("%s: the folder holds no accuracy.toml" % label, page)
            self.assertIn("<code>lsm solve --wage %s --out DIR</code>" % wage, page)
        self.assertFalse(os.path.exists(os.path.join(self.out, "accuracy.csv")))

    def test_a_folder_mixing_the_two_runs_is_refused(self):
        for into, source, name, expected in MIXED:
            with self.subTest(into=into, file=name):
                mixed = os.path.join(self.tmp, "mixed")
                shutil.rmtree(mixed, ignore_errors=True)
                shutil.copytree(self.folders[into], mixed)
                shutil.copy(os.path.join(self.folders[source], name), mixed)
                out = os.path.join(self.tmp, "mixed-report")
                proc = support.run_report(mixed, "--out", out)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                lines = proc.stderr.splitlines()
                self.assertEqual(len(lines), 1, proc.stderr)
                for text in expected:
                    self.assertIn(text, lines[0])
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
