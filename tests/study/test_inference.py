"""Inference of the estimate, fed moment models whose answers are known in
closed form: sandwich standard errors with the (1 + 1/S) correction and the
central-difference Jacobian of a linear moment model; Hansen's J, zero when
exactly identified and the GLS residual's quadratic form otherwise; the
sensitivity of a known Jacobian (the change of the closed-form estimate when
a target moves); singular values of a Jacobian of orthogonal columns; the
covariance of a data file's moments by HAC and by a block bootstrap against
the asymptotic variances of independent normal quarters. And the moments of
samples of the data's length against a direct computation on one sample of
an lsm run (quarterly averages, logs, the HP filter by its normal equations)."""

import math
import subprocess
import tempfile
import unittest
from pathlib import Path

import numpy as np
from scipy.optimize import least_squares
from scipy.stats import chi2

from support import LOOSE, LSM, require_lsm

from labreport import moments as mm
from labreport.readers import load_run
from lsmstudy import inference as inf


def linear_model(a, B):
    """m(theta) = a + B theta, and the estimate's way to its Jacobian:
    central differences of the unit cube of bounds [lo, hi]."""
    a, B = np.asarray(a, float), np.asarray(B, float)

    def m(theta):
        return a + B @ np.asarray(theta, float)
    return m


def fd_jacobian(m, theta, lo, hi, h=0.02):
    """inf.difference_points and inf.jacobian as estimate.jacobian_at uses
    them, on bounds lo, hi (linear scale)."""
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    u = (np.asarray(theta, float) - lo) / (hi - lo)
    points, pairs = inf.difference_points(u, h)
    thetas = [lo + p * (hi - lo) for p in points]
    return inf.jacobian([m(thetas[i]) for i, _ in pairs], [m(thetas[j]) for _, j in pairs],
                        [thetas[i] for i, _ in pairs], [thetas[j] for _, j in pairs])


class StandardErrors(unittest.TestCase):
    def test_sandwich_of_known_cases(self):
        """Var = (1 + 1/S) (B'WB)^-1 B'W Omega W B (B'WB)^-1, written out for
        each case by hand."""
        b = np.array([2.0, -1.0, 0.5])
        cases = [
            # one parameter, W = I, Omega = s^2 I: (1 + 1/S) s^2 / |b|^2
            ("scalar, identity", b[:, None], np.eye(3), 0.3 ** 2 * np.eye(3), 10,
             np.array([[1.1 * 0.09 / float(b @ b)]])),
            # one parameter, W = Omega^-1 diagonal: (1 + 1/S) / sum(b_i^2 / s_i^2)
            ("scalar, efficient", b[:, None], np.diag(1 / np.array([0.1, 0.2, 0.4]) ** 2),
             np.diag(np.array([0.1, 0.2, 0.4]) ** 2), 4,
             np.array([[1.25 / float(np.sum(b ** 2 / np.array([0.1, 0.2, 0.4]) ** 2))]])),
            # exactly identified: B^-1 Omega B^-T (1 + 1/S), whatever W
            ("square", np.array([[1.0, 0.5], [0.2, 2.0]]), np.diag([3.0, 0.1]),
             np.array([[0.04, 0.01], [0.01, 0.09]]), 20,
             1.05 * np.linalg.inv([[1.0, 0.5], [0.2, 2.0]]) @ np.array(
                 [[0.04, 0.01], [0.01, 0.09]]) @ np.linalg.inv([[1.0, 0.5], [0.2, 2.0]]).T),
        ]
        for name, B, W, omega, S, want in cases:
            with self.subTest(name):
                m = linear_model(np.ones(B.shape[0]), B)
                theta = np.full(B.shape[1], 0.4)
                G = fd_jacobian(m, theta, np.zeros(B.shape[1]), np.ones(B.shape[1]))
                np.testing.assert_allclose(G, B, rtol=1e-9, atol=1e-12)
                np.testing.assert_allclose(inf.sandwich(G, W, omega, S), want, rtol=1e-9)

    def test_efficient_weighting_gives_the_inverse_information(self):
        B = np.array([[1.0, 0.0], [0.3, 1.0], [1.0, -2.0], [0.5, 0.5]])
        omega = np.array([[0.04, 0.01, 0, 0], [0.01, 0.09, 0.02, 0], [0, 0.02, 0.16, 0.01],
                          [0, 0, 0.01, 0.01]])
        W = inf.efficient_weight(omega, 5)
        np.testing.assert_allclose(inf.sandwich(B, W, omega, 5),
                                   1.2 * np.linalg.inv(B.T @ np.linalg.inv(omega) @ B),
                                   rtol=1e-10)
        se, low, high = inf.intervals([1.0, 2.0], np.diag([0.04, 0.25]), 0.95)
        np.testing.assert_allclose(se, [0.2, 0.5])
        np.testing.assert_allclose(high - low, 2 * 1.959963984540054 * se, rtol=1e-12)

    def test_jacobian_at_a_bound_is_one_sided(self):
        m = linear_model([0.0, 0.0], [[3.0, 0.0], [1.0, -2.0]])
        G = fd_jacobian(m, [1.0, 0.0], [0.0, 0.0], [1.0, 1.0])
        np.testing.assert_allclose(G, [[3.0, 0.0], [1.0, -2.0]], rtol=1e-9)


