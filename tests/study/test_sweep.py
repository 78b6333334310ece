"""A sweep on the local engine that meets every kind of failure: a solve that
crashes once (retried, then completed), one that fails twice (recorded with
both messages), points lsm refuses (recorded, not run), a time limit; the
sweep report; a second study in a folder in use."""

import fcntl
import os
import re
import tempfile
import tomllib
import unittest
from pathlib import Path

from support import HERE, LOOSE, LSM, require_lsm, rows, study, write

FAILURES = ('base = "bargained"\n[set]\n' + LOOSE
            + "[vary.brate]\nvalues = [0.4, 0.95]\n[vary.nk]\nvalues = [11, 200]\n")


class Failures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = Path(cls.tmp.name)
        (root / "seen").mkdir()
        spec = write(root / "failures.toml", FAILURES)
        cls.out = root / "out"
        cls.sweep = study("sweep", spec, "--out", cls.out, "--workers", "2", "--lsm",
                        HERE / "flaky_lsm.sh",
                        env={"REAL_LSM": LSM, "FLAKY_DIR": str(root / "seen")})
        cls.rows = rows(cls.out / "results.csv") if (cls.out / "results.csv").exists() else []

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        require_lsm(self)

    def test_every_point_recorded_once_with_its_status(self):
        self.assertEqual(self.sweep.returncode, 3, self.sweep.stderr)
        self.assertEqual([(r["point"], r["brate"], r["nk"]) for r in self.rows],
                         [("1", "0.4", "11"), ("2", "0.4", "200"), ("3", "0.95", "11"),
                          ("4", "0.95", "200")])
        ok, refused, failed, refused2 = self.rows
        # Crashed once, then completed.
        self.assertEqual((ok["status"], ok["attempts"], ok["source"]), ("ok", "2", "solved"))
        self.assertIn("attempt 1: lsm was ended by signal 9", ok["message"])
        self.assertEqual(ok["converged"], "true")
        self.assertTrue(ok["rel_sd_theta"] and ok["euler_grid_max_log10"])
        # Crashed, then failed on its own: both messages.
        self.assertEqual((failed["status"], failed["attempts"]), ("failed", "2"))
        self.assertRegex(failed["message"], r"attempt 1: lsm was ended by signal 9.*; "
                         r"attempt 2: lsm exit status 3: the solution is not finite")
        self.assertEqual(failed["rel_sd_theta"], "")
        for r in (refused, refused2):
            self.assertEqual((r["status"], r["attempts"], r["source"]), ("invalid", "0", ""))
            self.assertIn("key 'nk': 200 is not allowed", r["message"])
        # Progress: points done of total, failures, rate; then the summary.
        self.assertRegex(self.sweep.stderr, r"sweep: 4/4 points done, 3 failed; [0-9.]+ "
                         r"points/min \(\d+s\)\n")
        self.assertIn("sweep: 4 points: 1 ok, 3 failed; 4 solves", self.sweep.stderr)

    def test_run_folders(self):
        ok, _, failed, _ = self.rows
        runs = self.out / "runs"
        names = sorted(p.name for p in runs.iterdir())
        self.assertEqual(names, sorted([ok["hash"], failed["hash"] + ".failed"]))
        folder = runs / ok["hash"]
        with open(folder / "run.toml", "rb") as f:
            self.assertEqual(tomllib.load(f)["threads"], 1)
        # The run repeats from its own calibration.toml: the same hash.
        p = study("sweep", write(Path(self.tmp.name) / "again.toml",
                                 'base = "%s"\n[vary.seed]\nvalues = [[3, 0]]\n'
                                 % (folder / "calibration.toml")),
                  "--out", self.out / "again", "--dry-run")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(ok["hash"], p.stdout)
        stderr = (runs / (failed["hash"] + ".failed") / "lsm_stderr.txt").read_text()
        self.assertIn("the solution is not finite", stderr)

    def test_report_is_self_contained(self):
        page = (self.out / "report.html").read_text()
        self.assertNotRegex(page, r'<(script|link|img)\b')
        self.assertNotRegex(page, r'(src|href)="(?!#)')
        self.assertIn("Points that failed", page)
        self.assertIn("the solution is not finite", page)
        self.assertIn("Heat maps over brate (across) and nk (up)", page)
        titles = set(re.findall(r'<text class="title"[^>]*>([^<]+)</text>', page))
        for name in ("rel_sd_theta", "corr_u_v", "euler_grid_max_log10",
                     "den_haan_capital_max_pct", "wall_seconds"):
            self.assertIn(name, titles)


class Limits(unittest.TestCase):
    def setUp(self):
        require_lsm(self)

    def test_time_limit_ends_a_solve_and_retries_it_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            spec = write(Path(tmp) / "slow.toml",
                         'base = "bargained"\n[vary.brate]\nvalues = [0.4]\n')
            p = study("sweep", spec, "--out", Path(tmp) / "out", "--time-limit", "0.5")
            self.assertEqual(p.returncode, 3, p.stderr)
            (row,) = rows(Path(tmp) / "out" / "results.csv")
            self.assertEqual((row["status"], row["attempts"]), ("timeout", "2"))
            self.assertEqual(row["message"], "attempt 1: no result within the time limit of "
                             "0.5 s; attempt 2: no result within the time limit of 0.5 s")
            self.assertEqual([q.name for q in (Path(tmp) / "out" / "runs").iterdir()],
                             [row["hash"] + ".failed"])

    def test_folder_in_use_by_another_study(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "out"
            out.mkdir()
            spec = write(Path(tmp) / "s.toml", 'base = "bargained"\n[vary.brate]\n'
                         "values = [0.4]\n")
            with open(out / ".study.lock", "a") as held:
                fcntl.flock(held.fileno(), fcntl.LOCK_EX)
                p = study("sweep", spec, "--out", out)
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertIn("the study folder %s is in use by another study" % out, p.stderr)
            self.assertEqual(sorted(os.listdir(out)), [".study.lock", "runs"])


if __name__ == "__main__":
    unittest.main()
