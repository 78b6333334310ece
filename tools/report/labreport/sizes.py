"""What reading a folder costs in memory, known from its calibration before a
file is opened.

A calibration.toml fixes how many values the report reads: the series files
(periods - burn_in lines each), the productivity path, the per-state files
and the household files (nk^2 nz nu lines each). Every value ends up as a
double, and while a file is parsed its lines, fields and Python floats take
far more per value than the double that stays. A calibration whose files
would not fit in the memory left to the process is refused with one line,
before anything is read."""

from __future__ import annotations

import resource

from .calibration import Model
from .errors import InputError
from .outputfiles import SERIES_FILES, STATE_FILES

# Bytes a value takes while its file is read and parsed (its line, its
# field, a Python float and a list slot), measured with tracemalloc on a
# file of a million lines: about 275.
PARSE_BYTES_PER_VALUE = 300
# Bytes a value kept by the report takes: the double, and the copies the
# checks, moments and re-simulations make of the series and state arrays.
KEPT_BYTES_PER_VALUE = 64
# The interpreter, numpy, matplotlib and statsmodels, and the figures' pixel
# buffers at the default resolution.
BASE_BYTES = 300 * 2**20


def values_read(model: Model) -> tuple[int, int]:
    """(values of all files the report reads, values of the largest file)."""
    blocks = 2 if model.wage == "rigid" else 1  # wage.txt: set-up and final block
    files = ([model.months] * len(SERIES_FILES) + [model.npath]
             + [model.nstate] * len(STATE_FILES) + [blocks * model.nstate]
             + [model.nhouse] * 3 + [model.log_max_lines])
    return sum(files), max(files)


def needed_bytes(model: Model) -> int:
    """An estimate of the largest memory the report of a folder of this
    calibration takes."""
    total, largest = values_read(model)
    return BASE_BYTES + KEPT_BYTES_PER_VALUE * total + PARSE_BYTES_PER_VALUE * largest


def _meminfo_available() -> int | None:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        return None
    return None


def _address_space_left() -> int | None:
    """What the process's address-space limit (ulimit -v) leaves, None when
    it has none."""
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY:
        return None
    used = 0
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    used = int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return max(soft - used, 0)


def available_bytes() -> int | None:
    """The memory the process can still take: the machine's available memory,
    or less under an address-space limit; None when neither is known."""
    known = [v for v in (_meminfo_available(), _address_space_left()) if v is not None]
    return min(known) if known else None


def gigabytes(n: int) -> str:
    return "%.1f GB" % (n / 2**30)


def check(model: Model, available: int | None = None) -> None:
    """Stop with one line when the folder's files would take more memory than
    is available."""
    if available is None:
        available = available_bytes()
    if available is None:
        return
    need = needed_bytes(model)
    if need > available:
        raise InputError(
            "%s: the report of nk = %d, nu = %d, nz = %d and %d months would take about %s of "
            "memory, more than the %s available: report a run of smaller sizes or on a machine "
            "with more memory" % (model.source, model.nk, model.nu, model.nz, model.months,
                                  gigabytes(need), gigabytes(available)))
