"""Bad input: the tool stops with one clear error line naming what is wrong."""

import os
import re
import resource
import shutil
import subprocess
import tempfile
import unittest

import support
from labreport.readers import load_run


def replace_line(name, lineno, text):
    def edit(folder):
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            lines = f.read().split(b"\r\n")
        lines[lineno - 1] = text.encode("utf-8")
        with open(path, "wb") as f:
            f.write(b"\r\n".join(lines))
    return edit


def keep_bytes(name, count):
    """Cut a file after `count` bytes (negative: drop that many at the end)."""
    def edit(folder):
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[:count])
    return edit


def drop_lines(name, count):
    def edit(folder):
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            lines = f.read().split(b"\r\n")[:-1]
        with open(path, "wb") as f:
            f.write(b"".join(s + b"\r\n" for s in lines[:-count]))
    return edit


def add_lines(name, text, count):
    def edit(folder):
        with open(os.path.join(folder, name), "ab") as f:
            f.write((text + "\r\n").encode("ascii") * count)
    return edit


def remove(name):
    return lambda folder: os.remove(os.path.join(folder, name))


def fifo(name):
    """A FIFO in a file's place: a reader that opened it would wait for a
    writer that never comes."""
    return lambda folder: os.mkfifo(os.path.join(folder, name))


def edit_bytes(name, change):
    def edit(folder):
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(change(data))
    return edit


def nudge(name, lineno, delta):
    """Move the value of one line by delta, in the line's own width."""
    def change(data):
        lines = data.split(b"\r\n")
        old = lines[lineno - 1]
        lines[lineno - 1] = b"%*.6f" % (len(old), float(old) + delta)
        return b"\r\n".join(lines)
    return edit_bytes(name, change)


def constant(name):
    return edit_bytes(name, lambda data: data[:data.index(b"\n") + 1] * data.count(b"\n"))


def sparse(name, size):
    return lambda folder: os.truncate(os.path.join(folder, name), size)


def drop_trailer(folder):
    path = os.path.join(folder, "Logfile.txt")
    with open(path, "rb") as f:
        lines = f.read().split(b"\r\n")
    with open(path, "wb") as f:
        f.write(b"\r\n".join(s for s in lines if not s.startswith(b"The program")))


def cut_log_after_iteration_line(folder):
    path = os.path.join(folder, "Logfile.txt")
    with open(path, "rb") as f:
        text = f.read()
    with open(path, "wb") as f:
        f.write(text[:text.rindex(b"Errors in Iteration")] + b"Errors in Iteration   5\r\n")


