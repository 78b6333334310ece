"""Where the points run: a pool of processes on this machine, or a Dask
cluster. Both take tasks (point.Task) and give concurrent.futures.Future
objects whose result is the task's result dictionary: the interface Engine,
which the runner drives."""

import concurrent.futures as cf
import logging
import multiprocessing
import os
import re
import signal
import sys
import threading
import time
import uuid
import zlib
from concurrent.futures.process import BrokenProcessPool
from pathlib import Path
from typing import Protocol

from . import columns as col
from . import point


class EngineError(Exception):
    """The engine itself cannot go on (no scheduler, a lost connection)."""


# Seconds a Dask study waits for a worker when none is connected.
WORKER_WAIT = 300.0
SCHEMES = ("tcp", "tls")


def check_address(address: str) -> None:
    """A scheduler address of the form [SCHEME://]HOST:PORT, or EngineError."""
    how = "give it as tcp://HOST:PORT, e.g. tcp://10.0.0.5:8786"
    m = re.fullmatch(r"(?:([a-z]+)://)?(\[[0-9a-fA-F:.]+\]|[^:/\[\]\s]+)(?::([^:]*))?", address)
    if m is None:
        raise EngineError("--scheduler %r is not an address (%s)" % (address, how))
    scheme, _host, port = m.groups()
    if scheme is not None and scheme not in SCHEMES:
        raise EngineError("--scheduler %r: unknown protocol %r (%s)" % (address, scheme, how))
    if port is None:
        raise EngineError("--scheduler %r: no port (%s)" % (address, how))
    if not port.isdigit() or not 1 <= int(port) <= 65535:
        raise EngineError("--scheduler %r: the port %r is not a number from 1 to 65535 (%s)"
                          % (address, port, how))


class Aborted(Exception):
    """The study was interrupted."""


def machine_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class Engine(Protocol):
    """What the runner asks of an engine. submit() and failure() raise
    Aborted once abort() was called; an engine that cannot go on raises
    EngineError."""

    name: str  # as --engine names it

    def describe(self) -> str:
        """One line of the study's log: the engine and its workers."""

    def capacity(self) -> int | None:
        """How many solves run at once (None: as many as are submitted)."""

    def start(self) -> None:
        """Make the workers ready now, before the first task, so that their
        start-up overlaps the study's own (the design's resolve)."""

    def submit(self, task: point.Task) -> cf.Future:
        """Start a solve; the future's result is the task's result dictionary."""

    def failure(self, exc: BaseException) -> tuple[str, str]:
        """(status, message) of a task whose future raised exc."""

    def receive(self, result: dict, runs: Path) -> None:
        """Put the files that came with a result into the runs folder."""

    def watch(self) -> None:
        """Called while the study waits for results; raises EngineError when
        the engine is lost."""

    def abort(self) -> None:
        """Stop every solve under way now."""

    def close(self) -> None:
        """Let the solves under way end and release the workers."""


def pool_context(solver: str):
    """The way the local pool starts its processes: forked from a server
    process that has imported what a solve needs (the study's point module
    with the report's readers, and under solver "module" the module lsm)
    once, so that each worker is ready at once; the server itself is started
    afresh, not forked from the study, which runs threads. Where there is no
    fork server, each process is started afresh (spawn) and imports them
    itself."""
    try:
        context = multiprocessing.get_context("forkserver")
    except ValueError:
        return multiprocessing.get_context("spawn")
    context.set_forkserver_preload(point.preloaded_modules(solver))
    return context


