"""Solves in the calling process and their solutions."""

from __future__ import annotations

import io
import sys
import tempfile
import tomllib
import warnings
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _core
from ._calibration import Calibration, calibration
from ._progress import status_target

if TYPE_CHECKING:
    import pandas as pd
    import xarray as xr


def _pd():
    """pandas, imported on first use (a tool that only solves into folders,
    such as the study's workers, never pays for it)."""
    import pandas
    return pandas


def _xr():
    import xarray
    return xarray


# The simulated series of a solution, by their model names.
SERIES = ["Kdata", "Udata", "tetadata", "Qdata", "Idata", "ddata", "wagedata", "vdata",
          "iratedata", "Cdata", "Ldata", "Ydata", "proddata"]


class NotFinite(ArithmeticError):
    """A solve whose values stopped being finite numbers: ``block`` (the loop
    that gave them), ``array``, ``state`` (where) and ``iteration`` (the outer
    iteration)."""

    def __init__(self, message: str, block: str, array: str, state: str, iteration: int):
        super().__init__(message)
        self.block, self.array, self.state, self.iteration = block, array, state, iteration


class ConvergenceWarning(UserWarning):
    """A solve in which a loop stopped at its cap: the solution holds the last
    iterate (``Solution.converged`` is False, ``Solution.run`` says which
    loops)."""


class ThreadWarning(RuntimeWarning):
    """A solve that could start fewer threads than it asked for (a limit on
    the processes or the address space of this process): it goes on with
    those it has, to the same results."""


def _thread_notice(line: str) -> None:
    """A notice of the solve's team, as a ThreadWarning (the frames: this
    function, solve or solve_files, their caller)."""
    warnings.warn(line.rstrip("\n").removeprefix("lsm: "), ThreadWarning, stacklevel=3)


class StartError(ValueError):
    """A start that cannot be used: no solution file, or one of grids too
    small to interpolate from."""


def _read_toml(data: bytes | None) -> dict[str, Any] | None:
    return None if data is None else tomllib.loads(data.decode())


