"""Stack descriptions: materials, thicknesses and coherence, from code or TOML."""

from __future__ import annotations

import dataclasses
import pathlib
import re
import tomllib
from functools import partial
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._native import filmstack_module
from .materials import (
    Cauchy,
    Constant,
    Material,
    MaterialError,
    Sellmeier,
    Tabulated,
    lookup,
)
from .graded import Graded
from .units import UnitError, to_nm

FloatArray = npt.NDArray[np.float64]
KEYS = ("R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p")


if TYPE_CHECKING:
    from .anisotropic import PolarisedResult

class StackError(ValueError):
    """A stack description that cannot be used; the message names the place.

    Examples
    --------
    >>> from filmstack_tools import StackError, parse_stack
    >>> try:
    ...     parse_stack("[stack]\\nambient = 'air'\\n")
    ... except StackError as e:
    ...     print("refused")
    refused
    """


class IncoherentModelWarning(UserWarning):
    """A layer flagged incoherent that the incoherent model does not describe:
    too thin, evanescent, or absorbing within a fraction of a wavelength. The
    model can then give R + T above 1; such a layer should be flagged coherent.

    Examples
    --------
    >>> import warnings
    >>> from filmstack_tools import IncoherentModelWarning
    >>> issubclass(IncoherentModelWarning, UserWarning)
    True
    """


def _optional(module: str, what: str) -> Any:
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(f"{what} needs {module}: pip install {module} "
                          f"(Debian: python3-{module})") from None


@dataclass(frozen=True)
class Layer:
    """A film between the ambient and the substrate.

    Parameters
    ----------
    material : Material
        Its index model.
    thickness_nm : float
        Thickness, nm, finite and >= 0.
    coherent : bool, default True
        False: the layer adds its multiple reflections in power (for layers
        many wavelengths thick, such as a glass slab).

    Raises
    ------
    StackError
        For a negative or non-finite thickness.

    Examples
    --------
    >>> from filmstack_tools import Layer, lookup
    >>> Layer(lookup("MgF2"), 99.6).thickness_nm
    99.6
    """

    material: Material
    thickness_nm: float
    coherent: bool = True

    def __post_init__(self) -> None:
        if not (self.thickness_nm >= 0 and np.isfinite(self.thickness_nm)):
            raise StackError(f"layer thickness must be finite and >= 0, got {self.thickness_nm}")


@dataclass
class SweepResult:
    """R, T and absorptance A = 1 - R - T on the grid [wavelength, angle].

    Examples
    --------
    >>> from filmstack_tools import default_stack
    >>> res = default_stack().sweep([500.0, 600.0], [0.0])
    >>> res["R_avg"].shape, bool((res["A_avg"] >= 0).all())
    ((2, 1), True)
    """

    wavelength_nm: FloatArray
    angle_deg: FloatArray
    arrays: dict[str, FloatArray]

    def __getitem__(self, key: str) -> FloatArray:
        return self.arrays[key]

    def _third_axis(self) -> tuple[str, Any, dict[str, str]] | None:
        """Name, coordinates and attributes of a third axis, if any."""
        return None

    def to_xarray(self) -> Any:
        """An xarray Dataset with wavelength (nm) and angle (deg) coordinates
        (and layer or z where the arrays have a third axis)."""
        xr = _optional("xarray", "to_xarray")
        coords: dict[str, Any] = {
            "wavelength": ("wavelength", self.wavelength_nm, {"units": "nm",
                                                              "long_name": "vacuum wavelength"}),
            "angle": ("angle", self.angle_deg, {"units": "deg",
                                                "long_name": "angle of incidence"}),
        }
        third = self._third_axis()
        if third is not None:
            coords[third[0]] = (third[0], third[1], third[2])
        data = {}
        for key, arr in self.arrays.items():
            dims = ("wavelength", "angle") if arr.ndim == 2 else ("wavelength", "angle", third[0] if third else "axis2")
            data[key] = (dims, arr)
        return xr.Dataset(data, coords=coords)

    def to_dataframe(self) -> Any:
        """A pandas DataFrame in long form: one row per grid point (and per
        layer or depth where the arrays have a third axis)."""
        pd = _optional("pandas", "to_dataframe")
        W, A = len(self.wavelength_nm), len(self.angle_deg)
        third = self._third_axis()
        extra = 1 if third is None else len(third[1])
        cols: dict[str, Any] = {
            "wavelength_nm": np.repeat(self.wavelength_nm, A * extra),
            "angle_deg": np.tile(np.repeat(self.angle_deg, extra), W),
        }
        if third is not None:
            cols[third[0]] = np.tile(np.asarray(third[1]), W * A)
        for key, arr in self.arrays.items():
            full = arr if arr.ndim == 3 or third is None else np.repeat(arr[..., None], extra, axis=2)
            cols[key] = np.asarray(full).reshape(-1)
        return pd.DataFrame(cols)

    def _repr_html_(self) -> str:
        rows = "".join(
            f"<tr><td>{k}</td><td>{v.dtype}</td><td>{v.shape}</td>"
            f"<td>{np.nanmin(v.real) if v.size else float('nan'):.4g}</td>"
            f"<td>{np.nanmax(v.real) if v.size else float('nan'):.4g}</td></tr>"
            for k, v in self.arrays.items()
        )
        wl, ang = self.wavelength_nm, self.angle_deg
        head = (f"<b>{type(self).__name__}</b>: {len(wl)} wavelengths"
                + (f" ({wl.min():g}-{wl.max():g} nm)" if wl.size else "")
                + f" x {len(ang)} angles" + (f" ({ang.min():g}-{ang.max():g} deg)" if ang.size else ""))
        return (f"<div>{head}<table><tr><th>key</th><th>dtype</th><th>shape</th>"
                f"<th>min (real)</th><th>max (real)</th></tr>{rows}</table></div>")

    @classmethod
    def from_module(
        cls, wavelength_nm: FloatArray, angle_deg: FloatArray, res: dict[str, Any]
    ) -> SweepResult:
        arrays: dict[str, FloatArray] = {k: res[k] for k in KEYS}
        for pol in ("avg", "s", "p"):
            arrays[f"A_{pol}"] = 1.0 - arrays[f"R_{pol}"] - arrays[f"T_{pol}"]
        return cls(wavelength_nm, angle_deg, arrays)


