"""The coater's settings, its error sources, and how the instrument decides to
close the shutter.

Time is counted in nominal nanometres: tau = the thickness the film would
have at its material's nominal rate (``rate_nm_s``), so tau / rate_nm_s is
the time in seconds. The instrument samples every ``sample_nm`` of tau and
knows only tau and its (noisy) signal.

Termination rules, all applied to the samples as they arrive:

- ``time``: close at tau = the film's nominal thickness.
- ``level``: close where the signal reaches the value the design predicts at
  the film's end, approached from the side the design predicts; armed after
  the last turning point the design has before the end.
- ``turning-point``: close at the extremum of the signal the film ends on (the
  design's film must end on one).
- ``broadband``: close at the minimum of the mean square difference between
  the measured spectrum and the one the design predicts at the film's end;
  armed after half the nominal time.

For the three optical rules the instrument fits, after each sample, a
quadratic by least squares to the last ``window_nm`` of samples (by default
a fifth of the film's quarter wave at the monitoring wavelength; for
broadband monitoring, to the mean square difference between the measured
and the predicted spectrum). It closes at the time the fit places the
extremum (or the level crossing), once that time falls before the next
sample (never before the current one). An extremum counts only where the
fit's curvature has its sign and stands above noise (SIGNIFICANCE times its
standard error from the scatter about the fit), its vertex no further back
than the window.

A quadratic through a window on one side of an extremum places it with a
bias from the curve's shape (about 1 nm for a fifth of a quarter wave). The
instrument knows that bias: it is the same fit's error on the curve it
predicts at the same place, and it is subtracted (for the level, from the
fit's value and slope). A run without errors therefore stops at the
design's thickness, whatever the window.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .._types import FloatArray

STRATEGIES = ("time", "level", "turning-point", "broadband")
# The smallest change of the signal over a film, relative to its largest
# value there, for the film to be monitored at all, and over the film's
# last 1 % for a level cut to be defined: a photometer resolves a few 1e-5
# of its reading, and a cut decided below that is decided by its noise.
MIN_SWING = 1e-3
MIN_LEVEL_SLOPE = 2e-5
# A film ends on a turning point when the design's nearest extremum lies
# within this fraction of its thickness (or 0.5 nm) of its end.
TP_MATCH = 0.01
# A fitted curvature is taken for an extremum when it exceeds this many
# standard errors: at 3 a window of noise alone passes about once in 740.
SIGNIFICANCE = 3.0
# The default fit window as a fraction of the film's quarter wave.
WINDOW_QW = 0.2


@dataclass
class Monitor:
    """How the coater monitors and stops each film.

    ``strategy``: time, level, turning-point or broadband (see the module).
    ``wavelength_nm``: the monitoring wavelength, one for all films or one
    per film (level and turning-point); ``broadband_nm``: the spectrometer's
    wavelengths (broadband; default 41 across the targets). ``quantity`` R
    or T of the monitored chip at ``angle_deg`` in polarisation ``pol``;
    ``back_side``: the chip is a plate of ``substrate_mm`` whose back face
    counts. ``witness``: monitor a witness chip that receives
    ``witness_ratio`` times the product's thickness, changed for a fresh one
    before each film listed in ``witness_changes`` (films numbered as in fits:
    1 under the ambient, the last one deposited). ``rate_nm_s``: the nominal rate, one or per material name.
    ``limit``: the operator stops a film that has not been terminated after
    this many times its nominal time, and the run fails.
    ``re_estimate`` (broadband): after each film the instrument fits its
    thickness to the last spectrum and predicts the next films on what it
    found instead of on the design.
    """

    strategy: str = "turning-point"
    wavelength_nm: float | Sequence[float] | None = None
    broadband_nm: Sequence[float] | None = None
    quantity: str = "T"
    angle_deg: float = 0.0
    pol: str = "avg"
    back_side: bool = True
    substrate_mm: float = 1.0
    witness: bool = False
    witness_ratio: float = 1.0
    witness_changes: Sequence[int] = ()
    rate_nm_s: float | Mapping[str, float] = 0.5
    sample_nm: float = 0.1
    window_nm: float | None = None
    limit: float = 1.5
    re_estimate: bool = False

    def __post_init__(self) -> None:
        if self.strategy not in STRATEGIES:
            raise ValueError(f"strategy must be one of {', '.join(STRATEGIES)}, got "
                             f"{self.strategy!r}")
        if self.quantity not in ("R", "T"):
            raise ValueError(f"the monitor measures R or T, got {self.quantity!r}")
        if self.pol not in ("s", "p", "avg"):
            raise ValueError(f"pol must be s, p or avg, got {self.pol!r}")
        if not abs(self.angle_deg) < 90:
            raise ValueError(f"the monitoring angle must lie within (-90, 90), got "
                             f"{self.angle_deg}")
        for name in ("sample_nm", "window_nm", "substrate_mm", "witness_ratio"):
            v = getattr(self, name)
            if v is None and name == "window_nm":
                continue
            if not (np.isfinite(v) and v > 0):
                raise ValueError(f"{name} must be finite and > 0, got {v}")
        if self.window_nm is not None and self.window_nm < 3 * self.sample_nm:
            raise ValueError(f"window_nm ({self.window_nm}) must hold at least three samples "
                             f"of {self.sample_nm} nm")
        if not (np.isfinite(self.limit) and self.limit > 1.05):
            raise ValueError(f"limit must be above 1.05 (times a film's nominal time), got "
                             f"{self.limit}")
        rates = self.rate_nm_s.values() if isinstance(self.rate_nm_s, Mapping) \
            else [self.rate_nm_s]
        if not all(np.isfinite(r) and r > 0 for r in rates):
            raise ValueError(f"rates must be finite and > 0 nm/s, got {self.rate_nm_s}")
        if self.re_estimate and self.strategy != "broadband":
            raise ValueError("re_estimate needs a spectrum: it applies to broadband monitoring")

    def rate(self, material: str) -> float:
        if isinstance(self.rate_nm_s, Mapping):
            return float(self.rate_nm_s.get(material, 0.5))
        return float(self.rate_nm_s)


@dataclass
class Errors:
    """Error sources of a deposition run, drawn per run from one seeded
    generator.

    Rates (relative to nominal): ``thickness_noise`` the standard deviation
    of each film's own rate error (one number, or one per film: under time
    termination it is the film's relative thickness error);
    ``rate_offset`` a systematic error (one number, one per film, or per
    material name); ``rate_noise`` white noise of each sample's rate;
    ``rate_drift`` per second within a film. Shutter: ``shutter_delay_s``
    (mean, not compensated) and ``shutter_jitter_s`` (standard deviation).
    Photometer (absolute, in R or T): ``signal_noise`` white noise of each
    sample, ``signal_drift`` per second within a film (recalibrated at each
    film's start). Indices: ``index_offset`` a relative error of the complex
    index (one number or per material name), ``index_sigma`` its standard
    deviation per run and material. ``witness_ratio_sigma``: standard
    deviation of a witness chip's true thickness ratio, per chip.
    """

    thickness_noise: float | Sequence[float] = 0.0
    rate_offset: float | Sequence[float] | Mapping[str, float] = 0.0
    rate_noise: float = 0.0
    rate_drift: float = 0.0
    shutter_delay_s: float = 0.0
    shutter_jitter_s: float = 0.0
    signal_noise: float = 0.0
    signal_noise_relative: float = 0.0
    signal_drift: float = 0.0
    index_offset: float | Mapping[str, float] = 0.0
    index_sigma: float = 0.0
    witness_ratio_sigma: float = 0.0

    def __post_init__(self) -> None:
        for name in ("rate_noise", "shutter_jitter_s", "signal_noise", "signal_noise_relative",
                     "index_sigma",
                     "witness_ratio_sigma"):
            v = getattr(self, name)
            if not (np.isfinite(v) and v >= 0):
                raise ValueError(f"{name} must be finite and >= 0, got {v}")
        noise = np.atleast_1d(np.asarray(self.thickness_noise, dtype=float))
        if not (np.isfinite(noise).all() and (noise >= 0).all()):
            raise ValueError(f"thickness_noise must be finite and >= 0, got "
                             f"{self.thickness_noise}")
        for name in ("rate_drift", "shutter_delay_s", "signal_drift"):
            if not np.isfinite(getattr(self, name)):
                raise ValueError(f"{name} must be finite")

    def per_film(self, name: str, materials: Sequence[str]) -> FloatArray:
        """A rate setting as one number per film."""
        v = getattr(self, name)
        F = len(materials)
        if isinstance(v, Mapping):
            unknown = set(v) - set(materials)
            if unknown:
                raise ValueError(f"{name} names {', '.join(sorted(unknown))}, which no film "
                                 f"is made of (films: {', '.join(sorted(set(materials)))})")
            return np.array([float(v.get(m, 0.0)) for m in materials])
        arr = np.asarray(v, dtype=float)
        if arr.ndim == 0:
            return np.full(F, float(arr))
        if arr.size != F:
            raise ValueError(f"{name} has {arr.size} entries for {F} films")
        if not np.isfinite(arr).all():
            raise ValueError(f"{name} must be finite")
        return arr.ravel()

    def index_offsets(self, materials: Sequence[str]) -> dict[str, float]:
        v = self.index_offset
        names = sorted(set(materials))
        if isinstance(v, Mapping):
            unknown = set(v) - set(names)
            if unknown:
                raise ValueError(f"index_offset names {', '.join(sorted(unknown))}, which no "
                                 f"film is made of (films: {', '.join(names)})")
            return {m: float(v.get(m, 0.0)) for m in names}
        return {m: float(v) for m in names}


def quadratic_fits(Y: FloatArray, w: int, dt: float) -> tuple[FloatArray, FloatArray,
                                                              FloatArray, FloatArray]:
    """Least-squares quadratics a + b u + c u^2 through the last w samples
    (spacing dt) of every row of Y (R, S), u = 0 at the newest sample: the
    coefficients and the standard error of c from the scatter of the samples
    about the fit, each (R, S), NaN where fewer than w samples exist.

    The window sums of y, m y and m^2 y (m the sample's offset from the
    newest) come from running sums, so a sample costs the same whatever the
    window. Shifting the running sums to each window cancels digits: over
    3,000 samples the coefficients keep about 8 significant digits, far
    finer than a photometer reads."""
    R, S = Y.shape
    out = np.full((4, R, S), np.nan)
    if S < w:
        return out[0], out[1], out[2], out[3]
    u = (np.arange(w) - (w - 1)) * dt
    V = np.stack([np.ones(w), u, u * u], axis=1)
    inv = np.linalg.inv(V.T @ V)
    # Sums over the window ending at sample j of y, m y, m^2 y and y^2, with
    # m = i - j the offset from the newest sample (m = -(w-1)..0): from
    # running sums of y, i y, i^2 y with i the absolute index, shifted by
    # the window's end.
    idx = np.arange(S, dtype=float)
    zero = np.zeros((R, 1))
    c0 = np.concatenate([zero, np.cumsum(Y, axis=1)], axis=1)
    c1 = np.concatenate([zero, np.cumsum(Y * idx, axis=1)], axis=1)
    c2 = np.concatenate([zero, np.cumsum(Y * (idx * idx), axis=1)], axis=1)
    cq = np.concatenate([zero, np.cumsum(Y * Y, axis=1)], axis=1)
    s0 = c0[:, w:] - c0[:, :-w]
    s1 = c1[:, w:] - c1[:, :-w]
    s2 = c2[:, w:] - c2[:, :-w]
    sq = cq[:, w:] - cq[:, :-w]
    j = idx[w - 1:]
    m1 = s1 - j * s0  # sum of (i - j) y
    m2 = s2 - 2.0 * j * s1 + j * j * s0  # sum of (i - j)^2 y
    Vty = np.stack([s0, m1 * dt, m2 * dt * dt], axis=-1)
    coef = Vty @ inv.T
    rss = np.maximum(sq - (coef * Vty).sum(axis=-1), 0.0)
    out[:3, :, w - 1:] = np.moveaxis(coef, -1, 0)
    out[3, :, w - 1:] = np.sqrt(rss / (w - 3) * inv[2, 2])
    return out[0], out[1], out[2], out[3]


def first(cond: npt.NDArray[np.bool_]) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.bool_]]:
    """The first True of every row, and whether the row has one."""
    return np.argmax(cond, axis=1), np.asarray(cond.any(axis=1), dtype=bool)


def turning_points(tau: FloatArray, S: FloatArray) -> list[tuple[float, bool]]:
    """The extrema (tau, is_max) of a sampled smooth curve, each placed by
    the parabola through its three samples."""
    dS = np.diff(S)
    out = []
    for j in np.flatnonzero(np.sign(dS[:-1]) * np.sign(dS[1:]) < 0) + 1:
        y0, y1, y2 = S[j - 1], S[j], S[j + 1]
        den = y0 - 2 * y1 + y2
        h = tau[1] - tau[0]
        shift = 0.5 * (y0 - y2) / den * h if den != 0 else 0.0
        out.append((float(tau[j] + shift), bool(y1 > y0)))
    return out
