#!/usr/bin/python3
"""Monte Carlo check of the estimate's standard errors: coverage of its
confidence intervals.

    /usr/bin/python3 bench/estimate_coverage.py [--replications 10] [--workers 3]
        [--truth 0.7 0.5] [--box 0.1] [--samples 5] [--cov-samples 50] [--nk 5]
        [--efficient] [--lsm PATH] [--keep DIR]

Each replication r makes its targets from the model at the known (brate, eta)
(--truth, bargained wage, match_elasticity following eta): one solve whose
simulated months after the burn-in are one sample of the data's length (212
quarters), with seed words (1000 + r, 17); the estimate draws its own
samples with seed words (2000 + r, 29), unlike the truth's and new in each
replication (a seed fixed over the replications would make the simulation's
error of every replication the same, which the intervals' (1 + 1/S) counts
as independent); the targets are Shimer's four moments (sd of u, v and v/u relative to p, corr(u,
v)) of that sample. Then `lsm-study estimate` with brate and eta free in a box
of --box around the truth (a share of each parameter, on each side), the
moments averaged over --samples samples, the moments' covariance from the
model at the estimate (--cov-samples samples), and the standard errors of
estimate.toml. Printed: each replication's estimate and standard errors,
then for each parameter the mean bias, the spread of the estimates (their
standard deviation) against the mean standard error, and the share of the
95 % intervals that contain the truth.

The grid is small (--nk capital points) and the tolerances moderate, so that
one replication takes about half a minute on three workers; a replication
whose estimate fails is reported and left out. For the figures of the
closing note (R = 50):

    /usr/bin/python3 bench/estimate_coverage.py --replications 50 --workers 3
"""

import argparse
import math
import subprocess
import sys
import tempfile
import time
import tomllib
from pathlib import Path

import numpy as np

from study_sweep import PYTHON, ROOT, env

sys.path[:0] = [str(ROOT / "tools" / "study"), str(ROOT / "tools" / "report")]
from labreport import moments as mm  # noqa: E402
from labreport.readers import load_run  # noqa: E402
from lsmstudy import columns as col  # noqa: E402
from lsmstudy.lsm import format_value  # noqa: E402

TARGETS = ("rel_sd_u", "rel_sd_v", "rel_sd_theta", "corr_u_v")
BURN_IN = 500


def settings(nk: int) -> dict:
    return {"nk": nk, "tol_Q": 1e-3, "tol_V": 0.1, "tol_teta": 1e-5, "burn_in": BURN_IN}


def targets_of(lsm: str, folder: Path, truth: dict, fixed: dict, seed: list) -> dict:
    """The targets of one replication: the moments of one sample of the
    data's length simulated at the truth."""
    values = dict(fixed, **truth, seed=seed, periods=BURN_IN + mm.DATA_QUARTERS * 3)
    cmd = [lsm, "solve", "--wage", "bargained", "--out", str(folder), "--threads", "1"]
    for k, v in values.items():
        cmd += ["--set", "%s=%s" % (k, format_value(v))]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("the truth's solve failed (%d): %s" % (p.returncode, p.stderr[-300:]))
    (m,) = mm.sample_moments(load_run(folder).series, mm.DATA_QUARTERS, 1)
    values = col.moment_values(m)
    return {name: float(values[name]) for name in TARGETS}