@dataclass
class AbsorptionResult(SweepResult):
    """Absorption in every layer: ``A_s``, ``A_p``, ``A_avg`` of shape
    (wavelength, angle, layer), with the six R/T arrays (wavelength, angle).
    ``layer_names`` names the columns: ambient, films, substrate.

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, lookup
    >>> film = Stack(lookup("air"), [Layer(lookup("Si"), 50.0)], lookup("BK7"))
    >>> res = film.absorption([500.0], [0.0])
    >>> res.layer_names, res["A_avg"].shape
    (['air', 'Si', 'BK7'], (1, 1, 3))
    """

    layer_names: list[str] = field(default_factory=list)

    def _third_axis(self) -> tuple[str, Any, dict[str, str]] | None:
        return "layer", list(self.layer_names), {"long_name": "layer, entry medium first"}


@dataclass
class FieldResult(SweepResult):
    """Field profiles on the grid (wavelength, angle, depth): ``E2_s``,
    ``E2_p`` (``|E|^2`` relative to the incident wave) and ``absorbed_s``,
    ``absorbed_p`` (absorbed power per nm relative to the incident power).
    ``interfaces_nm`` are the depths of the interfaces and ``layer_names``
    the layers between them.

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, lookup
    >>> film = Stack(lookup("air"), [Layer(lookup("SiO2"), 100.0)], lookup("BK7"))
    >>> res = film.field([500.0], [0.0], [0.0, 50.0, 100.0])
    >>> res["E2_s"].shape, res.interfaces_nm.tolist()
    ((1, 1, 3), [0.0, 100.0])
    """

    z_nm: FloatArray = field(default_factory=lambda: np.empty(0))
    interfaces_nm: FloatArray = field(default_factory=lambda: np.empty(0))
    layer_names: list[str] = field(default_factory=list)

    def _third_axis(self) -> tuple[str, Any, dict[str, str]] | None:
        return "z", self.z_nm, {"units": "nm", "long_name": "depth from the first interface"}


