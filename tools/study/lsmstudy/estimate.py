"""Simulated method of moments.

The objective of free parameters theta is J(theta) = sum_i w_i ((m_i(theta) -
t_i) / t_i)^2: the weighted squared relative deviations of the model's
moments m_i from the targets t_i. Every evaluation is one lsm solve of the
base calibration with theta over it and the same seed words (common random
numbers: the same productivity path for every theta, so that J moves only
with theta). The search works in the unit cube of the bounds (in logs for a
log scale):

1. a global start: a scrambled Sobol design of the bounds, every point solved
   at once;
2. from the best few points, local searches side by side: least squares
   (scipy's trust-region reflective method) or L-BFGS-B with forward
   differences whose points are solved together with the point itself, or
   Nelder-Mead and Powell one evaluation at a time;
3. the objective along each free parameter around the estimate, the other
   parameters at the estimate (one batch).

A point whose solve fails or does not converge counts as a large deviation
(PENALTY per target: J = PENALTY^2 times the sum of the weights), so that the
searches turn away from it; history.csv gives that J, and its status column
says the point failed. It is never the estimate.

With warm starts (the default), every solve of a local search starts from
the solution of the search's previous point (the last one that converged;
the search's first from its point of the global design), and the difference
points of a call from the same solution as the point itself. Which solution
a solve starts from is part of its run key, so the searches stay
deterministic however the solves are spread over the workers.
"""

import concurrent.futures as cf
import io
import math
import threading
import time
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from labreport import moments as mm
from labreport.errors import InputError

from . import columns as col
from . import inference as inf
from . import lsm as lsmod
from . import spec as sp
from .engines import Aborted
from .files import csv_text, write_atomic, write_text
from .point import COLD, run_series, sample_values, solver_sha256
from .progress import Progress, duration
from .runner import Point, Runner
from .session import (EXIT_FAILED, EXIT_OK, UsageError, check_base, interrupted_status, interruption,
                      key_types, open_study, resolve_workers, resolver, stop, with_early_engine)

PENALTY = 100.0


@dataclass
class Evaluation:
    number: int  # 1-based, in history.csv
    phase: str
    u: np.ndarray  # point in the unit cube
    params: dict
    objective: float
    residuals: np.ndarray
    row: dict
    ok: bool = True  # the solve converged and gave every target moment
    # The target moments of each simulated sample of the data's length
    # (samples x targets), None for a point that failed.
    samples: np.ndarray | None = None
    step: int = 1  # the step of the estimate whose objective this is


def moment_samples(folder: Path, names: list[str], quarters: int, samples: int) -> np.ndarray:
    """The moments `names` of each of `samples` consecutive samples of
    `quarters` quarters of a run's simulated months (samples x names): its
    series read as its row's moments read them."""
    return sample_matrix(sample_values(run_series(folder), quarters, samples), names)


def sample_matrix(per_sample: list[dict], names: list[str]) -> np.ndarray:
    """The moments `names` of each sample (samples x names)."""
    return np.array([[values[n] for n in names] for values in per_sample], dtype=float)


def diagonal_weight(spec: sp.EstimateSpec) -> np.ndarray:
    """The first step's weighting: weight / target^2 (squared relative
    deviations)."""
    return np.diag([w / (t * t) for t, w in spec.targets.values()])


