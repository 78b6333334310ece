"""Shared helpers of the report tests: where the tool is, how to run it, and a
small synthetic Output folder in the programs' file formats."""

import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "report"))
REPORT = os.path.join(TOOL_DIR, "report.py")
PYTHON = "/usr/bin/python3"

if TOOL_DIR not in sys.path:
    sys.path.insert(0, TOOL_DIR)


def run_report(*args):
    """Run the tool as a user does; returns the CompletedProcess."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([PYTHON, REPORT, *args], capture_output=True, text=True, env=env,
                          timeout=120)


def _write(path, lines):
    with open(path, "wb") as f:
        f.write("".join(s + "\r\n" for s in lines).encode("ascii"))


def f15(values):
    return ["%15.6f" % v for v in np.ravel(values)]


def f12(values):
    return ["%12.6f" % v for v in np.ravel(values)]


def state_order(a):
    """[iz, iK, iu] array -> values in file order (iz fastest)."""
    return np.asarray(a).transpose(2, 1, 0).ravel()


def write_synthetic_output(folder, program="solver_b"):
    """A complete, valid Output folder with small made-up numbers."""
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(5)
    nz, nk, nu = 7, 11, 5
    kgrid = 578.826858 + 10.0 * np.arange(nk)
    ugrid = 0.040248 + 0.015 * np.arange(nu)
    zgrid = np.exp(0.0206 * (np.arange(nz) - 3))
    trz = np.zeros((nz, nz))
    for i in range(nz):
        trz[i, i] = 0.8
        trz[i, max(i - 1, 0)] += 0.1
        trz[i, min(i + 1, nz - 1)] += 0.1
    p = lambda name: os.path.join(folder, name)  # noqa: E731
    _write(p("kgrid.txt"), f12(kgrid))
    _write(p("urategrid.txt"), f12(ugrid))
    _write(p("zgrid.txt"), f12(zgrid))
    _write(p("trZ.txt"), ["".join("%12.6f" % v for v in row) for row in trz])
    _write(p("iZdata.txt"), ["%3d" % s for s in rng.integers(1, 8, 2001)])
    months = 1500
    for name, level in [("Udata", 0.07), ("vdata", 0.07), ("tetadata", 1.0),
                        ("proddata", 13.6), ("Ydata", 12.7), ("Cdata", 10.2),
                        ("Idata", 2.5), ("wagedata", 8.0), ("Kdata", 630.0)]:
        _write(p(name + ".txt"), f15(level * np.exp(0.02 * rng.standard_normal(months))))
    iz, ik, iu = np.meshgrid(np.arange(nz), np.arange(nk), np.arange(nu), indexing="ij")
    big_k = kgrid[ik]
    states = {
        "KLOM": big_k + 0.2 * (iz - 3) - 0.01 * (big_k - kgrid[5]),
        "CLOM": 10.0 + 0.1 * (iz - 3) + 0.001 * (big_k - kgrid[5]),
        "teta": 1.0 + 0.03 * (iz - 3) + 0.001 * (big_k - kgrid[5]),
        "vac": ugrid[iu] * (1.0 + 0.03 * (iz - 3)),
        "irate": 0.008 + 0.0002 * (iz - 3) + 0.0 * big_k,
    }
    for name, a in states.items():
        _write(p(name + ".txt"), f15(state_order(a)))
    wage = state_order(8.0 + 0.1 * (iz - 3) + 0.0 * big_k)
    if program == "solver_a":  # a set-up block comes before the final one
        wage = np.concatenate([wage - 0.5, wage])
    _write(p("wage.txt"), f15(wage))
    house = 600.0 + rng.random(nk * nz * nk * nu)
    _write(p("Kdec.txt"), f15(house))
    _write(p("Cdec.txt"), f15(house / 60.0))
    log = ["", "lambdafss =     0.450000"]
    for n, e in enumerate([0.05, 0.002, 0.000004, 0.0], start=1):
        log += ["", "", "Errors in Iteration %3d" % n, "", "errQ = %10.6f" % e]
    log += ["", "", "The program started at 07-Mar-09 14:02:51",
            "The program finished at 07-Mar-09 14:03:40"]
    _write(p("Logfile.txt"), log)
    return folder
