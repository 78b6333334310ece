"""A sweep as a Slurm array job: the job script and manifest, each array task
run as Slurm would run it (the script with SLURM_ARRAY_TASK_ID set), and the
rows gathered afterwards."""

import os
import shlex
import subprocess
import tempfile
import unittest
from pathlib import Path

from support import LOOSE, require_lsm, rows, study, write

SPEC = ('base = "bargained"\n[set]\n' + LOOSE
        + "[vary.match_elasticity]\nvalues = [0.4, 1e-05, 0.4]\n[vary.nk]\nvalues = [11, 200]\n")


class ArrayJob(unittest.TestCase):
    def setUp(self):
        require_lsm(self)

    def test_emit_run_collect(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            spec = write(tmp / "spec.toml", SPEC)
            out = tmp / "out"
            p = study("sweep", spec, "--out", out, "--emit-slurm", "--time-limit", "100")
            self.assertEqual(p.returncode, 0, p.stderr)
            script = out / "slurm" / "sweep.sbatch"
            self.assertIn("submit the array job with: sbatch %s" % script, p.stderr)
            text = script.read_text()
            # Two calibrations to solve: the repeated point is one of them, the
            # refused ones (nk = 200) none.
            self.assertIn("#SBATCH --array=1-2\n", text)
            self.assertIn("#SBATCH --cpus-per-task=1\n", text)
            self.assertIn("#SBATCH --time=0:08:20\n", text)
            manifest = rows(out / "slurm" / "manifest.csv")
            self.assertEqual([r["task"] for r in manifest], ["1", "2"])
            self.assertEqual(list(out.glob("runs/*")), [])

            p = study("sweep", spec, "--out", out, "--collect")
            self.assertEqual(p.returncode, 3, p.stderr)
            before = rows(out / "results.csv")
            self.assertEqual([r["status"] for r in before],
                             ["lost", "invalid", "lost", "invalid", "lost", "invalid"])
            self.assertIn("no result from the array job (task 1 of", before[0]["message"])

            env = dict(os.environ, PYTHONPATH="")  # the script sets its own
            for task in ("1", "2"):
                t = subprocess.run(["bash", str(script)], env=dict(env, SLURM_ARRAY_TASK_ID=task),
                                   capture_output=True, text=True, timeout=300)
                self.assertEqual(t.returncode, 0 if task == "1" else 3, t.stderr)

            p = study("sweep", spec, "--out", out, "--collect")
            self.assertEqual(p.returncode, 3, p.stderr)
            got = rows(out / "results.csv")
            self.assertEqual([(r["point"], r["match_elasticity"], r["nk"]) for r in got],
                             [("1", "0.4", "11"), ("2", "0.4", "200"), ("3", "1e-05", "11"),
                              ("4", "1e-05", "200"), ("5", "0.4", "11"), ("6", "0.4", "200")])
            self.assertEqual([r["status"] for r in got],
                             ["ok", "invalid", "failed", "invalid", "ok", "invalid"])
            self.assertEqual(got[0], dict(got[4], point="1"))
            self.assertEqual((got[0]["source"], got[0]["attempts"]), ("solved", "1"))
            self.assertTrue(got[0]["rel_sd_theta"])
            self.assertEqual(got[2]["attempts"], "2")
            self.assertIn("attempt 2: lsm exit status 3: the solution is not finite",
                          got[2]["message"])
            self.assertTrue((out / "report.html").is_file())

            # A task whose calibration is solved does nothing; the study's own
            # sweep reuses the job's runs.
            t = subprocess.run(["bash", str(script)], env=dict(env, SLURM_ARRAY_TASK_ID="1"),
                               capture_output=True, text=True, timeout=300)
            self.assertEqual(t.returncode, 0, t.stderr)
            self.assertIn("is already solved", t.stderr)
            p = study("sweep", spec, "--out", out, "--dry-run")
            self.assertEqual([r["status"] for r in rows(write(tmp / "dry.csv", p.stdout))],
                             ["reused", "invalid", "to solve", "invalid", "reused", "invalid"])


class NastyPaths(unittest.TestCase):
    """Folder names that a shell would read as more than a path: the script
    names them as they are, and a task started with a task number past the
    manifest's end names the manifest under the same folder (so the path came
    through whole); nothing else runs. A control character is refused."""

    CASES = {"space": "a b", "quote": "it's \"here\"", "command": "$(touch PWNED)",
             "backtick": "`touch PWNED`", "variable": "$HOME x", "backslash": "a\\b"}

    def setUp(self):
        require_lsm(self)

    def test_paths_written_quoted(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            spec = write(tmp / "spec.toml", 'base = "bargained"\n[set]\n' + LOOSE
                         + "[vary.alpha]\nvalues = [0.4]\n")
            for name, folder in self.CASES.items():
                with self.subTest(case=name):
                    out = tmp / folder / "study"
                    (tmp / folder).mkdir()
                    copy = write(tmp / folder / "my spec.toml", spec.read_text())
                    p = study("sweep", copy, "--out", out, "--emit-slurm", cwd=tmp)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    script = out / "slurm" / "sweep.sbatch"
                    check = subprocess.run(["bash", "-n", str(script)], capture_output=True,
                                           text=True)
                    self.assertEqual(check.returncode, 0, check.stderr)
                    lines = script.read_text().splitlines()
                    self.assertEqual(lines[0], "#!/bin/bash")
                    code = [s for s in lines[1:] if not s.startswith("#")]
                    self.assertEqual([s.split()[0] for s in code],
                                     ["set", "export", "export", "exec"])
                    (output,) = [s for s in lines if s.startswith("#SBATCH --output=")]
                    self.assertEqual(shlex.split(output.removeprefix("#SBATCH --output=")),
                                     [str(out / "slurm" / "logs" / "%a.out")])
                    (collect,) = [s for s in lines if s.endswith("--collect")]
                    self.assertEqual(shlex.split(collect.removeprefix("#   "))[4:],
                                     [str(copy), "--out", str(out), "--collect"])
                    t = subprocess.run(["bash", str(script)], cwd=tmp / folder,
                                       env=dict(os.environ, SLURM_ARRAY_TASK_ID="9"),
                                       capture_output=True, text=True, timeout=120)
                    self.assertEqual(t.returncode, 1, t.stderr)
                    self.assertEqual(t.stderr, "study: error: %s holds tasks 1 to 1, not 9\n"
                                     % (out / "slurm" / "manifest.csv"))
                    self.assertEqual(list(tmp.glob("**/PWNED")), [])

    def test_control_character_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            spec = write(tmp / "spec.toml", 'base = "bargained"\n[vary.alpha]\nvalues = [0.4]\n')
            for name, out, given in (("newline in --out", "x\ntouch PWNED\n#", spec),
                                     ("tab in --out", "x\ty", spec),
                                     ("percent in --out", "x%ay", spec),
                                     ("newline in the spec path", "out",
                                      write(tmp / "s\nid.toml", spec.read_text()))):
                with self.subTest(case=name):
                    p = study("sweep", given, "--out", out, "--emit-slurm", cwd=tmp)
                    self.assertEqual(p.returncode, 2, p.stderr)
                    self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                    self.assertRegex(p.stderr, "^study: error: .*(control character|a %)")
                    self.assertFalse((tmp / out).exists())
            self.assertEqual(list(tmp.glob("**/PWNED")), [])


if __name__ == "__main__":
    unittest.main()
