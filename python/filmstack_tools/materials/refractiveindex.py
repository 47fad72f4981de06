"""Materials from files in the refractiveindex.info database format.

A file is YAML with a list ``DATA`` of one or two blocks: ``tabulated n``,
``tabulated k``, ``tabulated nk`` (rows of wavelength and values) or
``formula 1`` to ``formula 9`` (coefficients C1, C2, ... and a
``wavelength_range``). Wavelengths in the file are vacuum wavelengths in
micrometres; the material they give takes nanometres like every material
here. Outside the range the data cover the material refuses to evaluate.

The nine formulas, lambda in micrometres (a term whose coefficients are
absent is absent; a term given only in part is an error):

1. Sellmeier:   n^2 - 1 = C1 + sum_i C(2i) l^2 / (l^2 - C(2i+1)^2)
2. Sellmeier-2: n^2 - 1 = C1 + sum_i C(2i) l^2 / (l^2 - C(2i+1))
3. Polynomial:  n^2 = C1 + sum_i C(2i) l^C(2i+1)
4. RefractiveIndex.INFO: n^2 = C1 + C2 l^C3 / (l^2 - C4^C5) + C6 l^C7 / (l^2 - C8^C9)
   + sum_{i>=5} C(2i) l^C(2i+1)
5. Cauchy:      n = C1 + sum_i C(2i) l^C(2i+1)
6. Gases:       n - 1 = C1 + sum_i C(2i) / (C(2i+1) - l^-2)
7. Herzberger:  n = C1 + C2 / (l^2 - 0.028) + C3 / (l^2 - 0.028)^2 + C4 l^2 + C5 l^4 + C6 l^6
8. Retro:       (n^2 - 1) / (n^2 + 2) = C1 + C2 l^2 / (l^2 - C3) + C4 l^2
9. Exotic:      n^2 = C1 + C2 / (l^2 - C3) + C4 (l - C5) / ((l - C5)^2 + C6)
"""

from __future__ import annotations

import pathlib
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import ComplexArray, FloatArray
from ..errors import MaterialError
from .base import Material, TableContext, differentiate, interp_slope

RealFn = Callable[[FloatArray], FloatArray]

# Coefficient counts each formula accepts: C1 alone, then whole terms only.
_PAIRS = {1 + 2 * m for m in range(9)}
_VALID_COUNTS: dict[int, set[int]] = {
    1: _PAIRS,
    2: _PAIRS,
    3: _PAIRS,
    4: {1, 5, 9, 11, 13, 15, 17},
    5: {1 + 2 * m for m in range(6)},
    6: {1 + 2 * m for m in range(6)},
    7: {1, 2, 3, 4, 5, 6},
    8: {1, 3, 4},
    9: {1, 3, 6},
}


