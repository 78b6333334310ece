"""python3 -m lsmstudy sweep|estimate SPEC.toml --out DIR ..."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