class Objective:
    """J = (m - t)' W (m - t) over the unit cube of the free parameters, m the
    mean of the target moments over `samples` simulated samples of the data's
    length, evaluated through the runner (points of one call solved at
    once), every distinct point kept. Objectives of the steps of one estimate
    share one history (and its lock); overrides are calibration keys over
    the spec's [set] (the longer simulation of the covariance)."""

    def __init__(self, spec: sp.EstimateSpec, runner: Runner, lsm, resolve_workers: int = 8,
                 runs: Path | None = None, weight: np.ndarray | None = None,
                 samples: int | None = None, overrides: dict | None = None,
                 share: "Objective | None" = None, step: int = 1):
        self.spec = spec
        self.runner = runner
        self.lsm = lsm
        self.resolve_workers = resolve_workers
        self.runs = runs
        self.names = list(spec.targets)
        self.targets = np.array([spec.targets[n][0] for n in self.names])
        self.W = diagonal_weight(spec) if weight is None else np.asarray(weight, dtype=float)
        # r = R (m - t) with R' R = W (R from W's eigenvectors: W may be singular,
        # a target of weight 0).
        lam, vec = np.linalg.eigh((self.W + self.W.T) / 2)
        self.R = np.sqrt(np.clip(lam, 0.0, None))[:, None] * vec.T
        self.penalty = PENALTY * np.abs(self.targets) * np.sqrt(np.diag(self.W))
        self.samples = samples or spec.samples
        self.overrides = overrides or {}
        self.step = step
        self.history: list[Evaluation] = share.history if share else []
        self.lock = share.lock if share else threading.Lock()
        # (hash, samples) -> the samples' moments, or why there are none
        self.moments = share.moments if share else {}
        # (point, run key of its start) -> its evaluation
        self.by_key: dict[tuple, Evaluation] = {}

    def params(self, u) -> dict:
        values = {}
        for f, x in zip(self.spec.free, np.clip(np.asarray(u, dtype=float), 0.0, 1.0)):
            v = float(sp.to_bounds(x, f.lo, f.hi, f.scale))
            values[f.key] = min(max(v, f.lo), f.hi)
        return values

    def unit(self, params: dict) -> np.ndarray:
        return np.array([float(sp.from_bounds(params[f.key], f.lo, f.hi, f.scale))
                         for f in self.spec.free])

    def _samples(self, row: dict) -> np.ndarray | None:
        """The target moments of the samples of a completed run (cached); a
        note in the row's message when they cannot be computed."""
        key = (row["hash"], self.samples)
        if key not in self.moments:
            try:
                self.moments[key] = moment_samples(self.runs / row["hash"], self.names,
                                                   self.spec.quarters, self.samples)
            except (InputError, ValueError, KeyError, OSError) as e:
                self.moments[key] = "no moments of the samples: %s" % e
        value = self.moments[key]
        if isinstance(value, str):
            row["message"] = "; ".join(s for s in (row.get("message"), value) if s)
            return None
        return value

    def _score(self, row: dict) -> tuple[float, np.ndarray, bool, np.ndarray | None]:
        """J, the residuals whose squares add up to it, whether the point
        counts (a failed one has the penalty), and the samples' moments."""
        samples = self._samples(row) if row.get("status") == col.OK else None
        ok = samples is not None and bool(np.all(np.isfinite(samples)))
        if samples is not None:
            for name, values in zip(self.names, samples.T):
                mean, low, high = mm.sample_summary(values)
                row["mean_" + name], row["p05_" + name], row["p95_" + name] = mean, low, high
        if ok:
            r = self.R @ (samples.mean(axis=0) - self.targets)
        else:
            r = self.penalty.copy()
        return float(np.sum(r * r)), r, ok, samples

    def fitted(self, e: Evaluation) -> np.ndarray:
        """The mean of the target moments over the samples."""
        return e.samples.mean(axis=0)

    def evaluate(self, us: list, phase: str, on_outcome=None,
                 start: "Evaluation | str | None" = None) -> list[Evaluation]:
        """The evaluations of points of the unit cube, solved at once; from
        the solution of the evaluation start when given (it converged), or
        from the run of that run key."""
        wanted = [self.params(u) for u in us]
        if isinstance(start, str):
            begin = "" if start == COLD else start
        else:
            begin = start.row["hash"] if start is not None else ""
        keys = [(tuple(sorted(p.items())), begin) for p in wanted]
        with self.lock:
            new = [(k, p) for k, p in dict(zip(keys, wanted)).items() if k not in self.by_key]
        if new:
            merged = [dict(self.spec.fixed, **self.overrides, **p) for _, p in new]
            resolved = lsmod.resolve_many(self.lsm, self.spec.base, merged,
                                          workers=self.resolve_workers)
            points = [Point(i, p, r, start=begin)
                      for i, ((_, p), r) in enumerate(zip(new, resolved))]
            # The samples' moments are made by the workers with the rows (a
            # run reused has none: they are read here).
            outcomes = self.runner.solve(points, on_outcome,
                                         samples=(self.spec.quarters, self.samples))
            with self.lock:
                for (k, p), pt, outcome in zip(new, points, outcomes):
                    if k in self.by_key:
                        continue
                    row = dict(p)
                    row.update(outcome.columns())
                    if not row["hash"]:
                        row["hash"] = pt.resolved.hash
                    if outcome.samples is not None and outcome.hash == row["hash"]:
                        self.moments.setdefault((row["hash"], self.samples),
                                                sample_matrix(outcome.samples, self.names))
                    objective, residuals, ok, samples = self._score(row)
                    e = Evaluation(len(self.history) + 1, phase, self.unit(p), p, objective,
                                   residuals, row, ok, samples, self.step)
                    self.history.append(e)
                    self.by_key[k] = e
        with self.lock:
            return [self.by_key[k] for k in keys]

    def best(self) -> Evaluation | None:
        """The best evaluation of this objective (the Jacobian's and the
        covariance's points are not candidates)."""
        with self.lock:
            done = [e for e in self.by_key.values() if e.ok and e.step == self.step
                    and not e.phase.endswith(("jacobian", "covariance"))]
        return min(done, key=lambda e: (e.objective, e.number)) if done else None


def _neighbours(u: np.ndarray, h: float) -> tuple[list, list]:
    """Forward-difference points of u (backward at the upper bound)."""
    points, steps = [], []
    for i in range(len(u)):
        step = h if u[i] + h <= 1.0 else -h
        v = u.copy()
        v[i] += step
        points.append(v)
        steps.append(step)
    return points, steps


