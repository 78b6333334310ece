"""Study specs: every fault is one message and exit status 2 with nothing run
or written; the designs (lists, linear and log ranges, Sobol) give the points
they describe; a point lsm refuses is recorded, not run."""

import math
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from support import LOOSE, require_lsm, rows, study, write

BARGAINED = 'base = "bargained"\n'
FREE = "[free.brate]\nbounds = [0.3, 0.9]\n"

# (subcommand, spec text, a fragment of the one message line)
BAD_SPECS = [
    ("sweep", BARGAINED + "[vary.brte]\nvalues = [0.3]\n",
     "[vary.brte] unknown calibration key 'brte' (did you mean 'brate'?)"),
    ("sweep", BARGAINED + "[set]\ntol_x = 1.0\n[vary.brate]\nvalues = [0.3]\n",
     "[set] unknown calibration key 'tol_x'"),
    ("sweep", BARGAINED + "[vari.brate]\nvalues = [0.3]\n",
     "unknown entry 'vari' (did you mean 'vary'?)"),
    ("sweep", BARGAINED + "[vary.brate]\nrange = [0.8, 0.5]\npoints = 3\n",
     "[vary.brate] range = [0.8, 0.5]: bounds reversed"),
    ("sweep", BARGAINED + "[vary.brate]\nbounds = [0.9, 0.1]\n[sobol]\npoints = 4\n",
     "[vary.brate] bounds = [0.9, 0.1]: bounds reversed"),
    ("sweep", BARGAINED + "[vary.brate]\nrange = [0.5, 0.5]\npoints = 3\n", "empty interval"),
    ("sweep", BARGAINED + "[vary.brate]\nvalues = []\n", "an empty design: values = []"),
    ("sweep", BARGAINED + "[vary.brate]\nrange = [0.3, 0.5]\npoints = 0\n",
     "an empty design: points = 0"),
    ("sweep", BARGAINED + "[vary.brate]\nbounds = [0.3, 0.5]\n[sobol]\npoints = 0\n",
     "an empty design: points = 0"),
    ("sweep", BARGAINED + "[set]\nbrate = 0.3\n", "an empty design: no [vary.KEY] table"),
    ("sweep", BARGAINED + "[vary.brate]\nbounds = [0.3, 0.5]\n", "'points' is missing"),
    ("sweep", BARGAINED + "[vary.sigmae]\nrange = [0.0, 0.01]\npoints = 3\nscale = \"log\"\n",
     "a log scale needs positive bounds"),
    ("sweep", BARGAINED + "[vary.brate]\nvalues = [\"high\"]\n", "must be a finite number"),
    ("sweep", BARGAINED + "[vary.nk]\nvalues = [11.5]\n", "must be a whole number"),
    ("sweep", BARGAINED + "[vary.wage]\nrange = [0, 1]\npoints = 2\n", "give a list of values"),
    ("sweep", BARGAINED + "[set]\nbrate = 0.3\n[vary.brate]\nvalues = [0.4]\n",
     "'brate' is both varied and fixed in [set]"),
    ("sweep", BARGAINED + "[vary.brate]\nvalues = [0.3\n", "not a valid TOML file"),
    ("sweep", 'base = "nowhere.toml"\n[vary.brate]\nvalues = [0.3]\n',
     "no such calibration file"),
    ("sweep", BARGAINED + "[set]\nbeta = 2.0\n[vary.brate]\nvalues = [0.3]\n",
     "[set] over the base calibration refused: --set beta=2.0: key 'beta'"),
    ("sweep", BARGAINED + "[vary.nk]\nvalues = [200, 300]\n",
     "lsm refuses every point of the design, e.g. point 1: --set nk=200: key 'nk'"),
    ("sweep", BARGAINED + "[vary.brate]\nvalues = [0.3]\n[warm]\nalong = \"brat\"\n",
     "[warm] along = 'brat': not a varied key (did you mean 'brate'?)"),
    ("sweep", BARGAINED + "[vary.brate]\nbounds = [0.3, 0.5]\n[sobol]\npoints = 4\n"
     "[warm]\nalong = \"brate\"\n", "a key of the Sobol design has no order"),
    ("sweep", BARGAINED + "[vary.brate]\nvalues = [0.3]\n[warm]\n",
     "[warm] along = None: give the varied key"),
    ("sweep", BARGAINED + "[vary.method]\nvalues = [\"fast\"]\n",
     "key 'method'"),
    ("estimate", BARGAINED + FREE + "[local]\nwarm = 1\n", "warm = 1: must be true or false"),
    ("estimate", BARGAINED + "[free.seed]\nbounds = [1, 5]\n", "the seed stays fixed"),
    ("estimate", BARGAINED + "[free.nk]\nbounds = [5, 15]\n", "not a continuous parameter"),
    ("estimate", BARGAINED + "[free.eta]\nbounds = [0.9, 0.1]\n", "bounds reversed"),
    ("estimate", BARGAINED + "[free.eta]\n", "'bounds' is missing"),
    ("estimate", BARGAINED, "no free parameter"),
    ("estimate", BARGAINED + FREE + "[targets]\nrel_sd_thet = 19.1\n",
     "unknown moment 'rel_sd_thet' (did you mean 'rel_sd_theta'?)"),
    ("estimate", BARGAINED + FREE + "[targets]\nrel_sd_u = 0.0\n", "must not be 0"),
    ("estimate", BARGAINED + FREE + "[targets]\nrel_sd_u = { value = 9.5, weight = -1 }\n",
     "weight = -1 is outside"),
    ("estimate", BARGAINED + FREE + "[local]\nmethod = \"newton\"\n", "method = 'newton'"),
    ("estimate", BARGAINED + FREE + "[global]\npoints = 0\n", "points = 0 is outside"),
    ("estimate", BARGAINED + FREE + "[targets]\nrel_sd_u = { value = 9.5, se = 1.0 }\n"
     "rel_sd_v = 10.1\n", "se given for rel_sd_u but not for rel_sd_v"),
    ("estimate", BARGAINED + FREE + "[targets]\nrel_sd_y = {}\n",
     "rel_sd_y: no value, and Shimer's table has none"),
    ("estimate", BARGAINED + FREE + "[targets]\nrel_sd_u = 9.5\nrel_sd_v = 10.1\n"
     "[inference]\ncovariance = [[1.0, 2.0], [2.0, 1.0]]\n",
     "covariance: not positive definite"),
    ("estimate", BARGAINED + FREE + "[targets]\nrel_sd_u = 9.5\n"
     "[inference]\ncovariance = [[1.0, 0.0], [0.0, 1.0]]\n", "covariance: 2 x 2 rows for 1"),
    ("estimate", BARGAINED + FREE + "[inference]\ndata = \"none.csv\"\n",
     "data = 'none.csv': no such file"),
    ("estimate", BARGAINED + FREE + "[inference]\nmethod = \"jackknife\"\n",
     "method = 'jackknife': must be one of bootstrap, hac"),
    ("estimate", BARGAINED + FREE + "[moments]\nsamples = 0\n", "samples = 0 is outside"),
    ("estimate", BARGAINED + FREE + "[set]\nperiods = 1000\n",
     "[set] periods = 1000 holds 500 months after the burn-in"),
]


