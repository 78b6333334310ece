"""Runs a notebook from a clean kernel, in a fresh temporary folder; fails if
any cell raises. Usage: run_notebook.py NOTEBOOK [EXECUTED_COPY]"""

import os
import sys
import tempfile
from pathlib import Path

import nbformat
from nbclient import NotebookClient


def main() -> int:
    notebook = Path(sys.argv[1]).resolve()
    nb = nbformat.read(notebook, as_version=4)
    # The kernel is this interpreter (the tree's .venv), whatever python3
    # comes first on the PATH.
    os.environ["PATH"] = str(Path(sys.executable).parent) + os.pathsep + os.environ["PATH"]
    os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    with tempfile.TemporaryDirectory(prefix="notebook-") as d:
        os.environ.setdefault("SHIMER_FIGURES", str(Path(d) / "figures"))
        NotebookClient(nb, timeout=1200, kernel_name="python3",
                       resources={"metadata": {"path": d}}).execute()
        figures = sorted(p.name for p in Path(os.environ["SHIMER_FIGURES"]).glob("*.png"))
    if len(sys.argv) > 2:
        nbformat.write(nb, sys.argv[2])
    print("executed %s: %d cells, figures %s" % (notebook.name, len(nb.cells), figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
