"""Ellipsometry data in the exchange layouts instruments write.

Two layouts, besides filmstack's own CSV (one column per quantity and angle,
``psi@70``; see :func:`filmstack_tools.parse_data`):

* **long** ("one row per point"): a header line naming the columns, then
  one row per wavelength and angle. Columns: ``wavelength`` (nm; or
  ``energy`` in eV, or ``wavelength_um``), ``angle`` (degrees), ``psi``,
  ``delta`` (degrees) and optionally ``psi_err``, ``delta_err`` (one-sigma
  uncertainties). Separators: commas, tabs or spaces.
* **blocks** ("two columns per angle"): for each angle a line ``angle =
  65`` (or ``# angle: 65``), then rows ``wavelength psi delta [psi_err
  delta_err]`` (nm); blank lines and ``#`` comments anywhere.

Every angle must cover the same wavelengths (they become one grid), listed
in any order. Errors name the file and line. Files are read by
:func:`filmstack_tools.load_ellipsometry`, with the other formats labs
have.
"""

from __future__ import annotations

import re

import numpy as np

from .._types import FloatArray
from ..analysis.response import Quantity
from ..errors import DataError
from ..materials.oscillators import HC_EV_NM
from .data import Data


def _rows(text: str) -> list[tuple[int, list[str]]]:
    out = []
    for lineno, line in enumerate(text.splitlines(), start=1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#") and not re.match(r"#\s*angle\s*[:=]",
                                                                       stripped, re.I):
            continue
        out.append((lineno, [c for c in re.split(r"[,\t ;]+", stripped) if c]))
    return out


def _number(cell: str, source: str, lineno: int, what: str) -> float:
    try:
        v = float(cell)
    except ValueError:
        raise DataError(f"{source}:{lineno}: {what} {cell!r} is not a number") from None
    if not np.isfinite(v):
        raise DataError(f"{source}:{lineno}: {what} is not finite")
    return v


def parse_ellipsometry(text: str, source: str = "<data>", layout: str = "auto") -> Data:
    """psi/Delta data (with their errors, where given) from text in the long
    or the blocks layout (see the module's description); ``layout="auto"``
    tells them apart by an ``angle`` line.

    Examples
    --------
    >>> from filmstack_tools.characterisation.exchange import parse_ellipsometry
    >>> data = parse_ellipsometry('''wavelength angle psi delta
    ... 500 65 30.1 100.2
    ... 600 65 31.5 95.0
    ... 500 75 20.3 60.8
    ... 600 75 22.0 55.1''')
    >>> sorted(q.label for q in data.values)
    ['delta@65', 'delta@75', 'psi@65', 'psi@75']
    """
    rows = _rows(text)
    if not rows:
        raise DataError(f"{source}: no data")
    if layout == "auto":
        layout = "blocks" if any(re.match(r"#?\s*angle\s*[:=]", " ".join(r), re.I)
                                 for _, r in rows) else "long"
    points: dict[float, dict[float, list[float]]] = {}
    with_errors: set[bool] = set()
    if layout == "long":
        lineno, head = rows[0]
        names = [h.lower() for h in head]
        x_name = next((n for n in ("wavelength", "wavelength_nm", "wavelength_um", "energy",
                                   "energy_ev") if n in names), None)
        needed = {"angle", "psi", "delta"}
        if x_name is None or not needed <= set(names):
            raise DataError(f"{source}:{lineno}: the header must name wavelength (or energy), "
                            f"angle, psi and delta; got {head}")
        col = {n: names.index(n) for n in names}
        errs = "psi_err" in col and "delta_err" in col
        for lineno, cells in rows[1:]:
            if len(cells) != len(names):
                raise DataError(f"{source}:{lineno}: {len(cells)} values for {len(names)} "
                                "columns")
            x = _number(cells[col[x_name]], source, lineno, x_name)
            wl = (HC_EV_NM / x if x_name.startswith("energy") else
                  x * 1e3 if x_name.endswith("um") else x)
            angle = _number(cells[col["angle"]], source, lineno, "angle")
            vals = [_number(cells[col[k]], source, lineno, k) for k in
                    (("psi", "delta", "psi_err", "delta_err") if errs else ("psi", "delta"))]
            _add(points, angle, wl, vals, source, lineno)
            with_errors.add(errs)
    elif layout == "blocks":
        current: float | None = None
        for lineno, cells in rows:
            m = re.match(r"#?\s*angle\s*[:=]\s*(\S+)", " ".join(cells), re.I)
            if m:
                current = _number(m.group(1), source, lineno, "angle")
                continue
            if current is None:
                raise DataError(f"{source}:{lineno}: a data row before the first 'angle =' line")
            if len(cells) not in (3, 5):
                raise DataError(f"{source}:{lineno}: expected wavelength, psi, delta[, psi_err, "
                                f"delta_err]; got {len(cells)} values")
            vals = [_number(c, source, lineno, "value") for c in cells]
            _add(points, current, vals[0], vals[1:], source, lineno)
            with_errors.add(len(cells) == 5)
    else:
        raise DataError(f"{source}: layout must be 'long', 'blocks' or 'auto', got {layout!r}")
    if len(with_errors) > 1:
        raise DataError(f"{source}: some rows have errors and some do not")
    grids = {a: sorted(p) for a, p in points.items()}
    first = next(iter(grids.values()))
    for a, g in grids.items():
        if g != first:
            raise DataError(f"{source}: angle {a:g} has other wavelengths than angle "
                            f"{next(iter(grids)):g}; every angle must cover the same ones")
    grid = np.asarray(first, dtype=float)
    values: dict[Quantity, FloatArray] = {}
    sigma: dict[Quantity, FloatArray] = {}
    for a, p in sorted(points.items()):
        table = np.asarray([p[w] for w in first], dtype=float)
        for k, kind in enumerate(("psi", "delta")):
            q = Quantity(kind, "", a)
            values[q] = table[:, k]
            if with_errors == {True}:
                sigma[q] = table[:, 2 + k]
    return Data(grid, values, sigma, source=source)


def _add(points: dict[float, dict[float, list[float]]], angle: float, wl: float,
         vals: list[float], source: str, lineno: int) -> None:
    if not -90.0 < angle < 90.0:
        raise DataError(f"{source}:{lineno}: angle {angle:g} outside -90..90 degrees")
    if not wl > 0:
        raise DataError(f"{source}:{lineno}: wavelength must be > 0")
    table = points.setdefault(angle, {})
    if wl in table:
        raise DataError(f"{source}:{lineno}: wavelength {wl:g} nm at angle {angle:g} is given "
                        "twice")
    table[wl] = vals
