"""The module lsm as a notebook uses it: solves in this process, identical to
the programs' files; calibrations and their refusals; failures; Ctrl-C;
solves in several threads; reading run folders back."""

import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import warnings
from pathlib import Path

import numpy as np

import lsm

GOLDEN = Path(os.environ["PYMODULE_GOLDEN"])
RUN_A = Path(os.environ["PYMODULE_RUN_A"])
# A short simulation keeps the solves of the tests quick.
SHORT = {"periods": 600, "burn_in": 100}


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def comparable(sol: lsm.Solution) -> dict[str, bytes]:
    """A solution's files without what differs between two runs of one
    calibration (the log's two date lines, run.toml's timings)."""
    files = dict(sol.files)
    files.pop("run.toml")
    files["Logfile.txt"] = b"".join(files["Logfile.txt"].splitlines(True)[:-2])
    return files


class BuiltIn(unittest.TestCase):
    """Each built-in calibration solved through the module gives, through
    save(), every byte the reference checksums pin, and its console lines
    are the program's console."""

    def test_golden(self):
        for wage, program in (("rigid", "solver_a"), ("bargained", "solver_b")):
            with self.subTest(wage=wage), tempfile.TemporaryDirectory() as d:
                console: list[str] = []
                sol = lsm.solve(lsm.calibration(wage), threads=3, console=console.append)
                self.assertTrue(sol.converged)
                out = sol.save(Path(d) / "saved")
                sums = {}
                for line in (GOLDEN / (program + ".sha256")).read_text().splitlines():
                    h, name = line.split("  ", 1)
                    sums[name] = h
                for name, h in sums.items():
                    if name == "console.txt":
                        got = digest("".join(console).encode())
                    elif name.endswith("without its trailer"):
                        log = (out / "Logfile.txt").read_bytes().splitlines(True)[:-2]
                        got = digest(b"".join(log))
                    else:
                        got = digest((out / name.removeprefix("Output/")).read_bytes())
                    self.assertEqual(got, h, name)
                # save() writes the files the module's solve wrote, solution.nc too.
                for name, data in sol.files.items():
                    self.assertEqual((out / name).read_bytes(), data, name)
                self.assertEqual(sol.run["outer"]["converged"], True)


class Calibrations(unittest.TestCase):
    def test_resolved_as_lsm_resolves(self):
        cal = lsm.calibration("bargained", brate=0.955, eta=0.052, match_elasticity=0.5)
        printed = subprocess.run(
            [os.environ["LSM"], "resolve", "--wage", "bargained", "--set", "brate=0.955",
             "--set", "eta=0.052", "--set", "match_elasticity=0.5"],
            capture_output=True, text=True, check=True).stdout
        self.assertEqual(str(cal), printed)
        self.assertEqual(cal.to_dict()["brate"], 0.955)
        self.assertEqual(cal.replace(nk=15)["nk"], 15)
        self.assertEqual(cal.replace(nk=15).replace(nk=11), cal)
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "cal.toml"
            path.write_text(str(cal))
            self.assertEqual(lsm.calibration(file=path), cal)

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as d:
            bad = Path(d) / "bad.toml"
            bad.write_text("brate = 0.5\nnk = 2\n")
            cases = [
                ({"brate": -1.0}, "brate", "must not be negative"),
                ({"bogus": 1}, "bogus", "unknown key"),
                ({"nk": "eleven"}, "nk", "whole number"),
                ({"file": bad}, "nk", ""),
                ({"wage": "sticky"}, None, "rigid or bargained"),
            ]
            for keys, key, reason in cases:
                with self.subTest(keys=keys):
                    with self.assertRaises(lsm.CalibrationError) as e:
                        lsm.calibration(**keys)
                    self.assertEqual(e.exception.key, key)
                    self.assertIn(reason, str(e.exception))
                    if keys.get("file"):
                        self.assertIn("bad.toml:2", str(e.exception))


