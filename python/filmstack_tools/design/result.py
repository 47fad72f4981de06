"""The result of a design run: the design, its merit and history, the best
design at each layer count, and the figures of it."""

from __future__ import annotations

import pathlib
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .._optional import optional as _optional
from .._types import FloatArray
from ..stack import Stack
from .merit import merit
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
        plt = _optional("matplotlib.pyplot", "plotting")
        fig, (ax, bx) = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
        merits = [max(h["merit"], 1e-12) for h in self.history]
        optical = [h["optical_thickness_nm"] for h in self.history]
        layers = [h["layers"] for h in self.history]
        steps = range(len(self.history))
        for axis, x, label in ((ax, optical, "total optical thickness (nm)"),
                               (bx, layers, "layers")):
            axis.plot(x, merits, color="0.8", lw=0.8, zorder=1)
            pts = axis.scatter(x, merits, c=list(steps), cmap="viridis", s=22, zorder=2)
            axis.set_yscale("log")
            axis.set_xlabel(label)
        ax.set_ylabel("merit")
        fig.colorbar(pts, ax=[ax, bx], label="step")
        fig.suptitle(f"{self.stack.name}: design cloud ({len(self.history)} designs)")
        if path is not None:
            fig.savefig(path, dpi=120)
        return fig

    def plot(self, path: str | pathlib.Path | None = None) -> Any:
        """Every target's spectrum against its goal, and the merit history."""
        plt = _optional("matplotlib.pyplot", "plotting")
        fig, (ax, hx) = plt.subplots(1, 2, figsize=(11, 4.2),
                                     gridspec_kw={"width_ratios": [2.2, 1]})
        # The design's spectra over the whole span of the targets (thin
        # lines), with each target's goal (dashed) and its points (dots).
        lo = min(t.wavelength_nm.min() for t in self.targets)
        hi = max(t.wavelength_nm.max() for t in self.targets)
        pad = 0.05 * (hi - lo)
        wl = np.linspace(max(lo - pad, 1.0), hi + pad, 600)
        colours: dict[tuple[str, str, float], Any] = {}
        phase_ax = ax.twinx() if any(t.quantity in PHASE for t in self.targets) else None

        def axis_of(t: Target) -> Any:
            return phase_ax if t.quantity in PHASE else ax

        for t in self.targets:
            for a in t.angles:
                key = (t.label, t.pol, float(a))
                if key in colours:
                    continue
                probe = Target(t.quantity, wl, [a], pol=t.pol, value=0.0, of=t.of)
                X = merit(self.stack, [probe]).spectra[0][:, 0]
                line, = axis_of(t).plot(wl, X, lw=1.0, ls=":" if t.quantity in PHASE else "-",
                                        label=f"{t.label} at {a:g} deg",
                                        color=f"C{len(colours) % 10}")
                colours[key] = line.get_color()
        for t, X in zip(self.targets, self.spectra()):
            if t.colour:
                continue  # a colour: its spectrum is drawn, its goal is not a line
            goal = t.value if t.value is not None else (t.high if t.high is not None else t.low)
            for j, a in enumerate(t.angles):
                colour = colours[(t.label, t.pol, float(a))]
                axis_of(t).plot(t.wavelength_nm, X[:, j], ".", ms=3, color=colour)
                axis_of(t).plot(t.wavelength_nm, np.full(t.wavelength_nm.size, goal), "--",
                                lw=1.2, color="k", alpha=0.6)
        if phase_ax is not None:
            phase_ax.set_ylabel("GD (fs) or GDD (fs$^2$), dotted")
            phase_ax.legend(fontsize=7, loc="lower right")
        ax.set_xlabel("wavelength (nm)")
        ax.set_ylabel("R, T or A" if any(t.quantity not in PHASE for t in self.targets) else "")
        ax.set_title(f"{self.stack.name}: {len(self.stack.layers)} layers, "
                     f"{sum(layer.thickness_nm for layer in self.stack.layers):.0f} nm, "
                     f"merit {self.merit:.3g}")
        ax.legend(fontsize=7)
        hx.semilogy([max(h["merit"], 1e-12) for h in self.history], "o-", ms=3)
        hx.set_xlabel("step")
        hx.set_ylabel("merit")
        hx.set_title("merit history")
        fig.tight_layout()
        if path is not None:
            fig.savefig(path, dpi=120)
        return fig
