"""One point of a study: one single-threaded `lsm solve` of a resolved
calibration, and the row it gives (the report's moments, the accuracy
figures, the outer loop's iterations and convergence, the wall time).

The same task runs in a process of the local pool (in the study's own runs
folder) or on a Dask worker (in the worker's scratch folder; the finished
folder is copied into the study's runs folder when the worker sees it, and
sent back with the result otherwise). A finished folder gets its name, the
run key, only when it is complete (row.json written last, then the folder
renamed), so a folder named by a run key always holds a completed run.

The run key of a cold solve is the calibration's hash; a solve started from
an earlier run's solution (`lsm solve --start DIR`) has a key of both the
calibration's hash and the start's run key, so a warm run is never taken
for a cold one, nor one started elsewhere.

A run folder is reused only when its run.toml belongs to its calibration.toml
(the SHA-256 it records) and the run was made by the same lsm program as the
study would run now: the row records the SHA-256 of the program file the solve
ran (lsm_sha256), so a rebuilt lsm solves again.

A solve runs either as the program `lsm solve` in a process of its own
(solver "program") or in the worker's own process through the Python module
lsm (solver "module", lsm.solve_files): the same library writes the same
files, and the row is the same but for the program it names (the module's
extension and its SHA-256) and the wall time. The module's solve writes the
status lines and the caps' lines into lsm_stderr.txt as the program's
standard error would hold them, and no lsm_stdout.txt (the console, which
no row reads).
"""

import ctypes
import ctypes.util
import errno
import hashlib
import importlib
import json
import os
import select
import shutil
import signal
import sys
import subprocess
import threading
import time
import tomllib
import uuid
import zlib
from dataclasses import dataclass
from pathlib import Path

from labreport import moments as mm
from labreport.errors import InputError
from labreport.readers import read_series
from labreport.soundness import RunFileError, check_belongs

from . import columns as col
from .lsm import LsmError, binary_sha256, calibration_hash, find_lsm

ROW_FILE = "row.json"
STDOUT_FILE = "lsm_stdout.txt"
STDERR_FILE = "lsm_stderr.txt"
TOKEN_FILE = ".study-id"
# The file of a run that another solve can start from.
SOLUTION_FILE = "solution.nc"
# The start of a solve from the calibration's own starting values.
COLD = "cold"
# lsm's exit status for a run whose files are written but a loop of which
# stopped at its cap.
NOT_CONVERGED_STATUS = 4
# lsm's exit statuses of a failure that the same program gives again for the
# same calibration and start: a calibration refused (2), a solution that is
# not finite (3). A file error (1), a signal, a time limit or a lost worker
# may go another way next time.
DETERMINISTIC_STATUSES = (2, 3)
# Beside the run folders: the recorded deterministic failure of a run key.
FAILURE_SUFFIX = ".failure.json"


def run_key(calibration: str, start: str = "") -> str:
    """The name of a run folder: the calibration's hash for a cold solve, a
    hash of it and the start's run key for a warm one."""
    if start in ("", COLD):
        return calibration
    return hashlib.sha256(("%s\nstart %s\n" % (calibration, start)).encode()).hexdigest()[:16]


@dataclass
class Task:
    """What a worker needs to solve one point."""

    hash: str  # the run key
    text: str  # the resolved calibration (what `lsm resolve` printed)
    runs: str  # the study's runs folder, absolute
    lsm: str | None  # the lsm program given to the study; None: the worker finds its own
    time_limit: float | None  # seconds
    attempt: int = 1
    token: str = ""  # the study folder's token, to tell whether a worker shares it
    start: str = ""  # the run key of the run to start from; "" for a cold solve
    start_data: bytes | None = None  # that run's solution file (compressed), for a worker
    # that does not share the study folder
    solver: str = "program"  # "program": lsm solve in a process; "module": in this one
    # (quarters, samples): the moments of each of `samples` consecutive samples
    # of `quarters` quarters of the simulated months, made with the row (an
    # estimate's objective takes them); () for none.
    samples: tuple = ()


