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

from . import columns as col
from . import lsm as lsmod
from . import spec as sp
from .engines import Aborted, make_engine
from .files import csv_text, write_atomic, write_text
from .point import solver_sha256
from .progress import Progress, duration
from .runner import Point, Runner
from .session import (EXIT_FAILED, EXIT_OK, check_base, interrupted_status, interruption,
                      key_types, open_study, resolve_workers, stop)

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


class Objective:
    """J over the unit cube of the free parameters, evaluated through the
    runner (points of one call solved at once), every distinct point kept."""

    def __init__(self, spec: sp.EstimateSpec, runner: Runner, lsm, resolve_workers: int = 8):
        self.spec = spec
        self.runner = runner
        self.lsm = lsm
        self.resolve_workers = resolve_workers
        self.names = list(spec.targets)
        self.targets = np.array([spec.targets[n][0] for n in self.names])
        self.roots = np.sqrt([spec.targets[n][1] for n in self.names])
        self.history: list[Evaluation] = []
        # (point, run key of its start) -> its evaluation
        self.by_key: dict[tuple, Evaluation] = {}
        self.lock = threading.Lock()

    def params(self, u) -> dict:
        values = {}
        for f, x in zip(self.spec.free, np.clip(np.asarray(u, dtype=float), 0.0, 1.0)):
            v = float(sp.to_bounds(x, f.lo, f.hi, f.scale))
            values[f.key] = min(max(v, f.lo), f.hi)
        return values

    def unit(self, params: dict) -> np.ndarray:
        return np.array([float(sp.from_bounds(params[f.key], f.lo, f.hi, f.scale))
                         for f in self.spec.free])

    def _score(self, row: dict) -> tuple[float, np.ndarray, bool]:
        """J, the weighted residuals whose squares add up to it, and whether
        the point counts (a failed one has the penalty)."""
        m = np.array([col.number(row.get(n)) for n in self.names])
        ok = row.get("status") == col.OK and bool(np.all(np.isfinite(m)))
        if ok:
            r = self.roots * (m - self.targets) / np.abs(self.targets)
        else:
            r = np.full(len(self.names), PENALTY) * self.roots
        return float(np.sum(r * r)), r, ok

    def evaluate(self, us: list, phase: str, on_outcome=None,
                 start: "Evaluation | None" = None) -> list[Evaluation]:
        """The evaluations of points of the unit cube, solved at once; from
        the solution of the evaluation start when given (it converged)."""
        wanted = [self.params(u) for u in us]
        begin = start.row["hash"] if start is not None else ""
        keys = [(tuple(sorted(p.items())), begin) for p in wanted]
        with self.lock:
            new = [(k, p) for k, p in dict(zip(keys, wanted)).items() if k not in self.by_key]
        if new:
            merged = [dict(self.spec.fixed, **p) for _, p in new]
            resolved = lsmod.resolve_many(self.lsm, self.spec.base, merged,
                                          workers=self.resolve_workers)
            points = [Point(i, p, r, start=begin)
                      for i, ((_, p), r) in enumerate(zip(new, resolved))]
            outcomes = self.runner.solve(points, on_outcome)
            with self.lock:
                for (k, p), pt, outcome in zip(new, points, outcomes):
                    if k in self.by_key:
                        continue
                    row = dict(p)
                    row.update(outcome.columns())
                    if not row["hash"]:
                        row["hash"] = pt.resolved.hash
                    objective, residuals, ok = self._score(row)
                    e = Evaluation(len(self.history) + 1, phase, self.unit(p), p, objective,
                                   residuals, row, ok)
                    self.history.append(e)
                    self.by_key[k] = e
        with self.lock:
            return [self.by_key[k] for k in keys]

    def best(self) -> Evaluation | None:
        with self.lock:
            done = [e for e in self.history if e.ok]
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
                 say) -> dict:
    """One local search from a point of the global design."""
    # Late: scipy's optimizers take a while to load (as qmc below).
    from scipy.optimize import least_squares, minimize

    phase = "local %d" % n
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
        say("estimate: start %d, evaluation %d: objective %.6g at %s (best so far %.6g)"
            % (n, calls[0], e.objective, _show(e.params), best.objective if best else math.nan))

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


