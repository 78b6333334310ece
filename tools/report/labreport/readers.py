"""Reading one Output folder into arrays, with strict checks.

Every file a report needs is read completely and checked: it must exist, be
no larger than its lines can take, end with a complete line, hold the
expected number of lines, and every value must be a finite decimal number.
Values the programs write for numbers they cannot show (a field of asterisks
when too wide, "NaN", "Inf", "-Inf") stop the report with an error naming the
file and line, so that they never enter a table as if they were data.

The sizes of the files follow from the folder's calibration
(calibration.toml, or for solver_a's and solver_b's folders their built-in
calibration, told apart by the length of wage.txt).
"""

from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from . import accuracy, sizes, soundness
from .calibration import CALIBRATION_FILE, PROGRAM_RULE, CalibrationError, Model
from .errors import InputError
from .outputfiles import SERIES_FILES, STATE_FILES

# No line of the programs' files is longer than this, but for the lines of
# trZ.txt (12 characters a state and the line end); a file larger than its
# lines at this length is not read.
MAX_LINE_BYTES = 128

# The steady-state values of the run log (label and field width).
LOGGED_VALUES = {name: 12 for name in ("lambdafss", "lambdawss", "uratess", "iratess", "kss",
                                      "yss", "bval", "kappa", "wss", "dss")}
LOGGED_VALUES["stdz"] = 10

_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
_NOT_A_NUMBER_TEXTS = {"nan", "-nan", "+nan", "inf", "-inf", "+inf", "infinity", "-infinity"}


def _describe_bad(text: str) -> str | None:
    """Why a field's text is not a usable number, or None if it is one."""
    s = text.strip()
    if s == "":
        return "is empty"
    if set(s) == {"*"}:
        return "is written as asterisks (%r): the value was too wide for its field" % s
    if s.lower() in _NOT_A_NUMBER_TEXTS:
        return "is %r, not a finite number" % s
    if not _NUMBER.fullmatch(s):
        return "%r is not a number" % s
    if not math.isfinite(float(s)):
        return "%r is not a finite number (beyond the range of a double)" % s
    return None


def read_lines(path: Path, max_lines: int, line_bytes: int = MAX_LINE_BYTES) -> list[str]:
    """The lines of a text file written by the programs, without line ends.

    Every line must end with a line feed (the programs end every line with
    carriage return and line feed); a last line without one means the file
    was cut off while it was being written. A file larger than max_lines
    lines of line_bytes can take is refused before it is read.
    """
    if not path.exists():
        raise InputError("%s: file is missing" % path)
    if not path.is_file():
        raise InputError("%s: not a regular file" % path)
    limit = max_lines * line_bytes
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if size > limit:
                raise InputError("%s: file too large: %d bytes, more than %d lines of the "
                                 "programs take (at most %d bytes)"
                                 % (path, size, max_lines, limit))
            # No more than the file holds: a buffer of the limit itself can be
            # far larger than the memory (a calibration of many months).
            data = f.read(size + 1)
    except OSError as e:
        raise InputError("%s: cannot read: %s" % (path, e.strerror)) from None
    if len(data) > size:  # a file that grows while it is read
        raise InputError("%s: the file grew while it was read" % path)
    if not data:
        raise InputError("%s: file is empty" % path)
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError as e:
        raise InputError("%s: line %d: not a text file of numbers (non-ASCII byte 0x%02x)"
                         % (path, data.count(b"\n", 0, e.start) + 1, data[e.start])) from None
    # A carriage return that no line feed follows (the last byte aside, which
    # is a cut-off file) means other line ends than the programs write.
    lone_cr = re.search(r"\r(?!\n)", text)
    if lone_cr and lone_cr.start() < len(text) - 1:
        raise InputError(
            "%s: line %d: carriage return without line feed (the programs end every line with "
            "carriage return and line feed; is the file converted to CR-only line ends?)"
            % (path, text.count("\n", 0, lone_cr.start()) + 1))
    parts = text.split("\n")
    if parts[-1] != "":
        raise InputError(
            "%s: truncated: line %d (%r) has no line end" % (path, len(parts), parts[-1][-20:])
        )
    return [p[:-1] if p.endswith("\r") else p for p in parts[:-1]]


