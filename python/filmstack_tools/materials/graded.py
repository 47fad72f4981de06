"""Graded (inhomogeneous) layers: an index profile through the depth of a film.

A :class:`Graded` material goes into a :class:`~filmstack_tools.Layer` like
any other; the stack computes it as thin homogeneous slices (midpoint rule),
as many as the tolerance asks. The index at fractional depth u (0 at the
film's top, the ambient's side; 1 at its bottom) is

    n(u) = n_top + (n_bottom - n_top) w(u),
    n_top = n_start + offsets[0],  n_bottom = n_end + offsets[1],

interpolated on the complex index (n + i kappa), with the profile

* ``linear``: w = u;
* ``power``: w = u^shape (shape > 0; 1 is linear);
* ``exponential``: w = (1 - exp(-shape u)) / (1 - exp(-shape)) (shape != 0
  bends the profile towards the top for shape > 0; 0 is linear).

Between two materials (``start``, ``end``; such as SiO2 and Si3N4 for an
SiOxNy film) or two index offsets of one (``end`` omitted: the film's own
index shifted by ``offsets`` at its top and bottom).

Slice count. The staircase's error in R, T (and r, t) falls as 1/N^2; it is
bounded by C x / N^2 with x = 2 pi d max|n_bottom - n_top| / lambda_min
(the profile's phase contrast) and C = 0.5 + 0.2 integral |w''| du
(measured on R, T, r and t of linear, power and exponential profiles at 0 to
75 degrees, on glass and on silicon, against 65,536 slices: the bound holds
with a margin of 1.3 to 5; for a power under shape 1, whose slope is unbounded at the top,
the integral is taken on a grid four times finer than the slices); N is the smallest count that keeps this bound under
``tolerance`` (default 1e-6), at most 100,000. ``slices`` fixes N instead.

Fit parameters (``<name>_<k>`` for film k): ``shape``, ``offset_top`` and
``offset_bottom``; their derivatives are central differences of the spectra
with the slice count held (step 1e-6 of the value, at least 1e-8), and the
thickness ``d<k>`` has the analytic one (every slice is d / N).
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import ComplexArray
from ..errors import MaterialError
from .base import Material, TableContext

PROFILES = ("linear", "power", "exponential")
MAX_SLICES = 100_000


@dataclass(frozen=True)
class Graded(Material):
    """A film whose index varies through its depth (see the module's text).

    Parameters
    ----------
    start : Material
        The index at the film's top (the ambient's side).
    end : Material, optional
        The index at its bottom; omitted: ``start`` again (then the offsets
        make the grading).
    profile : {"linear", "power", "exponential"}
    shape : float
        The power's exponent (> 0) or the exponential's rate.
    offsets : (float, float)
        Added to the index at the top and at the bottom.
    tolerance : float
        The slicing error allowed in R, T, r and t (default 1e-6).
    slices : int, optional
        A fixed slice count instead.
    name : str

    Raises
    ------
    MaterialError
        For an unknown profile, a power exponent <= 0, a tolerance <= 0 or a
        slice count outside 1..100,000.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Layer, Stack, lookup
    >>> from filmstack_tools.materials.graded import Graded
    >>> sion = Graded(lookup("SiO2"), lookup("Si3N4"), name="SiOxNy")
    >>> film = Stack(lookup("air"), [Layer(sion, 200.0)], lookup("Si"))
    >>> film.sweep([600.0], [0.0])["R_avg"].shape
    (1, 1)
    >>> len(film.sliced([600.0]).layers)  # the slices the tolerance asks for
    784
    """

    start: Material
    end: Material | None = None
    profile: str = "linear"
    shape: float = 1.0
    offsets: tuple[float, float] = (0.0, 0.0)
    tolerance: float = 1e-6
    slices: int | None = None
    name: str = "graded"

    def __post_init__(self) -> None:
        if self.profile not in PROFILES:
            raise MaterialError(f"{self.name}: profile must be one of {', '.join(PROFILES)}, "
                                f"got {self.profile!r}")
        if not math.isfinite(self.shape) or (self.profile == "power" and self.shape <= 0):
            raise MaterialError(f"{self.name}: the power profile's shape must be > 0, got "
                                f"{self.shape}")
        if len(self.offsets) != 2 or not all(math.isfinite(o) for o in self.offsets):
            raise MaterialError(f"{self.name}: offsets must be two finite numbers")
        if not self.tolerance > 0:
            raise MaterialError(f"{self.name}: tolerance must be > 0, got {self.tolerance}")
        if self.slices is not None and not 1 <= self.slices <= MAX_SLICES:
            raise MaterialError(f"{self.name}: slices must lie within 1..{MAX_SLICES}")

    @property
    def range_nm(self) -> tuple[float, float] | None:
        lo, hi = 0.0, math.inf
        for m in (self.start, self.end):
            r = None if m is None else m.range_nm
            if r is not None:
                lo, hi = max(lo, r[0]), min(hi, r[1])
        return None if (lo, hi) == (0.0, math.inf) else (lo, hi)

    file_type = "graded"

    def constituents(self) -> tuple[Material, ...]:
        return (self.start,) if self.end is None else (self.start, self.end)

    def to_table(self, names: Callable[[Material], str]) -> dict[str, Any]:
        table: dict[str, Any] = {"type": "graded", "profile": self.profile, "shape": self.shape,
                                 "offsets": list(self.offsets), "tolerance": self.tolerance}
        if self.slices is not None:
            table["slices"] = self.slices
        table["from"] = names(self.start)
        if self.end is not None:
            table["to"] = names(self.end)
        return table

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        known = {"type", "from", "to", "profile", "shape", "offsets", "tolerance", "slices"}
        extra = sorted(set(entry) - known)
        if extra:
            raise ValueError(f"unknown field {extra[0]!r} (a graded film takes "
                             f"{', '.join(sorted(known - {'type'}))})")
        offsets = entry.get("offsets", [0.0, 0.0])
        if not (isinstance(offsets, list) and len(offsets) == 2):
            raise ValueError("'offsets' must be [top, bottom]")
        return cls(context.resolve(str(entry["from"])),
                   context.resolve(str(entry["to"])) if "to" in entry else None,
                   str(entry.get("profile", "linear")), float(entry.get("shape", 1.0)),
                   (float(offsets[0]), float(offsets[1])), float(entry.get("tolerance", 1e-6)),
                   int(entry["slices"]) if "slices" in entry else None, name=name)

    @property
    def parameters(self) -> dict[str, float]:
        """The profile's shape and the offsets of its two ends."""
        return {"shape": self.shape, "offset_top": self.offsets[0],
                "offset_bottom": self.offsets[1]}

    def with_parameters(self, values: dict[str, float]) -> Material:
        top, bottom = self.offsets
        return dataclasses.replace(self, shape=values.get("shape", self.shape),
                                   offsets=(values.get("offset_top", top),
                                            values.get("offset_bottom", bottom)))

    def parameter_bounds(self, key: str) -> tuple[float | None, float | None]:
        # A power's exponent stays positive.
        return (1e-6, None) if key == "shape" and self.profile == "power" else (None, None)

    def weight(self, u: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """w(u) of the profile at fractional depths u (0 top, 1 bottom)."""
        x = np.asarray(u, dtype=float)
        a = self.shape
        if self.profile == "power":
            return np.asarray(x ** a, dtype=float)
        if self.profile == "exponential" and abs(a) > 1e-9:
            # expm1 keeps the small-rate form accurate (it tends to u as a -> 0).
            return np.asarray(np.expm1(-a * x) / np.expm1(-a), dtype=float)
        return x

    def _ends(self, wl: npt.NDArray[np.float64]) -> tuple[ComplexArray, ComplexArray]:
        top = self.start.index(wl) + self.offsets[0]
        bottom = (self.start if self.end is None else self.end).index(wl) + self.offsets[1]
        return top, bottom

    def index_at(self, wavelength_nm: npt.ArrayLike, u: float) -> ComplexArray:
        """The index at fractional depth u (0: top, 1: bottom)."""
        wl = np.asarray(wavelength_nm, dtype=float)
        top, bottom = self._ends(wl)
        return np.asarray(top + (bottom - top) * float(self.weight(u)), dtype=np.complex128)

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        """The depth-averaged index (a homogeneous film of the same optical
        thickness); the stack computes the profile itself, slice by slice."""
        wl = np.asarray(wavelength_nm, dtype=float)
        top, bottom = self._ends(wl)
        u = (np.arange(2000) + 0.5) / 2000
        return np.asarray(top + (bottom - top) * float(self.weight(u).mean()),
                          dtype=np.complex128)

    def slice_count(self, wavelength_nm: npt.ArrayLike, thickness_nm: float) -> int:
        """The number of slices that keeps the slicing error under the
        tolerance on these wavelengths (see the module's text)."""
        if self.slices is not None:
            return self.slices
        wl = np.asarray(wavelength_nm, dtype=float).ravel()
        wl = wl[np.isfinite(wl) & (wl > 0)]
        if not wl.size or thickness_nm <= 0:
            return 1
        top, bottom = self._ends(wl)
        x = 2 * np.pi * thickness_nm * float(np.max(np.abs(bottom - top) / wl))
        if x == 0:
            return 1
        # The integral of |w''|: the total change of the profile's slope, on a
        # grid of midpoints four times finer than the slices. A power under
        # shape 1 has an unbounded slope at u = 0, which the grid's first point
        # caps: the finer the slices, the more of it counts, so the count is
        # found again on the finer grid until it settles.
        n, grid = 1, 4001
        for _ in range(6):
            u = (np.arange(grid) + 0.5) / grid
            slope = np.diff(self.weight(u)) * grid
            c = 0.5 + 0.2 * float(np.sum(np.abs(np.diff(slope))))
            m = int(min(MAX_SLICES, max(1, math.ceil(math.sqrt(c * x / self.tolerance)))))
            if m <= n or 4 * m <= grid:
                return max(m, n)
            n, grid = m, 4 * m + 1
        return n

    def slice_materials(self, n: int) -> list[Material]:
        """The n homogeneous slices from top to bottom (midpoints)."""
        return [_Slice(self, (i + 0.5) / n, name=f"{self.name}[{i + 1}/{n}]") for i in range(n)]


@dataclass(frozen=True)
class _Slice(Material):
    """One slice of a graded film: its index at one fractional depth, with the
    dispersion of the two ends it interpolates."""

    graded: Graded
    u: float
    name: str = "slice"

    @property
    def range_nm(self) -> tuple[float, float] | None:
        return self.graded.range_nm

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        return self.graded.index_at(wavelength_nm, self.u)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        g = self.graded
        w = float(g.weight(self.u))
        a = g.start.dispersion(wavelength_nm)
        b = (g.start if g.end is None else g.end).dispersion(wavelength_nm)
        n = a[0] + g.offsets[0] + (b[0] + g.offsets[1] - a[0] - g.offsets[0]) * w
        return (np.asarray(n, dtype=np.complex128),
                np.asarray(a[1] + (b[1] - a[1]) * w, dtype=np.complex128),
                np.asarray(a[2] + (b[2] - a[2]) * w, dtype=np.complex128))
