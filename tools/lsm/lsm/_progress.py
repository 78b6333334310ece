"""Where a solve's status lines go."""

from __future__ import annotations

import contextlib
import re
import sys
from collections.abc import Callable, Iterator
from typing import Any

_ITERATION = re.compile(r"outer iteration (\d+)\s+errQ (\S+)")


@contextlib.contextmanager
def status_target(progress: Callable[[str], Any] | str | None) -> Iterator[Callable[[str], Any] | None]:
    """The function the solve hands each status line to (None: none)."""
    if progress is None:
        yield None
    elif progress == "print":
        yield lambda line: sys.stdout.write(line)
    elif progress == "bar":
        import warnings
        with warnings.catch_warnings():
            # Without ipywidgets a notebook gets the text bar, which will do.
            warnings.simplefilter("ignore")
            from tqdm.auto import tqdm
        bar = tqdm(total=None, desc="outer iterations", unit="it", leave=False)
        try:
            def step(line: str) -> None:
                m = _ITERATION.search(line)
                if m:
                    bar.update(int(m[1]) - bar.n)
                    bar.set_postfix_str("errQ " + m[2])
            yield step
        finally:
            bar.close()
    elif callable(progress):
        yield lambda line: progress(line.rstrip("\n"))
    else:
        raise ValueError("progress: a function, \"bar\", \"print\" or None, not %r" % (progress,))