def _formula(number: int, c: list[float]) -> RealFn:
    """n(lambda in um) for a formula with its coefficients (count checked)."""
    C = [0.0, *c] + [0.0] * 20  # 1-based, absent terms zero

    def pairs(first: int, count: int) -> list[tuple[float, float]]:
        return [(C[i], C[i + 1]) for i in range(first, count + 1, 2) if i + 1 <= count]

    m = len(c)

    def f1(lam: FloatArray) -> FloatArray:
        l2 = lam**2
        n2 = 1 + C[1] + sum((a * l2 / (l2 - b**2) for a, b in pairs(2, m)), np.zeros_like(lam))
        return np.sqrt(n2)

    def f2(lam: FloatArray) -> FloatArray:
        l2 = lam**2
        n2 = 1 + C[1] + sum((a * l2 / (l2 - b) for a, b in pairs(2, m)), np.zeros_like(lam))
        return np.sqrt(n2)

    def f3(lam: FloatArray) -> FloatArray:
        n2 = C[1] + sum((a * lam**b for a, b in pairs(2, m)), np.zeros_like(lam))
        return np.sqrt(n2)

    def f4(lam: FloatArray) -> FloatArray:
        l2 = lam**2
        n2 = C[1] + np.zeros_like(lam)
        if m >= 5:
            n2 = n2 + C[2] * lam ** C[3] / (l2 - C[4] ** C[5])
        if m >= 9:
            n2 = n2 + C[6] * lam ** C[7] / (l2 - C[8] ** C[9])
        n2 = n2 + sum((a * lam**b for a, b in pairs(10, m)), np.zeros_like(lam))
        return np.sqrt(n2)

    def f5(lam: FloatArray) -> FloatArray:
        return C[1] + sum((a * lam**b for a, b in pairs(2, m)), np.zeros_like(lam))

    def f6(lam: FloatArray) -> FloatArray:
        return 1 + C[1] + sum((a / (b - lam**-2) for a, b in pairs(2, m)), np.zeros_like(lam))

    def f7(lam: FloatArray) -> FloatArray:
        L = 1 / (lam**2 - 0.028)
        return C[1] + C[2] * L + C[3] * L**2 + C[4] * lam**2 + C[5] * lam**4 + C[6] * lam**6

    def f8(lam: FloatArray) -> FloatArray:
        l2 = lam**2
        x = C[1] + (C[2] * l2 / (l2 - C[3]) if m >= 3 else 0.0) + C[4] * l2
        return np.sqrt((1 + 2 * x) / (1 - x))

    def f9(lam: FloatArray) -> FloatArray:
        n2 = C[1] + np.zeros_like(lam)
        if m >= 3:
            n2 = n2 + C[2] / (lam**2 - C[3])
        if m >= 6:
            n2 = n2 + C[4] * (lam - C[5]) / ((lam - C[5]) ** 2 + C[6])
        return np.sqrt(n2)

    return {1: f1, 2: f2, 3: f3, 4: f4, 5: f5, 6: f6, 7: f7, 8: f8, 9: f9}[number]


@dataclass(frozen=True)
class _Part:
    """One quantity (n or k) as a function of wavelength in nm, over a range
    given in um as in the file."""

    fn: RealFn
    lo_um: float
    hi_um: float
    slope: RealFn | None = None  # a table's: the linear interpolant's slope

    def dispersion(self, wl_nm: FloatArray) -> tuple[FloatArray, FloatArray, FloatArray]:
        """The part, its first and second derivatives by wavelength (per nm):
        a table's through its linear interpolant (second derivative 0), a
        formula's by central differences inside its range."""
        if self.slope is not None:
            return self.fn(wl_nm), self.slope(wl_nm), np.zeros_like(wl_nm)
        return differentiate(self.fn, wl_nm, (self.lo_um * 1e3, self.hi_um * 1e3))


@dataclass(frozen=True)
class RefractiveIndexMaterial(Material):
    """A material read from a refractiveindex.info database file.

    Examples
    --------
    >>> from filmstack_tools import lookup
    >>> tio2 = lookup("TiO2")  # the catalogue's TiO2 ships as such a file
    >>> tio2.range_nm[0] < 400.0 < tio2.range_nm[1]
    True
    """

    n_part: _Part
    k_part: _Part | None = None
    name: str = "material"
    source: str = ""
    references: str = field(default="", repr=False)

    @property
    def range_nm(self) -> tuple[float, float]:
        lo, hi = self.n_part.lo_um, self.n_part.hi_um
        if self.k_part is not None:
            lo, hi = max(lo, self.k_part.lo_um), min(hi, self.k_part.hi_um)
        return lo * 1e3, hi * 1e3

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        wl = np.asarray(wavelength_nm, dtype=float)
        self.check_range(wl)
        n = self.n_part.fn(wl)
        k = self.k_part.fn(wl) if self.k_part is not None else np.zeros_like(wl)
        return np.asarray(n + 1j * k, dtype=np.complex128)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        wl = np.asarray(wavelength_nm, dtype=float)
        self.check_range(wl)
        n = self.n_part.dispersion(wl)
        k = self.k_part.dispersion(wl) if self.k_part is not None else (np.zeros_like(wl),) * 3
        return tuple(np.asarray(a + 1j * b, dtype=np.complex128)  # type: ignore[return-value]
                     for a, b in zip(n, k))

    file_type = "refractiveindex"

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        # A file of the database by its path, or a page of a database folder.
        if "file" in entry:
            return load_refractiveindex(context.base / str(entry["file"]), name=name)
        return Database(context.base / str(entry["database"])).material(str(entry["page"]))