class Solution:
    """A solved calibration.

    ``calibration`` (a Calibration), ``converged`` (no loop stopped at its
    cap), ``run`` (run.toml: iterations, caps, timings; None for a folder of
    solver_a or solver_b), ``accuracy`` (accuracy.toml; None likewise),
    ``dataset`` (an xarray.Dataset of every array under its model name, the
    grids as coordinates, units and meanings as attributes) and ``files``
    (the bytes of every file of the run's folder, by name)."""

    def __init__(self, cal: Calibration, files: Mapping[str, bytes], dataset: xr.Dataset):
        self.calibration = cal
        self.files: dict[str, bytes] = dict(files)
        self.dataset = dataset
        self.run = _read_toml(self.files.get("run.toml"))
        self.accuracy = _read_toml(self.files.get("accuracy.toml"))

    @property
    def converged(self) -> bool:
        """Whether every loop converged (a folder of solver_a or solver_b
        does not say: True)."""
        return True if self.run is None else bool(self.run["converged"])

    def __repr__(self) -> str:
        it = self.run["outer"]["iterations"] if self.run else "?"
        return ("<lsm.Solution wage=%s nk=%d nu=%d nz=%d converged=%s outer iterations %s>"
                % (self.calibration.wage, self.calibration["nk"], self.calibration["nu"],
                   self.calibration["nz"], self.converged, it))

    def series(self) -> pd.DataFrame:
        """The simulated series of the written months (burn_in + 1 ..
        periods) at full precision: one column per series, one row per
        month."""
        burn_in = self.calibration["burn_in"]
        ds = self.dataset.isel(month=slice(burn_in, None))
        frame = _pd().DataFrame({name: ds[name].values for name in ["Zdata", *SERIES]
                              if name in ds}, index=_pd().Index(ds["month"].values, name="month"))
        return frame

    def simulate(self, periods: int | None = None, burn_in: int | None = None,
                 seed: tuple[int, int] | list[int] | None = None) -> pd.DataFrame:
        """The economy simulated under this solution's policies along a
        productivity path of ``periods`` months drawn with ``seed`` (the two
        words of the generator), the first ``burn_in`` months left out: one
        column per series (the model's names: Kdata, Udata, ...; Zdata and
        iZdata the productivity path), one row per month. Left out, each is
        the calibration's own; with all three the calibration's, the series
        of the solve itself."""
        changes = {k: v for k, v in (("periods", periods), ("burn_in", burn_in),
                                     ("seed", None if seed is None else list(seed)))
                   if v is not None}
        cal = self.calibration.replace(**changes) if changes else self.calibration
        if "solution.nc" not in self.files:
            if changes:
                raise ValueError("a folder without solution.nc holds only its own simulation")
            return self.series()
        with tempfile.TemporaryDirectory(prefix="lsm-simulate-") as d:
            path = Path(d) / "solution.nc"
            path.write_bytes(self.files["solution.nc"])
            paths = _core.simulate(cal._value, str(path))
        months = np.arange(1, cal["periods"] + 1)
        frame = _pd().DataFrame({name: paths[name] for name in ["Zdata", "iZdata", *SERIES]},
                             index=_pd().Index(months, name="month"))
        return frame.iloc[cal["burn_in"]:]

    def written_series(self) -> dict[str, np.ndarray]:
        """The series files' values (six decimals), keyed as the report's
        moments read them (u, v, theta, prod, y, c, i, w, k)."""
        from labreport.outputfiles import SERIES_FILES
        return {key: np.loadtxt(io.BytesIO(self.files[name])) for key, name in SERIES_FILES.items()}

    def moments(self) -> pd.DataFrame:
        """The report's business-cycle table: quarterly averages of the
        written months, logs, HP filter (1e5); per variable its standard
        deviation, that relative to labour productivity, its first-order
        autocorrelation and its correlations with u, v, v/u and p, beside
        Shimer's (2005) US figures where he gives them."""
        from labreport import moments as mm
        m = mm.business_cycle_moments(self.written_series())
        for w in m.warnings:
            warnings.warn(w, stacklevel=2)
        rows = []
        for key, short, long in mm.VARIABLES:
            row = {"variable": short, "meaning": long, "sd": m.sd[key], "rel_sd": m.rel_sd[key],
                   "ac1": m.ac1[key]}
            for b in mm.CORR_VARIABLES:
                row["corr_" + mm.SHORT[b]] = m.corr.get((key, b), np.nan)
            row["shimer_sd"] = mm.PUBLISHED_SD.get(key, np.nan)
            rel = mm.published_rel_sd(key)
            row["shimer_rel_sd"] = np.nan if rel is None else rel
            rows.append(row)
        return _pd().DataFrame(rows).set_index("variable")

    def impulse_responses(self, paths: int = 1000, months: int = 120,
                          seed: int = 20050301) -> pd.DataFrame:
        """The report's impulse responses to a one-state rise of productivity
        from the steady state: per variable (z, k, u, theta, v, y, prod, c,
        w, i) the percent difference of the average shocked path from the
        average baseline path, one row per month (0 .. months)."""
        from labreport import simulate as sm
        from labreport.readers import load_run
        with tempfile.TemporaryDirectory(prefix="lsm-responses-") as d:
            ir = sm.ImpulseResponse(load_run(self.save(d)), paths, months, seed)
        return _pd().DataFrame({k: ir.pct(k) for k in sm.SIM_VARIABLES},
                            index=_pd().Index(ir.month, name="month"))

    def save(self, folder: str | Path) -> Path:
        """Writes the run's files into folder (created if missing): the files
        `lsm solve` writes, byte for byte (solution.nc among them). Returns
        the folder."""
        out = Path(folder)
        out.mkdir(parents=True, exist_ok=True)
        for name, data in self.files.items():
            path = out / name
            temp = out / (".%s.saving" % name)
            with temp.open("wb") as f:
                f.write(data)
            temp.replace(path)
        return out


def _folder_files(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())
            if p.is_file() and not p.name.startswith(".")}


