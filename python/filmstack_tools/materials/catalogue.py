"""The catalogue: common materials by name, from published dispersion
formulas and from the database files shipped with the package."""

from __future__ import annotations

import numpy.typing as npt

from .._types import ComplexArray
from ..errors import MaterialError
from .base import Constant, Material, Sellmeier
from .refractiveindex import parse_refractiveindex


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
