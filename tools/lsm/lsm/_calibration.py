"""Calibrations: resolved and checked by the model's own library, exactly as
`lsm resolve` does."""

from __future__ import annotations

import json
import math
import re
import tomllib
import warnings
from pathlib import Path
from typing import Any

from . import _core


class CalibrationError(ValueError):
    """A calibration that cannot be used.

    ``key`` is the key at fault (None where the fault is not one key's),
    ``reason`` what is wrong with it, ``source`` where the value came from
    (a file and line, or the keyword argument)."""

    def __init__(self, message: str):
        super().__init__(message)
        self.key: str | None = None
        self.reason = message
        self.source = ""
        m = re.match(r"^(?P<source>.*?): key '(?P<key>[^']+)': (?P<reason>.*)$", message, re.S)
        if m:
            self.key, self.reason, self.source = m["key"], m["reason"], m["source"]


class CalibrationNote(UserWarning):
    """The wage rule and the keys that go with it do not all come from one
    built-in calibration (the note `lsm` prints on standard error)."""


def _toml_value(key: str, value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_toml_value(key, v) for v in value) + "]"
    if hasattr(value, "item"):  # a numpy scalar
        return _toml_value(key, value.item())
    raise CalibrationError("%s=%r: key '%s': a value of type %s is no calibration value"
                           % (key, value, key, type(value).__name__))


def _settings(keys: dict[str, Any]) -> list[str]:
    return ["%s=%s" % (k, _toml_value(k, v)) for k, v in keys.items()]


def _resolved(file: str, wage: str, sets: list[str]) -> Calibration:
    try:
        value, text, note = _core.resolve(file, wage, sets)
    except _core.CalibrationFault as e:
        raise CalibrationError(str(e).replace("--set ", "", 1)) from None
    if note:
        warnings.warn(note, CalibrationNote, stacklevel=3)
    return Calibration(value, text)


class Calibration:
    """A resolved and checked calibration: every key of the model.

    ``str(cal)`` is its TOML, the text `lsm resolve` prints and
    ``calibration.toml`` holds (numbers to 17 digits: reading it back gives
    the same bits); ``cal["brate"]`` one key; ``cal.to_dict()`` all of them;
    ``cal.replace(brate=0.5)`` a new calibration with keys changed."""

    def __init__(self, value: Any, text: str):
        self._value = value
        self._text = text
        self._dict = tomllib.loads(text)

    @property
    def toml(self) -> str:
        """The calibration as TOML (calibration.toml's text)."""
        return self._text

    @property
    def wage(self) -> str:
        """The wage rule, "rigid" or "bargained"."""
        return self._dict["wage"]

    def to_dict(self) -> dict[str, Any]:
        """Every key and its value (seed as a list of its two words)."""
        return dict(self._dict)

    def __getitem__(self, key: str) -> Any:
        """The value of one key (KeyError for a key the model does not have)."""
        return self._dict[key]

    def __contains__(self, key: object) -> bool:
        return key in self._dict

    def keys(self):
        """The calibration's keys, in calibration.toml's order."""
        return self._dict.keys()

    def replace(self, **keys: Any) -> Calibration:
        """This calibration with the given keys changed, checked again."""
        own = [line.replace(" = ", "=", 1) for line in self._text.splitlines()
               if " = " in line and not line.startswith("#")]
        return _resolved("", self.wage, own + _settings(keys))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Calibration) and other._text == self._text

    def __hash__(self) -> int:
        return hash(self._text)

    def __str__(self) -> str:
        return self._text

    def __repr__(self) -> str:
        d = self._dict
        return ("<lsm.Calibration wage=%s nk=%d nu=%d nz=%d brate=%r eta=%r>"
                % (d["wage"], d["nk"], d["nu"], d["nz"], d["brate"], d["eta"]))

    def _repr_markdown_(self) -> str:
        return "```toml\n" + self._text + "```\n"


def calibration(wage: str | None = None, file: str | Path | None = None,
                **keys: Any) -> Calibration:
    """A calibration, put together as `lsm resolve` does it.

    The built-in calibration of ``wage`` ("rigid" or "bargained"; None: the
    file's wage, else rigid), the keys of ``file`` (a calibration TOML file,
    such as a run's calibration.toml) over it as written, then each keyword
    argument, in order: ``lsm.calibration("bargained", brate=0.955,
    eta=0.052, match_elasticity=0.5)``. Raises CalibrationError naming the key
    and the reason, with the messages of `lsm`; warns CalibrationNote where
    the wage rule and its unemployment grid come from different built-in
    calibrations."""
    return _resolved("" if file is None else str(file), wage or "", _settings(keys))


def template(wage: str = "rigid") -> str:
    """The built-in calibration of a wage rule as an annotated TOML template
    (what `lsm calibration` prints)."""
    return _core.template_toml(wage)


def keys() -> dict[str, Any]:
    """The table of the calibration's keys (kind, role, built-in values of
    both rules, limits, unit, meaning), as `lsm calibration --format json`
    gives it (docs/calibration-json.md)."""
    return json.loads(_core.keys_json())