def local_search(objective: Objective, spec: sp.EstimateSpec, start: Evaluation, n: int,
                 say, phase: str = "") -> dict:
    """One local search from a point of the global design (or of the first
    step's estimate)."""
    # Late: scipy's optimizers take a while to load (as qmc below).
    from scipy.optimize import least_squares, minimize

    phase = phase or "local %d" % n
    calls = [0]
    h = spec.diff_step
    # The search's previous point that converged (the next solves start from
    # it), and the start each point of the search had, so that a point asked
    # for again (the Jacobian at the point just evaluated) is the same
    # evaluation, and its difference points start where it started.
    last = [start if start.row.get("status") == col.OK else None]
    started: dict[tuple, Evaluation | None] = {tuple(start.u): None}

    def evaluate(us: list) -> list[Evaluation]:
        if not spec.warm:
            return objective.evaluate(us, phase)
        key = tuple(np.clip(np.asarray(us[0], dtype=float), 0.0, 1.0))
        begin = started.setdefault(key, last[0])
        evaluations = objective.evaluate(us, phase, start=begin)
        if evaluations[0].row.get("status") == col.OK:
            last[0] = evaluations[0]
        return evaluations

    def batch(u):
        u = np.clip(np.asarray(u, dtype=float), 0.0, 1.0)
        points, steps = _neighbours(u, h)
        evaluations = evaluate([u] + points)
        return evaluations[0], evaluations[1:], steps

    def report(e: Evaluation):
        calls[0] += 1
        best = objective.best()
        say("estimate: %s, evaluation %d: objective %.6g at %s (best so far %.6g)"
            % (phase, calls[0], e.objective, _show(e.params),
               best.objective if best else math.nan))

    def single(u):
        u = np.clip(np.asarray(u, dtype=float), 0.0, 1.0)
        e = evaluate([u])[0]
        report(e)
        return e.objective

    if spec.method == "least_squares":
        def fun(u):
            e, _, _ = batch(u)
            report(e)
            return e.residuals

        def jac(u):
            e, around, steps = batch(u)
            return np.column_stack([(a.residuals - e.residuals) / s
                                    for a, s in zip(around, steps)])

        result = least_squares(fun, start.u, jac=jac, bounds=(0.0, 1.0), method="trf",
                               xtol=spec.xtol, ftol=spec.ftol, gtol=1e-12,
                               max_nfev=spec.max_evaluations)
    elif spec.method == "L-BFGS-B":
        def value(u):
            e, _, _ = batch(u)
            report(e)
            return float(np.sum(e.residuals ** 2))

        def gradient(u):
            e, around, steps = batch(u)
            j0 = float(np.sum(e.residuals ** 2))
            return np.array([(float(np.sum(a.residuals ** 2)) - j0) / s
                             for a, s in zip(around, steps)])

        result = minimize(value, start.u, jac=gradient, method="L-BFGS-B",
                          bounds=[(0.0, 1.0)] * len(start.u),
                          options={"maxfun": spec.max_evaluations, "ftol": spec.ftol})
    else:
        options = {"maxfev": spec.max_evaluations}
        if spec.method == "Nelder-Mead":
            options.update(xatol=spec.xtol, fatol=spec.ftol)
        else:
            options.update(xtol=spec.xtol, ftol=spec.ftol)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            result = minimize(single, start.u, method=spec.method,
                              bounds=[(0.0, 1.0)] * len(start.u), options=options)
    end = evaluate([np.clip(result.x, 0.0, 1.0)])[0]
    status = int(getattr(result, "status", -1))
    if spec.method == "least_squares":
        capped = status == 0
    else:
        capped = status == 1 or (spec.method in ("Nelder-Mead", "Powell") and status == 2)
    return {"start": n, "from": start.params, "to": end.params, "objective": end.objective,
            "calls": calls[0], "message": str(getattr(result, "message", "")),
            "converged": bool(result.success) and not capped, "capped": capped,
            "end": end.number}


def convergence(spec: sp.EstimateSpec, best: Evaluation, starts: list) -> tuple[bool, str]:
    """Whether the estimate is a converged search's end, and why (not)."""
    if not best.ok:
        return False, "the best point's solve did not converge"
    if not starts:
        return False, "no local search ([local] starts = 0): the best point of the design"
    ends = [s for s in starts if s["end"] == best.number]
    if not ends:
        return False, ("the best point (evaluation %d, %s) is not where a local search ended"
                       % (best.number, best.phase))
    done = [s for s in ends if s["converged"]]
    if done:
        return True, "local search %d met its tolerance" % done[0]["start"]
    s = ends[0]
    if s["capped"]:
        return False, ("local search %d stopped at its cap of %d evaluations (%s)"
                       % (s["start"], spec.max_evaluations, s["message"]))
    return False, "local search %d did not converge (%s)" % (s["start"], s["message"])


def _show(params: dict) -> str:
    return ", ".join("%s = %.6g" % (k, v) for k, v in params.items())


def profile(objective: Objective, spec: sp.EstimateSpec, best: Evaluation) -> dict:
    """J along each free parameter around the estimate: key -> evaluations."""
    if spec.profile_points <= 0:
        return {}
    us, owners = [], []
    for i, _f in enumerate(spec.free):
        lo = max(0.0, best.u[i] - spec.profile_span)
        hi = min(1.0, best.u[i] + spec.profile_span)
        for x in np.linspace(lo, hi, spec.profile_points):
            u = best.u.copy()
            u[i] = x
            us.append(u)
            owners.append(i)
    evaluations = objective.evaluate(us, "profile")
    out = {f.key: [best] for f in spec.free}
    for i, e in zip(owners, evaluations):
        out[spec.free[i].key].append(e)
    return {k: sorted({id(e): e for e in v}.values(), key=lambda e: e.params[k])
            for k, v in out.items()}