# The lsm processes this process runs, so that a pool process told to stop
# (SIGTERM) ends them before it ends.
_running: set = set()
_running_lock = threading.Lock()


# prctl(PR_SET_PDEATHSIG, ...): a signal the kernel sends a process when the
# thread that started it ends (Linux).
PR_SET_PDEATHSIG = 1
_prctl = None
if sys.platform.startswith("linux"):
    try:
        _prctl = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True).prctl
    except (OSError, AttributeError):
        _prctl = None


def _die_with_parent(signum: int, parent: int) -> None:
    """This process gets signum when its parent ends; if the parent has ended
    already, it ends now."""
    if _prctl is not None:
        _prctl(PR_SET_PDEATHSIG, signum, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(1)


def _kill_group(p: subprocess.Popen) -> None:
    """End lsm and anything it started (its own process group)."""
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _watch_study(study: int) -> None:
    """A thread of a pool process: when the study (process study) is gone,
    end the lsm runs and the process. A process forked by the pool's server
    is not the study's child: the study's end is seen through a pidfd where
    the system has them, else by asking every half second whether it is
    there."""
    try:
        fd = os.pidfd_open(study)
    except (AttributeError, OSError):
        fd = None
    if fd is not None:
        select.select([fd], [], [])
    else:
        while _alive(study):
            time.sleep(0.5)
    _terminate(signal.SIGTERM, None)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def pool_initializer(study: int | None = None):
    """A process of the local pool of the study whose process is study:
    Ctrl-C is the study's to handle; SIGTERM ends the lsm it runs, then the
    process; so does the end of the study, however it ends (SIGKILL too).
    The moments' filter is imported beside the first solve, once it runs
    (preload_report), not now: its import would hold the interpreter's lock
    against the first point's own start."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _terminate)
    if study is None:
        study = os.getppid()
    if study != 1:
        threading.Thread(target=_watch_study, args=(study,), daemon=True,
                         name="study-watch").start()


def preloaded_modules(solver: str) -> list[str]:
    """What the server of the local pool imports before it forks a worker:
    this module (with the report's readers) and, for solves through the
    module, lsm: what the first solve needs. The moments' filter is each
    worker's to import beside its first solve (a third of a second before
    the first fork would keep every worker waiting)."""
    return [__name__] + (["lsm"] if solver == "module" else [])


def ready() -> int:
    """A task that does nothing: the local engine starts its fork server and
    first process with it before the first point is ready."""
    return os.getpid()


def _terminate(signum, frame):
    with _running_lock:
        for p in list(_running):
            _kill_group(p)
    os._exit(128 + signum)


SOLVERS = ("module", "program")


def module_available() -> bool:
    """Whether the Python module lsm (its package and built extension)
    imports in this process."""
    try:
        importlib.import_module("lsm")
        return True
    except ImportError:
        return False


def module_identity() -> dict:
    """The module's extension file and its SHA-256, as a row's lsm_path and
    lsm_sha256; {} when the module does not import."""
    try:
        path, digest = importlib.import_module("lsm").identity()
    except ImportError:
        return {}
    return {"lsm_path": path, "lsm_sha256": digest}


def solver_identity(solver: str, lsm: str | Path | None) -> dict:
    """What a row names as its program under solver: the module's extension
    or the lsm program."""
    return module_identity() if solver == "module" else lsm_identity(lsm)


def solver_sha256(solver: str, lsm: str | Path) -> str:
    """The SHA-256 of what solves under solver ("" when it cannot be read):
    a completed run is reused only when the same made it."""
    if solver == "module":
        return module_identity().get("lsm_sha256", "")
    return lsm_sha256(Path(lsm))


def lsm_identity(lsm: str | Path | None) -> dict:
    """The lsm program a solve runs (the path given, else found as a task
    finds it): its absolute path and the SHA-256 of its file, as a row's
    lsm_path and lsm_sha256; {} when there is none."""
    try:
        path = find_lsm(str(lsm) if lsm else None)
        return {"lsm_path": str(path), "lsm_sha256": binary_sha256(path)}
    except (LsmError, OSError):
        return {}


def current_sha256(lsm: str | Path | None) -> str | None:
    """The SHA-256 of the lsm program the study runs; None when there is none."""
    return lsm_identity(lsm).get("lsm_sha256")


def program_sha256(folder: Path) -> str | None:
    """The SHA-256 of the lsm program that made the run in folder (its row's
    lsm_sha256), None without it."""
    row = read_row(folder)
    values = row.get("values") if isinstance(row, dict) else None
    value = values.get("lsm_sha256") if isinstance(values, dict) else None
    return value if isinstance(value, str) else None


def is_complete(folder: Path, hash: str, binary: str | None) -> bool:
    """A folder holds a completed run of this run key, whose run.toml belongs
    to its calibration.toml, made by the lsm program of SHA-256 `binary`
    (None: no program to compare with, so no run is reused)."""
    try:
        text = (folder / "calibration.toml").read_text()
    except (OSError, UnicodeDecodeError):
        return False
    row = read_row(folder)
    if not isinstance(row, dict):
        return False
    try:
        check_belongs(folder)
    except RunFileError:
        return False
    if binary is None or program_sha256(folder) != binary:
        return False
    return run_key(calibration_hash(text), str(row.get("start", ""))) == hash


def read_row(folder: Path) -> dict | None:
    try:
        return json.loads((folder / ROW_FILE).read_text())
    except (OSError, ValueError):
        return None


def _status_line(s: str) -> bool:
    """lsm's per-iteration status lines and its closing summary."""
    return s.startswith(("lsm: outer iteration", "lsm: converged after", "lsm: not converged"))


def _stderr_lines(folder: Path) -> list[str]:
    try:
        text = (folder / STDERR_FILE).read_text(errors="replace")
    except OSError:
        return []
    return [s.strip() for s in text.splitlines() if s.strip()]


# The moments' filter: statsmodels takes a third of a second to import.
REPORT_FILTER = "statsmodels.tsa.filters.hp_filter"
_report_loading: threading.Thread | None = None
_report_lock = threading.Lock()


def _import_filter() -> None:
    try:
        importlib.import_module(REPORT_FILTER)
    except ImportError:
        pass  # the moments say so when they need it


def preload_report() -> None:
    """Import the moments' filter (the report's readers are imported with
    this module) in a thread of its own, once per process, while the first
    solve runs rather than before or after it; a module imported already
    (by the pool's server) costs nothing."""
    global _report_loading  # noqa: PLW0603 - once per process
    if REPORT_FILTER in sys.modules:
        return
    with _report_lock:
        if _report_loading is None:
            _report_loading = threading.Thread(target=_import_filter, daemon=True,
                                               name="study-preload")
            _report_loading.start()


def _load_report() -> None:
    """The moments' filter, imported (waits for preload_report's thread)."""
    preload_report()
    if _report_loading is not None:
        _report_loading.join()


def lsm_sha256(path: Path) -> str:
    """The SHA-256 of the program file, "" when it cannot be read."""
    try:
        return binary_sha256(Path(path).resolve())
    except OSError:
        return ""


def failure_file(runs: Path, key: str) -> Path:
    return runs / (key + FAILURE_SUFFIX)


def record_failure(runs: Path, key: str, record: dict) -> None:
    """Keep a deterministic failure of a run key, for a rerun to reuse."""
    target = failure_file(runs, key)
    temporary = runs / (".%s.incoming-%s" % (target.name, uuid.uuid4().hex[:12]))
    try:
        temporary.write_text(json.dumps(record))
        os.replace(temporary, target)
    except OSError:
        temporary.unlink(missing_ok=True)


def recorded_failure(runs: Path, key: str, sha256: str) -> dict | None:
    """The recorded failure of a run key by the program of this SHA-256."""
    try:
        record = json.loads(failure_file(runs, key).read_text())
    except (OSError, ValueError):
        return None
    if not isinstance(record, dict) or not sha256 or record.get("lsm_sha256") != sha256 \
            or record.get("exit_status") not in DETERMINISTIC_STATUSES:
        return None
    return record


def _solve(folder: Path, task: Task, start_from: Path | None = None, cancelled=None) \
        -> tuple[str, str, float, int | None, str]:
    """Run lsm into folder, from the solution in the folder start_from if given:
    (status, message, wall seconds, lsm's exit status or None, the SHA-256 of
    the lsm run). lsm runs in a process group of its own, which is killed on
    the time limit, when cancelled() says so, and when this process ends (the
    parent-death signal). Under solver "module" the solve runs in this process
    instead (_solve_in_process)."""
    if task.solver == "module":
        return _solve_in_process(folder, task, start_from, cancelled)
    try:
        lsm = find_lsm(task.lsm)
    except Exception as e:  # noqa: BLE001 - any reason is the point's message
        return col.FAILED, str(e), 0.0, None, ""
    digest = lsm_sha256(lsm)
    folder.mkdir(parents=True, exist_ok=True)
    given = folder.parent / (".%s.toml" % folder.name)
    given.write_text(task.text)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    cmd = [str(lsm), "solve", str(given), "--out", str(folder), "--threads", "1"]
    if start_from is not None:
        cmd += ["--start", str(start_from)]
    start = time.monotonic()
    try:
        with open(folder / STDOUT_FILE, "wb") as out, open(folder / STDERR_FILE, "wb") as err:
            parent = os.getpid()
            p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                 process_group=0,
                                 preexec_fn=lambda: _die_with_parent(signal.SIGKILL, parent))
            with _running_lock:
                _running.add(p)
            try:
                _load_report()
                deadline = start + task.time_limit if task.time_limit else None
                while True:
                    wait = 0.5 if deadline is None else min(0.5, deadline - time.monotonic())
                    try:
                        rc = p.wait(timeout=max(wait, 0.0))
                        break
                    except subprocess.TimeoutExpired:
                        pass
                    if deadline is not None and time.monotonic() >= deadline:
                        _kill_group(p)
                        p.wait()
                        return (col.TIMEOUT, "no result within the time limit of %g s"
                                % task.time_limit, time.monotonic() - start, None, digest)
                    if cancelled is not None and cancelled():
                        _kill_group(p)
                        p.wait()
                        return (col.LOST, "the task was cancelled", time.monotonic() - start,
                                None, digest)
            except BaseException:
                _kill_group(p)
                p.wait()
                raise
            finally:
                with _running_lock:
                    _running.discard(p)
    finally:
        given.unlink(missing_ok=True)
    wall = time.monotonic() - start
    if rc == 0:
        return col.OK, "", wall, rc, digest
    if rc == NOT_CONVERGED_STATUS:
        return col.NOT_CONVERGED, "", wall, rc, digest
    lines = [s for s in _stderr_lines(folder) if not _status_line(s)]
    last = lines[-1].removeprefix("lsm: ") if lines else "no message"
    if rc < 0:
        return col.FAILED, "lsm was ended by signal %d (%s)" % (-rc, last), wall, None, digest
    return col.FAILED, "lsm exit status %d: %s" % (rc, last), wall, rc, digest


