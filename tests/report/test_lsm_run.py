"""The report of lsm folders: a run of another calibration passes the checks
with its own calibration.toml and shows its accuracy; a calibration.toml or
an accuracy.toml that disagrees with the folder's files is refused, naming the
check; a folder without run.toml, or whose run.toml records another
calibration.toml's SHA-256 (a rerun that died), is refused; the report's
table of the built-in calibrations is lsm's.

The folders come from the test fixtures: REPORT_RUN_LSM (lsm solve --wage
bargained --set brate=0.3 --set eta=0.6 --set periods=900 --set burn_in=100),
REPORT_RUN_A and REPORT_RUN_B (solver_a, solver_b); REPORT_LSM is the lsm
program."""

import csv
import os
import re
import shutil
import subprocess
import tempfile
import tomllib
import unittest

import support
from labreport import welfare as wf
from labreport.calibration import builtin
from labreport.readers import load_run

SMALL = ["--paths", "20", "--months", "6", "--dpi", "30"]
LABEL = "lsm (bargained wage; eta 0.6, brate 0.3, periods 900, burn_in 100)"


def environ(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set: the tests run through CTest" % name)
    return value


sub = support.edit_file


# A calibration.toml or accuracy.toml that is not the run's: (case, edit,
# texts of the error line).
DISAGREEING = [
    ("another benefit", sub("calibration.toml", r"^brate = .*$", "brate = 0.35"),
     ["Logfile.txt: line 14:", "steady-state check against the calibration failed",
      "bval of calibration.toml"]),
    ("another matching efficiency", sub("calibration.toml", r"^amatch = .*$", "amatch = 0.5"),
     ["Logfile.txt: line 2:", "steady-state check", "lambdafss of calibration.toml"]),
    ("another unemployment grid", sub("calibration.toml", r"^urategrid_halfwidth = .*$",
                                      "urategrid_halfwidth = 0.04"),
     ["urategrid.txt: line 1:", "grid check against the run log", "h = 0.04",
      "bargained-wage grid of calibration.toml"]),
    ("another productivity grid", sub("calibration.toml", r"^tauchen_width = .*$",
                                      "tauchen_width = 2.5"),
     ["zgrid.txt: line 1:", "grid check against the run log", "0.833333 stdz"]),
    ("the other wage rule", sub("calibration.toml", r'^wage = .*$', 'wage = "rigid"'),
     ["wage.txt: wrong length: 385 lines, expected 770 (the rigid wage of calibration.toml"]),
    ("another capital grid", sub("calibration.toml", r"^nk = .*$", "nk = 13"),
     ["kgrid.txt: wrong length: 11 lines, expected 13 (nk of calibration.toml)"]),
    ("another burn-in", sub("calibration.toml", r"^burn_in = .*$", "burn_in = 200"),
     ["Udata.txt: wrong length: 800 lines, expected 700 (periods and burn_in of "
      "calibration.toml)"]),
    # A key left out takes its built-in value (as lsm reads an earlier
    # version's file): here not the run's benefit, which the log tells.
    ("a key left out", sub("calibration.toml", r"^brate = .*\n", ""),
     ["Logfile.txt", "steady-state check against the calibration failed",
      "from bval of calibration.toml"]),
    ("not TOML", sub("calibration.toml", r"^eta = .*$", "eta = 0.6.1"),
     ["calibration.toml: not a TOML file", "line 7"]),
    ("another run's final errQ", sub("accuracy.toml", r"^errQ = .*$", "errQ = 3.0e-06"),
     ["accuracy.toml: accuracy check against the run log failed", "[residuals] errQ"]),
    ("a figure left out", sub("accuracy.toml", r"^capital_mean_pct = .*\n", ""),
     ["accuracy.toml: [den_haan] has no key capital_mean_pct"]),
    # The same length, the second point a copy of the first: a curve of
    # another grid, not one of ascending own capital.
    ("a point of the steady-point curve repeated",
     sub("accuracy.toml", r"^k = \[([^,]+), [^,]+,", r"k = [\1, \1,"),
     ["accuracy.toml: [euler_steady_point] k does not ascend"]),
]


# Rows of the accuracy table as accuracy.md shows them: (row, table, key, format).
MARKDOWN_ROWS = [
    ("Euler error, fine grid of own capital: max log10 \\|EE\\|", "euler_grid", "max_log10",
     "%.2f"),
    ("Euler error, simulated months: mean log10 \\|EE\\|", "euler_simulation", "mean_log10",
     "%.2f"),
    ("den Haan, capital: mean 100 \\|log K^ - log K\\|", "den_haan", "capital_mean_pct", "%.4f"),
    ("den Haan, consumption: max 100 \\|log C^ - log C\\|", "den_haan", "consumption_max_pct",
     "%.4f"),
    ("free-entry residual: largest relative", "residuals", "free_entry_max_relative", "%.1e"),
]


class LsmFolders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = environ("REPORT_RUN_LSM")
        cls.a, cls.b = environ("REPORT_RUN_A"), environ("REPORT_RUN_B")
        cls.lsm = environ("REPORT_LSM")
        cls.tmp = tempfile.mkdtemp(prefix="report-lsm-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_another_calibration_passes_and_is_reported_with_its_accuracy(self):
        out = os.path.join(self.tmp, "report")
        proc = support.run_report(self.folder, self.a, "--out", out, *SMALL)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertIn(LABEL, proc.stdout)
        with open(os.path.join(self.folder, "accuracy.toml"), "rb") as f:
            figures = tomllib.load(f)
        with open(os.path.join(out, "accuracy.csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual({r["source"] for r in rows}, {LABEL})  # solver_a has no figures
        self.assertGreaterEqual(len(rows), 18)
        for r in rows:
            self.assertEqual(float(r["value"]), figures[r["table"]][r["key"]], r["key"])
        tag = re.sub(r"[^A-Za-z0-9]+", "_", LABEL).strip("_").lower()
        self.assertTrue(os.path.isfile(os.path.join(out, "euler_%s.png" % tag)))
        with open(os.path.join(out, "accuracy.md")) as f:
            text = f.read()
        for row, table, key, fmt in MARKDOWN_ROWS:
            self.assertIn("| %s | %s | \u2013 |" % (row, fmt % figures[table][key]), text)
        self.assertIn("solver_a (rigid wage): the folder holds no accuracy.toml", text)
        self.assertIn("`lsm solve --wage rigid --out DIR`", text)
        self.assertIn("No welfare comparison: the two runs differ in their structural "
                      "parameters (eta 0.72 against 0.6, match_elasticity 0.72 against 0.6, "
                      "brate 0.4 against 0.3)", text)
        with open(os.path.join(out, "moments.md")) as f:
            self.assertIn("%s: months 101-898, 266 quarters (the last 2 months, not a whole "
                          "quarter, left out); solver_a (rigid wage): months 501-2000, 500 "
                          "quarters" % LABEL, f.read())

    def test_a_folder_disagreeing_with_its_calibration_is_refused(self):
        for case, edit, expected in DISAGREEING:
            with self.subTest(case=case):
                folder, line = self.refused_copy(edit)
                self.assertTrue(line.startswith("report: error: " + folder), line)
                for text in expected:
                    self.assertIn(text, line)

    def refused_copy(self, edit):
        """A copy of the run's folder, edited, given to the report: refused
        with exit status 1, one line on standard error and nothing written.
        Returns the copy's folder and the line."""
        folder = os.path.join(self.tmp, "edited")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.folder, folder)
        edit(folder)
        out = os.path.join(self.tmp, "refused")
        shutil.rmtree(out, ignore_errors=True)
        proc = support.run_report(folder, "--out", out)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        lines = proc.stderr.splitlines()
        self.assertEqual(len(lines), 1, proc.stderr)
        self.assertFalse(os.path.exists(out))
        return folder, lines[0]

    def test_a_folder_whose_run_toml_is_not_its_calibrations_is_refused(self):
        def drop_run_file(folder):
            os.remove(os.path.join(folder, "run.toml"))

        def another_calibration(folder):  # written over, run.toml left as it was
            path = os.path.join(folder, "calibration.toml")
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(re.sub(r"^brate = .*$", "brate = 0.35", text, flags=re.M))

        def rerun_ending_with_status_3(folder):
            # Plain iteration: under auto the rigid wage solves again with
            # matching bounded by the unemployed.
            proc = subprocess.run([self.lsm, "solve", "--set", "match_elasticity=1e-5",
                                   "--set", "method=plain", "--threads", "2", "--out", folder],
                                  stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
            self.assertEqual(proc.returncode, 3, proc.stderr)

        cases = [
            ("no run.toml", drop_run_file, "run.toml: missing: the run that wrote"),
            ("a rerun that ended with status 3", rerun_ending_with_status_3,
             "run.toml: missing: the run that wrote"),
            ("a calibration.toml of another run", another_calibration,
             "run.toml: calibration_sha256 is not that of"),
            ("a run.toml of an older lsm", sub("run.toml", r"^calibration_sha256 = .*\n", ""),
             "run.toml: no calibration_sha256"),
        ]
        for case, edit, expected in cases:
            with self.subTest(case=case):
                folder, line = self.refused_copy(edit)
                self.assertTrue(line.startswith("report: error: %s/%s" % (folder, expected)),
                                line)
                self.assertIn("solve it again", line)

    def test_the_built_in_table_is_the_calibration_lsm_prints(self):
        # The programs' folders with lsm's template beside them read as lsm
        # folders of the same calibration, and compare as the programs do.
        folders = {}
        for wage, folder in (("rigid", self.a), ("bargained", self.b)):
            text = subprocess.run([self.lsm, "calibration", "--wage", wage], check=True,
                                  stdout=subprocess.PIPE, text=True).stdout
            resolved = subprocess.run([self.lsm, "resolve", "--wage", wage], check=True,
                                      stdout=subprocess.PIPE, text=True).stdout
            self.assertEqual(tomllib.loads(resolved), builtin(wage))
            folders[wage] = os.path.join(self.tmp, wage)
            shutil.rmtree(folders[wage], ignore_errors=True)
            shutil.copytree(folder, folders[wage])
            with open(os.path.join(folders[wage], "calibration.toml"), "w") as f:
                f.write(text)
            support.stamp_run_file(folders[wage])
        a, b = load_run(folders["rigid"]), load_run(folders["bargained"])
        self.assertEqual((a.program, b.program), ("lsm", "lsm"))
        programs = wf.compare(load_run(self.a), load_run(self.b))
        for pair in ((a, b), (load_run(self.a), b)):
            w = wf.compare(*wf.pair(list(pair)))
            self.assertEqual((w.at_node, w.over_months), (programs.at_node, programs.over_months))


if __name__ == "__main__":
    unittest.main()