def history_header(spec: sp.EstimateSpec) -> list[str]:
    return (["evaluation", "phase"] + [f.key for f in spec.free] + ["objective"]
            + col.STATUS_COLUMNS + col.RUN_COLUMNS + col.MOMENT_COLUMNS + col.ACCURACY_COLUMNS)


def write_history(out: Path, spec, objective: Objective) -> None:
    with objective.lock:
        rows = [dict(e.row, evaluation=e.number, phase=e.phase, objective=e.objective)
                for e in objective.history]
    write_text(out / "history.csv", csv_text(history_header(spec), rows))


def fit_rows(objective: Objective, best: Evaluation) -> list[dict]:
    rows = []
    for name, t, root, r in zip(objective.names, objective.targets, objective.roots,
                                best.residuals):
        fitted = col.number(best.row.get(name))
        rows.append({"moment": name, "target": float(t), "weight": float(root * root),
                     "fitted": fitted, "relative_deviation": (fitted - t) / abs(t),
                     "contribution": float(r * r)})
    return rows


def toml_value(v) -> str:
    if isinstance(v, float):
        return repr(v) if math.isfinite(v) else ("inf" if v > 0 else "-inf" if v < 0 else "nan")
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, dict):
        return "{ %s }" % ", ".join("%s = %s" % (k, toml_value(x)) for k, x in v.items())
    return '"%s"' % str(v).replace("\\", "\\\\").replace('"', '\\"').replace("\n", " ")


def estimate_toml(spec, best: Evaluation, starts: list, facts: dict) -> str:
    converged, why = convergence(spec, best, starts)
    lines = ["# Simulated method of moments: J = sum of weight * ((moment - target) / target)^2",
             "# over the moments of fit.csv; every evaluation in history.csv; the calibration",
             "# of the estimate in estimate_calibration.toml (lsm solve repeats it).",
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
    return "\n".join(lines) + "\n"


def run(args, lsm) -> int:
    spec_path = Path(args.spec)
    spec = sp.load_estimate(spec_path, key_types(lsm))
    check_base(lsm, spec)
    folder = open_study(args, spec_path)
    out = folder.path
    engine = make_engine(args.engine, args.scheduler, args.workers, args.lsm, args.worker_wait)
    runner = Runner(engine, out, args.lsm, args.time_limit, args.retries, folder.token,
                    solver_sha256(args.solver, lsm), args.solver)
    progress = Progress("estimate (global design)", spec.global_points)
    progress.say("estimate: %s free (%s), %d targets, %d global points, %d local starts (%s); "
                 "%s" % (len(spec.free), ", ".join(f.key for f in spec.free),
                         len(spec.targets), spec.global_points, spec.starts, spec.method,
                         engine.describe()))
    objective = Objective(spec, runner, lsm, resolve_workers(args))
    start = time.monotonic()
    starts: list = []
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
    best = objective.best()
    write_history(out, spec, objective)
    wall = time.monotonic() - start
    facts = {"method": spec.method, "global_points": spec.global_points,
             "starts": len(starts), "evaluations": len(objective.history),
             "solves": runner.solves, "reused": runner.reused, "wall_seconds": wall,
             "engine": engine.describe()}
    write_text(out / "estimate.toml", estimate_toml(spec, best, starts, facts))
    fit = fit_rows(objective, best)
    write_text(out / "fit.csv", csv_text(["moment", "target", "weight", "fitted",
                                          "relative_deviation", "contribution"], fit))
    calibration = out / "runs" / best.row["hash"] / "calibration.toml"
    write_atomic(out / "estimate_calibration.toml", calibration.read_bytes())
    for f in spec.free:
        if f.key in profiles:
            write_atomic(out / ("profile_%s.png" % f.key),
                         profile_figure(f.key, f.scale, profiles[f.key], best))
    progress.say("estimate: %s, objective %.6g (evaluation %d of %d); %d solves, %d reused, "
                 "in %s" % (_show(best.params), best.objective, best.number,
                            len(objective.history), runner.solves, runner.reused,
                            duration(wall)))
    for r in fit:
        progress.say("estimate:   %-14s target %10.4f  fitted %10.4f  (%+.2f %%)"
                     % (r["moment"], r["target"], r["fitted"], 100 * r["relative_deviation"]))
    return EXIT_OK