class Failures(unittest.TestCase):
    def test_not_finite(self):
        with self.assertRaises(lsm.NotFinite) as e:
            # Under method auto the rigid wage gives way to the bound of
            # matching and solves it; the specified iteration does not.
            lsm.solve(lsm.calibration(match_elasticity=1e-5, method="plain", **SHORT), threads=2)
        self.assertEqual((e.exception.block, e.exception.array, e.exception.iteration),
                         ("the tightness loop", "teta", 1))
        self.assertRegex(e.exception.state, r"^state \(iz \d+, iK \d+, iu \d+\)$")

    def test_capped(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            sol = lsm.solve(lsm.calibration(max_outer=2, **SHORT), threads=2)
        self.assertFalse(sol.converged)
        self.assertEqual(sol.run["capped"], ["outer"])
        self.assertTrue(any(issubclass(w.category, lsm.ConvergenceWarning) for w in caught))

    def test_start_of_other_grid_is_interpolated(self):
        small = lsm.solve(lsm.calibration(nk=5, **SHORT), threads=2)
        fine = lsm.solve(lsm.calibration(nk=7, **SHORT), start=small, threads=2)
        self.assertTrue(fine.converged)
        self.assertEqual((fine.run["start_sizes"][0], fine.run["start_interpolated"]), (5, True))
        with tempfile.TemporaryDirectory() as empty:
            with self.assertRaises(lsm.StartError) as e:
                lsm.solve(lsm.calibration(**SHORT), start=empty)
        self.assertIn("solution.nc", str(e.exception))


class Process(unittest.TestCase):
    """What a solve leaves to the process: nothing on the standard streams,
    the caller's floating-point mode, a usable interpreter after Ctrl-C, and
    solves of their own in threads at once."""

    def test_quiet_and_mode(self):
        code = ("import lsm, sys\n"
                "lines = []\n"
                "lsm.solve(lsm.calibration(periods=600, burn_in=100), threads=2,"
                " progress=lines.append)\n"
                "assert any('outer iteration 1 ' in s for s in lines), lines\n"
                "assert lines[-1].startswith('lsm: converged'), lines[-1]\n"
                # Denormal numbers survive: the caller's mode is not flush-to-zero.
                "assert 5e-324 * 1.0 > 0\n")
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", ""))

    def test_fewer_threads_than_asked_for_is_a_warning(self):
        # A child whose address space has room for a few threads of 32 MB
        # stacks only: the solve goes on with those, says so with a
        # ThreadWarning (nothing on standard error) and gives the files of a
        # solve on one thread.
        code = ("import json, resource, warnings\n"
                "import lsm, netCDF4, xarray\n"
                "cal = lsm.calibration(nk=5, nu=3, nz=3, periods=600, burn_in=100)\n"
                "def size():\n"
                "    with open('/proc/self/status') as f:\n"
                "        return next(int(s.split()[1]) for s in f if s.startswith('VmSize:'))"
                " << 10\n"
                "def files(sol):\n"
                "    d = {k: v.hex() for k, v in sol.files.items() if k != 'run.toml'}\n"
                "    log = sol.files['Logfile.txt'].splitlines(True)[:-2]\n"
                "    d['Logfile.txt'] = b''.join(log).hex()\n"
                "    return d\n"
                "with warnings.catch_warnings(record=True) as seen:\n"
                "    warnings.simplefilter('always')\n"
                "    limit = size() + (160 << 20)\n"
                "    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))\n"
                "    try:\n"
                "        few = lsm.solve(cal, threads=16)\n"
                "    finally:\n"
                "        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)\n"
                "one = lsm.solve(cal, threads=1)\n"
                "print(json.dumps({'warnings': [[w.category.__name__, str(w.message),"
                " w.filename] for w in seen], 'same': files(few) == files(one)}))\n")
        env = dict(os.environ, OMP_STACKSIZE="32M")
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           env=env)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        out = json.loads(p.stdout)
        self.assertEqual(len(out["warnings"]), 1, out["warnings"])
        category, message, filename = out["warnings"][0]
        self.assertEqual((category, filename), ("ThreadWarning", "<string>"))
        m = re.fullmatch(r"only (\d+) of 16 threads could be started \(.+\); going on with "
                         r"(\d+)", message)
        self.assertIsNotNone(m, message)
        self.assertEqual(m[1], m[2])
        self.assertLess(int(m[1]), 16)
        self.assertTrue(out["same"])
        self.assertTrue(issubclass(lsm.ThreadWarning, Warning))

    def test_interrupt_then_same_solve(self):
        cal = lsm.calibration(**SHORT)
        before = lsm.solve(cal, threads=2)
        timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
        lines: list[str] = []
        timer.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                lsm.solve(cal, threads=1, progress=lines.append)
        finally:
            timer.cancel()
        # It stopped midway: the solve never came to its end.
        self.assertFalse(any(s.startswith("lsm: converged") for s in lines))
        after = lsm.solve(cal, threads=2)
        self.assertEqual(comparable(after), comparable(before))

    def test_threads_of_other_grids(self):
        cals = [lsm.calibration(nk=9, **SHORT),
                lsm.calibration("bargained", nu=4, nz=5, **SHORT)]
        alone = [comparable(lsm.solve(c, threads=2)) for c in cals]
        together: list = [None, None]

        def run(i):
            together[i] = comparable(lsm.solve(cals[i], threads=2))
        workers = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        for i in range(2):
            self.assertEqual(together[i], alone[i], "calibration %d" % i)


class Reading(unittest.TestCase):
    def test_open_lsm_folder(self):
        sol = lsm.solve(lsm.calibration("bargained", **SHORT), threads=2)
        with tempfile.TemporaryDirectory() as d:
            back = lsm.open(sol.save(d))
        self.assertEqual(back.calibration, sol.calibration)
        self.assertEqual(back.files, sol.files)
        self.assertTrue(back.dataset.identical(sol.dataset))
        self.assertTrue(back.moments().equals(sol.moments()))
        # The simulation again from the solution: the solve's own series,
        # to the bit; another path of another length.
        again = sol.simulate()
        for name in lsm.SERIES:
            np.testing.assert_array_equal(again[name].values, sol.series()[name].values)
        other = sol.simulate(periods=900, burn_in=300, seed=(7, 11))
        self.assertEqual((other.index[0], other.index[-1]), (301, 900))

    def test_open_solver_a_folder(self):
        sol = lsm.open(RUN_A)
        self.assertEqual(sol.calibration, lsm.calibration("rigid"))
        self.assertIsNone(sol.run)
        ds = sol.dataset
        self.assertEqual(ds.Val.dims, ("iu", "iK", "iz", "ik"))
        # The element order of the text files is the model's, first index fastest.
        val = np.loadtxt(RUN_A / "Val.txt")
        np.testing.assert_array_equal(ds.Val.values.ravel(), val)
        np.testing.assert_array_equal(ds.kgrid.values, np.loadtxt(RUN_A / "kgrid.txt"))
        from labreport import moments as mm
        from labreport.readers import load_run
        report = mm.business_cycle_moments(load_run(RUN_A).series)
        table = sol.moments()
        self.assertEqual(table.loc["v/u", "rel_sd"], report.rel_sd["theta"])
        self.assertEqual(table.loc["u", "shimer_sd"], 0.190)


if __name__ == "__main__":
    unittest.main()