def _numbers(text: Any, what: str, where: str) -> list[float]:
    if isinstance(text, (int, float)):
        return [float(text)]
    if isinstance(text, list):
        items = text
    elif isinstance(text, str):
        items = text.split()
    else:
        raise MaterialError(f"{where}: {what} must be numbers, got {text!r}")
    try:
        return [float(x) for x in items]
    except (TypeError, ValueError):
        raise MaterialError(f"{where}: {what} must be numbers, got {text!r}") from None


def _table(block: dict[str, Any], columns: int, where: str) -> npt.NDArray[np.float64]:
    data = block.get("data")
    if not isinstance(data, str) or not data.strip():
        raise MaterialError(f"{where}: block {block.get('type')!r} has no 'data' rows")
    rows = []
    for r, line in enumerate(data.strip().splitlines(), start=1):
        cells = line.split()
        if len(cells) != columns:
            raise MaterialError(f"{where}: data row {r} {line.strip()!r}: expected {columns} numbers")
        try:
            rows.append([float(x) for x in cells])
        except ValueError:
            raise MaterialError(f"{where}: data row {r} {line.strip()!r} is not numeric") from None
    table = np.asarray(rows, dtype=float)
    if len(table) < 2 or not np.all(np.diff(table[:, 0]) > 0):
        raise MaterialError(f"{where}: a table needs two or more rows of strictly increasing wavelength")
    return table


def _interp(x_um: npt.NDArray[np.float64], y: npt.NDArray[np.float64]) -> RealFn:
    # Interpolated in nanometres, the unit callers pass: a node given in the
    # file is then reproduced exactly at its wavelength times 1e3.
    x_nm = x_um * 1e3
    return lambda wl_nm: np.interp(wl_nm, x_nm, y)


def _tabulated(x_um: npt.NDArray[np.float64], y: npt.NDArray[np.float64], lo: float,
               hi: float) -> _Part:
    x_nm = x_um * 1e3
    return _Part(_interp(x_um, y), lo, hi, lambda wl_nm: interp_slope(wl_nm, x_nm, y))


def _parts(block: dict[str, Any], where: str) -> dict[str, _Part]:
    """The n and/or k a block gives."""
    kind = str(block.get("type", "")).strip()
    if kind.startswith("formula"):
        try:
            number = int(kind.split()[1])
        except (IndexError, ValueError):
            raise MaterialError(f"{where}: unknown data type {kind!r}") from None
        if number not in _VALID_COUNTS:
            raise MaterialError(f"{where}: formula {number} does not exist (formulas 1 to 9)")
        if "wavelength_range" not in block:
            raise MaterialError(f"{where}: formula {number} has no 'wavelength_range'")
        rng = _numbers(block["wavelength_range"], "wavelength_range", where)
        if len(rng) != 2 or not rng[0] < rng[1]:
            raise MaterialError(f"{where}: wavelength_range must be two increasing numbers (um)")
        coeffs = _numbers(block.get("coefficients", ""), "coefficients", where)
        if len(coeffs) not in _VALID_COUNTS[number]:
            raise MaterialError(
                f"{where}: formula {number} with {len(coeffs)} coefficients: too few or too many "
                f"for whole terms (allowed counts: {sorted(_VALID_COUNTS[number])})"
            )
        fn = _formula(number, coeffs)
        return {"n": _Part(lambda wl_nm: fn(wl_nm / 1e3), rng[0], rng[1])}
    columns = {"tabulated n": 2, "tabulated k": 2, "tabulated nk": 3}.get(kind)
    if columns is None:
        raise MaterialError(f"{where}: unknown data type {kind!r}")
    t = _table(block, columns, where)
    lo, hi = float(t[0, 0]), float(t[-1, 0])
    if kind == "tabulated n":
        return {"n": _tabulated(t[:, 0], t[:, 1], lo, hi)}
    if kind == "tabulated k":
        return {"k": _tabulated(t[:, 0], t[:, 1], lo, hi)}
    return {"n": _tabulated(t[:, 0], t[:, 1], lo, hi),
            "k": _tabulated(t[:, 0], t[:, 2], lo, hi)}


