"""Simulated method of moments: target moments made by a run of the
bargained-wage model at known brate and eta (the mean over samples of the
data's length, as the estimate computes them) are recovered by estimate
within 2 %, by cold local searches and by warm ones (each solve from the
search's previous point), and the estimate's files say what was done."""

import math
import sys
import tempfile
import tomllib
import unittest
from pathlib import Path

from support import HERE, LOOSE, LSM, require_lsm, rows, study, write

from labreport import moments as mm
from labreport.readers import load_run
from lsmstudy import columns as col

TRUTH = {"brate": 0.7, "eta": 0.5}
TARGETS = ("rel_sd_u", "rel_sd_v", "rel_sd_theta", "corr_u_v")
SAMPLES = 4
# The months the estimate simulates: the burn-in and SAMPLES samples of 212 quarters.
PERIODS = 500 + SAMPLES * 212 * 3


def sample_means(folder: Path) -> dict:
    """The targets' means over the run's samples of 212 quarters."""
    values = [col.moment_values(m)
              for m in mm.sample_moments(load_run(folder).series, 212, SAMPLES)]
    return {name: sum(v[name] for v in values) / SAMPLES for name in TARGETS}


class Recovery(unittest.TestCase):
    def setUp(self):
        require_lsm(self)

    def test_known_brate_and_eta_recovered(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            truth = write(tmp / "truth.toml", 'base = "bargained"\n[set]\n' + LOOSE
                          + "periods = %d\n" % PERIODS
                          + "".join("[vary.%s]\nvalues = [%r]\n" % kv for kv in TRUTH.items()))
            p = study("sweep", truth, "--out", tmp / "truth", "--workers", "1")
            self.assertEqual(p.returncode, 0, p.stderr)
            (made,) = rows(tmp / "truth" / "results.csv")
            targets = sample_means(tmp / "truth" / "runs" / made["hash"])

            spec = write(tmp / "estimate.toml", 'base = "bargained"\n[set]\n' + LOOSE
                         + "[free.brate]\nbounds = [0.5, 0.85]\n"
                         + "[free.eta]\nbounds = [0.3, 0.7]\n[targets]\n"
                         + "".join("%s = %r\n" % kv for kv in targets.items())
                         + "[moments]\nsamples = %d\n[inference]\nsamples = 20\n" % SAMPLES
                         + "[global]\npoints = 8\nseed = 1\n"
                         + "[local]\nstarts = 1\nmax_evaluations = 20\n%s"
                         + "[profile]\npoints = 3\nspan = 0.05\n")
            text = spec.read_text()
            # Cold: the fit matches targets made by a cold solve to 1e-3.
            write(spec, text % "warm = false\n")
            out = tmp / "out"
            p = study("estimate", spec, "--out", out, "--workers", "2")
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(out / "estimate.toml", "rb") as f:
                result = tomllib.load(f)
            estimate, search = result["estimate"], result["search"]
            for key, value in TRUTH.items():
                with self.subTest(key=key):
                    self.assertLess(abs(estimate[key] - value) / value, 0.02, estimate)
            print("\nrecovery: brate %.6f, eta %.6f (truth %s); %d solves, %d evaluations, "
                  "%.1f s" % (estimate["brate"], estimate["eta"], TRUTH, search["solves"],
                              search["evaluations"], search["wall_seconds"]), file=sys.stderr)

            history = rows(out / "history.csv")
            self.assertEqual(len(history), search["evaluations"])
            self.assertEqual([r["phase"] for r in history[:8]], ["global"] * 8)
            self.assertEqual({r["phase"] for r in history[8:]},
                             {"local 1", "profile", "covariance", "jacobian"})
            best = history[estimate["evaluation"] - 1]
            self.assertEqual(float(best["objective"]), estimate["objective"])
            self.assertEqual(min(float(r["objective"]) for r in history),
                             estimate["objective"])
            self.assertEqual(len({r["hash"] for r in history}), len(history))
            self.assertEqual(search["solves"], len(history))

            fit = {r["moment"]: r for r in rows(out / "fit.csv")}
            self.assertEqual(list(fit), list(TARGETS))
            for name in TARGETS:
                self.assertEqual(float(fit[name]["target"]), targets[name])
                self.assertEqual(fit[name]["fitted"], best["mean_" + name])
                self.assertLess(abs(float(fit[name]["relative_deviation"])), 1e-3)
            # Standard errors at the estimate: finite, and the truth inside the
            # intervals of targets made by the model itself.
            for key, value in TRUTH.items():
                with self.subTest(key=key):
                    se = result["standard_errors"][key]
                    self.assertGreater(se["se"], 0.0)
                    self.assertLess(se["low"], value)
                    self.assertGreater(se["high"], value)
            page = (out / "estimate.html").read_text()
            for phrase in ("Standard errors by the sandwich", "Sensitivity", "condition number",
                           "J along brate"):
                self.assertIn(phrase, page)

            # The estimate's calibration repeats its run.
            calibration = (out / "estimate_calibration.toml").read_text()
            self.assertEqual(calibration, (out / "runs" / estimate["hash"]
                                           / "calibration.toml").read_text())
            resolved = tomllib.loads(calibration)
            self.assertEqual((resolved["brate"], resolved["eta"]),
                             (estimate["brate"], estimate["eta"]))
            for key in TRUTH:
                png = (out / ("profile_%s.png" % key)).read_bytes()
                self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")

            # Run again: every point is a completed run of the same calibration.
            p = study("estimate", spec, "--out", out, "--workers", "2")
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(out / "estimate.toml", "rb") as f:
                again = tomllib.load(f)
            self.assertEqual(again["estimate"], estimate)
            self.assertEqual((again["search"]["solves"], again["search"]["reused"]),
                             (0, search["evaluations"]))

            # Warm, in the same folder: the global design is the same cold runs;
            # every solve of the search starts from an earlier evaluation.
            write(spec, text % "")
            p = study("estimate", spec, "--out", out, "--workers", "2")
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(out / "estimate.toml", "rb") as f:
                warm = tomllib.load(f)
            for key, value in TRUTH.items():
                with self.subTest(key=key, starts="warm"):
                    self.assertLess(abs(warm["estimate"][key] - value) / value, 0.02, warm)
            history = rows(out / "history.csv")
            # The global design, and the first call's two difference points
            # (cold, as is the point of the design the search starts at).
            self.assertEqual(warm["search"]["reused"], 8 + 2)
            local = [r for r in history if r["phase"] == "local 1"]
            earlier = set()
            for r in history:
                if r["phase"] == "local 1":
                    self.assertIn(r["start"], earlier | {"cold"}, r)
                earlier.add(r["hash"])
            self.assertGreater(sum(r["start"] != "cold" for r in local), len(local) // 2)
            p = study("estimate", spec, "--out", out, "--workers", "1")
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(out / "estimate.toml", "rb") as f:
                self.assertEqual(tomllib.load(f)["estimate"], warm["estimate"])


class Efficient(unittest.TestCase):
    """Exactly identified (two targets the model itself made, two free
    parameters) with the efficient step: J is 0 to the search's tolerance with
    0 degrees of freedom, and the files' standard errors are those of their
    own Jacobian and covariance: (G' W G)^-1 with W = ((1 + 1/S) Omega)^-1."""

    def setUp(self):
        require_lsm(self)

    def test_exactly_identified_j_and_the_files_figures(self):
        import numpy as np

        names = ("rel_sd_u", "corr_u_v")
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            small = LOOSE + "nk = 5\n"
            truth = write(tmp / "truth.toml", 'base = "bargained"\n[set]\n' + small
                          + "periods = %d\n" % PERIODS
                          + "".join("[vary.%s]\nvalues = [%r]\n" % kv for kv in TRUTH.items()))
            p = study("sweep", truth, "--out", tmp / "truth", "--workers", "1")
            self.assertEqual(p.returncode, 0, p.stderr)
            (made,) = rows(tmp / "truth" / "results.csv")
            targets = {k: v for k, v in sample_means(tmp / "truth" / "runs"
                                                     / made["hash"]).items() if k in names}
            spec = write(tmp / "estimate.toml", 'base = "bargained"\n[set]\n' + small
                         + "[free.brate]\nbounds = [0.6, 0.8]\n[free.eta]\nbounds = [0.4, 0.6]\n"
                         + "[targets]\n" + "".join("%s = %r\n" % kv for kv in targets.items())
                         + "[moments]\nsamples = %d\n" % SAMPLES
                         + "[inference]\nsamples = 20\nefficient = true\n"
                         + "[global]\npoints = 4\n[local]\nstarts = 1\nmax_evaluations = 15\n"
                         + "[profile]\npoints = 0\n")
            out = tmp / "out"
            p = study("estimate", spec, "--out", out, "--workers", "2")
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(out / "estimate.toml", "rb") as f:
                result = tomllib.load(f)
            j = result["j_test"]
            self.assertEqual((j["computed"], j["dof"]), (True, 0))
            self.assertLess(j["J"], 1e-2)
            self.assertTrue(math.isnan(j["p_value"]))
            history = rows(out / "history.csv")
            self.assertTrue(any(r["phase"] == "step 2 local 1" for r in history))
            final, first = result["standard_errors"], result["first_step"]
            for key, value in TRUTH.items():
                self.assertAlmostEqual(result["estimate"][key], final[key]["value"])
                self.assertLess(abs(final[key]["value"] - value) / value, 0.02)
            # The standard errors from the file's own Jacobian and covariance.
            S = result["inference"]["samples"]
            omega = np.array(result["inference"]["moment_covariance"])
            for step in (final, first):
                G = np.array(step["jacobian"])
                self.assertEqual(G.shape, (2, 2))
                if step is final:
                    W = np.linalg.inv((1 + 1 / S) * omega)
                else:
                    W = np.diag([1 / t ** 2 for t in targets.values()])
                A = np.linalg.inv(G.T @ W @ G)
                V = (1 + 1 / S) * A @ G.T @ W @ omega @ W @ G @ A
                np.testing.assert_allclose(step["covariance"], V, rtol=1e-9)
                np.testing.assert_allclose([step[k]["se"] for k in TRUTH],
                                           np.sqrt(np.diag(V)), rtol=1e-9)
                # Exactly identified: the sensitivity is G^-1, whatever the weighting.
                np.testing.assert_allclose(step["sensitivity"], np.linalg.inv(G), rtol=1e-6)
            sens = rows(out / "sensitivity.csv")
            self.assertEqual([(r["parameter"], r["moment"]) for r in sens],
                             [(k, n) for k in TRUTH for n in names])
            self.assertEqual([float(r["sensitivity"]) for r in sens],
                             [v for row in final["sensitivity"] for v in row])
            fit = rows(out / "fit.csv")
            self.assertEqual([r["moment"] for r in fit], list(names))
            for r in fit:
                self.assertLessEqual(float(r["fitted_p05"]), float(r["fitted"]))
                self.assertLessEqual(float(r["fitted"]), float(r["fitted_p95"]))
                self.assertAlmostEqual(float(r["target_se"]) ** 2,
                                       omega[names.index(r["moment"])][names.index(r["moment"])])
            page = (out / "estimate.html").read_text()
            for phrase in ("Efficient second step", "First step (diagonal weighting)",
                           "exactly identified", "<svg"):
                self.assertIn(phrase, page)


WEIGHTED = ('base = "bargained"\n[set]\n' + LOOSE + "[free.brate]\nbounds = [0.5, 0.85]\n"
            "[targets]\nrel_sd_theta = { value = 19.1, weight = 4.0 }\ncorr_u_v = -0.894\n"
            "[global]\npoints = %d\nseed = 1\n[local]\nstarts = %d\nmax_evaluations = 2\n"
            "[profile]\npoints = 0\n")
WEIGHTS = {"rel_sd_theta": (19.1, 4.0), "corr_u_v": (-0.894, 1.0)}


class Search(unittest.TestCase):
    """What estimate.toml and history.csv say of a search: J of each row from
    its moments and the weights as given, a search stopped at its cap not
    converged, a failed point's J the penalty, the resolves at most --workers
    at once."""

    def setUp(self):
        require_lsm(self)

    def test_capped_search_weights_and_resolves(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "probe" / "running").mkdir(parents=True)
            env = {"REAL_LSM": LSM, "PROBE_DIR": str(tmp / "probe")}
            spec = write(tmp / "estimate.toml", WEIGHTED % (4, 1))
            p = study("estimate", spec, "--out", tmp / "out", "--workers", "2", "--lsm",
                      HERE / "probe_lsm.sh", env=env)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(tmp / "out" / "estimate.toml", "rb") as f:
                result = tomllib.load(f)
            self.assertIs(result["estimate"]["converged"], False)
            self.assertRegex(result["estimate"]["converged_why"],
                             r"^local search 1 stopped at its cap of 2 evaluations")
            self.assertIs(result["start"][0]["converged"], False)
            history = rows(tmp / "out" / "history.csv")
            self.assertGreater(len(history), 4)
            for r in history:
                self.assertEqual(r["status"], "ok", r)
                j = sum(w * ((float(r["mean_" + k]) - t) / t) ** 2
                        for k, (t, w) in WEIGHTS.items())
                self.assertTrue(math.isclose(float(r["objective"]), j, rel_tol=1e-12), r)
            fit = {r["moment"]: r for r in rows(tmp / "out" / "fit.csv")}
            self.assertEqual({k: float(r["weight"]) for k, r in fit.items()},
                             {k: w for k, (_, w) in WEIGHTS.items()})
            p = study("sweep", write(tmp / "sweep.toml", 'base = "bargained"\n[vary.brate]\n'
                                     "range = [0.3, 0.8]\npoints = 6\n"),
                      "--out", tmp / "dry", "--dry-run", "--workers", "2", "--lsm",
                      HERE / "probe_lsm.sh", env=env)
            self.assertEqual(p.returncode, 0, p.stderr)
            # A design is resolved by one lsm call: never more at once than --workers.
            self.assertLessEqual(int((tmp / "probe" / "most").read_text()), 2)

    def test_failed_points_have_the_penalty(self):
        """Every solve of the design crashes once (a signal, not recorded):
        J of each is 100^2 per unit of weight; the same command then solves
        them."""
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "seen").mkdir()
            spec = write(tmp / "estimate.toml", WEIGHTED % (2, 0))
            env = {"REAL_LSM": LSM, "FLAKY_DIR": str(tmp / "seen")}
            args = ("estimate", spec, "--out", tmp / "out", "--retries", "0", "--lsm",
                    HERE / "flaky_lsm.sh")
            p = study(*args, env=env)
            self.assertEqual(p.returncode, 3, p.stderr)
            self.assertIn("no point of the global design was solved", p.stderr)
            history = rows(tmp / "out" / "history.csv")
            self.assertEqual([(r["status"], float(r["objective"])) for r in history],
                             [("failed", 1e4 * 5.0)] * 2)
            self.assertEqual(list((tmp / "out" / "runs").glob("*.failure.json")), [])
            p = study(*args, env=env)
            self.assertEqual(p.returncode, 0, p.stderr)
            history = rows(tmp / "out" / "history.csv")
            self.assertEqual([r["status"] for r in history if r["phase"] == "global"],
                             ["ok"] * 2)
            with open(tmp / "out" / "estimate.toml", "rb") as f:
                result = tomllib.load(f)["estimate"]
            self.assertEqual((result["converged"], result["converged_why"]),
                             (False, "no local search ([local] starts = 0): the best point "
                              "of the design"))


class Design(unittest.TestCase):
    def setUp(self):
        require_lsm(self)

    def test_global_design_is_the_seeded_sobol_points_on_the_log_scale(self):
        """The global design's parameters are [global] seed's scrambled Sobol
        points, mapped to the bounds in logs for scale = "log"."""
        from scipy.stats import qmc

        lo, hi, seed = 0.3, 0.9, 7
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            spec = write(tmp / "estimate.toml", 'base = "bargained"\n[set]\n' + LOOSE
                         + '[free.brate]\nbounds = [%r, %r]\nscale = "log"\n' % (lo, hi)
                         + "[global]\npoints = 2\nseed = %d\n[local]\nstarts = 0\n"
                         "[profile]\npoints = 0\n" % seed)
            p = study("estimate", spec, "--out", tmp / "out", "--workers", "2")
            self.assertEqual(p.returncode, 0, p.stderr)
            got = [float(r["brate"]) for r in rows(tmp / "out" / "history.csv")
                   if r["phase"] == "global"]
        unit = qmc.Sobol(d=1, scramble=True, seed=seed).random(2)[:, 0]
        want = [math.exp(math.log(lo) + u * (math.log(hi) - math.log(lo))) for u in unit]
        self.assertEqual(len(got), 2)
        for g, w in zip(got, want):
            self.assertTrue(math.isclose(g, w, rel_tol=1e-12), (got, want))


if __name__ == "__main__":
    unittest.main()
