"""Measured data as labs have it on disk: the files ellipsometers and their
software write, and plain R/T spectra.

:func:`load_ellipsometry` tells the formats apart (``format=`` forces one):

* **VASE-style** ``.dat`` (exports of ellipsometer software): a first line
  of free text (the sample's name), a line ``VASEmethod[...]`` with the
  acquisition settings, optional lines ``Original[...]`` (or other
  ``Name[...]`` settings), a unit line (``nm``, ``eV``, ``Angstroms``,
  ``um``/``microns``, ``cm-1``), then rows of wavelength (or energy),
  angle, psi, Delta and their errors, separated by tabs or spaces. A row
  may begin with a letter naming its data type: ``E`` (psi/Delta, the
  default), ``R`` or ``T`` (unpolarised reflectance or transmittance, with
  its error); the types that have no quantity here (``dpolE``
  depolarisation, Mueller elements ``mm..``, ...) are refused by name unless
  listed in ``skip``. Columns after psi/Delta and their errors (the
  depolarisation some exports add) are not read. A ``TRIG`` variant (the
  word in the method line, or a line ``TRIG`` before the unit line) holds
  tan(psi) and cos(Delta) in place of psi and Delta: they become the
  quantities ``tanpsi`` and ``cosdelta``, which the fits model as they are
  (cos(Delta) does not tell the sign of Delta).
* **Columns side by side**: ``;``-commented header lines, the last of them
  naming ``WAVELENGTH`` (optionally with its unit, ``WAVELENGTH(eV)``) and
  one psi/Delta column pair per angle (``Psi(65) Delta(65) Psi(70) ...``, or
  the pairs unnumbered with the angles on a header line ``; ANGLES 65
  70``): one data set per angle.
* **NeXus/HDF5** (``.nxs``, the NXellipsometry application definition; needs
  h5py): an NXentry whose ``definition`` is ``NXellipsometry``; in it the
  datasets ``wavelength`` (with a ``units`` attribute: nm, angstrom, um,
  eV), ``angle_of_incidence`` (deg or rad) and ``measured_data``, whose
  axes, singletons aside, are (angle, variable, wavelength) with the
  variables psi and Delta (or, when its ``data_type`` says so, tan(psi) and
  cos(Delta)); optionally ``measured_data_errors`` of the same shape.
* the two exchange layouts of
  :mod:`filmstack_tools.characterisation.exchange` (``long``, ``blocks``) and
  filmstack's own CSV (``csv``, see :func:`filmstack_tools.parse_data`).

Text files may be UTF-8, UTF-16 with a byte-order mark, UTF-8 with one, or
Latin-1 (the encoding of older instrument software); a binary file given by
mistake is refused naming the file and what was expected. Every error is a
:class:`~filmstack_tools.DataError` naming the file (and line).
"""

from __future__ import annotations

import pathlib
import re
from collections.abc import Sequence
from typing import Any

import numpy as np

from .._types import FloatArray
from ..analysis.response import Quantity, parse_quantity
from ..errors import DataError
from ..materials.oscillators import HC_EV_NM
from .data import HDF5_SIGNATURE, Data, parse_data, read_text
from .exchange import _number, parse_ellipsometry

#: The formats :func:`load_ellipsometry` reads.
FORMATS = ("auto", "vase", "columns", "nexus", "long", "blocks", "csv")

#: Lengths in nm per unit of the x column (energies and wavenumbers apart).
_UNITS = {"nm": 1.0, "nanometers": 1.0, "angstroms": 0.1, "angstrom": 0.1, "a": 0.1, "å": 0.1,
          "um": 1e3, "microns": 1e3, "micrometers": 1e3, "µm": 1e3}
_ENERGY = ("ev",)
_WAVENUMBER = ("cm-1", "1/cm", "wavenumbers")


