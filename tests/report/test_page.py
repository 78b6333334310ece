"""The report page as a user gets it: the line that says what made it (the
tool's version, the command line, the date), escaped like every text of the
page, and percent signs written once."""

import html
import os
import re
import shlex
import shutil
import tempfile
import tomllib
import unittest
from datetime import datetime, timedelta, timezone

import support

SMALL = ["--paths", "20", "--months", "6", "--dpi", "30"]
# Labels with the characters HTML gives a meaning to.
LABELS = ["bargained <b>&amp;</b>", 'rigid "x" < y']


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="report-page-")
        folders = [support.write_synthetic_output(os.path.join(cls.tmp, name), name,
                                                  calibration={}, accuracy=True)
                   for name in ("solver_b", "solver_a")]
        out = os.path.join(cls.tmp, "report")
        cls.args = [*folders, "--out", out, *SMALL, "--labels", *LABELS]
        cls.proc = support.run_report(*cls.args)
        with open(os.path.join(out, "report.html"), encoding="utf-8") as f:
            cls.page = f.read()
        # The page without its embedded figures.
        cls.text = re.sub(r'src="data:image/png;base64,[^"]*"', 'src=""', cls.page)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_the_page_says_what_made_it(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        made = re.findall(r'<p class="made">Made by lsm-report (\S+) on '
                          r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC: <code>(.*?)</code></p>",
                          self.text)
        self.assertEqual(len(made), 1, self.text[:2000])
        version, when, command = made[0]
        with open(os.path.join(support.TOOL, "pyproject.toml"), "rb") as f:
            self.assertEqual(version, tomllib.load(f)["project"]["version"])
        made_at = datetime.strptime(when, "%Y-%m-%d %H:%M:%S").replace(tzinfo=timezone.utc)
        self.assertLess(abs(datetime.now(timezone.utc) - made_at), timedelta(hours=1))
        self.assertEqual(command, html.escape(shlex.join(["lsm-report", *self.args])))
        # The line comes before the tables.
        self.assertLess(self.text.index('class="made"'), self.text.index("<h2>"))

    def test_texts_are_escaped(self):
        for label in LABELS:
            self.assertNotIn(label, self.text)
            self.assertIn(html.escape(label), self.text)

    def test_percent_signs_are_written_once(self):
        self.assertNotIn("%%", self.text)
        self.assertIn("(-2: an error of 1 % of consumption)", self.text)
        self.assertIn("-2 is an error of 1 % of consumption, -3 of 0.1 %.", self.text)


if __name__ == "__main__":
    unittest.main()