def parse_refractiveindex(text: str, source: str, name: str | None = None) -> RefractiveIndexMaterial:
    """A material from the text of a database file; errors name `source`."""
    import yaml

    try:
        doc = yaml.safe_load(text)
    except yaml.YAMLError as e:
        raise MaterialError(f"{source}: not valid YAML: {e}") from None
    if not isinstance(doc, dict) or "DATA" not in doc:
        raise MaterialError(f"{source}: no DATA block")
    blocks = doc["DATA"]
    if not isinstance(blocks, list) or not 1 <= len(blocks) <= 2 or not all(
        isinstance(b, dict) for b in blocks
    ):
        raise MaterialError(f"{source}: DATA must be a list of one or two blocks")
    parts: dict[str, _Part] = {}
    for i, block in enumerate(blocks, start=1):
        for key, part in _parts(block, f"{source}: DATA block {i}").items():
            if key in parts:
                raise MaterialError(f"{source}: DATA gives {key} twice")
            parts[key] = part
    if "n" not in parts:
        raise MaterialError(f"{source}: the file gives k but no n")
    return RefractiveIndexMaterial(
        name=name or pathlib.Path(source).stem,
        source=source,
        n_part=parts["n"],
        k_part=parts.get("k"),
        references=str(doc.get("REFERENCES", "")).strip(),
    )


def load_refractiveindex(path: str | pathlib.Path, name: str | None = None) -> RefractiveIndexMaterial:
    """A material from one refractiveindex.info database file (YAML, um).

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from filmstack_tools import load_refractiveindex
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "glass.yml"
    >>> _ = path.write_text("DATA:\\n  - type: formula 2\\n    wavelength_range: 0.3 2.5\\n"
    ...                     "    coefficients: 0 1.04 0.006 0.23 0.02 1.01 103.6\\n")
    >>> glass = load_refractiveindex(path)
    >>> glass.range_nm, round(float(glass.index([587.6])[0].real), 3)
    ((300.0, 2500.0), 1.516)
    """
    path = pathlib.Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except OSError as e:
        raise MaterialError(f"{path}: {e.strerror or e}") from None
    return parse_refractiveindex(text, str(path), name)


class Database:
    """A downloaded refractiveindex.info database, looked up by shelf, book
    and page as its catalogue (``catalog-nk.yml``) names them.

    Examples
    --------
    >>> import tempfile
    >>> from filmstack_tools import Database, MaterialError
    >>> try:  # a folder without the database's catalog-nk.yml is refused
    ...     Database(tempfile.mkdtemp())
    ... except MaterialError as e:
    ...     print("refused")
    refused
    """

    def __init__(self, root: str | pathlib.Path) -> None:
        import yaml

        root = pathlib.Path(root)
        candidates = [root / "catalog-nk.yml", root / "database" / "catalog-nk.yml"]
        catalogue = next((c for c in candidates if c.is_file()), None)
        if catalogue is None:
            raise MaterialError(f"{root}: no catalogue (catalog-nk.yml) here or in database/: "
                                "not the root of a refractiveindex.info database")
        self.root = catalogue.parent
        data_dirs = [self.root / "data-nk", self.root / "data"]
        self.data = next((d for d in data_dirs if d.is_dir()), self.root)
        try:
            shelves = yaml.safe_load(catalogue.read_text(encoding="utf-8"))
        except yaml.YAMLError as e:
            raise MaterialError(f"{catalogue}: not valid YAML: {e}") from None
        self.pages: dict[str, str] = {}
        for shelf in shelves or []:
            for book in shelf.get("content", []) or []:
                if "BOOK" not in book:
                    continue  # a divider between groups of books
                for page in book.get("content", []) or []:
                    if "PAGE" in page and "data" in page:
                        key = f"{shelf['SHELF']}/{book['BOOK']}/{page['PAGE']}"
                        self.pages[key] = str(page["data"])

    def material(self, page: str) -> RefractiveIndexMaterial:
        """The material of a page, named 'shelf/book/page' (e.g. 'main/Ag/Johnson')."""
        if page not in self.pages:
            raise MaterialError(f"{self.root}: no page {page!r} in the catalogue")
        return load_refractiveindex(self.data / self.pages[page], name=page)