def _to_nm(unit: str, source: str, lineno: int) -> Any:
    """The conversion of an x value in `unit` to a wavelength in nm."""
    u = unit.strip().lower()
    if u in _UNITS:
        factor = _UNITS[u]
        return lambda x: x * factor
    if u in _ENERGY:
        return lambda x: HC_EV_NM / x
    if u in _WAVENUMBER:
        return lambda x: 1e7 / x
    raise DataError(f"{source}:{lineno}: unknown unit {unit.strip()!r} (expected nm, eV, "
                    "Angstroms, um or cm-1)")


def _is_unit(line: str) -> bool:
    u = line.strip().lower()
    return u in _UNITS or u in _ENERGY or u in _WAVENUMBER


class _Collector:
    """Points per quantity (kind, angle) on wavelengths, and their sigmas;
    every quantity must cover the same wavelengths."""

    def __init__(self, source: str) -> None:
        self.source = source
        self.points: dict[tuple[str, float], dict[float, tuple[float, float | None]]] = {}

    def add(self, kind: str, angle: float, wl: float, value: float, sigma: float | None,
            lineno: int) -> None:
        if not -90.0 < angle < 90.0:
            raise DataError(f"{self.source}:{lineno}: angle {angle:g} outside -90..90 degrees")
        if not wl > 0:
            raise DataError(f"{self.source}:{lineno}: the wavelength must be > 0, got {wl:g} nm")
        table = self.points.setdefault((kind, angle), {})
        if wl in table:
            raise DataError(f"{self.source}:{lineno}: {kind} at {wl:g} nm and {angle:g} degrees "
                            "is given twice")
        table[wl] = (value, sigma)

    def data(self) -> Data:
        if not self.points:
            raise DataError(f"{self.source}: no data rows")
        keys = sorted(self.points)
        first = sorted(self.points[keys[0]])
        for key in keys:
            if sorted(self.points[key]) != first:
                raise DataError(f"{self.source}: {key[0]} at {key[1]:g} degrees has other "
                                f"wavelengths than {keys[0][0]} at {keys[0][1]:g} degrees; every "
                                "data set must cover the same ones")
        with_sigma = {all(s is not None for _, s in self.points[k].values()) for k in keys}
        values: dict[Quantity, FloatArray] = {}
        sigma: dict[Quantity, FloatArray] = {}
        for kind, angle in keys:
            table = self.points[(kind, angle)]
            q = (Quantity(kind, "", angle) if kind not in ("R", "T") else
                 Quantity(kind, "avg", angle))
            values[q] = np.array([table[w][0] for w in first])
            if with_sigma == {True}:
                sigma[q] = np.array([table[w][1] for w in first], dtype=float)
        return Data(np.asarray(first, dtype=float), values, sigma, source=self.source)


