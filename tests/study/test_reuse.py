"""Which runs a rerun of a study reuses: only a completed run folder whose
run.toml belongs to its calibration.toml and that the same lsm program made
(the SHA-256 its row records); a rebuilt lsm, a run.toml of another
calibration or none solve the point again. Each row records the program: its
path, its SHA-256 and the git revision of its build."""

import csv
import hashlib
import io
import shutil
import tempfile
import tomllib
import unittest
from pathlib import Path

from support import LOOSE, LSM, require_lsm, rows, run_stats, study, write

SWEEP = ('base = "bargained"\n[set]\n' + LOOSE + "[vary.brate]\nvalues = [0.35, 0.4]\n")


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


class Reuse(unittest.TestCase):
    def setUp(self):
        require_lsm(self)

    def sweep(self, out: Path, lsm: Path) -> list[dict]:
        p = study("sweep", self.spec, "--out", out, "--workers", "2", "--lsm", lsm)
        self.assertEqual(p.returncode, 0, p.stderr)
        return rows(out / "results.csv")

    def test_only_runs_of_the_same_program_and_calibration_are_reused(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            self.spec = write(tmp / "sweep.toml", SWEEP)
            out = tmp / "out"
            lsm = Path(LSM).resolve()
            first = self.sweep(out, lsm)
            self.assertEqual([r["source"] for r in first], ["solved", "solved"])
            for r in first:
                with open(out / "runs" / r["hash"] / "run.toml", "rb") as f:
                    run = tomllib.load(f)
                self.assertEqual((r["lsm_path"], r["lsm_sha256"], r["lsm_revision"]),
                                 (str(lsm), sha256(lsm), run["revision"]))
                self.assertEqual((run["program_path"], run["program_sha256"]),
                                 (str(lsm), sha256(lsm)))
            before = run_stats(out / "runs")
            self.assertEqual([r["source"] for r in self.sweep(out, lsm)], ["reused", "reused"])
            self.assertEqual(run_stats(out / "runs"), before)

            # A run.toml that is not its calibration's: that point solved again.
            edited = out / "runs" / first[0]["hash"] / "run.toml"
            text = edited.read_text()
            edited.write_text(text.replace('calibration_sha256 = "', 'calibration_sha256 = "0'))
            again = self.sweep(out, lsm)
            self.assertEqual([r["source"] for r in again], ["solved", "reused"])

            # Another build of lsm (the same program with a byte more): every
            # point solved again, its row naming the new program.
            rebuilt = tmp / "bin" / "lsm"
            rebuilt.parent.mkdir()
            shutil.copy2(lsm, rebuilt)
            with open(rebuilt, "ab") as f:
                f.write(b"\0")
            third = self.sweep(out, rebuilt)
            self.assertEqual([r["source"] for r in third], ["solved", "solved"])
            for r in third:
                self.assertEqual((r["lsm_path"], r["lsm_sha256"]),
                                 (str(rebuilt), sha256(rebuilt)))
            self.assertEqual([r["source"] for r in self.sweep(out, rebuilt)],
                             ["reused", "reused"])
            # The dry run tells the same.
            p = study("sweep", self.spec, "--out", out, "--dry-run", "--lsm", lsm)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual([r["status"] for r in rows_of(p.stdout)], ["to solve", "to solve"])


def rows_of(text: str) -> list[dict]:
    return list(csv.DictReader(io.StringIO(text)))


if __name__ == "__main__":
    unittest.main()