def _solve_in_process(folder: Path, task: Task, start_from: Path | None = None,
                      cancelled=None) -> tuple[str, str, float, int | None, str]:
    """_solve through the module lsm in this process: the same outcomes, with
    the exit status and the message lsm solve would give; the time limit and
    cancelled() end the solve before its next sweep."""
    try:
        lsmmod = importlib.import_module("lsm")
    except ImportError as e:
        return col.FAILED, "the Python module lsm does not import: %s" % e, 0.0, None, ""
    digest = lsmmod.identity()[1]
    folder.mkdir(parents=True, exist_ok=True)
    given = folder.parent / (".%s.toml" % folder.name)
    given.write_text(task.text)
    start = time.monotonic()
    try:
        try:
            cal = lsmmod.calibration(file=given)
        except lsmmod.CalibrationError as e:
            return (col.FAILED, "lsm exit status 2: %s" % e, time.monotonic() - start, 2,
                    digest)
    finally:
        given.unlink(missing_ok=True)
    preload_report()
    deadline = start + task.time_limit if task.time_limit else None

    def stop() -> bool:
        return (deadline is not None and time.monotonic() >= deadline) or \
            (cancelled is not None and bool(cancelled()))
    lines: list[str] = []
    end = lsmmod.solve_files(cal, folder, threads=1, start=start_from, progress=lines.append,
                             cancelled=stop)
    wall = time.monotonic() - start
    (folder / STDERR_FILE).write_text("".join(s + "\n" for s in lines) + end["caps"])
    status = end["status"]
    if status == "cancelled":
        if deadline is not None and time.monotonic() >= deadline:
            return (col.TIMEOUT, "no result within the time limit of %g s" % task.time_limit,
                    wall, None, digest)
        return col.LOST, "the task was cancelled", wall, None, digest
    # The exit status and the last line lsm solve would end with.
    if status == "not_finite":
        rc, last = 3, end["message"]
    elif status == "start_error":
        rc, last = 2, "--start " + end["message"]
    elif status != "ok":
        rc, last = 1, end["message"]
    elif end["overflowed"]:
        more = end["overflowed"][1:]
        rc, last = 5, ("%s holds asterisks in place of a number too wide for its fixed-width "
                       "field%s; the calibration's figures do not fit the files"
                       % (end["overflowed"][0],
                          " (and in %d more files)" % len(more) if more else ""))
    else:
        rc, last = (0 if end["converged"] else NOT_CONVERGED_STATUS), ""
    if rc == 0:
        return col.OK, "", wall, rc, digest
    if rc == NOT_CONVERGED_STATUS:
        return col.NOT_CONVERGED, "", wall, rc, digest
    with open(folder / STDERR_FILE, "a") as f:
        f.write("lsm: %s\n" % last)
    return col.FAILED, "lsm exit status %d: %s" % (rc, last), wall, rc, digest


