"""python3 -m lsmstudy sweep|estimate SPEC.toml --out DIR ..."""

import sys

# Before the study's own imports: what the command needs first is started
# by early.main before it imports the command line (cli).
from .early import main

if __name__ == "__main__":
    sys.exit(main())
