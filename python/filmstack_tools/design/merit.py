"""The merit of a design against its targets, its gradient by every film's
thickness, and the needle function.

The merit is the root-mean-square of the weighted deviations over all target
points: sqrt(sum(((X - value) / tolerance)^2) / N); an inequality target
counts only its excess over the bound.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import FloatArray
from .. import _engine
from ..analysis.response import select
from ..engine import inside
from ..engine.batch import stack_rt
from ..engine.conventions import DEG, psi_delta, psi_delta_derivatives
from ..errors import StackError, TargetError
from ..materials.base import Material
from ..stack import Layer, Stack
from ..stack.base import layer_inputs
from ..stack.phase import index_jets, phase_target
from .targets import Target


@dataclass
class MeritValue:
    merit: float
    gradient: FloatArray | None  # d(merit^2) / d(thickness of every film), per nm
    spectra: list[FloatArray]     # per target (W, A)
    # per target: d(merit^2) / dX at every point, for needle functions
    weights: list[FloatArray] = field(default_factory=list)


class Evaluator:
    """The merit's evaluations within one design run: it keeps the index
    matrices of the stacks it sees, by wavelengths and by the layers' materials
    (a refinement changes only thicknesses, so each matrix is built once
    instead of at every evaluation), and the media's index jets of phase
    targets. The materials are kept with their matrix, so an identity in
    the key cannot be reused by another object. One evaluator per run (and
    per thread): nothing is shared between runs."""

    #: Entries kept before the caches start again.
    SIZE = 512

    def __init__(self) -> None:
        self._buffers: dict[tuple[tuple[int, int], tuple[str, ...]], dict[str, FloatArray]] = {}
        self._jets: dict[tuple[int, int], tuple[object, object, Any]] = {}
        self._index: dict[tuple[int, tuple[int, ...]],
                            tuple[list[Material], FloatArray, npt.NDArray[np.complex128]]] = {}

    def matrices(self, stack: Stack, t: Target) -> tuple[npt.NDArray[np.complex128], list[float],
                                                          list[str]]:
        return self.matrices_at(stack, t.wavelength_nm)

    def matrices_at(self, stack: Stack, wl: FloatArray) -> tuple[npt.NDArray[np.complex128],
                                                                 list[float], list[str]]:
        """(n, d, c) of the stack at the wavelengths `wl` (a target's, or the
        union of a group of targets'), the index matrix kept by the
        wavelengths and the layers' materials."""
        mats = [stack.ambient, *(layer.material for layer in stack.layers), stack.substrate]
        key = (hash(wl.tobytes()), tuple(id(m) for m in mats))
        hit = self._index.get(key)
        d = [0.0, *(layer.thickness_nm for layer in stack.layers), 0.0]
        c = ["i", *("c" if layer.coherent else "i" for layer in stack.layers), "i"]
        if (hit is not None and all(a is b for a, b in zip(hit[0], mats))
                and np.array_equal(hit[1], wl)):
            return hit[2], d, c
        n, _, _ = stack.matrices(wl)
        if len(self._index) >= self.SIZE:
            self._index.clear()
        self._index[key] = (mats, wl.copy(), n)
        return n, d, c

    def rt(self, n: npt.NDArray[np.complex128], d: list[float], flags: list[str] | None,
           angles: tuple[float, ...], wl: FloatArray, keys: tuple[str, ...]
           ) -> dict[str, FloatArray]:
        """The R/T arrays `keys` of one group of targets, written into arrays
        kept by their shape: an evaluation reads them before the next one
        overwrites them, so a run's sweeps allocate nothing."""
        slot = ((wl.size, len(angles)), keys)
        out = self._buffers.get(slot)
        if out is None:
            if len(self._buffers) >= self.SIZE:
                self._buffers.clear()
            out = self._buffers[slot] = {k: np.empty(slot[0]) for k in keys}
        return stack_rt(n, d, flags, angles, wl, keys, out)

    def phase(self, stack: Stack, t: Target, gradient: bool) -> tuple[FloatArray, FloatArray | None]:
        """GD or GDD of r or t (fs, fs^2) and with `gradient` their derivatives
        by every thickness (W, A, L + 2)."""
        if stack.mixed:
            raise TargetError("GD and GDD targets need a coherent stack (phases are not defined "
                              "across a layer that adds its reflections in power)")
        mats = [stack.ambient, *(layer.material for layer in stack.layers), stack.substrate]
        jets = []
        for m in mats:
            key = (id(t), id(m))
            hit = self._jets.get(key)
            if hit is None or hit[0] is not m or hit[1] is not t:
                if len(self._jets) >= self.SIZE:
                    self._jets.clear()
                hit = (m, t, index_jets(m, t.wavelength_nm))
                self._jets[key] = hit
            jets.append(hit[2])
        d = [0.0, *(layer.thickness_nm for layer in stack.layers), 0.0]
        return phase_target(jets, d, t.wavelength_nm, t.angles, t.of.lower(), t.pol,
                            1 if t.quantity == "GD" else 2, gradient)


def with_thicknesses(stack: Stack, d: npt.ArrayLike) -> Stack:
    """The stack with its layers' thicknesses d (nm, one per layer)."""
    values = np.asarray(d, dtype=float).ravel()
    layers = [type(layer)(layer.material, float(x), layer.coherent)
              for layer, x in zip(stack.layers, values)]
    return dataclasses.replace(stack, layers=layers)


def _refuse_graded(stack: Stack) -> None:
    if stack.graded:
        raise StackError(f"{stack.name}: graded films are not designed; design with "
                         "homogeneous films (stack.sliced(wavelengths) gives a graded film's "
                         "slices)")


def _group_grid(targets: Sequence[Target], members: Sequence[int]
                ) -> tuple[FloatArray, tuple[str, ...]]:
    """A group's wavelengths (the union of its targets') and the R/T arrays
    its targets read."""
    wl = np.unique(np.concatenate([targets[i].wavelength_nm for i in members]))
    keys = tuple(sorted({f"{q}_{p}" for i in members
                         for q in (("R", "T") if targets[i].quantity == "A"
                                   else (targets[i].quantity,))
                         for p in (("s", "p") if targets[i].pol == "avg"
                                   else (targets[i].pol,))}))
    return wl, keys


def merit(stack: Stack, targets: Sequence[Target], gradient: bool = False, *,
          evaluator: Evaluator | None = None) -> MeritValue:
    """The merit sqrt(sum((deviation / tolerance)^2) / N) and, with `gradient`,
    the derivative of its square with respect to every film's thickness.

    The R, T and A targets that share their angles of incidence are one
    group: one R/T sweep over the union of their wavelengths, and for the
    gradient one vector-Jacobian product of the engine with every target's
    weights d(merit^2)/dX added on that grid (no per-point derivative arrays
    are formed), however many targets the group holds. psi, Delta, GD and
    GDD targets are computed each on its own.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, lookup
    >>> from filmstack_tools.design import DesignProblem, Target, quarter_wave_stack
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> target = Target("R", np.arange(450.0, 651.0, 25.0), [0.0], value=0.0, tolerance=0.001)
    >>> from filmstack_tools.design import merit
    >>> bare = Stack(air, [], glass)
    >>> round(merit(bare, [target]).merit, 1)  # R = 4.26 % everywhere, tolerance 0.1 %
    42.6
    """
    _refuse_graded(stack)
    if stack.anisotropic:
        return _merit_4x4(stack, targets, gradient)
    ev = evaluator or Evaluator()
    total = sum(t.points for t in targets)
    S = 0.0
    grad = np.zeros(len(stack.layers)) if gradient else None
    spectra: list[FloatArray | None] = [None] * len(targets)
    weights: list[FloatArray | None] = [None] * len(targets)
    flags_of = ["i", *("c" if layer.coherent else "i" for layer in stack.layers), "i"]
    flags = flags_of if stack.mixed else None
    groups: dict[tuple[float, ...], list[int]] = {}
    for i, t in enumerate(targets):
        if t.quantity in ("R", "T", "A"):
            groups.setdefault(tuple(float(a) for a in t.angles), []).append(i)
            continue
        n, d, c = ev.matrices(stack, t)
        if t.quantity in ("psi", "delta"):
            X, dX = _ellipsometric(n, d, flags, t, gradient)
        else:
            X, dX = ev.phase(stack, t, gradient)
        term, dterm = t.score(X)
        S += term
        w = dterm / total  # d(merit^2)/dX
        spectra[i], weights[i] = X, w
        if grad is not None and dX is not None:
            grad += (w[:, :, None] * dX).sum(axis=(0, 1))[1:-1]
    for angles, members in groups.items():
        wl, keys = _group_grid(targets, members)
        n, d, _ = ev.matrices_at(stack, wl)
        rt = ev.rt(n, d, flags, angles, wl, keys)
        sums: dict[str, npt.ArrayLike] = {}
        for i in members:
            t = targets[i]
            at = np.searchsorted(wl, t.wavelength_nm)
            X = select(rt, t.quantity, t.pol)[at]
            term, dterm = t.score(X)
            S += term
            w = dterm / total
            spectra[i], weights[i] = X, w
            if grad is not None:
                key = f"{t.quantity}_{t.pol}"
                acc = np.asarray(sums.setdefault(key, np.zeros((wl.size, len(angles)))))
                np.add.at(acc, at, w)
        if grad is not None and sums:
            g = inside.vjp(n, d, angles, wl, sums, c=flags)
            grad += g["dd"][1:-1]
    return MeritValue(math.sqrt(S / total), grad, [x for x in spectra if x is not None],
                      [x for x in weights if x is not None])


def spectrum_of(stack: Stack, t: Target, wavelength_nm: npt.ArrayLike | None = None,
                angles: npt.ArrayLike | None = None) -> FloatArray:
    """The stack's spectrum (W, A) of a target's quantity (its polarisation,
    of R or T), on the target's grid or the wavelengths and angles given."""
    probe = Target(t.quantity, t.wavelength_nm if wavelength_nm is None else wavelength_nm,
                   t.angles if angles is None else angles, pol=t.pol, value=0.0, of=t.of)
    return merit(stack, [probe]).spectra[0]


def _refuse_4x4(stack: Stack, targets: Sequence[Target]) -> None:
    if stack.mixed:
        raise TargetError(f"{stack.name}: a design with anisotropic layers needs a coherent "
                          "stack (its thickness derivatives are the 4x4 kernel's coherent ones)")
    for t in targets:
        if t.quantity in ("GD", "GDD"):
            raise TargetError(f"{stack.name}: GD and GDD targets need isotropic layers (their "
                              "derivatives by the wavelength are the 2x2 kernels')")


def _values_4x4(stack: Stack, wl: FloatArray, angles: Sequence[float]) -> dict[str, Any]:
    """R_s, R_p, T_s, T_p, r_ss, r_pp (W, A) of a stack with anisotropic
    layers (at sample azimuth 0), by the 4x4 vector sweep."""
    principal, kinds, euler, d = layer_inputs(stack, wl)
    names = ["R_s", "R_p", "T_s", "T_p", "r_ss", "r_pp"]
    g = _engine.aniso_jones(principal, kinds, euler, d, list(angles), [0.0], wl.tolist(),
                            quantities=names)
    return {k: g[k][:, :, 0] for k in names}


def _cotangents_4x4(targets: Sequence[Target], members: Sequence[int], wl: FloatArray,
                    values: dict[str, Any], weights: Sequence[FloatArray | None]
                    ) -> tuple[Any, Any]:
    """The weights of aniso_jones_vjp (W, A, 1, 8 and 4) that make its
    gradient sum(weights[i] dX_i) over the targets `members` (on the grid
    wl x their angles): a power's weight on R_s .. T_p (A = 1 - R - T), psi's
    and Delta's on r_ss and r_pp through dX = Re(a dr) (weight w conj(a))."""
    A = len(targets[members[0]].angles)
    w_amp = np.zeros((wl.size, A, 1, 8), complex)
    w_pow = np.zeros((wl.size, A, 1, 4))
    for i in members:
        t, w = targets[i], weights[i]
        assert w is not None
        at = np.searchsorted(wl, t.wavelength_nm)
        if t.quantity in ("psi", "delta"):
            rs, rp = values["r_ss"][at], values["r_pp"][at]
            if t.quantity == "psi":
                ars, arp = np.abs(rs), np.abs(rp)
                norm = DEG / (ars**2 + arp**2)
                a_s = -norm * arp * np.conj(rs) / ars
                a_p = norm * ars * np.conj(rp) / arp
            else:
                a_s, a_p = DEG * 1j / rs, -DEG * 1j / rp
            np.add.at(w_amp[:, :, 0, 0], at, w * np.conj(a_s))
            np.add.at(w_amp[:, :, 0, 3], at, w * np.conj(a_p))
            continue
        share = 0.5 if t.pol == "avg" else 1.0
        for pol in ("s", "p") if t.pol == "avg" else (t.pol,):
            for kind in ("R", "T") if t.quantity == "A" else (t.quantity,):
                column = (0 if kind == "R" else 2) + (pol == "p")
                sign = -1.0 if t.quantity == "A" else 1.0
                np.add.at(w_pow[:, :, 0, column], at, sign * share * w)
    return w_amp, w_pow


def _thickness_vjp_4x4(stack: Stack, wl: FloatArray, angles: Sequence[float],
                       films: Sequence[int], w_amp: Any, w_pow: Any) -> FloatArray:
    """sum of the weighted outputs' derivatives by the thicknesses of
    `films` (layer indices, 1 for the first film): one pass of the 4x4
    kernel's vector-Jacobian product."""
    principal, kinds, euler, d = layer_inputs(stack, wl)
    g = _engine.aniso_jones_vjp(principal, kinds, euler, d, list(angles), [0.0], wl.tolist(),
                                list(films), w_amp, w_pow, thickness_only=True)
    return np.asarray(g["grad"][:, 6].real)


def _merit_4x4(stack: Stack, targets: Sequence[Target], gradient: bool) -> MeritValue:
    """merit() of a stack with anisotropic layers (at sample azimuth 0) by
    the 4x4 vector sweep, and its gradient by the 4x4 kernel's
    vector-Jacobian product: one of each per group of targets that share
    their angles."""
    _refuse_4x4(stack, targets)
    total = sum(t.points for t in targets)
    S = 0.0
    grad = np.zeros(len(stack.layers)) if gradient else None
    films = list(range(1, len(stack.layers) + 1))
    spectra: list[FloatArray | None] = [None] * len(targets)
    weights: list[FloatArray | None] = [None] * len(targets)
    groups: dict[tuple[float, ...], list[int]] = {}
    for i, t in enumerate(targets):
        groups.setdefault(tuple(float(a) for a in t.angles), []).append(i)
    for angles, members in groups.items():
        wl = np.unique(np.concatenate([targets[i].wavelength_nm for i in members]))
        k = _values_4x4(stack, wl, angles)
        for i in members:
            t = targets[i]
            at = np.searchsorted(wl, t.wavelength_nm)
            if t.quantity in ("psi", "delta"):
                psi, delta = psi_delta(k["r_pp"][at], k["r_ss"][at])
                X = psi if t.quantity == "psi" else delta
            else:
                X = select(k, t.quantity, t.pol)[at]
            term, dterm = t.score(X)
            S += term
            spectra[i], weights[i] = X, dterm / total
        if grad is not None:
            w_amp, w_pow = _cotangents_4x4(targets, members, wl, k, weights)
            grad += _thickness_vjp_4x4(stack, wl, angles, films, w_amp, w_pow)
    return MeritValue(math.sqrt(S / total), grad, [x for x in spectra if x is not None],
                      [x for x in weights if x is not None])


def _with_needle(stack: Stack, z: float, material: Material) -> tuple[Stack, int]:
    """The stack with a film of `material` and zero thickness at depth z (nm
    from the first interface), the film it falls in split there; and its
    layer index (1 for the first film)."""
    layers, top = list(stack.layers), 0.0
    for j, layer in enumerate(layers):
        if z < top + layer.thickness_nm or j == len(layers) - 1:
            first = min(max(z - top, 0.0), layer.thickness_nm)
            parts = [type(layer)(layer.material, first, layer.coherent),
                     Layer(material, 0.0),
                     type(layer)(layer.material, layer.thickness_nm - first, layer.coherent)]
            return dataclasses.replace(stack, layers=[*layers[:j], *parts, *layers[j + 1:]]), \
                j + 2
        top += layer.thickness_nm
    return dataclasses.replace(stack, layers=[Layer(material, 0.0)]), 1


class ThicknessMerit:
    """merit(stack, targets, gradient=True) as a function of the films'
    thicknesses alone, for the many evaluations of one refinement: the index
    matrices, each group's grid, output names and the targets' places on it
    are formed once, and an evaluation is one R/T sweep and one
    vector-Jacobian product per group, with the same arithmetic as merit()
    (the same values, bit for bit). Stacks with targets other than R, T and A
    (psi, Delta, GD, GDD), and stacks with anisotropic layers, are evaluated
    by merit() itself."""

    def __init__(self, stack: Stack, targets: Sequence[Target], evaluator: Evaluator) -> None:
        _refuse_graded(stack)
        self.stack, self.targets, self.ev = stack, list(targets), evaluator
        self.general = stack.anisotropic or any(t.quantity not in ("R", "T", "A")
                                                for t in targets)
        self.total = sum(t.points for t in targets)
        flags = ["i", *("c" if layer.coherent else "i" for layer in stack.layers), "i"]
        self.flags = flags if stack.mixed else None
        self.groups: list[tuple[Any, ...]] = []
        if self.general:
            return
        groups: dict[tuple[float, ...], list[int]] = {}
        for i, t in enumerate(targets):
            groups.setdefault(tuple(float(a) for a in t.angles), []).append(i)
        for angles, members in groups.items():
            wl, keys = _group_grid(targets, members)
            n, _, _ = evaluator.matrices_at(stack, wl)
            at = [np.searchsorted(wl, targets[i].wavelength_nm) for i in members]
            self.groups.append((n, angles, wl, keys, members, at))

    def __call__(self, films: FloatArray, gradient: bool = True
                 ) -> tuple[float, FloatArray | None]:
        """The merit and d(merit^2)/d(thickness) of every film (None without
        `gradient`) at the films' thicknesses `films` (nm)."""
        if self.general:
            v = merit(with_thicknesses(self.stack, films), self.targets, gradient=gradient,
                      evaluator=self.ev)
            return v.merit, v.gradient
        d = [0.0, *np.asarray(films, dtype=float).tolist(), 0.0]
        S = 0.0
        grad = np.zeros(len(films)) if gradient else None
        for n, angles, wl, keys, members, at in self.groups:
            rt = self.ev.rt(n, d, self.flags, angles, wl, keys)
            sums: dict[str, npt.ArrayLike] = {}
            for i, place in zip(members, at):
                t = self.targets[i]
                term, dterm = t.score(select(rt, t.quantity, t.pol)[place])
                S += term
                if grad is not None:
                    acc = np.asarray(sums.setdefault(f"{t.quantity}_{t.pol}",
                                                     np.zeros((wl.size, len(angles)))))
                    np.add.at(acc, place, dterm / self.total)
            if grad is not None and sums:
                g = inside.vjp(n, d, angles, wl, sums, c=self.flags)
                grad += g["dd"][1:-1]
        return math.sqrt(S / self.total), grad


def _ellipsometric(n: npt.NDArray[np.complex128], d: list[float], flags: list[str] | None,
                   t: Target, gradient: bool) -> tuple[FloatArray, FloatArray | None]:
    """psi or Delta (degrees, the ellipsometry convention of the kernels) of a
    coherent stack, and with `gradient` their derivatives by every thickness
    (W, A, L) from those of r_s and r_p: d|r| = Re(conj(r) dr) / |r|,
    d arg r = Im(dr / r)."""
    if flags is not None:
        raise TargetError("psi and delta targets need a coherent stack (phases are not defined "
                          "across a layer that adds its reflections in power)")
    e = inside.ellipsometry(n, d, t.angles, t.wavelength_nm)
    X = np.asarray(e["psi" if t.quantity == "psi" else "delta"], dtype=float)
    if not gradient:
        return X, None
    g = inside.gradient(n, d, None, t.angles, t.wavelength_nm)
    a = inside.amplitudes(n, d, t.angles, t.wavelength_nm)
    dpsi, ddelta = psi_delta_derivatives(a["r_s"][..., None], a["r_p"][..., None], g["dr_s"],
                                         g["dr_p"])
    return X, dpsi if t.quantity == "psi" else ddelta


def needle_function(stack: Stack, targets: Sequence[Target], material: Material,
                    z_nm: npt.ArrayLike, value: MeritValue | None = None, *,
                    evaluator: Evaluator | None = None) -> FloatArray:
    """d(merit^2)/d(thickness) of a thin layer of `material` inserted at each
    depth (nm from the first interface): negative where such a layer helps.
    Targets of psi, delta, GD or GDD add no term (the needle kernel gives R
    and T); their part is found by the insertion's own search and refinement.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, lookup
    >>> from filmstack_tools.design import DesignProblem, Target, quarter_wave_stack
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> target = Target("R", np.arange(450.0, 651.0, 25.0), [0.0], value=0.0, tolerance=0.001)
    >>> from filmstack_tools.design import needle_function
    >>> film = Stack(air, [Layer(L, 94.0)], glass)
    >>> needle_function(film, [target], H, [0.0, 47.0, 94.0]).shape
    (3,)
    """
    _refuse_graded(stack)
    ev = evaluator or Evaluator()
    z = np.asarray(z_nm, dtype=float).ravel()
    value = value or merit(stack, targets, evaluator=ev)
    out = np.zeros(z.size)
    if stack.anisotropic:
        # The derivative by a film of zero thickness at each depth: one pass
        # of the 4x4 kernel per depth and group of angles.
        groups: dict[tuple[float, ...], list[int]] = {}
        for i, t in enumerate(targets):
            if t.quantity in ("R", "T", "A"):
                groups.setdefault(tuple(float(a) for a in t.angles), []).append(i)
        for angles, members in groups.items():
            wl = np.unique(np.concatenate([targets[i].wavelength_nm for i in members]))
            w_amp, w_pow = _cotangents_4x4(targets, members, wl, {}, value.weights)
            for m, depth in enumerate(z):
                probe, at_film = _with_needle(stack, float(depth), material)
                out[m] += float(_thickness_vjp_4x4(probe, wl, angles, [at_film], w_amp,
                                                   w_pow)[0])
        return out
    for t, w in zip(targets, value.weights):
        if t.quantity in ("psi", "delta", "GD", "GDD"):
            continue  # the needle kernel gives R and T only: these targets add no needle term
        n, d, c = ev.matrices(stack, t)
        g = inside.needle(n, d, c if stack.mixed else None, t.angles, t.wavelength_nm,
                          material.index(t.wavelength_nm), z)
        out += np.einsum("wa,waz->z", w, select(g, t.quantity, t.pol, prefix="d"))
    return out
