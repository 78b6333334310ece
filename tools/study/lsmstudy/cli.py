"""Command line of the study tool.

    python3 -m lsmstudy sweep SPEC.toml --out DIR [engine options]
    python3 -m lsmstudy estimate SPEC.toml --out DIR [engine options]
    python3 -m lsmstudy sweep SPEC.toml --out DIR --emit-slurm | --collect

Exit status: 0 every point converged; 1 a file error, no lsm (or a program
that is not lsm), or the engine lost (no scheduler, a scheduler address
without a port, the connection to the scheduler lost, no worker for
--worker-wait seconds); 2 a bad spec or option (one message, nothing run); 3
the study ran to its end but some points failed or did not converge (see
results.csv); 130 interrupted by Ctrl-C, 143 stopped by SIGTERM (results.csv
holds the points done; the same command goes on from there).
"""

import argparse
import gc
import math
import os
import signal
import sys
import threading
import time
from pathlib import Path

from labreport.options import whole_number

from . import columns as col
from . import estimate
from . import lsm as lsmod
from . import point as pt
from . import slurm
from . import spec as sp
from .engines import WORKER_WAIT, Aborted, EngineError, check_address, machine_cores
from .files import StudyFileError, csv_text, write_text
from .progress import Progress, duration
from .runner import Point, Runner
from .session import (EXIT_FAILED, EXIT_FILE, EXIT_OK, EXIT_USAGE, UsageError, check_base,
                      interrupted_status, interruption, key_types, open_study, resolve_workers,
                      resolver, stop, terminate, with_early_engine)

class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(EXIT_USAGE, "study: error: %s (see --help)\n" % message)