# What lsm's standard error says of a run that did not converge: the loops
# that stopped at their cap or where their damped prices stalled, and how near
# the path of the matching elasticity came.
CAP_NOTE_MARKS = ("stopped at its cap", "stopped at their cap",
                  "stopped where its damped prices stalled", "converged down to")


def cap_notes(lines: list[str]) -> list[str]:
    """The lines of lsm's standard error that say why a run did not converge, without
    the program's name."""
    return [s.removeprefix("lsm: ") for s in lines
            if not _status_line(s) and any(m in s for m in CAP_NOTE_MARKS)]


def summarize(folder: Path, samples: tuple = ()) -> tuple[dict, list[str], list | None]:
    """The columns of a completed run folder, what to say about it (caps
    hit, moments that could not be computed) and, for samples = (quarters,
    count), the moments of each sample (sample_values; None when they cannot
    be computed: the estimate says why when it reads them itself)."""
    per_sample = None
    values: dict = {}
    notes = cap_notes(_stderr_lines(folder))
    with open(folder / "run.toml", "rb") as f:
        run = tomllib.load(f)
    values["outer_iterations"] = run["outer"]["iterations"]
    values["converged"] = all(run[loop]["converged"] for loop in ("outer", "tightness",
                                                                  "household"))
    values["errQ"] = float(run["errQ"])
    # git describe of the lsm build that made the run.
    values["lsm_revision"] = run.get("revision")
    if run.get("converged") is False:
        capped = run.get("capped") or []
        notes.insert(0, "not converged: %s stopped at %s cap (errQ %s)"
                     % (", ".join(capped) or "a loop", "its" if len(capped) == 1 else "their",
                        col.text(values["errQ"])))
    with open(folder / "accuracy.toml", "rb") as f:
        accuracy = tomllib.load(f)
    for (section, key), name in zip(col.ACCURACY_FIELDS, col.ACCURACY_COLUMNS):
        v = accuracy.get(section, {}).get(key)
        values[name] = float(v) if isinstance(v, (int, float)) else None
    _load_report()
    try:
        series = run_series(folder)
        m = mm.business_cycle_moments(series)
        values.update({k: float(v) for k, v in col.moment_values(m).items()})
        notes += m.warnings
    except InputError as e:
        notes.append("no moments: %s" % e)
        return values, notes, None
    if samples:
        try:
            per_sample = sample_values(series, *samples)
        except (InputError, ValueError):
            pass
    return values, notes, per_sample