def _check_count(path: Path, lines: list[str], expected: int | tuple[int, ...],
                 why: str = "") -> None:
    allowed = expected if isinstance(expected, tuple) else (expected,)
    if len(lines) not in allowed:
        want = " or ".join(str(n) for n in allowed)
        raise InputError(
            "%s: wrong length: %d lines, expected %s%s" % (path, len(lines), want, why)
        )


def _parse_fields(path: Path, rows: list[tuple[int, list[str]]]) -> np.ndarray:
    """rows: list of (line number, [field texts]) -> float array."""
    # Every field a finite number, as the programs write them: one pass of
    # float() over them all. float() takes all that _describe_bad does and
    # more (underscores between digits, nan, inf), so a field with an
    # underscore or a value that is not finite has its file read field by
    # field below, which names the first bad one.
    texts = [t for _, fields in rows for t in fields]
    try:
        values = np.array([float(t) for t in texts], dtype=float)
    except ValueError:
        values = None
    if values is not None and bool(np.isfinite(values).all()) \
            and not any("_" in t for t in texts):
        return values
    bad = []
    for lineno, fields in rows:
        for text in fields:
            why = _describe_bad(text)
            if why is not None:
                bad.append((lineno, why))
    if bad:
        lineno, why = bad[0]
        more = "" if len(bad) == 1 else " (%d bad values in all)" % len(bad)
        raise InputError("%s: line %d: value %s%s" % (path, lineno, why, more))
    return np.array([float(t) for _, fields in rows for t in fields], dtype=float)


def read_column(path: Path, expected: int | tuple[int, ...], why: str = "") -> np.ndarray:
    """A file of one number per line; expected is a line count or a tuple of
    allowed line counts; why, what the count follows from, ends a length error."""
    allowed = expected if isinstance(expected, tuple) else (expected,)
    lines = read_lines(path, max(allowed))
    _check_count(path, lines, expected, why)
    return _parse_fields(path, [(n + 1, [s]) for n, s in enumerate(lines)])


def read_matrix(path: Path, rows: int, cols: int, width: int) -> np.ndarray:
    """A file of `rows` lines, each `cols` right-justified fields of `width`
    characters with no separator."""
    lines = read_lines(path, rows, max(MAX_LINE_BYTES, cols * width + 2))
    _check_count(path, lines, rows)
    parsed = []
    for n, s in enumerate(lines):
        if len(s) != cols * width:
            raise InputError(
                "%s: line %d: %d characters, expected %d fields of %d characters"
                % (path, n + 1, len(s), cols, width)
            )
        parsed.append((n + 1, [s[j * width:(j + 1) * width] for j in range(cols)]))
    return _parse_fields(path, parsed).reshape(rows, cols)


def read_states(path: Path, model: Model, blocks: int = 1, why: str = "") -> np.ndarray:
    """A per-state file (iz, iK, iu), iz fastest, as an array [iz, iK, iu].

    A file of more than one block of states (solver_a's wage.txt: the set-up
    block followed by the final one) gives its last block."""
    v = read_column(path, blocks * model.nstate, why)[-model.nstate:]
    return v.reshape(model.nu, model.nk, model.nz).transpose(2, 1, 0).copy()


def read_household(path: Path, model: Model) -> np.ndarray:
    """A household file (ik, iz, iK, iu), ik fastest, as [ik, iz, iK, iu]."""
    v = read_column(path, model.nhouse)
    return v.reshape(model.nu, model.nk, model.nz, model.nk).transpose(3, 2, 1, 0).copy()


_ITER = re.compile(r"Errors in Iteration (.{3})$")
_ERRQ = re.compile(r"errQ = (.{10})$")
_LOGGED = re.compile(r"(%s) = (.*)$" % "|".join(LOGGED_VALUES))


@dataclass
class RunLog:
    """What the report uses of a run log."""

    iterations: np.ndarray
    errQ: np.ndarray
    logged: dict[str, float]  # steady-state values: label -> value as logged
    lines: dict[str, int]  # label -> line of its entry