def parse_vase(text: str, source: str = "<data>", skip: Sequence[str] = ()) -> Data:
    """psi/Delta (and R, T) from a VASE-style ``.dat`` text (see the module's
    description); data types in `skip` are left out.

    Examples
    --------
    >>> from filmstack_tools.characterisation.formats import parse_vase
    >>> data = parse_vase('''oxide on silicon
    ... VASEmethod[EllipsometricMethod=RAE, Averages=20]
    ... Original[sample.dat]
    ... nm
    ... 500\\t70\\t30.1\\t100.2\\t0.02\\t0.05
    ... 600\\t70\\t31.5\\t95.0\\t0.02\\t0.05''')
    >>> {q.label: v.tolist() for q, v in data.sigma.items()}
    {'delta@70': [0.05, 0.05], 'psi@70': [0.02, 0.02]}
    """
    lines = text.splitlines()
    if len(lines) < 3:
        raise DataError(f"{source}: too short for a VASE-style file (a name line, a "
                        "VASEmethod[...] line, a unit line, then data)")
    k = 1
    while k < len(lines) and not lines[k].strip():
        k += 1
    if k >= len(lines) or not lines[k].lstrip().startswith("VASEmethod["):
        raise DataError(f"{source}:{k + 1}: expected the line VASEmethod[...] after the sample's "
                        "name")
    trig = "TRIG" in lines[k].upper()
    k += 1
    convert = None
    skip_types = {s.lower() for s in skip}
    out = _Collector(source)
    for lineno, line in enumerate(lines[k:], start=k + 1):
        stripped = line.strip()
        if not stripped:
            continue
        if convert is None:
            if re.match(r"^[A-Za-z][A-Za-z0-9_ ]*\[.*\]\s*$", stripped):
                continue  # Original[...] and other settings
            if stripped.upper() == "TRIG":
                trig = True
                continue
            if not _is_unit(stripped):
                raise DataError(f"{source}:{lineno}: expected the unit line (nm, eV, Angstroms, "
                                f"um or cm-1) before the data, got {stripped[:40]!r}")
            convert = _to_nm(stripped, source, lineno)
            continue
        cells = stripped.replace(",", " ").split()
        kind = "E"
        if cells and re.match(r"^[A-Za-z]", cells[0]):
            kind = cells.pop(0)
        if kind.lower() in skip_types:
            continue
        nums = [_number(c, source, lineno, "value") for c in cells]
        x_nm = float(convert(nums[0])) if nums else 0.0
        if kind == "E":
            if len(nums) != 4 and len(nums) < 6:
                raise DataError(f"{source}:{lineno}: an E row needs wavelength, angle, psi, Delta "
                                f"and optionally their errors; got {len(nums)} values")
            with_err = len(nums) >= 6
            names = ("tanpsi", "cosdelta") if trig else ("psi", "delta")
            for i, name in enumerate(names):
                out.add(name, nums[1], x_nm, nums[2 + i], nums[4 + i] if with_err else None,
                        lineno)
        elif kind in ("R", "T"):
            if len(nums) < 3:
                raise DataError(f"{source}:{lineno}: a {kind} row needs wavelength, angle and "
                                f"{kind} (and optionally its error); got {len(nums)} values")
            out.add(kind, nums[1], x_nm, nums[2], nums[3] if len(nums) > 3 else None, lineno)
        else:
            raise DataError(f"{source}:{lineno}: data type {kind!r} has no quantity here (psi/"
                            f"Delta 'E', 'R' and 'T' are read); pass skip=[{kind!r}] to read the "
                            "rest of the file")
    if convert is None:
        raise DataError(f"{source}: no unit line and no data")
    return out.data()


_PAIR = re.compile(r"^(psi|delta|tanpsi|cosdelta)[\s_(@]*([-+0-9.]+)?\)?$", re.I)


