"""A 4-point sweep on the local engine (interrupted with Ctrl-C, then resumed)
and on a real Dask cluster started here (a scheduler and two workers on
127.0.0.1, free ports, stopped at the end; each exits on its own if this
test dies): the same rows; a resumed sweep solves nothing again; a worker
killed in the middle of a sweep leaves every point completed once (the lost
ones retried); a worker
that does not share the study folder sends the run's files back; a sweep with
warm starts gives the same rows on both engines, and a worker that does not
share the study folder starts from the solution sent with the task; an
estimate (its client connected while the design is resolved, its results
fetched in batches) gives the same evaluations and estimate as the local
engine's."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import warnings
from pathlib import Path

from support import (LOOSE, LSM, PYTHON, require_lsm, rows, run_stats, start_study, study,
                     without, write)

SPEC = ('base = "bargained"\n[set]\n' + LOOSE
        + "[vary.brate]\nvalues = [0.4, 0.6]\n[vary.eta]\nvalues = [0.5, 0.7]\n")
# Two chains of three points along brate.
WARM = ('base = "bargained"\n[set]\n' + LOOSE.replace("tol_Q = 1e-2", "tol_Q = 1e-4")
        + "[vary.eta]\nvalues = [0.5, 0.7]\n[vary.brate]\nvalues = [0.8, 0.9, 0.95]\n"
        + '[warm]\nalong = "brate"\n')
# A short estimate: a global design, a local search with warm starts, a profile.
ESTIMATE = ('base = "bargained"\n[set]\n' + LOOSE + "nk = 5\n[free.brate]\nbounds = [0.5, 0.85]\n"
            "[targets]\nrel_sd_theta = 19.1\ncorr_u_v = -0.894\n[moments]\nsamples = 2\n"
            "[inference]\nsamples = 10\n[global]\npoints = 4\nseed = 1\n"
            "[local]\nstarts = 1\nmax_evaluations = 3\n[profile]\npoints = 3\n")
WAIT = 300  # seconds any one step may take before the test gives up


def wait_for(condition, what: str, timeout: float = WAIT, every: float = 0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(every)
    raise AssertionError("gave up waiting for %s" % what)


def processes_mentioning(text: str) -> list[str]:
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                cmd = (Path("/proc") / pid / "cmdline").read_bytes().replace(b"\0", b" ")
            except OSError:
                continue
            if text.encode() in cmd:
                found.append(cmd.decode(errors="replace"))
    return found


class Cluster:
    """dask scheduler and workers as separate process groups."""

    def __init__(self, root: Path, workers: int = 2):
        self.root = root
        root.mkdir()
        self.dask = shutil.which("dask")
        if self.dask is None:
            raise AssertionError("no dask command (Debian python3-distributed)")
        self.file = root / "scheduler.json"
        self.procs = {}
        # A task whose worker dies is not handed to another worker by the
        # scheduler itself (allowed failures 0, default 3) but given up as
        # lost: the study's own retry takes it.
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", OMP_NUM_THREADS="1",
                   DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="0")
        self.env = env
        self._start("scheduler", ["scheduler", "--host", "127.0.0.1", "--port", "0",
                                  "--no-dashboard", "--scheduler-file", str(self.file),
                                  "--idle-timeout", "120"])
        wait_for(lambda: self.file.is_file() and self._address(), "the scheduler", 120)
        self.address = self._address()
        for n in range(1, workers + 1):
            self.add_worker("w%d" % n)

    def _address(self):
        try:
            return json.loads(self.file.read_text())["address"]
        except (OSError, ValueError, KeyError):
            return None

    def _start(self, name, args):
        log = open(self.root / ("%s.log" % name), "w")
        self.procs[name] = subprocess.Popen([PYTHON, self.dask, *args], stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT, env=self.env,
                                            start_new_session=True)
        log.close()

    def add_worker(self, name):
        (self.root / name).mkdir()
        self._start(name, ["worker", "--scheduler-file", str(self.file), "--nthreads", "1",
                           "--nworkers", "1", "--no-dashboard", "--host", "127.0.0.1",
                           "--name", name, "--local-directory", str(self.root / name),
                           "--death-timeout", "60"])

    def wait_workers(self, n: int):
        from distributed import Client

        with Client(self.address, timeout=60) as client:
            client.wait_for_workers(n, timeout=120)

    def kill(self, name):
        p = self.procs.pop(name)
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait(timeout=60)

    def stop(self):
        for name in list(self.procs):
            p = self.procs.pop(name)
            try:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(timeout=20)
            except ProcessLookupError:
                pass
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=20)


class Engines(unittest.TestCase):
    """Tests run in the order of their names: each builds on the ones before."""

    @classmethod
    def setUpClass(cls):
        # The Dask client runs on Debian's tornado, which warns of its own
        # deprecated calls.
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="tornado")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = Path(cls.tmp.name)
        cls.spec = write(cls.root / "spec.toml", SPEC)
        cls.cluster = None
        cls.local_rows = None

    @classmethod
    def tearDownClass(cls):
        if cls.cluster is not None:
            cls.cluster.stop()
        cls.tmp.cleanup()

    def setUp(self):
        require_lsm(self)

    def start_cluster(self):
        if Engines.cluster is None:
            Engines.cluster = Cluster(self.root / "cluster")
            Engines.cluster.wait_workers(2)
        return Engines.cluster

    def local(self):
        if Engines.local_rows is None:
            self.skipTest("needs the local sweep of test_1")
        return Engines.local_rows

    def test_1_local_sweep_interrupted_then_resumed(self):
        out = self.root / "local"
        p = start_study("sweep", self.spec, "--out", out, "--workers", "2",
                        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            wait_for(lambda: (out / "results.csv").is_file()
                     and len(rows(out / "results.csv")) >= 1, "the first point")
            p.send_signal(signal.SIGINT)
            _, stderr = p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 130, stderr)
        self.assertIn("sweep: interrupted; %s holds the" % (out / "results.csv"), stderr)
        wait_for(lambda: not processes_mentioning(str(out)), "the solves to end", 10)
        done = rows(out / "results.csv")
        self.assertGreaterEqual(len(done), 1)
        self.assertLess(len(done), 4, "interrupted after the end")
        for r in done:
            self.assertEqual((r["status"], r["source"]), ("ok", "solved"))
        before = run_stats(out / "runs")
        self.assertEqual(sorted(before), sorted(r["hash"] for r in done))

        p = study("sweep", self.spec, "--out", out, "--workers", "2")
        self.assertEqual(p.returncode, 0, p.stderr)
        after = rows(out / "results.csv")
        self.assertEqual([r["point"] for r in after], ["1", "2", "3", "4"])
        self.assertEqual(len({r["hash"] for r in after}), 4)
        finished = {r["hash"] for r in done}
        for r in after:
            self.assertEqual(r["status"], "ok")
            self.assertEqual(r["source"], "reused" if r["hash"] in finished else "solved")
        stats = run_stats(out / "runs")
        self.assertEqual({h: stats[h] for h in before}, before)
        self.assertEqual(len(stats), 4)
        self.assertIn("%d solves, %d reused" % (4 - len(done), len(done)), p.stderr)
        self.assertEqual([q.name for q in (out / "runs").iterdir() if q.name.startswith(".")],
                         [])
        Engines.local_rows = after

    def test_2_dask_rows_equal_local_rows(self):
        local = self.local()
        cluster = self.start_cluster()
        out = self.root / "dask"
        p = study("sweep", self.spec, "--out", out, "--engine", "dask", "--scheduler",
                  cluster.address)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("dask engine at %s, 2 workers with 2 threads" % cluster.address, p.stderr)
        got = rows(out / "results.csv")
        self.assertEqual([r["source"] for r in got], ["solved"] * 4)
        self.assertEqual([without(r, "wall_seconds", "source") for r in got],
                         [without(r, "wall_seconds", "source") for r in local])
        # The workers share this folder: they put the runs there themselves.
        self.assertEqual(sorted(run_stats(out / "runs")), sorted(r["hash"] for r in got))

    def test_3_resumed_dask_sweep_solves_nothing(self):
        cluster = self.start_cluster()
        out = self.root / "dask"
        if not (out / "results.csv").is_file():
            self.skipTest("needs the dask sweep of test_2")
        before = run_stats(out / "runs")
        first = rows(out / "results.csv")
        p = study("sweep", self.spec, "--out", out, "--engine", "dask", "--scheduler",
                  cluster.address)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("0 solves, 4 reused", p.stderr)
        self.assertEqual(run_stats(out / "runs"), before)
        again = rows(out / "results.csv")
        self.assertEqual([r["source"] for r in again], ["reused"] * 4)
        self.assertEqual([without(r, "source") for r in again],
                         [without(r, "source") for r in first])

    def test_4_worker_without_the_study_folder_sends_the_files(self):
        from lsmstudy.engines import DaskEngine
        from lsmstudy.point import Task, current_sha256, is_complete

        local = self.local()
        cluster = self.start_cluster()
        row = local[0]
        source = self.root / "local" / "runs" / row["hash"]
        runs = self.root / "elsewhere" / "runs"
        runs.mkdir(parents=True)
        engine = DaskEngine(cluster.address)
        try:
            task = Task(hash=row["hash"], text=(source / "calibration.toml").read_text(),
                        runs=str(runs), lsm=None, time_limit=None, token="another study")
            result = engine.submit(task).result(timeout=WAIT)
            self.assertEqual(result["status"], "ok", result["message"])
            self.assertIn(result["worker"], cluster_workers(cluster))
            self.assertEqual(list(runs.iterdir()), [])
            self.assertIn("Kdata.txt", result["files"])
            engine.receive(result, runs)
        finally:
            engine.close()
        folder = runs / row["hash"]
        self.assertTrue(is_complete(folder, row["hash"], current_sha256(None)))
        # Times and dates: wall times, the run log's start and finish.
        timed = {"run.toml", "row.json", "lsm_stderr.txt", "Logfile.txt"}
        names = sorted(q.name for q in source.iterdir())
        self.assertEqual(sorted(q.name for q in folder.iterdir()), names)
        for name in sorted(set(names) - timed):
            self.assertEqual((folder / name).read_bytes(), (source / name).read_bytes(), name)
        self.assertEqual(list(runs.glob(".*")), [])

    def test_5_killed_worker_every_point_completes_once(self):
        local = self.local()
        cluster = self.start_cluster()
        out = self.root / "killed"
        p = start_study("sweep", self.spec, "--out", out, "--engine", "dask", "--scheduler",
                        cluster.address)
        try:
            w1 = self.root / "cluster" / "w1"
            wait_for(lambda: p.poll() is not None or list(w1.glob("**/lsm-study/*/lsm_stdout.txt")),
                     "a solve on worker w1")
            self.assertIsNone(p.poll(), "the sweep ended before a solve ran on w1")
            cluster.kill("w1")
            _, stderr = p.communicate(timeout=WAIT)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, stderr)
        got = rows(out / "results.csv")
        self.assertEqual([r["point"] for r in got], ["1", "2", "3", "4"])
        self.assertEqual([r["status"] for r in got], ["ok"] * 4)
        lost = [r for r in got if r["attempts"] == "2"]
        self.assertGreaterEqual(len(lost), 1, stderr)
        for r in lost:
            self.assertIn("attempt 1: the workers running it were lost", r["message"])
        timing = ("wall_seconds", "source", "attempts", "message")
        self.assertEqual([without(r, *timing) for r in got], [without(r, *timing) for r in local])
        self.assertEqual(sorted(run_stats(out / "runs")), sorted(r["hash"] for r in local))
        self.assertEqual([q.name for q in (out / "runs").iterdir() if q.name.startswith(".")],
                         [])

    def test_6_warm_rows_equal_on_both_engines(self):
        from lsmstudy.engines import DaskEngine
        from lsmstudy.point import Task

        cluster = self.start_cluster()
        spec = write(self.root / "warm.toml", WARM)
        got = {}
        for name, engine in (("local", ["--workers", "2"]),
                             ("dask", ["--engine", "dask", "--scheduler", cluster.address])):
            p = study("sweep", spec, "--out", self.root / ("warm-%s" % name), *engine)
            self.assertEqual(p.returncode, 0, p.stderr)
            got[name] = rows(self.root / ("warm-%s" % name) / "results.csv")
        local, dask = got["local"], got["dask"]
        self.assertEqual([r["status"] for r in local], ["ok"] * 6)
        for chain in (local[:3], local[3:]):
            self.assertEqual([r["start"] for r in chain],
                             ["cold", chain[0]["hash"], chain[1]["hash"]])
        self.assertEqual([without(r, "wall_seconds") for r in dask],
                         [without(r, "wall_seconds") for r in local])

        # A worker that does not see the study folder: the start's solution
        # goes with the task, and the row is the same.
        row = local[1]
        source = self.root / "warm-local" / "runs"
        runs = self.root / "warm-elsewhere" / "runs"
        (runs / row["start"]).mkdir(parents=True)
        shutil.copy(source / row["start"] / "solution.nc", runs / row["start"])
        engine = DaskEngine(cluster.address)
        try:
            task = Task(hash=row["hash"], text=(source / row["hash"] / "calibration.toml")
                        .read_text(), runs=str(runs), lsm=None, time_limit=None,
                        token="another study", start=row["start"])
            result = engine.submit(task).result(timeout=WAIT)
            self.assertEqual(result["status"], "ok", result["message"])
            engine.receive(result, runs)
        finally:
            engine.close()
        with open(runs / row["hash"] / "row.json") as f:
            values = json.load(f)["values"]
        run = (runs / row["hash"] / "run.toml").read_text()
        self.assertRegex(run, r'\nstart = ".*/lsm-study/start-%s-[0-9a-f]+"\n' % row["start"])
        for name in ("rel_sd_theta", "corr_u_v", "errQ", "outer_iterations"):
            self.assertEqual(col_text(values[name]), row[name], name)


    def test_7_estimate_on_dask_equals_local(self):
        import tomllib

        cluster = self.start_cluster()
        spec = write(self.root / "estimate.toml", ESTIMATE)
        got = {}
        for name, engine in (("local", ["--workers", "2"]),
                             ("dask", ["--engine", "dask", "--scheduler", cluster.address])):
            out = self.root / ("estimate-%s" % name)
            p = study("estimate", spec, "--out", out, *engine)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(out / "estimate.toml", "rb") as f:
                result = tomllib.load(f)
            got[name] = (result, rows(out / "history.csv"), (out / "fit.csv").read_text())
        (local, local_history, local_fit), (dask, dask_history, dask_fit) = \
            got["local"], got["dask"]
        self.assertIn("dask engine at %s" % cluster.address, dask["search"]["engine"])
        self.assertGreater(len(dask_history), 4 + 3)
        self.assertEqual([without(r, "wall_seconds") for r in dask_history],
                         [without(r, "wall_seconds") for r in local_history])
        self.assertEqual(dask["estimate"], local["estimate"])
        self.assertEqual(dask["standard_errors"], local["standard_errors"])
        self.assertEqual(dask_fit, local_fit)


def alive(pid: int) -> bool:
    """The process runs (it exists and is not a zombie)."""
    try:
        stat = (Path("/proc") / str(pid) / "stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def parent_of(pid: int) -> int:
    return int((Path("/proc") / str(pid) / "stat").read_text().rsplit(")", 1)[1].split()[1])


def children_of(pid: int) -> list[int]:
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if parent_of(int(name)) == pid:
                    found.append(int(name))
            except (OSError, IndexError, ValueError):
                pass
    return found


def slow_lsm(folder: Path) -> Path:
    """lsm whose solves never end: each leaves its process id in
    folder/pids and sleeps (the same process), every other subcommand is the
    real lsm."""
    (folder / "pids").mkdir(parents=True)
    script = folder / "slow_lsm.sh"
    script.write_text('#!/bin/sh\nif [ "$1" = solve ]; then\n  echo $$ >"%s/pids/$$"\n'
                      '  exec sleep 600\nfi\nexec "%s" "$@"\n' % (folder, LSM))
    script.chmod(0o755)
    return script


def pids(folder: Path) -> list[int]:
    return sorted(int(p.name) for p in (folder / "pids").iterdir())


class Collector(unittest.TestCase):
    """The results of finished tasks come in batches from the client's loop
    to one thread of the engine: a result that never comes (the loop of a
    client that has stopped) does not keep that thread once the study has
    stopped, or the interpreter's exit would wait for it; each task's
    outcome is its own (a task's own TimeoutError is not taken for the
    fetch's)."""

    def test_collector_gives_up_after_abort(self):
        import concurrent.futures as cf
        import threading

        from lsmstudy import engines

        class Unanswered:
            """as_completed of a task whose result never comes."""

            def has_ready(self):
                return False

            def next_batch(self, block=True):
                if block:
                    raise AssertionError("a wait without a limit")
                return []

        engine = engines.DaskEngine("tcp://127.0.0.1:1")
        engine._completed = Unanswered()
        out = cf.Future()
        engine._futures["lsm-solve-x"] = (None, out)
        collector = threading.Thread(target=engine._collect, daemon=True)
        collector.start()
        time.sleep(0.3)
        self.assertFalse(out.done())
        engine._aborted = True  # the study stops while it waits
        collector.join(timeout=5)
        self.assertFalse(collector.is_alive())
        with self.assertRaises(engines.Aborted):
            out.result(timeout=0)

    def test_each_outcome_is_the_task_own(self):
        import concurrent.futures as cf

        from lsmstudy import engines

        timeout = TimeoutError("the task's")
        for status, result, want in (
                ("finished", {"status": "ok"}, {"status": "ok"}),
                ("error", (TimeoutError, timeout, None), timeout),
                ("cancelled", cf.CancelledError("lsm-solve-x"), cf.CancelledError)):
            with self.subTest(status=status):
                out = cf.Future()
                engines.settle(out, status, result)
                if want is cf.CancelledError:
                    self.assertIsInstance(out.exception(timeout=0), cf.CancelledError)
                elif isinstance(want, BaseException):
                    self.assertIs(out.exception(timeout=0), want)
                else:
                    self.assertEqual(out.result(timeout=0), want)


class Losses(unittest.TestCase):
    """What the study does when its cluster, its workers or itself go away:
    each test with a cluster of its own, stopped at its end."""

    def setUp(self):
        require_lsm(self)
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="tornado")
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)
        self.spec = write(self.root / "spec.toml", SPEC)
        self.cluster = None
        self.study = None

    def tearDown(self):
        if self.study is not None and self.study.poll() is None:
            self.study.kill()
            self.study.communicate()
        if self.cluster is not None:
            self.cluster.stop()
        self.tmp.cleanup()

    def cluster_of(self, workers: int) -> Cluster:
        self.cluster = Cluster(self.root / "cluster", workers)
        self.cluster.wait_workers(workers)
        return self.cluster

    def sweep(self, *args) -> subprocess.Popen:
        self.study = start_study("sweep", self.spec, "--out", self.root / "out", *args,
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        return self.study

    def finish(self, p) -> str:
        _, stderr = p.communicate(timeout=WAIT)
        return stderr

    def test_scheduler_address_without_a_port(self):
        for address in ("tcp://127.0.0.1", "127.0.0.1", "tcp://127.0.0.1:x"):
            with self.subTest(address=address):
                p = study("sweep", self.spec, "--out", self.root / "o", "--engine", "dask",
                          "--scheduler", address, timeout=60)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertRegex(p.stderr, r"^study: error: --scheduler '.*': (no port|the "
                                 r"port 'x' is not a number).*tcp://HOST:PORT")
                self.assertFalse((self.root / "o").exists())

    def test_scheduler_lost(self):
        cluster = self.cluster_of(1)
        p = self.sweep("--engine", "dask", "--scheduler", cluster.address)
        out = self.root / "out"
        wait_for(lambda: p.poll() is not None or (out / "results.csv").is_file(), "a row")
        self.assertIsNone(p.poll(), "the sweep ended before the scheduler was stopped")
        cluster.kill("scheduler")
        stderr = self.finish(p)
        self.assertEqual(p.returncode, 1, stderr)
        self.assertEqual(stderr.splitlines()[-1], "study: error: lost the connection to the "
                         "Dask scheduler at %s" % cluster.address)
        self.assertNotIn("Traceback", stderr)
        self.assertNotIn("interrupted", stderr)
        self.assertGreaterEqual(len(rows(out / "results.csv")), 1)

    def test_every_worker_gone(self):
        cluster = self.cluster_of(1)
        p = self.sweep("--engine", "dask", "--scheduler", cluster.address, "--worker-wait", "2")
        out = self.root / "out"
        wait_for(lambda: p.poll() is not None or (out / "results.csv").is_file(), "a row")
        self.assertIsNone(p.poll(), "the sweep ended before the worker was stopped")
        cluster.kill("w1")
        stderr = self.finish(p)
        self.assertEqual(p.returncode, 1, stderr)
        self.assertIn("study: no Dask worker is connected to the scheduler at %s; waiting up "
                      "to 2 s for one (--worker-wait)\n" % cluster.address, stderr)
        self.assertEqual(stderr.splitlines()[-1], "study: error: no Dask worker connected to "
                         "the scheduler at %s for 2 s (--worker-wait)" % cluster.address)

    def test_killed_worker_process_takes_its_lsm(self):
        """The worker process alone is killed (as by the kernel's out-of-memory
        killer): its lsm ends with it; the cancelled study's does too."""
        lsm = slow_lsm(self.root / "slow")
        cluster = self.cluster_of(1)
        p = self.sweep("--engine", "dask", "--scheduler", cluster.address, "--lsm", lsm)
        (first,) = wait_for(lambda: pids(self.root / "slow"), "a solve on the worker")
        os.kill(parent_of(first), signal.SIGKILL)
        wait_for(lambda: not alive(first), "the orphaned lsm to end", 60)
        # The nanny starts the worker again, the point is tried again: the
        # study's Ctrl-C ends that solve too.
        second = wait_for(lambda: [q for q in pids(self.root / "slow") if q != first],
                          "the solve tried again")[0]
        p.send_signal(signal.SIGINT)
        stderr = self.finish(p)
        self.assertEqual(p.returncode, 130, stderr)
        wait_for(lambda: not alive(second), "the cancelled lsm to end", 60)

    def test_killed_local_study_takes_its_pool(self):
        lsm = slow_lsm(self.root / "slow")
        p = self.sweep("--workers", "2", "--lsm", lsm)
        solves = wait_for(lambda: len(pids(self.root / "slow")) == 2 and pids(self.root / "slow"),
                          "two solves")
        pool = [q for q in children_of(p.pid) if q not in solves]
        self.assertGreaterEqual(len(pool), 2)
        p.kill()
        p.communicate()
        for pid in pool + solves:
            wait_for(lambda: not alive(pid), "process %d to end" % pid, 60)


def col_text(value) -> str:
    from lsmstudy.columns import text

    return text(value)


def cluster_workers(cluster) -> list[str]:
    from distributed import Client

    with Client(cluster.address, timeout=60) as client:
        return list(client.scheduler_info()["workers"])


if __name__ == "__main__":
    unittest.main()
