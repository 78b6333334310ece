"""The lsm program the tools run: where it is (the path given, $LSM, or the
build of the project the package belongs to), that it is lsm, and the SHA-256
of its file."""

import functools
import hashlib
import os
import re
import shutil
import subprocess
from pathlib import Path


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