def parse_columns(text: str, source: str = "<data>") -> Data:
    """psi/Delta from a file of angles side by side (see the module's
    description): one data set per angle.

    Examples
    --------
    >>> from filmstack_tools.characterisation.formats import parse_columns
    >>> data = parse_columns('''; oxide on silicon
    ... ; WAVELENGTH(nm)  Psi(65)  Delta(65)  Psi(75)  Delta(75)
    ... 500  30.1  100.2  20.3  60.8
    ... 600  31.5  95.0  22.0  55.1''')
    >>> sorted(q.label for q in data.values)
    ['delta@65', 'delta@75', 'psi@65', 'psi@75']
    """
    header: tuple[int, list[str]] | None = None
    angles_line: list[float] = []
    out = _Collector(source)
    convert: Any = None
    columns: list[tuple[str, float]] = []
    for lineno, line in enumerate(text.splitlines(), start=1):
        stripped = line.strip()
        if not stripped:
            continue
        if stripped.startswith(";"):
            body = stripped.lstrip(";").strip()
            m = re.match(r"^angles?\b[\s:=]*(.*)$", body, re.I)
            if m and re.search(r"\d", m.group(1)):
                angles_line = [_number(c, source, lineno, "angle")
                               for c in re.split(r"[\s,;]+", m.group(1).strip()) if c]
            elif re.match(r"^wavelength", body, re.I):
                header = (lineno, re.split(r"[\s,;]+", re.sub(r"\s+\(", "(", body)))
            continue
        if header is None:
            raise DataError(f"{source}:{lineno}: a data row before the ';' header line naming "
                            "WAVELENGTH and the psi/Delta columns")
        if convert is None:
            head_line, names = header
            m = re.match(r"^wavelength\s*(?:\((.*)\))?$", names[0], re.I)
            convert = _to_nm(m.group(1) if m and m.group(1) else "nm", source, head_line)
            unnumbered = 0
            for name in names[1:]:
                pm = _PAIR.match(name.strip())
                if not pm:
                    raise DataError(f"{source}:{head_line}: column {name!r} is not Psi(angle) "
                                    "or Delta(angle)")
                if pm.group(2) is not None:
                    angle = float(pm.group(2))
                else:
                    if unnumbered // 2 >= len(angles_line):
                        raise DataError(f"{source}:{head_line}: column {name!r} has no angle "
                                        "and no '; ANGLES ...' line gives one")
                    angle = angles_line[unnumbered // 2]
                    unnumbered += 1
                columns.append((pm.group(1).lower(), angle))
        cells = [c for c in re.split(r"[\s,;]+", stripped) if c]
        if len(cells) != len(columns) + 1:
            raise DataError(f"{source}:{lineno}: {len(cells)} values for {len(columns) + 1} "
                            "columns")
        x = convert(_number(cells[0], source, lineno, "wavelength"))
        for (kind, angle), cell in zip(columns, cells[1:]):
            out.add(kind, angle, x, _number(cell, source, lineno, kind), None, lineno)
    if header is None:
        raise DataError(f"{source}: no ';' header line naming WAVELENGTH")
    return out.data()


def load_nexus(path: str | pathlib.Path) -> Data:
    """psi/Delta (or tan(psi)/cos(Delta)) from a NeXus/HDF5 file of the
    NXellipsometry application definition (see the module's description).
    Needs h5py (Debian python3-h5py)."""
    path = pathlib.Path(path)
    try:
        import h5py  # type: ignore[import-not-found,import-untyped,unused-ignore]
    except ImportError:
        raise DataError(f"{path}: reading NeXus files needs h5py (Debian: python3-h5py)") from None
    try:
        f = h5py.File(path, "r")
    except OSError as e:
        raise DataError(f"{path}: not a readable HDF5 file ({e})") from None
    with f:
        entry = None
        for item in f.values():
            definition = item.get("definition") if isinstance(item, h5py.Group) else None
            if definition is not None and _text(definition[()]).strip() == "NXellipsometry":
                entry = item
                break
        if entry is None:
            raise DataError(f"{path}: no NXentry with definition 'NXellipsometry'")
        found: dict[str, Any] = {}

        def visit(name: str, obj: Any) -> None:
            base = name.rsplit("/", 1)[-1]
            if isinstance(obj, h5py.Dataset) and base not in found:
                found[base] = obj

        entry.visititems(visit)
        for need in ("wavelength", "angle_of_incidence", "measured_data"):
            if need not in found:
                raise DataError(f"{path}: {entry.name} has no dataset {need!r}")
        wl_ds, aoi_ds, data_ds = (found[k] for k in ("wavelength", "angle_of_incidence",
                                                     "measured_data"))
        unit = _text(wl_ds.attrs.get("units", "nm"))
        convert = _to_nm({"angstrom": "angstroms", "nanometer": "nm", "micrometer": "um"}
                         .get(unit.lower(), unit), str(path), 0)
        wl = np.asarray(convert(np.asarray(wl_ds[()], dtype=float).ravel()), dtype=float)
        angles = np.asarray(aoi_ds[()], dtype=float).ravel()
        if _text(aoi_ds.attrs.get("units", "deg")).lower().startswith("rad"):
            angles = np.degrees(angles)
        data_type = ""
        for holder in (data_ds.attrs, found):
            if "data_type" in holder:
                raw = holder["data_type"]
                data_type = _text(raw[()] if hasattr(raw, "shape") and not isinstance(raw, bytes)
                                  else raw)
                break
        trig = "tan" in data_type.lower() or "cos" in data_type.lower()
        measured = np.asarray(data_ds[()], dtype=float)
        errors = (np.asarray(found["measured_data_errors"][()], dtype=float)
                  if "measured_data_errors" in found else None)
    values = np.squeeze(measured)
    want = (len(angles), 2, len(wl)) if len(angles) > 1 else (2, len(wl))
    if values.shape != want:
        raise DataError(f"{path}: measured_data has shape {measured.shape}; expected (angle, "
                        f"variable, wavelength) = {(len(angles), 2, len(wl))}, singletons aside")
    values = values.reshape(len(angles), 2, len(wl))
    sig = None
    if errors is not None:
        if errors.shape != measured.shape:
            raise DataError(f"{path}: measured_data_errors has shape {errors.shape}, "
                            f"measured_data {measured.shape}")
        sig = np.squeeze(errors).reshape(len(angles), 2, len(wl))
    names = ("tanpsi", "cosdelta") if trig else ("psi", "delta")
    order = np.argsort(wl)
    vals: dict[Quantity, FloatArray] = {}
    sigmas: dict[Quantity, FloatArray] = {}
    for a, angle in enumerate(angles):
        for v, name in enumerate(names):
            q = Quantity(name, "", float(angle))
            vals[q] = values[a, v, order]
            if sig is not None:
                sigmas[q] = sig[a, v, order]
    return Data(wl[order], vals, sigmas, source=str(path))


def _text(value: Any) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray):
        return _text(value.ravel()[0]) if value.size else ""
    return str(value)