def profile_figure(key: str, scale: str, evaluations: list, best: Evaluation) -> bytes:
    # Late: matplotlib takes a second or so to load, needed only for the
    # profiles at the end.
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(5.5, 3.6))
    x = [e.params[key] for e in evaluations if e.ok]
    y = [e.objective for e in evaluations if e.ok]
    ax.plot(x, y, "o-", ms=4, color="#1f5fa8", label="objective J")
    ax.plot([best.params[key]], [best.objective], "s", color="#b8300a", ms=8, label="estimate")
    failed = [e.params[key] for e in evaluations if not e.ok]
    if failed:
        ax.plot(failed, [max(y) if y else 0.0] * len(failed), "x", color="#a00",
                label="solve failed")
    if scale == "log":
        ax.set_xscale("log")
    ax.set_xlabel(key)
    ax.set_ylabel("J")
    others = {k: v for k, v in best.params.items() if k != key}
    ax.set_title("J along %s%s" % (key, (" (%s)" % _show(others)) if others else ""),
                 fontsize=9)
    ax.legend(fontsize=8)
    fig.subplots_adjust(left=0.16, right=0.97, bottom=0.15, top=0.9)
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=90)
    plt.close(fig)
    return buf.getvalue()


def sample_columns(spec: sp.EstimateSpec) -> list[str]:
    """history.csv's columns of the target moments over the samples: their
    mean, 5th and 95th percentiles."""
    return ["%s_%s" % (kind, name) for name in spec.targets for kind in ("mean", "p05", "p95")]


def history_header(spec: sp.EstimateSpec) -> list[str]:
    return (["evaluation", "phase"] + [f.key for f in spec.free] + ["objective"]
            + sample_columns(spec) + col.STATUS_COLUMNS + col.RUN_COLUMNS + col.MOMENT_COLUMNS
            + col.ACCURACY_COLUMNS)


def write_history(out: Path, spec, objective: Objective) -> None:
    with objective.lock:
        rows = [dict(e.row, evaluation=e.number, phase=e.phase, objective=e.objective)
                for e in objective.history]
    write_text(out / "history.csv", csv_text(history_header(spec), rows))


FIT_COLUMNS = ["moment", "target", "target_se", "weight", "fitted", "fitted_p05", "fitted_p95",
               "relative_deviation", "deviation_se", "contribution"]


def fit_rows(objective: Objective, best: Evaluation, omega: np.ndarray | None = None) \
        -> list[dict]:
    """Each target: its value and standard error, the model's mean over the
    samples and its 5th and 95th percentiles, the deviation relative to the
    target and in standard errors of the difference ((1 + 1/S) times the
    moment's variance), its share e_i (W e)_i of J."""
    fitted = objective.fitted(best)
    e = fitted - objective.targets
    share = e * (objective.W @ e)
    se = np.sqrt(np.diag(omega)) if omega is not None else np.full(len(e), math.nan)
    scale = math.sqrt(inf.correction(objective.samples))
    rows = []
    for i, (name, t) in enumerate(zip(objective.names, objective.targets)):
        rows.append({"moment": name, "target": float(t), "target_se": float(se[i]),
                     "weight": float(objective.spec.targets[name][1]),
                     "fitted": float(fitted[i]), "fitted_p05": best.row["p05_" + name],
                     "fitted_p95": best.row["p95_" + name],
                     "relative_deviation": float(e[i] / abs(t)),
                     "deviation_se": float(e[i] / (scale * se[i])),
                     "contribution": float(share[i])})
    return rows


def toml_value(v) -> str:
    if isinstance(v, np.ndarray):
        v = v.tolist()
    if isinstance(v, np.floating):
        v = float(v)
    if isinstance(v, float):
        return repr(v) if math.isfinite(v) else ("inf" if v > 0 else "-inf" if v < 0 else "nan")
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, (list, tuple)):
        return "[%s]" % ", ".join(toml_value(x) for x in v)
    if isinstance(v, dict):
        return "{ %s }" % ", ".join("%s = %s" % (k, toml_value(x)) for k, x in v.items())
    return '"%s"' % str(v).replace("\\", "\\\\").replace('"', '\\"').replace("\n", " ")


# ------------------------------------------------------------------ inference


