"""Shared helpers of the study tool's tests: the built lsm, loose tolerances
that make a solve take a second or two, the tool run as users run it."""

import csv
import os
import subprocess
import sys
from pathlib import Path

PYTHON = sys.executable  # the interpreter CTest runs the tests with: the venv's
HERE = Path(__file__).resolve().parent
LSM = os.environ.get("LSM", "")

# Tolerances that stop each loop early: a solve of about 1-3 s.
LOOSE = 'tol_Q = 1e-2\ntol_V = 1.0\ntol_teta = 1e-4\n'


def require_lsm(case):
    if not LSM or not os.access(LSM, os.X_OK):
        case.fail("LSM must name the built lsm program (CTest passes it)")


def study(*args, cwd=None, timeout=600, env=None, **popen) -> subprocess.CompletedProcess:
    """python3 -m lsmstudy ARGS; PYTHONPATH and LSM come from CTest."""
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    environment.update(env or {})
    return subprocess.run([PYTHON, "-m", "lsmstudy", *map(str, args)], cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, env=environment, **popen)


def start_study(*args, cwd=None, env=None, **popen) -> subprocess.Popen:
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    environment.update(env or {})
    return subprocess.Popen([PYTHON, "-m", "lsmstudy", *map(str, args)], cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=environment, **popen)


def rows(path: Path) -> list[dict]:
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def write(path: Path, text: str) -> Path:
    path.write_text(text)
    return path


def run_stats(runs: Path) -> dict:
    """(inode, modification time) of run.toml of every completed run folder:
    a folder solved again would change both."""
    out = {}
    for p in sorted(runs.iterdir()):
        t = p / "run.toml"
        if p.is_dir() and not p.name.startswith(".") and t.is_file():
            s = t.stat()
            out[p.name] = (s.st_ino, s.st_mtime_ns)
    return out


def without(row: dict, *columns) -> dict:
    return {k: v for k, v in row.items() if k not in columns}
