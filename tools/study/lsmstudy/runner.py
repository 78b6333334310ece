"""Solving points through an engine: the run folders as a cache (a completed
run of the same run key is reused), one solve per distinct run key however
many points or threads ask for it, a retry of a point that fails, warm
starts (a point started from the solution of an earlier one, fixed by the
design, so that a chain of points runs in order while chains run side by
side), and the points in flight kept to the engine's capacity."""

import collections
import concurrent.futures as cf
import threading
from dataclasses import dataclass, field
from pathlib import Path

from . import columns as col
from . import point
from .engines import Aborted, Engine
from .lsm import Resolved


def attempts_message(messages: list[str], last: str) -> str:
    """The message of a point tried more than once: each attempt's."""
    if len(messages) > 1:
        return "; ".join("attempt %d: %s" % (n, m) for n, m in enumerate(messages, start=1)
                         if m)
    return last


@dataclass
class Point:
    index: int  # 0-based position in the study's design
    params: dict  # varied key -> value
    resolved: Resolved
    # Warm start along a chain: the positions (in the list given to
    # Runner.solve) of the earlier points of this point's chain, nearest
    # first. The point starts from the nearest of them whose solve converged,
    # or cold when none did; it waits for the nearest that is run.
    previous: list[int] = field(default_factory=list)
    # Without a chain: the run key of a converged run to start from ("" cold).
    start: str = ""


@dataclass
class Outcome:
    """The final word on one run key."""

    status: str
    message: str = ""
    attempts: int = 0
    source: str = ""  # "solved" (by this study), "reused" (a completed folder), "" (not run)
    hash: str = ""
    values: dict = field(default_factory=dict)
    start: str = ""  # the start's run key, "cold", or "" when not run
    # The moments of the samples the solve was asked for (point.Task.samples),
    # made with the row; None for a run reused or without them.
    samples: list | None = None

    def columns(self) -> dict:
        row = {"status": self.status, "message": self.message, "attempts": self.attempts,
               "source": self.source, "hash": self.hash, "start": self.start}
        row.update(point.row_columns({"values": self.values}))
        return row


