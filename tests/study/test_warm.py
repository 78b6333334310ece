"""Warm starts on the local engine: the chains of a design and the start of
each point (the point before it in its chain, the nearest earlier one that
converged when that one failed, or cold), points that stop at a cap cold and
converge warm, the run key of a warm run apart from a cold one's, and a
chain along a grid size (each solve from the coarser one before it)."""

import tempfile
import tomllib
import unittest
from pathlib import Path

from support import LOOSE, require_lsm, rows, study, write

# Two chains (eta 0.5 and eta 0.7) along brate; lsm refuses brate = 1.5 (a
# benefit above output).
FALLBACK = ('base = "bargained"\n[set]\n' + LOOSE
            + "[vary.eta]\nvalues = [0.5, 0.7]\n[vary.brate]\nvalues = [1.5, 0.4, 1.5, 0.45]\n"
            + '[warm]\nalong = "brate"\n')
# Cold and by plain iteration, the outer loop needs 23, 31 and 25 iterations
# for brate 0.8, 0.9 and 0.95; warm, 0.9 and 0.95 need a few.
CAPPED = ('base = "bargained"\n[set]\n' + LOOSE.replace("tol_Q = 1e-2", "tol_Q = 1e-4")
          + 'method = "plain"\nmax_outer = 24\n[vary.brate]\nvalues = [0.8, 0.9, 0.95]\n')
WARM = '[warm]\nalong = "brate"\n'
# A convergence check along the capital grid, in the design's order.
GRID = ('base = "bargained"\n[set]\n' + LOOSE + "periods = 300\nburn_in = 50\n"
        + '[vary.nk]\nvalues = [5, 9, 7]\n[warm]\nalong = "nk"\n')


def start_of_run(folder: Path) -> str:
    with open(folder / "run.toml", "rb") as f:
        return tomllib.load(f).get("start", "")


class Chains(unittest.TestCase):
    def setUp(self):
        require_lsm(self)

    def test_each_point_starts_from_its_chain(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            out = tmp / "out"
            p = study("sweep", write(tmp / "fallback.toml", FALLBACK), "--out", out,
                      "--workers", "2")
            self.assertEqual(p.returncode, 3, p.stderr)
            got = rows(out / "results.csv")
            self.assertEqual([(r["eta"], r["brate"], r["status"]) for r in got],
                             [(eta, brate, "ok" if brate != "1.5" else "invalid")
                              for eta in ("0.5", "0.7") for brate in ("1.5", "0.4", "1.5",
                                                                      "0.45")])
            for chain in (got[:4], got[4:]):
                refused, first, refused2, last = chain
                # The first point was refused: the next starts cold; the
                # fourth, its neighbour refused, from the second.
                self.assertEqual([r["start"] for r in chain],
                                 ["", "cold", "", first["hash"]])
                self.assertEqual(start_of_run(out / "runs" / first["hash"]), "")
                self.assertEqual(start_of_run(out / "runs" / last["hash"]),
                                 str(out.resolve() / "runs" / first["hash"]))
            self.assertEqual(len({r["hash"] for r in got if r["status"] == "ok"}), 4)

    def test_capped_cold_converges_warm_and_the_keys_differ(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            out = tmp / "out"
            dry = study("sweep", write(tmp / "warm.toml", CAPPED + WARM), "--out", out,
                        "--dry-run")
            self.assertEqual(dry.returncode, 0, dry.stderr)
            planned = rows(write(tmp / "dry.csv", dry.stdout))
            p = study("sweep", tmp / "warm.toml", "--out", out, "--workers", "2")
            self.assertEqual(p.returncode, 0, p.stderr)
            warm = rows(out / "results.csv")
            self.assertEqual([r["status"] for r in warm], ["ok"] * 3)
            self.assertEqual([r["start"] for r in warm],
                             ["cold", warm[0]["hash"], warm[1]["hash"]])
            self.assertEqual([(r["hash"], r["start"]) for r in planned],
                             [(r["hash"], r["start"]) for r in warm])
            for r in warm[1:]:
                self.assertLess(int(r["outer_iterations"]), 10)

            # The same points cold, in the same folder: the first is the same
            # run (reused), the others are new runs that stop at the cap.
            p = study("sweep", write(tmp / "cold.toml", CAPPED), "--out", out,
                      "--workers", "2")
            self.assertEqual(p.returncode, 3, p.stderr)
            cold = rows(out / "results.csv")
            self.assertEqual([(r["status"], r["source"], r["start"]) for r in cold],
                             [("ok", "reused", "cold"), ("not converged", "solved", "cold"),
                              ("not converged", "solved", "cold")])
            self.assertEqual(cold[0]["hash"], warm[0]["hash"])
            for c, w in zip(cold[1:], warm[1:]):
                self.assertNotEqual(c["hash"], w["hash"])
                self.assertEqual(c["outer_iterations"], "24")
                self.assertIn("not converged: outer stopped at its cap", c["message"])

            # Warm again: every run is reused, none is taken for the cold ones.
            p = study("sweep", tmp / "warm.toml", "--out", out, "--workers", "2")
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("0 solves, 3 reused", p.stderr)
            again = rows(out / "results.csv")
            self.assertEqual([(r["hash"], r["status"]) for r in again],
                             [(r["hash"], r["status"]) for r in warm])

    def test_a_chain_along_the_capital_grid(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            out = tmp / "out"
            dry = study("sweep", write(tmp / "grid.toml", GRID), "--out", out, "--dry-run")
            self.assertEqual(dry.returncode, 0, dry.stderr)
            planned = rows(write(tmp / "dry.csv", dry.stdout))
            p = study("sweep", tmp / "grid.toml", "--out", out, "--workers", "2")
            self.assertEqual(p.returncode, 0, p.stderr)
            got = rows(out / "results.csv")
            self.assertEqual([(r["nk"], r["status"]) for r in got],
                             [("5", "ok"), ("9", "ok"), ("7", "ok")])
            self.assertEqual([r["start"] for r in got], ["cold", got[0]["hash"], got[1]["hash"]])
            self.assertEqual([(r["hash"], r["start"]) for r in planned],
                             [(r["hash"], r["start"]) for r in got])
            for r, sizes in zip(got[1:], ([5, 5, 7], [9, 5, 7])):
                with open(out / "runs" / r["hash"] / "run.toml", "rb") as f:
                    facts = tomllib.load(f)
                self.assertEqual(facts["start_sizes"], sizes)
                self.assertTrue(facts["start_interpolated"])
                self.assertTrue(facts["converged"])


if __name__ == "__main__":
    unittest.main()