def run_series(folder: Path) -> dict:
    """The simulated series of a run lsm wrote, as the report reads them (the
    series files alone: the run's other files are the report's to check)."""
    with open(folder / "calibration.toml", "rb") as f:
        cal = tomllib.load(f)
    months = int(cal["periods"]) - int(cal["burn_in"])
    return read_series(folder, months, " (periods and burn_in of calibration.toml)")


def sample_values(series: dict, quarters: int, samples: int) -> list[dict]:
    """The moment columns (columns.moment_values) of each of `samples`
    consecutive samples of `quarters` quarters of a run's series."""
    return [{k: float(v) for k, v in col.moment_values(m).items()}
            for m in mm.sample_moments(series, quarters, samples)]


def _finish(folder: Path, task: Task, status: str, message: str, wall: float,
            exit_status: int | None = None, digest: str = "",
            program: dict | None = None) -> dict:
    """The result of a finished solve in folder; for a completed one the row
    is made and written into the folder. program: the lsm_identity of the
    program the solve ran."""
    result = {"hash": task.hash, "status": status, "message": message, "wall_seconds": wall,
              "attempt": task.attempt, "values": {}, "start": task.start or COLD,
              "exit_status": exit_status, "lsm_sha256": digest}
    if status not in col.COMPLETED:
        return result
    try:
        written = (folder / "calibration.toml").read_text()
    except OSError as e:
        written = ""
        result["message"] = "no calibration.toml: %s" % e.strerror
    if written and run_key(calibration_hash(written), task.start) != task.hash:
        result["status"] = col.FAILED
        result["message"] = "calibration.toml differs from the resolved calibration"
        return result
    try:
        values, notes, per_sample = summarize(folder, task.samples)
    except (OSError, KeyError, ValueError, tomllib.TOMLDecodeError) as e:
        result["status"] = col.FAILED
        result["message"] = "cannot read the run's files: %s" % e
        return result
    values["wall_seconds"] = wall
    values.update(program or {})
    result["values"] = values
    if per_sample is not None:
        result["samples"] = per_sample
    result["message"] = "; ".join(notes)
    if status == col.NOT_CONVERGED and not result["message"].startswith("not converged"):
        result["message"] = "; ".join(["not converged"] + notes)
    row = {"status": status, "message": result["message"], "attempts": task.attempt,
           "start": task.start or COLD, "values": values}
    (folder / ROW_FILE).write_text(json.dumps(row, allow_nan=True))
    return result


