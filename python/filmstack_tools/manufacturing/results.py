"""What simulated coater runs give: the deposited films of every run, the
runs that failed and why, the yield, per-film statistics, the spectra's
bands, and the monitoring records of the runs kept for plots."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import FloatArray
from ..design.targets import Target
from ..stack import Stack
from .monitor import Errors, Monitor
from ..analysis.response import select
from ..engine.batch import batch
from .yields import _spectra, meets


@dataclass
class Record:
    """What the instrument saw while one film of a kept run grew: its
    signal (R or T; for broadband monitoring the mean square difference from
    the predicted spectrum) at nominal thickness ``tau`` (nm at the nominal
    rate), the design's prediction, the level aimed at, and where the
    shutter closed (``stop``, nominal nm)."""

    film: int
    material: str
    tau: FloatArray
    signal: FloatArray
    predicted: FloatArray | None
    stop: float
    level: float | None
    wavelength_nm: float | None


@dataclass
class ManufacturingResult:
    """Simulated runs of a design: the deposited thicknesses (runs, films),
    the runs that failed (and why), which met every target, the spectra's
    percentile bands and the kept runs' monitoring records.

    Examples
    --------
    See :func:`filmstack_tools.manufacturing.simulate`.
    """

    stack: Stack
    targets: list[Target]
    monitor: Monitor
    errors: Errors
    seed: int
    design_nm: FloatArray
    deposited_nm: FloatArray
    failed: npt.NDArray[np.bool_]
    failures: dict[int, str]
    passed: npt.NDArray[np.bool_]
    wavelengths_nm: FloatArray | None
    records: list[list[Record]] = field(default_factory=list)
    bands_nm: FloatArray | None = None
    bands_label: str = ""
    nominal: FloatArray | None = None
    bands: dict[int, FloatArray] = field(default_factory=dict)
    index_factors: dict[str, FloatArray] = field(default_factory=dict)

    @property
    def runs(self) -> int:
        return int(self.deposited_nm.shape[0])

    @property
    def yield_(self) -> float:
        """The fraction of runs that terminated every film and met every
        target (NaN without targets)."""
        if not self.targets:
            return math.nan
        return float(self.passed.mean())

    @property
    def errors_nm(self) -> FloatArray:
        """Deposited minus designed thickness (runs, films), nm."""
        return np.asarray(self.deposited_nm - self.design_nm, dtype=float)

    def layer_statistics(self) -> list[dict[str, Any]]:
        """Per film: mean and standard deviation of its thickness error (nm
        and relative) over the runs that did not fail, and the correlation
        of its error with that of the film deposited just before it."""
        ok = ~self.failed
        e = self.errors_nm[ok]
        out = []
        F = self.design_nm.size
        for k in range(F):
            row: dict[str, Any] = {
                "film": k + 1, "material": self.stack.layers[k].material.name,
                "design_nm": float(self.design_nm[k]),
                "mean_error_nm": float(e[:, k].mean()) if e.size else math.nan,
                "std_error_nm": float(e[:, k].std()) if e.size else math.nan}
            row["std_relative"] = row["std_error_nm"] / self.design_nm[k] \
                if self.design_nm[k] > 0 else math.nan
            below = k + 1  # deposited just before film k
            corr = math.nan
            if below < F and e.shape[0] > 2 and e[:, k].std() > 0 and e[:, below].std() > 0:
                corr = float(np.corrcoef(e[:, k], e[:, below])[0, 1])
            row["correlation_with_previous"] = corr
            if self.wavelengths_nm is not None:
                row["monitor_wavelength_nm"] = float(self.wavelengths_nm[k])
            out.append(row)
        return out

    def summary_dict(self) -> dict[str, Any]:
        return {
            "yield": None if math.isnan(self.yield_) else self.yield_,
            "runs": self.runs, "strategy": self.monitor.strategy, "seed": self.seed,
            "failed_runs": int(self.failed.sum()),
            "monitor_wavelength_nm": None if self.wavelengths_nm is None
            else sorted(set(float(w) for w in self.wavelengths_nm)),
            "targets": [t.label + " " + t.goal for t in self.targets],
            "failures": {str(r): why for r, why in list(self.failures.items())[:20]},
        }

    def summary(self) -> str:
        lines = [f"{self.runs} runs of {self.stack.name} ({self.design_nm.size} films) under "
                 f"{self.monitor.strategy} monitoring"]
        if self.wavelengths_nm is not None and self.monitor.strategy != "time":
            wl = sorted(set(float(w) for w in self.wavelengths_nm))
            lines.append("monitoring wavelength: " + ", ".join(f"{w:g}" for w in wl[:8])
                         + (" ..." if len(wl) > 8 else "") + " nm")
        if self.targets:
            design = bool(meets(self.stack, self.targets, self.design_nm[None, :])[0])
            lines.append(f"yield: {self.yield_:.3f} ({int(self.passed.sum())} of {self.runs} "
                         "runs meet every target; the design itself "
                         f"{'does' if design else 'does not'})")
        if self.failed.any():
            first_run = next(iter(self.failures))
            lines.append(f"{int(self.failed.sum())} runs failed; run {first_run}: "
                         f"{self.failures[first_run]}")
        stats = self.layer_statistics()
        worst = sorted(stats, key=lambda r: -abs(r["std_error_nm"]))[:5]
        lines.append("films with the largest thickness spread (nm, 1 sigma):")
        for r in worst:
            lines.append(f"  film {r['film']} ({r['material']}, {r['design_nm']:.2f} nm): "
                         f"mean {r['mean_error_nm']:+.3f}, sigma {r['std_error_nm']:.3f}")
        return "\n".join(lines)

    def plot_bands(self, path: Any = None) -> Any:
        """The design's spectrum with the runs' 5-95 % and 25-75 % bands and
        the targets."""
        from ..plots import manufacturing as figures
        return figures.plot_bands(self, path)

    def plot_monitoring(self, run: int = 0, path: Any = None) -> Any:
        """The signal of kept run `run` against deposited (nominal) thickness,
        film after film, with each film's termination marked."""
        from ..plots import manufacturing as figures
        return figures.plot_monitoring(self, run, path)

    def set_bands(self, factors: dict[str, FloatArray], bands_nm: FloatArray | None) -> None:
        """The design's spectrum and the percentile bands (5, 25, 50, 75, 95) of
        at most 2,000 kept runs' spectra over `bands_nm` (default: the targets'
        range, padded), in the first R/T target's quantity and angle."""
        stack, targets = self.stack, self.targets
        first_rt = next((t for t in targets if t.quantity in ("R", "T", "A") and not t.colour),
                        None)
        kind, pol = (first_rt.quantity, first_rt.pol) if first_rt is not None else ("T", "avg")
        angle = float(first_rt.angles[0]) if first_rt is not None else 0.0
        if bands_nm is None:
            if targets:
                lo = min(float(t.wavelength_nm.min()) for t in targets)
                hi = max(float(t.wavelength_nm.max()) for t in targets)
                pad = 0.1 * (hi - lo) if hi > lo else 0.05 * lo
                lo, hi = max(lo - pad, 1.0), hi + pad
            else:
                lo, hi = 400.0, 800.0
            bands_nm = np.linspace(lo, hi, 301)
        wl = np.asarray(bands_nm, dtype=float)
        use = np.flatnonzero(~self.failed)[:2000]
        design = batch(stack.matrices(wl)[0], np.array([[0.0, *self.design_nm, 0.0]]),
                       [angle], wl)
        self.nominal = np.asarray(select(design, kind, pol))[0, :, 0]
        self.bands_nm, self.bands_label = wl, f"{kind}_{pol} at {angle:g} deg"
        if use.size == 0:
            return
        sub = {m: v[use] for m, v in factors.items()}
        X = np.concatenate([np.asarray(select(rt, kind, pol))[:, :, 0] for _, rt in
                            _spectra(stack, self.deposited_nm[use], sub, wl, np.array([angle]))])
        self.bands = {p: np.percentile(X, p, axis=0) for p in (5, 25, 50, 75, 95)}
