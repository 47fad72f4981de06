"""Tolerance analysis: how a design fares under manufacturing errors.

Every trial perturbs each film's thickness by a Gaussian error (absolute
sigma_nm and relative sigma_rel, combined in quadrature) and, optionally,
its index by a relative Gaussian error sigma_index (the complex index
scaled by 1 + e); errors are drawn from one seeded generator. The trials
are one batch: computed here, or on a Dask cluster through batch_sweep.
The sensitivity of each film comes from the thickness gradients: the
root-mean-square over the grid of dX/dd times that film's sigma.
"""

from __future__ import annotations

import dataclasses
import pathlib
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import FloatArray
from ..analysis.response import select
from ..engine import inside
from ..engine.batch import stack_rt
from ..errors import StackError
from ..integrations.distributed import batch_sweep
from ..plots import design as _figures
from ..stack import Layer, Stack
from .merit import merit
from .targets import Target



def _quantity(arrays: dict[str, Any], name: str, prefix: str = "") -> Any:
    kind, _, pol = name.partition("_")
    return select(arrays, kind, pol, prefix)


@dataclass
class ToleranceResult:
    """``samples`` (trials, W, A) of ``quantity``; ``nominal`` (W, A); ``mean``
    and the percentiles ``bands`` {5, 50, 95: (W, A)}; ``sensitivity`` per
    film (the RMS change of the quantity for one sigma of that film's
    thickness), ``merits`` per trial when targets were given.

    Examples
    --------
    See :func:`filmstack_tools.design.tolerance.tolerance`.

    >>> from filmstack_tools.design.tolerance import ToleranceResult
    >>> "bands" in dir(ToleranceResult)
    True
    """

    wavelength_nm: FloatArray
    angle_deg: FloatArray
    quantity: str
    nominal: FloatArray
    samples: FloatArray
    sensitivity: FloatArray
    layer_names: list[str]
    merits: FloatArray | None = None
    nominal_merit: float | None = None

    @property
    def mean(self) -> FloatArray:
        return np.asarray(self.samples.mean(axis=0))

    @property
    def bands(self) -> dict[int, FloatArray]:
        return {p: np.percentile(self.samples, p, axis=0) for p in (5, 50, 95)}

    def ranking(self) -> list[tuple[int, str, float]]:
        """Films by sensitivity, most sensitive first: (film, name, value)."""
        order = np.argsort(-self.sensitivity)
        return [(int(k) + 1, self.layer_names[k], float(self.sensitivity[k])) for k in order]

    def summary(self) -> str:
        lines = [f"{self.samples.shape[0]} trials of {self.quantity} over "
                 f"{self.wavelength_nm.min():g}-{self.wavelength_nm.max():g} nm"]
        spread = self.bands[95] - self.bands[5]
        lines.append(f"5-95 % band: mean width {spread.mean():.4g}, widest {spread.max():.4g}")
        if self.merits is not None and self.nominal_merit is not None:
            q = np.percentile(self.merits, [50, 95])
            lines.append(f"merit: nominal {self.nominal_merit:.4g}, median {q[0]:.4g}, "
                         f"95th percentile {q[1]:.4g}")
        lines.append("most sensitive films (RMS change of the quantity per sigma):")
        for k, name, v in self.ranking()[:5]:
            lines.append(f"  film {k} ({name}): {v:.4g}")
        return "\n".join(lines)

    def plot(self, path: str | pathlib.Path | None = None) -> Any:
        """The nominal spectrum with the trials' mean and 5-95 % band, one
        panel per angle, and the films' sensitivities."""
        return _figures.plot_tolerance(self, path)

def tolerance(stack: Stack, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike = 0.0, *,
              quantity: str = "R_avg", sigma_nm: float = 0.0, sigma_rel: float = 0.0,
              sigma_index: float = 0.0, trials: int = 200, seed: int = 0,
              targets: Sequence[Target] | None = None, client: Any = None) -> ToleranceResult:
    """Monte Carlo tolerance analysis of `stack` (see the module documentation).
    ``quantity``: R, T or A with _s, _p or _avg. ``client``: a Dask client to
    run the trials on (through batch_sweep), else they run here.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Layer, Stack, lookup
    >>> from filmstack_tools.design.tolerance import tolerance
    >>> ar = Stack(lookup("air"), [Layer(lookup("MgF2"), 99.6)], lookup("BK7"))
    >>> res = tolerance(ar, np.arange(450.0, 651.0, 50.0), sigma_nm=2.0, trials=50, seed=1)
    >>> res.samples.shape
    (50, 5, 1)
    """
    if stack.graded:
        raise StackError(f"{stack.name}: tolerances of graded films are not modelled; "
                         "analyse homogeneous films")
    kind, _, pol = quantity.partition("_")
    if kind not in ("R", "T", "A") or pol not in ("s", "p", "avg"):
        raise ValueError(f"quantity must be R, T or A with _s, _p or _avg, got {quantity!r}")
    for name, v in (("sigma_nm", sigma_nm), ("sigma_rel", sigma_rel),
                    ("sigma_index", sigma_index)):
        if not (v >= 0 and np.isfinite(v)):
            raise ValueError(f"{name} must be finite and >= 0, got {v}")
    if trials < 1:
        raise ValueError(f"trials must be >= 1, got {trials}")
    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    ang = np.atleast_1d(np.asarray(angle_deg, dtype=float)).ravel()
    n, d, c = stack.matrices(wl)
    flags = c if stack.mixed else None
    films = np.arange(1, len(d) - 1)
    coherent = np.array([stack.layers[k - 1].coherent for k in films], dtype=bool)
    d_nom = np.asarray(d, dtype=float)
    sigma = np.sqrt(sigma_nm**2 + (sigma_rel * d_nom[films]) ** 2)

    rng = np.random.default_rng(seed)
    d_err = rng.normal(size=(trials, films.size)) * sigma
    n_err = rng.normal(size=(trials, films.size)) * sigma_index
    batch = []
    for t in range(trials):
        dt = d_nom.copy()
        dt[films] = np.maximum(d_nom[films] + d_err[t], 0.0)
        nt = n.copy()
        nt[:, films] = n[:, films] * (1.0 + n_err[t])
        batch.append((nt, dt.tolist(), flags))
    if client is not None:
        out = batch_sweep(batch, wl, ang, client=client)
        samples = np.asarray(_quantity(out, quantity))
    else:
        samples = np.empty((trials, wl.size, ang.size))
        for t, (nt, dt, ft) in enumerate(batch):
            res = stack_rt(nt, dt, ft, ang, wl)
            samples[t] = _quantity(res, quantity)
    g = inside.gradient(n, d, flags, ang, wl)
    nominal = np.asarray(_quantity(g, quantity))
    dX = np.asarray(_quantity(g, quantity, prefix="d"))[..., films]  # (W, A, F)
    sensitivity = np.sqrt(np.mean((dX * sigma) ** 2, axis=(0, 1)))
    sensitivity = np.where(coherent | (sigma > 0), sensitivity, 0.0)
    merits = None
    nominal_merit = None
    if targets:
        merits = np.empty(trials)
        for t in range(trials):
            layers = [Layer(layer.material, float(batch[t][1][k]), layer.coherent)
                      for k, layer in enumerate(stack.layers, start=1)]
            merits[t] = merit(dataclasses.replace(stack, layers=layers), targets).merit
        nominal_merit = merit(stack, targets).merit
    names = [layer.material.name for layer in stack.layers]
    return ToleranceResult(wl, ang, quantity, nominal, samples, sensitivity, names, merits,
                           nominal_merit)