class HansenJ(unittest.TestCase):
    def fit(self, a, B, t, W):
        """The estimate's way: least squares on R (m - t), R'R = W."""
        lam, vec = np.linalg.eigh(W)
        R = np.sqrt(lam)[:, None] * vec.T
        m = linear_model(a, B)
        return least_squares(lambda th: R @ (m(th) - t), np.zeros(B.shape[1]),
                             xtol=1e-15, ftol=1e-15, gtol=1e-15).x, m

    def test_j_zero_when_exactly_identified_and_the_gls_form_otherwise(self):
        rng = np.random.default_rng(3)
        cases = [("exactly identified", 2, 2), ("two over", 4, 2), ("one over", 2, 1)]
        for name, k, d in cases:
            with self.subTest(name):
                a, B = rng.normal(size=k), rng.normal(size=(k, d))
                A = rng.normal(size=(k, k))
                omega = A @ A.T / k + 0.1 * np.eye(k)
                t = rng.normal(size=k)
                S = 10
                W = inf.efficient_weight(omega, S)
                theta, m = self.fit(a, B, t, W)
                j = inf.hansen_j(m(theta) - t, omega, S, d)
                self.assertEqual(j["dof"], k - d)
                if k == d:
                    self.assertLess(j["J"], 1e-20)
                    self.assertTrue(math.isnan(j["p_value"]))
                    continue
                # e' (V^-1 - V^-1 B (B'V^-1B)^-1 B'V^-1) e with V = (1 + 1/S) Omega, e = t - a
                V = inf.correction(S) * omega
                Vi = np.linalg.inv(V)
                e = t - a
                want = e @ (Vi - Vi @ B @ np.linalg.inv(B.T @ Vi @ B) @ B.T @ Vi) @ e
                self.assertAlmostEqual(j["J"], want, delta=1e-9 * max(1.0, want))
                self.assertAlmostEqual(j["p_value"], chi2.sf(want, k - d), delta=1e-9)


class Identification(unittest.TestCase):
    def test_sensitivity_of_a_known_jacobian(self):
        """The sensitivity is the derivative of the closed-form estimate
        theta = (B'WB)^-1 B'W (t - a) in the targets, and in standard errors
        it is scaled by the moments' and the parameters' standard errors."""
        B = np.array([[1.0, 2.0], [0.0, 1.0], [3.0, -1.0]])
        W = np.diag([1.0, 4.0, 0.25])
        a = np.array([0.1, 0.2, 0.3])

        def estimate(t):
            return np.linalg.solve(B.T @ W @ B, B.T @ W @ (t - a))

        L = inf.sensitivity(B, W)
        t = np.array([1.0, 2.0, 3.0])
        for j in range(3):
            dt = np.zeros(3)
            dt[j] = 0.5
            np.testing.assert_allclose(estimate(t + dt) - estimate(t), L @ dt, atol=1e-13)
        # Exactly identified: the sensitivity is B^-1.
        np.testing.assert_allclose(inf.sensitivity(B[:2], np.eye(2)), np.linalg.inv(B[:2]),
                                   atol=1e-14)
        np.testing.assert_allclose(inf.standardized_sensitivity(L, [1.0, 2.0, 4.0], [0.5, 2.0]),
                                   L * np.array([1.0, 2.0, 4.0]) / np.array([[0.5], [2.0]]))

    def test_singular_values_and_condition_number(self):
        # Orthogonal columns of norms 5 and 0.1, moments' se 1, scales 1 and 2.
        G = np.array([[3.0, 0.0], [4.0, 0.0], [0.0, 0.05]])
        out = inf.identification(G, [1.0, 1.0, 1.0], [1.0, 2.0])
        np.testing.assert_allclose(out["singular_values"], [5.0, 0.1], rtol=1e-12)
        self.assertAlmostEqual(out["condition_number"], 50.0, places=9)
        flat = inf.identification(np.array([[1.0, 2.0], [2.0, 4.0]]), [1.0, 1.0], [1.0, 1.0])
        self.assertGreater(flat["condition_number"], 1e12)


