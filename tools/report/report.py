#!/usr/bin/python3
"""Business-cycle report of solver runs, run from the source tree:

    /usr/bin/python3 tools/report/report.py OUTPUT_DIR [OUTPUT_DIR2] --out REPORT_DIR

The same as `lsm-report` (installed by scripts/setup.sh) and
`/usr/bin/python3 -m labreport`; Python puts this file's folder, which holds
the package, first on its search path. Run with --help for the options."""

import sys

from labreport.cli import main

if __name__ == "__main__":
    sys.exit(main())