class BadSpecs(unittest.TestCase):
    def setUp(self):
        require_lsm(self)

    def test_one_message_status_2_nothing_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)

            def run(n):
                command, text, _ = BAD_SPECS[n]
                spec = write(tmp / ("spec%d.toml" % n), text)
                return study(command, spec, "--out", tmp / ("out%d" % n), timeout=120)

            with ThreadPoolExecutor(max_workers=4) as pool:
                results = list(pool.map(run, range(len(BAD_SPECS))))
            for n, ((command, text, fragment), p) in enumerate(zip(BAD_SPECS, results)):
                with self.subTest(command=command, fragment=fragment):
                    self.assertEqual(p.returncode, 2, p.stderr)
                    lines = p.stderr.splitlines()
                    self.assertEqual(len(lines), 1, p.stderr)
                    self.assertTrue(lines[0].startswith("study: error: "), lines[0])
                    self.assertIn(fragment, lines[0])
                    self.assertEqual(p.stdout, "")
                    self.assertFalse((tmp / ("out%d" % n)).exists())

    def test_missing_spec_and_bad_options(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [(["sweep", Path(tmp) / "none.toml", "--out", Path(tmp) / "o"],
                      "spec file not found"),
                     (["sweep", "x.toml", "--out", Path(tmp) / "o", "--engine", "dask"],
                      "--engine dask needs --scheduler"),
                     (["estimate", "x.toml", "--out", Path(tmp) / "o", "--time-limit", "0"],
                      "not a positive number of seconds")]
            for args, fragment in cases:
                with self.subTest(fragment=fragment):
                    p = study(*args, timeout=60)
                    self.assertEqual(p.returncode, 2, p.stderr)
                    self.assertIn(fragment, p.stderr)
                    self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                    self.assertFalse((Path(tmp) / "o").exists())

    def test_a_program_that_is_not_lsm(self):
        """--lsm names a program that is not lsm: one line saying so, status 1,
        nothing written."""
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            spec = write(tmp / "spec.toml", BARGAINED + "[vary.brate]\nvalues = [0.3]\n")
            programs = {"true": "/bin/true", "other text": "echo 'hello there'",
                        "failing": "echo 'lsm 0.1.0' ; exit 1",
                        "silent failure": "exit 2", "too long": "echo 'lsm 0.1.0 extra words'"}
            for name, body in programs.items():
                with self.subTest(program=name):
                    program = Path(body)
                    if not body.startswith("/"):
                        program = write(tmp / ("%s.sh" % name.replace(" ", "_")),
                                        "#!/bin/sh\n%s\n" % body)
                        program.chmod(0o755)
                    for command in ("sweep", "estimate"):
                        p = study(command, spec, "--out", tmp / "o", "--lsm", program,
                                  timeout=60)
                        self.assertEqual(p.returncode, 1, p.stderr)
                        lines = p.stderr.splitlines()
                        self.assertEqual(len(lines), 1, p.stderr)
                        self.assertRegex(lines[0], r"^study: error: .* \(--lsm\) is not lsm: "
                                         r"`\S+ --version` (printed|ended)")
                        self.assertFalse((tmp / "o").exists())


class Designs(unittest.TestCase):
    """The points of --dry-run, which solves nothing and writes nothing."""

    def setUp(self):
        require_lsm(self)

    def dry(self, text: str) -> list[dict]:
        with tempfile.TemporaryDirectory() as tmp:
            spec = write(Path(tmp) / "spec.toml", text)
            p = study("sweep", spec, "--out", Path(tmp) / "out", "--dry-run", timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertFalse((Path(tmp) / "out").exists())
            listed = write(Path(tmp) / "points.csv", p.stdout)
            return rows(listed)

    def test_grid_of_lists_and_ranges(self):
        points = self.dry(BARGAINED + "[set]\n" + LOOSE
                          + "[vary.brate]\nvalues = [0.3, 0.5]\n"
                          + "[vary.sigmae]\nrange = [0.001, 0.1]\npoints = 3\nscale = \"log\"\n"
                          + "[vary.max_outer]\nrange = [10, 21]\npoints = 3\n"
                          + "[vary.eta]\nrange = [0.2, 0.6]\npoints = 3\n")
        self.assertEqual(len(points), 2 * 3 * 3 * 3)
        # The first key varies slowest, the last fastest.
        self.assertEqual([p["brate"] for p in points[:27]], ["0.3"] * 27)
        self.assertEqual([p["eta"] for p in points[:3]], ["0.2", "0.4", "0.6"])
        sigmae = [float(points[9 * i]["sigmae"]) for i in range(3)]
        self.assertEqual(sigmae[0], 0.001)
        self.assertEqual(sigmae[2], 0.1)
        self.assertAlmostEqual(sigmae[1], 0.01, places=15)
        # A whole-number key takes rounded values.
        self.assertEqual([points[3 * i]["max_outer"] for i in range(3)], ["10", "16", "21"])
        self.assertEqual(len({p["hash"] for p in points}), len(points))
        self.assertEqual({p["status"] for p in points}, {"to solve"})

    def test_sobol_within_bounds_and_seeded(self):
        text = (BARGAINED + "[vary.brate]\nbounds = [0.2, 0.6]\n"
                "[vary.rhoz]\nbounds = [0.5, 0.99]\nscale = \"log\"\n[sobol]\npoints = 16\n")
        first = self.dry(text + "seed = 3\n")
        again = self.dry(text + "seed = 3\n")
        other = self.dry(text + "seed = 4\n")
        self.assertEqual(len(first), 16)
        self.assertEqual(first, again)
        self.assertNotEqual([p["brate"] for p in first], [p["brate"] for p in other])
        brate = sorted(float(p["brate"]) for p in first)
        rhoz = [float(p["rhoz"]) for p in first]
        self.assertTrue(all(0.2 <= b <= 0.6 for b in brate))
        self.assertTrue(all(0.5 <= r <= 0.99 for r in rhoz))
        # A Sobol design of 16 points puts one point in each sixteenth.
        self.assertEqual([int(16 * (b - 0.2) / 0.4) for b in brate], list(range(16)))
        logs = sorted(int(16 * math.log(r / 0.5) / math.log(0.99 / 0.5)) for r in rhoz)
        self.assertEqual(logs, list(range(16)))

    def test_new_keys_vary_and_warm_chains(self):
        points = self.dry(BARGAINED + "[set]\nmethod = \"plain\"\n"
                          + "[vary.match_elasticity]\nvalues = [0.5, 0.6]\n"
                          + "[vary.brate]\nrange = [0.3, 0.5]\npoints = 3\n"
                          + "[warm]\nalong = \"brate\"\n")
        self.assertEqual([(p["match_elasticity"], p["brate"]) for p in points],
                         [(m, b) for m in ("0.5", "0.6") for b in ("0.3", "0.4", "0.5")])
        # Each chain: its first point cold, each later one from the one before.
        for chain in (points[:3], points[3:]):
            self.assertEqual([p["start"] for p in chain],
                             ["cold", chain[0]["hash"], chain[1]["hash"]])
        self.assertEqual(len({p["hash"] for p in points}), 6)

    def test_refused_point_is_listed_not_fatal(self):
        points = self.dry(BARGAINED + "[vary.nk]\nvalues = [11, 200]\n")
        self.assertEqual([p["status"] for p in points], ["to solve", "invalid"])
        self.assertIn("key 'nk': 200 is not allowed", points[1]["message"])
        self.assertEqual(points[1]["hash"], "")


if __name__ == "__main__":
    unittest.main()