def jacobian_at(objective: Objective, spec: sp.EstimateSpec, best: Evaluation, phase: str) \
        -> tuple[np.ndarray, list[str]]:
    """The Jacobian (targets x free parameters, in the parameters' units) of
    the sample means at best, by central differences of spec.jacobian_step
    in the unit cube, the 2 d points solved at once (with warm starts, from
    best's solution); a side whose solve failed leaves the other side's
    one-sided difference. Notes on what was done otherwise."""
    points, pairs = inf.difference_points(best.u, spec.jacobian_step)
    begin = best if spec.warm and best.row.get("status") == col.OK else None
    evaluations = objective.evaluate(points, phase, start=begin)
    minus, plus, t_minus, t_plus, notes = [], [], [], [], []

    def theta(e):
        return np.array([e.params[f.key] for f in spec.free])

    for f, (a, b) in zip(spec.free, pairs):
        lo, hi = evaluations[a], evaluations[b]
        if not lo.ok and not hi.ok:
            notes.append("both difference points of %s failed" % f.key)
            lo = hi = None
        elif not lo.ok or not hi.ok:
            notes.append("a difference point of %s failed: one-sided difference" % f.key)
            lo, hi = (best, hi) if hi.ok else (lo, best)
        if lo is None:
            k = len(objective.names)
            minus.append(np.full(k, math.nan))
            plus.append(np.full(k, math.nan))
            t_minus.append(theta(best))
            t_plus.append(theta(best) + 1.0)
            continue
        minus.append(objective.fitted(lo))
        plus.append(objective.fitted(hi))
        t_minus.append(theta(lo))
        t_plus.append(theta(hi))
    return inf.jacobian(minus, plus, t_minus, t_plus), notes


def parameter_scale(spec: sp.EstimateSpec, params: dict) -> np.ndarray:
    """d parameter / d unit coordinate at params: the bounds' width on a
    linear scale, the parameter times the log of their ratio on a log one."""
    return np.array([(f.hi - f.lo) if f.scale == "linear" else params[f.key]
                     * math.log(f.hi / f.lo) for f in spec.free])


def given_covariance(spec: sp.EstimateSpec) -> tuple[np.ndarray | None, str]:
    """The targets' covariance when the spec gives it (their standard errors
    or a matrix; the data's is made before), and what it is."""
    if spec.target_se:
        return (np.diag([spec.target_se[n] ** 2 for n in spec.targets]),
                "the targets' standard errors ([targets] se), uncorrelated")
    if spec.covariance is not None:
        return np.array(spec.covariance, dtype=float), "the covariance of [inference]"
    return None, ""


def step_figures(spec, objective: Objective, best: Evaluation, G: np.ndarray,
                 omega: np.ndarray) -> dict:
    """Standard errors, intervals, the sensitivity and identification of one
    step's estimate."""
    theta = np.array([best.params[f.key] for f in spec.free])
    out = {"theta": theta, "jacobian": G}
    if not np.all(np.isfinite(G)):
        nan = np.full(len(theta), math.nan)
        out.update(covariance=np.full((len(theta),) * 2, math.nan), se=nan, low=nan, high=nan,
                   sensitivity=np.full((len(theta), len(objective.names)), math.nan),
                   standardized=np.full((len(theta), len(objective.names)), math.nan),
                   singular_values=[math.nan] * len(theta), condition_number=math.nan)
        return out
    covariance = inf.sandwich(G, objective.W, omega, objective.samples)
    se, low, high = inf.intervals(theta, covariance, spec.level)
    sens = inf.sensitivity(G, objective.W)
    moment_se = np.sqrt(np.diag(omega))
    out.update(covariance=covariance, se=se, low=low, high=high, sensitivity=sens,
               standardized=inf.standardized_sensitivity(sens, moment_se, se))
    out.update(inf.identification(G, moment_se, parameter_scale(spec, best.params)))
    return out


def model_covariance(objective: Objective, spec: sp.EstimateSpec, best: Evaluation,
                     burn_in: int) -> tuple[np.ndarray | None, str, Evaluation]:
    """The covariance of the target moments over spec.cov_samples samples of
    the data's length simulated at the estimate (one solve of a longer
    simulation)."""
    months = spec.cov_samples * spec.quarters * mm.MONTHS_PER_QUARTER
    periods = max(int(spec.fixed["periods"]), burn_in + months)
    longer = Objective(spec, objective.runner, objective.lsm, objective.resolve_workers,
                       objective.runs, samples=spec.cov_samples,
                       overrides={"periods": periods}, share=objective, step=0)
    (e,) = longer.evaluate([best.u], "covariance")
    what = ("the model's at the estimate: %d simulated samples of %d quarters (evaluation %d)"
            % (spec.cov_samples, spec.quarters, e.number))
    if not e.ok:
        return None, what, e
    return np.cov(e.samples, rowvar=False, ddof=1).reshape(len(spec.targets),
                                                           len(spec.targets)), what, e


def prepare(spec: sp.EstimateSpec, lsm) -> int:
    """The simulated months every evaluation needs (samples of the data's
    length after the burn-in) as `periods` over [set], unless [set] gives
    more; the base's burn_in."""
    r = lsmod.resolve(lsm, spec.base, spec.fixed)
    keys = lsmod.calibration_keys(r.text)
    burn_in = int(keys["burn_in"])
    months = spec.samples * spec.quarters * mm.MONTHS_PER_QUARTER
    if "periods" in spec.fixed:
        if int(spec.fixed["periods"]) - burn_in < months:
            raise UsageError("%s: [set] periods = %d holds %d months after the burn-in of %d; "
                             "[moments] asks for %d samples of %d quarters (%d months)"
                             % (spec.path, spec.fixed["periods"],
                                int(spec.fixed["periods"]) - burn_in, burn_in, spec.samples,
                                spec.quarters, months))
    else:
        spec.fixed["periods"] = burn_in + months
    return burn_in