@dataclass
class Stack:
    """A planar stack: ambient | layers ... | substrate.

    Light comes from the ambient; the ambient and the substrate are
    semi-infinite. Its methods compute on a grid of vacuum wavelengths (nm)
    and angles of incidence in the ambient (degrees): ``sweep`` (R and T),
    ``amplitudes``, ``ellipsometry``, ``absorption``, ``field``, ``phase``
    and ``colour``.

    Parameters
    ----------
    ambient, substrate : Material
        The outer media.
    layers : list of Layer
        The films, from the ambient's side.
    name : str, default "stack"
        A label for plots and files.

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, lookup
    >>> ar = Stack(lookup("air"), [Layer(lookup("MgF2"), 99.6)], lookup("BK7"))
    >>> res = ar.sweep([500.0, 600.0], [0.0, 45.0])
    >>> res["R_avg"].shape
    (2, 2)
    """

    ambient: Material
    layers: list[Layer]
    substrate: Material
    name: str = "stack"
    source: str | None = field(default=None, repr=False)

    @property
    def mixed(self) -> bool:
        return any(not layer.coherent for layer in self.layers)

    @property
    def anisotropic(self) -> bool:
        """Whether a layer or an outer medium is anisotropic (computed by the
        4x4 kernel; see :class:`filmstack_tools.Uniaxial`)."""
        from .anisotropic import Anisotropic

        return any(isinstance(m, Anisotropic) for m in
                   (self.ambient, self.substrate, *(layer.material for layer in self.layers)))

    @property
    def graded(self) -> bool:
        """Whether a film is graded (computed as slices; see
        :class:`filmstack_tools.graded.Graded`)."""
        return any(isinstance(layer.material, Graded) for layer in self.layers)

    def slice_counts(self, wavelength_nm: npt.ArrayLike) -> list[int]:
        """The number of slices of each film at these wavelengths (1 for a
        homogeneous one). A graded film flagged incoherent is refused."""
        wl = np.asarray(wavelength_nm, dtype=float).ravel()
        counts = []
        for k, layer in enumerate(self.layers, start=1):
            mat = layer.material
            if isinstance(mat, Graded):
                if not layer.coherent:
                    raise StackError(f"{self.name}: layer {k} ({mat.name}) is graded and "
                                     "flagged incoherent: a graded film is coherent")
                counts.append(mat.slice_count(wl, layer.thickness_nm))
            else:
                counts.append(1)
        return counts

    @staticmethod
    def columns(counts: Sequence[int]) -> list[list[int]]:
        """For each film (1-based, index 0 the entry medium) the columns of
        the engine's index matrix that hold it, given the slice counts."""
        out, first = [[0]], 1
        for k in counts:
            out.append(list(range(first, first + k)))
            first += k
        return out

    def slicing(self, wavelength_nm: npt.ArrayLike, counts: Sequence[int] | None = None
                ) -> tuple[Stack, list[list[int]], list[int]]:
        """The stack as the engine computes it, with every graded film cut
        into homogeneous slices; the columns of each film (see
        :meth:`columns`); and the slice counts (:meth:`slice_counts`, or
        ``counts`` held instead of chosen from the wavelengths)."""
        used = list(counts) if counts is not None else self.slice_counts(wavelength_nm)
        layers: list[Layer] = []
        for layer, n in zip(self.layers, used):
            mat = layer.material
            if isinstance(mat, Graded):
                layers += [Layer(m, layer.thickness_nm / n) for m in mat.slice_materials(n)]
            else:
                layers.append(layer)
        return dataclasses.replace(self, layers=layers), self.columns(used), used

    def sliced(self, wavelength_nm: npt.ArrayLike) -> Stack:
        """The stack with every graded film cut into the homogeneous slices the
        engine computes at these wavelengths (itself when nothing is graded)."""
        return self.slicing(wavelength_nm)[0] if self.graded else self

    def _repr_html_(self) -> str:
        rows = [f"<tr><td>ambient</td><td>{self.ambient.name}</td><td>&infin;</td><td></td></tr>"]
        for k, layer in enumerate(self.layers, start=1):
            rows.append(f"<tr><td>{k}</td><td>{layer.material.name}</td>"
                        f"<td>{layer.thickness_nm:g} nm</td>"
                        f"<td>{'coherent' if layer.coherent else 'incoherent'}</td></tr>")
        rows.append(f"<tr><td>substrate</td><td>{self.substrate.name}</td><td>&infin;</td><td></td></tr>")
        return (f"<div><b>Stack</b> {self.name}<table><tr><th>layer</th><th>material</th>"
                f"<th>thickness</th><th></th></tr>{''.join(rows)}</table></div>")

    def check_incoherent(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike, *,
                         index_matrix: npt.NDArray[np.complex128] | None = None) -> list[str]:
        """Warns (IncoherentModelWarning) for every layer flagged incoherent that
        the incoherent model does not describe at these wavelengths and angles,
        and returns the messages: a layer thinner than three wavelengths, one in
        which the wave is evanescent, or one whose intensity falls by 1/e within
        less than a wavelength (a metal, say). Thick transparent layers pass.
        ``index_matrix``: the stack's matrix at these wavelengths, if at hand."""
        import warnings

        wl = np.asarray(wavelength_nm, dtype=float).ravel()
        ang = np.deg2rad(np.asarray(angle_deg, dtype=float).ravel())
        if not wl.size or not ang.size or not self.mixed:
            return []
        if self.graded:
            return self.sliced(wl).check_incoherent(wavelength_nm, angle_deg)
        # Principal indices (W, L, 3): an anisotropic layer is checked along
        # each of its axes, an isotropic one has three equal columns.
        if index_matrix is None and self.anisotropic:
            from .anisotropic import layer_inputs

            principal = layer_inputs(self, wl)[0]
        else:
            n = self.matrices(wl)[0] if index_matrix is None else index_matrix
            principal = n[:, :, None]
        beta = principal[:, :1, 0] * np.sin(ang)[None, :]
        messages = []
        for k, layer in enumerate(self.layers, start=1):
            if layer.coherent:
                continue
            d = layer.thickness_nm
            reason = None
            if d < 3 * wl.max():
                reason = f"it is only {d:g} nm thick, under three wavelengths ({3 * wl.max():g} nm)"
            for axis in range(principal.shape[2]):
                if reason:
                    break
                q = np.sqrt(principal[:, k : k + 1, axis] ** 2 - beta**2)
                q = np.where(q.imag < 0, -q, q)
                if (q.real <= 1e-9).any():
                    reason = "the wave is evanescent in it at some of these angles"
                else:
                    depth = (wl[:, None] / (4 * np.pi * np.maximum(q.imag, 1e-300))).min()
                    if depth < wl.min():
                        reason = (f"the intensity in it falls by 1/e within {depth:.3g} nm, less "
                                  "than a wavelength")
            if reason:
                msg = (f"{self.name}: layer {k} ({layer.material.name}, {d:g} nm) is flagged "
                       f"incoherent, but {reason}; the incoherent model can then give R + T above "
                       "1: flag it coherent")
                warnings.warn(IncoherentModelWarning(msg), stacklevel=3)
                messages.append(msg)
        return messages

    def matrices(
        self, wavelength_nm: npt.ArrayLike, counts: Sequence[int] | None = None
    ) -> tuple[npt.NDArray[np.complex128], list[float], list[str]]:
        """(n, d, c) for the module: index matrix, thicknesses in nm, flags.
        Graded films are there as their slices (see :meth:`slicing`; with
        ``counts`` held at those counts)."""
        wl = np.asarray(wavelength_nm, dtype=float)
        if self.anisotropic:
            raise StackError(f"{self.name}: it holds anisotropic layers, which have no index "
                             "matrix: use sweep, jones, mueller or generalised_ellipsometry")
        if self.graded:
            return self._graded_matrices(wl, self.slice_counts(wl) if counts is None else counts)
        mats = [self.ambient, *(layer.material for layer in self.layers), self.substrate]
        cols = [m.index(wl) for m in mats]
        n = np.ascontiguousarray(np.stack(cols, axis=1)) if wl.size else np.empty((0, len(mats)), complex)
        d = [0.0, *(layer.thickness_nm for layer in self.layers), 0.0]
        c = ["i", *("c" if layer.coherent else "i" for layer in self.layers), "i"]
        return n, d, c

    def _graded_matrices(self, wl: FloatArray, counts: Sequence[int]
                         ) -> tuple[npt.NDArray[np.complex128], list[float], list[str]]:
        """matrices() with every graded film's slices evaluated at once: the
        columns the slices' own index() calls would give, in one product."""
        cols = [self.ambient.index(wl)[..., None]]
        d, c = [0.0], ["i"]
        for layer, k in zip(self.layers, counts):
            mat = layer.material
            if isinstance(mat, Graded):
                top, bottom = mat._ends(wl)
                w = mat.weight((np.arange(k) + 0.5) / k)
                cols.append(top[..., None] + (bottom - top)[..., None] * w)
                d += [layer.thickness_nm / k] * k
                c += ["c"] * k
            else:
                cols.append(mat.index(wl)[..., None])
                d.append(layer.thickness_nm)
                c.append("c" if layer.coherent else "i")
        d.append(0.0)
        c.append("i")
        cols.append(self.substrate.index(wl)[..., None])
        n = np.ascontiguousarray(np.concatenate(cols, axis=-1), dtype=np.complex128)
        return n, d, c

    def sweep(
        self,
        wavelength_nm: npt.ArrayLike,
        angle_deg: npt.ArrayLike,
        chunk: int | None = None,
        progress: Callable[[int, int], None] | None = None,
    ) -> SweepResult:
        """R, T and A over the grid. Mixed stacks use the incoherent method,
        others the coherent one. With `chunk`, the wavelengths are computed
        `chunk` at a time (the result is identical to one call)."""
        wl = np.asarray(wavelength_nm, dtype=float).ravel()
        ang = np.asarray(angle_deg, dtype=float).ravel()
        self.check_incoherent(wl, ang)
        if self.anisotropic:
            return self._sweep_anisotropic(wl, ang, chunk, progress)
        core = filmstack_module().core()
        size = len(wl) if not chunk else max(1, int(chunk))
        parts: list[dict[str, Any]] = []
        done = 0
        for lo in range(0, max(len(wl), 1), max(size, 1)):
            part = wl[lo : lo + size]
            n, d, c = self.matrices(part)
            if self.mixed:
                parts.append(core.calc_incoherent(n, d, c, ang.tolist(), part.tolist()))
            else:
                parts.append(core.calc_coherent(n, d, ang.tolist(), part.tolist()))
            done += len(part)
            if progress is not None:
                progress(done, len(wl))
        merged = {k: np.concatenate([p[k] for p in parts], axis=0) for k in KEYS}
        return SweepResult.from_module(wl, ang, merged)

    def _sweep_anisotropic(self, wl: FloatArray, ang: FloatArray, chunk: int | None,
                           progress: Callable[[int, int], None] | None) -> SweepResult:
        """sweep() of a stack with anisotropic layers: R and T (each
        polarisation's total, both outgoing polarisations) by the 4x4 kernels
        at azimuth 0 (incoherent layers add in power)."""
        from .anisotropic import sweep

        size = len(wl) if not chunk else max(1, int(chunk))
        parts: list[dict[str, Any]] = []
        for lo in range(0, max(len(wl), 1), max(size, 1)):
            part = wl[lo : lo + size]
            parts.append(sweep(self, part, ang).arrays)
            if progress is not None:
                progress(lo + len(part), len(wl))
        merged = {k: np.concatenate([p[k] for p in parts], axis=0) for k in KEYS}
        return SweepResult.from_module(wl, ang, merged)

    def jones(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
              azimuth_deg: npt.ArrayLike = 0.0) -> PolarisedResult:
        """Jones matrices of reflection and transmission on the grid (any
        coherent stack; anisotropic layers by the 4x4 kernel).

        Parameters
        ----------
        wavelength_nm, angle_deg : array_like
            Vacuum wavelengths (nm) and angles of incidence in the ambient
            (degrees, |angle| <= 90; a negative angle lights the sample from
            the other side of its normal).
        azimuth_deg : float or array_like, default 0
            Sample azimuth(s), degrees: the sample turned about its normal.
            A sequence adds a third axis to every array.

        Returns
        -------
        PolarisedResult
            Complex ``r_ss``, ``r_sp``, ``r_ps``, ``r_pp``, ``t_ss``, ``t_sp``,
            ``t_ps``, ``t_pp`` (first letter outgoing, second incoming
            polarisation; s/p amplitudes of the isotropic conventions) and
            ``R_s``, ``R_p``, ``T_s``, ``T_p`` (power for s or p incidence,
            both outgoing polarisations), ``R_avg``, ``T_avg``; shape (W, A)
            or (W, A, Z). An anisotropic substrate has no s/p basis: its
            ``t_*`` are NaN (T is still the transmitted power).

        Examples
        --------
        >>> from filmstack_tools import Layer, Stack, lookup
        >>> ar = Stack(lookup("air"), [Layer(lookup("MgF2"), 99.6)], lookup("BK7"))
        >>> j = ar.jones([550.0], [30.0])
        >>> float(abs(j["r_sp"][0, 0])), bool(abs(j["r_ss"][0, 0] - ar.amplitudes([550.0], [30.0])["r_s"][0, 0]) < 1e-13)
        (0.0, True)
        """
        from .anisotropic import jones

        return jones(self, wavelength_nm, angle_deg, azimuth_deg)

    def mueller(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
                azimuth_deg: npt.ArrayLike = 0.0) -> PolarisedResult:
        """Mueller matrices of reflection and transmission on the grid.

        Parameters
        ----------
        wavelength_nm, angle_deg, azimuth_deg
            As for :meth:`jones`.

        Returns
        -------
        PolarisedResult
            ``M_R`` and ``M_T``, float arrays (W, A, 4, 4) (or (W, A, Z, 4,
            4)), normalised so that ``M[..., 0, 0]`` is the unpolarised R or
            T; Stokes vectors (I, I_p - I_s, I_+45 - I_-45, I_R - I_L) (see
            :mod:`filmstack_tools.anisotropic`). Layers flagged incoherent
            (a thick glass substrate under an anisotropic coating, a 1 mm
            birefringent plate) add their multiple reflections in power:
            each reflected beam keeps its polarisation (through a
            birefringent layer, the retardance of its passes), their
            interference is averaged out.

        Examples
        --------
        >>> from filmstack_tools import Layer, Stack, Uniaxial, lookup
        >>> film = Uniaxial(1.55, 1.56, tilt_deg=90.0, azimuth_deg=45.0)
        >>> m = Stack(lookup("air"), [Layer(film, 2000.0)], lookup("BK7")).mueller([600.0], [0.0])
        >>> m["M_T"].shape
        (1, 1, 4, 4)
        """
        from .anisotropic import mueller

        self.check_incoherent(wavelength_nm, angle_deg)
        return mueller(self, wavelength_nm, angle_deg, azimuth_deg)

    def generalised_ellipsometry(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
                                 azimuth_deg: npt.ArrayLike = 0.0) -> PolarisedResult:
        """Generalised ellipsometry on the grid: ``psi_pp``, ``delta_pp``
        (from r_pp / r_ss), ``psi_ps``, ``delta_ps`` (r_ps / r_pp) and
        ``psi_sp``, ``delta_sp`` (r_sp / r_ss), degrees, each ratio tan(psi)
        exp(i Delta) with Delta in (-180, 180] as :meth:`ellipsometry`.

        Examples
        --------
        >>> from filmstack_tools import Layer, Stack, lookup
        >>> film = Stack(lookup("air"), [Layer(lookup("SiO2"), 100.0)], lookup("Si"))
        >>> ge = film.generalised_ellipsometry([633.0], [70.0])
        >>> e = film.ellipsometry([633.0], [70.0])
        >>> bool(abs(ge["psi_pp"] - e["psi"]).max() < 1e-9), float(ge["psi_ps"][0, 0])
        (True, 0.0)
        """
        from .anisotropic import generalised_ellipsometry

        return generalised_ellipsometry(self, wavelength_nm, angle_deg, azimuth_deg)

    def colour(self, angle_deg: npt.ArrayLike = 0.0, quantity: str = "R", pol: str = "avg",
               illuminant: Any = "D65", observer: str = "2") -> dict[str, Any]:
        """Colour of the reflected (quantity 'R') or transmitted ('T') light at
        each angle, from a 1 nm sweep over 360-780 nm: ``angle_deg`` and, per
        angle, ``XYZ``, ``xy``, ``Lab``, ``sRGB`` (arrays with one row per
        angle) and ``hex`` (a list); see ``colour_of``."""
        from .colour import GRID, colour_of

        if quantity not in ("R", "T") or pol not in ("s", "p", "avg"):
            raise ValueError(f"quantity must be 'R' or 'T' and pol 's', 'p' or 'avg', got {quantity!r}, {pol!r}")
        ang = np.atleast_1d(np.asarray(angle_deg, dtype=float)).ravel()
        wl = np.arange(GRID[0], GRID[-1] + 0.5, 1.0)
        res = self.sweep(wl, ang)
        spectra = res[f"{quantity}_{pol}"]
        per = [colour_of(wl, spectra[:, j], illuminant, observer) for j in range(len(ang))]
        out: dict[str, Any] = {"angle_deg": ang}
        for key in ("XYZ", "xy", "Lab", "sRGB"):
            out[key] = np.array([c[key] for c in per])
        out["hex"] = [c["hex"] for c in per]
        return out

    color = colour

    # ---- inside the stack ----------------------------------------------------------------

    def layer_names(self) -> list[str]:
        """Names of every layer, ambient first and substrate last."""
        return [self.ambient.name, *(layer.material.name for layer in self.layers),
                self.substrate.name]

    def _coherent(self, what: str) -> None:
        for k, layer in enumerate(self.layers, start=1):
            if not layer.coherent:
                raise StackError(
                    f"{self.name}: {what} needs a coherent stack, but layer {k} "
                    f"({layer.material.name}, {layer.thickness_nm:g} nm) is incoherent"
                )

    def _grid(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike) -> tuple[
            FloatArray, FloatArray, npt.NDArray[np.complex128], list[float], list[str]]:
        wl = np.asarray(wavelength_nm, dtype=float).ravel()
        ang = np.asarray(angle_deg, dtype=float).ravel()
        n, d, c = self.matrices(wl)
        return wl, ang, n, d, c

    def amplitudes(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike) -> SweepResult:
        """Complex r_s, r_p, t_s, t_p on the grid (coherent stacks)."""
        from . import inside

        self._coherent("amplitudes")
        wl, ang, n, d, _ = self._grid(wavelength_nm, angle_deg)
        return SweepResult(wl, ang, inside.amplitudes(n, d, ang, wl))

    def ellipsometry(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike) -> SweepResult:
        """psi, delta (degrees), rho and the pseudo-dielectric function eps on
        the grid (coherent stacks)."""
        from . import inside

        self._coherent("ellipsometry")
        wl, ang, n, d, _ = self._grid(wavelength_nm, angle_deg)
        return SweepResult(wl, ang, inside.ellipsometry(n, d, ang, wl))

    def phase(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike = 0.0) -> SweepResult:
        """Phase (rad), group delay (fs) and group-delay dispersion (fs^2) of
        r_s, r_p, t_s, t_p on the grid, with every material's dispersion
        (coherent stacks; see :func:`filmstack_tools.phase_response`): keys
        ``phase_r_s``, ``gd_r_s``, ``gdd_r_s``, ... of shape (W, A)."""
        from .phase import phase_response

        wl = np.asarray(wavelength_nm, dtype=float).ravel()
        ang = np.atleast_1d(np.asarray(angle_deg, dtype=float)).ravel()
        return SweepResult(wl, ang, phase_response(self, wl, ang))

    def absorption(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike) -> AbsorptionResult:
        """Share of the incident power absorbed in each layer, with R and T."""
        from . import inside

        wl, ang, n, d, c = self._grid(wavelength_nm, angle_deg)
        self.check_incoherent(wl, ang, index_matrix=None if self.graded else n)
        res = inside.absorption(n, d, c if self.mixed else None, ang, wl)
        if self.graded:  # a graded film's absorption: the sum over its slices
            cols = [*self.columns(self.slice_counts(wl)), [n.shape[1] - 1]]
            for key in ("A_s", "A_p", "A_avg"):
                res[key] = np.stack([res[key][..., c].sum(axis=-1) for c in cols], axis=-1)
        return AbsorptionResult(wl, ang, res, layer_names=self.layer_names())

    def field(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
              z_nm: npt.ArrayLike) -> FieldResult:
        """The field intensity ``|E|^2`` and the local absorption at depths z_nm (nm from the first
        interface) on the grid (coherent stacks)."""
        from . import inside

        self._coherent("field profiles")
        wl, ang, n, d, _ = self._grid(wavelength_nm, angle_deg)
        z = np.asarray(z_nm, dtype=float).ravel()
        res = inside.field(n, d, ang, wl, z)
        interfaces = np.concatenate([[0.0], np.cumsum([layer.thickness_nm for layer in self.layers])])
        return FieldResult(wl, ang, res, z_nm=z, interfaces_nm=interfaces,
                           layer_names=self.layer_names())