def _solver_dataset(folder: Path) -> tuple[Calibration, xr.Dataset]:
    """The calibration and arrays of a folder of solver_a or solver_b (or an
    lsm folder without solution.nc), read from its text files."""
    from labreport.readers import load_run
    run = load_run(folder)
    cal = calibration(file=folder / "calibration.toml") if run.program == "lsm" \
        else calibration(run.wage)
    months = np.arange(cal["burn_in"] + 1, cal["periods"] + 1)
    coords = {"ik": ("ik", run.kgrid), "iK": ("iK", run.kgrid), "iu": ("iu", run.urategrid),
              "iz": ("iz", run.zgrid), "izp": ("izp", run.zgrid), "month": ("month", months)}
    node = ("iu", "iK", "iz", "ik")
    state = ("iu", "iK", "iz")
    data = {"kgrid": ("ik", run.kgrid), "urategrid": ("iu", run.urategrid),
            "zgrid": ("iz", run.zgrid), "trZ": (("izp", "iz"), run.trZ.T)}
    for name in ("Val", "Kdec", "Cdec"):
        data[name] = (node, getattr(run, name).transpose(3, 2, 1, 0))
    for name, values in run.states.items():
        data[name] = (state, values.transpose(2, 1, 0))
    from labreport.outputfiles import SERIES_FILES
    for key, file in SERIES_FILES.items():
        data[file.removesuffix(".txt")] = ("month", run.series[key])
    ds = _xr().Dataset(data, coords=coords)
    ds.attrs["program"] = run.program
    ds.attrs["calibration"] = cal.toml
    ds.attrs["precision"] = "six decimals (read from the text files)"
    return cal, ds


def open(folder: str | Path) -> Solution:  # noqa: A001 - lsm.open, as xarray.open_dataset
    """Reads a run folder back into a Solution: an `lsm solve` folder (or one
    that Solution.save wrote) from its solution.nc at full precision, or a
    folder of solver_a or solver_b (or of lsm without solution.nc) from its
    text files, at their six decimals."""
    root = Path(folder)
    if not root.is_dir():
        raise FileNotFoundError("%s: no such folder" % root)
    nc = root / "solution.nc"
    if nc.is_file():
        cal = calibration(file=root / "calibration.toml")
        _core.quiet_hdf5()
        ds = _xr().load_dataset(nc)
        return Solution(cal, _folder_files(root), ds)
    cal, ds = _solver_dataset(root)
    return Solution(cal, _folder_files(root), ds)


def _raise_end(end: dict[str, Any]) -> None:
    status = end["status"]
    if status == "ok":
        return
    if status == "not_finite":
        raise NotFinite(end["message"], end["block"], end["array"], end["state"],
                        end["iteration"])
    if status == "start_error":
        raise StartError("start " + end["message"])
    if status == "file_error":
        raise OSError(end["message"])
    if status == "cancelled":
        raise KeyboardInterrupt(end["message"])
    raise RuntimeError(end["message"])


def _start_folder(start: Solution | str | Path | None, scratch: Path) -> str:
    if start is None:
        return ""
    if isinstance(start, Solution):
        if "solution.nc" not in start.files:
            raise StartError("start: the solution has no solution.nc (a solver_a or solver_b "
                             "folder's) to start from")
        (scratch / "solution.nc").write_bytes(start.files["solution.nc"])
        return str(scratch)
    return str(start)


def _checked(cal: Calibration | None, threads: int | None) -> Calibration:
    cal = calibration() if cal is None else cal
    if not isinstance(cal, Calibration):
        raise TypeError("solve: a Calibration (lsm.calibration(...)), not %s"
                        % type(cal).__name__)
    if threads is not None and not 1 <= int(threads) <= 4096:
        raise ValueError("solve: threads must be 1 to 4096")
    if not _core.kernel_choice_valid():
        raise ValueError("SOLVERS_KERNEL must be portable or wide and SOLVERS_SCHEDULER team or "
                         "openmp")
    return cal


