"""Writing the report folder: a failed write names its file and leaves no
cut-off file, and standard output's troubles are told as its own."""

import os
import resource
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import support

SMALL = ["--paths", "20", "--months", "6", "--dpi", "30"]


class Writing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="report-writing-")
        cls.run_dir = support.write_synthetic_output(os.path.join(cls.tmp, "Output"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def report(self, out, **popen):
        return support.run_report(self.run_dir, "--out", out, *SMALL, **popen)

    def test_a_full_disk_leaves_the_earlier_report_and_names_the_file(self):
        out = os.path.join(self.tmp, "full")
        first = self.report(out)
        self.assertEqual(first.returncode, 0, first.stderr)
        sizes = {n: os.path.getsize(os.path.join(out, n)) for n in os.listdir(out)}
        page = sizes.pop("report.html")
        self.assertLess(max(sizes.values()), page)
        with open(os.path.join(out, "report.html"), "rb") as f:
            earlier = f.read()
        # Files may grow to a size between the others' and the page's: only
        # the page's write fails, as on a disk that fills up there.
        limit = (max(sizes.values()) + page) // 2

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        proc = self.report(out, preexec_fn=small_files)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stderr, "report: error: cannot write %s: File too large\n"
                         % os.path.join(out, "report.html"))
        with open(os.path.join(out, "report.html"), "rb") as f:
            self.assertEqual(f.read(), earlier)
        self.assertEqual(sorted(os.listdir(out)), sorted(list(sizes) + ["report.html"]))

    def test_standard_output_that_cannot_be_written(self):
        read_end, write_end = os.pipe()
        os.close(read_end)  # a pipe nobody reads
        try:
            with open("/dev/full", "w") as full:
                cases = [("full device", {"stdout": full}, "No space left on device"),
                         ("pipe without a reader", {"stdout": write_end}, "Broken pipe"),
                         ("closed", {"stdout": None, "preexec_fn": lambda: os.close(1)},
                          "it is closed")]
                for case, popen, why in cases:
                    with self.subTest(case=case):
                        out = os.path.join(self.tmp, "console")
                        shutil.rmtree(out, ignore_errors=True)
                        proc = self.report(out, **popen)
                        self.assertEqual(proc.returncode, 1, proc.stderr)
                        self.assertEqual(proc.stderr, "report: error: cannot write to standard "
                                         "output: %s\n" % why)
                        # the report folder itself is complete
                        self.assertTrue(os.path.isfile(os.path.join(out, "report.html")))
        finally:
            os.close(write_end)

    def test_the_launcher_in_the_source_tree_needs_no_search_path(self):
        # report.py finds the package beside it (Python puts the script's folder
        # first on its search path), with PYTHONPATH ignored.
        launcher = Path(__file__).resolve().parents[2] / "tools" / "report" / "report.py"
        out = os.path.join(self.tmp, "launcher")
        proc = subprocess.run([support.PYTHON, "-E", str(launcher), self.run_dir, "--out", out,
                               *SMALL], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, cwd="/", timeout=120)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertTrue(os.path.isfile(os.path.join(out, "report.html")))

    def test_any_matplotlib_backend_in_the_environment(self):
        out = os.path.join(self.tmp, "backend")
        proc = support.run_report(self.run_dir, "--out", out, *SMALL, env={"MPLBACKEND": "bogus"})
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertTrue(os.path.isfile(os.path.join(out, "paths.png")))


if __name__ == "__main__":
    unittest.main()
