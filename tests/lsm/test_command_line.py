"""lsm's command line as users type it: the built lsm (its path in the
environment variable LSM) in a fresh temporary folder, checking what
`lsm resolve` prints, the notes on standard error and the exit status.

- where each key comes from: the built-in calibration of --wage, else of
  the file's wage, else the rigid one; the file's keys over it as written;
  each --set over those; a note when the wage rule or the unemployment grid
  is set to the other built-in calibration's value;
- each `--set KEY=VALUE` changes that key and no other, for every key;
- the values at the edges of each key's limits are accepted;
- a calibration file read once from a pipe: a shell's <(...), a named FIFO
  with a writer, standard input;
- --threads N runs N threads (counted in /proc while the solve runs) and
  run.toml says how many ran.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import tempfile
import threading
import time
import tomllib
import unittest

LSM = os.environ["LSM"]

CHANGES = "brate = 0.3\n"  # a file of the keys a user changes, and no others
WAGE_ONLY = 'wage = "bargained"\n'
RIGID_GRID, BARGAINED_GRID = 0.07, 0.03

# (case, files in the folder, arguments of resolve, wage, urategrid_halfwidth,
#  brate, a note on standard error)
PRECEDENCE = [
    ("built-in rigid by default", {}, [], "rigid", RIGID_GRID, 0.4, False),
    ("--wage names the base", {}, ["--wage", "bargained"], "bargained", BARGAINED_GRID, 0.4,
     False),
    ("file of changes over the bargained base", {"c.toml": CHANGES},
     ["c.toml", "--wage", "bargained"], "bargained", BARGAINED_GRID, 0.3, False),
    ("file of changes over the rigid base", {"c.toml": CHANGES}, ["--wage", "rigid", "c.toml"],
     "rigid", RIGID_GRID, 0.3, False),
    ("the file's wage names the base", {"w.toml": WAGE_ONLY}, ["w.toml"], "bargained",
     BARGAINED_GRID, 0.4, False),
    ("rigid template keeps its keys over --wage bargained", {"t.toml": "template rigid"},
     ["t.toml", "--wage", "bargained"], "rigid", RIGID_GRID, 0.4, True),
    ("bargained template keeps its keys over --wage rigid", {"t.toml": "template bargained"},
     ["--wage", "rigid", "t.toml"], "bargained", BARGAINED_GRID, 0.4, True),
    ("the file's wage over --wage rigid", {"w.toml": WAGE_ONLY}, ["w.toml", "--wage", "rigid"],
     "bargained", RIGID_GRID, 0.4, True),
    ("--set wage over the file's template", {"t.toml": "template rigid"},
     ["t.toml", "--set", "wage=bargained"], "bargained", RIGID_GRID, 0.4, True),
    ("--set wage over the file's wage", {"w.toml": WAGE_ONLY}, ["w.toml", "--set", "wage=rigid"],
     "rigid", BARGAINED_GRID, 0.4, True),
    ("--set grid of the other rule", {}, ["--wage", "bargained", "--set",
                                          "urategrid_halfwidth=0.07"],
     "bargained", RIGID_GRID, 0.4, True),
    ("a grid of neither rule", {}, ["--wage", "bargained", "--set", "urategrid_halfwidth=0.05"],
     "bargained", 0.05, 0.4, False),
    ("--set over the file, the file after --set", {"c.toml": CHANGES},
     ["--wage", "bargained", "--set", "brate=0.5", "c.toml"], "bargained", BARGAINED_GRID, 0.5,
     False),
]

# Over the built-in bargained calibration (its narrower unemployment grid
# stays inside (0, 1) under every row):
# (KEY=VALUE, the keys whose resolved value changes); every key of the
# calibration has a row. eta moves the matching elasticity, which follows it
# when not set.
BASE = ["--wage", "bargained"]
ONE_KEY = [
    ("wage=rigid", {"wage"}),
    ("beta=0.99", {"beta"}),
    ("delta=0.01", {"delta"}),
    ("alpha=0.35", {"alpha"}),
    ("srate=0.05", {"srate"}),
    ("amatch=0.5", {"amatch"}),
    ("eta=0.6", {"eta", "match_elasticity"}),
    ("match_elasticity=0.5", {"match_elasticity"}),
    ("brate=0.3", {"brate"}),
    ("rhoz=0.9", {"rhoz"}),
    ("sigmae=0.007", {"sigmae"}),
    ("kgrid_halfwidth=40", {"kgrid_halfwidth"}),
    ("urategrid_halfwidth=0.05", {"urategrid_halfwidth"}),
    ("tauchen_width=2.5", {"tauchen_width"}),
    ("nk=13", {"nk"}),
    ("nu=7", {"nu"}),
    ("nz=9", {"nz"}),
    ("tol_Q=1e-6", {"tol_Q"}),
    ("max_outer=400", {"max_outer"}),
    ("tol_teta=2e-6", {"tol_teta"}),
    ("max_teta=5000", {"max_teta"}),
    ("tol_V=3e-5", {"tol_V"}),
    ("max_V=9000", {"max_V"}),
    ("golden_tol=4e-7", {"golden_tol"}),
    ("periods=3000", {"periods"}),
    ("burn_in=400", {"burn_in"}),
    ("seed=[5, 1]", {"seed"}),
    ("precision=double", {"precision"}),
    ("method=plain", {"method"}),
    ("matching_bound=never", {"matching_bound"}),
]

# The values at the edges of the limits, each accepted.
EDGES = ["delta=0", "amatch=1", "brate=0", "nk=3", "nu=2", "nz=2", "nk=101", "nu=51", "nz=31",
         "max_outer=1", "max_teta=1", "max_V=1", "burn_in=0", "periods=10000000",
         "seed=[2147483561, 2147483397]"]


def value_of(setting: str):
    """The value of KEY=VALUE as TOML reads it (a bare word as a string)."""
    text = setting.split("=", 1)[1]
    try:
        return tomllib.loads("x = " + text)["x"]
    except tomllib.TOMLDecodeError:
        return text


class CommandLine(unittest.TestCase):
    def setUp(self) -> None:
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self.tmp.name)

    def tearDown(self) -> None:
        self.tmp.cleanup()

    def lsm(self, *args: str, **kw) -> subprocess.CompletedProcess:
        kw.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run([LSM, *args], cwd=self.dir, capture_output=True, text=True,
                              timeout=120, **kw)

    def resolved(self, *args: str) -> tuple[dict, str]:
        p = self.lsm("resolve", *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        return tomllib.loads(p.stdout), p.stderr

    def test_where_each_key_comes_from(self) -> None:
        templates = {w: self.lsm("calibration", "--wage", w).stdout for w in ("rigid", "bargained")}
        for case, files, args, wage, grid, brate, note in PRECEDENCE:
            with self.subTest(case=case):
                for name, text in files.items():
                    if text.startswith("template "):
                        text = templates[text.split()[1]]
                    (self.dir / name).write_text(text)
                cal, err = self.resolved(*args)
                self.assertEqual((cal["wage"], cal["urategrid_halfwidth"], cal["brate"]),
                                 (wage, grid, brate))
                lines = err.splitlines()
                if note:
                    self.assertEqual(len(lines), 1, err)
                    self.assertTrue(lines[0].startswith("lsm: note: over the built-in "), err)
                else:
                    self.assertEqual(err, "")

    def test_each_set_changes_its_key_only(self) -> None:
        base, _ = self.resolved(*BASE)
        self.assertEqual(sorted(base), sorted(s.split("=", 1)[0] for s, _ in ONE_KEY),
                         "a key without its row here")
        for setting, changed in ONE_KEY:
            with self.subTest(setting=setting):
                cal, _ = self.resolved(*BASE, "--set", setting)
                key = setting.split("=", 1)[0]
                self.assertEqual(cal[key], value_of(setting))
                self.assertEqual({k for k in base if cal[k] != base[k]}, changed)

    def test_values_at_the_limits_are_accepted(self) -> None:
        for setting in EDGES:
            with self.subTest(setting=setting):
                cal, _ = self.resolved(*BASE, "--set", setting)
                self.assertEqual(cal[setting.split("=", 1)[0]], value_of(setting))

    def test_calibration_file_from_a_pipe(self) -> None:
        (self.dir / "nk.toml").write_text("nk = 7\n")
        # A shell's process substitution, a pipe on standard input, a file on it.
        for case, command, stdin in [
                ("<(...)", '"$LSM" resolve <(printf "nk = 5\\n")', None),
                ("/dev/stdin a pipe", 'printf "nk = 6\\n" | "$LSM" resolve /dev/stdin', None),
                ("/dev/stdin a file", '"$LSM" resolve /dev/stdin', "nk.toml")]:
            with self.subTest(case=case):
                with open(self.dir / (stdin or "nk.toml")) as f:
                    p = subprocess.run(["bash", "-c", command], cwd=self.dir, stdin=f,
                                       capture_output=True, text=True, timeout=120,
                                       env=dict(os.environ, LSM=LSM))
                self.assertEqual(p.returncode, 0, p.stderr)
                want = {"<(...)": 5, "/dev/stdin a pipe": 6, "/dev/stdin a file": 7}[case]
                self.assertEqual(tomllib.loads(p.stdout)["nk"], want)
        # A named FIFO and its writer: read once (a second opening would wait
        # for a writer that has gone).
        fifo = self.dir / "fifo.toml"
        os.mkfifo(fifo)
        writer = threading.Thread(target=lambda: fifo.write_text('nk = 9\nwage = "bargained"\n'))
        writer.start()
        cal, err = self.resolved(str(fifo))
        writer.join()
        self.assertEqual((cal["nk"], cal["wage"], cal["urategrid_halfwidth"]),
                         (9, "bargained", BARGAINED_GRID))
        self.assertEqual(err, "")

    def test_threads(self) -> None:
        # OpenMP would run three threads: --threads must hold the solve to
        # its own number. A solve that cannot finish (no household solve
        # reaches a tolerance of 1e-300) is stopped once it has run a second
        # of processor time, well into its sweeps.
        env = dict(os.environ, OMP_NUM_THREADS="3")
        endless = ["--set", "tol_V=1e-300", "--set", "max_V=100000000"]
        for threads in (1, 2):
            with self.subTest(threads=threads):
                p = subprocess.Popen([LSM, "solve", "--threads", str(threads), *endless, "--out",
                                      "endless%d" % threads], cwd=self.dir, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                try:
                    ticks = os.sysconf("SC_CLK_TCK")
                    stat = pathlib.Path("/proc/%d/stat" % p.pid)
                    for _ in range(6000):
                        fields = stat.read_text().rsplit(")", 1)[1].split()
                        if int(fields[11]) + int(fields[12]) >= ticks or p.poll() is not None:
                            break
                        time.sleep(0.01)
                    self.assertIsNone(p.poll(), "the endless solve ended")
                    status = pathlib.Path("/proc/%d/status" % p.pid).read_text()
                    running = int(status.split("Threads:", 1)[1].split()[0])
                finally:
                    p.kill()
                    p.wait()
                self.assertEqual(running, threads)
        # run.toml: the threads that ran, given or not.
        short = ["--set", "max_outer=1", "--set", "max_V=50", "--set", "max_teta=50"]
        for given, want in (([], 3), (["--threads", "1"], 1)):
            with self.subTest(given=given):
                out = "short%d" % want
                p = self.lsm("solve", *given, *short, "--out", out, env=env)
                self.assertEqual(p.returncode, 4, p.stderr)
                run = tomllib.loads((self.dir / out / "run.toml").read_text())
                self.assertEqual(run["threads"], want)


if __name__ == "__main__":
    unittest.main()
