"""Measured spectra: data files (CSV) read and written, and synthetic data
from a stack.

Data files are CSV with one header line (blank lines and lines starting with
'#' are skipped):

    wavelength_nm, R@0, R@0:sigma, psi@70, delta@70

* the first column is the vacuum wavelength: ``wavelength_nm`` or
  ``wavelength_um`` (``wavelength`` alone is nm);
* every other column is a measured quantity: ``R``, ``T`` or ``A`` with an
  optional polarisation ``_s``, ``_p`` or ``_avg`` (unpolarised, the
  default), or ``psi`` / ``delta`` (degrees), then ``@`` and the angle of
  incidence in degrees: ``R_s@45``, ``T@0``, ``psi@70``;
* a column ``<quantity>:sigma`` gives that quantity's one-sigma
  uncertainties (same units); without it every point of the quantity has
  weight 1 and the standard errors are scaled by the reduced chi^2.
"""

from __future__ import annotations

import codecs
import csv
import io
import pathlib
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

from .._types import FloatArray
from ..analysis.instrument import Instrument, measured
from ..analysis.response import POLARISED, Parameter, Quantity, parse_quantity, response
from ..errors import DataError, StackError
from ..stack import Stack
from ..units import unit_factor


@dataclass
class Data:
    """Measured spectra on one wavelength grid (nm).

    Examples
    --------
    >>> from filmstack_tools import parse_data
    >>> parse_data("wavelength_nm,R@0,R@0:sigma\\n500,0.04,0.001\\n").wavelength_nm
    array([500.])
    """

    wavelength_nm: FloatArray
    values: dict[Quantity, FloatArray]
    sigma: dict[Quantity, FloatArray] = field(default_factory=dict)
    source: str = "<data>"

    def __post_init__(self) -> None:
        wl = np.asarray(self.wavelength_nm, dtype=float).ravel()
        self.wavelength_nm = wl
        for table, what in ((self.values, "values"), (self.sigma, "sigma")):
            for q, v in table.items():
                arr = np.asarray(v, dtype=float).ravel()
                if arr.shape != wl.shape:
                    raise DataError(f"{self.source}: {q.label} {what} have {arr.size} points for "
                                    f"{wl.size} wavelengths")
                bad = np.flatnonzero(~np.isfinite(arr))
                if bad.size:
                    raise DataError(f"{self.source}: non-finite {q.label} {what} in rows "
                                    f"{', '.join(str(int(b) + 1) for b in bad[:10])}")
                if what == "sigma" and (arr <= 0).any():
                    raise DataError(f"{self.source}: {q.label} sigma must be > 0")
                table[q] = arr
        bad = np.flatnonzero(~(np.isfinite(wl) & (wl > 0)))
        if bad.size:
            raise DataError(f"{self.source}: wavelengths must be finite and > 0 (rows "
                            f"{', '.join(str(int(b) + 1) for b in bad[:10])})")
        if not self.values:
            raise DataError(f"{self.source}: no quantity columns")


