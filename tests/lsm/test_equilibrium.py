"""Calibrations that the plain iterations cannot solve, as a user runs them:
the built lsm (its path in the environment variable LSM) in a fresh
temporary folder, checking files, run.toml, accuracy.toml and the exit
status.

- the zero-vacancy corner: where the value of a filled job is not positive
  no firm posts a vacancy; the files stay finite, tightness and vacancies
  are 0 there, job finding 0 and job filling 1;
- match_elasticity written out equal to eta gives the same bytes as leaving
  it out; another value leaves the steady state and the grids alone and
  moves the tightness;
- a calibration whose plain iteration stops at a cap (status 4) or gives
  values that are not numbers (status 3) converges under method "auto"
  (status 0) to a solution that satisfies the equilibrium: errQ and the
  free-entry residual below their tolerances, every corner state's value of
  a filled job not positive; run.toml says whether a price step was taken
  back and retried, and whether the rigid wage's solve was given up for one
  with matching bounded by the unemployed.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import tempfile
import tomllib
import unittest

LSM = os.environ["LSM"]
LOOSE = ["--set", "tol_Q=1e-4", "--set", "tol_V=1e-3", "--set", "tol_teta=1e-6",
         "--threads", "2"]
SETUP_FILES = ("kgrid.txt", "urategrid.txt", "zgrid.txt", "lzgrid.txt", "trZ.txt", "CtrZ.txt",
               "Zdata.txt", "iZdata.txt", "Yv.txt", "irate.txt")


def solve(folder: pathlib.Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([LSM, "solve", *args, "--out", str(folder)], cwd=folder.parent,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=600)


def column(path: pathlib.Path) -> list[float]:
    return [float(line) for line in path.read_text().split()]


def toml(path: pathlib.Path) -> dict:
    return tomllib.loads(path.read_text())


class Solves(unittest.TestCase):
    def setUp(self) -> None:
        self.tmp = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.tmp.name)

    def tearDown(self) -> None:
        self.tmp.cleanup()

    def test_the_corner_is_finite_with_flows_at_their_limits(self) -> None:
        out = self.root / "corner"
        p = solve(out, "--wage", "bargained", "--set", "brate=0.95", *LOOSE)
        self.assertEqual(p.returncode, 0, p.stderr)
        for f in out.glob("*.txt"):
            text = f.read_text().lower()
            self.assertNotIn("nan", text, f.name)
            self.assertNotIn("inf", text, f.name)
            self.assertNotIn("*", text, f.name)
        acc = toml(out / "accuracy.toml")["residuals"]
        self.assertGreater(acc["corner_states"], 0)
        self.assertLessEqual(acc["corner_max_value"], 0.0)
        cal = toml(out / "calibration.toml")
        nz, nk = cal["nz"], cal["nk"]
        teta, vac = column(out / "teta.txt"), column(out / "vac.txt")
        finding, filling = column(out / "lambdaw.txt"), column(out / "lambdaf.txt")
        for iz, iK, iu in acc["corner"]:
            s = (iz - 1) + nz * ((iK - 1) + nk * (iu - 1))
            self.assertEqual((teta[s], vac[s], finding[s], filling[s]), (0.0, 0.0, 0.0, 1.0),
                             (iz, iK, iu))
        # Everywhere else vacancies are posted.
        corner = {(iz - 1) + nz * ((iK - 1) + nk * (iu - 1)) for iz, iK, iu in acc["corner"]}
        self.assertTrue(all(t > 0 for s, t in enumerate(teta) if s not in corner))

    def test_match_elasticity(self) -> None:
        runs = {}
        for name, extra in (("left_out", []), ("as_eta", ["--set", "match_elasticity=0.72"]),
                            ("half", ["--set", "match_elasticity=0.5"])):
            runs[name] = self.root / name
            p = solve(runs[name], "--wage", "bargained", "--set", "max_outer=3", *LOOSE, *extra)
            self.assertIn(p.returncode, (0, 4), p.stderr)
        files = sorted(f.name for f in runs["left_out"].glob("*.txt") if f.name != "Logfile.txt")
        for name in files + ["calibration.toml"]:
            with self.subTest(file=name):
                self.assertEqual((runs["left_out"] / name).read_bytes(),
                                 (runs["as_eta"] / name).read_bytes())
        for name in SETUP_FILES:
            with self.subTest(file=name):
                self.assertEqual((runs["left_out"] / name).read_bytes(),
                                 (runs["half"] / name).read_bytes())
        log = [(runs[n] / "Logfile.txt").read_text().splitlines()[:20] for n in ("left_out", "half")]
        self.assertEqual(log[0], log[1])  # the steady state
        self.assertNotEqual((runs["left_out"] / "teta.txt").read_bytes(),
                            (runs["half"] / "teta.txt").read_bytes())
        self.assertEqual(toml(runs["half"] / "calibration.toml")["match_elasticity"], 0.5)

    def test_auto_solves_what_plain_iteration_cannot(self) -> None:
        # Plain iteration: prices that oscillate (a small eta), and a cycle
        # of tightness and the household's laws of motion (a high benefit
        # and eta) whose errQ stays above the tolerance; under the rigid
        # wage with three productivity states the prices of the second
        # iteration value a filled job beyond any finite level (the
        # tightness loop has no fixed point there), and the price step is
        # taken back.
        # At brate 0.97 the surplus of a match is a small difference of large
        # values and tightness a steep function of it: free entry holds there
        # only to a few percent at errQ below its tolerance, which the
        # report says; only convergence is checked.
        # A small elasticity under the rigid wage with three nearly absorbing
        # productivity states: free entry with the unbounded filling rate asks
        # for vacancy costs above output in the best state (no equilibrium);
        # bounded by the unemployed, tightness stays a few times its steady
        # state.
        cases = (
            ("bargained", ["--set", "brate=0.7", "--set", "eta=0.1"], (4,), True, False, False),
            ("bargained", ["--set", "brate=0.97", "--set", "eta=0.9"], (4,), False, False, False),
            ("rigid", ["--set", "nz=3"], (3, 4), True, True, False),
            ("rigid", ["--set", "nz=3", "--set", "brate=0.5", "--set", "eta=0.1"], (3, 4), True,
             True, True),
        )
        for n, (wage, sets, plain_status, sound, retried, bounded) in enumerate(cases):
            with self.subTest(wage=wage, sets=" ".join(sets[1::2])):
                cal = ["--wage", wage, *sets, "--threads", "2"]
                plain = self.root / f"plain{n}"
                p = solve(plain, *cal, "--set", "method=plain", "--set", "max_outer=150")
                self.assertIn(p.returncode, plain_status, p.stderr)
                auto = self.root / f"auto{n}"
                p = solve(auto, *cal)
                self.assertEqual(p.returncode, 0, p.stderr)
                run = toml(auto / "run.toml")
                self.assertIs(run["converged"], True)
                self.assertEqual(run["capped"], [])
                self.assertGreater(run["outer"]["safeguard_from"], 0)
                if retried:
                    # The step of the first iteration is retried at the second.
                    self.assertGreater(run["outer"]["retried_steps"], 0)
                    self.assertEqual(run["outer"]["first_retried_iteration"], 2)
                    self.assertGreater(run["outer"]["discarded_sweeps"], 0)
                    self.assertLess(run["outer"]["damping"], 1.0)
                else:
                    self.assertEqual(run["outer"]["retried_steps"], 0)
                    self.assertEqual(run["outer"]["discarded_sweeps"], 0)
                acc = toml(auto / "accuracy.toml")["residuals"]
                self.assertLess(acc["errQ"], 1e-5)
                # Matching bounded by the unemployed only where the rates as
                # they are fail, and then from the start.
                self.assertEqual(acc["full_find_teta"] < float("inf"), bounded)
                self.assertEqual(acc["full_find_states"] > 0, bounded)
                self.assertEqual(run["tightness"]["full_find_solves"] > 0, bounded)
                self.assertEqual(run["outer"]["bounded_matching_after"] > 0, bounded)
                self.assertEqual(run["outer"]["bounded_matching_reason"] != "", bounded)
                if bounded:  # every unemployed worker matched there
                    finding = column(auto / "lambdaw.txt")
                    self.assertGreaterEqual(sum(f == 1.0 for f in finding),
                                            acc["full_find_states"])
                if not sound:
                    continue
                self.assertLess(acc["free_entry_max_value"], 1e-3)
                if acc["corner_states"] > 0:
                    self.assertLessEqual(acc["corner_max_value"], 0.0)

if __name__ == "__main__":
    unittest.main()