def spec_text(truth: dict, box: float, fixed: dict, targets: dict, args) -> str:
    lines = ['base = "bargained"', "[set]"]
    lines += ["%s = %s" % (k, format_value(v)) for k, v in fixed.items()]
    for key, value in truth.items():
        lines += ["[free.%s]" % key, "bounds = [%r, %r]" % (value * (1 - box),
                                                           value * (1 + box))]
    lines += ["[targets]"] + ["%s = %r" % kv for kv in targets.items()]
    lines += ["[moments]", "samples = %d" % args.samples,
              "[inference]", "samples = %d" % args.cov_samples,
              "efficient = %s" % ("true" if args.efficient else "false"),
              "[global]", "points = 8", "seed = 1",
              "[local]", "starts = 1", "max_evaluations = 30",
              "[profile]", "points = 0"]
    return "\n".join(lines) + "\n"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--replications", "-R", type=int, default=10)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--truth", type=float, nargs=2, default=[0.7, 0.5],
                    metavar=("BRATE", "ETA"))
    ap.add_argument("--box", type=float, default=0.1,
                    help="half-width of the bounds, a share of the truth (default 0.1)")
    ap.add_argument("--samples", type=int, default=5)
    ap.add_argument("--cov-samples", type=int, default=50)
    ap.add_argument("--nk", type=int, default=5)
    ap.add_argument("--efficient", action="store_true",
                    help="the efficient second step; its standard errors")
    ap.add_argument("--lsm", default=str(ROOT / "build" / "apps" / "lsm" / "lsm"))
    ap.add_argument("--keep", type=Path, help="keep the replications' folders here")
    args = ap.parse_args()
    truth = {"brate": args.truth[0], "eta": args.truth[1]}
    fixed = settings(args.nk)
    root = args.keep or Path(tempfile.mkdtemp(prefix="coverage-"))
    root.mkdir(parents=True, exist_ok=True)
    print("coverage: R = %d, truth %s, box +-%g, S = %d, covariance from %d samples, nk = %d%s"
          % (args.replications, truth, args.box, args.samples, args.cov_samples, args.nk,
             ", efficient step" if args.efficient else ""))
    estimates, errors = [], []
    start = time.monotonic()
    for r in range(1, args.replications + 1):
        folder = root / ("r%03d" % r)
        folder.mkdir(exist_ok=True)
        try:
            targets = targets_of(args.lsm, folder / "truth", truth, fixed, [1000 + r, 17])
        except (RuntimeError, ValueError) as e:
            print("replication %d: %s" % (r, e))
            continue
        spec = folder / "estimate.toml"
        spec.write_text(spec_text(truth, args.box, dict(fixed, seed=[2000 + r, 29]), targets,
                                  args))
        p = subprocess.run([PYTHON, "-m", "lsmstudy", "estimate", str(spec), "--out",
                            str(folder / "out"), "--workers", str(args.workers), "--lsm",
                            args.lsm], capture_output=True, text=True, env=env())
        if p.returncode != 0:
            print("replication %d: the estimate failed (%d): %s"
                  % (r, p.returncode, p.stderr.strip().splitlines()[-1:]))
            continue
        with open(folder / "out" / "estimate.toml", "rb") as f:
            result = tomllib.load(f)
        se = result.get("standard_errors")
        if se is None:
            print("replication %d: no standard errors" % r)
            continue
        estimates.append([se[k]["value"] for k in truth])
        errors.append([se[k]["se"] for k in truth])
        print("replication %d: %s (%.0f s so far)"
              % (r, ", ".join("%s %.5f (se %.5f)" % (k, se[k]["value"], se[k]["se"])
                              for k in truth), time.monotonic() - start), flush=True)
    if not estimates:
        print("coverage: no replication gave standard errors")
        return 1
    est, err = np.array(estimates), np.array(errors)
    z = 1.959963984540054
    print("coverage: %d of %d replications in %.0f s" % (len(est), args.replications,
                                                         time.monotonic() - start))
    for i, (key, value) in enumerate(truth.items()):
        inside = np.abs(est[:, i] - value) <= z * err[:, i]
        spread = float(np.std(est[:, i], ddof=1)) if len(est) > 1 else math.nan
        print("coverage: %-6s truth %.4f  mean bias %+.5f  spread of the estimates %.5f  "
              "mean se %.5f  (ratio %.2f)  95 %% intervals with the truth %.2f"
              % (key, value, float(np.mean(est[:, i]) - value), spread,
                 float(np.mean(err[:, i])), spread / float(np.mean(err[:, i])),
                 float(np.mean(inside))))
    both = np.all(np.abs(est - np.array(list(truth.values()))) <= z * err, axis=1)
    print("coverage: both intervals with the truth %.2f" % float(np.mean(both)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
