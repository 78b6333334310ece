"""What made a page: the tool's version, its command line and the time, as
one visible line of the HTML."""

from __future__ import annotations

import html
import shlex
import sys
import tomllib
from datetime import datetime, timezone
from importlib.metadata import PackageNotFoundError
from importlib.metadata import version as installed
from pathlib import Path

PROJECT_FILE = Path(__file__).resolve().parent.parent / "pyproject.toml"


def version(project_file: Path = PROJECT_FILE, package: str = "labreport") -> str:
    """The version of a package (by default this one): the pyproject.toml
    beside it (this tree's, also under an editable install), else what the
    installed package says."""
    try:
        with open(project_file, "rb") as f:
            return str(tomllib.load(f)["project"]["version"])
    except (OSError, tomllib.TOMLDecodeError, KeyError):
        pass
    try:
        return installed(package)
    except PackageNotFoundError:
        return "unknown"


def command_line(tool: str, argv: list[str] | None = None) -> str:
    """The command as typed, under the tool's name: `python3 -m labreport`
    and the installed lsm-report run the same program."""
    return shlex.join([tool, *(sys.argv[1:] if argv is None else argv)])


def html_line(tool: str, argv: list[str] | None = None, when: datetime | None = None,
              tool_version: str | None = None) -> str:
    """'Made by lsm-report 0.2.0 on 2026-01-05 14:03:12 UTC: <code>...</code>', escaped;
    the version is the report's unless given."""
    when = when or datetime.now(timezone.utc)
    return ('<p class="made">Made by %s %s on %s: <code>%s</code></p>'
            % (html.escape(tool), html.escape(tool_version or version()),
               html.escape(when.strftime("%Y-%m-%d %H:%M:%S UTC")),
               html.escape(command_line(tool, argv))))
