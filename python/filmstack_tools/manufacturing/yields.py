"""The spectra of simulated runs' products, which runs meet the targets (the
yield), and the percentile bands of their spectra."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import FloatArray
from ..analysis.response import select
from ..design.merit import merit
from ..design.targets import Target
from ..engine.batch import batch
from ..materials.base import Material
from ..stack import Layer, Stack


@dataclass(frozen=True)
class Scaled(Material):
    """A material whose complex index is ``factor`` times another's (an index
    error of a run)."""

    base: Material
    factor: float
    name: str = "scaled"

    def index(self, wavelength_nm: npt.ArrayLike) -> Any:
        return self.base.index(wavelength_nm) * self.factor


def _spectra(stack: Stack, deposited: FloatArray, factors: dict[str, FloatArray],
             wl: FloatArray, angles: FloatArray, chunk: int = 512
             ) -> Any:
    """R and T (the batch arrays) of every run's product over one grid, in
    chunks of runs: yields (first run, arrays)."""
    n, _, _ = stack.matrices(wl)
    mats = [layer.material.name for layer in stack.layers]
    varied = any(np.ptp(v) > 0 or v[0] != 1.0 for v in factors.values())
    R = deposited.shape[0]
    for r0 in range(0, R, chunk):
        r1 = min(R, r0 + chunk)
        d = np.zeros((r1 - r0, n.shape[1]))
        d[:, 1:-1] = deposited[r0:r1]
        if varied:
            nn = np.repeat(n[None], r1 - r0, axis=0)
            for k, m in enumerate(mats):
                nn[:, :, k + 1] *= factors[m][r0:r1, None]
        else:
            nn = n
        yield r0, batch(nn, d, angles, wl)


def _scaled_stack(stack: Stack, deposited: FloatArray, factors: dict[str, float]) -> Stack:
    layers = [Layer(layer.material if factors[layer.material.name] == 1.0 else
                    Scaled(layer.material, factors[layer.material.name],
                           name=layer.material.name), float(t))
              for layer, t in zip(stack.layers, deposited)]
    return Stack(stack.ambient, layers, stack.substrate, name=stack.name)


def meets(stack: Stack, targets: Sequence[Target], deposited: FloatArray,
          factors: dict[str, FloatArray] | None = None) -> npt.NDArray[np.bool_]:
    """Which runs (deposited: (runs, films) nm; factors: each material's
    index factor per run) meet every target: every point's deviation (0 where
    a bound holds) within its tolerance, a colour within its colour
    difference."""
    R = deposited.shape[0]
    factors = factors or {m: np.ones(R) for m in {x.material.name for x in stack.layers}}
    ok = np.ones(R, dtype=bool)
    groups: dict[tuple[float, ...], list[Target]] = {}
    others = []
    for t in targets:
        if t.quantity in ("R", "T", "A") and not t.colour:
            groups.setdefault(tuple(float(a) for a in t.angles), []).append(t)
        else:
            others.append(t)
    for angles, members in groups.items():
        wl = np.unique(np.concatenate([t.wavelength_nm for t in members]))
        for r0, rt in _spectra(stack, deposited, factors, wl, np.array(angles)):
            for t in members:
                at = np.searchsorted(wl, t.wavelength_nm)
                X = np.asarray(select(rt, t.quantity, t.pol))[:, at]  # (runs, W, A)
                dev = np.abs(t.deviation(X)) <= np.asarray(t.tolerance) * (1 + 1e-12)
                ok[r0:r0 + X.shape[0]] &= dev.reshape(X.shape[0], -1).all(axis=1)
    for r in range(R) if others else ():
        st = _scaled_stack(stack, deposited[r], {m: float(v[r]) for m, v in factors.items()})
        spectra = merit(st, others).spectra
        for t, X in zip(others, spectra):
            if t.colour:
                good = bool((t.colour_difference(X) <= t.tolerance).all())
            else:
                good = bool((np.abs(t.deviation(X)) <= np.asarray(t.tolerance)).all())
            ok[r] &= good
    return ok
