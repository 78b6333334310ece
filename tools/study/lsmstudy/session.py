"""What the study's two commands (sweep and estimate) share: the exit
statuses, the fault of a spec or an option, what resolves the calibrations,
the engine started early, the base calibration's check, the study folder
opened, and the end of a study by Ctrl-C or SIGTERM."""

import signal
from pathlib import Path

from . import lsm as lsmod
from .engines import Engine, machine_cores, make_engine
from .files import StudyFolder, write_atomic

EXIT_OK, EXIT_FILE, EXIT_USAGE, EXIT_FAILED = 0, 1, 2, 3
EXIT_INTERRUPTED, EXIT_TERMINATED = 130, 143


class UsageError(Exception):
    """A fault of the spec or the options: exit status 2."""


def key_types(lsm) -> dict:
    """Every calibration key with its built-in value (the keys are those of
    any calibration)."""
    r = lsmod.resolve(lsm, "rigid", {})
    if r.refused:
        raise lsmod.LsmError("lsm refuses its own built-in calibration: %s" % r.refused)
    return lsmod.calibration_keys(r.text)


def resolver(args, lsm):
    """What resolves the study's calibrations: the module lsm in this process
    for a study that solves through it (the same library as the program),
    else the program."""
    if args.solver == "module" and not (getattr(args, "emit_slurm", False)
                                        or getattr(args, "collect", False)):
        return lsmod.MODULE
    return lsm


def with_early_engine(args, solves: bool, body):
    """body(engine): the study, its engine made and started first (for one
    that solves here; else None), so that the engine's start overlaps the
    spec's check and the design's resolve: the local pool's fork server and
    first process, the Dask client's import, connection and check of the
    workers. An engine the study leaves by a fault or an interruption is
    stopped."""
    engine = None
    if solves:
        engine = make_engine(args.engine, args.scheduler, args.workers, args.lsm,
                             args.worker_wait, args.solver)
        engine.start()
    try:
        return body(engine)
    except BaseException:
        if engine is not None:
            engine.abort()
        raise


def check_base(lsm, spec) -> None:
    r = lsmod.resolve(lsm, spec.base, spec.fixed)
    if r.refused:
        where = "[set] over the base" if spec.fixed else "base"
        raise UsageError("%s: %s calibration refused: %s" % (spec.path, where, r.refused))


def resolve_workers(args) -> int:
    """`lsm resolve` runs at once: --workers when given, else one per core (at
    most 16)."""
    return args.workers or min(16, machine_cores())


def open_study(args, spec_path: Path) -> StudyFolder:
    folder = StudyFolder(Path(args.out))
    folder.open()
    data = spec_path.read_bytes()
    target = folder.path / "spec.toml"
    if not target.exists() or target.resolve() != spec_path.resolve():
        write_atomic(target, data)
    return folder


class Terminated(KeyboardInterrupt):
    """SIGTERM: the study stops as on Ctrl-C."""


def terminate(signum, frame):
    raise Terminated()


def interruption(e: BaseException) -> str:
    return "stopped by SIGTERM" if isinstance(e, Terminated) else "interrupted"


def interrupted_status(e: BaseException) -> int:
    return EXIT_TERMINATED if isinstance(e, Terminated) else EXIT_INTERRUPTED


def stop(runner, engine: Engine, save=None) -> None:
    """End the solves under way, then save what is done (save()). A second
    Ctrl-C meanwhile is ignored: it is not to cut the writing short."""
    previous = [signal.signal(s, signal.SIG_IGN) for s in (signal.SIGINT, signal.SIGTERM)]
    try:
        runner.abort()
        engine.abort()
        if save is not None:
            save()
    finally:
        for s, handler in zip((signal.SIGINT, signal.SIGTERM), previous):
            signal.signal(s, handler)