def read_logfile(path: Path, max_lines: int) -> RunLog:
    """Iterations, errQ values and steady-state values of a run log.

    The log must hold the steady-state entries, at least one complete
    iteration block and the trailer line that a finished run writes. The
    steady-state values are those of the first entry of each label."""
    lines = read_lines(path, max_lines)
    iters, errq, logged, where = [], [], {}, {}
    pending = None  # line number of an iteration line still waiting for errQ
    for n, s in enumerate(lines, start=1):
        m = _LOGGED.match(s)
        if m and m.group(1) not in logged:
            name, text = m.groups()
            if len(text) != LOGGED_VALUES[name]:
                raise InputError("%s: line %d: malformed '%s = ' line %r" % (path, n, name, s))
            logged[name] = float(_parse_fields(path, [(n, [text])])[0])
            where[name] = n
            continue
        m = _ITER.match(s)
        if m:
            if pending is not None:
                raise InputError("%s: line %d: iteration block has no errQ line" % (path, pending))
            text = m.group(1)
            if not text.strip().isdigit():
                raise InputError(
                    "%s: line %d: iteration number %r is not a number" % (path, n, text))
            iters.append((n, int(text)))
            pending = n
            continue
        m = _ERRQ.match(s)
        if m:
            if pending is None:
                raise InputError("%s: line %d: errQ line outside an iteration block" % (path, n))
            errq.append(_parse_fields(path, [(n, [m.group(1)])])[0])
            pending = None
        elif s.startswith("errQ"):
            raise InputError("%s: line %d: malformed errQ line %r" % (path, n, s))
    if pending is not None:
        raise InputError(
            "%s: truncated: iteration block at line %d has no errQ line" % (path, pending))
    if not iters:
        raise InputError("%s: no 'Errors in Iteration' block: not a run log of a solver" % path)
    for expected, (n, number) in enumerate(iters, start=1):
        if number != expected:
            after = "after iteration %d" % (expected - 1) if expected > 1 else "as the first"
            raise InputError(
                "%s: line %d: iteration %d %s: the iteration numbers must run 1, 2, 3, ... "
                "(is the log of more than one run in the file?)" % (path, n, number, after))
    for name in LOGGED_VALUES:
        if name not in logged:
            raise InputError("%s: no '%s = ' line: the log does not hold the steady state of "
                             "its run" % (path, name))
    if not any(s.startswith("The program finished at ") for s in lines):
        raise InputError(
            "%s: no 'The program finished at' line: the run did not finish or the log is truncated"
            % path
        )
    return RunLog(np.array([number for _, number in iters]), np.array(errq), logged, where)


@dataclass
class Run:
    """Everything a report uses from one Output folder."""

    folder: str
    program: str  # "solver_a", "solver_b" or "lsm" (a folder with calibration.toml)
    model: Model  # the folder's calibration and what follows from it
    kgrid: np.ndarray
    urategrid: np.ndarray
    zgrid: np.ndarray
    trZ: np.ndarray  # [iz, izp]
    iZdata: np.ndarray  # 0-based productivity state per period 1..periods + 1
    series: dict[str, np.ndarray]  # name -> monthly array of the written months
    states: dict[str, np.ndarray]  # name -> array [iz, iK, iu]
    Val: np.ndarray  # [ik, iz, iK, iu]
    Kdec: np.ndarray
    Cdec: np.ndarray
    iterations: np.ndarray
    errQ: np.ndarray
    logged: dict[str, float]  # steady-state values of the run log: name -> value as logged
    logged_lines: dict[str, int]  # name -> line of the run log
    accuracy: Any = None  # the figures of accuracy.toml (accuracy.Accuracy), None without it
    status: Any = None  # what run.toml says of the loops (soundness.RunStatus), None without it

    @property
    def wage(self) -> str:
        return self.model.wage


def _folder_model(folder: Path) -> tuple[str, Model]:
    """(program, calibration) of a folder: its calibration.toml, else the
    built-in calibration of the program whose wage.txt it holds."""
    toml = folder / CALIBRATION_FILE
    if toml.exists():
        try:
            soundness.check_belongs(folder)
            return "lsm", Model.from_file(toml)
        except (CalibrationError, soundness.RunFileError) as e:
            raise InputError(str(e)) from None
    models = {program: Model.builtin(rule, program) for program, rule in PROGRAM_RULE.items()}
    path = folder / "wage.txt"
    count = len(read_lines(path, max(m.wage_lines for m in models.values())))
    for program, model in models.items():
        if count == model.wage_lines:
            return program, model
    _check_count(path, [""] * count, tuple(sorted(m.wage_lines for m in models.values())),
                 " (solver_a's set-up and final blocks or solver_b's one block; a folder of "
                 "another calibration holds its %s)" % CALIBRATION_FILE)
    raise AssertionError("unreachable")


