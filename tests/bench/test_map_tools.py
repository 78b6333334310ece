"""The convergence map's scripts as a user runs them, in a fresh temporary folder:

- bench/convergence.py on a stand-in for lsm (which writes a run.toml and status lines
  as lsm does): each row of its CSV holds the outer loop's stall safeguard and the iteration
  it began at, the longest stretch of damped iterations without errQ halving in the solve
  that gave the result (not the one given up before it), the discarded sweeps and the
  tightness solves ended as running away; the maps print the longest stretch;
- the stretch itself, as the outer loop counts it for its mixing, on a table of cases;
- bench/compare_maps.py: exit status 0 and every solve the same for two equal maps, 1 and
  the solve named where errQ moves in its last digit, a status or the iterations move, or a
  solve is in one map only.
"""

from __future__ import annotations

import csv
import importlib.util
import pathlib
import subprocess
import sys
import tempfile
import unittest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"

# The stand-in: brate 0.6 mixes from iteration 7 on and runs away twice; the given-up solve's
# status lines (errQ flat for 20 iterations) come before the restart line and do not count.
FAKE_LSM = r'''#!/usr/bin/python3
import pathlib, sys
args = sys.argv[1:]
out = pathlib.Path(args[args.index("--out") + 1])
sets = dict(a.split("=", 1) for a in args[1:] if "=" in a)
mixed = float(sets["brate"]) == 0.6
out.mkdir(parents=True)
for n in range(1, 21):
    print(f"lsm: outer iteration {n}  errQ 5.000000e+00  household sweeps 1  "
          f"tightness sweeps 1  0.1 s", file=sys.stderr)
print("lsm: outer iteration 20: errQ stays large with the matching rates as they are; again "
      "from the start with matching bounded by the unemployed (tightness above 2.5)",
      file=sys.stderr)
errq = [1.0, 0.8, 0.6, 0.45, 0.4, 0.29, 0.2, 0.1]
for n, e in enumerate(errq, 1):
    print(f"lsm: outer iteration {n}  errQ {e:.6e}  household sweeps 1  tightness sweeps 1  "
          f"0.2 s", file=sys.stderr)
(out / "run.toml").write_text(f"""converged = true
errQ = 1.5e-06
wall_seconds = 2.5
[outer]
iterations = {len(errq)}
safeguard_from = 2
stall_safeguard = "Anderson mixing"
stall_safeguard_from = {7 if mixed else 0}
discarded_sweeps = {4321 if mixed else 0}
bounded_matching_after = 20
continuation_trigger = "{"stall" if mixed else ""}"
continuation_after = {150 if mixed else 0}
[tightness]
sweeps = 10
runaway_solves = {2 if mixed else 0}
[household]
sweeps = 20
safeguarded_solves = 0
""")
'''


