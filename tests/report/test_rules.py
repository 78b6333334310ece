"""The month-to-month rules behind the expected responses, on a synthetic run."""

import dataclasses
import shutil
import tempfile
import unittest

import numpy as np

import support
from labreport import simulate as sm
from labreport.readers import load_run

AMATCH = 0.44999998807907104
EXPONENT = 0.2799999713897705


class Rules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tmp = tempfile.mkdtemp(prefix="report-rules-")
        try:
            cls.model = load_run(support.write_synthetic_output(tmp + "/Output"))
        finally:
            shutil.rmtree(tmp)

    def with_states(self, **arrays):
        states = dict(self.model.states)
        shape = states["KLOM"].shape
        for name, a in arrays.items():
            states[name] = np.broadcast_to(a, shape).astype(float)
        return dataclasses.replace(self.model, states=states)

    def test_bilinear_tables_are_reproduced_inside_the_grid(self):
        kg, ug = self.model.kgrid, self.model.urategrid
        iz, ik, iu = np.meshgrid(np.arange(7), np.arange(11), np.arange(5), indexing="ij")
        table = 1.0 + iz + 0.3 * kg[ik] - 7.0 * ug[iu] + 0.05 * kg[ik] * ug[iu]
        rng = np.random.default_rng(0)
        k = np.concatenate([rng.uniform(kg[0], kg[-1], 500), kg, [kg[-1]] * 5])
        u = np.concatenate([rng.uniform(ug[0], ug[-1], 500), [ug[0]] * 11, ug])
        s = rng.integers(0, 7, k.size)
        jk, wk = sm.bracket(kg, k)
        ju, wu = sm.bracket(ug, u)
        got = sm.interp2(table, s, jk, wk, ju, wu)
        np.testing.assert_allclose(got, 1.0 + s + 0.3 * k - 7.0 * u + 0.05 * k * u, rtol=1e-13)

    def test_unemployment_follows_the_flow_equation_to_its_rest_point(self):
        # With constant tightness the job-finding rate is f = 0.45 theta^0.28 and
        # u settles at 0.034 / (0.034 + f).
        ug = self.model.urategrid
        for theta in (1.0, 1.3):
            with self.subTest(theta=theta):
                run = self.with_states(teta=theta)
                out = sm.simulate(run, np.full((1, 400), 3), self.model.kgrid[5], ug[0])
                f = AMATCH * theta**EXPONENT
                self.assertAlmostEqual(out["u"][0, -1], 0.034 / (0.034 + f), places=12)
        # Too little hiring would push u above the grid: it stops at the top point.
        run = self.with_states(teta=0.001)
        out = sm.simulate(run, np.full((1, 200), 3), self.model.kgrid[5], ug[2])
        self.assertEqual(out["u"][0, -1], ug[-1])

    def test_capital_stops_at_the_grid_and_output_uses_the_production_function(self):
        kg = self.model.kgrid
        run = self.with_states(KLOM=kg[-1] + 100.0)
        out = sm.simulate(run, np.full((1, 3), 6), kg[5], self.model.urategrid[2])
        np.testing.assert_array_equal(out["k"][0], [kg[5], kg[-1], kg[-1]])
        # investment takes next month's capital after its clamp, but in the last month
        np.testing.assert_allclose(out["i"][0], [kg[-1], kg[-1], kg[-1] + 100.0]
                                   - 0.996 * out["k"][0])
        z, k, u = self.model.zgrid[6], out["k"][0], out["u"][0]
        np.testing.assert_allclose(out["y"][0], z * k**0.4 * (1 - u) ** 0.6, rtol=1e-14)
        np.testing.assert_allclose(out["prod"][0], out["y"][0] / (1 - u), rtol=1e-14)

    def test_common_random_numbers_merge_paths_with_equal_prospects(self):
        # States 4 and 5 move on with the same probabilities: with common
        # random numbers a shocked path rejoins its baseline path in month 2.
        trz = self.model.trZ.copy()
        trz[4] = trz[3]
        run = dataclasses.replace(self.model, trZ=trz)
        r = sm.ImpulseResponse(run, paths=400, months=24, seed=1)
        self.assertAlmostEqual(r.base["z"][1], run.zgrid[3], places=12)
        self.assertAlmostEqual(r.shock["z"][1], run.zgrid[4], places=12)
        np.testing.assert_array_equal(r.shock["z"][2:], r.base["z"][2:])
        for key in sm.SIM_VARIABLES:
            self.assertEqual(r.shock[key][0], r.base[key][0], key)
        self.assertEqual(r.shock["u"][1], r.base["u"][1])  # set by month 0

    def test_without_further_moves_the_response_is_one_deterministic_path(self):
        run = dataclasses.replace(self.model, trZ=np.eye(7))
        r = sm.ImpulseResponse(run, paths=50, months=30, seed=2)
        np.testing.assert_allclose(r.shock["z"][1:], run.zgrid[4], rtol=1e-14)
        np.testing.assert_allclose(r.base["z"], run.zgrid[3], rtol=1e-14)
        states = np.array([[3] + [4] * 30])
        one = sm.simulate(run, states, run.kgrid[5], run.urategrid[2])
        for key in sm.SIM_VARIABLES:
            np.testing.assert_allclose(r.shock[key], one[key][0], rtol=1e-13, err_msg=key)

    def test_paths_in_chunks_give_the_averages_of_one_piece(self):
        whole = sm.ImpulseResponse(self.model, paths=90, months=15, seed=3)
        chunk = sm.PATH_MONTHS_AT_ONCE
        try:
            sm.PATH_MONTHS_AT_ONCE = 7 * 16  # chunks of 7 paths, the last one of 6
            parts = sm.ImpulseResponse(self.model, paths=90, months=15, seed=3)
        finally:
            sm.PATH_MONTHS_AT_ONCE = chunk
        for key in sm.SIM_VARIABLES:
            np.testing.assert_allclose(parts.base[key], whole.base[key], rtol=1e-13)
            np.testing.assert_allclose(parts.shock[key], whole.shock[key], rtol=1e-13)

    def test_the_seed_fixes_the_draws(self):
        a = sm.ImpulseResponse(self.model, paths=100, months=20, seed=7)
        b = sm.ImpulseResponse(self.model, paths=100, months=20, seed=7)
        c = sm.ImpulseResponse(self.model, paths=100, months=20, seed=8)
        np.testing.assert_array_equal(a.shock["u"], b.shock["u"])
        np.testing.assert_array_equal(a.base["z"], b.base["z"])
        self.assertFalse(np.array_equal(a.base["z"], c.base["z"]))


if __name__ == "__main__":
    unittest.main()
