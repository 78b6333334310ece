"""solution.nc and `lsm solve --start`, as a user runs them: the built lsm
(its path in the environment variable LSM) in a fresh temporary folder,
checking the files, standard error and the exit status.

- solution.nc read back with xarray equals every text file to its printed
  digits, with the dimensions, coordinates and attributes of docs/output.md
  (the built-in rigid calibration, and a bargained one on grids of three
  different sizes, so that a dimension out of order shows);
- a start from a converged run converges in one outer iteration, and
  run.toml names it;
- a start from the run of iteration N, capped at one iteration, writes the
  files of a run from scratch capped at N + 1, byte for byte (both wage
  rules): the start loads every array the loops carry over and nothing else;
- a start from another calibration of the same sizes converges in fewer
  outer iterations than a start from scratch;
- a start from a solution of other grid sizes (finer and coarser in each of
  nk, nu and nz) converges, satisfies the equilibrium (accuracy.toml's
  residuals) and gives the solution of a solve from scratch on the same
  grids, to the loops' tolerances; run.toml says it was interpolated;
- a start that cannot be used (a missing folder, a file that is no NetCDF,
  one without Val, one with Val's dimensions in another order) is refused
  with status 2 and one message, and leaves no --out folder;
- a solution.nc that cannot be written ends the run with status 1 naming it.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import tempfile
import tomllib
import unittest

import numpy as np
import xarray as xr

LSM = os.environ["LSM"]
THREADS = ["--threads", "2"]

NODE = ("iu", "iK", "iz", "ik")
STATE = ("iu", "iK", "iz")
PRICE = ("iu", "iK", "iz", "izp")

# variable -> (text file, dims in the file)
RESULTS = {
    "Val": ("Val.txt", NODE),
    "Kdec": ("Kdec.txt", NODE),
    "Cdec": ("Cdec.txt", NODE),
    "teta": ("teta.txt", STATE),
    "div": ("div.txt", STATE),
    "Yv": ("Yv.txt", STATE),
    "lambdaw": ("lambdaw.txt", STATE),
    "lambdaf": ("lambdaf.txt", STATE),
    "wage": ("wage.txt", STATE),
    "uratep": ("uratep.txt", STATE),
    "irate": ("irate.txt", STATE),
    "vac": ("vac.txt", STATE),
    "KLOM": ("KLOM.txt", STATE),
    "CLOM": ("CLOM.txt", STATE),
    "Q": ("Q.txt", PRICE),
}
GRIDS = {
    "kgrid": ("kgrid.txt", ("ik",)),
    "urategrid": ("urategrid.txt", ("iu",)),
    "zgrid": ("zgrid.txt", ("iz",)),
    "lzgrid": ("lzgrid.txt", ("iz",)),
}
SERIES = ["Kdata", "Udata", "tetadata", "Qdata", "Idata", "ddata", "wagedata", "vdata",
          "iratedata", "Cdata", "Ldata", "Ydata", "proddata"]
COORDS = {"ik": "kgrid", "iK": "kgrid", "iu": "urategrid", "iz": "zgrid", "izp": "zgrid"}


def lsm(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([LSM, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, check=False)


def lines(path: pathlib.Path) -> list[str]:
    raw = path.read_bytes()
    assert raw.endswith(b"\r\n"), path
    return raw.decode().split("\r\n")[:-1]


def numbers(path: pathlib.Path, width: int) -> np.ndarray:
    """Every fixed-width field of a text file, in file order."""
    out = []
    for line in lines(path):
        assert len(line) % width == 0, (path, line)
        out += [float(line[i:i + width]) for i in range(0, len(line), width)]
    return np.array(out)


def run_toml(folder: pathlib.Path) -> dict:
    return tomllib.loads((folder / "run.toml").read_text())


class SolutionFile(unittest.TestCase):
    work: pathlib.Path

    @classmethod
    def setUpClass(cls) -> None:
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="lsm_solution_"))
        cls.runs = {
            "default": [],
            "small": ["--wage", "bargained", "--set", "nk=6", "--set", "nu=3", "--set", "nz=4",
                      "--set", "periods=300", "--set", "burn_in=50"],
        }
        for name, args in cls.runs.items():
            r = lsm("solve", *args, *THREADS, "--out", name, cwd=cls.work)
            assert r.returncode == 0, (name, r.returncode, r.stderr)

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls.work)

    def fresh(self) -> pathlib.Path:
        d = pathlib.Path(tempfile.mkdtemp(dir=self.work))
        for name in self.runs:
            (d / name).symlink_to(self.work / name)
        return d

    def assert_printed(self, got: np.ndarray, printed: np.ndarray, what: str) -> None:
        self.assertEqual(got.shape, printed.shape, what)
        self.assertTrue(np.all(np.isfinite(got)), what)
        bad = np.abs(got - printed) > 5e-7 + 1e-12 * np.abs(printed)
        self.assertFalse(bad.any(), f"{what}: first differing element {np.argmax(bad)}")

    def test_arrays_equal_the_text_files(self) -> None:
        for run in self.runs:
            folder = self.work / run
            cal = tomllib.loads((folder / "calibration.toml").read_text())
            nk, nu, nz = cal["nk"], cal["nu"], cal["nz"]
            sizes = {"ik": nk, "iK": nk, "iu": nu, "iz": nz, "izp": nz}
            with xr.open_dataset(folder / "solution.nc") as ds:
                for var, (txt, dims) in {**RESULTS, **GRIDS}.items():
                    with self.subTest(run=run, var=var):
                        a = ds[var]
                        self.assertEqual(a.dims, dims)
                        self.assertEqual(a.shape, tuple(sizes[d] for d in dims))
                        self.assertEqual(a.dtype, np.float64)
                        printed = numbers(folder / txt, 15 if var in RESULTS else 12)
                        # Yv.txt and wage.txt of the rigid wage: the set-up
                        # block, then the final one.
                        printed = printed[-a.size:]
                        # C order of the reversed dims: the files' order.
                        self.assert_printed(a.values.ravel(), printed, f"{run} {var}")
                with self.subTest(run=run, var="trZ"):
                    # trZ.txt: row iz, column izp.
                    self.assertEqual(ds.trZ.dims, ("izp", "iz"))
                    self.assert_printed(ds.trZ.transpose("iz", "izp").values.ravel(),
                                        numbers(folder / "trZ.txt", 12), "trZ")
                    self.assert_printed(ds.CtrZ.transpose("iz", "izp").values.ravel(),
                                        numbers(folder / "CtrZ.txt", 12), "CtrZ")
                # The series files hold months burn_in + 1 .. periods.
                months = cal["periods"]
                self.assertEqual(ds.sizes["month"], months)
                np.testing.assert_array_equal(ds.month.values, np.arange(1, months + 1))
                written = slice(cal["burn_in"], months)
                for var in SERIES:
                    with self.subTest(run=run, var=var):
                        self.assertEqual(ds[var].dims, ("month",))
                        self.assert_printed(ds[var].values[written],
                                            numbers(folder / f"{var}.txt", 15), f"{run} {var}")
                with self.subTest(run=run, var="Zdata"):
                    self.assert_printed(ds.Zdata.values,
                                        numbers(folder / "Zdata.txt", 12)[:months], "Zdata")
                    np.testing.assert_array_equal(
                        ds.iZdata.values, [int(x) for x in lines(folder / "iZdata.txt")[:months]])

    def test_coordinates_and_attributes(self) -> None:
        for run in self.runs:
            folder = self.work / run
            with self.subTest(run=run), xr.open_dataset(folder / "solution.nc") as ds:
                for coord, grid in COORDS.items():
                    self.assertIn(coord, ds.coords)
                    self.assertEqual(ds[coord].dims, (coord,))
                    np.testing.assert_array_equal(ds[coord].values, ds[grid].values)
                    self.assertTrue(ds[coord].attrs["long_name"])
                    self.assertTrue(ds[coord].attrs["units"])
                for var in ds.data_vars:
                    self.assertTrue(ds[var].attrs.get("long_name"), var)
                for var in ("Kdec", "KLOM", "teta", "wage", "lambdaw"):
                    self.assertTrue(ds[var].attrs.get("units"), var)
                # Full precision, not the printed digits.
                self.assertTrue(np.any(np.abs(ds.Val.values * 1e6 % 1) > 1e-3))
                facts = run_toml(folder)
                self.assertEqual(ds.attrs["calibration"], (folder / "calibration.toml").read_text())
                self.assertEqual(ds.attrs["program"], "lsm")
                self.assertEqual(ds.attrs["version"], facts["version"])
                self.assertEqual(ds.attrs["revision"], facts["revision"])
                self.assertEqual(ds.attrs["errQ"], facts["errQ"])
                self.assertEqual(ds.attrs["iterations"], facts["outer"]["iterations"])
                self.assertEqual(ds.attrs["converged"], 1)
                self.assertEqual(facts["start"], "")
                self.assertNotIn("start_errQ", facts)

    def test_start_from_a_converged_run_takes_one_iteration(self) -> None:
        d = self.fresh()
        r = lsm("solve", "--start", "default", *THREADS, "--out", "again", cwd=d)
        self.assertEqual(r.returncode, 0, r.stderr)
        facts = run_toml(d / "again")
        self.assertEqual(facts["outer"]["iterations"], 1)
        self.assertTrue(facts["converged"])
        self.assertEqual(facts["start"], "default")
        self.assertEqual(facts["start_errQ"], run_toml(d / "default")["errQ"])
        self.assertIn("converged after 1 outer iterations", r.stderr)
        self.assertEqual(facts["start_sizes"], [11, 5, 7])
        self.assertFalse(facts["start_interpolated"])
        with xr.open_dataset(d / "again" / "solution.nc") as ds:
            self.assertEqual(ds.attrs["iterations"], 1)

    def test_start_continues_the_earlier_solve_bit_for_bit(self) -> None:
        for wage in ("rigid", "bargained"):
            with self.subTest(wage=wage):
                d = self.fresh()
                # Plain iteration: under method auto a started solve also
                # moves the value function's level after its first sweep.
                base = ["solve", "--wage", wage, "--set", "method=plain", *THREADS]
                for args, out in ((["--set", "max_outer=3"], "three"),
                                  (["--set", "max_outer=4"], "four"),
                                  (["--set", "max_outer=1", "--start", "three"], "resumed")):
                    r = lsm(*base, *args, "--out", out, cwd=d)
                    self.assertEqual(r.returncode, 4, r.stderr)  # stopped at the cap
                names = sorted(p.name for p in (d / "four").glob("*.txt"))
                self.assertEqual(names, sorted(p.name for p in (d / "resumed").glob("*.txt")))
                for name in names:
                    if name != "Logfile.txt":
                        self.assertEqual((d / "four" / name).read_bytes(),
                                         (d / "resumed" / name).read_bytes(), name)

    def test_start_from_another_calibration(self) -> None:
        d = self.fresh()
        other = ["solve", "--set", "brate=0.42", *THREADS]
        warm = lsm(*other, "--start", "default", "--out", "warm", cwd=d)
        cold = lsm(*other, "--out", "cold", cwd=d)
        self.assertEqual(warm.returncode, 0, warm.stderr)
        self.assertEqual(cold.returncode, 0, cold.stderr)
        self.assertLess(run_toml(d / "warm")["outer"]["iterations"],
                        run_toml(d / "cold")["outer"]["iterations"])
        # The started value function's level moved after the first sweep.
        self.assertNotEqual(run_toml(d / "warm")["household"]["level_shift"], 0.0)
        self.assertEqual(run_toml(d / "cold")["household"]["level_shift"], 0.0)
        warm_cal = tomllib.loads((d / "warm" / "calibration.toml").read_text())
        self.assertEqual(warm_cal["brate"], 0.42)

    def test_start_from_other_grid_sizes(self) -> None:
        small = self.runs["small"][:2] + self.runs["small"][-4:]  # its wage, months
        for nk, nu, nz in ((9, 4, 5), (5, 2, 3)):
            with self.subTest(nk=nk, nu=nu, nz=nz):
                d = self.fresh()
                args = ["solve", *small, "--set", f"nk={nk}", "--set", f"nu={nu}",
                        "--set", f"nz={nz}", *THREADS]
                warm = lsm(*args, "--start", "small", "--out", "warm", cwd=d)
                cold = lsm(*args, "--out", "cold", cwd=d)
                self.assertEqual(warm.returncode, 0, warm.stderr)
                self.assertEqual(cold.returncode, 0, cold.stderr)
                facts = run_toml(d / "warm")
                self.assertTrue(facts["converged"])
                self.assertEqual(facts["start"], "small")
                self.assertEqual(facts["start_sizes"], [6, 3, 4])
                self.assertTrue(facts["start_interpolated"])
                self.assertLessEqual(facts["outer"]["iterations"],
                                     run_toml(d / "cold")["outer"]["iterations"])
                acc = tomllib.loads((d / "warm" / "accuracy.toml").read_text())["residuals"]
                self.assertLess(acc["errQ"], 1e-5)  # tol_Q
                self.assertLess(acc["free_entry_max_relative"], 1e-4)
                self.assertEqual(acc["corner_states"], 0)
                self.assertEqual(acc["clamped_capital_share"], 0.0)
                self.assertEqual(acc["clamped_unemployment_share"], 0.0)
                # The equilibrium of these grids, whichever start reached it.
                with xr.open_dataset(d / "warm" / "solution.nc") as w, \
                        xr.open_dataset(d / "cold" / "solution.nc") as c:
                    self.assertEqual(dict(w.sizes), dict(c.sizes))
                    for name in ("Val", "Kdec", "Cdec", "KLOM", "CLOM", "teta", "Q"):
                        gap = np.max(np.abs(w[name].values - c[name].values)
                                     / np.maximum(np.abs(c[name].values), 1e-3))
                        self.assertLess(gap, 1e-4, name)

    def test_unusable_starts_are_refused(self) -> None:
        d = self.fresh()
        (d / "text").mkdir()
        (d / "text" / "solution.nc").write_text("not a NetCDF file\n")
        with xr.open_dataset(d / "default" / "solution.nc") as ds:
            ds.load()
        (d / "noval").mkdir()
        ds.drop_vars("Val").to_netcdf(d / "noval" / "solution.nc")
        (d / "turned").mkdir()
        ds.assign(Val=ds.Val.transpose("ik", "iz", "iK", "iu")).to_netcdf(
            d / "turned" / "solution.nc")
        cases = [
            ("missing", [],
             "lsm: --start missing/solution.nc: cannot open: No such file or directory"),
            ("text", [], "lsm: --start text/solution.nc: cannot open: NetCDF: Unknown file format"),
            ("noval", [], "lsm: --start noval/solution.nc: no variable Val of doubles on "
                          "(iu, iK, iz, ik): not a solution file of lsm"),
            ("turned", [], "lsm: --start turned/solution.nc: no variable Val of doubles on "
                           "(iu, iK, iz, ik): not a solution file of lsm"),
        ]
        for start, args, message in cases:
            with self.subTest(start=start):
                r = lsm("solve", *args, "--start", start, *THREADS, "--out", "out", cwd=d)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr, message + "\n")
                self.assertEqual(r.stdout, "")
                self.assertFalse((d / "out").exists())

    def test_a_solution_file_that_cannot_be_written(self) -> None:
        d = self.fresh()
        (d / "out" / "solution.nc").mkdir(parents=True)
        (d / "out" / "solution.nc" / "keep").touch()
        r = lsm("solve", "--set", "max_outer=1", *THREADS, "--out", "out", cwd=d)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr.splitlines()[-1],
                         r"^lsm: cannot write file out/solution\.nc: .+$")
        self.assertFalse((d / "out" / "solution.nc.part").exists())
        self.assertFalse((d / "out" / "run.toml").exists())


if __name__ == "__main__":
    unittest.main()
