"""lsm's json as the report and the study read it: the built lsm (its path in
the environment variable LSM) in a fresh temporary folder.

- `lsm calibration --format json`: the key table's built-in values are the
  calibrations `lsm resolve` gives, key for key and in its order, and each
  finite limit is the one resolve enforces (a value beyond it refused
  naming the key, a value at an included bound accepted);
- `lsm resolve --format json`: calibration.toml's text as `lsm resolve`
  prints it, its values, and the constants in single precision exactly for
  the keys the table marks so, in mixed precision only;
- `lsm resolve --points FILE --format json`: each point's answer is what
  `lsm resolve` of that point alone gives, its refusal message included.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import tempfile
import tomllib
import unittest

import numpy as np

LSM = os.environ["LSM"]
RULES = ("rigid", "bargained")
# Table keys -> the constant derive_constants makes of them alone.
CONSTANT_OF = {"beta": "beta", "delta": "delta", "alpha": "alpha", "srate": "srate",
               "amatch": "amatch", "eta": "eta", "match_elasticity": "eta_exp",
               "brate": "brate", "rhoz": "rhoz", "sigmae": "sigmae",
               "tauchen_width": "tauchen_width", "kgrid_halfwidth": "kgrid_halfwidth",
               "urategrid_halfwidth": "urategrid_halfwidth"}


class Json(unittest.TestCase):
    def setUp(self) -> None:
        self.tmp = tempfile.TemporaryDirectory(prefix="lsm-json-")
        self.dir = pathlib.Path(self.tmp.name)

    def tearDown(self) -> None:
        self.tmp.cleanup()

    def lsm(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([LSM, *args], cwd=self.dir, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=120)

    def json_of(self, *args: str) -> dict:
        p = self.lsm(*args)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        data = json.loads(p.stdout)
        self.assertEqual(data["format"], 1)
        return data

    def test_the_key_table_is_what_resolve_reads(self) -> None:
        table = self.json_of("calibration", "--format", "json")["keys"]
        for rule in RULES:
            with self.subTest(rule=rule):
                resolved = tomllib.loads(self.lsm("resolve", "--wage", rule).stdout)
                self.assertEqual([k["name"] for k in table], list(resolved))
                for k in table:
                    want = k["default"][rule]
                    if want is None:
                        want = resolved[k["default_follows"]]
                    self.assertEqual(want, resolved[k["name"]], k["name"])
        limited = [k for k in table if "limit" in k]
        self.assertGreaterEqual(len(limited), 20)
        for k in limited:
            lim = k["limit"]
            whole = k["kind"] == "integer"
            for bound, included, outward in ((lim["least"], lim["least_included"], -1),
                                             (lim["most"], lim["most_included"], 1)):
                if bound is None:
                    continue
                beyond = (bound + outward if whole else
                          bound + outward * max(abs(bound), 1.0) * 1e-9) if included else bound
                text = str(int(beyond)) if whole else repr(float(beyond))
                with self.subTest(key=k["name"], value=text):
                    p = self.lsm("resolve", "--set", "%s=%s" % (k["name"], text))
                    self.assertEqual(p.returncode, 2, p.stdout)
                    self.assertIn("key '%s': %s is not allowed" % (k["name"], text), p.stderr)

    def test_resolve_gives_the_text_values_and_constants(self) -> None:
        table = {k["name"]: k for k in self.json_of("calibration", "--format", "json")["keys"]}
        sets = ["--set", "brate=0.3", "--set", "eta=0.6", "--set", "match_elasticity=0.55"]
        for precision in ("mixed", "double"):
            with self.subTest(precision=precision):
                args = ["resolve", "--wage", "bargained", *sets, "--set",
                        "precision=" + precision]
                data = self.json_of(*args, "--format", "json")
                self.assertEqual(data["text"], self.lsm(*args).stdout)
                self.assertEqual(data["calibration"], tomllib.loads(data["text"]))
                self.assertEqual(data["note"], "")
                for key, name in CONSTANT_OF.items():
                    x = data["calibration"][key]
                    narrowed = table[key]["single"] and precision == "mixed"
                    want = float(np.float32(x)) if narrowed else x
                    self.assertEqual(data["constants"][name], want, key)
                ss = data["steady_state"]
                self.assertEqual(ss["lambdafss"], data["constants"]["amatch"])
                self.assertEqual(ss["bval"], data["constants"]["brate"] * ss["yss"])
        self.assertTrue(any(k["single"] for k in table.values()))

    def test_points_are_resolved_as_each_alone(self) -> None:
        base = self.dir / "base.toml"
        base.write_text('wage = "bargained"\nnk = 9\n')
        points = [["brate=0.3"], ["brate=1.3", "eta=0.5"], [], ["wage=rigid"],
                  ["seed=[5, 1]", "precision=double"], ["nk=2"], ["BRATE=0.3"],
                  ["beta=0.99\nnk=5"]]
        text = "".join("[[point]]\nset = [%s]\n" % ", ".join(json.dumps(s) for s in p)
                       for p in points)
        (self.dir / "points.toml").write_text(text)
        answers = self.json_of("resolve", "base.toml", "--format", "json", "--points",
                               "points.toml")["points"]
        self.assertEqual(len(answers), len(points))
        for settings, answer in zip(points, answers):
            with self.subTest(settings=settings):
                alone = self.lsm("resolve", "base.toml",
                                 *[a for s in settings for a in ("--set", s)])
                if alone.returncode == 0:
                    self.assertEqual(answer["text"], alone.stdout)
                    self.assertEqual(answer["note"] != "", alone.stderr != "")
                else:
                    self.assertEqual(alone.returncode, 2)
                    self.assertEqual("lsm: " + answer["refused"] + "\n", alone.stderr)
        self.assertEqual(sum("refused" in a for a in answers), 4)
        (self.dir / "bad.toml").write_text("brate = 0.3\n")
        p = self.lsm("resolve", "--format", "json", "--points", "bad.toml")
        self.assertEqual((p.returncode, p.stdout), (2, ""))
        self.assertIn("bad.toml:1: expected [[point]] tables only", p.stderr)


if __name__ == "__main__":
    unittest.main()
