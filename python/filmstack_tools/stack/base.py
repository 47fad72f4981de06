"""A stack's description: its films and outer media, and what follows from
them alone (flags, graded slices, the index matrix)."""

from __future__ import annotations

import dataclasses
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

from .._types import ComplexArray, FloatArray
from ..engine.conventions import entry_index, forward_q
from ..errors import IncoherentModelWarning, StackError
from ..materials.anisotropic import Anisotropic
from ..materials.base import Material
from ..materials.graded import Graded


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
class StackBase:
    """The description of a planar stack (ambient | films | substrate) and what
    follows from it alone: its flags, its slices, its index matrix. The
    computations on it are :class:`Stack`'s."""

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
        return any(isinstance(m, Anisotropic) for m in
                   (self.ambient, self.substrate, *(layer.material for layer in self.layers)))

    @property
    def graded(self) -> bool:
        """Whether a film is graded (computed as slices; see
        :class:`filmstack_tools.materials.graded.Graded`)."""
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
                ) -> tuple[StackBase, list[list[int]], list[int]]:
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

    def sliced(self, wavelength_nm: npt.ArrayLike) -> StackBase:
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
        wl = np.asarray(wavelength_nm, dtype=float).ravel()
        ang = np.deg2rad(np.asarray(angle_deg, dtype=float).ravel())
        if not wl.size or not ang.size or not self.mixed:
            return []
        if self.graded:
            return self.sliced(wl).check_incoherent(wavelength_nm, angle_deg)
        # Principal indices (W, L, 3): an anisotropic layer is checked along
        # each of its axes, an isotropic one has three equal columns.
        if index_matrix is None and self.anisotropic:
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
                eps = principal[:, k : k + 1, axis] ** 2
                q = forward_q(np.sqrt(eps - beta**2), eps)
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
        cols = [self.entry_index(wl), *(m.index(wl) for m in mats[1:])]
        n = np.ascontiguousarray(np.stack(cols, axis=1)) if wl.size else np.empty((0, len(mats)), complex)
        d = [0.0, *(layer.thickness_nm for layer in self.layers), 0.0]
        c = ["i", *("c" if layer.coherent else "i" for layer in self.layers), "i"]
        return n, d, c

    def _graded_matrices(self, wl: FloatArray, counts: Sequence[int]
                         ) -> tuple[npt.NDArray[np.complex128], list[float], list[str]]:
        """matrices() with every graded film's slices evaluated at once: the
        columns the slices' own index() calls would give, in one product."""
        cols = [self.entry_index(wl)[..., None]]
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

    def entry_index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        """The ambient's index as the light's angle takes it: lossless (a trace
        of kappa, up to 1e-4, is dropped with an EntryMediumWarning; more
        raises StackError)."""
        return entry_index(self.ambient.index(wavelength_nm),
                           f"{self.name}: ambient {self.ambient.name}", StackError)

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


def layer_inputs(stack: StackBase, wavelength_nm: npt.ArrayLike) -> tuple[
        ComplexArray, list[int], list[float], list[float]]:
    """(principal indices (W, L, 3), kinds, Euler angles (3 L, degrees),
    thicknesses (nm)) of the stack for the 4x4 kernels; the flags are
    :meth:`Stack.matrices`'s (one per layer, 'i' incoherent)."""
    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    if isinstance(stack.ambient, Anisotropic):
        raise StackError(f"{stack.name}: the ambient ({stack.ambient.name}) must be isotropic")
    if not stack.anisotropic:
        n, d, _ = stack.matrices(wl)
        L = n.shape[1]
        return (np.ascontiguousarray(np.repeat(n[:, :, None], 3, axis=2)), [0] * L,
                [0.0] * (3 * L), list(d))
    if stack.graded:
        raise StackError(f"{stack.name}: graded films and anisotropic layers cannot be combined")
    mats = [stack.ambient, *(layer.material for layer in stack.layers), stack.substrate]
    cols, kinds, euler = [], [], []
    for m in mats:
        if isinstance(m, Anisotropic):
            cols.append(m.principal(wl))
            kinds.append(m.kind)
            euler += list(m.euler_deg)
        else:
            n = stack.entry_index(wl) if m is stack.ambient else np.asarray(m.index(wl), dtype=complex)
            cols.append(np.stack([n, n, n], axis=-1))
            kinds.append(0)
            euler += [0.0, 0.0, 0.0]
    principal = np.ascontiguousarray(np.stack(cols, axis=1), dtype=complex).reshape(len(wl), len(mats), 3)
    d = [0.0, *(layer.thickness_nm for layer in stack.layers), 0.0]
    return principal, kinds, euler, d


def flags(stack: StackBase) -> list[str]:
    return ["i", *("c" if layer.coherent else "i" for layer in stack.layers), "i"]
