"""Solving points through an engine: the run folders as a cache (a completed
run of the same calibration hash is reused), one solve per distinct
calibration however many points or threads ask for it, a retry of a point
that fails, and the points in flight kept to the engine's capacity."""

import collections
import concurrent.futures as cf
import threading
from dataclasses import dataclass, field
from pathlib import Path

from . import columns as col
from . import point
from .engines import Aborted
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


@dataclass
class Outcome:
    """The final word on one calibration."""

    status: str
    message: str = ""
    attempts: int = 0
    source: str = ""  # "solved" (by this study), "reused" (a completed folder), "" (not run)
    hash: str = ""
    values: dict = field(default_factory=dict)

    def columns(self) -> dict:
        row = {"status": self.status, "message": self.message, "attempts": self.attempts,
               "source": self.source, "hash": self.hash}
        row.update(point.row_columns({"values": self.values}))
        return row


class Runner:
    def __init__(self, engine, out: Path, lsm: str | None, time_limit: float | None,
                 retries: int, token: str):
        self.engine = engine
        self.runs = out / "runs"
        self.lsm = lsm
        self.time_limit = time_limit
        self.retries = retries
        self.token = token
        self.solves = 0  # lsm runs started (retries included)
        self.reused = 0
        self._jobs: dict[str, cf.Future] = {}  # hash -> the Outcome of that calibration
        self._texts: dict[str, str] = {}
        self._lock = threading.Lock()

    def _cached(self, hash: str) -> Outcome | None:
        folder = self.runs / hash
        if not point.is_complete(folder, hash):
            return None
        row = point.read_row(folder)
        if not row or row.get("status") != col.OK:
            return None
        return Outcome(col.OK, row.get("message", ""), row.get("attempts", 1), "reused", hash,
                       row.get("values", {}))

    def _submit(self, hash: str, attempt: int) -> cf.Future:
        task = point.Task(hash=hash, text=self._texts[hash], runs=str(self.runs), lsm=self.lsm,
                          time_limit=self.time_limit, attempt=attempt, token=self.token)
        with self._lock:
            self.solves += 1
        return self.engine.submit(task)

    def _settle(self, hash: str, outcome: Outcome) -> None:
        with self._lock:
            job = self._jobs[hash]
            if not job.done():
                job.set_result(outcome)

    def abort(self) -> None:
        """Every calibration still open ends with Aborted (so that threads
        waiting for another's solve do not wait for ever)."""
        with self._lock:
            for job in self._jobs.values():
                if not job.done():
                    job.set_exception(Aborted())

    def solve(self, points: list[Point], on_outcome=None) -> list[Outcome]:
        """The outcome of every point, in the order given. on_outcome(point,
        outcome) is called as each becomes known."""
        outcomes: list[Outcome | None] = [None] * len(points)
        by_hash: dict[str, list[int]] = {}
        for i, p in enumerate(points):
            if p.resolved.refused:
                outcomes[i] = Outcome(col.INVALID, p.resolved.refused)
                if on_outcome:
                    on_outcome(p, outcomes[i])
            else:
                by_hash.setdefault(p.resolved.hash, []).append(i)
        mine = []
        jobs = {}
        with self._lock:
            for h, indices in by_hash.items():
                job = self._jobs.get(h)
                if job is None:
                    job = cf.Future()
                    self._jobs[h] = job
                    self._texts[h] = points[indices[0]].resolved.text
                    cached = self._cached(h)
                    if cached is not None:
                        self.reused += 1
                        job.set_result(cached)
                    else:
                        mine.append(h)
                jobs[h] = job
        queue = collections.deque(mine)
        running: dict[cf.Future, tuple[str, int, list[str]]] = {}
        open_jobs = {job: h for h, job in jobs.items()}
        limit = self.engine.capacity()

        def report_done():
            for job in [j for j in open_jobs if j.done()]:
                h = open_jobs.pop(job)
                outcome = job.result()  # Aborted when the study was interrupted
                for i in by_hash[h]:
                    outcomes[i] = outcome
                    if on_outcome:
                        on_outcome(points[i], outcome)

        report_done()
        while queue or running or open_jobs:
            while queue and (limit is None or len(running) < limit):
                h = queue.popleft()
                running[self._submit(h, 1)] = (h, 1, [])
            waiting = list(running) + [j for j in open_jobs if open_jobs[j] not in mine]
            done, _ = cf.wait(waiting, timeout=1.0, return_when=cf.FIRST_COMPLETED)
            for f in done:
                if f not in running:
                    continue
                h, attempt, earlier = running.pop(f)
                try:
                    result = f.result()
                    self.engine.receive(result, self.runs)
                    status, message = result["status"], result["message"]
                except (Aborted, cf.CancelledError):
                    raise Aborted() from None
                except Exception as e:  # noqa: BLE001 - the engine tells what it was
                    status, message = self.engine.failure(e)
                    result = {"values": {}}
                messages = earlier + [message] if message or earlier else []
                if status in col.RETRIED and attempt <= self.retries:
                    running[self._submit(h, attempt + 1)] = (h, attempt + 1, messages)
                    continue
                self._settle(h, Outcome(status, attempts_message(messages, message), attempt,
                                        "solved", h, result.get("values", {})))
            report_done()
        return outcomes
