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
  with matching bounded by the unemployed; a tightness solve under a step
  taken back that runs away ends early, with the same result;
- a solve given up for one with matching bounded takes back what it wrote:
  the files hold only the solve that gave the result;
- a household solve whose value function cycles with its laws of motion
  damps the laws (method "auto"); in the rigid wage's solve with the rates as
  they are, where damping is no remedy, a household whose change stalls ends
  there, failed, where a price step is left to take back (and sweeps on where
  its failure would give the solve up); a solve with the rates as they are
  whose errQ stays large is given up early;
- damped prices that stall (a mode the damping cannot take out) move by
  Anderson mixing from then on, and converge to the equilibrium;
- matching_bound: "auto" bounds matching only where the rates as they are
  fail, "never" keeps the rates, "always" bounds them from the start under
  either wage rule; lambdaf.txt holds the filling rate free entry used.
"""

from __future__ import annotations

import os
import pathlib
import re
import struct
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


def logged_iterations(folder: pathlib.Path) -> list[int]:
    """The outer iterations of the run log, in the order written."""
    return [int(n) for n in re.findall(r"Errors in Iteration +(\d+)",
                                       (folder / "Logfile.txt").read_text())]


def filling_as_used(teta: float, amatch: float, elasticity: float, full: float) -> float:
    """The job-filling rate of free entry: amatch * teta^-e, and 1 / teta
    beyond full (every unemployed worker matched there); at most 1."""
    if teta > full:
        return 1.0 / teta
    return 1.0 if teta == 0.0 else min(1.0, amatch * teta ** -elasticity)


def check_filling(case: unittest.TestCase, folder: pathlib.Path) -> None:
    """lambdaf.txt against the rate free entry used, state by state (to the
    files' six decimals; amatch and the elasticity as mixed precision takes
    them)."""
    cal = toml(folder / "calibration.toml")
    full = toml(folder / "accuracy.toml")["residuals"]["full_find_teta"]
    amatch = struct.unpack("f", struct.pack("f", cal["amatch"]))[0]
    elasticity = struct.unpack("f", struct.pack("f", cal["match_elasticity"]))[0]
    teta, filling = column(folder / "teta.txt"), column(folder / "lambdaf.txt")
    for s, (t, q) in enumerate(zip(teta, filling)):
        case.assertAlmostEqual(q, filling_as_used(t, amatch, elasticity, full), delta=3e-6,
                               msg=f"state {s}: tightness {t}")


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
        # state. There the tightness solves under the price steps taken back
        # run away (no finite fixed point) and end early: the result is the
        # one they gave when each ran on until its values were not numbers or
        # its cap (outer iterations and errQ to every digit).
        cases = (
            ("bargained", ["--set", "brate=0.7", "--set", "eta=0.1"], (4,), True, False, False,
             None),
            ("bargained", ["--set", "brate=0.97", "--set", "eta=0.9"], (4,), False, False, False,
             None),
            ("rigid", ["--set", "nz=3"], (3, 4), True, True, False, None),
            ("rigid", ["--set", "nz=3", "--set", "brate=0.5", "--set", "eta=0.1"], (3, 4), True,
             True, True, (326, 8.070201924281761e-06)),
        )
        for n, (wage, sets, plain_status, sound, retried, bounded, ran_away) in enumerate(cases):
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
                if ran_away:
                    self.assertGreater(run["tightness"]["runaway_solves"], 0)
                    self.assertEqual((run["outer"]["iterations"], run["errQ"]), ran_away)
                # Damped prices that converge are never mixed.
                self.assertEqual(run["outer"]["stall_safeguard_from"], 0)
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
                # The run log holds the solve that gave the result, once.
                self.assertEqual(logged_iterations(auto),
                                 list(range(1, run["outer"]["iterations"] + 1)))
                check_filling(self, auto)
                if not sound:
                    continue
                self.assertLess(acc["free_entry_max_value"], 1e-3)
                if acc["corner_states"] > 0:
                    self.assertLessEqual(acc["corner_max_value"], 0.0)

    def test_a_household_that_cycles_with_its_laws_of_motion_is_damped(self) -> None:
        # The bargained wage at a low benefit and eta 0.05: from the sixth
        # outer iteration on, the value function and the laws of motion it
        # sets cycle (value iteration alone stops at its cap of 10000 sweeps
        # in every solve); damped laws of motion converge, and the solve.
        out = self.root / "damped"
        p = solve(out, "--wage", "bargained", "--set", "brate=0.3", "--set", "eta=0.05",
                  "--threads", "2")
        self.assertEqual(p.returncode, 0, p.stderr)
        run = toml(out / "run.toml")
        self.assertIs(run["converged"], True)
        household = run["household"]
        self.assertEqual(household["safeguard"], "damped laws of motion")
        self.assertGreater(household["safeguarded_solves"], 0)
        self.assertGreater(household["first_safeguarded_outer_iteration"], 1)
        # Damped, not ended at its stall: that is for the rigid wage's
        # solve with the rates as they are.
        self.assertEqual(household["stalled_solves"], 0)
        self.assertEqual(household["capped_solves"], 0)
        self.assertLess(household["most_sweeps"], household["cap"])
        self.assertLess(toml(out / "accuracy.toml")["residuals"]["errQ"], 1e-5)

    def test_damped_prices_that_stall_are_mixed(self) -> None:
        # The rigid wage at a low benefit and eta 0.3: the damped prices run
        # away along a mode whose slope is above 1 at their least weight
        # (errQ grows for tens of iterations in a row) until the set of
        # states with full job finding changes and sends them back, a cycle
        # with errQ between 4e-4 and 9e-3 to the cap of 500 iterations. Mixed
        # over their last iterates from the hundredth iteration without
        # progress on, they converge, the rates as they are, every inner loop
        # converged.
        out = self.root / "mixed"
        p = solve(out, "--wage", "rigid", "--set", "brate=0.3", "--set", "eta=0.3",
                  "--threads", "2")
        self.assertEqual(p.returncode, 0, p.stderr)
        run = toml(out / "run.toml")
        self.assertIs(run["converged"], True)
        self.assertEqual(run["capped"], [])
        outer = run["outer"]
        self.assertEqual(outer["stall_safeguard"], "Anderson mixing")
        self.assertGreater(outer["stall_safeguard_from"], outer["safeguard_from"] + 100)
        self.assertLess(outer["stall_safeguard_from"], outer["iterations"])
        self.assertEqual(outer["bounded_matching_after"], 0)
        self.assertEqual(run["tightness"]["capped_solves"], 0)
        self.assertEqual(run["household"]["capped_solves"], 0)
        acc = toml(out / "accuracy.toml")["residuals"]
        self.assertLess(acc["errQ"], 1e-5)
        self.assertLess(acc["free_entry_max_relative"], 1e-4)
        self.assertLess(acc["free_entry_max_value"], 1e-4)
        self.assertEqual(acc["corner_states"], 0)
        self.assertEqual(logged_iterations(out), list(range(1, outer["iterations"] + 1)))

    def test_a_solve_whose_errQ_stays_large_is_given_up_early(self) -> None:
        # The rigid wage at brate 0.97, eta 0.3 on five capital points: with
        # the rates as they are errQ jumps near 1e2 at the third iteration
        # and stays there, a solve that ran 174 iterations before it was given
        # up on another ground. Three such iterations in a row, a state beyond
        # the bound, give it up at the fifth; the bounded solve converges.
        out = self.root / "runaway"
        p = solve(out, "--wage", "rigid", "--set", "brate=0.97", "--set", "eta=0.3",
                  "--set", "nk=5", "--threads", "2")
        self.assertEqual(p.returncode, 0, p.stderr)
        run = toml(out / "run.toml")
        self.assertIs(run["converged"], True)
        outer = run["outer"]
        self.assertEqual(outer["bounded_matching_reason"], "errQ stays large")
        self.assertEqual(outer["bounded_matching_after"], 5)
        acc = toml(out / "accuracy.toml")["residuals"]
        self.assertLess(acc["errQ"], 1e-5)
        self.assertGreater(acc["full_find_states"], 0)
        self.assertEqual(logged_iterations(out), list(range(1, outer["iterations"] + 1)))

    def test_a_household_that_stalls_where_a_price_step_is_left_ends_there(self) -> None:
        # The rigid wage's solve with the rates as they are, once a state is
        # beyond the tightness at which every unemployed worker is matched,
        # does not damp the household's laws of motion. At brate 0.5, eta 0.1
        # and fifteen productivity states the household under the second
        # iteration's prices stalls: it ends there, failed, not at its cap of
        # 10000 sweeps; the price step is retried at half its weight, and the
        # solve converges with the rates as they are. At brate 0.9 and eta 0.1
        # on five capital points the household stalls in the first iteration,
        # where its failure would give the solve up: it sweeps on, to its
        # cap, and the solve is given up for one with matching bounded.
        cases = (
            (["--set", "brate=0.5", "--set", "eta=0.1", "--set", "nz=15"], True),
            (["--set", "brate=0.9", "--set", "eta=0.1", "--set", "nk=5"], False),
        )
        for n, (sets, stalls) in enumerate(cases):
            with self.subTest(sets=" ".join(sets[1::2])):
                out = self.root / f"stalled{n}"
                p = solve(out, "--wage", "rigid", *sets, "--threads", "2")
                self.assertEqual(p.returncode, 0, p.stderr)
                run = toml(out / "run.toml")
                self.assertIs(run["converged"], True)
                household, outer = run["household"], run["outer"]
                self.assertEqual(household["capped_solves"], 0)
                self.assertLess(toml(out / "accuracy.toml")["residuals"]["errQ"], 1e-5)
                self.assertEqual(logged_iterations(out), list(range(1, outer["iterations"] + 1)))
                if stalls:
                    self.assertEqual(household["stalled_solves"], 1)
                    self.assertEqual(household["first_stalled_outer_iteration"], 2)
                    self.assertEqual(outer["retried_steps"], 1)
                    self.assertEqual(outer["first_retried_iteration"], 2)
                    # The step taken back: a tightness solve and a household
                    # that stopped well before its cap.
                    self.assertGreater(outer["discarded_sweeps"], 3000)
                    self.assertLess(outer["discarded_sweeps"], household["cap"])
                    self.assertEqual(outer["bounded_matching_after"], 0)
                else:
                    self.assertEqual(household["stalled_solves"], 0)
                    self.assertEqual(household["first_stalled_outer_iteration"], 0)
                    self.assertEqual(outer["bounded_matching_after"], 1)
                    self.assertEqual(outer["bounded_matching_reason"], "household solve failed")
                    self.assertGreater(outer["discarded_sweeps"], household["cap"])

    def test_a_given_up_solve_leaves_no_trace_in_the_files(self) -> None:
        # Under "auto" the rigid wage's solve of this calibration is given up
        # for one with matching bounded, from the start; under "always" it
        # is bounded from the start. Val.txt, a folder, stops both at their
        # result files, before these replace teta.txt, which then holds a
        # block per outer iteration: the two runs leave the same files.
        cal = ["--wage", "rigid", "--set", "nz=3", "--set", "brate=0.5", "--set", "eta=0.1",
               "--threads", "2"]
        runs = {}
        for bound in ("always", "auto"):
            out = runs[bound] = self.root / bound
            (out / "Val.txt").mkdir(parents=True)
            p = solve(out, *cal, "--set", f"matching_bound={bound}")
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertIn("Val.txt", p.stderr.splitlines()[-1])
            self.assertEqual("again from the start with matching bounded by the unemployed"
                             in p.stderr, bound == "auto")
            done = re.findall(r"converged after (\d+) outer iterations", p.stderr)
            self.assertEqual(len(done), 1, p.stderr)
            iterations = int(done[0])
            self.assertEqual(logged_iterations(out), list(range(1, iterations + 1)))
            cal_file = toml(out / "calibration.toml")
            states = cal_file["nz"] * cal_file["nk"] * cal_file["nu"]
            self.assertEqual(len(column(out / "teta.txt")), iterations * states)
        # (irate.txt is a result file, of which only Val.txt was reached.)
        for name in ("teta.txt", "Logfile.txt", *(f for f in SETUP_FILES if f != "irate.txt")):
            with self.subTest(file=name):
                self.assertEqual((runs["auto"] / name).read_bytes(),
                                 (runs["always"] / name).read_bytes())

    def test_matching_bound(self) -> None:
        # With amatch 1 every unemployed worker is matched from tightness 1
        # on, the bargained wage's steady state: "always" bounds job filling
        # in about half the states, which "auto" and "never" leave to the
        # rates as they are (the bargained wage never restarts). The rigid
        # calibration below has no equilibrium with the rates as they are:
        # "never" keeps them (tightness and errQ too wide for their files by
        # the fifth iteration), "auto" restarts bounded.
        bargained = ["--wage", "bargained", "--set", "amatch=1", *LOOSE]
        rigid = ["--wage", "rigid", "--set", "nz=3", "--set", "brate=0.5", "--set", "eta=0.1",
                 "--set", "max_outer=5", "--threads", "2"]
        cases = (  # calibration, matching_bound, status, bound in force, restarted
            ("bargained", bargained, "auto", 0, False, False),
            ("bargained", bargained, "never", 0, False, False),
            ("bargained", bargained, "always", 0, True, False),
            ("rigid", rigid, "never", 5, False, False),
            ("rigid", rigid, "auto", 4, True, True),
        )
        folders = {}
        for name, cal, bound, status, bounded, restarted in cases:
            with self.subTest(calibration=name, matching_bound=bound):
                out = folders[name, bound] = self.root / f"{name}-{bound}"
                p = solve(out, *cal, "--set", f"matching_bound={bound}")
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertEqual("again from the start" in p.stderr, restarted)
                self.assertEqual(toml(out / "calibration.toml")["matching_bound"], bound)
                run, acc = toml(out / "run.toml"), toml(out / "accuracy.toml")["residuals"]
                self.assertEqual(run["outer"]["matching_bound"], bound)
                self.assertEqual(run["outer"]["bounded_matching_after"] > 0, restarted)
                self.assertEqual(acc["full_find_teta"] < float("inf"), bounded)
                if name == "bargained":
                    self.assertEqual(acc["full_find_states"] > 0, bounded)
                    self.assertEqual(run["tightness"]["full_find_solves"] > 0, bounded)
                    self.assertEqual(run["tightness"]["first_full_find_outer_iteration"],
                                     1 if bounded else 0)
                    self.assertLess(acc["free_entry_max_relative"], 1e-3)
                    check_filling(self, out)
        # Where the bound is not taken up, "never" is "auto", bit for bit.
        auto, never = folders["bargained", "auto"], folders["bargained", "never"]
        for f in sorted(auto.glob("*.txt")):
            if f.name != "Logfile.txt":
                with self.subTest(file=f.name):
                    self.assertEqual(f.read_bytes(), (never / f.name).read_bytes())
        self.assertNotEqual((auto / "teta.txt").read_bytes(),
                            (folders["bargained", "always"] / "teta.txt").read_bytes())

if __name__ == "__main__":
    unittest.main()