class LocalEngine:
    """A pool of processes, each running one single-threaded lsm at a time."""

    name = "local"

    def __init__(self, workers: int | None = None, solver: str = "program"):
        self.workers = workers or machine_cores()
        self.solver = solver
        self._pool = None
        self._lock = threading.Lock()
        self._aborted = False
        self._starting: threading.Thread | None = None

    def describe(self) -> str:
        return "local engine, %d worker processes" % self.workers

    def capacity(self) -> int | None:
        return self.workers

    def start(self) -> None:
        """Start the pool's fork server and its first process now, in a thread
        of its own (the first process waits for the server's imports), with
        a task that does nothing; the pool forks the others as the points
        come, each in a few milliseconds once the server is up (and no more
        of them than there are points to solve)."""
        def start_all():
            try:
                self._ready_pool().submit(point.ready)
            except (Aborted, BrokenProcessPool, RuntimeError):
                pass  # the study has stopped, or the first task will say why
        with self._lock:
            if self._starting is not None:
                return
            self._starting = threading.Thread(target=start_all, daemon=True,
                                              name="study-pool-start")
            self._starting.start()

    def _ready_pool(self):
        with self._lock:
            if self._aborted:
                raise Aborted()
            if self._pool is None:
                self._pool = cf.ProcessPoolExecutor(
                    max_workers=self.workers, mp_context=pool_context(self.solver),
                    initializer=point.pool_initializer, initargs=(os.getpid(),))
            return self._pool

    def submit(self, task: point.Task) -> cf.Future:
        pool = self._ready_pool()
        try:
            return pool.submit(point.run_local, task)
        except BrokenProcessPool:
            self._drop(pool)
            return self._ready_pool().submit(point.run_local, task)

    def _drop(self, pool):
        with self._lock:
            if self._pool is pool:
                self._pool = None
        pool.shutdown(wait=False, cancel_futures=True)

    def failure(self, exc: BaseException) -> tuple[str, str]:
        """(status, message) of a task that gave no result."""
        if isinstance(exc, BrokenProcessPool):
            with self._lock:
                pool = self._pool
            if pool is not None:
                self._drop(pool)
            return col.LOST, "the pool process running it ended"
        if self._aborted:
            raise Aborted()
        return col.FAILED, "%s: %s" % (type(exc).__name__, exc)

    def receive(self, result: dict, runs: Path) -> None:
        """Nothing to do: a local task writes into the runs folder itself."""

    def watch(self) -> None:
        """Nothing to watch: the pool's processes are this study's own."""

    def abort(self) -> None:
        """Stop every running solve now (the pool processes end their lsm)."""
        with self._lock:
            self._aborted = True
            pool, self._pool = self._pool, None
        if pool is not None:
            for p in multiprocessing.active_children():
                p.terminate()
            pool.shutdown(wait=True, cancel_futures=True)

    def close(self) -> None:
        with self._lock:
            pool, self._pool = self._pool, None
        if pool is not None:
            pool.shutdown(wait=True)
            stop_fork_server()


def stop_fork_server() -> None:
    """End the pool's fork server now that the pool is gone, at once (it
    holds nothing of the study's): left to end with the study, its own exit
    (an interpreter with numpy and lsm loaded) would come after the study's,
    and whoever reads the study's standard error (the server has it too)
    would wait for it. Another pool of this process starts a new one."""
    try:
        from multiprocessing import forkserver

        server = forkserver._forkserver  # noqa: SLF001 - the one server of this process
        pid = server._forkserver_pid  # noqa: SLF001
    except (ImportError, AttributeError):
        return
    if pid is None:
        return
    try:
        os.kill(pid, signal.SIGKILL)
        server._stop()  # noqa: SLF001 - reaps it and forgets its address
    except (OSError, AttributeError):
        pass


