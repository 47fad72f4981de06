"""Anisotropic materials: uniaxial and biaxial crystals and films, and the
conventions of the stacks that hold them (computed in
:mod:`filmstack_tools.stack.polarised`).

Stacks with anisotropic layers are solved by the 4x4 kernel (``_engine.
aniso_jones``). Conventions:

* Lab axes: z along the stack normal into the stack, x in the plane of
  incidence, y perpendicular to it. The sample azimuth turns the sample
  about the normal: it adds to every layer's in-plane orientation.
* A crystal's axes are turned from the lab's by R = Rz(alpha) Ry(beta)
  Rz(gamma) (active z-y-z Euler angles, ``euler_deg = (alpha, beta,
  gamma)``); its permittivity is R diag(nx^2, ny^2, nz^2) R^T. A uniaxial
  crystal's optic axis (its z) lies at ``tilt_deg`` from the normal, its
  projection on the surface at ``azimuth_deg`` from the plane of incidence.
* Indices n + i kappa, kappa > 0 absorbs; time dependence exp(-i omega t).
* Jones matrices in the s/p basis of the outer media with the p sign of
  the isotropic amplitudes (r_pp = -r_ss at normal incidence on an
  isotropic stack): key ``r_ab`` is outgoing polarisation a for incoming b.
* Stokes vectors (I, I_p - I_s, I_+45 - I_-45, I_R - I_L) with S_3 = 2
  Im(E_s conj(E_p)); for an isotropic sample the normalised Mueller matrix
  is [[1, -N, 0, 0], [-N, 1, 0, 0], [0, 0, C, S], [0, 0, -S, C]] with N =
  cos 2psi, C = sin 2psi cos Delta, S = sin 2psi sin Delta (psi, Delta of
  :func:`filmstack_tools.ellipsometry`).
* A negative angle of incidence lights the sample from the other side of
  its normal (the same as the positive angle with the sample turned by 180
  degrees).
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import ComplexArray
from ..errors import MaterialError
from .base import Constant, Material, TableContext


def _material(value: Material | complex | float, what: str) -> Material:
    if isinstance(value, Material):
        return value
    if isinstance(value, (int, float, complex, np.number)) and not isinstance(value, bool):
        z = complex(value)
        return Constant(z, name=f"n={z.real:g}" + (f"{z.imag:+g}i" if z.imag else ""))
    raise MaterialError(f"{what} must be a Material or a number, got {value!r}")


class Anisotropic(Material):
    """Base of the anisotropic materials: three principal indices and the
    orientation of the principal axes. Such a material has no single index;
    stacks that hold it are solved by the 4x4 kernel."""

    #: 1 uniaxial, 2 biaxial (the kernel's layer kinds).
    kind: int = 2
    components: tuple[Material, Material, Material]
    euler_deg: tuple[float, float, float]

    @property
    def range_nm(self) -> tuple[float, float] | None:
        lo, hi = -np.inf, np.inf
        for m in self.components:
            r = m.range_nm
            if r is not None:
                lo, hi = max(lo, r[0]), min(hi, r[1])
        return None if (lo, hi) == (-np.inf, np.inf) else (float(lo), float(hi))

    def principal(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        """The principal indices at these wavelengths, shape (..., 3)."""
        wl = np.asarray(wavelength_nm, dtype=float)
        return np.stack([np.asarray(m.index(wl), dtype=complex) for m in self.components], axis=-1)

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        raise MaterialError(
            f"{self.name} is anisotropic and has no single index: a stack holding it is computed "
            "by Stack.sweep, Stack.jones, Stack.mueller and Stack.generalised_ellipsometry")

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                               ComplexArray]:
        return self.index(wavelength_nm), self.index(wavelength_nm), self.index(wavelength_nm)

    # ---- fit parameters: the orientation, and each principal index's own with
    # its axis as suffix (A_o, B_e of Cauchy indices; n_x, k_x of a constant one)

    #: The suffixes of the principal indices' parameters, one per axis.
    axis_suffixes: tuple[str, ...] = ("x", "y", "z")

    def axes(self) -> tuple[Material, ...]:
        """The distinct principal indices, in the order of ``axis_suffixes``."""
        return self.components

    def orientation(self) -> dict[str, float]:
        """The orientation's parameters (degrees)."""
        raise NotImplementedError

    def rebuilt(self, axes: Sequence[Material], orientation: dict[str, float]) -> Anisotropic:
        """The same kind of crystal with these axes and orientation."""
        raise NotImplementedError

    @property
    def parameters(self) -> dict[str, float]:
        out = self.orientation()
        for suffix, part in zip(self.axis_suffixes, self.axes()):
            out.update({f"{key}_{suffix}": v for key, v in part.axis_parameters().items()})
        return out

    def with_parameters(self, values: dict[str, float]) -> Material:
        parts = list(self.axes())
        per: dict[int, dict[str, float]] = {}
        orient = self.orientation()
        for key, v in values.items():
            base, _, suffix = key.rpartition("_")
            if base and suffix in self.axis_suffixes:
                per.setdefault(self.axis_suffixes.index(suffix), {})[base] = v
            else:
                orient[key] = v
        for i, vals in per.items():
            parts[i] = parts[i].with_axis_parameters(vals)
        return self.rebuilt(parts, orient)

    def parameter_bounds(self, key: str) -> tuple[float | None, float | None]:
        base, _, suffix = key.rpartition("_")
        if base and suffix in self.axis_suffixes:
            part = self.axes()[self.axis_suffixes.index(suffix)]
            return (0.0, None) if base == "n" else part.parameter_bounds(base)
        return (None, None)

    @staticmethod
    def _axis_from_table(name: str, entry: dict[str, Any], key: str,
                         context: TableContext) -> Material:
        value = entry[key]
        if isinstance(value, str):
            return context.resolve(value)
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return Constant(complex(value), name=f"{name}.{key}")
        raise ValueError(f"{key!r} must be a material name or a number, got {value!r}")

    @classmethod
    def _check_fields(cls, entry: dict[str, Any], known: set[str]) -> None:
        extra = sorted(set(entry) - known)
        if extra:
            raise ValueError(f"unknown field {extra[0]!r} (a {cls.file_type} material takes "
                             f"{', '.join(sorted(known - {'type'}))})")


