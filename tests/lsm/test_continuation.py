"""The rigid wage's bounded solve that stops at its cap, solved again along a
path of the matching elasticity, as a user runs it: the built lsm (its path
in the environment variable LSM) in a fresh temporary folder, checking
files, run.toml, accuracy.toml, standard error and the exit status.

- a path that reaches the calibration's elasticity gives a solution of the
  calibration as given (status 0, every loop converged, free entry holding,
  a solve started from it at its own elasticity in equilibrium at once, one
  started at another elasticity not), its run log that solve's iterations
  once, and run.toml the path;
- a path that fails leaves the capped bounded solve as the result, its files
  as matching bounded from the start writes them (status 4);
- the bounded solve goes along the path once its damped prices stall, before
  its cap, and run.toml says which of the two sent it there.
"""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import tempfile
import tomllib
import unittest

LSM = os.environ["LSM"]
# Bounded after 4 iterations with the rates as they are, its bounded solve's
# damped prices wander to the cap; the path converges at elasticity 0.5,
# 0.5 * 0.2^(1/2) and 0.1.
POINT = ["--wage", "rigid", "--set", "brate=0.5", "--set", "eta=0.1", "--set", "nk=5",
         "--threads", "2"]


def solve(folder: pathlib.Path, *args: str) -> subprocess.CompletedProcess:
    folder.mkdir(parents=True, exist_ok=True)
    return subprocess.run([LSM, "solve", *args, "--out", str(folder)], cwd=folder.parent,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=900)


def toml(path: pathlib.Path) -> dict:
    return tomllib.loads(path.read_text())


def logged_iterations(folder: pathlib.Path) -> list[int]:
    return [int(n) for n in re.findall(r"Errors in Iteration +(\d+)",
                                       (folder / "Logfile.txt").read_text())]


def log_without_times(folder: pathlib.Path) -> list[str]:
    return [line for line in (folder / "Logfile.txt").read_text().splitlines()
            if not line.startswith("The program ")]


class Continuation(unittest.TestCase):
    def setUp(self) -> None:
        self.tmp = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.tmp.name)

    def tearDown(self) -> None:
        self.tmp.cleanup()

    def test_the_path_reaches_a_solution_of_the_calibration(self) -> None:
        out = self.root / "point"
        p = solve(out, *POINT)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("again along a path of the matching elasticity from 0.5 to 0.1", p.stderr)
        solves = re.findall(r"the path at match_elasticity ([0-9.e+-]+): (converged|failed)",
                            p.stderr)
        self.assertEqual(solves[0], ("0.5", "converged"))
        self.assertEqual(solves[-1], ("0.1", "converged"))
        run = toml(out / "run.toml")
        outer = run["outer"]
        self.assertTrue(run["converged"])
        self.assertEqual(run["capped"], [])
        self.assertLess(run["errQ"], 1e-5)
        self.assertEqual(outer["bounded_matching_after"], 4)
        self.assertEqual(outer["continuation_from"], 0.5)
        self.assertTrue(outer["continuation_reached"])
        # The exponent as the solve used it: single precision in mixed precision.
        self.assertAlmostEqual(outer["continuation_closest"], 0.1, places=7)
        # Its damped prices stall (errQ not halved in 100 damped iterations)
        # well before the cap of 500.
        self.assertEqual(outer["continuation_trigger"], "stall")
        self.assertGreater(outer["continuation_after"], 100)
        self.assertLess(outer["continuation_after"], 500)
        self.assertIn(f"outer iteration {outer['continuation_after']}: the bounded solve stalled "
                      "before its cap; again along a path", p.stderr)
        self.assertEqual(outer["continuation_steps"],
                         sum(1 for _, how in solves if how == "converged"))
        self.assertEqual(outer["continuation_failed_steps"],
                         sum(1 for _, how in solves if how == "failed"))
        self.assertGreater(outer["continuation_iterations"], 0)
        self.assertGreater(outer["continuation_sweeps"], outer["continuation_iterations"])
        for loop in ("tightness", "household"):
            self.assertEqual(run[loop]["capped_solves"], 0, loop)
        # The run log holds the last solve's iterations once.
        self.assertEqual(logged_iterations(out), list(range(1, outer["iterations"] + 1)))
        cal = toml(out / "calibration.toml")
        self.assertEqual(cal["match_elasticity"], 0.1)
        # Free entry holds, bounded at the calibration's own elasticity.
        acc = toml(out / "accuracy.toml")["residuals"]
        self.assertLess(acc["free_entry_max_relative"], 1e-3)
        self.assertGreater(acc["full_find_states"], 0)
        self.assertAlmostEqual(acc["full_find_teta"], cal["amatch"] ** (-1 / 0.9), places=5)
        # Started from it, bounded from the start: at the calibration's own
        # elasticity its first iteration is in equilibrium to about the
        # tolerance; at the path's last but one it is not.
        errQ = {}
        for elasticity in ("0.1", "0.2"):
            again = self.root / f"again{elasticity}"
            p = solve(again, *POINT, "--set", "matching_bound=always", "--set", "max_outer=1",
                      "--set", f"match_elasticity={elasticity}", "--start", str(out))
            self.assertIn(p.returncode, (0, 4), p.stderr)
            errQ[elasticity] = toml(again / "run.toml")["errQ"]
        self.assertLess(errQ["0.1"], 1e-4)
        self.assertGreater(errQ["0.2"], 10 * errQ["0.1"])

    def test_a_failed_path_leaves_the_capped_solve(self) -> None:
        # At 20 iterations the bounded solve caps, and so does the path's
        # first solve: the result is the bounded solve's, as "always" (which
        # takes no path) writes it.
        runs = {}
        for bound in ("auto", "always"):
            out = runs[bound] = self.root / bound
            p = solve(out, *POINT, "--set", "max_outer=20", "--set", f"matching_bound={bound}")
            self.assertEqual(p.returncode, 4, p.stderr)
            self.assertEqual("the path at match_elasticity 0.5: failed after 20" in p.stderr,
                             bound == "auto", p.stderr)
            outer = toml(out / "run.toml")["outer"]
            self.assertEqual(outer["iterations"], 20)
            self.assertFalse(outer["continuation_reached"])
            self.assertEqual(outer["continuation_from"], 0.5 if bound == "auto" else 0.0)
            self.assertEqual(outer["continuation_failed_steps"], 1 if bound == "auto" else 0)
            self.assertEqual(outer["continuation_trigger"], "cap" if bound == "auto" else "")
            self.assertEqual(outer["continuation_after"], 20 if bound == "auto" else 0)
            self.assertEqual(outer["continuation_steps"], 0)
            self.assertEqual(outer["continuation_closest"], 0.0)
            self.assertNotIn("converged down to", p.stderr)
            self.assertEqual(logged_iterations(out), list(range(1, 21)))
        self.assertEqual(toml(runs["auto"] / "run.toml")["outer"]["continuation_iterations"], 20)
        self.assertEqual(log_without_times(runs["auto"]), log_without_times(runs["always"]))
        names = sorted(f.name for f in runs["always"].glob("*.txt") if f.name != "Logfile.txt")
        self.assertIn("teta.txt", names)
        for name in names:
            with self.subTest(file=name):
                self.assertEqual((runs["auto"] / name).read_bytes(),
                                 (runs["always"] / name).read_bytes())


if __name__ == "__main__":
    unittest.main()
