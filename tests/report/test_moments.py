"""Moments on synthetic series whose answers are known in closed form."""

import unittest

import numpy as np
from scipy.signal import lfilter

from labreport import moments as mm

LAMBDA = 1e5


def hp_gain(omega, lamb=LAMBDA):
    """Frequency response of the Hodrick-Prescott cyclical filter."""
    g = 4 * lamb * (1 - np.cos(omega)) ** 2
    return g / (1 + g)


def ar1(rho, n, seed):
    e = np.random.default_rng(seed).standard_normal(n)
    e[0] /= np.sqrt(1 - rho**2)  # start in the stationary distribution
    return lfilter([1.0], [1.0, -rho], e)


def filtered_ar1_moments(rho):
    """sd and first autocorrelation of the HP cycle of a unit-innovation AR(1),
    from its spectral density."""
    om = np.linspace(0, np.pi, 2_000_001)
    density = 1 / (1 - 2 * rho * np.cos(om) + rho**2)
    weight = hp_gain(om) ** 2 * density
    var = np.trapz(weight, om) / np.pi
    cov1 = np.trapz(weight * np.cos(om), om) / np.pi
    return np.sqrt(var), cov1 / var


class TimeAggregation(unittest.TestCase):
    def test_quarterly_average_of_a_sine_is_a_damped_sine(self):
        # The mean of sin(w(3q)+f), sin(w(3q+1)+f), sin(w(3q+2)+f) is
        # (1 + 2 cos w) / 3 * sin(w(3q+1)+f).
        w, phase = 2 * np.pi / 17, 0.3
        months = np.arange(3 * 400)
        q = mm.quarterly(np.sin(w * months + phase))
        centre = 3 * np.arange(400) + 1
        np.testing.assert_allclose(q, (1 + 2 * np.cos(w)) / 3 * np.sin(w * centre + phase),
                                   atol=1e-13)

    def test_months_that_are_not_whole_quarters_are_refused(self):
        with self.assertRaises(ValueError):
            mm.quarterly(np.ones(1501))


class HodrickPrescott(unittest.TestCase):
    def test_linear_trend_leaves_no_cycle(self):
        t = np.arange(500.0)
        self.assertLess(np.abs(mm.hp_cycle(3.0 + 0.01 * t)).max(), 1e-8)

    def test_sine_keeps_the_filter_gain_at_lambda_1e5(self):
        # Away from the sample ends the cycle of trend + A sin(wt) is
        # G(w) A sin(wt); for a 100-quarter period G = 0.609 at 1e5
        # (it would be 0.024 at 1600 and 1 without filtering).
        n, w, amp = 3000, 2 * np.pi / 100, 0.05
        t = np.arange(n)
        cycle = mm.hp_cycle(1.0 + 0.002 * t + amp * np.sin(w * t))
        mid = slice(1000, 2000)
        self.assertAlmostEqual(hp_gain(w), 0.609, places=3)
        np.testing.assert_allclose(cycle[mid], hp_gain(w) * amp * np.sin(w * t[mid]), atol=1e-8)


class Statistics(unittest.TestCase):
    def test_sine_and_cosine_over_whole_periods(self):
        period, n, amp = 40, 40_000, 0.3
        t = np.arange(n)
        s = amp * np.sin(2 * np.pi * t / period)
        c = amp * np.cos(2 * np.pi * t / period)
        self.assertAlmostEqual(mm.sd(s), amp / np.sqrt(2), places=12)
        self.assertAlmostEqual(mm.autocorr1(s), np.cos(2 * np.pi / period), places=5)
        self.assertAlmostEqual(mm.correlation(s, c), 0.0, places=12)
        self.assertAlmostEqual(mm.correlation(s, -0.8 * s + 0.6 * c), -0.8, places=12)

    def test_ar1_before_and_after_filtering(self):
        n = 200_000
        for rho, seed in [(0.9, 1), (0.98, 2)]:
            with self.subTest(rho=rho):
                x = ar1(rho, n, seed)
                self.assertAlmostEqual(mm.autocorr1(x), rho, delta=0.005)
                self.assertAlmostEqual(mm.sd(x) * np.sqrt(1 - rho**2), 1.0, delta=0.02)
                sd_cycle, ac_cycle = filtered_ar1_moments(rho)
                cycle = mm.hp_cycle(x)
                self.assertAlmostEqual(mm.autocorr1(cycle), ac_cycle, delta=0.005)
                self.assertAlmostEqual(mm.sd(cycle) / sd_cycle, 1.0, delta=0.02)
                # filtering matters here: it is not the unfiltered answer
                self.assertLess(ac_cycle, rho - 0.05)


def monthly_from_quarterly_logs(g):
    """Monthly levels constant within each quarter, exp(g) per quarter."""
    return np.repeat(np.exp(g), 3)


class Pipeline(unittest.TestCase):
    def setUp(self):
        self.g = ar1(0.9, 500, 3) * 0.01 + 0.0005 * np.arange(500)

    def series(self, **powers):
        base = {"u": 1.0, "v": -2.0, "theta": -3.0, "prod": 0.5, "y": 1.0, "c": 1.0, "i": 1.0,
                "w": 1.0, "k": 1.0}
        base.update(powers)
        scale = {"u": 0.07, "v": 0.07, "theta": 1.0, "prod": 13.6, "y": 12.7, "c": 10.2,
                 "i": 2.5, "w": 8.0, "k": 630.0}
        return {k: scale[k] * monthly_from_quarterly_logs(p * self.g) for k, p in base.items()}

    def test_exact_relations_between_log_linear_series(self):
        # log v = -2 log u, log(v/u) = -3 log u, log p = 0.5 log u, others
        # proportional to u: the cycles are exact multiples of u's cycle.
        m = mm.business_cycle_moments(self.series())
        sd_u = mm.sd(mm.hp_cycle(self.g))
        expect_sd = {"u": 1, "v": 2, "theta": 3, "prod": 0.5, "y": 1, "c": 1, "i": 1, "w": 1,
                     "k": 1}
        for key, factor in expect_sd.items():
            self.assertAlmostEqual(m.sd[key], factor * sd_u, delta=1e-9 * sd_u, msg=key)
            self.assertAlmostEqual(m.rel_sd[key], factor / 0.5, delta=1e-8, msg=key)
            self.assertAlmostEqual(m.ac1[key], m.ac1["u"], delta=1e-9, msg=key)
        sign = {"u": 1, "v": -1, "theta": -1, "prod": 1}
        for a in mm.CORR_VARIABLES:
            for b in mm.CORR_VARIABLES:
                self.assertAlmostEqual(m.corr[a, b], sign[a] * sign[b], delta=1e-9)
        self.assertEqual(len(m.cycles["u"]), 500)
        self.assertAlmostEqual(m.headline, 6.0, delta=1e-8)

    def test_series_without_a_logarithm_is_not_shown(self):
        s = self.series()
        s["i"][30:33] = -1.0  # one quarter of negative investment
        m = mm.business_cycle_moments(s)
        self.assertTrue(np.isnan(m.sd["i"]) and np.isnan(m.ac1["i"]))
        self.assertFalse(np.isnan(m.sd["u"]))
        self.assertEqual(len(m.warnings), 1)
        self.assertIn("investment", m.warnings[0])


if __name__ == "__main__":
    unittest.main()
