"""Lengths. The front end works in nanometres throughout; other units are
converted explicitly when a value is read."""

from __future__ import annotations

import re

from .errors import UnitError

NM_PER_UNIT: dict[str, float] = {
    "pm": 1e-3,
    "nm": 1.0,
    "um": 1e3,
    "µm": 1e3,
    "micron": 1e3,
    "mm": 1e6,
    "cm": 1e7,
    "m": 1e9,
}

_QUANTITY = re.compile(r"^\s*([-+0-9.eE]+|inf)\s*([A-Za-zµ]+)\s*$")


def to_nm(value: float | int | str, default_unit: str = "nm") -> float:
    """A length in nanometres.

    Numbers are taken in `default_unit`; strings carry their unit, as in
    "100 nm", "1 mm" or "0.55 um".

    Raises
    ------
    UnitError
        For an unknown unit or a value that is not a length.

    Examples
    --------
    >>> from filmstack_tools import to_nm
    >>> to_nm("0.55 um"), to_nm(2, "mm")
    (550.0, 2000000.0)
    """
    if isinstance(value, bool):
        raise UnitError(f"expected a length, got {value!r}")
    if isinstance(value, (int, float)):
        return float(value) * unit_factor(default_unit)
    if isinstance(value, str):
        m = _QUANTITY.match(value)
        if not m:
            raise UnitError(f"expected a number and a unit such as '100 nm', got {value!r}")
        return float(m.group(1)) * unit_factor(m.group(2))
    raise UnitError(f"expected a length, got {value!r}")


def unit_factor(unit: str) -> float:
    try:
        return NM_PER_UNIT[unit]
    except KeyError:
        known = ", ".join(sorted(NM_PER_UNIT))
        raise UnitError(f"unknown length unit {unit!r} (known: {known})") from None