def positive_number(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        v = math.nan
    if not math.isfinite(v) or v <= 0:
        raise argparse.ArgumentTypeError("%r is not a positive number of seconds" % text)
    return v




def parse_args(argv):
    p = Parser(prog="python3 -m lsmstudy",
               description="Many solves of lsm: parameter sweeps and moment-matching "
               "estimation, on this machine or on a Dask cluster.")
    sub = p.add_subparsers(dest="command", required=True, parser_class=Parser)
    helps = {"sweep": "solve every point of a design; write results.csv, the run folders "
             "and report.html",
             "estimate": "simulated method of moments: free parameters fitted to target "
             "moments"}
    for name in ("sweep", "estimate"):
        s = sub.add_parser(name, help=helps[name], description=helps[name])
        s.add_argument("spec", metavar="SPEC.toml", help="the study's spec file")
        s.add_argument("--out", required=True, metavar="DIR",
                       help="study folder (created if missing; a rerun reuses its completed "
                       "runs)")
        s.add_argument("--engine", choices=("local", "dask"), default="local",
                       help="local: a pool of processes on this machine (default); dask: "
                       "the workers of a running Dask scheduler")
        s.add_argument("--scheduler", metavar="ADDRESS",
                       help="the Dask scheduler, e.g. tcp://10.0.0.5:8786 (--engine dask)")
        s.add_argument("--workers", type=whole_number(1, 100_000), metavar="N",
                       help="solves at once (local: default one per core, here %d; dask: "
                       "default as many as the cluster takes)" % machine_cores())
        s.add_argument("--lsm", metavar="PATH",
                       help="the lsm program (default: $LSM, lsm on the PATH, or the "
                       "project's build/apps/lsm/lsm)")
        s.add_argument("--solver", choices=pt.SOLVERS,
                       help="module: each solve in the worker's own process through the "
                       "Python module lsm; program: lsm solve in a process of its own "
                       "(default: program where --lsm or $LSM names one, else module where "
                       "it imports)")
        s.add_argument("--time-limit", type=positive_number, metavar="SECONDS",
                       help="end a solve that takes longer (a failed point, retried)")
        s.add_argument("--retries", type=whole_number(0, 5), default=1,
                       help="times a failed point is tried again (default 1)")
        s.add_argument("--worker-wait", type=positive_number, default=WORKER_WAIT,
                       metavar="SECONDS",
                       help="(dask) end the study when no worker has been connected to the "
                       "scheduler for this long (default %g)" % WORKER_WAIT)
        if name == "sweep":
            mode = s.add_mutually_exclusive_group()
            mode.add_argument("--dry-run", action="store_true",
                              help="check the spec and print its points as CSV; solve nothing")
            mode.add_argument("--emit-slurm", action="store_true",
                              help="write a Slurm array job (DIR/slurm/sweep.sbatch) and its "
                              "manifest of points instead of solving")
            mode.add_argument("--collect", action="store_true",
                              help="gather the rows of the Slurm job's runs into "
                              "results.csv and report.html")
    t = sub.add_parser("point", help="solve one task of a Slurm manifest (what the array job "
                       "runs)")
    t.add_argument("folder", metavar="DIR", help="the study folder of --emit-slurm")
    t.add_argument("--task", type=whole_number(1, 10_000_000), required=True, metavar="N",
                   help="line of DIR/slurm/manifest.csv ($SLURM_ARRAY_TASK_ID)")
    t.add_argument("--lsm", metavar="PATH", help="the lsm program")
    t.add_argument("--time-limit", type=positive_number, metavar="SECONDS")
    t.add_argument("--retries", type=whole_number(0, 5), default=1)
    args = p.parse_args(argv)
    if args.command == "point":
        return args
    if args.engine == "dask" and not args.scheduler:
        p.error("--engine dask needs --scheduler ADDRESS")
    if args.engine == "local" and args.scheduler:
        p.error("--scheduler is for --engine dask")
    if args.engine == "dask" and (getattr(args, "emit_slurm", False)
                                  or getattr(args, "collect", False)):
        p.error("--emit-slurm and --collect do not take an engine")
    if getattr(args, "emit_slurm", False):
        # Every path the job script names, as it will be written there.
        for name, path in (("--out", Path(args.out).absolute()),
                           ("the spec path", args.spec), ("--lsm", args.lsm or ""),
                           ("the interpreter", sys.executable),
                           *(("a package's folder", f) for f in slurm.PACKAGE_FOLDERS)):
            why = slurm.unsafe_path(name, path)
            if why:
                p.error(why)
    return args


def resolve_points(lsm, spec, params: list[dict], workers: int) -> list[Point]:
    """The design's points, resolved, each with the earlier points of its
    warm-start chain."""
    merged = [dict(spec.fixed, **p) for p in params]
    resolved = lsmod.resolve_many(lsm, spec.base, merged, workers=workers)
    points = [Point(i, p, r) for i, (p, r) in enumerate(zip(params, resolved))]
    if getattr(spec, "warm", None):
        for chain in spec.chains(params):
            for n, i in enumerate(chain):
                points[i].previous = chain[:n][::-1]
    return points


def expected_keys(points: list[Point]) -> list[tuple[str, str]]:
    """(run key, start) of every point when every solve converges ("" for a
    refused point)."""
    keys: list[tuple[str, str]] = []
    for p in points:
        if p.resolved.refused:
            keys.append(("", ""))
            continue
        start = next((keys[j][0] for j in p.previous if keys[j][0]), "")
        keys.append((pt.run_key(p.resolved.hash, start), start or pt.COLD))
    return keys


class Results:
    """results.csv: one row per point done, in design order, rewritten whole
    (and atomically) as points finish."""

    def __init__(self, path: Path, varied: list[str], every: float = 2.0):
        self.path = path
        self.header = (["point"] + varied + col.STATUS_COLUMNS + col.RUN_COLUMNS
                       + col.MOMENT_COLUMNS + col.ACCURACY_COLUMNS)
        self.rows: dict[int, dict] = {}
        self.every = every
        self._written = -1e9

    def add(self, p: Point, outcome) -> None:
        row = {"point": p.index + 1}
        row.update(p.params)
        row.update(outcome.columns())
        if not row["hash"] and p.resolved.hash:
            row["hash"] = p.resolved.hash
        self.rows[p.index] = row
        if time.monotonic() - self._written >= self.every:
            self.write()

    def ordered(self) -> list[dict]:
        return [self.rows[i] for i in sorted(self.rows)]

    def write(self) -> None:
        self._written = time.monotonic()
        write_text(self.path, csv_text(self.header, self.ordered()))


def dry_run(spec, points: list[Point], runs: Path, lsm_sha256: str) -> int:
    """The points as CSV; a warm point's run key and start as they are when
    the points before it in its chain converge."""
    rows = []
    for p, (key, start) in zip(points, expected_keys(points)):
        r = p.resolved
        if r.refused:
            state, note = col.INVALID, r.refused
        else:
            state = "reused" if pt.is_complete(runs / key, key, lsm_sha256 or None) \
                or pt.recorded_failure(runs, key, lsm_sha256) else "to solve"
            note = ""
        rows.append(dict({"point": p.index + 1}, **p.params, status=state, hash=key,
                         start=start, message=note))
    sys.stdout.write(csv_text(["point"] + spec.varied + ["status", "hash", "start", "message"],
                              rows))
    return EXIT_OK


def sweep(args, lsm) -> int:
    solves = not (args.dry_run or args.emit_slurm or args.collect)
    return with_early_engine(args, solves, lambda engine: _sweep(args, lsm, engine))


def _sweep(args, lsm, engine) -> int:
    spec_path = Path(args.spec)
    by = resolver(args, lsm)
    types = key_types(by)
    spec = sp.load_sweep(spec_path, types)
    if spec.warm and (args.emit_slurm or args.collect):
        raise UsageError("%s: [warm] runs its chains in order, on the local or dask engine; "
                         "a Slurm array job runs its tasks in any order" % spec_path)
    check_base(by, spec)
    points = resolve_points(by, spec, spec.points(types), resolve_workers(args))
    refused = [p for p in points if p.resolved.refused]
    if len(refused) == len(points):
        raise UsageError("%s: lsm refuses every point of the design, e.g. point 1: %s"
                         % (spec_path, refused[0].resolved.refused))
    if args.dry_run:
        return dry_run(spec, points, Path(args.out) / "runs", pt.solver_sha256(args.solver, lsm))
    folder = open_study(args, spec_path)
    progress = Progress("sweep", len(points))
    results = Results(folder.path / "results.csv", spec.varied)
    if args.emit_slurm:
        return slurm.emit(args, lsm, spec, points, folder, progress.say)
    if args.collect:
        for p, outcome in zip(points, slurm.collect(points, folder.runs,
                                                    folder.path / "slurm", lsm)):
            results.add(p, outcome)
        return finish(spec, folder, results, progress, "%d rows gathered" % len(points))
    runner = Runner(engine, folder.path, args.lsm, args.time_limit, args.retries, folder.token,
                    pt.solver_sha256(args.solver, lsm), args.solver)
    progress.say("sweep: %d points (%d refused by lsm), %s" % (len(points), len(refused),
                                                              engine.describe()))
    report = ReportWarmUp()

    def on_outcome(p, outcome):
        results.add(p, outcome)
        progress.update(outcome)

    try:
        runner.solve(points, on_outcome, report.start)
    except (KeyboardInterrupt, Aborted) as e:
        stop(runner, engine, results.write)
        progress.say("sweep: %s; %s holds the %d points done; the same command goes on from "
                     "there" % (interruption(e), results.path, len(results.rows)))
        return interrupted_status(e)
    except BaseException:
        stop(runner, engine, results.write)
        raise
    engine.close()
    return finish(spec, folder, results, progress,
                  "%d solves, %d reused" % (runner.solves, runner.reused), report)


class ReportWarmUp:
    """The sweep report's package (matplotlib: half a second to import, and
    as long again for its first figure's fonts) made ready in a thread of
    its own while the last points solve, when the study has nothing else to
    do, instead of after them; a study stopped by a fault never waits for
    it."""

    def __init__(self):
        self._thread: threading.Thread | None = None

    def start(self) -> None:
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, daemon=True,
                                            name="study-report")
            self._thread.start()

    @staticmethod
    def _run() -> None:
        try:
            from . import sweepreport

            sweepreport.warm_up()
        except Exception:  # noqa: BLE001 - the report itself says what is wrong
            pass

    def wait(self) -> None:
        if self._thread is not None:
            self._thread.join()