# ---- TOML ---------------------------------------------------------------------------------


class _Places:
    """Line numbers of tables and keys in a TOML text, for error messages."""

    _header = re.compile(r"^\s*\[\[?\s*([^\]]+?)\s*\]\]?\s*(#.*)?$")
    _key = re.compile(r"^\s*([A-Za-z0-9_\-\"']+)\s*=")

    def __init__(self, text: str) -> None:
        self.tables: list[tuple[str, int, dict[str, int]]] = []
        current: dict[str, int] = {}
        self.tables.append(("", 1, current))
        for lineno, line in enumerate(text.splitlines(), start=1):
            h = self._header.match(line)
            if h:
                current = {}
                self.tables.append((h.group(1).strip(), lineno, current))
                continue
            k = self._key.match(line)
            if k:
                current.setdefault(k.group(1).strip("\"'"), lineno)

    def line(self, table: str, index: int = 0, key: str | None = None) -> int | None:
        seen = [t for t in self.tables if t[0] == table]
        if index >= len(seen):
            return None
        _, header_line, keys = seen[index]
        if key is None:
            return header_line
        return keys.get(key, header_line)


def _material_from_table(
    name: str, entry: dict[str, Any], base: pathlib.Path, where: Callable[[str | None], str],
    resolve: Callable[[str], Material] | None = None,
) -> Material:
    kind = entry.get("type")
    try:
        if kind in _MIXTURES:
            from . import ema

            names = entry["materials"]
            fractions = entry["fractions"]
            if not (isinstance(names, list) and isinstance(fractions, list)):
                raise ValueError("'materials' and 'fractions' must be lists")
            parts = tuple((resolve or lookup)(str(m)) for m in names)
            cls = getattr(ema, _MIXTURES[kind])
            return cls(parts, tuple(float(f) for f in fractions), name=name)  # type: ignore[no-any-return]
        if kind == "graded":
            known = {"type", "from", "to", "profile", "shape", "offsets", "tolerance", "slices"}
            extra = sorted(set(entry) - known)
            if extra:
                raise ValueError(f"unknown field {extra[0]!r} (a graded film takes "
                                 f"{', '.join(sorted(known - {'type'}))})")
            offsets = entry.get("offsets", [0.0, 0.0])
            if not (isinstance(offsets, list) and len(offsets) == 2):
                raise ValueError("'offsets' must be [top, bottom]")
            return Graded((resolve or lookup)(str(entry["from"])),
                          (resolve or lookup)(str(entry["to"])) if "to" in entry else None,
                          str(entry.get("profile", "linear")), float(entry.get("shape", 1.0)),
                          (float(offsets[0]), float(offsets[1])),
                          float(entry.get("tolerance", 1e-6)),
                          int(entry["slices"]) if "slices" in entry else None, name=name)
        if kind in ("uniaxial", "biaxial"):
            from .anisotropic import Biaxial, Uniaxial

            def component(key: str) -> Material:
                value = entry[key]
                if isinstance(value, str):
                    return (resolve or lookup)(value)
                if isinstance(value, (int, float)) and not isinstance(value, bool):
                    return Constant(complex(value), name=f"{name}.{key}")
                raise ValueError(f"{key!r} must be a material name or a number, got {value!r}")

            if kind == "uniaxial":
                known = {"type", "ordinary", "extraordinary", "tilt", "azimuth"}
            else:
                known = {"type", "nx", "ny", "nz", "euler"}
            extra = sorted(set(entry) - known)
            if extra:
                raise ValueError(f"unknown field {extra[0]!r} (a {kind} material takes "
                                 f"{', '.join(sorted(known - {'type'}))})")
            if kind == "uniaxial":
                return Uniaxial(component("ordinary"), component("extraordinary"),
                                float(entry.get("tilt", 0.0)), float(entry.get("azimuth", 0.0)),
                                name=name)
            euler = entry.get("euler", [0.0, 0.0, 0.0])
            if not (isinstance(euler, list) and len(euler) == 3):
                raise ValueError("'euler' must be [alpha, beta, gamma] in degrees")
            return Biaxial(component("nx"), component("ny"), component("nz"),
                           tuple(float(x) for x in euler), name=name)
        if kind == "constant":
            return Constant(complex(entry.get("n", 1.0)) + 1j * float(entry.get("k", 0.0)), name=name)
        if kind == "cauchy":
            return Cauchy(
                float(entry["A"]), float(entry.get("B", 0.0)), float(entry.get("C", 0.0)),
                float(entry.get("k", 0.0)), name=name,
            )
        if kind == "sellmeier":
            return Sellmeier(
                tuple(float(b) for b in entry["B"]), tuple(float(c) for c in entry["C"]),
                float(entry.get("A", 1.0)), float(entry.get("k", 0.0)), name=name,
            )
        if kind == "table":
            path = base / str(entry["file"])
            return Tabulated.from_csv(path, unit=str(entry.get("unit", "nm")), name=name)
        if kind == "refractiveindex":
            from .refractiveindex import Database, load_refractiveindex

            if "file" in entry:
                return load_refractiveindex(base / str(entry["file"]), name=name)
            return Database(base / str(entry["database"])).material(str(entry["page"]))
        if kind == "general_oscillator":
            from . import oscillators

            terms = entry["terms"]
            if not (isinstance(terms, list) and terms and all(isinstance(t, dict) for t in terms)):
                raise ValueError("'terms' must be a list of tables, each with a type of "
                                 f"{', '.join(_OSCILLATORS)}")
            built = []
            for j, t in enumerate(terms, start=1):
                if t.get("type") not in _OSCILLATORS:
                    raise ValueError(f"term {j}: type must be one of {', '.join(_OSCILLATORS)}, "
                                     f"got {t.get('type')!r}")
                # A term's own eps_inf is not part of the sum: 0 unless given.
                fields = {"eps_inf": 0.0, **{k: (tuple(float(x) for x in v) if isinstance(v, list)
                                                 else float(v))
                                             for k, v in t.items() if k != "type"}}
                built.append(getattr(oscillators, _OSCILLATORS[t["type"]])(
                    name=f"{name}_t{j}", **fields))
            extra = sorted(set(entry) - {"type", "eps_inf", "terms", "range_nm"})
            if extra:
                raise ValueError(f"unknown field {extra[0]!r} (a general oscillator takes "
                                 "eps_inf and terms)")
            return oscillators.GeneralOscillator(float(entry.get("eps_inf", 1.0)), tuple(built),
                                                 name=name)
        if kind in _OSCILLATORS:
            from . import oscillators

            cls = getattr(oscillators, _OSCILLATORS[kind])
            params = {k: (tuple(float(x) for x in v) if isinstance(v, list) else float(v))
                      for k, v in entry.items() if k != "type"}
            return cls(name=name, **params)  # type: ignore[no-any-return]
    except KeyError as e:
        raise StackError(f"{where(None)}: material {name!r} is missing field {e.args[0]!r}") from None
    except (TypeError, ValueError, OSError) as e:
        raise StackError(f"{where(None)}: material {name!r}: {e}") from None
    raise StackError(
        f"{where('type')}: material {name!r} has type {kind!r}; expected one of 'constant', "
        "'cauchy', 'sellmeier', 'table', 'refractiveindex', "
        + ", ".join(map(repr, [*_OSCILLATORS, "general_oscillator", *_MIXTURES, "graded",
                             "uniaxial", "biaxial"]))
    )