def deliver(src: Path, runs: Path, hash: str, status: str) -> None:
    """Give a finished folder (inside runs) its name: the run key for a
    completed run (unless another copy was delivered first), KEY.failed
    otherwise."""
    failed = runs / ("%s.failed" % hash)
    if status not in col.COMPLETED:
        shutil.rmtree(failed, ignore_errors=True)
        try:
            os.rename(src, failed)
        except OSError:
            shutil.rmtree(src, ignore_errors=True)
        return
    target = runs / hash
    if target.exists() and not is_complete(target, hash, program_sha256(src)):
        shutil.rmtree(target)
    try:
        os.rename(src, target)
    except OSError:
        # Another copy took the name in between: one completed run is enough.
        shutil.rmtree(src, ignore_errors=True)
    # An earlier attempt's failure is no longer the point's last word.
    shutil.rmtree(failed, ignore_errors=True)
    failure_file(runs, hash).unlink(missing_ok=True)


def partial_name(hash: str) -> str:
    return ".%s.partial-%s" % (hash, uuid.uuid4().hex[:12])


def run_local(task: Task) -> dict:
    """Solve in the study's runs folder (the local engine)."""
    runs = Path(task.runs)
    folder = runs / partial_name(task.hash)
    # Before the solve: a later build is not this run's.
    program = solver_identity(task.solver, task.lsm)
    result = _finish(folder, task, *_solve(folder, task, runs / task.start if task.start
                                           else None), program=program)
    deliver(folder, runs, task.hash, result["status"])
    return result


