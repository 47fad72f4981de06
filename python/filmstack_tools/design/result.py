"""The result of a design run: the design, its merit and history, the best
design at each layer count, and the figures of it."""

from __future__ import annotations

import pathlib
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .._types import FloatArray
from ..plots import design as _figures
from ..stack import Stack
from .merit import merit, spectrum_of
from .targets import PHASE, Target


@dataclass
class DesignResult:
    """The outcome of :func:`design`: the best ``stack`` and its ``merit``, the
    ``history`` of its run (one entry per intermediate design: step, kind,
    layers, thickness, optical thickness, merit, seconds, stack), the
    ``targets``, why it ``stopped``, the best design at each layer count
    (``pareto``) and the number of ``runs``. ``plot()`` draws the spectra
    against the targets, ``plot_cloud()`` the design cloud, ``sensitivity()``
    the merit's first-order sensitivity to thickness errors.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, lookup
    >>> from filmstack_tools.design import DesignProblem, Target, design
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> target = Target("R", [550.0], [0.0], value=0.0, tolerance=0.001)
    >>> problem = DesignProblem([target], air, glass, [Constant(1.38, name="F")],
    ...                         Stack(air, [Layer(Constant(1.38, name="F"), 80.0)], glass),
    ...                         max_layers=1)
    >>> result = design(problem)
    >>> [h["kind"] for h in result.history][:2], round(result.stack.layers[0].thickness_nm, 1)
    (['start', 'refine'], 99.6)
    """

    stack: Stack
    merit: float
    history: list[dict[str, Any]]
    targets: list[Target]
    stopped: str
    # layer count -> (merit, stack): the best design seen at each count
    pareto: dict[int, tuple[float, Stack]] = field(default_factory=dict)
    runs: int = 1

    def spectra(self) -> list[FloatArray]:
        return merit(self.stack, self.targets).spectra

    def sensitivity(self, sigma_nm: float = 1.0) -> float:
        """The design's first-order sensitivity: the RMS change of the merit
        when every coherent film's thickness errs independently by `sigma_nm`
        (RMS), ``sigma |grad merit|``, from the analytic gradient. Of two designs
        of near merit, the one with the smaller figure is the robust one."""
        v = merit(self.stack, self.targets, gradient=True)
        assert v.gradient is not None
        if v.merit == 0.0:
            return 0.0
        g = v.gradient / (2.0 * v.merit)  # d merit / d d_k
        free = [k for k, layer in enumerate(self.stack.layers) if layer.coherent]
        return float(sigma_nm * np.linalg.norm(g[free]))

    def plot_cloud(self, path: str | pathlib.Path | None = None) -> Any:
        """The design cloud: the merit of every intermediate design against its
        total optical thickness (coherent films, at the first target's median
        wavelength) and against its layer count, so a shorter or thinner
        design of nearly the same merit can be picked from the history."""
        return _figures.plot_cloud(self, path)

    def plot(self, path: str | pathlib.Path | None = None) -> Any:
        """Every target's spectrum against its goal, and the merit history."""
        return _figures.plot_design(self, self._spectrum, PHASE, path)

    def _spectrum(self, t: Target, wl: FloatArray, angle: float) -> FloatArray:
        """The design's curve of a target's quantity at one angle."""
        return spectrum_of(self.stack, t, wl, [angle])[:, 0]
