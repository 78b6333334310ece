#!/usr/bin/python3
"""Business-cycle report of solver runs.

    /usr/bin/python3 tools/report/report.py OUTPUT_DIR [OUTPUT_DIR2] --out REPORT_DIR

Run with --help for the options."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from labreport.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