def pack(folder: Path) -> dict:
    return {p.name: zlib.compress(p.read_bytes(), 6) for p in sorted(folder.iterdir())
            if p.is_file()}


def unpack(files: dict, folder: Path) -> None:
    folder.mkdir(parents=True)
    for name, data in files.items():
        if "/" in name or name in ("", ".", ".."):
            raise ValueError("bad file name %r from a worker" % name)
        (folder / name).write_bytes(zlib.decompress(data))


def move_folder(src: Path, dst: Path) -> None:
    """The folder src as dst: renamed where both are on one file system (the
    worker's scratch folder and the study's on one disk: nothing copied),
    else copied (src stays, for its owner to remove)."""
    try:
        os.rename(src, dst)
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
        shutil.copytree(src, dst)


def shares_folder(task: Task) -> bool:
    """The worker sees the study's own folder (a shared file system)."""
    try:
        return (Path(task.runs).parent / TOKEN_FILE).read_text().strip() == task.token
    except OSError:
        return False


def run_on_worker(task: Task) -> dict:
    """Solve in a Dask worker's scratch folder; the finished folder goes into
    the study's runs folder when the worker shares it, and back with the
    result otherwise."""
    # Late: run only on a Dask worker, where distributed is loaded already.
    from distributed import get_worker

    worker = get_worker()
    scratch = Path(worker.local_directory) / "lsm-study"
    cancelled = _cancel_check(worker)
    folder = scratch / ("%s-%s" % (task.hash, uuid.uuid4().hex[:12]))
    start = None
    try:
        if task.start:
            if shares_folder(task):
                start = Path(task.runs) / task.start
            else:
                start = scratch / ("start-%s-%s" % (task.start, uuid.uuid4().hex[:12]))
                unpack({SOLUTION_FILE: task.start_data} if task.start_data else {}, start)
        program = solver_identity(task.solver, task.lsm)
        result = _finish(folder, task, *_solve(folder, task, start, cancelled), program=program)
        result["worker"] = worker.address
        if shares_folder(task):
            runs = Path(task.runs)
            copy = runs / partial_name(task.hash)
            move_folder(folder, copy)
            deliver(copy, runs, task.hash, result["status"])
            result["files"] = None
        elif result["status"] in col.COMPLETED:
            result["files"] = pack(folder)
        else:
            result["files"] = None
        return result
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if start is not None and not start.is_relative_to(Path(task.runs)):
            shutil.rmtree(start, ignore_errors=True)


def _cancel_check(worker):
    """A test of whether the scheduler has given up the task this thread runs
    (cancelled by the study, or the worker closing)."""
    try:
        # Late: as get_worker above (only a Dask worker runs this).
        from distributed.worker import thread_state

        key = thread_state.key
    except (ImportError, AttributeError):
        return None
    tasks = getattr(getattr(worker, "state", None), "tasks", None)
    if tasks is None:
        tasks = getattr(worker, "tasks", None)
    if tasks is None:
        return None

    def cancelled() -> bool:
        if str(getattr(worker, "status", "")).rsplit(".", 1)[-1] in ("closing", "closed",
                                                                     "closing_gracefully"):
            return True
        ts = tasks.get(key)
        return ts is None or ts.state in ("cancelled", "released", "forgotten")
    return cancelled


def row_columns(result: dict) -> dict:
    """A result's values as the row's columns (missing ones None)."""
    values = result.get("values") or {}
    return {name: values.get(name)
            for name in col.RUN_COLUMNS + col.MOMENT_COLUMNS + col.ACCURACY_COLUMNS}


def probe(explicit: str | None = None) -> str:
    """What a Dask worker would run: its lsm (found as a task finds it), or
    why there is none."""
    try:
        return str(find_lsm(explicit))
    except Exception as e:  # noqa: BLE001 - reported by the study
        return "no lsm: %s" % e