_OSCILLATORS = {"drude": "Drude", "lorentz": "Lorentz", "tauc_lorentz": "TaucLorentz",
                "cody_lorentz": "CodyLorentz"}
# Effective-medium mixtures: `materials` (catalogue names or [materials]
# tables given before) and their volume `fractions`.
_MIXTURES = {"bruggeman": "Bruggeman", "maxwell_garnett": "MaxwellGarnett",
             "looyenga": "Looyenga"}


def parse_stack(text: str, source: str = "<string>", base: pathlib.Path | None = None) -> Stack:
    """A stack from the text of a stack file (TOML).

    Parameters
    ----------
    text : str
        The file's text: a ``[stack]`` table (ambient, substrate, name),
        ``[[layer]]`` tables (material, thickness with unit, coherent) and
        optional ``[materials.NAME]`` tables of any model.
    source : str
        The name errors give for the text.
    base : pathlib.Path, optional
        Folder that material files are read relative to (default: the
        current one).

    Returns
    -------
    Stack

    Raises
    ------
    StackError
        For text that cannot be used; the message names the line and field.

    Examples
    --------
    >>> from filmstack_tools import parse_stack
    >>> stack = parse_stack('''
    ... [stack]
    ... ambient = "air"
    ... substrate = "BK7"
    ... [[layer]]
    ... material = "MgF2"
    ... thickness = "99.6 nm"
    ... ''')
    >>> [layer.material.name for layer in stack.layers]
    ['MgF2']
    """
    base = base or pathlib.Path.cwd()
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise StackError(f"{source}: {e}") from None
    places = _Places(text)

    def at(table: str, index: int = 0, key: str | None = None) -> str:
        line = places.line(table, index, key)
        loc = f"{source}:{line}" if line else source
        return f"{loc}: [{table}]" + (f" field {key!r}" if key else "")

    custom: dict[str, Material] = {}
    for name, entry in doc.get("materials", {}).items():
        if not isinstance(entry, dict):
            raise StackError(f"{at('materials')}: material {name!r} must be a table")
        custom[name] = _material_from_table(name, entry, base, partial(at, f"materials.{name}", 0),
                                            lambda m: custom[m] if m in custom else lookup(m))

    def material(value: Any, where: str) -> Material:
        if not isinstance(value, str):
            raise StackError(f"{where}: expected a material name, got {value!r}")
        if value in custom:
            return custom[value]
        try:
            return lookup(value)
        except MaterialError as e:
            raise StackError(f"{where}: {e}") from None

    head = doc.get("stack")
    if not isinstance(head, dict):
        raise StackError(f"{source}: missing [stack] table with 'ambient' and 'substrate'")
    for key in ("ambient", "substrate"):
        if key not in head:
            raise StackError(f"{at('stack')}: missing field {key!r}")
    ambient = material(head["ambient"], at("stack", 0, "ambient"))
    substrate = material(head["substrate"], at("stack", 0, "substrate"))
    known_layer_keys = {"material", "thickness", "coherent"}
    layers: list[Layer] = []
    raw_layers = doc.get("layer", [])
    if not isinstance(raw_layers, list):
        raise StackError(f"{at('layer')}: layers are written as [[layer]] tables")
    for i, raw in enumerate(raw_layers):
        for key in ("material", "thickness"):
            if key not in raw:
                raise StackError(f"{at('layer', i)} (layer {i + 1}): missing field {key!r}")
        extra = set(raw) - known_layer_keys
        if extra:
            key = sorted(extra)[0]
            raise StackError(f"{at('layer', i, key)} (layer {i + 1}): unknown field")
        mat = material(raw["material"], f"{at('layer', i, 'material')} (layer {i + 1})")
        try:
            thickness = to_nm(raw["thickness"])
        except UnitError as e:
            raise StackError(f"{at('layer', i, 'thickness')} (layer {i + 1}): {e}") from None
        if not (thickness >= 0 and np.isfinite(thickness)):
            raise StackError(
                f"{at('layer', i, 'thickness')} (layer {i + 1}): "
                f"thickness must be finite and >= 0, got {raw['thickness']!r}"
            )
        coherent = raw.get("coherent", True)
        if not isinstance(coherent, bool):
            raise StackError(f"{at('layer', i, 'coherent')} (layer {i + 1}): expected true or false")
        layers.append(Layer(mat, thickness, coherent))
    return Stack(ambient, layers, substrate, name=str(head.get("name", "stack")), source=source)