class DataCovariance(unittest.TestCase):
    """Independent normal quarters of correlation rho: the moments' variances
    are sd / (2 T)... for the sd, (1 - rho^2)^2 / T for the correlation, 1 / T
    for the autocorrelation."""

    def test_hac_and_bootstrap_against_the_asymptotic_variances(self):
        T, rho = 4000, 0.6
        rng = np.random.default_rng(11)
        z = rng.normal(size=(T, 2))
        x, y = 0.5 * z[:, 0], 2.0 * (rho * z[:, 0] + math.sqrt(1 - rho ** 2) * z[:, 1])
        cycles = {"u": x, "v": y, "prod": x, "theta": y}
        names = ["sd_u", "corr_u_v", "ac1_u"]
        want = np.array([0.25 / (2 * T), (1 - rho ** 2) ** 2 / T, 1.0 / T])
        hac, lags = inf.hac_covariance(cycles, names, lags=1)
        self.assertEqual(lags, 1)
        boot = inf.bootstrap_covariance(cycles, names, block=1, replications=2000, seed=5)
        for how, covariance, within in (("hac", hac, 0.15), ("bootstrap", boot, 0.15)):
            with self.subTest(how):
                np.testing.assert_allclose(np.diag(covariance), want, rtol=within)
        # Equal weights are the report's moments.
        m = mm.moments_of_cycles({k: cycles.get(k) for k in ("u", "v", "theta", "prod")})
        np.testing.assert_allclose(inf.statistics(cycles, names), [m.sd["u"], m.corr["u", "v"],
                                                                   m.ac1["u"]], rtol=1e-12)
        self.assertEqual(inf.newey_west_lags(212), 4)

    def test_data_file_moments(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "us.csv"
            rng = np.random.default_rng(2)
            q = 120
            u = np.exp(np.log(0.06) + 0.1 * np.cumsum(rng.normal(size=q)) * 0.2)
            v = np.exp(np.log(0.03) - 0.1 * np.cumsum(rng.normal(size=q)) * 0.2)
            p = np.exp(0.01 * np.arange(q) + 0.02 * rng.normal(size=q))
            path.write_text("quarter,u,v,p\n" + "".join(
                "%d,%r,%r,%r\n" % (i, a, b, c) for i, (a, b, c) in enumerate(zip(u, v, p))))
            got = inf.data_moments(path, ["rel_sd_theta", "corr_u_v"], "hac", 8, 100, 1, 0)
            cycles = {k: mm.hp_cycle(np.log(s)) for k, s in
                      (("u", u), ("v", v), ("theta", v / u), ("prod", p))}
            m = mm.moments_of_cycles(cycles)
            np.testing.assert_allclose(got["values"], [m.rel_sd["theta"], m.corr["u", "v"]],
                                       rtol=1e-12)
            self.assertEqual(got["quarters"], q)
            self.assertIn("Newey-West", got["method"])
            path.write_text("u,v\n1,2\n")
            with self.assertRaisesRegex(inf.DataError, "no column prod"):
                inf.read_data(path)


def hp_direct(y, lamb=1e5):
    """The HP trend's normal equations (I + lambda D'D) tau = y, solved whole."""
    n = y.size
    D = np.zeros((n - 2, n))
    for i in range(n - 2):
        D[i, i:i + 3] = [1.0, -2.0, 1.0]
    return y - np.linalg.solve(np.eye(n) + lamb * D.T @ D, y)


class SampleMoments(unittest.TestCase):
    def setUp(self):
        require_lsm(self)

    def test_second_sample_of_a_run_computed_directly(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            quarters = 40
            (tmp / "c.toml").write_text(LOOSE + "nk = 5\nperiods = %d\nburn_in = 100\n"
                                        % (100 + 3 * quarters * 3 + 2))
            p = subprocess.run([LSM, "solve", str(tmp / "c.toml"), "--wage", "bargained",
                                "--out", str(tmp / "run"), "--threads", "1"],
                               capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            series = load_run(tmp / "run").series
            samples = mm.sample_moments(series, quarters, 3)
            self.assertEqual(len(samples), 3)
            with self.assertRaisesRegex(ValueError, "fewer than 4 samples"):
                mm.sample_moments(series, quarters, 4)
            months = quarters * 3
            cycle = {}
            for key in ("u", "v", "theta", "prod"):
                piece = np.asarray(series[key][months:2 * months], dtype=float)
                cycle[key] = hp_direct(np.log(piece.reshape(quarters, 3).mean(axis=1)))
            m = samples[1]
            for key, c in cycle.items():
                with self.subTest(key=key):
                    self.assertAlmostEqual(m.sd[key], float(np.std(c)), delta=1e-9)
                    self.assertAlmostEqual(m.rel_sd[key], np.std(c) / np.std(cycle["prod"]),
                                           delta=1e-7)
                    self.assertAlmostEqual(m.ac1[key], float(np.corrcoef(c[1:], c[:-1])[0, 1]),
                                           delta=1e-8)
            self.assertAlmostEqual(m.corr["u", "v"], float(np.corrcoef(cycle["u"],
                                                                      cycle["v"])[0, 1]),
                                   delta=1e-8)
            # Other samples are other months.
            self.assertNotAlmostEqual(samples[0].sd["u"], m.sd["u"], delta=1e-9)
            mean, low, high = mm.sample_summary([s.sd["u"] for s in samples])
            self.assertAlmostEqual(mean, np.mean([s.sd["u"] for s in samples]), delta=1e-15)
            self.assertLessEqual(low, mean)
            self.assertGreaterEqual(high, mean)


if __name__ == "__main__":
    unittest.main()