def load_convergence():
    spec = importlib.util.spec_from_file_location("convergence", BENCH / "convergence.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def status(errq: list[float]) -> str:
    return "".join(f"lsm: outer iteration {n}  errQ {e:.6e}  household sweeps 1  "
                   f"tightness sweeps 1  0.1 s\n" for n, e in enumerate(errq, 1))


class MapTools(unittest.TestCase):
    def setUp(self) -> None:
        self.tmp = tempfile.TemporaryDirectory(prefix="map-tools-")
        self.root = pathlib.Path(self.tmp.name)

    def tearDown(self) -> None:
        self.tmp.cleanup()

    def run_map(self) -> tuple[subprocess.CompletedProcess, list[dict[str, str]]]:
        lsm = self.root / "lsm"
        lsm.write_text(FAKE_LSM)
        lsm.chmod(0o755)
        table = self.root / "map.csv"
        p = subprocess.run([sys.executable, str(BENCH / "convergence.py"), "--lsm", str(lsm),
                            "--quick", "--wages", "rigid", "--methods", "auto", "--jobs", "2",
                            "--csv", str(table)], cwd=self.root, capture_output=True, text=True,
                           timeout=100)
        with table.open(newline="") as f:
            return p, list(csv.DictReader(f))

    def test_rows_hold_the_stall_safeguard_and_the_longest_stretch(self) -> None:
        p, rows = self.run_map()
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(rows), 4)
        for r in rows:
            mixed = float(r["brate"]) == 0.6
            self.assertEqual(r["status"], ".")
            self.assertEqual(r["stall_safeguard"], "Anderson mixing")
            self.assertEqual(r["stall_safeguard_from"], "7" if mixed else "0")
            # Iterations 3 to 8 (damped from 2): 0.6 marks, 0.45 and 0.4 do not halve it,
            # 0.29 does; mixed from 7, the stretch ends there.
            self.assertEqual(r["longest_no_halving"], "2")
            self.assertEqual(r["discarded_sweeps"], "4321" if mixed else "0")
            self.assertEqual(r["runaway_solves"], "2" if mixed else "0")
            self.assertEqual(r["bounded_matching_after"], "20")
            self.assertEqual(r["continuation_trigger"], "stall" if mixed else "")
            self.assertEqual(r["continuation_after"], "150" if mixed else "0")
        self.assertIn("longest damped stretch without errQ halving, converged without mixing: "
                      "2 of 100 iterations", p.stdout)

    def test_the_stretch_counts_as_the_mixing_does(self) -> None:
        longest = load_convergence().longest_no_halving
        restart = ("lsm: outer iteration 9: errQ stays large with the matching rates as they "
                   "are; again from the start with matching bounded by the unemployed "
                   "(tightness above 2.5)\n")
        path = ("lsm: outer iteration 110: the bounded solve stalled before its cap; again "
                "along a path of the matching elasticity from 0.5 to 0.05\n")

        def on_path(elasticity: float) -> str:
            return (f"lsm: the path at match_elasticity {elasticity}: converged after 3 outer "
                    "iterations (errQ 1.000000e-07)\n")
        cases = (
            ("never damped", status([1.0, 0.9, 0.8]), 0, 0, None),
            ("halving every iteration", status([8, 4, 1.9, 0.9]), 1, 0, 0),
            ("flat from the damping on", status([8, 4, 4, 4, 4, 4]), 1, 0, 4),
            ("halving needs below half", status([8, 4, 2.5, 2, 2, 1.9]), 1, 0, 3),
            ("up to the mixing only", status([8, 4, 4, 4, 4, 4]), 1, 4, 2),
            ("the solve after the restart", status([1] * 9) + restart + status([4, 2, 2]), 1, 0,
             1),
            ("not the path's solves", status([8, 4, 1.9]) + path + status([1] * 9) + on_path(0.1),
             1, 0, 0),
            ("the path's last solve", status([8] * 6) + path + status([8, 4, 4]) + on_path(0.2)
             + status([8, 8, 8, 8]) + on_path(0.05), 1, 0, 2),
        )
        for what, text, damped_from, mixed_from, want in cases:
            with self.subTest(what):
                reached = what == "the path's last solve"
                self.assertEqual(longest(text, damped_from, mixed_from, reached), want)

    def test_compare_maps_names_every_solve_that_moves(self) -> None:
        p, rows = self.run_map()
        self.assertEqual(p.returncode, 0, p.stderr)
        before = self.root / "map.csv"

        def write(name: str, edit) -> pathlib.Path:
            path = self.root / name
            changed = [dict(r) for r in rows]
            changed = edit(changed) or changed
            with path.open("w", newline="") as f:
                w = csv.DictWriter(f, fieldnames=list(rows[0]))
                w.writeheader()
                w.writerows(changed)
            return path

        def compare(after: pathlib.Path) -> subprocess.CompletedProcess:
            return subprocess.run([sys.executable, str(BENCH / "compare_maps.py"), str(before),
                                   str(after), "--slowest", "2"], cwd=self.root,
                                  capture_output=True, text=True, timeout=60)

        same = compare(write("same.csv", lambda rs: None))
        self.assertEqual(same.returncode, 0, same.stdout + same.stderr)
        self.assertIn("4 of 4 solves the same", same.stdout)
        self.assertEqual(same.stdout.count("auto rigid brate"), 2)  # the two slowest

        def last_digit(rs):
            rs[1]["errQ"] = rs[1]["errQ"][:-1] + ("1" if rs[1]["errQ"][-1] != "1" else "2")

        def status_of(rs):
            rs[2]["status"] = "C"

        def iterations(rs):
            rs[0]["outer_iterations"] = "9"

        cases = (
            ("errQ in its last digit", last_digit, rows[1], "errQ"),
            ("the status", status_of, rows[2], "status . -> C"),
            ("the iterations", iterations, rows[0], "outer_iterations 8 -> 9"),
            ("a solve left out", lambda rs: rs[1:], rows[0], "only in"),
        )
        for n, (what, edit, row, says) in enumerate(cases):
            with self.subTest(what):
                p = compare(write(f"after{n}.csv", edit))
                self.assertEqual(p.returncode, 1, p.stdout)
                named = [line for line in p.stdout.splitlines()
                         if line.startswith(("differs:", "only in"))]
                self.assertEqual(len(named), 1, p.stdout)
                self.assertIn(says, named[0])
                self.assertIn(f"brate {row['brate']} eta {row['eta']}", named[0])


if __name__ == "__main__":
    unittest.main()
