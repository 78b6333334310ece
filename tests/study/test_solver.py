"""Solves through the Python module in the workers' own processes (--solver
module): the rows those of lsm solve subprocesses (--solver program) but for
the program they name and the wall time, on the local engine, for converged,
capped and failing points; the run folders the same files; a rerun reuses
them; the time limit still ends a solve; the default solver; an estimate
(its engine started early, its points resolved in process under --solver
module) the same as the program's."""

import os
import subprocess
import tempfile
import tomllib
import unittest
from pathlib import Path

from support import LOOSE, PYTHON, require_lsm, rows, study, without, write

# A converged point, a capped one (max_V = 5) and one that is not finite
# (match_elasticity = 1e-05), on the local engine.
SPEC = ('base = "bargained"\n[set]\n' + LOOSE + "periods = 900\nburn_in = 200\n"
        + "[vary.match_elasticity]\nvalues = [0.4, 1e-05]\n[vary.max_V]\nvalues = [10000, 5]\n")
# A short estimate: a global design, a local search with warm starts, a
# profile, the covariance and the Jacobian at the estimate.
ESTIMATE = ('base = "bargained"\n[set]\n' + LOOSE + "nk = 5\n[free.brate]\nbounds = [0.5, 0.85]\n"
            "[targets]\nrel_sd_theta = 19.1\ncorr_u_v = -0.894\n[moments]\nsamples = 2\n"
            "[inference]\nsamples = 10\n[global]\npoints = 3\nseed = 1\n"
            "[local]\nstarts = 1\nmax_evaluations = 3\n[profile]\npoints = 3\n")
# What differs between the two solvers' rows.
OWN = ("wall_seconds", "lsm_path", "lsm_sha256")


class ModuleSolver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = Path(cls.tmp.name)
        spec = write(root / "spec.toml", SPEC)
        cls.spec = spec
        cls.program = study("sweep", spec, "--out", root / "program", "--workers", "2",
                            "--retries", "0", "--solver", "program")
        cls.module = study("sweep", spec, "--out", root / "module", "--workers", "2",
                           "--retries", "0", "--solver", "module")
        cls.root = root

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        require_lsm(self)

    def test_rows_as_the_program_gives_them(self):
        self.assertEqual(self.program.returncode, self.module.returncode, self.module.stderr)
        program = rows(self.root / "program" / "results.csv")
        module = rows(self.root / "module" / "results.csv")
        self.assertEqual([r["status"] for r in module],
                         ["ok", "not converged", "failed", "failed"])
        self.assertEqual([without(r, *OWN) for r in module],
                         [without(r, *OWN) for r in program])
        self.assertIn("lsm exit status 3: the solution is not finite", module[2]["message"])
        for r in module:
            if r["status"] in ("ok", "not_converged"):
                self.assertTrue(r["lsm_path"].endswith(".so"), r["lsm_path"])
                self.assertNotEqual(r["lsm_sha256"], "")

    def test_same_files_and_reuse(self):
        key = rows(self.root / "module" / "results.csv")[0]["hash"]
        program = self.root / "program" / "runs" / key
        module = self.root / "module" / "runs" / key
        names = {p.name for p in program.iterdir()} - {"lsm_stdout.txt"}
        self.assertEqual({p.name for p in module.iterdir()}, names)
        for name in names - {"run.toml", "row.json", "Logfile.txt", "lsm_stderr.txt"}:
            self.assertEqual((module / name).read_bytes(), (program / name).read_bytes(), name)
        again = study("sweep", self.spec, "--out", self.root / "module", "--workers", "2",
                      "--retries", "0", "--solver", "module")
        self.assertIn("0 solves, 4 reused", again.stderr)

    def test_default_solver_and_time_limit(self):
        # Without --lsm or $LSM the module solves.
        quick = write(self.root / "quick.toml",
                      'base = "bargained"\n[set]\n' + LOOSE + '[vary.brate]\nvalues = [0.4]\n')
        env = {k: v for k, v in os.environ.items() if k != "LSM"}
        p = subprocess.run([PYTHON, "-m", "lsmstudy", "sweep", str(quick), "--out",
                            str(self.root / "default")], env=env, capture_output=True,
                           text=True, timeout=600)
        self.assertEqual(p.returncode, 0, p.stderr)
        row = rows(self.root / "default" / "results.csv")[0]
        self.assertTrue(row["lsm_path"].endswith(".so"), row["lsm_path"])
        # A solve of default tolerances (seconds) ended at its limit.
        slow = write(self.root / "slow.toml", 'base = "bargained"\n[vary.brate]\nvalues = [0.4]\n')
        q = study("sweep", slow, "--out", self.root / "limit", "--retries", "0",
                  "--time-limit", "0.5", "--solver", "module")
        row = rows(self.root / "limit" / "results.csv")[0]
        self.assertEqual(row["status"], "timeout", q.stderr)
        self.assertIn("time limit of 0.5 s", row["message"])


class ModuleEstimate(unittest.TestCase):
    def setUp(self):
        require_lsm(self)

    def test_estimate_as_the_program_gives_it(self):
        """Every evaluation's row, the estimate and its fit are the program's
        (but for the program each row names and its time); the moments of the
        samples made by the workers are those read from the run folders."""
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            spec = write(root / "estimate.toml", ESTIMATE)
            got = {}
            for solver in ("program", "module"):
                p = study("estimate", spec, "--out", root / solver, "--workers", "2",
                          "--solver", solver)
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(root / solver / "estimate.toml", "rb") as f:
                    result = tomllib.load(f)
                got[solver] = (result, rows(root / solver / "history.csv"),
                               (root / solver / "fit.csv").read_text())
            (program, program_history, program_fit), (module, module_history, module_fit) = \
                got["program"], got["module"]
            self.assertEqual({r["phase"] for r in module_history},
                             {"global", "local 1", "profile", "covariance", "jacobian"})
            self.assertEqual([without(r, *OWN) for r in module_history],
                             [without(r, *OWN) for r in program_history])
            self.assertTrue(all(r["lsm_path"].endswith(".so") for r in module_history))
            self.assertEqual(module["estimate"], program["estimate"])
            self.assertEqual(module["standard_errors"], program["standard_errors"])
            self.assertEqual(module_fit, program_fit)
            self.assertEqual((module["search"]["solves"], module["search"]["evaluations"]),
                             (program["search"]["solves"], program["search"]["evaluations"]))
            # Again: every run reused, the samples' moments read here rather
            # than made by the workers with the rows; the same history.
            p = study("estimate", spec, "--out", root / "module", "--workers", "2",
                      "--solver", "module")
            self.assertEqual(p.returncode, 0, p.stderr)
            again = rows(root / "module" / "history.csv")
            self.assertEqual({r["source"] for r in again}, {"reused"})
            self.assertEqual([without(r, "source") for r in again],
                             [without(r, "source") for r in module_history])


if __name__ == "__main__":
    unittest.main()