def solve_files(cal: Calibration, out: str | Path, threads: int | None = None,
                start: str | Path | None = None,
                progress: Callable[[str], Any] | str | None = None,
                cancelled: Callable[[], bool] | None = None) -> dict[str, Any]:
    """Solves cal into the folder out (created if missing), writing the files
    of `lsm solve --out`, and says how it ended without reading them back
    (the lean form for tools that solve many points).

    Returns a dict: status ("ok"; "not_finite", "file_error", "start_error"
    and "cancelled" do not raise here), message, converged, capped (the loops
    stopped at their cap), caps (the lines lsm writes on standard error for
    them), iterations and errQ of the outer loop; for "not_finite" also
    block, array, state and iteration. cancelled, if given, is asked every
    0.1 s and ends the solve (status "cancelled") once it says True. A
    KeyboardInterrupt, or an exception of progress or cancelled, ends the
    solve and is raised. Fewer threads than asked for: a ThreadWarning."""
    cal = _checked(cal, threads)
    folder = Path(out)
    folder.mkdir(parents=True, exist_ok=True)
    with status_target(progress) as on_status:
        return _core.solve(cal._value, str(folder), int(threads or 0),
                           "" if start is None else str(start), on_status, None, cancelled,
                           _thread_notice)


def identity() -> tuple[str, str]:
    """The module's extension file and its SHA-256: the program that
    run.toml names for a solve made through the module."""
    return _core.identity()


def solve(cal: Calibration | None = None, threads: int | None = None,
          start: Solution | str | Path | None = None,
          progress: Callable[[str], Any] | str | None = None,
          console: Callable[[str], Any] | str | None = None,
          out: str | Path | None = None) -> Solution:
    """Solves a calibration (default: the built-in rigid-wage one) in this
    process and returns its Solution.

    threads: the solve's threads (None: every processor the process may use).
    start: a Solution or a folder with solution.nc whose arrays start every
    loop (a warm start; any calibration; of other grid sizes, interpolated
    onto these grids: a coarse start).
    progress: the status lines (one per outer iteration, then the end): a
    function called with each line, "bar" for a progress bar (tqdm; in a
    notebook its widget), "print" to print them to standard output; None:
    nothing. console: the solver's console lines, likewise (a function or
    "print"). out: a folder to write the run's files into, as `lsm solve
    --out` does (None: a temporary one, removed; Solution.save writes them).

    The GIL is released while the model computes: Python threads solve
    calibrations at the same time. Ctrl-C (KeyboardInterrupt) ends the solve
    within a sweep, the process usable. Raises NotFinite for a solution that
    is not finite, StartError for an unusable start, OSError for a file that
    cannot be written; a loop stopped at its cap gives a Solution whose
    converged is False, with a ConvergenceWarning. Where fewer threads could
    be started than asked for, the solve goes on with those it has (the same
    results) and says so with a ThreadWarning; nothing is written on
    standard error."""
    cal = _checked(cal, threads)
    on_console = (lambda s: sys.stdout.write(s)) if console == "print" else console
    with tempfile.TemporaryDirectory(prefix="lsm-solve-") as scratch, \
            status_target(progress) as on_status:
        folder = Path(scratch) / "run" if out is None else Path(out)
        folder.mkdir(parents=True, exist_ok=True)
        start_dir = _start_folder(start, Path(scratch))
        end = _core.solve(cal._value, str(folder), int(threads or 0), start_dir, on_status,
                          on_console, None, _thread_notice)
        _raise_end(end)
        files = _folder_files(folder)
        ds = _xr().load_dataset(folder / "solution.nc")  # quiet: solve() made it so
    solution = Solution(cal, files, ds)
    if not solution.converged:
        warnings.warn("the solve stopped at a cap (%s): the solution holds the last iterate"
                      % ", ".join(end["capped"]), ConvergenceWarning, stacklevel=2)
    if end["overflowed"]:
        warnings.warn("%s holds asterisks in place of a number too wide for its fixed-width "
                      "field" % end["overflowed"][0], stacklevel=2)
    return solution
