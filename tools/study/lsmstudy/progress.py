"""Progress of a study on standard error: points done of total, failures,
rate and the time left."""

import sys
import time

from . import columns as col


def duration(seconds: float) -> str:
    seconds = int(round(seconds))
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return "%dh%02dm%02ds" % (h, m, s) if h else "%dm%02ds" % (m, s) if m else "%ds" % s


class Progress:
    def __init__(self, label: str, total: int, every: float = 1.0):
        self.label = label
        self.total = total
        self.every = every
        self.done = self.failed = self.capped = self.reused = self.solved = 0
        self.start = time.monotonic()
        self._last = -1e9
        self._quiet = False

    def update(self, outcome) -> None:
        self.done += 1
        if outcome.status == col.NOT_CONVERGED:
            self.capped += 1
        elif outcome.status != col.OK:
            self.failed += 1
        if outcome.source == "reused":
            self.reused += 1
        elif outcome.source == "solved":
            self.solved += 1
        self.show(force=self.done == self.total)

    def line(self) -> str:
        elapsed = time.monotonic() - self.start
        parts = ["%d/%d points done" % (self.done, self.total)]
        if self.reused:
            parts.append("%d reused" % self.reused)
        if self.capped:
            parts.append("%d not converged" % self.capped)
        parts.append("%d failed" % self.failed)
        text = "%s: %s" % (self.label, ", ".join(parts))
        if self.solved and elapsed > 0:
            rate = self.solved / elapsed
            text += "; %.1f points/min" % (60 * rate)
            left = self.total - self.done
            if left:
                text += ", about %s left" % duration(left / rate)
        text += " (%s)" % duration(elapsed)
        return text

    def say(self, text: str) -> None:
        if self._quiet:
            return
        try:
            print(text, file=sys.stderr, flush=True)
        except (OSError, ValueError, AttributeError):
            self._quiet = True  # standard error is gone; the study goes on

    def show(self, force: bool = False) -> None:
        now = time.monotonic()
        if force or now - self._last >= self.every:
            self._last = now
            self.say(self.line())
