"""The command line's shared pieces: option errors in one line, whole-number
option types, and console lines on standard output that fail cleanly."""

from __future__ import annotations

import argparse
import os
import sys


class ConsoleError(Exception):
    """Standard output cannot take the report's console lines."""


class Parser(argparse.ArgumentParser):
    """Option errors as one line on standard error, exit status 2."""

    def error(self, message):
        self.exit(2, "report: error: %s (see --help)\n" % message)


def whole_number(low: int, high: int):
    """An option's type: a whole number from low to high."""

    def value(text: str) -> int:
        try:
            v = int(text)
        except ValueError:
            v = None
        if v is None or not low <= v <= high:
            raise argparse.ArgumentTypeError(
                "%r is not a whole number from %d to %d" % (text, low, high))
        return v

    return value


def bounded(limits: dict[str, tuple[int, int]]):
    """The option types of a table of ranges: bounded(LIMITS)(name)."""
    return lambda name: whole_number(*limits[name])


def say(line: str) -> None:
    """One console line on standard output."""
    if sys.stdout is None:  # the process started with descriptor 1 closed
        raise ConsoleError("it is closed")
    try:
        print(line)
        sys.stdout.flush()
    except OSError as e:
        # Nothing more is to reach standard output, not even at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        raise ConsoleError(e.strerror) from None