# (case, how to damage a valid folder, texts the error line must contain)
CASES = [
    ("missing file", remove("KLOM.txt"), ["KLOM.txt", "missing"]),
    ("calibration.toml a FIFO", fifo("calibration.toml"),
     ["calibration.toml", "not a regular file"]),
    ("empty file", keep_bytes("zgrid.txt", 0), ["zgrid.txt", "empty"]),
    ("file cut in the middle of a line", keep_bytes("Udata.txt", -7),
     ["Udata.txt", "truncated", "line 1500"]),
    ("series too short", drop_lines("Ydata.txt", 3),
     ["Ydata.txt", "wrong length", "1497 lines", "expected 1500"]),
    ("per-state array too short", drop_lines("teta.txt", 10),
     ["teta.txt", "wrong length", "375 lines", "expected 385"]),
    ("household array too long", add_lines("Kdec.txt", "%15.6f" % 1.0, 1),
     ["Kdec.txt", "wrong length", "4236 lines", "expected 4235"]),
    ("wage neither one nor two blocks", add_lines("wage.txt", "%15.6f" % 8.0, 15),
     ["wage.txt", "wrong length", "400 lines", "385 or 770"]),
    ("line that is not a number", replace_line("vdata.txt", 7, "      0.07x0000"),
     ["vdata.txt", "line 7", "'0.07x0000' is not a number"]),
    ("digits with an underscore (a number to Python, not to the files)",
     replace_line("Udata.txt", 9, "      0.07_0000"),
     ["Udata.txt", "line 9", "'0.07_0000' is not a number"]),
    ("empty line", replace_line("CLOM.txt", 12, ""), ["CLOM.txt", "line 12", "empty"]),
    ("value too wide: asterisks", replace_line("Kdata.txt", 3, "*" * 15),
     ["Kdata.txt", "line 3", "asterisks"]),
    ("not-a-number text", replace_line("tetadata.txt", 1500, "%15s" % "NaN"),
     ["tetadata.txt", "line 1500", "'NaN'", "not a finite number"]),
    ("infinity text", replace_line("Cdec.txt", 100, "%15s" % "-Inf"),
     ["Cdec.txt", "line 100", "'-Inf'"]),
    ("productivity matrix row with a field missing", replace_line("trZ.txt", 2, " " * 72),
     ["trZ.txt", "line 2", "expected 7 fields"]),
    ("productivity state out of range", replace_line("iZdata.txt", 9, "  8"),
     ["iZdata.txt", "line 9", "not a state"]),
    ("run log of an unfinished run", drop_trailer,
     ["Logfile.txt", "The program finished at"]),
    ("run log cut after an iteration line", cut_log_after_iteration_line,
     ["Logfile.txt", "truncated", "no errQ line"]),
    ("errQ logged as not-a-number", replace_line("Logfile.txt", 27, "errQ = %10s" % "NaN"),
     ["Logfile.txt", "line 27", "'NaN'"]),
    ("value beyond the range of a double", replace_line("Cdata.txt", 5, "%15s" % "1e999"),
     ["Cdata.txt", "line 5", "'1e999'", "not a finite number"]),
    ("grid that does not ascend", replace_line("kgrid.txt", 4, "%12.6f" % 500.0),
     ["kgrid.txt", "line 4", "do not ascend"]),
    ("productivity row that sums to less than 1",
     replace_line("trZ.txt", 3, "".join("%12.6f" % v for v in [0, 0.1, 0.7, 0.1, 0, 0, 0])),
     ["trZ.txt", "line 3", "sum to 0.900000"]),
    ("non-ASCII byte", replace_line("urategrid.txt", 3, "    0.07\u00b0"),
     ["urategrid.txt", "line 3", "non-ASCII"]),
    ("carriage returns without line feeds", edit_bytes("zgrid.txt", lambda d: d.replace(
        b"\r\n", b"\r")), ["zgrid.txt", "line 1", "carriage return without line feed"]),
    ("log of two runs in one file", edit_bytes("Logfile.txt", lambda d: d + d),
     ["Logfile.txt", "line 71", "iteration 1 after iteration 4"]),
    ("run log without its steady state", edit_bytes("Logfile.txt", lambda d: d.replace(
        b"kss =   628.826858\r\n", b"")), ["Logfile.txt", "no 'kss = ' line"]),
    ("constant series", constant("proddata.txt"), ["proddata.txt", "constant series"]),
    ("sparse file of 20 GB", sparse("Kdec.txt", 20 * 2**30),
     ["Kdec.txt", "too large", "21474836480 bytes"]),
    ("steady state off the built-in calibration", replace_line("Logfile.txt", 14,
                                                               "bval =     3.252996"),
     ["Logfile.txt", "line 14", "steady-state check against the calibration", "bval of the "
      "built-in bargained-wage calibration of solver_b"]),
    ("grid off the logged steady state", nudge("kgrid.txt", 11, 1e-5),
     ["kgrid.txt", "line 11", "grid check", "kss = 628.826858", "gap 1.0e-05"]),
    ("one month off the written rules by a few units of the last decimal",
     nudge("Ydata.txt", 700, 3e-5), ["Ydata.txt", "line 700", "series check"]),
]

# Options out of their ranges: (arguments after the folder, texts of the error line)
BAD_OPTIONS = [
    (["--seed", "-1"], ["--seed", "'-1'", "0 to 4294967295"]),
    (["--paths", "1000000000"], ["--paths", "1 to 100000"]),
    (["--months", "1000000000"], ["--months", "2 to 2000"]),
    (["--dpi", "100000"], ["--dpi", "20 to 600"]),
    (["--labels", "one", "two"], ["--labels", "2 given for 1 folders"]),
]


# Calibrations whose folders the report cannot take: (case, keys set in
# calibration.toml, texts of the error line). The sizes are refused from the
# calibration alone, before a file of the folder is read.
TOO_LARGE = [
    ("more months than lsm simulates", {"periods": 2000000000},
     ["calibration.toml: key periods: 2000000000 is beyond the sizes lsm solves "
      "(1 .. 10000000)"]),
    ("more capital points than lsm solves", {"nk": 1001}, ["key nk: 1001", "(3 .. 101)"]),
    ("the largest grids lsm solves, beyond the memory left",
     {"nk": 101, "nu": 51, "nz": 31},
     ["calibration.toml: the report of nk = 101, nu = 51, nz = 31 and 1500 months would take "
      "about", "GB of memory, more than the", "available"]),
    ("the most months lsm simulates, beyond the memory left", {"periods": 10000000},
     ["nk = 11, nu = 5, nz = 7 and 9999500 months", "more than the"]),
]


