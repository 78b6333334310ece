"""A sweep on the local engine that meets every kind of failure: a solve that
crashes once (retried, then completed), one that stops at a cap (not
converged, not retried), ones that fail every time (recorded with each
attempt's message), points lsm refuses (recorded, not run), a time limit; the
sweep report; a second study in a folder in use."""

import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import tomllib
import unittest
from pathlib import Path

from support import HERE, LOOSE, LSM, PYTHON, require_lsm, rows, study, without, write

# match_elasticity = 1e-05 gives a solution that is not finite (a capital
# share of 0.95, which did so too, is now refused: its steady state does not
# fit the files), max_V = 5 caps the
# household loop, max_V = 0 is refused.
FAILURES = ('base = "bargained"\n[set]\n' + LOOSE
            + "[vary.match_elasticity]\nvalues = [0.4, 1e-05]\n[vary.max_V]\nvalues = [10000, 5, 0]\n")


class Failures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = Path(cls.tmp.name)
        (root / "seen").mkdir()
        spec = write(root / "failures.toml", FAILURES)
        cls.out = root / "out"
        cls.sweep = study("sweep", spec, "--out", cls.out, "--workers", "2", "--retries", "2",
                          "--lsm", HERE / "flaky_lsm.sh",
                        env={"REAL_LSM": LSM, "FLAKY_DIR": str(root / "seen")})
        cls.rows = rows(cls.out / "results.csv") if (cls.out / "results.csv").exists() else []
        cls.calls = (root / "seen" / "calls.log").read_text().splitlines()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        require_lsm(self)

    def test_every_point_recorded_once_with_its_status(self):
        self.assertEqual(self.sweep.returncode, 3, self.sweep.stderr)
        self.assertEqual([(r["point"], r["match_elasticity"], r["max_V"]) for r in self.rows],
                         [("1", "0.4", "10000"), ("2", "0.4", "5"), ("3", "0.4", "0"),
                          ("4", "1e-05", "10000"), ("5", "1e-05", "5"), ("6", "1e-05", "0")])
        ok, capped, refused, failed, failed2, refused2 = self.rows
        # Crashed once, then completed.
        self.assertEqual((ok["status"], ok["attempts"], ok["source"]), ("ok", "2", "solved"))
        self.assertIn("attempt 1: lsm was ended by signal 9", ok["message"])
        self.assertEqual((ok["converged"], ok["start"]), ("true", "cold"))
        self.assertTrue(ok["rel_sd_theta"] and ok["euler_grid_max_log10"])
        # Crashed, then stopped at a cap: not converged, and not tried a third
        # time; its figures kept.
        self.assertEqual((capped["status"], capped["attempts"], capped["converged"]),
                         ("not converged", "2", "false"))
        self.assertRegex(capped["message"], r"attempt 1: lsm was ended by signal 9.*; "
                         r"attempt 2: not converged: household stopped at its cap \(errQ "
                         r"0\.00[0-9]+\); \d+ household solves stopped at their cap of 5 "
                         r"sweeps")
        self.assertTrue(capped["rel_sd_theta"] and capped["errQ"])
        # Crashed, then failed on its own twice: each attempt's message.
        for r in (failed, failed2):
            self.assertEqual((r["status"], r["attempts"]), ("failed", "3"))
            self.assertRegex(r["message"], r"attempt 1: lsm was ended by signal 9.*; "
                             r"attempt 2: lsm exit status 3: the solution is not finite.*; "
                             r"attempt 3: lsm exit status 3: the solution is not finite")
            self.assertEqual(r["rel_sd_theta"], "")
        for r in (refused, refused2):
            self.assertEqual((r["status"], r["attempts"], r["source"]), ("invalid", "0", ""))
            self.assertIn("key 'max_V': 0 is not allowed", r["message"])
        # Progress: points done of total, failures, rate; then the summary.
        self.assertRegex(self.sweep.stderr, r"sweep: 6/6 points done, 1 not converged, 4 "
                         r"failed; [0-9.]+ points/min \(\d+s\)\n")
        self.assertIn("sweep: 6 points: 1 ok, 1 not converged, 4 failed; 10 solves",
                      self.sweep.stderr)

    def test_the_design_is_resolved_by_one_lsm_call(self):
        # The key types and the base, then all six points at once; every
        # other call is a solve (the summary's 10).
        resolves = [c for c in self.calls if c.startswith("resolve ")]
        self.assertEqual(len(resolves), 3, resolves)
        self.assertEqual(sum("--points" in c for c in resolves), 1, resolves)
        solves = [c for c in self.calls if c.startswith("solve ")]
        self.assertEqual(len(solves), 10)
        self.assertEqual(len(self.calls), len(resolves) + len(solves) + self.calls.count(
            "--version"), self.calls)

    def test_run_folders(self):
        ok, capped, _, failed, failed2, _ = self.rows
        runs = self.out / "runs"
        names = sorted(p.name for p in runs.iterdir())
        # The failures that the same lsm gives again (not finite) are recorded.
        self.assertEqual(names, sorted([ok["hash"], capped["hash"], failed["hash"] + ".failed",
                                        failed2["hash"] + ".failed",
                                        failed["hash"] + ".failure.json",
                                        failed2["hash"] + ".failure.json"]))
        with open(runs / capped["hash"] / "run.toml", "rb") as f:
            self.assertEqual(tomllib.load(f)["capped"], ["household"])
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
        self.assertIn("6 points: 1 converged, 1 not converged, 4 failed.", page)
        self.assertRegex(page, r"(?s)<h2>Points that did not converge</h2>.*<td>2</td>"
                         r'<td>0.4</td><td>5</td><td class="text capped">not converged</td>')
        # The leading figures and a heat map over the two keys, by readable names.
        self.assertEqual(re.findall(r'<figure id="([^"]+)"', page)[:4],
                         ["moments", "accuracy", "convergence", "heat_rel_sd_theta"])
        self.assertIn("<figcaption><b>sd(v/u) / sd(p): tightness relative to productivity "
                      "over match_elasticity and max_V</b>", page)
        self.assertIn(">match_elasticity: elasticity of job filling in tightness</text>", page)
        self.assertRegex(page, r'<p class="made">Made by lsm-study \S+ on .* UTC: <code>'
                         r"lsm-study sweep .*failures\.toml --out .*</code></p>")