def read_series(root: Path, months: int, why: str = "") -> dict[str, np.ndarray]:
    """The series files of a folder (SERIES_FILES), each of months lines:
    key -> array. A constant series (no business cycle) is refused."""
    series = {key: read_column(root / name, months, why) for key, name in SERIES_FILES.items()}
    for key, name in SERIES_FILES.items():
        if np.all(series[key] == series[key][0]):
            raise InputError("%s: all %d values are %.6f: a constant series has no business "
                             "cycle" % (root / name, months, series[key][0]))
    return series


def load_run(folder: str | Path) -> Run:
    """Read and check one Output folder."""
    root = Path(folder)
    if not root.exists():
        raise InputError("%s: Output folder not found" % folder)
    if not root.is_dir():
        raise InputError("%s: not a folder (give the Output folder of a run)" % folder)
    program, model = _folder_model(root)
    sizes.check(model)
    told = " (%s of %s)" % ("%s", model.source)

    def p(name: str) -> Path:
        return root / name

    kgrid = read_column(p("kgrid.txt"), model.nk, told % "nk")
    urategrid = read_column(p("urategrid.txt"), model.nu, told % "nu")
    zgrid = read_column(p("zgrid.txt"), model.nz, told % "nz")
    for name, g in (("kgrid.txt", kgrid), ("urategrid.txt", urategrid), ("zgrid.txt", zgrid)):
        if not np.all(np.diff(g) > 0):
            n = int(np.argmax(np.diff(g) <= 0)) + 2
            raise InputError("%s: line %d: grid points do not ascend (%.6f after %.6f)"
                             % (p(name), n, g[n - 1], g[n - 2]))
    trZ = read_matrix(p("trZ.txt"), model.nz, model.nz, 12)
    if np.any(trZ < 0):
        i, j = np.argwhere(trZ < 0)[0]
        raise InputError("%s: line %d: probability %.6f (field %d) is negative"
                         % (p("trZ.txt"), i + 1, trZ[i, j], j + 1))
    # nz fields of six decimals each sum to 1 within nz half-units.
    sums = trZ.sum(axis=1)
    if np.any(np.abs(sums - 1) > 1e-4):
        i = int(np.argmax(np.abs(sums - 1)))
        raise InputError(
            "%s: line %d: probabilities sum to %.6f, not 1" % (p("trZ.txt"), i + 1, sums[i])
        )
    iz = read_column(p("iZdata.txt"), model.npath, told % "periods")
    if np.any(iz != np.round(iz)) or iz.min() < 1 or iz.max() > model.nz:
        n = int(np.argmax((iz != np.round(iz)) | (iz < 1) | (iz > model.nz)))
        raise InputError("%s: line %d: %g is not a state 1..%d"
                         % (p("iZdata.txt"), n + 1, iz[n], model.nz))
    series = read_series(root, model.months, told % "periods and burn_in")
    per_state = told % "nk, nu and nz"
    states = {key: read_states(p(name), model, why=per_state)
              for key, name in STATE_FILES.items()}
    blocks = 2 if model.wage == "rigid" else 1
    states["wage"] = read_states(
        p("wage.txt"), model, blocks,
        " (the %s wage of %s%s)" % (model.wage, model.source,
                                    ", its set-up block and its final one" if blocks == 2
                                    else ""))
    Val = read_household(p("Val.txt"), model)
    Kdec = read_household(p("Kdec.txt"), model)
    Cdec = read_household(p("Cdec.txt"), model)
    log = read_logfile(p("Logfile.txt"), model.log_max_lines)
    figures = accuracy.load(p(accuracy.ACCURACY_FILE), model)
    status = soundness.load_run_status(p(soundness.RUN_FILE))
    return Run(
        folder=str(folder),
        program=program,
        model=model,
        kgrid=kgrid,
        urategrid=urategrid,
        zgrid=zgrid,
        trZ=trZ,
        iZdata=iz.astype(int) - 1,
        series=series,
        states=states,
        Val=Val,
        Kdec=Kdec,
        Cdec=Cdec,
        iterations=log.iterations,
        errQ=log.errQ,
        logged=log.logged,
        logged_lines=log.lines,
        accuracy=figures,
        status=status,
    )