class Uniaxial(Anisotropic):
    """A uniaxial material: ordinary and extraordinary indices, the optic
    axis at ``tilt_deg`` from the normal and its projection on the surface
    at ``azimuth_deg`` from the plane of incidence.

    Parameters
    ----------
    ordinary, extraordinary : Material or complex
        The indices for light polarised perpendicular and parallel to the
        optic axis (any material model; a number is a constant index).
    tilt_deg, azimuth_deg : float, default 0
        Orientation of the optic axis, degrees.
    name : str, optional
        A label (default from the components).

    Examples
    --------
    A quarter-wave plate of quartz-like birefringence, optic axis in the
    surface at 45 degrees:

    >>> from filmstack_tools import Layer, Stack, Uniaxial, lookup
    >>> plate = Uniaxial(1.5443, 1.5534, tilt_deg=90.0, azimuth_deg=45.0)
    >>> stack = Stack(lookup("air"), [Layer(plate, 13_900.0)], lookup("BK7"))
    >>> j = stack.jones([550.0], [0.0])
    >>> bool(abs(j["t_sp"][0, 0]) > 0.3)  # s turns into p
    True
    """

    kind = 1

    def __init__(self, ordinary: Material | complex, extraordinary: Material | complex,
                 tilt_deg: float = 0.0, azimuth_deg: float = 0.0, name: str | None = None) -> None:
        self.ordinary = _material(ordinary, "ordinary")
        self.extraordinary = _material(extraordinary, "extraordinary")
        self.tilt_deg = float(tilt_deg)
        self.azimuth_deg = float(azimuth_deg)
        if not (np.isfinite(self.tilt_deg) and np.isfinite(self.azimuth_deg)):
            raise MaterialError(f"tilt_deg and azimuth_deg must be finite, got {tilt_deg!r}, "
                                f"{azimuth_deg!r}")
        self.components = (self.ordinary, self.ordinary, self.extraordinary)
        self.euler_deg = (self.azimuth_deg, self.tilt_deg, 0.0)
        self.name = name or f"uniaxial({self.ordinary.name}, {self.extraordinary.name})"

    def __repr__(self) -> str:
        return (f"Uniaxial({self.ordinary!r}, {self.extraordinary!r}, tilt_deg={self.tilt_deg:g}, "
                f"azimuth_deg={self.azimuth_deg:g}, name={self.name!r})")

    file_type = "uniaxial"
    axis_suffixes = ("o", "e")

    def axes(self) -> tuple[Material, ...]:
        return (self.ordinary, self.extraordinary)

    def orientation(self) -> dict[str, float]:
        return {"tilt": self.tilt_deg, "azimuth": self.azimuth_deg}

    def rebuilt(self, axes: Sequence[Material], orientation: dict[str, float]) -> Anisotropic:
        return Uniaxial(axes[0], axes[1], orientation["tilt"], orientation["azimuth"],
                        name=self.name)

    def constituents(self) -> tuple[Material, ...]:
        return (self.ordinary, self.extraordinary)

    def to_table(self, names: Callable[[Material], str]) -> dict[str, Any]:
        return {"type": "uniaxial", "ordinary": names(self.ordinary),
                "extraordinary": names(self.extraordinary), "tilt": self.tilt_deg,
                "azimuth": self.azimuth_deg}

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        cls._check_fields(entry, {"type", "ordinary", "extraordinary", "tilt", "azimuth"})
        return cls(cls._axis_from_table(name, entry, "ordinary", context),
                   cls._axis_from_table(name, entry, "extraordinary", context),
                   float(entry.get("tilt", 0.0)), float(entry.get("azimuth", 0.0)), name=name)