class NotConvergedNotes(unittest.TestCase):
    """What a point that did not converge says of it: the lines of lsm's
    standard error on caps, stalled prices and the path's nearest elasticity,
    not its status lines."""

    def test_the_lines_kept(self):
        from lsmstudy.point import cap_notes
        stall = ("lsm: the outer loop stopped where its damped prices stalled, after 110 "
                 "iterations (errQ 4.421913e-02)")
        closest = ("lsm: the path of the matching elasticity converged down to 0.118569, not to "
                   "0.05 (match_elasticity = 0.118569 solves)")
        cap = "lsm: 3 household solves stopped at their cap of 5 sweeps"
        status = ("lsm: not converged: stopped where the damped prices stalled, after 110 outer "
                  "iterations (errQ 4.421913e-02) in 91.7 s")
        path = "lsm: the path at match_elasticity 0.5: converged after 210 outer iterations"
        self.assertEqual(cap_notes([status, path, stall, closest, cap]),
                         [stall[5:], closest[5:], cap[5:]])
        self.assertEqual(cap_notes([status, path]), [])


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


class RecordedFailures(unittest.TestCase):
    """A failure that the same program gives again for the same calibration
    (a solution that is not finite, lsm's status 3) is recorded and reused by
    a rerun; another program solves it again."""

    def setUp(self):
        require_lsm(self)

    def test_deterministic_failure_reused_by_the_same_lsm_only(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            spec = write(tmp / "spec.toml", 'base = "bargained"\n[set]\n' + LOOSE
                         + "[vary.match_elasticity]\nvalues = [0.4, 1e-5]\n")
            out = tmp / "out"
            first = study("sweep", spec, "--out", out, "--retries", "0")
            self.assertEqual(first.returncode, 3, first.stderr)
            _, failed = rows(out / "results.csv")
            self.assertEqual((failed["status"], failed["source"]), ("failed", "solved"))
            self.assertIn("lsm exit status 3: the solution is not finite", failed["message"])
            self.assertTrue((out / "runs" / (failed["hash"] + ".failure.json")).is_file())

            again = study("sweep", spec, "--out", out, "--retries", "0")
            self.assertEqual(again.returncode, 3, again.stderr)
            self.assertIn("0 solves, 2 reused", again.stderr)
            _, reused = rows(out / "results.csv")
            self.assertEqual(without(reused, "source"), without(failed, "source"))
            self.assertEqual(reused["source"], "reused")
            dry = study("sweep", spec, "--out", out, "--dry-run")
            self.assertEqual([r["status"] for r in rows(write(tmp / "dry.csv", dry.stdout))],
                             ["reused", "reused"])

            other = write(tmp / "other_lsm.sh", '#!/bin/sh\nexec "%s" "$@"\n' % LSM)
            other.chmod(0o755)
            p = study("sweep", spec, "--out", out, "--retries", "0", "--lsm", other)
            self.assertEqual(p.returncode, 3, p.stderr)
            _, solved = rows(out / "results.csv")
            self.assertEqual((solved["status"], solved["source"]), ("failed", "solved"))


def damage_calibration(folder: Path) -> None:
    """calibration.toml of another calibration (another brate)."""
    path = folder / "calibration.toml"
    path.write_text(re.sub(r"(?m)^brate = .*$", "brate = 0.123", path.read_text()))


# A run folder named by its run key, damaged: each is solved again.
DAMAGES = {"run.toml removed": lambda f: (f / "run.toml").unlink(),
           "row.json cut off": lambda f: (f / "row.json").write_text("{"),
           "another calibration inside": damage_calibration}


class DamagedRuns(unittest.TestCase):
    def setUp(self):
        require_lsm(self)

    def test_damaged_folder_solved_again_and_replaced(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            spec = write(tmp / "spec.toml", 'base = "bargained"\n[set]\n' + LOOSE
                         + "[vary.alpha]\nvalues = [0.4]\n")
            out = tmp / "out"
            p = study("sweep", spec, "--out", out)
            self.assertEqual(p.returncode, 0, p.stderr)
            (row,) = rows(out / "results.csv")
            folder = out / "runs" / row["hash"]
            for name, damage in DAMAGES.items():
                with self.subTest(damage=name):
                    damage(folder)
                    p = study("sweep", spec, "--out", out)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    (again,) = rows(out / "results.csv")
                    self.assertEqual((again["source"], again["hash"]), ("solved", row["hash"]))
                    text = (folder / "calibration.toml").read_text()
                    self.assertEqual(hashlib.sha256(text.encode()).hexdigest()[:16], row["hash"])
                    self.assertEqual(json.loads((folder / "row.json").read_text())["status"],
                                     "ok")
                    self.assertTrue((folder / "run.toml").is_file())
                    self.assertEqual(sorted(q.name for q in (out / "runs").iterdir()),
                                     [row["hash"]])


class SweepBenchmark(unittest.TestCase):
    """bench/study_sweep.py in a copy of the project without a build: every
    solve, the dry run's included, uses the lsm given with --lsm."""

    def setUp(self):
        require_lsm(self)

    def test_runs_the_lsm_given(self):
        root = HERE.parents[1]
        with tempfile.TemporaryDirectory() as tmp:
            clone = Path(tmp) / "clone"
            (clone / "bench").mkdir(parents=True)
            shutil.copy(root / "bench" / "study_sweep.py", clone / "bench")
            for tool, package in (("report", "labreport"), ("study", "lsmstudy")):
                shutil.copytree(root / "tools" / tool / package, clone / "tools" / tool / package,
                                ignore=shutil.ignore_patterns("__pycache__"))
            env = {k: v for k, v in os.environ.items() if k not in ("LSM", "PYTHONPATH")}
            p = subprocess.run([PYTHON, str(clone / "bench" / "study_sweep.py"), "--lsm", LSM,
                                "--cores", "1", "--loose", "--no-dask"], cwd=tmp, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=600)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertRegex(p.stdout, r"machine: 1 cores used; 2 points")
            self.assertRegex(p.stdout, r"local sweep of 2 points on 1 workers")
            self.assertRegex(p.stdout, r"of its own solves' ideal schedule; .* s of it the "
                             r"tool's own \(beyond the tail of its solves\)")

    def test_ideal_schedule_of_the_solves(self):
        """The least wall time of solves of given lengths handed out in order
        to slots that each take the next as soon as they are free."""
        import importlib.util

        spec = importlib.util.spec_from_file_location(
            "study_sweep", HERE.parents[1] / "bench" / "study_sweep.py")
        bench = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(bench)
        cases = [([], 3, 0.0), ([5.0], 3, 5.0), ([1.0, 1.0, 1.0, 1.0], 2, 2.0),
                 ([3.0, 1.0, 1.0, 1.0], 2, 3.0), ([2.0, 2.0, 2.0], 2, 4.0),
                 ([1.0, 4.0, 1.0, 1.0, 1.0], 2, 4.0), ([1.0, 2.0, 3.0], 1, 6.0)]
        for walls, slots, want in cases:
            with self.subTest(walls=walls, slots=slots):
                self.assertEqual(bench.ideal_makespan(walls, slots), want)


if __name__ == "__main__":
    unittest.main()


class Overflow(unittest.TestCase):
    """A point whose run writes asterisks for numbers too wide for their
    fields (lsm's status 5, files written) is recorded as failed, with lsm's
    message, and its figures are not taken."""

    def setUp(self):
        require_lsm(self)

    def test_asterisks_make_a_failed_point(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            # Plain iteration: under auto the rigid wage gives up a tightness
            # too wide for teta.txt and solves again with matching bounded.
            spec = write(root / "wide.toml", 'base = "rigid"\n[set]\nmax_outer = 1\n'
                         'method = "plain"\nmax_teta = 5\nmax_V = 5\n[vary.sigmae]\n'
                         "values = [1.2]\n")
            p = study("sweep", spec, "--out", root / "out", "--workers", "1", "--retries", "0")
            self.assertEqual(p.returncode, 3, p.stderr)
            (row,) = rows(root / "out" / "results.csv")
            self.assertEqual((row["status"], row["attempts"]), ("failed", "1"))
            self.assertRegex(row["message"], r"lsm exit status 5: \S*/teta\.txt holds asterisks "
                             r"in place of a number too wide for its fixed-width field")
            self.assertEqual(row["rel_sd_theta"], "")