def parse_data(text: str, source: str = "<data>") -> Data:
    """Measured data from CSV text.

    One header line: ``wavelength_nm`` (or ``wavelength_um``), then quantity
    columns ``R``, ``T`` or ``A`` with an optional ``_s``, ``_p`` or ``_avg``,
    or ``psi``, ``delta`` (degrees), each followed by ``@`` and the angle of
    incidence (``R@0``, ``psi@70``); a column ``<quantity>:sigma`` gives one-
    sigma uncertainties. ``#`` lines are comments.

    Raises
    ------
    DataError
        For text that cannot be used; the message names the line.

    Examples
    --------
    >>> from filmstack_tools import parse_data
    >>> data = parse_data("wavelength_nm,psi@70,delta@70\\n500,30.1,100.5\\n")
    >>> sorted(q.kind for q in data.values)
    ['delta', 'psi']
    """
    rows: list[tuple[int, list[str]]] = []
    for lineno, line in enumerate(io.StringIO(text), start=1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        rows.append((lineno, next(csv.reader([line]))))
    if not rows:
        raise DataError(f"{source}: no header line")
    head_line, head = rows[0]
    head = [h.strip() for h in head]
    unit = {"wavelength": "nm", "wavelength_nm": "nm", "wavelength_um": "um"}.get(head[0])
    if unit is None:
        raise DataError(f"{source}:{head_line}: field {head[0]!r}: the first column must be "
                        "wavelength_nm, wavelength_um or wavelength")
    columns: list[tuple[Quantity, bool]] = []
    for name in head[1:]:
        base, _, tag = name.partition(":")
        if tag and tag != "sigma":
            raise DataError(f"{source}:{head_line}: field {name!r}: the only column suffix is "
                            "':sigma'")
        try:
            q = parse_quantity(base)
        except ValueError as e:
            raise DataError(f"{source}:{head_line}: field {name!r}: {e}") from None
        if (q, bool(tag)) in columns:
            raise DataError(f"{source}:{head_line}: field {name!r} appears twice")
        columns.append((q, bool(tag)))
    cells = np.empty((len(rows) - 1, len(head)))
    nonfinite: list[int] = []
    for r, (lineno, row) in enumerate(rows[1:]):
        if len(row) != len(head):
            raise DataError(f"{source}:{lineno}: {len(row)} fields, the header has {len(head)}")
        for c, cell in enumerate(row):
            try:
                cells[r, c] = float(cell)
            except ValueError:
                raise DataError(f"{source}:{lineno}: field {head[c]!r}: {cell.strip()!r} is not "
                                "a number") from None
        if not np.isfinite(cells[r]).all():
            nonfinite.append(lineno)
    if nonfinite:
        raise DataError(f"{source}: non-finite values on lines {', '.join(map(str, nonfinite[:10]))}"
                        + (" ..." if len(nonfinite) > 10 else ""))
    values = {q: cells[:, c + 1] for c, (q, sig) in enumerate(columns) if not sig}
    sigma = {q: cells[:, c + 1] for c, (q, sig) in enumerate(columns) if sig}
    for q in sigma:
        if q not in values:
            raise DataError(f"{source}:{head_line}: field '{q.label}:sigma' without a "
                            f"'{q.label}' column")
    return Data(cells[:, 0] * unit_factor(unit), values, sigma, source)


HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def read_text(path: str | pathlib.Path, expected: str) -> str:
    """The text of a file whatever its encoding (a byte-order mark, UTF-8,
    else Latin-1, in which every byte is a character); a binary or HDF5
    file, or one that cannot be read, raises DataError naming the file and
    what was `expected`."""
    path = pathlib.Path(path)
    try:
        raw = path.read_bytes()
    except OSError as e:
        raise DataError(f"{path}: {e.strerror or e}") from None
    if raw.startswith(HDF5_SIGNATURE):
        raise DataError(f"{path}: an HDF5 file, not text; expected {expected} (NeXus files: "
                        "load_ellipsometry(path, format='nexus'))")
    for bom, encoding in ((codecs.BOM_UTF8, "utf-8-sig"), (codecs.BOM_UTF16_LE, "utf-16"),
                          (codecs.BOM_UTF16_BE, "utf-16")):
        if raw.startswith(bom):
            try:
                return raw.decode(encoding)
            except UnicodeDecodeError:
                raise DataError(f"{path}: not valid {encoding.upper()} after its byte-order "
                                f"mark; expected {expected}") from None
    head = raw[:4096]
    control = sum(1 for b in head if b < 32 and b not in (9, 10, 12, 13))
    if b"\x00" in head or control > 0.05 * max(len(head), 1):
        raise DataError(f"{path}: a binary file, not text; expected {expected}")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def load_data(path: str | pathlib.Path) -> Data:
    """Measured data from a CSV file (see :func:`parse_data` for the columns).

    Raises
    ------
    DataError
        For a file that cannot be read or used; the message names the line.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from filmstack_tools import load_data
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "r.csv"
    >>> _ = path.write_text("wavelength_nm,R@0\\n500,0.04\\n600,0.05\\n")
    >>> load_data(path).wavelength_nm
    array([500., 600.])
    """
    path = pathlib.Path(path)
    return parse_data(read_text(path, "a data file (CSV: wavelength_nm, then quantities)"),
                      str(path))


def data_to_csv(data: Data) -> str:
    head = ["wavelength_nm"]
    cols = [data.wavelength_nm]
    for q, v in data.values.items():
        head.append(q.label)
        cols.append(v)
        if q in data.sigma:
            head.append(q.label + ":sigma")
            cols.append(data.sigma[q])
    lines = [",".join(head)]
    lines += [",".join(repr(float(x)) for x in row) for row in np.column_stack(cols)]
    return "\n".join(lines) + "\n"


def synthetic_data(stack: Stack, quantities: Sequence[str], wavelength_nm: npt.ArrayLike,
                   noise: dict[str, float] | float = 0.0, seed: int = 0,
                   instrument: Instrument | None = None) -> Data:
    """The stack's own spectra with Gaussian noise of the given sigma (per
    kind, such as {'R': 0.002, 'psi': 0.05, 'delta': 0.1}), seeded.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Layer, Stack, lookup, synthetic_data
    >>> oxide = Stack(lookup("air"), [Layer(lookup("SiO2"), 100.0)], lookup("Si"))
    >>> data = synthetic_data(oxide, ["R@0", "psi@70"], np.arange(400.0, 801.0, 100.0),
    ...                       noise={"R": 0.001}, seed=0)
    >>> sorted(q.kind for q in data.sigma)  # sigma only where noise was added
    ['R']
    """
    qs = [parse_quantity(q) for q in quantities]
    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    values, _ = model_spectra(stack, qs, wl, (), False, instrument)
    rng = np.random.default_rng(seed)
    out: dict[Quantity, FloatArray] = {}
    sig: dict[Quantity, FloatArray] = {}
    for i, q in enumerate(qs):
        s = noise.get(q.kind, 0.0) if isinstance(noise, dict) else float(noise)
        out[q] = values[i] + (rng.normal(0.0, s, wl.size) if s > 0 else 0.0)
        if s > 0:
            sig[q] = np.full(wl.size, s)
    return Data(wl, out, sig, source="synthetic")


def model_spectra(stack: Stack, qs: Sequence[Quantity], wl: FloatArray,
                  params: Sequence[Parameter], jacobian: bool, instrument: Instrument | None
                  ) -> tuple[FloatArray, FloatArray | None]:
    """The ideal spectra, or those the instrument measures."""
    if instrument is not None and (stack.anisotropic or any(q.kind in POLARISED or q.azimuth
                                                            for q in qs)):
        raise StackError(f"{stack.name}: the measurement models (instrument=...) are for "
                         "isotropic stacks and R, T, psi, Delta; fit this stack without one")
    if instrument is None:
        return response(stack, qs, wl, params, jacobian)
    return measured(stack, qs, wl, instrument, params, jacobian)
