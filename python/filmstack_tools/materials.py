"""Refractive-index models and a small catalogue of common materials.

Every material maps vacuum wavelengths in nanometres to complex indices
n + i kappa (kappa > 0 absorbs). Dispersion formulas whose published
coefficients are in micrometres convert explicitly.
"""

from __future__ import annotations

import csv
import pathlib
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]
ComplexArray = npt.NDArray[np.complex128]


class MaterialError(ValueError):
    """A material that cannot be built or evaluated."""


class Material:
    """Base class: a name and an index as a function of wavelength (nm).
    ``range_nm`` is where the data hold (None: everywhere); outside it the
    material refuses to evaluate."""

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


def _um(wavelength_nm: npt.ArrayLike) -> FloatArray:
    return np.asarray(wavelength_nm, dtype=float) / 1e3


@dataclass(frozen=True)
class Constant(Material):
    """A dispersion-free index n + i k."""

    n: complex
    name: str = "constant"
    range_nm: tuple[float, float] | None = None

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        wl = np.asarray(wavelength_nm, dtype=float)
        self.check_range(wl)
        return np.full(wl.shape, complex(self.n), dtype=complex)


@dataclass(frozen=True)
class Cauchy(Material):
    """n = A + B / lambda^2 + C / lambda^4 with lambda in micrometres, and a
    constant extinction k."""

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


@dataclass(frozen=True)
class Sellmeier(Material):
    """n^2 = A + sum_i B_i lambda^2 / (lambda^2 - C_i), lambda in micrometres,
    C_i in square micrometres; A is 1 in the common form."""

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


@dataclass(frozen=True)
class Tabulated(Material):
    """Measured (wavelength, n, k) data, interpolated linearly in wavelength.
    Wavelengths outside the table are refused, not extrapolated."""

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
    """A catalogue material by name (case-insensitive)."""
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
