"""Colour of a reflectance or transmittance spectrum: CIE XYZ, xy, L*a*b*
and sRGB.

Tables (package data, from the CIE's published standard tables: CIE 015:2018
Colorimetry; ISO/CIE 11664-1 and -2): the CIE 1931 2-degree and 1964
10-degree standard observers (360-830 nm, 1 nm) and the standard illuminants
D65 and A (300-780 nm, 5 nm). Sums run over 360-780 nm in 5 nm steps (the
CIE's recommended practice), with the spectrum interpolated linearly onto
them; Y = 100 for a perfect reflector. L*a*b* is relative to the
illuminant's own white; sRGB (IEC 61966-2-1) has its own D65 white, to which
every colour is first adapted with the Bradford transform (a perfect
reflector is white in sRGB under any illuminant and observer).
"""

from __future__ import annotations

from functools import cache
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from ._types import FloatArray
from .errors import ColourError
Illuminant = Union[str, tuple[npt.ArrayLike, npt.ArrayLike]]

GRID = np.arange(360.0, 780.0 + 0.5, 5.0)  # nm

# IEC 61966-2-1 (sRGB): linear RGB from XYZ (Y = 1 for white).
XYZ_TO_SRGB = np.array([[3.2406, -1.5372, -0.4986],
                        [-0.9689, 1.8758, 0.0415],
                        [0.0557, -0.2040, 1.0570]])
# Bradford cone-response matrix (chromatic adaptation).
BRADFORD = np.array([[0.8951, 0.2664, -0.1614],
                     [-0.7502, 1.7135, 0.0367],
                     [0.0389, -0.0685, 1.0296]])


@cache
def _table(name: str) -> FloatArray:
    from importlib.resources import files

    text = files("filmstack_tools").joinpath(f"data/cie/{name}.csv").read_text()
    return np.loadtxt(text.splitlines(), delimiter=",")


def observer_table(observer: str) -> FloatArray:
    """x-bar, y-bar, z-bar on GRID: rows of the 2-degree or 10-degree observer."""
    names = {"2": "cie1931_2deg_cmf", "10": "cie1964_10deg_cmf"}
    if str(observer) not in names:
        raise ColourError(f"observer must be '2' (CIE 1931) or '10' (CIE 1964), got {observer!r}")
    t = _table(names[str(observer)])
    return np.stack([np.interp(GRID, t[:, 0], t[:, k]) for k in (1, 2, 3)], axis=1)


def illuminant_on_grid(illuminant: Illuminant) -> FloatArray:
    """Relative spectral power on GRID: 'D65', 'A', or (wavelength_nm, power)."""
    if isinstance(illuminant, str):
        names = {"D65": "cie_illuminant_D65", "A": "cie_illuminant_A"}
        if illuminant not in names:
            raise ColourError(f"illuminant must be 'D65', 'A' or (wavelength_nm, power), got {illuminant!r}")
        t = _table(names[illuminant])
        return np.asarray(np.interp(GRID, t[:, 0], t[:, 1]), dtype=float)
    wl, power = (np.asarray(a, dtype=float).ravel() for a in illuminant)
    return _on_grid(wl, power, "illuminant")


def _on_grid(wl: FloatArray, values: FloatArray, what: str) -> FloatArray:
    if wl.shape != values.shape or wl.size < 2:
        raise ColourError(f"{what}: wavelengths and values must be 1-D and of the same length (>= 2)")
    if not (np.isfinite(wl).all() and np.isfinite(values).all()):
        raise ColourError(f"{what}: wavelengths and values must be finite")
    order = np.argsort(wl)
    wl, values = wl[order], values[order]
    if wl[0] > GRID[0] or wl[-1] < GRID[-1]:
        raise ColourError(f"{what}: must cover {GRID[0]:g}-{GRID[-1]:g} nm, covers {wl[0]:g}-{wl[-1]:g} nm")
    return np.asarray(np.interp(GRID, wl, values), dtype=float)


def _lab(XYZ: FloatArray, white: FloatArray) -> FloatArray:
    eps, kappa = 216 / 24389, 24389 / 27
    r = XYZ / white
    f = np.where(r > eps, np.cbrt(r), (kappa * r + 16) / 116)
    return np.array([116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])])


# The sRGB reference white (D65, IEC 61966-2-1), Y = 1.
SRGB_WHITE = np.array([0.95047, 1.0, 1.08883])


def _srgb(XYZ: FloatArray, white: FloatArray) -> FloatArray:
    # Bradford adaptation from the illuminant's white (for the observer in
    # use) to the sRGB white, so that a perfect reflector is white in sRGB.
    src, dst = BRADFORD @ (white / 100), BRADFORD @ SRGB_WHITE
    xyz = np.linalg.solve(BRADFORD, (dst / src) * (BRADFORD @ (XYZ / 100)))
    lin = XYZ_TO_SRGB @ xyz
    enc = np.where(lin <= 0.0031308, 12.92 * lin, 1.055 * np.abs(lin) ** (1 / 2.4) * np.sign(lin) - 0.055)
    return np.clip(enc, 0.0, 1.0)


def _xyz(spectrum: FloatArray, S: FloatArray, cmf: FloatArray) -> FloatArray:
    k = 100.0 / np.sum(S * cmf[:, 1])
    return k * (S * spectrum) @ cmf


def colour_of(wavelength_nm: npt.ArrayLike, spectrum: npt.ArrayLike, illuminant: Illuminant = "D65",
              observer: str = "2") -> dict[str, Any]:
    """Colour of a reflectance or transmittance spectrum seen under an
    illuminant by a standard observer.

    Parameters
    ----------
    wavelength_nm : array_like, shape (W,)
        Wavelengths, nm, covering 360-780 nm.
    spectrum : array_like, shape (W,)
        R or T (0-1) at those wavelengths.
    illuminant : {"D65", "A"}
    observer : {"2", "10"}
        The CIE 1931 2-degree or 1964 10-degree standard observer.

    Returns
    -------
    dict
        ``XYZ`` (Y = 100 for a perfect reflector), ``xy``, ``Lab`` (CIELAB,
        white = the illuminant), ``sRGB`` (gamma-encoded, 0-1, clipped) and
        ``hex`` ('#rrggbb').

    Raises
    ------
    ColourError
        For a spectrum that does not cover 360-780 nm, or unknown names.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import colour_of
    >>> grid = np.arange(360.0, 781.0, 5.0)
    >>> colour_of(grid, np.ones_like(grid))["hex"]  # a perfect white reflector
    '#ffffff'
    """
    cmf = observer_table(observer)
    S = illuminant_on_grid(illuminant)
    R = _on_grid(np.asarray(wavelength_nm, dtype=float).ravel(),
                 np.asarray(spectrum, dtype=float).ravel(), "spectrum")
    XYZ = _xyz(R, S, cmf)
    white = _xyz(np.ones_like(GRID), S, cmf)
    total = XYZ.sum()
    xy = XYZ[:2] / total if total > 0 else np.array([np.nan, np.nan])
    rgb = _srgb(XYZ, white)
    hexcode = "#" + "".join(f"{int(round(255 * v)):02x}" for v in rgb)
    return {"XYZ": XYZ, "xy": xy, "Lab": _lab(XYZ, white), "sRGB": rgb, "hex": hexcode}