def read_targets(spec: sp.EstimateSpec) -> dict | None:
    """With [inference] data: the data's moments become the targets' values;
    their covariance and how it was made."""
    if spec.data is None:
        return None
    try:
        data = inf.data_moments(spec.data, list(spec.targets), spec.data_method, spec.block,
                                spec.replications, spec.data_seed, spec.lags)
    except inf.DataError as e:
        raise UsageError("%s: [inference] data: %s" % (spec.path, e)) from e
    for name, value in zip(list(spec.targets), data["values"]):
        if value == 0 or not math.isfinite(value):
            raise UsageError("%s: [inference] data: %s = %r in the data: deviations are "
                             "relative to the target" % (spec.path, name, value))
        spec.targets[name] = (float(value), spec.targets[name][1])
    if not spec.quarters_given:
        spec.quarters = data["quarters"]
    return data


# ---------------------------------------------------------------- estimate.toml


def estimate_toml(spec, best: Evaluation, starts: list, facts: dict,
                  result: dict | None = None) -> str:
    second = (result or {}).get("second_search")
    # The estimate of an efficient step is where its search ended, or not.
    converged, why = convergence(spec, best, [second] if second else starts)
    if second:
        why = "efficient step: " + why
    lines = ["# Simulated method of moments: J = (m - t)' W (m - t), m the mean of the target",
             "# moments over samples of the data's length; the fit in fit.csv; every evaluation",
             "# in history.csv; the calibration of the estimate in estimate_calibration.toml",
             "# (lsm solve repeats it); the page estimate.html shows these figures.",
             "", "[estimate]"]
    for f in spec.free:
        lines.append("%s = %s" % (f.key, toml_value(best.params[f.key])))
    lines += ["objective = %s" % toml_value(best.objective),
              "evaluation = %d" % best.number,
              "hash = %s" % toml_value(best.row["hash"]),
              "converged = %s" % toml_value(converged),
              "converged_why = %s" % toml_value(why), "",
              "[bounds]"]
    for f in spec.free:
        lines.append("%s = { bounds = [%s, %s], scale = \"%s\" }"
                     % (f.key, toml_value(f.lo), toml_value(f.hi), f.scale))
    lines += ["", "[search]"]
    for k, v in facts.items():
        lines.append("%s = %s" % (k, toml_value(v)))
    for s in starts:
        lines += ["", "[[start]]"]
        for k in ("start", "from", "to", "objective", "calls", "converged", "message"):
            lines.append("%s = %s" % (k if k != "from" else "from_point",
                                      toml_value(s[k])))
    if second:
        lines += ["", "[second_step_search]"]
        for k in ("from", "to", "objective", "calls", "converged", "message"):
            lines.append("%s = %s" % (k if k != "from" else "from_point",
                                      toml_value(second[k])))
    if result:
        lines += inference_toml(spec, result)
    return "\n".join(lines) + "\n"


def _step_toml(spec, table: str, figures: dict) -> list[str]:
    keys = [f.key for f in spec.free]
    lines = ["", "[%s]" % table,
             "# the estimate, its standard error and %g %% interval, per free parameter"
             % (100 * spec.level)]
    for i, k in enumerate(keys):
        lines.append("%s = { value = %s, se = %s, low = %s, high = %s }"
                     % (k, toml_value(float(figures["theta"][i])),
                        toml_value(float(figures["se"][i])), toml_value(float(figures["low"][i])),
                        toml_value(float(figures["high"][i]))))
    lines += ["parameters = %s" % toml_value(keys),
              "covariance = %s" % toml_value(figures["covariance"]),
              "# d moment / d parameter: a row per target, a column per parameter",
              "jacobian = %s" % toml_value(figures["jacobian"]),
              "# (G'WG)^-1 G'W: a row per parameter, a column per target; the change of the",
              "# estimate per unit change of a target",
              "sensitivity = %s" % toml_value(figures["sensitivity"]),
              "# the same in standard errors (of the target and of the parameter)",
              "sensitivity_standardized = %s" % toml_value(figures["standardized"]),
              "# of diag(1 / se of the moments) G diag(d parameter / d unit of its bounds)",
              "singular_values = %s" % toml_value(figures["singular_values"]),
              "condition_number = %s" % toml_value(figures["condition_number"])]
    return lines