def detect_format(path: str | pathlib.Path) -> str:
    """The format of an ellipsometry file (one of FORMATS but 'auto'), from
    its first bytes and lines."""
    path = pathlib.Path(path)
    try:
        with path.open("rb") as fh:
            head = fh.read(8)
    except OSError as e:
        raise DataError(f"{path}: {e.strerror or e}") from None
    if head.startswith(HDF5_SIGNATURE):
        return "nexus"
    text = read_text(path, "an ellipsometry file")
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    if len(lines) > 1 and lines[1].startswith("VASEmethod["):
        return "vase"
    if any(line.startswith(";") and re.match(r"^;\s*wavelength", line, re.I) for line in lines):
        return "columns"
    first = next((line for line in lines if not line.startswith("#")), "")
    if "@" in first:
        return "csv"
    if any(re.match(r"#?\s*angle\s*[:=]", line, re.I) for line in lines):
        return "blocks"
    return "long"


def load_ellipsometry(path: str | pathlib.Path, format: str = "auto",
                      skip: Sequence[str] = ()) -> Data:
    """Ellipsometric data from a file in any of the formats of this module
    (``format="auto"`` tells them apart; see :data:`FORMATS`). `skip` names
    data types of a VASE-style file to leave out.

    Raises
    ------
    DataError
        A file that cannot be read or used, naming the file (and line) and
        what was expected.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from filmstack_tools import load_ellipsometry
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "scan.dat"
    >>> _ = path.write_text("oxide\\nVASEmethod[RAE]\\neV\\n2.0 70 30.1 100.2\\n2.5 70 31.5 95.0\\n")
    >>> load_ellipsometry(path).wavelength_nm.round(1)
    array([495.9, 619.9])
    """
    if format not in FORMATS:
        raise DataError(f"{path}: format must be one of {', '.join(FORMATS)}; got {format!r}")
    fmt = detect_format(path) if format == "auto" else format
    if fmt == "nexus":
        return load_nexus(path)
    text = read_text(path, f"an ellipsometry file ({fmt})")
    if fmt == "vase":
        return parse_vase(text, str(path), skip)
    if fmt == "columns":
        return parse_columns(text, str(path))
    if fmt == "csv":
        return parse_data(text, str(path))
    return parse_ellipsometry(text, str(path), fmt)


