"""Generalized impulse responses: a zero shock moves nothing, the built-in
rigid model's response at the steady state is the report's expected response
within Monte Carlo error, the standard errors are the spread of independent
estimates, and `lsm-report irf` writes its tables as a user runs it.

The real run is solver_a's Output folder (REPORT_RUN_A, from the fixture)."""

import csv
import dataclasses
import os
import shutil
import tempfile
import unittest

import numpy as np

import support
from labreport import girf as gf
from labreport import simulate as sm
from labreport.readers import load_run


def real_run():
    folder = os.environ.get("REPORT_RUN_A")
    if not folder:
        raise RuntimeError("REPORT_RUN_A is not set: it must name solver_a's Output folder")
    return folder


def both(r: gf.Response):
    """Every figure of a response, name -> array, as one dict per part."""
    return {part: getattr(r, part) for part in
            ("baseline", "shocked", "difference", "se", "pct", "pct_se")}


class Responses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = real_run()
        cls.rigid = load_run(cls.folder)
        cls.tmp = tempfile.mkdtemp(prefix="report-girf-")
        cls.synthetic = load_run(support.write_synthetic_output(cls.tmp + "/Output"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_a_zero_shock_is_zero_from_every_start(self):
        run = self.rigid
        starts = [gf.named_start(run, n) for n in gf.NAMED_STARTS]
        starts.append(gf.parse_start(run, "1,%r,%r" % (run.kgrid[1], run.urategrid[-1])))
        for start in starts:
            with self.subTest(start=start.name):
                # An odd number of paths: the two sets' arrays are not alike in
                # their alignment.
                g = gf.girf(run, start, 0, paths=333, months=31, seed=4)
                for r in (g.monthly, g.quarterly):
                    for name in gf.NAMES:
                        np.testing.assert_array_equal(r.shocked[name], r.baseline[name], name)
                        for part in (r.difference, r.se, r.pct, r.pct_se):
                            np.testing.assert_array_equal(part[name], 0.0, name)
                self.assertEqual(g.quarterly.period.size, 11)

    def test_rigid_steady_state_response_is_the_reports_within_monte_carlo_error(self):
        # Independent draws (other seeds, other order of the numbers): the two
        # estimates differ by their Monte Carlo errors, sqrt(2) se each.
        run, paths, months = self.rigid, 4000, 60
        g = gf.girf(run, gf.named_start(run, "steady"), 1, paths, months, seed=11)
        ir = sm.ImpulseResponse(run, paths, months, seed=12)
        for name in ("u", "v", "theta", "y", "c", "i", "w", "k", "z"):
            with self.subTest(series=name):
                theirs = ir.shock[name] - ir.base[name]
                mine = g.monthly.difference[name]
                scale = np.abs(ir.base[name]).max()
                bound = 4.5 * np.sqrt(2) * g.monthly.se[name] + 1e-12 * scale
                worst = np.max(np.abs(mine - theirs) / bound)
                self.assertLess(worst, 1.0, "%s: %.2f of the bound" % (name, worst))
                bound = 4.5 * np.sqrt(2) * g.monthly.pct_se[name] + 1e-10
                self.assertLess(np.max(np.abs(g.monthly.pct[name] - ir.pct(name)) / bound), 1.0)
        # A response the test can see: tightness rises by far more than its band.
        self.assertGreater(g.monthly.pct["theta"][1], 30)
        self.assertGreater(g.monthly.pct["theta"][12], 20 * g.monthly.pct_se["theta"][12])
        self.assertLess(g.monthly.difference["u"][6], -20 * g.monthly.se["u"][6])

    def test_standard_errors_are_the_spread_of_independent_estimates(self):
        run, start = self.rigid, gf.named_start(self.rigid, "recession")
        estimates = [gf.girf(run, start, 1, paths=150, months=24, seed=100 + i)
                     for i in range(40)]
        for freq in ("monthly", "quarterly"):
            for part, se in (("difference", "se"), ("pct", "pct_se")):
                for name, t in (("theta", 12), ("u", 18), ("y", 24), ("c", 6)):
                    if freq == "quarterly":
                        t //= 3
                    with self.subTest(freq=freq, figure=part, series=name, period=t):
                        values = [getattr(getattr(g, freq), part)[name][t] for g in estimates]
                        errors = [getattr(getattr(g, freq), se)[name][t] for g in estimates]
                        ratio = np.std(values, ddof=1) / np.mean(errors)
                        # 40 estimates: the spread's own error is about 11 %.
                        self.assertTrue(0.65 < ratio < 1.4, ratio)

    def test_the_figures_of_one_period_by_their_formulas(self):
        # Paths' values with shocked and unshocked ones correlated, as common
        # random numbers make them: the percent difference's standard error is
        # that of the mean of e = d - r b (the delta method of a ratio of means).
        rng = np.random.default_rng(5)
        n = 257
        base = 3.0 + rng.standard_normal((len(gf.NAMES), n))
        shocked = 1.1 * base + 0.2 * rng.standard_normal(base.shape)
        b_mean, s_mean, d, se, pct, pct_se = gf.Moments(n)(base, shocked)
        diff = shocked - base
        np.testing.assert_allclose(b_mean, base.mean(axis=1), rtol=1e-14)
        np.testing.assert_allclose(s_mean, shocked.mean(axis=1), rtol=1e-14)
        np.testing.assert_allclose(se, diff.std(axis=1, ddof=1) / np.sqrt(n), rtol=1e-12)
        r = diff.mean(axis=1) / base.mean(axis=1)
        np.testing.assert_allclose(pct, 100 * r, rtol=1e-12)
        e = diff - r[:, None] * base
        np.testing.assert_allclose(pct_se, 100 * e.std(axis=1, ddof=1) / np.sqrt(n)
                                   / base.mean(axis=1), rtol=1e-10)

    def test_quarters_are_the_averages_of_their_months(self):
        g = gf.girf(self.rigid, gf.named_start(self.rigid, "boom"), -1, 500, 25, seed=3)
        m, q = g.monthly, g.quarterly
        self.assertEqual(list(q.period), list(range(9)))  # months 25: eight whole quarters
        for name in gf.NAMES:
            for part in ("baseline", "shocked", "difference"):
                mine = getattr(q, part)[name]
                months = getattr(m, part)[name]
                self.assertEqual(mine[0], months[0])
                expected = [months[3 * k - 2:3 * k + 1].mean() for k in range(1, 9)]
                np.testing.assert_allclose(mine[1:], expected, rtol=1e-12, atol=1e-15)

    def test_a_chain_without_moves_gives_the_difference_of_two_paths(self):
        run = dataclasses.replace(self.synthetic, trZ=np.eye(7))
        k, u = run.kgrid[7] - 1.0, run.urategrid[1] + 0.003
        for shock in (-2, 1, 3):
            with self.subTest(shock=shock):
                start = gf.parse_start(run, "4,%r,%r" % (k, u))
                g = gf.girf(run, start, shock, paths=7, months=20, seed=1)
                base = sm.simulate(run, np.full((1, 21), 3), k, u)
                hit = sm.simulate(run, np.array([[3] + [3 + shock] * 20]), k, u)
                for name in ("z", "k", "u", "theta", "v", "y", "c", "w"):
                    np.testing.assert_allclose(g.monthly.difference[name],
                                               hit[name][0] - base[name][0], rtol=1e-12,
                                               atol=1e-12, err_msg=name)
                    np.testing.assert_array_equal(g.monthly.se[name], 0.0)
                # investment takes next month's clamped capital in every month
                np.testing.assert_allclose(g.monthly.difference["i"][:-1],
                                           (hit["i"] - base["i"])[0, :-1], atol=1e-12)
                self.assertEqual(g.z_shocked, run.zgrid[3 + shock])

    def test_named_starts_lie_on_their_side_of_the_steady_state(self):
        for run in (self.rigid, self.synthetic):
            steady, recession, boom = (gf.named_start(run, n) for n in gf.NAMED_STARTS)
            mid = run.model.iz_mid
            self.assertEqual((steady.iz, steady.k, steady.u),
                             (mid, run.logged["kss"], run.logged["uratess"]))
            self.assertTrue(1 <= recession.iz < mid < boom.iz <= run.model.nz - 2)
            self.assertEqual(recession.iz + boom.iz, 2 * mid)  # a symmetric chain
            self.assertGreater(recession.u, np.median(run.series["u"]))
            self.assertLess(boom.u, np.median(run.series["u"]))
        trz = self.rigid.trZ / self.rigid.trZ.sum(axis=1, keepdims=True)
        pi = gf.stationary(self.rigid.trZ)
        np.testing.assert_allclose(pi @ trz, pi, atol=1e-14)
        self.assertAlmostEqual(pi.sum(), 1.0, places=14)

    def test_starts_and_shocks_the_run_does_not_allow_are_refused(self):
        run = self.rigid
        kg, ug = run.kgrid, run.urategrid
        cases = [("storm", "neither a named one"), ("4,600", "neither a named one"),
                 ("0,%r,0.07" % kg[5], "state 0 is not one of 1..7"),
                 ("4,%r,0.07" % (kg[-1] + 1), "capital"),
                 ("4,%r,%r" % (kg[5], ug[0] - 1e-4), "unemployment rate")]
        for text, message in cases:
            with self.subTest(start=text):
                with self.assertRaises(ValueError) as e:
                    gf.parse_start(run, text)
                self.assertIn(message, str(e.exception))
        with self.assertRaisesRegex(ValueError, "leaves the chain's states 1..7"):
            gf.girf(run, gf.parse_start(run, "6,%r,0.07" % kg[5]), 2, 10, 5)


class Command(unittest.TestCase):
    """`lsm-report irf` as a user runs it, in a fresh folder."""

    @classmethod
    def setUpClass(cls):
        cls.folder = real_run()
        cls.tmp = tempfile.mkdtemp(prefix="report-girf-cli-")
        cls.out = os.path.join(cls.tmp, "tables")
        cls.proc = support.run_report("irf", cls.folder, "--out", cls.out, "--paths", "400",
                                      "--months", "13", "--start", "steady", "--start",
                                      "recession", "--shock", "+1", "--shock", "0",
                                      "--shock", "-1", cwd=cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def read(self, name):
        with open(os.path.join(self.out, name), newline="") as f:
            return list(csv.DictReader(f))

    def test_tables_and_console(self):
        self.assertEqual((self.proc.returncode, self.proc.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(self.out)), sorted(gf_files()))
        lines = self.proc.stdout.splitlines()
        self.assertEqual(lines[:3], ["report: wrote %s" % os.path.join(self.out, n)
                                     for n in gf_files()])
        self.assertEqual(len(lines), 3 + 6)
        self.assertRegex(lines[3], r"^report: irf steady \+1: v/u \+\d+\.\d\d % \(se 0\.00\) "
                         r"in month 1, \+\d+\.\d\d % \(se \d\.\d\d\) in quarter 1$")
        monthly, quarterly = self.read("girf_monthly.csv"), self.read("girf_quarterly.csv")
        self.assertEqual(len(monthly), 2 * 3 * 14 * len(gf.NAMES))
        self.assertEqual(len(quarterly), 2 * 3 * 5 * len(gf.NAMES))
        self.assertEqual({(r["start"], r["shock"]) for r in monthly},
                         {(s, n) for s in ("steady", "recession") for n in ("+1", "+0", "-1")})
        for r in monthly:
            if r["shock"] == "+0":
                self.assertEqual(float(r["difference"]), 0.0)
                self.assertEqual(r["baseline"], r["shocked"])
            d, se = float(r["difference"]), float(r["se"])
            self.assertAlmostEqual(float(r["low"]), d - 1.959963984540054 * se, places=12)
            self.assertAlmostEqual(float(r["high"]), d + 1.959963984540054 * se, places=12)
        rise = {int(r["month"]): r for r in monthly
                if (r["start"], r["shock"], r["series"]) == ("recession", "+1", "theta")}
        self.assertGreater(float(rise[1]["pct_low"]), 0)
        starts = self.read("girf_starts.csv")
        self.assertEqual([(r["start"], r["shock"], r["productivity_state"], r["shocked_state"])
                          for r in starts],
                         [("steady", "+1", "4", "5"), ("steady", "+0", "4", "4"),
                          ("steady", "-1", "4", "3"), ("recession", "+1", "2", "3"),
                          ("recession", "+0", "2", "2"), ("recession", "-1", "2", "1")])
        self.assertEqual({(r["paths"], r["months"], r["level"]) for r in starts},
                         {("400", "13", "0.95")})

    def test_bad_options_and_folders(self):
        target = os.path.join(self.tmp, "bad")
        afile = os.path.join(self.tmp, "a-file")
        with open(afile, "w") as f:
            f.write("x\n")
        cases = [
            (["--shock", "31"], 2, "--shock: '31' is not a whole number from -30 to 30"),
            (["--paths", "0"], 2, "--paths"),
            (["--level", "1"], 2, "--level: '1' is not a number above 0 and below 1"),
            (["--start", "storm"], 2, "start 'storm' is neither a named one"),
            (["--start", "7,600,0.07", "--shock", "1"], 2, "leaves the chain's states 1..7"),
            (["--out", afile], 1, "exists and is not a folder"),
        ]
        for extra, status, message in cases:
            with self.subTest(args=extra):
                args = ["irf", self.folder, "--out", target, "--paths", "5", "--months", "3"]
                proc = support.run_report(*args, *extra, cwd=self.tmp)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertFalse(os.path.exists(target))
        proc = support.run_report("irf", os.path.join(self.tmp, "nowhere"), "--out", target)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("nowhere: Output folder not found", proc.stderr)


def gf_files():
    return ["girf_monthly.csv", "girf_quarterly.csv", "girf_starts.csv"]


if __name__ == "__main__":
    unittest.main()