def inference_toml(spec, result: dict) -> list[str]:
    lines = ["", "[inference]",
             "samples = %d" % spec.samples, "quarters = %d" % spec.quarters,
             "correction = %s" % toml_value(inf.correction(spec.samples)),
             "covariance_source = %s" % toml_value(result["omega_source"]),
             "jacobian_step = %s" % toml_value(spec.jacobian_step),
             "level = %s" % toml_value(spec.level),
             "weighting = %s" % toml_value(result["weighting"]),
             "targets = %s" % toml_value(list(spec.targets)),
             "moment_covariance = %s" % toml_value(result["omega"]
                                                   if result["omega"] is not None else []),
             "notes = %s" % toml_value(result["notes"])]
    if result.get("first") is not None:
        lines += _step_toml(spec, "first_step", result["first"])
    if result.get("final") is not None:
        lines += _step_toml(spec, "standard_errors", result["final"])
    j = result.get("j")
    lines += ["", "[j_test]"]
    if j is None:
        lines.append("# no J: the weighting is not the efficient one ([inference] efficient)")
        lines.append("computed = false")
    else:
        lines += ["computed = true", "J = %s" % toml_value(j["J"]), "dof = %d" % j["dof"],
                  "p_value = %s" % toml_value(j["p_value"])]
    for row in result.get("fit", []):
        lines += ["", "[[fit]]"] + ["%s = %s" % (k, toml_value(v)) for k, v in row.items()]
    return lines


def run(args, lsm) -> int:
    """The estimate: its engine started as the command begins, as a sweep's
    is, and its calibrations resolved as a sweep's are (in this process
    through the module lsm where the solves go through it)."""
    return with_early_engine(args, True, lambda engine: _run(args, lsm, engine))


def _run(args, lsm, engine) -> int:
    spec_path = Path(args.spec)
    by = resolver(args, lsm)
    spec = sp.load_estimate(spec_path, key_types(by))
    data = read_targets(spec)
    check_base(by, spec)
    burn_in = prepare(spec, by)
    folder = open_study(args, spec_path)
    out = folder.path
    runner = Runner(engine, out, args.lsm, args.time_limit, args.retries, folder.token,
                    solver_sha256(args.solver, lsm), args.solver)
    progress = Progress("estimate (global design)", spec.global_points)
    # Now: a Dask engine says nothing of its workers once it is closed.
    described = engine.describe()
    progress.say("estimate: %s free (%s), %d targets, %d global points, %d local starts (%s); "
                 "moments over %d samples of %d quarters; %s"
                 % (len(spec.free), ", ".join(f.key for f in spec.free),
                    len(spec.targets), spec.global_points, spec.starts, spec.method,
                    spec.samples, spec.quarters, described))
    objective = Objective(spec, runner, by, resolve_workers(args), runs=out / "runs")
    final = objective
    start = time.monotonic()
    starts: list = []
    result: dict = {"notes": []}
    try:
        from scipy.stats import qmc  # late: slow to load

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            design = qmc.Sobol(d=len(spec.free), scramble=True,
                               seed=spec.global_seed).random(spec.global_points)
        objective.evaluate(list(design), "global", lambda p, o: progress.update(o))
        write_history(out, spec, objective)
        ranked = sorted((e for e in objective.history if e.ok),
                        key=lambda e: (e.objective, e.number))
        if not ranked:
            engine.close()
            progress.say("estimate: no point of the global design was solved: no estimate "
                         "(history.csv says why)")
            return EXIT_FAILED
        chosen = ranked[:spec.starts]
        if chosen:
            with cf.ThreadPoolExecutor(max_workers=len(chosen)) as pool:
                futures = [pool.submit(local_search, objective, spec, e, n, progress.say)
                           for n, e in enumerate(chosen, start=1)]
                try:
                    for f in futures:
                        while True:
                            try:
                                starts.append(f.result(timeout=1.0))
                                break
                            except cf.TimeoutError:
                                continue
                except BaseException:
                    # The searches stop with the solves they wait for.
                    stop(runner, engine)
                    raise
        best = objective.best()
        write_history(out, spec, objective)
        profiles = profile(objective, spec, best)
        best = objective.best()
        write_history(out, spec, objective)
        result = infer(spec, objective, best, data, burn_in, progress.say)
        if result.get("second") is not None:
            final = result["second"]
        write_history(out, spec, objective)
    except (KeyboardInterrupt, Aborted) as e:
        stop(runner, engine, lambda: write_history(out, spec, objective))
        progress.say("estimate: %s; history.csv holds the %d evaluations done; the same "
                     "command goes on from there (solved points are reused)"
                     % (interruption(e), len(objective.history)))
        return interrupted_status(e)
    except BaseException:
        stop(runner, engine, lambda: write_history(out, spec, objective))
        raise
    engine.close()
    best = final.best()
    write_history(out, spec, objective)
    wall = time.monotonic() - start
    facts = {"method": spec.method, "global_points": spec.global_points,
             "starts": len(starts), "evaluations": len(objective.history),
             "solves": runner.solves, "reused": runner.reused, "wall_seconds": wall,
             "engine": described, "step": final.step}
    fit = fit_rows(final, best, result.get("omega"))
    result["fit"] = fit
    write_text(out / "estimate.toml", estimate_toml(spec, best, starts, facts, result))
    write_text(out / "fit.csv", csv_text(FIT_COLUMNS, fit))
    if result.get("final") is not None:
        write_text(out / "sensitivity.csv", sensitivity_csv(spec, result["final"]))
    calibration = out / "runs" / best.row["hash"] / "calibration.toml"
    write_atomic(out / "estimate_calibration.toml", calibration.read_bytes())
    for f in spec.free:
        if f.key in profiles:
            write_atomic(out / ("profile_%s.png" % f.key),
                         profile_figure(f.key, f.scale, profiles[f.key], best
                                        if final is objective else objective.best()))
    # Late: the page draws with matplotlib, slow to load.
    from . import estimatereport

    write_text(out / "estimate.html", estimatereport.page(spec, best, fit, result, profiles,
                                                          objective.best(), facts))
    progress.say("estimate: %s, objective %.6g (evaluation %d of %d); %d solves, %d reused, "
                 "in %s" % (_show(best.params), best.objective, best.number,
                            len(objective.history), runner.solves, runner.reused,
                            duration(wall)))
    figures = result.get("final")
    if figures is not None:
        for i, f in enumerate(spec.free):
            progress.say("estimate:   %-14s %10.6g  se %10.4g  [%.6g, %.6g]"
                         % (f.key, figures["theta"][i], figures["se"][i], figures["low"][i],
                            figures["high"][i]))
    if result.get("j") is not None:
        j = result["j"]
        progress.say("estimate:   J = %.4g, %d degrees of freedom, p = %.4g"
                     % (j["J"], j["dof"], j["p_value"]))
    for r in fit:
        progress.say("estimate:   %-14s target %10.4f  fitted %10.4f  (%+.2f %%)"
                     % (r["moment"], r["target"], r["fitted"], 100 * r["relative_deviation"]))
    return EXIT_OK


