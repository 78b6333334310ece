"""`python3 -m labreport`: the report tool's command line (as `lsm-report`)."""

import sys

from labreport.cli import main

sys.exit(main())
