"""The welfare of the wage rule: what living under the bargained wage instead
of the rigid one is worth to the household, in consumption.

With log utility, consumption raised by the share lambda in every month adds
log(1 + lambda) / (1 - beta) to the value, so the gain that makes a household
under the rigid wage (value V_a) as well off as under the bargained one (V_b)
is lambda = exp((1 - beta) (V_b - V_a)) - 1. It is taken at the steady-state
node and from each run's value averaged over its own simulated months, the
value interpolated at the month's state (own capital k = K, z, K, u).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .readers import Run
from .simulate import bracket

FIRST, SECOND = "rigid", "bargained"


def gain(beta: float, va: float, vb: float) -> float:
    """Consumption-equivalent gain of the value vb over va."""
    return float(np.expm1((1.0 - beta) * (vb - va)))


def steady_node_value(run: Run) -> float:
    """Val at the steady-state node: own and aggregate capital at the middle
    point of kgrid, the middle productivity state, unemployment at the middle
    point of urategrid."""
    m = run.model
    return float(run.Val[m.ik_ss, m.iz_mid, m.ik_ss, m.iu_ss])


def values_along(run: Run, iz: np.ndarray, k: np.ndarray, big_k: np.ndarray,
                 u: np.ndarray) -> np.ndarray:
    """Val interpolated linearly in own capital, aggregate capital and
    unemployment at states (k, iz, K, u), iz 0-based."""
    jk, wk = bracket(run.kgrid, k)
    jK, wK = bracket(run.kgrid, big_k)
    ju, wu = bracket(run.urategrid, u)
    v = run.Val
    total = np.zeros(np.shape(k))
    for dk, fk in ((0, 1 - wk), (1, wk)):
        for dK, fK in ((0, 1 - wK), (1, wK)):
            for du, fu in ((0, 1 - wu), (1, wu)):
                total = total + fk * fK * fu * v[jk + dk, iz, jK + dK, ju + du]
    return total


def simulated_mean_value(run: Run) -> float:
    """The household's value averaged over the run's written months, at each
    month's written state with own capital at aggregate capital."""
    first = run.model.first_month
    k, u = run.series["k"], run.series["u"]
    iz = run.iZdata[first - 1:first - 1 + k.size]
    return float(np.mean(values_along(run, iz, k, k, u)))


@dataclass
class Welfare:
    """lambda of the bargained over the rigid wage, at the steady-state node
    and over the simulated months, with the values behind them."""

    beta: float
    node: tuple[float, float]  # (V_a, V_b) at the steady-state node
    simulated: tuple[float, float]  # (mean V_a, mean V_b) over each run's months

    @property
    def at_node(self) -> float:
        return gain(self.beta, *self.node)

    @property
    def over_months(self) -> float:
        return gain(self.beta, *self.simulated)


def compare(rigid: Run, bargained: Run) -> Welfare:
    """The welfare of living under the second run's wage rule instead of the
    first's (the runs share their structural parameters, so their beta)."""
    return Welfare(rigid.model.beta,
                   (steady_node_value(rigid), steady_node_value(bargained)),
                   (simulated_mean_value(rigid), simulated_mean_value(bargained)))


def pair(runs: list[Run]) -> tuple[Run, Run] | str:
    """(rigid run, bargained run) when the runs given are one of each with the
    same structural parameters; else why there is no comparison."""
    rules = [r.wage for r in runs]
    if sorted(rules) != sorted([FIRST, SECOND]):
        return ("it needs a rigid-wage and a bargained-wage run with the same structural "
                "parameters; the runs given have the %s" % " and the ".join(
                    "%s wage" % w for w in rules))
    a, b = (runs[0], runs[1]) if rules[0] == FIRST else (runs[1], runs[0])
    differ = a.model.differences(b.model)
    if differ:
        return ("the two runs differ in their structural parameters (%s), so they do not "
                "describe the same household" % ", ".join(
                    "%s %s against %s" % (k, va, vb) for k, va, vb in differ))
    return a, b


EXPLANATION = (
    "lambda = exp((1 - beta) (V_b - V_a)) - 1 is the rise of consumption, the same share "
    "in every month and state, that would make the household living under the rigid wage "
    "(value V_a) as well off as under the bargained wage (value V_b); it is positive when the "
    "household is better off under the bargained wage and negative when it is better off "
    "under the rigid one.")


def statement(w: Welfare, label_a: str, label_b: str) -> str:
    """The report's sentences on the welfare of the wage rule."""
    return ("Living under the bargained wage (%s) instead of the rigid wage (%s) is worth "
            "lambda = %+.4f %% of consumption at the steady-state node (V_a = %.6f, "
            "V_b = %.6f) and %+.4f %% with each run's value averaged over its simulated months "
            "(mean V_a = %.6f, mean V_b = %.6f; beta = %.10g). %s"
            % (label_b, label_a, 100 * w.at_node, w.node[0], w.node[1], 100 * w.over_months,
               w.simulated[0], w.simulated[1], w.beta, EXPLANATION))
