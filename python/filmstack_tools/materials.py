"""Refractive-index models and a small catalogue of common materials.

Every material maps vacuum wavelengths in nanometres to complex indices
n + i kappa (kappa > 0 absorbs). Dispersion formulas whose published
coefficients are in micrometres convert explicitly.
"""

from __future__ import annotations

import csv
import pathlib
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]
ComplexArray = npt.NDArray[np.complex128]


class MaterialError(ValueError):
    """A material that cannot be built or evaluated.

    Examples
    --------
    >>> from filmstack_tools import MaterialError, lookup
    >>> try:
    ...     lookup("unobtainium")
    ... except MaterialError:
    ...     print("refused")
    refused
    """


class Material:
    """Base class: a name and an index as a function of wavelength (nm).
    ``range_nm`` is where the data hold (None: everywhere); outside it the
    material refuses to evaluate.

    Examples
    --------
    A model of one's own: any subclass with ``index``.

    >>> import numpy as np
    >>> from filmstack_tools import Material
    >>> class Linear(Material):
    ...     name = "linear"
    ...     def index(self, wavelength_nm):
    ...         return 1.5 + 1e-5 * (600.0 - np.asarray(wavelength_nm, dtype=float)) + 0j
    >>> n, dn, d2n = Linear().dispersion(np.array([600.0]))
    >>> round(float(dn[0].real), 8)  # its derivative, by differences
    -1e-05
    """

    name: str = "material"

    @property
    def range_nm(self) -> tuple[float, float] | None:
        """(lowest, highest) wavelength in nm where the data hold; None: all."""
        return None

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        raise NotImplementedError

    def check_range(self, wavelength_nm: npt.ArrayLike) -> None:
        """Refuses wavelengths outside ``range_nm`` (NaN passes)."""
        wl = np.asarray(wavelength_nm, dtype=float)
        rng = self.range_nm
        if rng is None or not np.isfinite(wl).any():
            return
        lo, hi = np.nanmin(wl), np.nanmax(wl)
        if lo < rng[0] or hi > rng[1]:
            raise MaterialError(
                f"{self.name}: its data hold for {rng[0]:g}-{rng[1]:g} nm; asked for "
                f"{lo:g}-{hi:g} nm (extrapolation is refused)"
            )

    def __call__(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        return self.index(wavelength_nm)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        """The index and its first and second derivatives by the vacuum
        wavelength: (n, dn/dlambda in 1/nm, d2n/dlambda2 in 1/nm^2), each
        complex (n + i kappa) and of the shape of `wavelength_nm`.

        The models with a closed form override this; this generic form
        differentiates :meth:`index` by five-point central differences with a
        step of 1e-3 of the wavelength, the stencil moved inside ``range_nm``
        near its ends and carried back by one Taylor term (relative error
        about 1e-10 in the first and 1e-8 in the second derivative for a
        smooth index)."""
        wl = np.asarray(wavelength_nm, dtype=float)
        self.check_range(wl)
        n, d1, d2 = differentiate(self.index, wl, self.range_nm)
        return n.astype(complex), d1.astype(complex), d2.astype(complex)


def _um(wavelength_nm: npt.ArrayLike) -> FloatArray:
    return np.asarray(wavelength_nm, dtype=float) / 1e3


@dataclass(frozen=True)
class Constant(Material):
    """A dispersion-free index n + i k.

    Examples
    --------
    >>> from filmstack_tools import Constant
    >>> Constant(1.5 + 0.01j).index([400.0, 800.0])
    array([1.5+0.01j, 1.5+0.01j])
    """

    n: complex
    name: str = "constant"
    range_nm: tuple[float, float] | None = None

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        wl = np.asarray(wavelength_nm, dtype=float)
        self.check_range(wl)
        return np.full(wl.shape, complex(self.n), dtype=complex)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        n = self.index(wavelength_nm)
        return n, np.zeros_like(n), np.zeros_like(n)


@dataclass(frozen=True)
class Cauchy(Material):
    """n = A + B / lambda^2 + C / lambda^4 with lambda in micrometres, and a
    constant extinction k.

    Examples
    --------
    >>> from filmstack_tools import Cauchy
    >>> Cauchy(1.45, 0.004).index([1000.0])
    array([1.454+0.j])
    """

    A: float
    B: float = 0.0
    C: float = 0.0
    k: float = 0.0
    name: str = "cauchy"
    range_nm: tuple[float, float] | None = None

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        self.check_range(wavelength_nm)
        lam2 = _um(wavelength_nm) ** 2
        n = self.A + self.B / lam2 + self.C / lam2**2
        return (n + 1j * self.k).astype(complex)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        # n(l) = A + B l^-2 + C l^-4 with l in um = wavelength_nm / 1000.
        n = self.index(wavelength_nm)
        lam = _um(wavelength_nm)
        d1 = (-2 * self.B / lam**3 - 4 * self.C / lam**5) / 1e3
        d2 = (6 * self.B / lam**4 + 20 * self.C / lam**6) / 1e6
        return n, d1.astype(complex), d2.astype(complex)


@dataclass(frozen=True)
class Sellmeier(Material):
    """n^2 = A + sum_i B_i lambda^2 / (lambda^2 - C_i), lambda in micrometres,
    C_i in square micrometres; A is 1 in the common form.

    Examples
    --------
    >>> from filmstack_tools import Sellmeier
    >>> silica = Sellmeier(B=(0.696, 0.408, 0.897), C=(0.00468, 0.0135, 97.9))
    >>> round(float(silica.index([587.6])[0].real), 3)
    1.458
    """

    B: tuple[float, ...]
    C: tuple[float, ...]
    A: float = 1.0
    k: float = 0.0
    name: str = "sellmeier"
    range_nm: tuple[float, float] | None = None

    def __post_init__(self) -> None:
        if len(self.B) != len(self.C) or not self.B:
            raise MaterialError("Sellmeier needs as many B as C coefficients, at least one")

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        self.check_range(wavelength_nm)
        lam2 = _um(wavelength_nm) ** 2
        n2 = np.full(lam2.shape, self.A, dtype=float)
        for b, c in zip(self.B, self.C):
            n2 = n2 + b * lam2 / (lam2 - c)
        return np.asarray(np.sqrt(n2) + 1j * self.k, dtype=np.complex128)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        # u = n^2 as a function of x = l^2 (um^2): du/dx = -sum B C / (x - C)^2,
        # d2u/dx2 = 2 sum B C / (x - C)^3; then n = sqrt(u) and x = (wl / 1000)^2.
        n = self.index(wavelength_nm)
        lam = _um(wavelength_nm)
        x = lam**2
        du = np.zeros_like(x)
        ddu = np.zeros_like(x)
        for b, c in zip(self.B, self.C):
            du = du - b * c / (x - c) ** 2
            ddu = ddu + 2 * b * c / (x - c) ** 3
        nr = n.real
        dn_dx = du / (2 * nr)
        d2n_dx2 = ddu / (2 * nr) - du**2 / (4 * nr**3)
        d1 = dn_dx * 2 * lam / 1e3
        d2 = (d2n_dx2 * (2 * lam) ** 2 + dn_dx * 2) / 1e6
        return n, d1.astype(complex), d2.astype(complex)


@dataclass(frozen=True)
class Tabulated(Material):
    """Measured (wavelength, n, k) data, interpolated linearly in wavelength.
    Wavelengths outside the table are refused, not extrapolated.

    Examples
    --------
    >>> from filmstack_tools import Tabulated
    >>> t = Tabulated((400.0, 800.0), (1.5, 1.4), (0.0, 0.0))
    >>> t.index([600.0])
    array([1.45+0.j])
    """

    wavelength_nm: tuple[float, ...]
    n: tuple[float, ...]
    k: tuple[float, ...]
    name: str = "table"
    _wl: FloatArray = field(init=False, repr=False, compare=False)
    range_nm: tuple[float, float] | None = field(init=False, default=None)

    def __post_init__(self) -> None:
        wl = np.asarray(self.wavelength_nm, dtype=float)
        if not (len(wl) == len(self.n) == len(self.k)) or len(wl) < 2:
            raise MaterialError(f"{self.name}: a table needs at least two rows of (wavelength, n, k)")
        if not np.all(np.diff(wl) > 0):
            raise MaterialError(f"{self.name}: table wavelengths must increase strictly")
        object.__setattr__(self, "_wl", wl)
        object.__setattr__(self, "range_nm", (float(wl[0]), float(wl[-1])))

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        wl = np.asarray(wavelength_nm, dtype=float)
        self.check_range(wl)
        n = np.interp(wl, self._wl, np.asarray(self.n, dtype=float))
        k = np.interp(wl, self._wl, np.asarray(self.k, dtype=float))
        return np.asarray(n + 1j * k, dtype=np.complex128)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        """The linear interpolant's own derivatives: its slope on the
        segment (the right-hand one at a node), and 0 for the second."""
        wl = np.asarray(wavelength_nm, dtype=float)
        n = self.index(wl)
        slope = interp_slope(wl, self._wl, np.asarray(self.n, dtype=float)) + \
            1j * interp_slope(wl, self._wl, np.asarray(self.k, dtype=float))
        return n, np.asarray(slope, dtype=complex), np.zeros_like(n)

    @classmethod
    def from_csv(cls, path: str | pathlib.Path, unit: str = "nm", name: str | None = None) -> Tabulated:
        """Read rows of wavelength, n[, k] (a header line is allowed), the
        wavelengths in `unit`."""
        from .units import unit_factor

        path = pathlib.Path(path)
        factor = unit_factor(unit)
        rows: list[tuple[float, float, float]] = []
        with path.open(newline="") as fh:
            for lineno, row in enumerate(csv.reader(fh), start=1):
                cells = [c.strip() for c in row if c.strip()]
                if not cells or cells[0].startswith("#"):
                    continue
                try:
                    values = [float(c) for c in cells]
                except ValueError:
                    if not rows and lineno == 1:
                        continue  # header
                    raise MaterialError(f"{path}:{lineno}: not a number in {row!r}") from None
                if len(values) not in (2, 3):
                    raise MaterialError(f"{path}:{lineno}: expected wavelength, n[, k]")
                rows.append((values[0] * factor, values[1], values[2] if len(values) == 3 else 0.0))
        rows.sort()
        wl, n, k = zip(*rows) if rows else ((), (), ())
        return cls(tuple(wl), tuple(n), tuple(k), name=name or path.stem)


def differentiate(fn: Callable[[FloatArray], npt.NDArray[Any]], wl: FloatArray,
                  rng: tuple[float, float] | None) -> tuple[npt.NDArray[Any], npt.NDArray[Any],
                                                            npt.NDArray[Any]]:
    """fn(wl) and its first two derivatives by five-point central differences
    (step 1e-3 of the wavelength). Near the ends of `rng` the stencil moves
    inside it and the derivatives are carried back to wl by one Taylor term,
    so no wavelength outside the range is asked for."""
    h = 1e-3 * wl
    c = wl if rng is None else np.clip(wl, rng[0] + 2 * h, rng[1] - 2 * h)
    c = np.where(np.isfinite(c), c, wl)
    f = [fn(c + k * h) for k in (-2, -1, 0, 1, 2)]
    d1 = (f[0] - 8 * f[1] + 8 * f[3] - f[4]) / (12 * h)
    d2 = (-f[0] + 16 * f[1] - 30 * f[2] + 16 * f[3] - f[4]) / (12 * h * h)
    d3 = (-f[0] + 2 * f[1] - 2 * f[3] + f[4]) / (2 * h**3)
    shift = wl - c
    return fn(wl), d1 + d2 * shift, d2 + d3 * shift


def interp_slope(x: FloatArray, xp: FloatArray, fp: FloatArray) -> FloatArray:
    """The slope of numpy's linear interpolant of (xp, fp) at x: that of the
    segment holding x (the right-hand one at an inner node, the last at the
    table's end)."""
    i = np.clip(np.searchsorted(xp, x, side="right") - 1, 0, len(xp) - 2)
    return np.asarray((fp[i + 1] - fp[i]) / (xp[i + 1] - xp[i]), dtype=float)


# ---- catalogue --------------------------------------------------------------------------


class CatalogueFile(Material):
    """A catalogue material whose published data ship as a refractiveindex.info
    database file in the package (read on first use)."""

    def __init__(self, name: str, filename: str, citation: str) -> None:
        self.name = name
        self.filename = filename
        self.citation = citation
        self._material: Material | None = None

    def _load(self) -> Material:
        if self._material is None:
            from importlib.resources import files

            from .refractiveindex import parse_refractiveindex

            text = files("filmstack_tools").joinpath(f"data/materials/{self.filename}").read_text()
            self._material = parse_refractiveindex(text, self.filename, name=self.name)
        return self._material

    @property
    def range_nm(self) -> tuple[float, float] | None:
        return self._load().range_nm

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        return self._load().index(wavelength_nm)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        return self._load().dispersion(wavelength_nm)

    def __repr__(self) -> str:
        return f"CatalogueFile({self.name!r}, {self.filename!r})"


CATALOGUE: dict[str, Material] = {
    "vacuum": Constant(1.0, name="vacuum"),
    # Dry air at optical wavelengths differs from 1 by ~3e-4; constant here.
    "air": Constant(1.0, name="air"),
    # SCHOTT optical glass data sheet, N-BK7 (Sellmeier, lambda in um), 0.3-2.5 um.
    "BK7": Sellmeier(
        B=(1.03961212, 0.231792344, 1.01046945),
        C=(0.00600069867, 0.0200179144, 103.560653),
        name="BK7",
        range_nm=(300.0, 2500.0),
    ),
    # I. H. Malitson, J. Opt. Soc. Am. 55, 1205 (1965): fused silica, 0.21-3.71 um.
    "fused_silica": Sellmeier(
        B=(0.6961663, 0.4079426, 0.8974794),
        C=(0.0684043**2, 0.1162414**2, 9.896161**2),
        name="fused_silica",
        range_nm=(210.0, 3710.0),
    ),
    # M. J. Dodge, Appl. Opt. 23, 1980 (1984): MgF2, ordinary ray, 0.2-7 um.
    "MgF2": Sellmeier(
        B=(0.48755108, 0.39875031, 2.3120353),
        C=(0.04338408**2, 0.09461442**2, 23.793604**2),
        name="MgF2",
        range_nm=(200.0, 7000.0),
    ),
    # I. H. Malitson and M. J. Dodge, J. Opt. Soc. Am. 62, 1405 (1972):
    # sapphire (Al2O3), ordinary ray, 0.2-5 um.
    "sapphire": Sellmeier(
        B=(1.4313493, 0.65054713, 5.3414021),
        C=(0.0726631**2, 0.1193242**2, 18.028251**2),
        name="sapphire",
        range_nm=(200.0, 5000.0),
    ),
    # J. R. DeVore, J. Opt. Soc. Am. 41, 416 (1951): rutile TiO2, ordinary ray,
    # n^2 = 5.913 + 0.2441 / (lambda^2 - 0.0803), 0.43-1.5 um; in Sellmeier form
    # B / (l^2 - C) = (B / C) l^2 / (l^2 - C) - B / C.
    "TiO2_rutile": Sellmeier(B=(0.2441 / 0.0803,), C=(0.0803,), A=5.913 - 0.2441 / 0.0803,
                             name="TiO2_rutile", range_nm=(430.0, 1500.0)),
    # Thin-film dielectrics, crystalline silicon and metals: published tables
    # (and two published formulas), shipped as the database files that carry
    # them (public domain, CC0), with their references in each file.
    # S. Sarkar et al., ACS Appl. Mater. Interfaces 11, 13752 (2019): TiO2 thin film.
    "TiO2": CatalogueFile("TiO2", "TiO2_Sarkar.yml", "Sarkar et al. 2019"),
    # L. Gao, F. Lemarchand, M. Lequime, Opt. Express 20, 15734 (2012): Ta2O5 thin film.
    "Ta2O5": CatalogueFile("Ta2O5", "Ta2O5_Gao.yml", "Gao, Lemarchand and Lequime 2012"),
    # F. Lemarchand (2013), method of Gao et al. 2012: Nb2O5 thin film.
    "Nb2O5": CatalogueFile("Nb2O5", "Nb2O5_Lemarchand.yml", "Lemarchand 2013"),
    # T. J. Bright et al., Thin Solid Films 520, 6793 (2012): sputtered HfO2 film.
    "HfO2": CatalogueFile("HfO2", "HfO2_Bright.yml", "Bright et al. 2012"),
    # K. Luke et al., Opt. Lett. 40, 4823 (2015): Si3N4 (Sellmeier formula).
    "Si3N4": CatalogueFile("Si3N4", "Si3N4_Luke.yml", "Luke et al. 2015"),
    # T. Amotchkina et al., Appl. Opt. 59, A40 (2020): e-beam ZnS film (formula
    # for n, table for k).
    "ZnS": CatalogueFile("ZnS", "ZnS_Amotchkina.yml", "Amotchkina et al. 2020"),
    # M. A. Green, Sol. Energy Mater. Sol. Cells 92, 1305 (2008): crystalline Si, 300 K.
    "Si": CatalogueFile("Si", "Si_Green-2008.yml", "Green 2008"),
    # K. M. McPeak et al., ACS Photonics 2, 326 (2015): Ag, Al, Au, Cu films.
    "Ag": CatalogueFile("Ag", "Ag_McPeak.yml", "McPeak et al. 2015"),
    "Al": CatalogueFile("Al", "Al_McPeak.yml", "McPeak et al. 2015"),
    "Au": CatalogueFile("Au", "Au_McPeak.yml", "McPeak et al. 2015"),
    "Cu": CatalogueFile("Cu", "Cu_McPeak.yml", "McPeak et al. 2015"),
    # A. Sytchkova et al., Opt. Mater. 121, 111530 (2021): sputtered Cr film.
    "Cr": CatalogueFile("Cr", "Cr_Sytchkova.yml", "Sytchkova et al. 2021"),
}
CATALOGUE["SiO2"] = CATALOGUE["fused_silica"]
CATALOGUE["Al2O3"] = CATALOGUE["sapphire"]


def lookup(name: str) -> Material:
    """A catalogue material by name (case-insensitive).

    Raises
    ------
    MaterialError
        For a name not in the catalogue (the message lists the names).

    Examples
    --------
    >>> from filmstack_tools import lookup
    >>> bk7 = lookup("bk7")
    >>> round(float(bk7.index([587.6])[0].real), 4)  # n_d
    1.5168
    """
    for key, mat in CATALOGUE.items():
        if key.lower() == name.lower():
            return mat
    raise MaterialError(f"unknown material {name!r} (catalogue: {', '.join(sorted(CATALOGUE))})")


def evaluate(materials: Sequence[Material], wavelength_nm: npt.ArrayLike) -> ComplexArray:
    """The index matrix: one row per wavelength, one column per material."""
    wl = np.asarray(wavelength_nm, dtype=float)
    cols = [m.index(wl) for m in materials]
    if not cols:
        return np.empty((wl.size, 0), dtype=complex)
    return np.ascontiguousarray(np.stack(cols, axis=1))