def sensitivity_csv(spec, figures: dict) -> str:
    """The sensitivity matrix: a row per free parameter and target, the raw
    change per unit of the target and the standardized one."""
    rows = []
    for i, f in enumerate(spec.free):
        for j, name in enumerate(spec.targets):
            rows.append({"parameter": f.key, "moment": name,
                         "sensitivity": float(figures["sensitivity"][i, j]),
                         "standardized": float(figures["standardized"][i, j])})
    return csv_text(["parameter", "moment", "sensitivity", "standardized"], rows)


def at_bounds(spec, best: Evaluation) -> list[str]:
    """What to say of an estimate on a bound of its search: the standard
    errors assume an interior estimate."""
    return ["%s = %.6g is at a bound of its search: its standard error and interval assume "
            "an interior estimate" % (f.key, best.params[f.key])
            for f, x in zip(spec.free, best.u) if x <= 1e-6 or x >= 1 - 1e-6]


def infer(spec, objective: Objective, best: Evaluation, data: dict | None, burn_in: int,
          say) -> dict:
    """Standard errors of the first step's estimate (the sandwich with its
    diagonal weighting), and with [inference] efficient the second step from
    it with the efficient weighting, its standard errors and Hansen's J."""
    result: dict = {"notes": [], "second": None, "j": None, "first": None}
    if data is not None:
        omega, what = data["covariance"], "the data file %s (%d quarters): %s" % (
            spec.data, data["quarters"], data["method"])
    else:
        omega, what = given_covariance(spec)
        if omega is None:
            say("estimate: the moments' covariance at the estimate (%d samples)"
                % spec.cov_samples)
            omega, what, e = model_covariance(objective, spec, best, burn_in)
            if omega is None:
                result["notes"].append("the covariance's solve failed: %s"
                                       % e.row.get("message", ""))
    result.update(omega=omega, omega_source=what,
                  weighting="diagonal: weight / target^2 (relative deviations)")
    result["notes"] += at_bounds(spec, best)
    if omega is None:
        return result
    say("estimate: the Jacobian at the estimate (%d solves at once)" % (2 * len(spec.free)))
    G, notes = jacobian_at(objective, spec, best, "jacobian")
    result["notes"] += notes
    first = step_figures(spec, objective, best, G, omega)
    result["final"] = first
    if not spec.efficient:
        return result
    try:
        weight = inf.efficient_weight(omega, spec.samples)
    except np.linalg.LinAlgError:
        result["notes"].append("the moments' covariance is singular: no efficient step")
        return result
    second = Objective(spec, objective.runner, objective.lsm, objective.resolve_workers,
                       objective.runs, weight=weight, share=objective, step=2)
    # The first step's estimate again, from the same start: the same run.
    (begin,) = second.evaluate([best.u], "step 2 start", start=str(best.row.get("start", "")))
    say("estimate: the efficient step from the first step's estimate")
    search = local_search(second, spec, begin, 1, say, phase="step 2 local 1")
    result["second_search"] = search
    best2 = second.best()
    G2, notes = jacobian_at(second, spec, best2, "step 2 jacobian")
    result["notes"] += notes
    result.update(first=first, final=step_figures(spec, second, best2, G2, omega),
                  second=second,
                  weighting="efficient: ((1 + 1/S) Omega)^-1, Omega from the first step")
    result["notes"] += [n + " (second step)" for n in at_bounds(spec, best2)]
    result["j"] = inf.hansen_j(second.fitted(best2) - second.targets, omega, spec.samples,
                               len(spec.free))
    return result
