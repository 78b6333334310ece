"""The lsm program as the study uses it: where it is, the calibration keys and
their types, and resolved calibrations (`lsm resolve`) with their hashes.

A study that solves through the Python module lsm resolves its calibrations
through the module too (MODULE in place of the program: the same library's
answer, in this process, without a process per call)."""

import hashlib
import json
import math
import subprocess
import tempfile
import tomllib
from dataclasses import dataclass
from pathlib import Path

from labreport import program

# Finding and checking the program is the report's as well.
LsmError = program.LsmError
find_lsm = program.find_lsm
check_lsm = program.check_lsm
clone_root = program.clone_root
binary_sha256 = program.binary_sha256

BUILT_IN = ("rigid", "bargained")
# lsm's exit status for a usage or calibration error (nothing written).
REFUSED = 2
RESOLVE_TIMEOUT = 60.0


def format_value(value) -> str:
    """A value as the text of `--set KEY=VALUE` (TOML literals; floats with
    the digits that give back the same double)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError("%r is not a finite number" % value)
        return repr(value)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return value
    if isinstance(value, (list, tuple)):
        return "[%s]" % ", ".join(format_value(v) for v in value)
    raise ValueError("%r is not a calibration value" % (value,))


def base_arguments(base: str) -> list[str]:
    """lsm's arguments for a base calibration: a built-in one or a file."""
    return ["--wage", base] if base in BUILT_IN else [base]


def set_arguments(values: dict) -> list[str]:
    args = []
    for key, value in values.items():
        args += ["--set", "%s=%s" % (key, format_value(value))]
    return args


def calibration_hash(text: str) -> str:
    """The name of a run folder: a hash of the resolved calibration text."""
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


class InModule:
    """Where the program's path would be: resolve through the Python module
    lsm in this process (the same library as the program's)."""

    def __repr__(self) -> str:
        return "the Python module lsm"


MODULE = InModule()


def _core():
    """The module's extension (imported on first use)."""
    try:
        from lsm import _core as core
    except ImportError as e:
        raise LsmError("the Python module lsm does not import: %s" % e) from None
    return core


def _module_sources(base: str) -> tuple[str, str]:
    """(file, wage) of the module's resolve for a base calibration."""
    return ("", base) if base in BUILT_IN else (base, "")


def _resolve_in_module(base: str, values: dict) -> "Resolved":
    core = _core()
    file, wage = _module_sources(base)
    sets = ["%s=%s" % (k, format_value(v)) for k, v in values.items()]
    try:
        _value, text, _note = core.resolve(file, wage, sets)
    except core.CalibrationFault as e:
        return Resolved(refused=str(e))
    except RuntimeError as e:
        raise LsmError("the module lsm cannot resolve the calibration: %s" % e) from None
    return Resolved(text=text, hash=calibration_hash(text))


@dataclass
class Resolved:
    """A calibration resolved by lsm: its text and hash, or lsm's refusal."""

    text: str = ""
    hash: str = ""
    refused: str = ""  # lsm's message when it refuses the calibration


def resolve(lsm: Path | InModule, base: str, values: dict) -> Resolved:
    """`lsm resolve` of the base calibration with values over it."""
    if isinstance(lsm, InModule):
        return _resolve_in_module(base, values)
    cmd = [str(lsm), "resolve", *base_arguments(base), *set_arguments(values)]
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=RESOLVE_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise LsmError("cannot run %s resolve: %s" % (lsm, e)) from None
    if p.returncode == REFUSED:
        lines = [s for s in p.stderr.splitlines() if s.strip()]
        message = lines[-1] if lines else "lsm refused the calibration"
        return Resolved(refused=message.removeprefix("lsm: "))
    if p.returncode != 0:
        raise LsmError("%s resolve ended with status %d: %s"
                       % (lsm, p.returncode, p.stderr.strip()))
    return Resolved(text=p.stdout, hash=calibration_hash(p.stdout))


def _toml_string(text: str) -> str:
    """text as a TOML basic string (JSON's escapes, and DEL escaped too)."""
    return json.dumps(text, ensure_ascii=False).replace("\x7f", "\\u007f")


def points_toml(points: list[dict]) -> str:
    """The points file of `lsm resolve --points`: one [[point]] per point,
    its settings as --set would take them."""
    return "".join("[[point]]\nset = [%s]\n" % ", ".join(_toml_string(s) for s in
                                                       set_arguments(values)[1::2])
                   for values in points)


def resolve_many(lsm: Path | InModule, base: str, points: list[dict], workers: int = 8
                 ) -> list[Resolved]:
    """Resolve many points, in their order, by one `lsm resolve --points`
    (each point as `lsm resolve` of it alone would; workers is kept for the
    callers and not needed), or by one call of the module's."""
    del workers
    if not points:
        return []
    with tempfile.TemporaryDirectory(prefix="lsm-points-") as tmp:
        path = Path(tmp) / "points.toml"
        path.write_text(points_toml(points), encoding="utf-8")
        if isinstance(lsm, InModule):
            return _points_in_module(base, path, len(points))
        cmd = [str(lsm), "resolve", *base_arguments(base), "--format", "json",
               "--points", str(path)]
        try:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=RESOLVE_TIMEOUT + len(points) * 0.1)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise LsmError("cannot run %s resolve: %s" % (lsm, e)) from None
    if p.returncode == REFUSED:
        # The base itself (a file that cannot be read): every point refused.
        lines = [s for s in p.stderr.splitlines() if s.strip()]
        message = lines[-1] if lines else "lsm refused the calibration"
        return [Resolved(refused=message.removeprefix("lsm: ")) for _ in points]
    if p.returncode != 0:
        raise LsmError("%s resolve --points ended with status %d: %s"
                       % (lsm, p.returncode, p.stderr.strip()))
    try:
        answers = json.loads(p.stdout)["points"]
    except (json.JSONDecodeError, KeyError, TypeError) as e:
        raise LsmError("%s resolve --points: not its json: %s" % (lsm, e)) from None
    return _answers(lsm, answers, len(points))


def _answers(lsm, answers: list, points: int) -> list[Resolved]:
    if len(answers) != points:
        raise LsmError("%s resolve --points: %d answers for %d points"
                       % (lsm, len(answers), points))
    return [Resolved(refused=a["refused"]) if "refused" in a
            else Resolved(text=a["text"], hash=calibration_hash(a["text"])) for a in answers]


def _points_in_module(base: str, path: Path, points: int) -> list[Resolved]:
    core = _core()
    file, wage = _module_sources(base)
    try:
        answers = json.loads(core.resolved_points_json(file, wage, [], str(path)))["points"]
    except core.CalibrationFault as e:
        # The base itself (a file that cannot be read): every point refused.
        return [Resolved(refused=str(e)) for _ in range(points)]
    except RuntimeError as e:
        raise LsmError("the module lsm cannot resolve the points: %s" % e) from None
    return _answers(MODULE, answers, points)


def calibration_keys(resolved_text: str) -> dict:
    """Key -> value of a resolved calibration (every key lsm knows, in its
    order), as TOML gives them."""
    return tomllib.loads(resolved_text)