def limit_memory():
    """A reader that took a whole sparse 20 GB file would fail here, not fill
    the machine's memory."""
    resource.setrlimit(resource.RLIMIT_AS, (2 * 2**30, 2 * 2**30))


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="report-bad-")
        cls.valid = support.write_synthetic_output(os.path.join(cls.tmp, "valid"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def assert_refused(self, folders, expected, extra=()):
        out = os.path.join(self.tmp, "report")
        shutil.rmtree(out, ignore_errors=True)
        proc = support.run_report(*folders, "--out", out, *extra, preexec_fn=limit_memory)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stdout, "")
        lines = proc.stderr.splitlines()
        self.assertEqual(len(lines), 1, proc.stderr)
        self.assertTrue(lines[0].startswith("report: error: "), lines[0])
        for text in expected:
            self.assertIn(text, lines[0])
        self.assertFalse(os.path.exists(os.path.join(out, "report.html")))

    def test_valid_synthetic_folders_are_read(self):
        run = load_run(self.valid)
        self.assertEqual(run.program, "solver_b")
        self.assertEqual(run.states["KLOM"].shape, (7, 11, 5))
        self.assertEqual(run.Kdec.shape, (11, 7, 11, 5))
        # line 8 of a per-state file is (iz, iK, iu) = (1, 2, 1), line 78 is (1, 1, 2)
        kgrid = run.kgrid
        self.assertAlmostEqual(run.states["KLOM"][0, 1, 0], kgrid[1] - 0.6 + 0.4, places=6)
        self.assertAlmostEqual(run.states["vac"][0, 0, 1], run.urategrid[1] * 0.91, places=6)
        # solver_a's wage file holds its set-up block first: the final block counts
        a = load_run(support.write_synthetic_output(os.path.join(self.tmp, "a"), "solver_a"))
        self.assertEqual(a.program, "solver_a")
        self.assertAlmostEqual(a.states["wage"][3, 5, 2], 8.0, places=6)

    def test_each_damage_is_named(self):
        for case, damage, expected in CASES:
            with self.subTest(case=case):
                folder = os.path.join(self.tmp, "damaged")
                shutil.rmtree(folder, ignore_errors=True)
                shutil.copytree(self.valid, folder)
                damage(folder)
                self.assert_refused([folder], expected)

    def test_damage_in_the_second_folder_is_named(self):
        folder = os.path.join(self.tmp, "second")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.valid, folder)
        remove("vac.txt")(folder)
        self.assert_refused([self.valid, folder], [os.path.join(folder, "vac.txt"), "missing"])

    def test_options_out_of_range(self):
        out = os.path.join(self.tmp, "report")
        cases = [([self.valid] + extra, expected) for extra, expected in BAD_OPTIONS]
        cases.append(([self.valid] * 3, ["one or two OUTPUT_DIR", "not 3"]))
        for args, expected in cases:
            with self.subTest(args=args[1:]):
                proc = support.run_report(*args, "--out", out)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                lines = proc.stderr.splitlines()
                self.assertEqual(len(lines), 1, proc.stderr)
                self.assertTrue(lines[0].startswith("report: error: "), lines[0])
                for text in expected:
                    self.assertIn(text, lines[0])
                self.assertFalse(os.path.exists(out))

    def test_sizes_beyond_the_memory_are_refused_before_reading(self):
        folder = support.write_synthetic_output(os.path.join(self.tmp, "sized"),
                                                calibration={})
        with open(os.path.join(folder, "calibration.toml")) as f:
            text = f.read()
        for case, keys, expected in TOO_LARGE:
            with self.subTest(case=case):
                edited = text
                for key, value in keys.items():
                    edited = re.sub(r"(?m)^%s = .*$" % key, "%s = %d" % (key, value), edited)
                with open(os.path.join(folder, "calibration.toml"), "w") as f:
                    f.write(edited)
                support.stamp_run_file(folder)
                self.assert_refused([folder], expected)

    def test_a_file_is_read_into_a_buffer_of_its_own_size(self):
        # A limit of a billion lines does not make the reader ask for the
        # 128 GB such a file could take.
        path = os.path.join(self.valid, "zgrid.txt")
        proc = subprocess.run(
            [support.PYTHON, "-c", "import sys, pathlib; from labreport.readers import "
             "InputError, read_column\ntry:\n read_column(pathlib.Path(sys.argv[1]), 10**9)\n"
             "except InputError as e:\n print(e)", path],
            capture_output=True, text=True, preexec_fn=limit_memory, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(proc.stdout, "%s: wrong length: 7 lines, expected 1000000000\n" % path)

    def test_same_folder_twice(self):
        self.assert_refused([self.valid, os.path.join(self.valid, ".")],
                            ["given twice"])

    def test_missing_folder_and_file_instead_of_folder(self):
        missing = os.path.join(self.tmp, "no-such-run", "Output")
        self.assert_refused([missing], [missing, "not found"])
        afile = os.path.join(self.valid, "kgrid.txt")
        self.assert_refused([afile], [afile, "not a folder"])


if __name__ == "__main__":
    unittest.main()
