"""The labour-search model as a Python library.

    import lsm
    cal = lsm.calibration("bargained", brate=0.955, eta=0.052, match_elasticity=0.5)
    sol = lsm.solve(cal, threads=4)
    sol.dataset          # xarray.Dataset: every array, the grids as coordinates
    sol.moments()        # the business-cycle table beside Shimer's figures
    sol.simulate(periods=5000, seed=(7, 11))
    sol.save("runs/high-benefit")   # the files lsm solve writes
    lsm.open("runs/high-benefit")

The model computes in this process, through the same library as the
programs solver_a, solver_b and lsm (docs/python.md).
"""

import os as _os
from pathlib import Path as _Path


def _core_folders() -> list[str]:
    """Where the extension lsm._core may be: $LSM_CORE_DIR, else this
    tree's build."""
    here = _Path(__file__).resolve().parent
    found = [_os.environ.get("LSM_CORE_DIR", ""), str(here.parents[2] / "build/python/lsm_core")]
    return [f for f in found if f and _Path(f).is_dir()]


__path__.extend(f for f in _core_folders() if f not in __path__)  # noqa: F821

from . import _core  # noqa: E402
from ._calibration import (Calibration, CalibrationError, CalibrationNote,  # noqa: E402
                           calibration, keys, template)
from ._solution import (SERIES, ConvergenceWarning, NotFinite, Solution,  # noqa: E402
                        StartError, ThreadWarning, identity, open, solve, solve_files)

__version__ = _core.version
__all__ = ["Calibration", "CalibrationError", "CalibrationNote", "ConvergenceWarning",
           "NotFinite", "SERIES", "Solution", "StartError", "ThreadWarning", "calibration",
           "identity", "keys", "open", "solve", "solve_files", "template"]
