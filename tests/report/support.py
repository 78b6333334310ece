"""Shared helpers of the report tests: how to run the tool, and a small
synthetic Output folder in the programs' file formats.

The tests import the package labreport of this tree: CTest puts
tools/report first on PYTHONPATH (scripts/setup.sh installs the same package
for users)."""

import hashlib
import os
import re
import subprocess
import sys

import numpy as np

from labreport.calibration import builtin, single

PYTHON = sys.executable  # the interpreter CTest runs the tests with: the venv's
# The report tool's folder (its pyproject.toml and the package labreport).
TOOL = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                     "tools", "report"))


def run_report(*args, env=None, stdout=subprocess.PIPE, **popen):
    """Run the tool as a user does (python3 -m labreport, as lsm-report runs
    it); returns the CompletedProcess. env: variables to add or (value None) to
    remove; stdout and popen go to subprocess.run."""
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return subprocess.run([PYTHON, "-m", "labreport", *args], stdout=stdout,
                          stderr=subprocess.PIPE,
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
STDZ = 0.020617
AMATCH, EXPONENT = 0.44999998807907104, 0.2799999713897705
BETA = 0.9959999918937683
PROGRAM_WAGE = {"solver_a": "rigid", "solver_b": "bargained"}


def synthetic_rules(iz, big_k, u, kss, uss, mid=3):
    """The synthetic run's aggregate rules at productivity state iz (0-based),
    aggregate capital and unemployment: linear in capital and unemployment
    within a state, so that bilinear interpolation gives them exactly."""
    return {
        "KLOM": big_k + 0.2 * (iz - mid) - 0.01 * (big_k - kss),
        "CLOM": 10.0 + 0.1 * (iz - mid) + 0.001 * (big_k - kss),
        "teta": 1.0 + 0.03 * (iz - mid) + 0.001 * (big_k - kss) - 2.0 * (u - uss),
        "vac": u * (1.0 + 0.03 * (iz - mid)),
        "irate": 0.008 + 0.0002 * (iz - mid) + 0.0 * big_k,
        "wage": 8.0 + 0.1 * (iz - mid) + 0.0 * big_k,
    }


def synthetic_value(k, iz, big_k, u, kss, uss, mid=3, level=575.0):
    """The synthetic run's value function: linear in own capital, aggregate
    capital and unemployment within a state, so that interpolation gives it
    exactly."""
    return level + 0.05 * (k - kss) + 0.01 * (big_k - kss) - 20.0 * (u - uss) + 0.5 * (iz - mid)


def synthetic_series(kgrid, ugrid, zgrid, states, kss, uss, periods=2000, mid=3):
    """The series of periods 1..periods that the rules give along the states
    (0-based), as the programs simulate them, one period at a time."""
    k, u = kss, uss
    rows = []
    for t, s in enumerate(states[:periods]):
        k = min(kgrid[-1], max(kgrid[0], k))
        u = min(ugrid[-1], max(ugrid[0], u))
        r = synthetic_rules(s, k, u, kss, uss, mid)
        employed = 1 - u
        y = (zgrid[s] * k**0.4) * employed**0.6
        rows.append({"k": k, "u": u, "theta": r["teta"], "v": r["vac"], "c": r["CLOM"],
                     "w": r["wage"], "y": y, "prod": y / employed})
        u = (1 - AMATCH * r["teta"] ** EXPONENT) * u + employed * 0.034
        k = r["KLOM"]
        k_next = min(kgrid[-1], max(kgrid[0], k)) if t < periods - 1 else k
        rows[-1]["i"] = k_next - 0.996 * rows[-1]["k"]
    return {key: np.array([r[key] for r in rows]) for key in rows[0]}


def toml_text(values):
    """A calibration as TOML (strings, whole numbers, doubles, lists)."""
    def text(v):
        if isinstance(v, str):
            return '"%s"' % v
        if isinstance(v, list):
            return "[%s]" % ", ".join(text(x) for x in v)
        return repr(v)
    return "".join("%s = %s\n" % (k, text(v)) for k, v in values.items())


def write_accuracy(folder, kgrid, nz, errq):
    """An accuracy.toml of made-up figures for a folder's sizes, within the
    report's warning thresholds: the steady-point curve of state i (1-based)
    is -2 - i/10 - k/1000, left out at the first point of the last state."""
    k = np.linspace(kgrid[0], kgrid[-1], 10 * (kgrid.size - 1) + 1)
    rows = [[-2.0 - i / 10 - x / 1000 for x in k] for i in range(1, nz + 1)]
    euler = ("points = 500\nused = 490\nleft_out_consumption_floor = 4\n"
             "left_out_policy_at_bound = 6\nmax_log10 = -2.25\nmean_log10 = -3.25\n"
             "p99_log10 = -2.5\n")
    text = ("fine_points_between_nodes = 10\n\n[euler_grid]\n" + euler
            + "\n[euler_simulation]\n" + euler
            + "\n[den_haan]\nmonths = 10000\nseeds = [[3, 0], [4, 7]]\n"
            + "".join("%s_pct = %r\n" % (name, 0.01 * (n + 1)) for n, name in enumerate(
                ["capital_max", "capital_mean", "consumption_max", "consumption_mean",
                 "one_step_capital_max", "one_step_capital_mean", "one_step_consumption_max",
                 "one_step_consumption_mean"]))
            + "\n[residuals]\nfree_entry_max_relative = 2.5e-06\nerrQ = %r\n"
              "clamped_capital_share = 0.0\nclamped_unemployment_share = 0.125\n" % errq
            + "\n[euler_steady_point]\nk = [%s]\nlog10 = [\n%s]\n"
            % (", ".join(repr(float(x)) for x in k),
               "".join("  [%s],\n" % ", ".join("nan" if (i == nz - 1 and j == 0) else repr(v)
                                                 for j, v in enumerate(r))
                       for i, r in enumerate(rows))))
    with open(os.path.join(folder, "accuracy.toml"), "w") as f:
        f.write(text)


SERIES_NAMES = {"u": "Udata", "v": "vdata", "theta": "tetadata", "prod": "proddata",
                "y": "Ydata", "c": "Cdata", "i": "Idata", "w": "wagedata", "k": "Kdata"}


def write_synthetic_output(folder, program="solver_b", calibration=None, accuracy=False,
                           seed=5, value_level=575.0):
    """A complete Output folder with small made-up rules, consistent as a
    program's run is: the grids follow the logged steady state and the wage
    rule's half-width, and the series follow the written rules.

    program: solver_a or solver_b, whose built-in calibration it follows; with
    calibration (keys changed from that one: sizes, half-widths, periods,
    burn_in) it is an lsm folder with its calibration.toml. accuracy: write
    an accuracy.toml of made-up figures too. seed: of the productivity path
    and the household's policies; value_level: Val at the steady-state node."""
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(seed)
    cal = builtin(PROGRAM_WAGE[program])
    if calibration is not None:
        cal.update(calibration)
        with open(os.path.join(folder, "calibration.toml"), "w") as f:
            f.write(toml_text(cal))
        stamp_run_file(folder)
    nz, nk, nu = cal["nz"], cal["nk"], cal["nu"]
    periods, burn_in = cal["periods"], cal["burn_in"]
    mid = (nz + 1) // 2 - 1
    kss, uss = 628.826858, 0.070248
    hk = cal["kgrid_halfwidth"]
    kgrid = kss - hk + (2 * hk / (nk - 1)) * np.arange(nk)
    half = single(cal["urategrid_halfwidth"])
    ugrid = uss - half + (2 * half / (nu - 1)) * np.arange(nu)
    zgrid = np.exp(STDZ * (2 * cal["tauchen_width"] / (nz - 1)) * (np.arange(nz) - mid))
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
    states = rng.integers(0, nz, periods + 1)
    _write(p("iZdata.txt"), ["%3d" % (s + 1) for s in states])
    series = synthetic_series(kgrid, ugrid, zgrid, states, kss, uss, periods, mid)
    for key, name in SERIES_NAMES.items():
        _write(p(name + ".txt"), f15(series[key][burn_in:]))
    iz, ik, iu = np.meshgrid(np.arange(nz), np.arange(nk), np.arange(nu), indexing="ij")
    rules = synthetic_rules(iz, kgrid[ik], ugrid[iu], kss, uss, mid)
    for name, a in rules.items():
        if name != "wage":
            _write(p(name + ".txt"), f15(state_order(a)))
    wage = state_order(rules["wage"])
    if cal["wage"] == "rigid":  # a set-up block comes before the final one
        wage = np.concatenate([wage - 0.5, wage])
    _write(p("wage.txt"), f15(wage))
    house = 600.0 + rng.random(nk * nz * nk * nu)
    _write(p("Kdec.txt"), f15(house))
    _write(p("Cdec.txt"), f15(house / 60.0))
    # Val.txt: (ik, iz, iK, iu), ik fastest
    iu, ik_agg, iz, ik = np.meshgrid(np.arange(nu), np.arange(nk), np.arange(nz), np.arange(nk),
                                     indexing="ij")
    _write(p("Val.txt"), f15(synthetic_value(kgrid[ik], iz, kgrid[ik_agg], ugrid[iu], kss, uss,
                                             mid, value_level)))
    log = []
    for name, value in STEADY_STATE:
        log += ["", "%s = %12.6f" % (name, value)]
    log += ["", "stdz = %10.6f" % STDZ]
    for n, e in enumerate([0.05, 0.002, 0.000004, 0.0], start=1):
        log += ["", "", "Errors in Iteration %3d" % n, "", "errQ = %10.6f" % e]
    log += ["", "", "The program started at 07-Mar-09 14:02:51",
            "The program finished at 07-Mar-09 14:03:40"]
    _write(p("Logfile.txt"), log)
    if accuracy:
        write_accuracy(folder, kgrid, nz, 0.0)
    return folder


def stamp_run_file(folder):
    """run.toml of an lsm folder claims the folder's calibration.toml: its
    calibration_sha256 is set to that file's SHA-256 (a run.toml of a
    converged run, that key only, is written where the folder has none)."""
    with open(os.path.join(folder, "calibration.toml"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    path = os.path.join(folder, "run.toml")
    line = 'calibration_sha256 = "%s"' % digest
    if not os.path.exists(path):
        text = "converged = true\ncapped = []\n%s\n" % line
    else:
        with open(path) as f:
            text, n = re.subn(r"^calibration_sha256 = .*$", line, f.read(), flags=re.M)
        assert n == 1, path
    with open(path, "w") as f:
        f.write(text)


def edit_file(name, pattern, text):
    """An edit of a folder: the one match of a pattern (multiline) in its file
    name replaced by text. An edited calibration.toml is claimed by the
    folder's run.toml (stamp_run_file), so that the edit meets the report's
    checks of the other files rather than the digest's."""
    def apply(folder):
        path = os.path.join(folder, name)
        with open(path) as f:
            old = f.read()
        new, n = re.subn(pattern, text, old, flags=re.M)
        assert n == 1, (name, pattern, n)
        with open(path, "w") as f:
            f.write(new)
        if name == "calibration.toml" and os.path.exists(os.path.join(folder, "run.toml")):
            stamp_run_file(folder)
    return apply
