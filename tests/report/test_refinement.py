"""The grid-refinement table of the report: three lsm runs of one calibration
at three small capital grids (a chain, each started from the coarser one),
given out of order; the table holds every size in the order of the sizes, its
figures are the runs' own (accuracy.toml, moments.csv), and more than two
folders that are not one calibration at different sizes are refused with
status 2 and one line naming why.

The runs are made here with the lsm program of the environment (LSM)."""

import csv
import os
import shutil
import subprocess
import tempfile
import tomllib
import unittest
from pathlib import Path

import support

SMALL = ["--paths", "20", "--months", "6", "--dpi", "30"]
BASE = ["--wage", "bargained", "--set", "nu=3", "--set", "nz=3", "--set", "periods=600",
        "--set", "burn_in=100", "--threads", "2"]
SIZES = (5, 7, 9)


def lsm(*args, cwd):
    r = subprocess.run([os.environ["LSM"], *args], cwd=cwd, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, check=False)
    assert r.returncode == 0, (args, r.returncode, r.stderr)


class Refinement(unittest.TestCase):
    work: Path

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="report_refinement_"))
        start = []
        for nk in SIZES:
            lsm("solve", *BASE, "--set", "nk=%d" % nk, *start, "--out", "nk%d" % nk,
                cwd=cls.work)
            start = ["--start", "nk%d" % nk]
        lsm("solve", *BASE, "--set", "nk=7", "--set", "brate=0.5", "--out", "other",
            cwd=cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def report(self, *names):
        out = self.work / ("report_" + "_".join(names))
        shutil.rmtree(out, ignore_errors=True)
        proc = support.run_report(*(str(self.work / n) for n in names), "--out", str(out),
                                  *SMALL)
        return proc, out

    def test_the_table_against_the_sizes(self):
        proc, out = self.report("nk9", "nk5", "nk7")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(out / "refinement.csv", newline="") as f:
            table = list(csv.DictReader(f))
        figures = {}
        for row in table:
            figures.setdefault(row["key"], []).append(row)
        self.assertIn("den_haan.capital_max_pct", figures)
        self.assertIn("euler_grid.max_log10", figures)
        self.assertIn("rel_sd_theta", figures)
        for key, at in figures.items():
            self.assertEqual([(r["nk"], r["nu"], r["nz"]) for r in at],
                             [(str(nk), "3", "3") for nk in SIZES], key)
        # The accuracy figures are each run's accuracy.toml.
        for table_key in ("den_haan.capital_max_pct", "den_haan.consumption_mean_pct",
                          "euler_grid.max_log10", "euler_simulation.mean_log10"):
            section, key = table_key.split(".")
            for r, nk in zip(figures[table_key], SIZES):
                with open(self.work / ("nk%d" % nk) / "accuracy.toml", "rb") as f:
                    self.assertEqual(float(r["value"]), tomllib.load(f)[section][key])
        # The moments are those of the report's moments table, by label.
        with open(out / "moments.csv", newline="") as f:
            moments = {(r["source"], r["variable"]): r for r in csv.DictReader(f)
                       if r["variable"] == "v/u"}
        [first] = [r for (source, _), r in moments.items() if "nk 5," in source]
        self.assertEqual(float(figures["rel_sd_theta"][0]["value"]),
                         float(first["sd_relative_to_productivity"]))
        self.assertEqual(float(figures["sd_theta"][0]["value"]), float(first["sd"]))
        # The same table in markdown and on the page, its columns coarse to fine.
        md = (out / "refinement.md").read_text()
        self.assertIn("| figure | nk 5 | nk 7 | nk 9 | last step |", md)
        self.assertIn("den Haan, capital: max 100 \\|log K^ - log K\\|", md)
        page = (out / "report.html").read_text()
        self.assertTrue("<h2>Grid refinement</h2>" in page)
        self.assertTrue("<th>figure</th><th>nk 5</th><th>nk 7</th><th>nk 9</th>"
                        "<th>last step</th>" in page)

    def test_two_folders_of_one_size_have_no_table(self):
        proc, out = self.report("nk7", "other")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertFalse((out / "refinement.csv").exists())
        self.assertFalse("Grid refinement" in (out / "report.html").read_text())

    def test_more_folders_than_one_calibration_at_several_sizes_are_refused(self):
        copy = self.work / "copy5"
        if not copy.exists():
            shutil.copytree(self.work / "nk5", copy)
        cases = [
            (("nk5", "nk7", "other"), "differ in brate (0.4, 0.5)"),
            (("nk5", "copy5", "nk9"), "have the same grid sizes (nk 5, nu 3, nz 3)"),
        ]
        for names, why in cases:
            with self.subTest(names=names):
                proc, out = self.report(*names)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stdout, "")
                lines = proc.stderr.splitlines()
                self.assertEqual(len(lines), 1, proc.stderr)
                self.assertTrue(lines[0].startswith(
                    "report: error: give one or two OUTPUT_DIR folders, or several runs of one "
                    "calibration at different grid sizes, not 3: "), lines[0])
                self.assertIn(why, lines[0])
                self.assertFalse(out.exists())


if __name__ == "__main__":
    unittest.main()