class Biaxial(Anisotropic):
    """A biaxial material: three principal indices and the z-y-z Euler
    angles (alpha, beta, gamma) that turn its axes from the lab's (R =
    Rz(alpha) Ry(beta) Rz(gamma)).

    Parameters
    ----------
    nx, ny, nz : Material or complex
        The principal indices (any material model; a number is a constant
        index).
    euler_deg : (float, float, float), default (0, 0, 0)
        Degrees.
    name : str, optional
        A label.

    Examples
    --------
    >>> from filmstack_tools import Biaxial, Layer, Stack, lookup
    >>> film = Biaxial(1.52, 1.56, 1.60, euler_deg=(30.0, 20.0, 0.0))
    >>> stack = Stack(lookup("air"), [Layer(film, 500.0)], lookup("BK7"))
    >>> res = stack.sweep([500.0, 600.0], [0.0, 45.0])
    >>> bool(abs(res["R_s"] + res["T_s"] - 1).max() < 1e-12)
    True
    """

    kind = 2

    def __init__(self, nx: Material | complex, ny: Material | complex, nz: Material | complex,
                 euler_deg: Sequence[float] = (0.0, 0.0, 0.0), name: str | None = None) -> None:
        self.components = (_material(nx, "nx"), _material(ny, "ny"), _material(nz, "nz"))
        e = tuple(float(x) for x in euler_deg)
        if len(e) != 3 or not all(np.isfinite(e)):
            raise MaterialError(f"euler_deg must be three finite angles, got {euler_deg!r}")
        self.euler_deg = (e[0], e[1], e[2])
        self.name = name or "biaxial(" + ", ".join(m.name for m in self.components) + ")"

    def __repr__(self) -> str:
        nx, ny, nz = self.components
        return f"Biaxial({nx!r}, {ny!r}, {nz!r}, euler_deg={self.euler_deg}, name={self.name!r})"

    file_type = "biaxial"

    def orientation(self) -> dict[str, float]:
        return dict(zip(("alpha", "beta", "gamma"), self.euler_deg))

    def rebuilt(self, axes: Sequence[Material], orientation: dict[str, float]) -> Anisotropic:
        return Biaxial(axes[0], axes[1], axes[2],
                       (orientation["alpha"], orientation["beta"], orientation["gamma"]),
                       name=self.name)

    def constituents(self) -> tuple[Material, ...]:
        return self.components

    def to_table(self, names: Callable[[Material], str]) -> dict[str, Any]:
        nx, ny, nz = self.components
        return {"type": "biaxial", "nx": names(nx), "ny": names(ny), "nz": names(nz),
                "euler": list(self.euler_deg)}

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        cls._check_fields(entry, {"type", "nx", "ny", "nz", "euler"})
        euler = entry.get("euler", [0.0, 0.0, 0.0])
        if not (isinstance(euler, list) and len(euler) == 3):
            raise ValueError("'euler' must be [alpha, beta, gamma] in degrees")
        nx, ny, nz = (cls._axis_from_table(name, entry, key, context) for key in ("nx", "ny", "nz"))
        return cls(nx, ny, nz, tuple(float(x) for x in euler), name=name)


