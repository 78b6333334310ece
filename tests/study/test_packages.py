"""The layout of the two Python packages: the report (labreport) and the
study (lsmstudy) import each other's modules without a cycle, counting the
imports inside functions too, and the report imports nothing of the study.
The study's engines both have every member of the interface the runner
drives (engines.Engine)."""

import ast
import inspect
import tempfile
import unittest
from pathlib import Path

from support import HERE

ROOT = HERE.parents[1]
PACKAGES = {"labreport": ROOT / "tools" / "report" / "labreport",
            "lsmstudy": ROOT / "tools" / "study" / "lsmstudy"}


def modules(packages: dict[str, Path]) -> dict[str, Path]:
    """Every module of the packages by its dotted name (a package's
    __init__.py by the package's name)."""
    found = {}
    for name, folder in packages.items():
        for path in sorted(folder.glob("*.py")):
            found[name if path.stem == "__init__" else "%s.%s" % (name, path.stem)] = path
    return found


def imports(name: str, path: Path, known: dict[str, Path]) -> set[str]:
    """The known modules that module name imports, anywhere in its text."""
    package = name if path.stem == "__init__" else name.rpartition(".")[0]
    out: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            targets = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parent = package.split(".")
                parent = parent[:len(parent) - node.level + 1]
                base = ".".join(parent + ([base] if base else []))
            # `from P import X` imports the module P.X when there is one.
            targets = [base] + ["%s.%s" % (base, a.name) for a in node.names]
        elif (isinstance(node, ast.Call) and getattr(node.func, "attr", "") == "import_module"
              and node.args and isinstance(node.args[0], ast.Constant)):
            # importlib.import_module("..readers", __package__) and the like.
            text = str(node.args[0].value)
            level = len(text) - len(text.lstrip("."))
            parent = package.split(".")
            targets = [".".join(parent[:len(parent) - level + 1] + [text[level:]])
                       if level else text]
        else:
            continue
        for t in targets:
            while t and t not in known:
                t = t.rpartition(".")[0]
            if t and t != name:
                out.add(t)
    return out


def graph(packages: dict[str, Path]) -> dict[str, set[str]]:
    known = modules(packages)
    return {name: imports(name, path, known) for name, path in known.items()}


def cycle(edges: dict[str, set[str]]) -> list[str]:
    """One import cycle as the modules along it ([] when there is none)."""
    state: dict[str, int] = {}  # 1 on the path, 2 done
    path: list[str] = []

    def visit(m: str) -> list[str]:
        state[m] = 1
        path.append(m)
        for n in sorted(edges.get(m, ())):
            if state.get(n) == 1:
                return path[path.index(n):] + [n]
            if n not in state:
                found = visit(n)
                if found:
                    return found
        state[m] = 2
        path.pop()
        return []

    for m in sorted(edges):
        if m not in state:
            found = visit(m)
            if found:
                return found
    return []


def report_uses_study(edges: dict[str, set[str]]) -> list[str]:
    return sorted("%s -> %s" % (m, n) for m, targets in edges.items()
                  if m.split(".")[0] == "labreport"
                  for n in targets if n.split(".")[0] == "lsmstudy")


class ImportGraph(unittest.TestCase):
    def test_this_tree_has_no_cycle_and_the_report_stands_alone(self):
        edges = graph(PACKAGES)
        # The walk sees the imports it is to judge: the study's command line
        # imports the estimate, the report's readers its accuracy, and the
        # study reads folders with the report's readers.
        for m, n in (("lsmstudy.cli", "lsmstudy.estimate"), ("lsmstudy.cli", "lsmstudy.session"),
                     ("lsmstudy.estimate", "lsmstudy.session"),
                     ("labreport.readers", "labreport.accuracy"),
                     ("lsmstudy.point", "labreport.readers")):
            self.assertIn(n, edges[m], m)
        self.assertEqual(cycle(edges), [])
        self.assertEqual(report_uses_study(edges), [])

    def test_the_check_finds_what_it_is_for(self):
        """A cycle through an import inside a function, a cycle through
        `from . import`, and a report module that imports the study."""
        cases = [
            ("function-level cycle",
             {"labreport/readers.py": "from .errors import InputError\n",
              "labreport/errors.py": "def f():\n    from .readers import load_run\n"},
             ["labreport.errors", "labreport.readers", "labreport.errors"], []),
            ("cycle through importlib",
             {"lsmstudy/point.py":
              "import importlib\nimportlib.import_module('.runner', __package__)\n",
              "lsmstudy/runner.py": "from .point import Task\n"},
             ["lsmstudy.point", "lsmstudy.runner", "lsmstudy.point"], []),
            ("cycle through the package's modules",
             {"lsmstudy/cli.py": "from . import estimate\n",
              "lsmstudy/estimate.py": "from . import cli as c\n"},
             ["lsmstudy.cli", "lsmstudy.estimate", "lsmstudy.cli"], []),
            ("report imports the study",
             {"labreport/tables.py": "import lsmstudy.columns as col\n",
              "lsmstudy/columns.py": "from labreport import moments\n",
              "labreport/moments.py": ""},
             [], ["labreport.tables -> lsmstudy.columns"]),
        ]
        for what, files, want_cycle, want_uses in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                tmp = Path(tmp)
                for rel, text in files.items():
                    (tmp / rel).parent.mkdir(exist_ok=True)
                    (tmp / rel).write_text(text)
                for p in ("labreport", "lsmstudy"):
                    (tmp / p).mkdir(exist_ok=True)
                    (tmp / p / "__init__.py").touch()
                edges = graph({p: tmp / p for p in ("labreport", "lsmstudy")})
                self.assertEqual(cycle(edges), want_cycle)
                self.assertEqual(report_uses_study(edges), want_uses)