class Runner:
    def __init__(self, engine: Engine, out: Path, lsm: str | None, time_limit: float | None,
                 retries: int, token: str, lsm_sha256: str = "", solver: str = "program"):
        self.engine = engine
        self.solver = solver  # point.SOLVERS
        self.runs = out / "runs"
        self.lsm = lsm
        self.time_limit = time_limit
        self.retries = retries
        self.token = token
        # The study's lsm: a failure recorded by the same program is reused.
        self.lsm_sha256 = lsm_sha256
        # A completed run is reused only when the same program made it.
        self.binary = lsm_sha256 or None
        self.solves = 0  # lsm runs started (retries included)
        self.reused = 0
        self._jobs: dict[str, cf.Future] = {}  # run key -> the Outcome of that run
        self._texts: dict[str, str] = {}
        self._starts: dict[str, str] = {}  # run key -> the start's run key ("" cold)
        self._samples: dict[str, tuple] = {}  # run key -> point.Task.samples
        self._lock = threading.Lock()

    def _cached(self, key: str) -> Outcome | None:
        folder = self.runs / key
        if not point.is_complete(folder, key, self.binary):
            failure = point.recorded_failure(self.runs, key, self.lsm_sha256)
            if failure is None:
                return None
            return Outcome(col.FAILED, str(failure.get("message", "")),
                           int(failure.get("attempts", 1)), "reused", key,
                           start=str(failure.get("start") or point.COLD))
        row = point.read_row(folder)
        if not row or row.get("status", col.OK) not in col.COMPLETED:
            return None
        return Outcome(row.get("status", col.OK), row.get("message", ""), row.get("attempts", 1),
                       "reused", key, row.get("values", {}), row.get("start") or point.COLD)

    def _submit(self, key: str, attempt: int) -> cf.Future:
        task = point.Task(hash=key, text=self._texts[key], runs=str(self.runs), lsm=self.lsm,
                          time_limit=self.time_limit, attempt=attempt, token=self.token,
                          start=self._starts[key], solver=self.solver,
                          samples=self._samples.get(key, ()))
        with self._lock:
            self.solves += 1
        return self.engine.submit(task)

    def _settle(self, key: str, outcome: Outcome) -> None:
        with self._lock:
            job = self._jobs[key]
            if not job.done():
                job.set_result(outcome)

    def abort(self) -> None:
        """Every run still open ends with Aborted (so that threads waiting for
        another's solve do not wait for ever)."""
        with self._lock:
            for job in self._jobs.values():
                if not job.done():
                    job.set_exception(Aborted())

    def solve(self, points: list[Point], on_outcome=None, on_dispatched=None,
              samples: tuple = ()) -> list[Outcome]:
        """The outcome of every point, in the order given. on_outcome(point,
        outcome) is called as each becomes known; on_dispatched() once, when
        no point waits for a worker any more (every one solving or solved, or
        waiting for its chain); samples: the moments of samples each solve
        made here is to give with its row (point.Task.samples)."""
        outcomes: list[Outcome | None] = [None] * len(points)
        by_key: dict[str, list[int]] = {}
        followers: dict[int, list[int]] = {}  # position -> the points waiting for it
        mine: set[str] = set()  # run keys this call solves
        queue: collections.deque = collections.deque()
        open_jobs: dict[cf.Future, str] = {}
        running: dict[cf.Future, tuple[str, int, list[str]]] = {}
        limit = self.engine.capacity()

        def start_of(i: int) -> str:
            p = points[i]
            if not p.previous:
                return p.start
            for j in p.previous:
                if outcomes[j].status == col.OK:
                    return outcomes[j].hash
            return ""

        def begin(i: int) -> None:
            """The run of point i, now that its start is known."""
            p = points[i]
            start = start_of(i)
            key = point.run_key(p.resolved.hash, start)
            by_key.setdefault(key, []).append(i)
            with self._lock:
                job = self._jobs.get(key)
                if job is None:
                    job = cf.Future()
                    self._jobs[key] = job
                    self._texts[key] = p.resolved.text
                    self._starts[key] = start
                    self._samples[key] = samples
                    cached = self._cached(key)
                    if cached is not None:
                        self.reused += 1
                        job.set_result(cached)
                    else:
                        mine.add(key)
                        queue.append(key)
            open_jobs[job] = key

        def settle(i: int, outcome: Outcome) -> None:
            outcomes[i] = outcome
            if on_outcome:
                on_outcome(points[i], outcome)
            for f in followers.pop(i, []):
                begin(f)

        for i, p in enumerate(points):
            if p.resolved.refused:
                outcomes[i] = Outcome(col.INVALID, p.resolved.refused)
                if on_outcome:
                    on_outcome(p, outcomes[i])
        for i, p in enumerate(points):
            if outcomes[i] is not None:
                continue
            # The nearest earlier point that is run (a refused one is settled
            # already); the chain runs in order, so when it is settled every
            # earlier one is.
            nearest = next((j for j in p.previous if outcomes[j] is None), None)
            if nearest is not None:
                followers.setdefault(nearest, []).append(i)
            else:
                begin(i)

        def report_done():
            while True:
                done = [j for j in open_jobs if j.done()]
                if not done:
                    return
                for job in done:
                    key = open_jobs.pop(job)
                    outcome = job.result()  # Aborted when the study was interrupted
                    for i in by_key[key]:
                        if outcomes[i] is None:
                            settle(i, outcome)

        report_done()
        while queue or running or open_jobs:
            while queue and (limit is None or len(running) < limit):
                key = queue.popleft()
                running[self._submit(key, 1)] = (key, 1, [])
            if on_dispatched is not None and not queue:
                on_dispatched()
                on_dispatched = None
            waiting = list(running) + [j for j in open_jobs if open_jobs[j] not in mine]
            done, _ = cf.wait(waiting, timeout=1.0, return_when=cf.FIRST_COMPLETED)
            self.engine.watch()
            for f in done:
                if f not in running:
                    continue
                key, attempt, earlier = running.pop(f)
                try:
                    result = f.result()
                    self.engine.receive(result, self.runs)
                    status, message = result["status"], result["message"]
                except Aborted:
                    raise
                except Exception as e:  # noqa: BLE001 - the engine tells what it was
                    # A task cancelled by the study's own stop is Aborted; one
                    # cancelled when the connection was lost is the engine's
                    # error; the engine says which.
                    status, message = self.engine.failure(e)
                    result = {"values": {}}
                messages = earlier + [message] if message or earlier else []
                if status in col.RETRIED and attempt <= self.retries:
                    running[self._submit(key, attempt + 1)] = (key, attempt + 1, messages)
                    continue
                outcome = Outcome(status, attempts_message(messages, message), attempt,
                                  "solved", key, result.get("values", {}),
                                  self._starts[key] or point.COLD, result.get("samples"))
                if status == col.FAILED and result.get("exit_status") in \
                        point.DETERMINISTIC_STATUSES and result.get("lsm_sha256"):
                    point.record_failure(self.runs, key, {
                        "status": status, "message": outcome.message, "attempts": attempt,
                        "start": outcome.start, "exit_status": result["exit_status"],
                        "lsm_sha256": result["lsm_sha256"]})
                self._settle(key, outcome)
            report_done()
        return outcomes
