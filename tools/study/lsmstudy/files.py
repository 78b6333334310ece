"""Files of a study: written whole under a temporary name and renamed, the
study folder's lock, the CSV tables."""

import csv
import fcntl
import io
import shutil
import uuid
from pathlib import Path

from labreport.atomic import write_file

from . import columns as col
from .point import TOKEN_FILE

LOCK_FILE = ".study.lock"


class StudyFileError(Exception):
    """A file of the study folder cannot be written."""


def write_atomic(path: Path, data: bytes) -> None:
    """Write data whole or not at all: an interrupted study leaves the last
    complete file, never a cut-off one."""
    try:
        write_file(path, data)
    except OSError as e:
        raise StudyFileError("cannot write %s: %s" % (path, e.strerror)) from None

def write_text(path: Path, text: str) -> None:
    write_atomic(path, text.encode("utf-8"))


def csv_text(header: list[str], rows: list[dict]) -> str:
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(header)
    for row in rows:
        w.writerow([col.text(row.get(name)) for name in header])
    return out.getvalue()


def read_csv(path: Path) -> list[dict]:
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


class StudyFolder:
    """The output folder of a study, held by one study at a time."""

    def __init__(self, path: Path):
        self.path = path
        self.runs = path / "runs"
        self._lock = None
        self.token = uuid.uuid4().hex

    def open(self) -> None:
        try:
            self.runs.mkdir(parents=True, exist_ok=True)
            self._lock = open(self.path / LOCK_FILE, "a")
        except OSError as e:
            raise StudyFileError("cannot create the study folder %s: %s"
                                 % (e.filename or self.path, e.strerror)) from None
        try:
            fcntl.flock(self._lock.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise StudyFileError("the study folder %s is in use by another study"
                                 % self.path) from None
        write_text(self.path / TOKEN_FILE, self.token + "\n")
        # What a study that was stopped left unfinished.
        for p in self.runs.iterdir():
            if p.name.startswith(".") and (".partial-" in p.name or ".incoming-" in p.name):
                if p.is_dir():
                    shutil.rmtree(p, ignore_errors=True)
                else:
                    p.unlink(missing_ok=True)

    def close(self) -> None:
        if self._lock is not None:
            self._lock.close()
            self._lock = None