class EngineInterface(unittest.TestCase):
    def test_both_engines_have_every_member_with_its_parameters(self):
        from lsmstudy import engines

        methods = {n: inspect.signature(f) for n, f in vars(engines.Engine).items()
                   if inspect.isfunction(f) and not n.startswith("_")}
        self.assertIn("submit", methods)
        for engine in (engines.LocalEngine, engines.DaskEngine):
            with self.subTest(engine.__name__):
                self.assertIsInstance(getattr(engine, "name", None), str)
                for n, signature in methods.items():
                    self.assertEqual(list(inspect.signature(getattr(engine, n)).parameters),
                                     list(signature.parameters), n)


if __name__ == "__main__":
    unittest.main()


class EarlyStart(unittest.TestCase):
    """What the command starts before its imports, from its arguments alone:
    the local pool's fork server with the modules of the solver the command
    will choose, the Dask client's package, or nothing for a command that
    solves nothing here (or that the parser refuses)."""

    def test_what_each_command_starts(self):
        from lsmstudy import early

        module, program = ["lsmstudy.point", "lsm"], ["lsmstudy.point"]
        cases = [
            (["sweep", "s.toml", "--out", "d"], {}, ("fork server", module)),
            (["estimate", "s.toml", "--out", "d", "--workers", "2"], {}, ("fork server", module)),
            (["sweep", "s.toml", "--out", "d", "--solver", "program"], {},
             ("fork server", program)),
            (["sweep", "s.toml", "--out", "d", "--solver=module", "--lsm", "x"], {},
             ("fork server", module)),
            (["sweep", "s.toml", "--out", "d", "--lsm", "/opt/lsm"], {}, ("fork server", program)),
            (["sweep", "s.toml", "--out", "d"], {"LSM": "/opt/lsm"}, ("fork server", program)),
            (["sweep", "s.toml", "--out", "d", "--engine", "local"], {}, ("fork server", module)),
            (["sweep", "s.toml", "--out", "d", "--engine", "dask", "--scheduler", "tcp://h:1"],
             {}, ("distributed",)),
            (["estimate", "s.toml", "--out", "d", "--engine=dask"], {}, ("distributed",)),
            (["sweep", "s.toml", "--out", "d", "--dry-run"], {}, ()),
            (["sweep", "s.toml", "--out", "d", "--emit-slurm"], {}, ()),
            (["sweep", "s.toml", "--out", "d", "--collect"], {}, ()),
            (["sweep", "--help"], {}, ()),
            (["point", "d", "--task", "1"], {}, ()),
            ([], {}, ()),
            (["sweep", "s.toml", "--out", "d", "--solver", "fast"], {}, ()),
            (["sweep", "s.toml", "--out", "d", "--engine", "slurm"], {}, ()),
        ]
        for argv, environ, want in cases:
            with self.subTest(argv=argv, environ=environ):
                self.assertEqual(early.plan(argv, environ), want)

    def test_the_fork_server_ends_with_the_pool_and_a_new_pool_starts_another(self):
        import os
        from multiprocessing import forkserver

        from lsmstudy import engines, point

        pids = []
        for _ in range(2):
            engine = engines.LocalEngine(1, "program")
            try:
                # The pool's own start: a task that does nothing, in a process
                # forked by the server.
                worker = engine._ready_pool().submit(point.ready).result(60)
                self.assertNotEqual(worker, os.getpid())
                server = forkserver._forkserver._forkserver_pid
                self.assertIsNotNone(server)
                pids.append(server)
            finally:
                engine.close()
            self.assertIsNone(forkserver._forkserver._forkserver_pid)
            with self.assertRaises(ProcessLookupError):
                os.kill(server, 0)
        self.assertNotEqual(pids[0], pids[1])


class FinishedFolder(unittest.TestCase):
    """A Dask worker's finished folder into the study's runs folder: renamed
    on one file system, copied across two (the source left for the worker to
    remove), and any other fault of the rename raised."""

    def test_renamed_or_copied(self):
        import errno
        import os
        from unittest import mock

        from lsmstudy import point

        def fail(code):
            def rename(src, dst):
                raise OSError(code, os.strerror(code))
            return rename

        cases = [("one file system", None, True, None),
                 ("across file systems", fail(errno.EXDEV), False, None),
                 ("no room", fail(errno.ENOSPC), True, OSError)]
        for what, rename, gone, raised in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                src, dst = Path(tmp) / "scratch" / "run", Path(tmp) / "runs" / ".run.partial"
                src.mkdir(parents=True)
                dst.parent.mkdir()
                (src / "row.json").write_text("{}")
                with mock.patch.object(point.os, "rename", rename or os.rename):
                    if raised:
                        with self.assertRaises(raised):
                            point.move_folder(src, dst)
                        self.assertFalse(dst.exists())
                        continue
                    point.move_folder(src, dst)
                self.assertEqual((dst / "row.json").read_text(), "{}")
                self.assertEqual(not src.exists(), gone)