def load_stack(path: str | pathlib.Path) -> Stack:
    """A stack from a stack file (TOML); see :func:`parse_stack`.

    Material files named in it are read relative to the file.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from filmstack_tools import default_stack, dump_stack, load_stack
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "stack.toml"
    >>> _ = path.write_text(dump_stack(default_stack()))
    >>> len(load_stack(path).layers)
    2
    """
    path = pathlib.Path(path)
    return parse_stack(path.read_text(), source=str(path), base=path.parent)


def _toml_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _material_table(mat: Material) -> dict[str, Any] | None:
    """The [materials] table that rebuilds `mat`, or None for a catalogue
    material (written by name)."""
    import dataclasses

    try:
        if lookup(mat.name) is mat:
            return None
    except MaterialError:
        pass
    if isinstance(mat, Constant):
        n = complex(mat.n)
        return {"type": "constant", "n": n.real, "k": n.imag}
    if isinstance(mat, Cauchy):
        return {"type": "cauchy", "A": mat.A, "B": mat.B, "C": mat.C, "k": mat.k}
    if isinstance(mat, Sellmeier):
        return {"type": "sellmeier", "A": mat.A, "B": list(mat.B), "C": list(mat.C), "k": mat.k}
    from . import oscillators

    if isinstance(mat, oscillators.GeneralOscillator):
        terms = []
        for t in mat.terms:
            table = _material_table(t)
            assert table is not None
            table.pop("range_nm", None)
            terms.append(table)
        return {"type": "general_oscillator", "eps_inf": mat.eps_inf, "terms": terms}
    kinds = {cls: kind for kind, cls in _OSCILLATORS.items()}
    kind = kinds.get(type(mat).__name__)
    if kind is not None and isinstance(mat, getattr(oscillators, type(mat).__name__)):
        values = {f.name: getattr(mat, f.name) for f in dataclasses.fields(mat)
                  if f.name not in ("name", "range_nm")}
        return {"type": kind, **{k: (list(v) if isinstance(v, tuple) else v)
                                 for k, v in values.items()}}
    from . import ema

    if isinstance(mat, Graded):
        table = {"type": "graded", "profile": mat.profile, "shape": mat.shape,
                 "offsets": list(mat.offsets), "tolerance": mat.tolerance,
                 "_components": [mat.start] + ([] if mat.end is None else [mat.end])}
        if mat.slices is not None:
            table["slices"] = mat.slices
        return table
    from .anisotropic import Biaxial, Uniaxial

    if isinstance(mat, Uniaxial):
        return {"type": "uniaxial", "ordinary": mat.ordinary.name,
                "extraordinary": mat.extraordinary.name, "tilt": mat.tilt_deg,
                "azimuth": mat.azimuth_deg, "_components": [mat.ordinary, mat.extraordinary]}
    if isinstance(mat, Biaxial):
        return {"type": "biaxial", "nx": mat.components[0].name, "ny": mat.components[1].name,
                "nz": mat.components[2].name, "euler": list(mat.euler_deg),
                "_components": list(mat.components)}
    if isinstance(mat, ema._Mixture):
        kind = {cls: k for k, cls in _MIXTURES.items()}[type(mat).__name__]
        return {"type": kind, "materials": [m.name for m in mat.materials],
                "fractions": list(mat.fractions), "_components": list(mat.materials)}
    raise StackError(f"material {mat.name!r} ({type(mat).__name__}) cannot be written to a stack "
                     "file: refer to its data file in the stack file instead")


