"""The tools as scripts/setup.sh installs them: a virtual environment of
this tree (.venv, made from Debian's interpreter) whose commands lsm-study
and lsm-report run this tree's package and, by default, this tree's lsm,
whatever comes first on the PATH and with no PYTHONPATH."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from support import HERE, LSM, require_lsm, rows, write

ROOT = HERE.parents[1]
VENV = Path(os.environ.get("PROJECT_VENV") or ROOT / ".venv")


def clean_env(**extra) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LSM")}
    env.update(extra)
    return env


class Install(unittest.TestCase):
    def setUp(self):
        if not (VENV / "bin" / "python3").is_file():
            self.fail("no virtual environment at %s: run scripts/setup.sh" % VENV)

    def test_venv_of_debians_interpreter_with_this_trees_package(self):
        config = dict(line.split(" = ", 1) for line in
                      (VENV / "pyvenv.cfg").read_text().splitlines() if " = " in line)
        self.assertEqual(config["home"], "/usr/bin")
        self.assertEqual(config["include-system-site-packages"], "true")
        with tempfile.TemporaryDirectory() as tmp:
            p = subprocess.run([str(VENV / "bin" / "python3"), "-c",
                                "import labreport, lsmstudy, numpy, scipy, distributed; "
                                "print(labreport.__file__); print(lsmstudy.__file__)"],
                               cwd=tmp, env=clean_env(), capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual([Path(line) for line in p.stdout.splitlines()],
                             [ROOT / "tools" / "report" / "labreport" / "__init__.py",
                              ROOT / "tools" / "study" / "lsmstudy" / "__init__.py"])
            for command, words in (("lsm-study", "sweep"), ("lsm-report", "report")):
                with self.subTest(command=command):
                    tool = VENV / "bin" / command
                    self.assertEqual(tool.read_text().splitlines()[0],
                                     "#!%s" % (VENV / "bin" / "python3"))
                    p = subprocess.run([str(tool), "--help"], cwd=tmp, env=clean_env(),
                                       capture_output=True, text=True, timeout=120)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertIn(words, p.stdout)

    def test_lsm_study_runs_this_trees_lsm(self):
        require_lsm(self)
        if Path(LSM).resolve() != ROOT / "build" / "apps" / "lsm" / "lsm":
            self.skipTest("lsm is not built in %s/build" % ROOT)
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "bin").mkdir()
            fake = write(tmp / "bin" / "lsm", "#!/bin/sh\ntouch %s/ran\nexit 2\n" % tmp)
            fake.chmod(0o755)
            spec = write(tmp / "spec.toml", 'base = "bargained"\n[vary.brate]\nvalues = [0.3]\n')
            env = clean_env(PATH="%s:%s" % (tmp / "bin", os.environ.get("PATH", "")))
            p = subprocess.run([str(VENV / "bin" / "lsm-study"), "sweep", str(spec), "--out",
                                str(tmp / "o"), "--dry-run"], cwd=tmp, env=env,
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(rows(write(tmp / "dry.csv", p.stdout))[0]["status"], "to solve")
            self.assertFalse((tmp / "ran").exists())


if __name__ == "__main__":
    unittest.main()
