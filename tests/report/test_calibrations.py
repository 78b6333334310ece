"""Folders of other calibrations than the built-in ones, and the welfare of the
wage rule, on synthetic folders whose answers are known."""

import csv
import dataclasses
import os
import shutil
import tempfile
import unittest

import numpy as np

import support
from labreport import welfare as wf
from labreport.calibration import Model
from labreport.readers import load_run

SMALL = ["--paths", "20", "--months", "6", "--dpi", "30"]
# Sizes the built-in programs do not have, and a simulation whose written
# months are not whole quarters (61-330: 270 months, 90 quarters).
OTHER = {"nk": 21, "nu": 7, "nz": 9, "periods": 330, "burn_in": 60,
         "urategrid_halfwidth": 0.05}


class OtherSizes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="report-sizes-")
        cls.folder = support.write_synthetic_output(os.path.join(cls.tmp, "Output"), "solver_b",
                                                    OTHER, accuracy=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_the_files_are_read_at_the_sizes_of_calibration_toml(self):
        run = load_run(self.folder)
        self.assertEqual((run.program, run.wage), ("lsm", "bargained"))
        self.assertEqual(run.states["KLOM"].shape, (9, 21, 7))
        self.assertEqual(run.Val.shape, (21, 9, 21, 7))
        self.assertEqual(run.series["u"].size, 270)
        self.assertEqual(run.accuracy.log10.shape, (9, 201))
        m = run.model
        self.assertEqual((m.ik_ss, m.iu_ss, m.iz_mid, m.first_month), (10, 3, 4, 61))
        # line 1 + (iz - 1) + 9 (iK - 1) + 189 (iu - 1) of a per-state file
        # holds (iz, iK, iu); KLOM = K + 0.2 (iz - 5) - 0.01 (K - kss)
        k = run.kgrid
        self.assertAlmostEqual(run.states["KLOM"][8, 20, 6], k[20] + 0.8 - 0.01 * (k[20] - k[10]),
                               places=5)
        self.assertAlmostEqual(run.Val[0, 4, 10, 3], 575.0 + 0.05 * (k[0] - k[10]), places=5)

    def test_the_report_is_made_at_those_sizes(self):
        out = os.path.join(self.tmp, "report")
        proc = support.run_report(self.folder, "--out", out, *SMALL)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        label = "lsm_bargained_wage_urategrid_halfwidth_0_05_nk_21_nu_7_nz_9"
        self.assertTrue(os.path.isfile(os.path.join(out, "euler_%s.png" % label)),
                        os.listdir(out))
        with open(os.path.join(out, "accuracy.csv"), newline="") as f:
            rows = {(r["table"], r["key"]): float(r["value"]) for r in csv.DictReader(f)}
        self.assertEqual(rows["residuals", "clamped_unemployment_share"], 0.125)
        self.assertEqual(rows["den_haan", "one_step_consumption_mean_pct"], 0.08)
        with open(os.path.join(out, "moments.md")) as f:
            self.assertIn("months 61-330, 90 quarters", f.read())
        # a quarter's months cut off at the end are told
        shorter = support.write_synthetic_output(os.path.join(self.tmp, "short"), "solver_b",
                                                 dict(OTHER, periods=332))
        proc = support.run_report(shorter, "--out", out, *SMALL)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        with open(os.path.join(out, "moments.md")) as f:
            self.assertIn("months 61-330, 90 quarters (the last 2 months, not a whole quarter, "
                          "left out)", f.read())


class OlderCalibrationFile(unittest.TestCase):
    """A calibration.toml of an earlier version, without keys added since, is
    read with those keys' built-in values (lsm's, as lsm reads the file) and
    the page says which."""

    def test_left_out_keys_take_their_built_in_values(self):
        tmp = tempfile.mkdtemp(prefix="report-older-")
        self.addCleanup(shutil.rmtree, tmp)
        folder = support.write_synthetic_output(os.path.join(tmp, "Output"), "solver_b",
                                                OTHER)
        path = os.path.join(folder, "calibration.toml")
        with open(path) as f:
            lines = f.read().splitlines(keepends=True)
        left_out = ("match_elasticity", "tauchen_width", "method")
        with open(path, "w") as f:
            f.writelines(s for s in lines if s.split(" = ")[0] not in left_out)
        support.stamp_run_file(folder)
        run = load_run(folder)
        self.assertEqual(run.model.left_out, ("match_elasticity", "tauchen_width", "method"))
        # the elasticity follows the file's eta, the others the bargained built-in values
        self.assertEqual([run.model[k] for k in left_out], [0.72, 3.0, "auto"])
        # and count as unchanged (the label names the file's own changes only)
        self.assertFalse({k for k, _ in run.model.changed_keys()} & set(left_out))
        out = os.path.join(tmp, "report")
        proc = support.run_report(folder, "--out", out, *SMALL)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        with open(os.path.join(out, "report.html")) as f:
            page = f.read()
        self.assertIn("has no key match_elasticity, tauchen_width, method (written by an "
                      "earlier version)", page)
        self.assertIn("match_elasticity = 0.72, tauchen_width = 3.0, method = auto", page)


class ModuleAndProgram(unittest.TestCase):
    """The key table and the resolutions come from the module lsm where it
    imports, from the program where --lsm names one: the same answers,
    refusals included."""

    def answers(self, lsm_path):
        from labreport import calibration as cal

        cal.use_lsm(lsm_path)
        self.addCleanup(cal.use_lsm, None)
        table = cal.key_table()
        rigid = cal.builtin("rigid")
        got = {"keys": table.rows, "rigid": rigid, "bargained": cal.builtin("bargained")}
        for name, changes in (("rigid", {}), ("other", dict(OTHER, wage="bargained")),
                              ("refused", {"brate": -5.0})):
            try:
                got[name + " resolved"] = cal.resolved(dict(rigid, **changes))
            except cal.CalibrationError as e:
                got[name + " resolved"] = "refused: %s" % e
        return got

    def test_the_same_answers_either_way(self):
        from labreport import calibration as cal

        if cal.module_core() is None:
            self.skipTest("the module lsm does not import here")
        through_module = self.answers(None)
        self.assertEqual(through_module, self.answers(os.environ["LSM"]))
        self.assertRegex(through_module["refused resolved"],
                         r"^refused: /dev/stdin:\d+: key 'brate': -5.0 is not allowed: it must "
                         r"not be negative$")
        self.assertEqual(through_module["other resolved"]["calibration"]["nz"], 9)


def shifted(run, rule, dv):
    """The run under another wage rule (its calibration otherwise the same)
    with its value function moved by dv."""
    model = Model(dict(run.model.values, wage=rule), run.model.source)
    return dataclasses.replace(run, model=model, Val=run.Val + dv)


class Welfare(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="report-welfare-")
        # solver_b's folder: another productivity path and its values 30 higher
        cls.folders = {p: support.write_synthetic_output(os.path.join(cls.tmp, p), p, seed=seed,
                                                         value_level=level)
                       for p, seed, level in (("solver_a", 5, 575.0), ("solver_b", 6, 605.0))}
        cls.a = load_run(cls.folders["solver_a"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_a_shifted_value_function_gives_its_consumption_equivalent(self):
        # Consumption raised by lambda in every month adds log(1 + lambda) / (1 - beta)
        # to the value: a shift dV is lambda = exp((1 - beta) dV) - 1.
        beta = self.a.model.beta
        self.assertEqual(beta, support.BETA)  # 0.996 as the programs discount
        for dv, sign in [(0.0, 0), (25.0, 1), (-40.0, -1), (1e-3, 1)]:
            with self.subTest(dv=dv):
                w = wf.compare(self.a, shifted(self.a, "bargained", dv))
                expected = np.exp((1 - support.BETA) * dv) - 1
                for got in (w.at_node, w.over_months):
                    self.assertAlmostEqual(got, expected, delta=1e-12 * max(1.0, abs(expected)))
                    self.assertEqual(np.sign(got), sign)

    def test_the_report_takes_the_node_and_the_months_of_each_run(self):
        # Both synthetic folders hold a linear value function on their own
        # grids, solver_b's 30 higher: at the node that is the whole
        # difference, over the months each run's own written states count too.
        # The figures are worked out here from the files' lines alone (Val.txt's
        # six decimals aside).
        out = os.path.join(self.tmp, "report")
        for order in (("solver_a", "solver_b"), ("solver_b", "solver_a")):
            with self.subTest(order=order):
                proc = support.run_report(*(self.folders[p] for p in order), "--out", out, *SMALL)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                with open(os.path.join(out, "welfare.csv"), newline="") as f:
                    rows = list(csv.DictReader(f))
                means = []
                for p, level in (("solver_a", 575.0), ("solver_b", 605.0)):
                    k = support_numbers(self.folders[p], "Kdata.txt")
                    u = support_numbers(self.folders[p], "Udata.txt")
                    iz = support_numbers(self.folders[p], "iZdata.txt")[500:2000] - 1
                    means.append(np.mean(support.synthetic_value(
                        k, iz, k, u, 628.826858, 0.070248, level=level)))
                node = [support_numbers(self.folders[p], "Val.txt")[5 + 11 * 3 + 77 * 5 + 847 * 2]
                        for p in ("solver_a", "solver_b")]
                self.assertEqual(rows[0]["where"], "steady-state node")
                written = [float(rows[0]["value_rigid"]), float(rows[0]["value_bargained"])]
                self.assertEqual(written, node)
                self.assertEqual(node, [575.0, 605.0])
                self.assertAlmostEqual(float(rows[0]["lambda"]), np.expm1((1 - support.BETA) * 30),
                                       delta=1e-15)
                self.assertAlmostEqual(float(rows[1]["value_rigid"]), means[0], delta=1e-6)
                self.assertAlmostEqual(float(rows[1]["value_bargained"]), means[1], delta=1e-6)
                self.assertAlmostEqual(float(rows[1]["lambda"]),
                                       np.expm1((1 - support.BETA) * (means[1] - means[0])),
                                       delta=1e-8)
                with open(os.path.join(out, "report.html"), encoding="utf-8") as f:
                    page = f.read()
                self.assertIn("Living under the bargained wage (solver_b (bargained wage)) "
                              "instead of the rigid wage (solver_a (rigid wage))", page)
                self.assertIn("positive when the household is better off under the bargained "
                              "wage", page)

    def test_runs_that_are_not_one_economy_under_two_rules_are_not_compared(self):
        b = shifted(self.a, "bargained", 0.0)
        other = dataclasses.replace(b, model=Model(dict(b.model.values, brate=0.3, eta=0.6),
                                                   "calibration.toml"))
        # The same parameters used in double instead of single precision are
        # another household's values.
        double = dataclasses.replace(b, model=Model(dict(b.model.values, precision="double"),
                                                    "calibration.toml"))
        cases = [([self.a, self.a], "the rigid wage and the rigid wage"),
                 ([self.a, double], "structural parameters (precision mixed against double)"),
                 ([b, b], "the bargained wage and the bargained wage"),
                 ([self.a, other], "structural parameters (eta 0.72 against 0.6, brate 0.4 "
                                   "against 0.3)")]
        for runs, text in cases:
            with self.subTest(text=text):
                why = wf.pair(runs)
                self.assertIsInstance(why, str)
                self.assertIn(text, why)
        self.assertEqual(wf.pair([b, self.a]), (self.a, b))
        # a grid or a tolerance is not the economy: the two rules keep their own
        grids = dataclasses.replace(b, model=Model(dict(b.model.values, nk=21, tol_Q=1e-6), ""))
        self.assertEqual(wf.pair([grids, self.a]), (self.a, grids))

    def test_one_folder_says_what_the_comparison_needs(self):
        out = os.path.join(self.tmp, "one")
        proc = support.run_report(self.folders["solver_b"], "--out", out, *SMALL)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertFalse(os.path.exists(os.path.join(out, "welfare.csv")))
        with open(os.path.join(out, "accuracy.md")) as f:
            text = f.read()
        self.assertIn("No welfare comparison: it needs a rigid-wage and a bargained-wage run",
                      text)
        self.assertIn("solver_b (bargained wage): the folder holds no accuracy.toml", text)
        self.assertIn("`lsm solve --wage bargained --out DIR`", text)


def support_numbers(folder, name):
    with open(os.path.join(folder, name)) as f:
        return np.array([float(s) for s in f.read().split()])


if __name__ == "__main__":
    unittest.main()