class DaskEngine:
    """Tasks on a running Dask scheduler's workers. The client's package is
    imported and the scheduler connected to (and its workers checked) in a
    thread of its own from start() on, while the study resolves its design;
    whatever needs the cluster waits for it, and a fault of the connection
    is raised there. The results of finished tasks are fetched on the
    client's own loop, side by side (as_completed with their results), and
    handed to the study in batches by one thread."""

    name = "dask"

    def __init__(self, address: str, workers: int | None = None, lsm: str | None = None,
                 timeout: float = 20.0, worker_wait: float = WORKER_WAIT):
        check_address(address)
        self.address = address
        self.workers = workers
        self.worker_wait = worker_wait
        self.client = None
        self._lsm = lsm
        self._timeout = timeout
        self._futures: dict = {}  # key -> (the Dask future, the study's future)
        self._lock = threading.Lock()
        self._aborted = False
        self._closed = False
        self._watched = 0.0
        self._alone_since: float | None = None  # when the scheduler was seen without workers
        self._connecting: threading.Thread | None = None
        self._fault: EngineError | None = None
        self._completed = None  # distributed.as_completed of the tasks under way
        self._wake = threading.Condition()
        self._collector: threading.Thread | None = None

    def start(self) -> None:
        """Connect in a thread of its own (once)."""
        with self._lock:
            if self._connecting is not None:
                return
            self._connecting = threading.Thread(target=self._connect_quietly, daemon=True,
                                                name="study-dask-connect")
            self._connecting.start()

    def _connect_quietly(self) -> None:
        try:
            self._connect()
        except EngineError as e:
            self._fault = e
        except Exception as e:  # noqa: BLE001 - whatever the client could not make of it
            self._fault = EngineError("cannot connect to the Dask scheduler at %s: %s: %s"
                                      % (self.address, type(e).__name__, e))

    def _connect(self) -> None:
        try:
            # Late: distributed is slow to load and optional (the dask engine only).
            from distributed import Client, as_completed
        except ImportError:
            raise EngineError("the dask engine needs Debian's python3-distributed") from None
        # The client's own log would print each reconnection attempt and its
        # traceback; the study says in one line what became of the scheduler.
        for name in ("distributed", "distributed.client", "distributed.core",
                     "distributed.comm", "distributed.batched"):
            logging.getLogger(name).setLevel(logging.CRITICAL)
        try:
            client = Client(self.address, timeout=self._timeout, set_as_default=False)
        except (OSError, TimeoutError) as e:
            raise EngineError("cannot reach the Dask scheduler at %s: %s" % (self.address, e)) \
                from None
        except Exception as e:  # noqa: BLE001 - whatever the client could not make of it
            raise EngineError("cannot connect to the Dask scheduler at %s: %s: %s"
                              % (self.address, type(e).__name__, e)) from None
        with self._lock:
            self.client = client
            stopped = self._aborted or self._closed
        if stopped:  # the study ended meanwhile
            self._close_client()
            raise EngineError("the study stopped while connecting to %s" % self.address)
        self.check_workers(self._lsm)
        self._completed = as_completed([], loop=client.loop, with_results=True,
                                       raise_errors=False)
        # Notified as each result arrives (as_completed's own condition), and
        # when the engine is closed.
        self._wake = getattr(self._completed, "thread_condition", None) or threading.Condition()
        self._collector = threading.Thread(target=self._collect, daemon=True,
                                           name="study-dask-results")
        self._collector.start()

    def _ready(self):
        """The connected client (waits for the connection); EngineError when
        there is none."""
        self.start()
        self._connecting.join()
        if self._fault is not None:
            raise self._fault
        return self.client

    def lost(self) -> bool:
        return self.client is not None and self.client.status not in ("running", "connecting")

    def watch(self) -> None:
        """Called while the study waits for results: the connection is there,
        and so is a worker; with none for worker_wait seconds the study ends
        (EngineError)."""
        client = self._ready()
        with self._lock:
            now = time.monotonic()
            if self._aborted or now - self._watched < 1.0:
                return
            self._watched = now
            if self.lost():
                raise EngineError("lost the connection to the Dask scheduler at %s"
                                  % self.address)
            if client.status != "running":
                return  # reconnecting: the workers are the scheduler's to tell
            try:
                workers = len(client.scheduler_info().get("workers", {}))
            except Exception:  # noqa: BLE001 - no news this time
                return
            if workers:
                if self._alone_since is not None:
                    print("study: %d Dask workers connected again" % workers, file=sys.stderr,
                          flush=True)
                self._alone_since = None
                return
            if self._alone_since is None:
                self._alone_since = now
                print("study: no Dask worker is connected to the scheduler at %s; waiting up "
                      "to %g s for one (--worker-wait)" % (self.address, self.worker_wait),
                      file=sys.stderr, flush=True)
            elif now - self._alone_since >= self.worker_wait:
                raise EngineError("no Dask worker connected to the scheduler at %s for %g s "
                                  "(--worker-wait)" % (self.address, self.worker_wait))

    def check_workers(self, lsm: str | None) -> None:
        """Every worker connected now can import this package and run lsm."""
        try:
            found = self.client.run(point.probe, lsm)
        except Exception as e:  # noqa: BLE001 - whatever the worker said
            self._close_client()
            raise EngineError("the Dask workers at %s cannot run the study's tasks (is "
                              "tools/report and tools/study on their PYTHONPATH?): %s: %s"
                              % (self.address, type(e).__name__, e)) from None
        missing = {w: v for w, v in found.items() if v.startswith("no lsm")}
        if missing:
            self._close_client()
            worker, why = sorted(missing.items())[0]
            raise EngineError("%d of %d Dask workers have no lsm program, e.g. %s: %s"
                              % (len(missing), len(found), worker, why))

    def describe(self) -> str:
        threads = self._ready().nthreads()
        return "dask engine at %s, %d workers with %d threads" % (
            self.address, len(threads), sum(threads.values()))

    def capacity(self) -> int | None:
        return self.workers

    def submit(self, task: point.Task) -> cf.Future:
        client = self._ready()
        with self._lock:
            if self._aborted:
                raise Aborted()
        if self.lost():
            raise EngineError("lost the connection to the Dask scheduler at %s" % self.address)
        if task.start and task.start_data is None:
            # For a worker that does not see the study folder.
            try:
                data = (Path(task.runs) / task.start / point.SOLUTION_FILE).read_bytes()
                task.start_data = zlib.compress(data, 6)
            except OSError:
                pass  # lsm says what is missing
        key = "lsm-solve-%s-%d-%s" % (task.hash, task.attempt, uuid.uuid4().hex[:8])
        future = client.submit(point.run_on_worker, task, key=key, pure=False)
        out: cf.Future = cf.Future()
        with self._lock:
            self._futures[key] = (future, out)
        self._completed.add(future)
        return out

    def _collect(self) -> None:
        """The collector's thread: each batch of finished tasks, their results
        fetched, to the study's futures, until the engine is closed; once the
        study has stopped, the tasks under way end with Aborted (a result
        fetched from the loop of a closed client would never come)."""
        completed = self._completed
        wake = self._wake
        while True:
            with wake:
                if not completed.has_ready() and not (self._aborted or self._closed):
                    wake.wait(timeout=0.1)
            for future, result in completed.next_batch(block=False):
                with self._lock:
                    _, out = self._futures.pop(future.key, (None, None))
                if out is not None:
                    settle(out, future.status, result)
            if self._aborted or self._closed:
                with self._lock:
                    left, self._futures = list(self._futures.values()), {}
                for _, out in left:
                    if not out.done():
                        out.set_exception(Aborted())
                return

    def failure(self, exc: BaseException) -> tuple[str, str]:
        if self._aborted:
            raise Aborted()
        if self.lost():
            raise EngineError("lost the connection to the Dask scheduler at %s" % self.address)
        name = type(exc).__name__
        if name == "KilledWorker":
            return col.LOST, "the workers running it were lost (%s)" % exc
        if isinstance(exc, cf.CancelledError) or name == "CancelledError":
            return col.LOST, "the task was cancelled by the scheduler"
        return col.FAILED, "%s: %s" % (name, exc)

    def receive(self, result: dict, runs: Path) -> None:
        """Write the files a worker sent back into the runs folder."""
        files = result.pop("files", None)
        if not files:
            return
        folder = runs / point.partial_name(result["hash"])
        point.unpack(files, folder)
        point.deliver(folder, runs, result["hash"], result["status"])

    def abort(self) -> None:
        with self._lock:
            self._aborted = True
            futures = [f for f, _ in self._futures.values()]
            client = self.client
        if futures and client is not None:
            try:
                client.cancel(futures)
            except Exception:  # noqa: BLE001 - the study stops anyway
                pass
        self.close()

    def close(self) -> None:
        """Release the cluster: the collector's thread ends (within a tenth of
        a second) and the client is closed, after which this process runs no
        thread of the engine's (the report may fork to draw)."""
        with self._lock:
            self._closed = True
            collector = self._collector
        if collector is not None:
            with self._wake:
                self._wake.notify_all()
            collector.join(timeout=5.0)
        self._close_client()

    def _close_client(self) -> None:
        if self.client is None:
            return
        try:
            self.client.close(timeout=10)
        except Exception:  # noqa: BLE001 - closing a client that is gone
            pass


def settle(out: cf.Future, status: str, result) -> None:
    """The study's future of a finished Dask task: its result, or the
    exception it ended with (as_completed gives a failed task's (type,
    exception, traceback), a cancelled one's CancelledError)."""
    if out.done():
        return
    if status == "error" and isinstance(result, tuple) and len(result) == 3:
        out.set_exception(result[1])
    elif isinstance(result, BaseException):
        out.set_exception(result)
    elif status != "finished":
        out.set_exception(cf.CancelledError("the task ended %s" % status))
    else:
        out.set_result(result)


def make_engine(name: str, scheduler: str | None, workers: int | None, lsm: str | None,
                worker_wait: float = WORKER_WAIT, solver: str = "program") -> Engine:
    if name == "dask":
        return DaskEngine(scheduler, workers, lsm, worker_wait=worker_wait)
    return LocalEngine(workers, solver)