def dump_stack(stack: Stack) -> str:
    """The stack as the text of a stack file, which :func:`parse_stack` reads back.

    Catalogue materials by name, model materials (constant, Cauchy,
    Sellmeier, oscillators) as ``[materials]`` tables, thicknesses in nm.

    Raises
    ------
    StackError
        For a tabulated material (its table cannot be written inline).

    Examples
    --------
    >>> from filmstack_tools import Constant, Layer, Stack, dump_stack, lookup, parse_stack
    >>> film = Stack(lookup("air"), [Layer(Constant(1.38, name="film"), 100.0)], lookup("BK7"))
    >>> parse_stack(dump_stack(film)).layers[0].thickness_nm
    100.0
    """
    mats = [stack.ambient, *(layer.material for layer in stack.layers), stack.substrate]
    tables: dict[str, dict[str, Any]] = {}
    names: dict[int, str] = {}
    def visit(mat: Material) -> None:
        if id(mat) in names:
            return
        table = _material_table(mat)
        if table is not None and "_components" in table:
            # A mixture: its components' tables first, then it, by their names.
            components = table.pop("_components")
            for c in components:
                visit(c)
            if table["type"] == "graded":  # its ends, by name
                table["from"] = names[id(components[0])]
                if len(components) > 1:
                    table["to"] = names[id(components[1])]
            elif table["type"] == "uniaxial":
                table["ordinary"], table["extraordinary"] = (names[id(c)] for c in components)
            elif table["type"] == "biaxial":
                table["nx"], table["ny"], table["nz"] = (names[id(c)] for c in components)
            else:
                table["materials"] = [names[id(c)] for c in components]
        name = mat.name
        if table is not None:
            base, k = name, 2
            while name in tables and tables[name] != table:
                name, k = f"{base}_{k}", k + 1
            tables[name] = table
        names[id(mat)] = name

    for mat in mats:
        visit(mat)

    def value(v: Any) -> str:
        if isinstance(v, dict):  # an inline table (a general oscillator's term)
            return "{ " + ", ".join(f"{k} = {value(x)}" for k, x in v.items()) + " }"
        if isinstance(v, list):
            return "[" + ", ".join(value(x) for x in v) + "]"
        if isinstance(v, str):
            return _toml_string(v)
        return repr(float(v))

    out = ["[stack]", f"name = {_toml_string(stack.name)}",
           f"ambient = {_toml_string(names[id(stack.ambient)])}",
           f"substrate = {_toml_string(names[id(stack.substrate)])}", ""]
    for name, table in tables.items():
        out.append(f"[materials.{_toml_string(name)}]")
        out += [f"{k} = {value(v)}" for k, v in table.items()]
        out.append("")
    for layer in stack.layers:
        out += ["[[layer]]", f"material = {_toml_string(names[id(layer.material)])}",
                f'thickness = "{layer.thickness_nm!r} nm"']
        if not layer.coherent:
            out.append("coherent = false")
        out.append("")
    return "\n".join(out)


def default_stack_text() -> str:
    from importlib.resources import files

    return files("filmstack_tools").joinpath("data/default_stack.toml").read_text()


def default_stack() -> Stack:
    """The shipped example: an MgF2 antireflection coating on a 1 mm BK7 slab in air.

    Examples
    --------
    >>> from filmstack_tools import default_stack
    >>> default_stack().mixed  # the slab is incoherent
    True
    """
    return parse_stack(default_stack_text(), source="default_stack.toml")


def parse_range(text: str) -> FloatArray:
    """'start:stop:step' (stop included when it falls on the grid), or a
    comma-separated list of values."""
    if ":" in text:
        parts = [float(p) for p in text.split(":")]
        if len(parts) != 3 or parts[2] <= 0:
            raise ValueError(f"expected start:stop:step with step > 0, got {text!r}")
        start, stop, step = parts
        count = int(np.floor((stop - start) / step + 1e-9)) + 1
        return np.asarray(start + step * np.arange(max(count, 0)), dtype=float)
    return np.asarray([float(p) for p in text.split(",") if p.strip()], dtype=float)
