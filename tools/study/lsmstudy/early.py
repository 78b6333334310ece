"""What a study command starts before it imports the study itself (numpy,
the report's readers, the spec and the engines: a tenth of a second or
more), read off its arguments without parsing them:

- a sweep or an estimate that solves on the local engine: the pool's fork
  server, a process of its own that imports what a solve needs (the point
  module and, for solves through the module, lsm) while this one imports
  the study and resolves the design, so that the pool's first process is
  forked at once when the first point is ready;
- one on the Dask engine: the client's package (distributed, a third of a
  second or more) imported in a thread begun now, before the study's
  imports, instead of once the engine is made.

Nothing here decides anything: the arguments are parsed and checked as
before (a command they refuse ends as it did; a server started for it ends
with it), and whatever the guess misses is started later as it was."""

import importlib
import os
import sys
import threading

# The commands that solve points, and the options under which they do not.
SOLVING = ("sweep", "estimate")
NOT_SOLVING = ("--dry-run", "--emit-slurm", "--collect", "-h", "--help")


def _option(argv: list[str], name: str) -> str | None:
    """The value of --name VALUE or --name=VALUE (the last one given)."""
    found = None
    for n, a in enumerate(argv):
        if a == name and n + 1 < len(argv):
            found = argv[n + 1]
        elif a.startswith(name + "="):
            found = a[len(name) + 1:]
    return found


def preload(solver: str | None, argv: list[str], environ=os.environ) -> list[str]:
    """What the pool's server imports before it forks a worker, as
    point.preloaded_modules gives it for the solver the command will choose
    (left out: the program where --lsm or $LSM names one, else the module)."""
    if solver is None:
        solver = "program" if (_option(argv, "--lsm") or environ.get("LSM")) else "module"
    return ["lsmstudy.point"] + (["lsm"] if solver == "module" else [])


def plan(argv: list[str], environ=os.environ) -> tuple:
    """What begin(argv) starts: ("fork server", the modules it preloads),
    ("distributed",), or () for a command that solves nothing here."""
    if not argv or argv[0] not in SOLVING or any(a in NOT_SOLVING for a in argv):
        return ()
    engine = _option(argv, "--engine")
    if engine == "dask":
        return ("distributed",)
    solver = _option(argv, "--solver")
    if engine not in (None, "local") or solver not in (None, "module", "program"):
        return ()  # a command the parser refuses
    return ("fork server", preload(solver, argv, environ))


def begin(argv: list[str]) -> None:
    """Start what the command in argv (without the program's name) will
    need first, as the module's docstring says (plan)."""
    what = plan(argv)
    if what == ("distributed",):
        threading.Thread(target=_import_distributed, daemon=True,
                         name="study-dask-import").start()
    elif what:
        try:
            import multiprocessing
            from multiprocessing import forkserver

            context = multiprocessing.get_context("forkserver")
            context.set_forkserver_preload(what[1])
            forkserver.ensure_running()
        except (ValueError, OSError):
            pass  # no fork server here: the engine starts its pool as it can


def _import_distributed() -> None:
    """distributed imported, for the engine (whose own import of it then
    finds it loaded, and says what is wrong when it is not there)."""
    try:
        importlib.import_module("distributed")
    except Exception:  # noqa: BLE001 - the engine's own import says what is wrong
        pass


def main() -> int:
    """The command `lsm-study` (and python3 -m lsmstudy)."""
    begin(sys.argv[1:])
    from .cli import main as study

    return study()
