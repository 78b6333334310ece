"""The lsm program as the study uses it: where it is, the calibration keys and
their types, and resolved calibrations (`lsm resolve`) with their hashes."""

import functools
import hashlib
import math
import os
import re
import shutil
import subprocess
import tomllib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

BUILT_IN = ("rigid", "bargained")
# lsm's exit status for a usage or calibration error (nothing written).
REFUSED = 2
RESOLVE_TIMEOUT = 60.0


class LsmError(Exception):
    """lsm cannot be found or run."""


# What `lsm --version` prints: "lsm 0.1.0 (8e8d7c6)".
VERSION_LINE = re.compile(r"lsm \d+(\.\d+)*( \(\S+\))?")
VERSION_TIMEOUT = 30.0


def clone_root() -> Path | None:
    """The project's folder when this package is in one (its own source tree,
    as an editable install runs it), else None."""
    root = Path(__file__).resolve().parents[3]
    return root if (root / "apps" / "lsm").is_dir() and (root / "CMakeLists.txt").is_file() \
        else None


def find_lsm(explicit: str | None = None) -> Path:
    """The lsm program, checked to be lsm: the path given, else $LSM, else the
    build of the project this package belongs to (build/apps/lsm/lsm), and
    only for a package outside a project's folder `lsm` on the PATH."""
    if explicit:
        origin, path = "--lsm", Path(explicit)
    elif os.environ.get("LSM"):
        origin, path = "$LSM", Path(os.environ["LSM"])
    elif clone_root() is not None:
        origin, path = "the project's build", clone_root() / "build" / "apps" / "lsm" / "lsm"
    else:
        on_path = shutil.which("lsm")
        origin, path = "PATH", Path(on_path or "lsm")
    if not (path.is_file() and os.access(path, os.X_OK)):
        raise LsmError("lsm not found (%s: %s); build it (cmake --build build) or give --lsm "
                       "PATH" % (origin, path))
    path = path.resolve()
    check_lsm(path, origin)
    return path


@functools.lru_cache(maxsize=16)
def _version(path: Path, mtime_ns: int) -> tuple[int, str]:
    try:
        p = subprocess.run([str(path), "--version"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, errors="replace",
                           timeout=VERSION_TIMEOUT)
    except subprocess.TimeoutExpired:
        return -1, "no answer within %g s" % VERSION_TIMEOUT
    except OSError as e:
        return -1, e.strerror or str(e)
    return p.returncode, p.stdout


def check_lsm(path: Path, origin: str = "--lsm") -> None:
    """That the program at path is lsm: its `--version` prints lsm's line."""
    try:
        mtime = path.stat().st_mtime_ns
    except OSError as e:
        raise LsmError("cannot run %s (%s): %s" % (path, origin, e.strerror)) from None
    status, out = _version(path, mtime)
    first = out.strip().splitlines()[0] if out.strip() else ""
    if status == 0 and VERSION_LINE.fullmatch(first):
        return
    said = ("printed %r" % first[:60]) if first else "printed nothing"
    if status != 0:
        said += ", status %d" % status if status > 0 else ", " + out
    raise LsmError("%s (%s) is not lsm: `%s --version` %s, not \"lsm VERSION\""
                   % (path, origin, path.name, said))


@functools.lru_cache(maxsize=16)
def _file_sha256(path: str, size: int, mtime_ns: int) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def binary_sha256(path: Path) -> str:
    """The SHA-256 of a program's binary (what lsm's run.toml records as
    program_sha256), read once per version of the file."""
    st = path.stat()
    return _file_sha256(str(path), st.st_size, st.st_mtime_ns)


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


@dataclass
class Resolved:
    """A calibration resolved by lsm: its text and hash, or lsm's refusal."""

    text: str = ""
    hash: str = ""
    refused: str = ""  # lsm's message when it refuses the calibration


def resolve(lsm: Path, base: str, values: dict) -> Resolved:
    """`lsm resolve` of the base calibration with values over it."""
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


def resolve_many(lsm: Path, base: str, points: list[dict], workers: int = 8) -> list[Resolved]:
    """Resolve many points at once, in their order."""
    with ThreadPoolExecutor(max_workers=max(1, workers)) as pool:
        return list(pool.map(lambda values: resolve(lsm, base, values), points))


def calibration_keys(resolved_text: str) -> dict:
    """Key -> value of a resolved calibration (every key lsm knows, in its
    order), as TOML gives them."""
    return tomllib.loads(resolved_text)
