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


def run_report(*args, env=None, stdout=subprocess.PIPE, **popen):
    """Run the tool as a user does; returns the CompletedProcess. env: variables
    to add or (value None) to remove; stdout and popen go to subprocess.run."""
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return subprocess.run([PYTHON, REPORT, *args], stdout=stdout, stderr=subprocess.PIPE,
                          text=True, env=environment, timeout=120, **popen)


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


# The steady state of the programs' run log, as logged.
STEADY_STATE = [("lambdafss", 0.45), ("lambdawss", 0.45), ("uratess", 0.070248),
                ("iratess", 0.008016), ("kss", 628.826858), ("yss", 8.132364),
                ("bval", 3.252946), ("kappa", 1.698286), ("wss", 7.988893), ("dss", 0.014092)]
STDZ = 0.0206
HALF_WIDTH = {"solver_a": 0.07000000029802322, "solver_b": 0.029999999329447746}
AMATCH, EXPONENT = 0.44999998807907104, 0.2799999713897705


def synthetic_rules(iz, big_k, u, kss, uss):
    """The synthetic run's aggregate rules at productivity state iz (0-based),
    aggregate capital and unemployment: linear in capital and unemployment
    within a state, so that bilinear interpolation gives them exactly."""
    return {
        "KLOM": big_k + 0.2 * (iz - 3) - 0.01 * (big_k - kss),
        "CLOM": 10.0 + 0.1 * (iz - 3) + 0.001 * (big_k - kss),
        "teta": 1.0 + 0.03 * (iz - 3) + 0.001 * (big_k - kss) - 2.0 * (u - uss),
        "vac": u * (1.0 + 0.03 * (iz - 3)),
        "irate": 0.008 + 0.0002 * (iz - 3) + 0.0 * big_k,
        "wage": 8.0 + 0.1 * (iz - 3) + 0.0 * big_k,
    }


def synthetic_series(kgrid, ugrid, zgrid, states, kss, uss):
    """The series of periods 1..2000 that the rules give along the states
    (0-based), as the programs simulate them, one period at a time."""
    k, u = kss, uss
    rows = []
    for t, s in enumerate(states[:2000]):
        k = min(kgrid[-1], max(kgrid[0], k))
        u = min(ugrid[-1], max(ugrid[0], u))
        r = synthetic_rules(s, k, u, kss, uss)
        employed = 1 - u
        y = (zgrid[s] * k**0.4) * employed**0.6
        rows.append({"k": k, "u": u, "theta": r["teta"], "v": r["vac"], "c": r["CLOM"],
                     "w": r["wage"], "y": y, "prod": y / employed})
        u = (1 - AMATCH * r["teta"] ** EXPONENT) * u + employed * 0.034
        k = r["KLOM"]
        k_next = min(kgrid[-1], max(kgrid[0], k)) if t < 1999 else k
        rows[-1]["i"] = k_next - 0.996 * rows[-1]["k"]
    return {key: np.array([r[key] for r in rows]) for key in rows[0]}


SERIES_NAMES = {"u": "Udata", "v": "vdata", "theta": "tetadata", "prod": "proddata",
                "y": "Ydata", "c": "Cdata", "i": "Idata", "w": "wagedata", "k": "Kdata"}


def write_synthetic_output(folder, program="solver_b"):
    """A complete Output folder with small made-up rules, consistent as a
    program's run is: the grids follow the logged steady state and the wage
    rule's half-width, and the series follow the written rules."""
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(5)
    nz, nk, nu = 7, 11, 5
    kss, uss = 628.826858, 0.070248
    kgrid = kss - 50.0 + 10.0 * np.arange(nk)
    half = HALF_WIDTH[program]
    ugrid = uss - half + 0.5 * half * np.arange(nu)
    zgrid = np.exp(STDZ * (np.arange(nz) - 3))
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
    states = rng.integers(0, nz, 2001)
    _write(p("iZdata.txt"), ["%3d" % (s + 1) for s in states])
    series = synthetic_series(kgrid, ugrid, zgrid, states, kss, uss)
    for key, name in SERIES_NAMES.items():
        _write(p(name + ".txt"), f15(series[key][500:]))
    iz, ik, iu = np.meshgrid(np.arange(nz), np.arange(nk), np.arange(nu), indexing="ij")
    rules = synthetic_rules(iz, kgrid[ik], ugrid[iu], kss, uss)
    for name, a in rules.items():
        if name != "wage":
            _write(p(name + ".txt"), f15(state_order(a)))
    wage = state_order(rules["wage"])
    if program == "solver_a":  # a set-up block comes before the final one
        wage = np.concatenate([wage - 0.5, wage])
    _write(p("wage.txt"), f15(wage))
    house = 600.0 + rng.random(nk * nz * nk * nu)
    _write(p("Kdec.txt"), f15(house))
    _write(p("Cdec.txt"), f15(house / 60.0))
    log = []
    for name, value in STEADY_STATE:
        log += ["", "%s = %12.6f" % (name, value)]
    log += ["", "stdz = %10.6f" % STDZ]
    for n, e in enumerate([0.05, 0.002, 0.000004, 0.0], start=1):
        log += ["", "", "Errors in Iteration %3d" % n, "", "errQ = %10.6f" % e]
    log += ["", "", "The program started at 07-Mar-09 14:02:51",
            "The program finished at 07-Mar-09 14:03:40"]
    _write(p("Logfile.txt"), log)
    return folder
