"""The report's warnings: a folder whose solve stopped at a cap, or whose
accuracy figures pass their thresholds, gets a warning box before everything
else in report.html and in the markdown files, naming the folder, the figure,
its value and the threshold; a sound run and a folder without run.toml and
accuracy.toml (solver_a's) get none. The accuracy table shows the interior and
edge figures and where the largest errors lie; the calibration table every
key, also of an older calibration.toml.

Two lsm runs are made here with loose tolerances (REPORT_LSM is the program):
one capped after one outer iteration (exit status 4) and one sound;
REPORT_RUN_A is solver_a's folder."""

import os
import re
import shutil
import subprocess
import tempfile
import tomllib
import unittest

import support

SMALL = ["--paths", "20", "--months", "6", "--dpi", "30"]
SHORT = ["--set", "periods=900", "--set", "burn_in=100", "--threads", "2"]
LOOSE = ["--set", "tol_Q=1e-4", "--set", "tol_V=1e-4", "--set", "tol_teta=1e-5"]


def environ(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set: the tests run through CTest" % name)
    return value


def solve(lsm, out, *args):
    proc = subprocess.run([lsm, "solve", *args, *SHORT, "--out", out], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=300)
    return proc.returncode, proc.stderr


edit = support.edit_file


def older_run_toml(folder):
    """run.toml as an older lsm wrote it: without the top-level converged
    and capped keys."""
    path = os.path.join(folder, "run.toml")
    with open(path) as f:
        head, tables = f.read().split("\n[", 1)
    kept = [line for line in head.splitlines()
            if not line.startswith(("converged = ", "capped = "))]
    assert len(kept) == len(head.splitlines()) - 2, head
    with open(path, "w") as f:
        f.write("\n".join(kept) + "\n[" + tables)


NOT_CONVERGED = "not converged: the outer loop on the prices Q stopped at its cap"
# The cases: (case, base folder, edits of a copy, texts of its box; None: no box).
CASES = [
    ("a capped run", "capped", [],
     [NOT_CONVERGED, 'run.toml: capped = ["outer"]']),
    ("an older run.toml of a capped run", "capped",
     [older_run_toml],
     [NOT_CONVERGED, "run.toml: [outer] converged = false"]),
    ("an older run.toml whose household solves capped", "sound",
     [older_run_toml, edit("run.toml", r"^(\[household\]\n(?:.*\n)*?)capped_solves = 0\n",
                           r"\1capped_solves = 2\n")],
     ["not converged: the household's value-function iteration stopped at its cap "
      "(run.toml: [household] capped_solves = 2)"]),
    ("a sound run", "sound", [], None),
    ("den Haan's consumption error beyond 1 %", "sound",
     [edit("accuracy.toml", r"^consumption_max_pct = .*$", "consumption_max_pct = 1.5")],
     ["den Haan's largest consumption error, 100 |log C^ - log C| ([den_haan] "
      "consumption_max_pct): 1.500, above the threshold 1 (1 % of aggregate consumption)"]),
    ("an interior Euler error beyond 1 % of consumption", "sound",
     [edit("accuracy.toml", r"(?<=\[euler_grid_interior\]\n)((?:.*\n)*?)max_log10 = .*\n",
           r"\1max_log10 = -1.5\n")],
     ["largest Euler error on the interior of the own-capital grid, log10 |EE| "
      "([euler_grid_interior] max_log10): -1.50, above the threshold -2 (an error of 1 % of "
      "consumption), at z "]),
    ("an older accuracy.toml without the split grid", "sound",
     [edit("accuracy.toml", r"^\[euler_grid_interior\]\n(?:.+\n)*", ""),
      edit("accuracy.toml", r"^\[euler_grid_edges\]\n(?:.+\n)*", "")], None),
]


def boxes(page):
    return re.findall(r'<div class="alert">(.*?)</div>', page, flags=re.S)


class Warnings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="report-soundness-")
        lsm = environ("REPORT_LSM")
        cls.folders = {"capped": os.path.join(cls.tmp, "capped"),
                       "sound": os.path.join(cls.tmp, "sound")}
        cls.solves = {
            "capped": solve(lsm, cls.folders["capped"], "--set", "max_outer=1"),
            "sound": solve(lsm, cls.folders["sound"], "--wage", "bargained", "--set", "eta=0.6",
                           *LOOSE),
        }

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def report(self, *folders):
        out = os.path.join(self.tmp, "report")
        shutil.rmtree(out, ignore_errors=True)
        proc = support.run_report(*folders, "--out", out, *SMALL)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        texts = {}
        for name in ("report.html", "moments.md", "accuracy.md"):
            with open(os.path.join(out, name)) as f:
                texts[name] = f.read()
        return proc, texts

    def copy(self, base, edits):
        folder = os.path.join(self.tmp, "edited")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.folders[base], folder)
        for apply in edits:
            apply(folder)
        return folder

    def test_the_runs_end_as_lsm_says(self):
        self.assertEqual(self.solves["capped"][0], 4, self.solves["capped"][1])
        self.assertEqual(self.solves["sound"][0], 0, self.solves["sound"][1])

    def test_each_case_gets_its_box_or_none(self):
        for case, base, edits, expected in CASES:
            with self.subTest(case=case):
                folder = self.copy(base, edits)
                proc, texts = self.report(folder)
                page = texts["report.html"]
                found = boxes(page)
                if expected is None:
                    self.assertEqual(found, [])
                    self.assertNotIn("Warning:", texts["moments.md"])
                    self.assertNotIn("report: warning", proc.stderr)
                    continue
                self.assertEqual(len(found), 1, found)
                box = found[0].replace("&quot;", '"').replace("&#x27;", "'")
                self.assertIn(os.path.abspath(folder), box)
                for text in expected:
                    self.assertIn(text, box)
                    self.assertIn(text, proc.stderr)
                # Before everything else: the title, the list of runs, the tables.
                self.assertLess(page.index('<div class="alert">'), page.index("<h1>"))
                for name in ("moments.md", "accuracy.md"):
                    first = texts[name].splitlines()[0]
                    self.assertTrue(first.startswith("> **Warning: ") and folder in first,
                                    first)
                    self.assertIn(expected[0].replace("|", "\\|"), texts[name])

    def test_a_folder_without_the_files_gets_no_box_beside_a_boxed_one(self):
        proc, texts = self.report(self.folders["capped"], environ("REPORT_RUN_A"))
        found = boxes(texts["report.html"])
        self.assertEqual(len(found), 1, found)
        self.assertIn(self.folders["capped"], found[0])
        self.assertNotIn("solver_a", found[0])

    def test_the_accuracy_table_shows_the_split_grid_and_the_worst_points(self):
        with open(os.path.join(self.folders["sound"], "accuracy.toml"), "rb") as f:
            a = tomllib.load(f)
        _, texts = self.report(self.folders["sound"])
        md = texts["accuracy.md"]
        for table, row in (("euler_grid_interior", "interior of the fine grid (kgrid(2) to "
                            "kgrid(nk-1))"),
                           ("euler_grid_edges", "edges of the fine grid (first and last "
                            "intervals)")):
            self.assertIn("| Euler error, %s: max log10 \\|EE\\| | %.2f |"
                          % (row, a[table]["max_log10"]), md)
        w = a["euler_grid_interior"]
        self.assertIn("| Euler error, interior: largest \\|EE\\| at | z %d, K %d, u %d, k %.2f "
                      "(kgrid %d-%d) |" % (w["worst_iz"], w["worst_iK"], w["worst_iu"],
                                           w["worst_k"], w["worst_ik"], w["worst_ik"] + 1), md)
        w = a["euler_simulation"]
        self.assertIn("| Euler error, simulated months: largest \\|EE\\| at | month %d: z %d, "
                      "K %.2f, u %.4f, k = K (kgrid %d-%d) |"
                      % (w["worst_month"], w["worst_iz"], w["worst_K"], w["worst_u"],
                         w["worst_ik"], w["worst_ik"] + 1), md)

    def test_the_calibration_table_shows_the_new_keys_also_of_an_older_file(self):
        # An older calibration.toml leaves out match_elasticity (which then
        # equals eta, here 0.6) and method (auto).
        older = [edit("calibration.toml", r"^match_elasticity = .*\n", ""),
                 edit("calibration.toml", r"^method = .*\n", "")]
        for case, edits in (("written now", []), ("older", older)):
            with self.subTest(case=case):
                _, texts = self.report(self.copy("sound", edits))
                page = texts["report.html"]
                for key, value in (("match_elasticity", "0.6"), ("method", "auto"),
                                   ("eta", "0.6")):
                    self.assertRegex(page, r"<tr><th><code>%s</code></th><td class=\"text\">"
                                     r"[^<]*</td><td>%s</td></tr>" % (key, re.escape(value)))


if __name__ == "__main__":
    unittest.main()