def parse_measurement(text: str, source: str = "<data>",
                      quantities: Sequence[str] | None = None) -> Data:
    """R/T spectra from text: comment lines (``#``, ``;``, ``%``, ``!``), an
    optional unit line (nm, eV, Angstroms, um, cm-1; default nm), an
    optional header naming the columns (the first is the wavelength, the
    others quantities such as ``R``, ``T_s@45``, ``%R``; a name without an
    angle is at normal incidence, one marked ``%`` is in percent), then rows
    separated by commas, tabs, semicolons or spaces. Without a header,
    `quantities` names the columns after the wavelength.

    Examples
    --------
    >>> from filmstack_tools.characterisation.formats import parse_measurement
    >>> data = parse_measurement('''# spectrophotometer export
    ... Wavelength (nm), %R, %T
    ... 500, 4.1, 95.0
    ... 600, 4.3, 94.8''')
    >>> [(q.label, v.round(4).tolist()) for q, v in data.values.items()]
    [('R_avg@0', [0.041, 0.043]), ('T_avg@0', [0.95, 0.948])]
    """
    convert = _to_nm("nm", source, 0)
    names: list[str] | None = list(quantities) if quantities is not None else None
    head_line = 0
    rows: list[tuple[int, list[str]]] = []
    for lineno, line in enumerate(text.splitlines(), start=1):
        stripped = line.strip()
        if not stripped or stripped[0] in "#;%!":
            continue
        if not rows and _is_unit(stripped):
            convert = _to_nm(stripped, source, lineno)
            continue
        cells = [c for c in re.split(r"[,;\t\s]+", re.sub(r"\s+\(", "(", stripped)) if c]
        if not rows and names is None and not _numeric(cells[0]):
            head_line = lineno
            unit = re.search(r"\((nm|ev|angstroms?|um|µm|cm-1)\)", cells[0], re.I)
            if unit:
                convert = _to_nm(unit.group(1), source, lineno)
            names = cells[1:]
            continue
        rows.append((lineno, cells))
    if not rows:
        raise DataError(f"{source}: no data rows")
    if names is None:
        raise DataError(f"{source}: no header naming the columns; pass quantities=[...] (such "
                        "as ['R', 'T'])")
    parsed: list[tuple[Quantity, float]] = []  # and the divisor of its values
    for name in names:
        label = name.strip()
        scale = 1.0
        if "%" in label:
            scale = 100.0
            label = label.replace("%", "").strip()
        label = re.sub(r"\s*\(.*\)$", "", label)
        if "@" not in label:
            label += "@0"
        try:
            parsed.append((parse_quantity(label), scale))
        except ValueError as e:
            raise DataError(f"{source}:{head_line}: column {name!r}: {e}") from None
    table = np.empty((len(rows), len(parsed) + 1))
    for r, (lineno, cells) in enumerate(rows):
        if len(cells) != len(parsed) + 1:
            raise DataError(f"{source}:{lineno}: {len(cells)} values for {len(parsed) + 1} "
                            "columns")
        table[r] = [_number(c, source, lineno, "value") for c in cells]
    wl = np.asarray(convert(table[:, 0]), dtype=float)
    order = np.argsort(wl)
    if np.any(np.diff(wl[order]) == 0):
        raise DataError(f"{source}: a wavelength is given twice")
    values = {q: table[order, c + 1] / scale for c, (q, scale) in enumerate(parsed)}
    return Data(wl[order], values, {}, source=source)


def _numeric(cell: str) -> bool:
    try:
        float(cell)
    except ValueError:
        return False
    return True


def load_measurement(path: str | pathlib.Path,
                     quantities: Sequence[str] | None = None) -> Data:
    """R/T spectra from a file (see :func:`parse_measurement`), in any
    encoding of :func:`read_text`.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from filmstack_tools import load_measurement
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "r.txt"
    >>> _ = path.write_text("nm\\n500\\t0.041\\n600\\t0.043\\n")
    >>> load_measurement(path, quantities=["R"]).wavelength_nm
    array([500., 600.])
    """
    return parse_measurement(read_text(path, "a spectrum (wavelength, then R/T columns)"),
                             str(pathlib.Path(path)), quantities)