def finish(spec, folder, results, progress, what: str, report: ReportWarmUp | None = None
           ) -> int:
    """results.csv, the report, the summary line and the exit status."""
    # The rows first: the report takes a moment more.
    results.write()
    if report is not None:
        report.wait()
    # Late: the sweep's report draws with matplotlib, a second or so to load
    # that a study stopped by a fault need not wait for.
    from . import sweepreport

    rows = results.ordered()
    report = folder.path / "report.html"
    write_text(report, sweepreport.page(spec, rows))
    ok = sum(1 for r in rows if r["status"] == col.OK)
    capped = sum(1 for r in rows if r["status"] == col.NOT_CONVERGED)
    progress.say("sweep: %d points: %d ok, %s%d failed; %s, in %s; %s, %s"
                 % (len(rows), ok, "%d not converged, " % capped if capped else "",
                    len(rows) - ok - capped, what,
                    duration(time.monotonic() - progress.start), results.path, report))
    return EXIT_OK if ok == len(rows) else EXIT_FAILED


def choose_solver(args) -> str:
    """The solver of --solver; left out, the program where --lsm or $LSM names
    one, else the module where it imports."""
    if args.solver == "module" and not pt.module_available():
        raise UsageError("--solver module: the Python module lsm does not import (cmake "
                         "--build build, then bash scripts/setup.sh)")
    if args.solver:
        return args.solver
    if args.lsm or os.environ.get("LSM"):
        return "program"
    return "module" if pt.module_available() else "program"


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    signal.signal(signal.SIGTERM, terminate)
    try:
        if args.command == "point":
            return slurm.solve_task(args)
        if args.engine == "dask":
            check_address(args.scheduler)
        lsm = lsmod.find_lsm(args.lsm)
        args.solver = choose_solver(args)
        status = sweep(args, lsm) if args.command == "sweep" else estimate.run(args, lsm)
        # Everything is written: the interpreter's exit need not search the
        # study's objects (matplotlib's, the packages') for cycles, a tenth
        # of a second or more.
        gc.freeze()
        return status
    except (sp.SpecError, UsageError) as e:
        print("study: error: %s" % e, file=sys.stderr)
        return EXIT_USAGE
    except (lsmod.LsmError, StudyFileError, EngineError) as e:
        print("study: error: %s" % e, file=sys.stderr)
        return EXIT_FILE
    except OSError as e:
        print("study: error: %s: %s" % (e.filename or "", e.strerror), file=sys.stderr)
        return EXIT_FILE
    except KeyboardInterrupt as e:  # before the solves began
        print("study: %s before anything was solved" % interruption(e), file=sys.stderr)
        return interrupted_status(e)
