"""The conventions every route of the package shares, each written once.

* Indices n + i kappa, kappa > 0 absorbs; time dependence exp(-i omega t).
* The normal wave number q = n cos(theta) of a medium takes the forward
  branch: Im q > 0 (the wave decays into the medium), or Re q > 0 where
  |Im q| is rounding noise (a lossless medium, which carries power
  forward); a propagating wave (Re q^2 > 0) in a medium of Re n^2 > 0
  takes Re q > 0, the wave that carries power forward, whatever the sign
  of Im q (the two rules differ only for a complex Snell invariant and
  for gain). The package's C++ kernels apply the same rule.
* The entry medium is taken as lossless: a trace of absorption or gain
  (abs(kappa) up to ENTRY_KAPPA) is dropped with an EntryMediumWarning, so the
  light's angle comes from the real part of its index; more is refused.
  (A plane wave at a real angle in an absorbing medium is not well posed;
  its absorption lies outside the stack and changes nothing of R and T.)
* Ellipsometry: rho = r_p / r_s = tan(psi) exp(i Delta), psi in [0, 90]
  degrees, Delta in (-180, 180]. psi and Delta come from |r_p|, |r_s| and
  r_p conj(r_s), so that r_s = 0 still gives psi = 90 degrees; the C++
  kernels form them the same way.
* Differences of Delta (residuals, target deviations) are taken modulo 360
  degrees, into [-180, 180).
"""

from __future__ import annotations

import warnings

import numpy as np
import numpy.typing as npt

from .._types import ComplexArray, FloatArray
from ..errors import EntryMediumWarning

#: Degrees per radian.
DEG = 180.0 / np.pi

#: |Im q| below which q counts as real (rounding noise of a lossless
#: medium's square root, whose Im is ~1e-16 of |q|).
REAL_Q = 1e-12


#: The largest abs(kappa) of an entry medium taken as its real part (database
#: glasses carry 1e-9 .. 1e-6); an entry medium beyond it is refused.
ENTRY_KAPPA = 1e-4


def forward_q(q: ComplexArray, eps: npt.ArrayLike | None = None) -> ComplexArray:
    """q (any shape) on the forward branch: Im q > 0, or Re q > 0 where |Im q|
    <= REAL_Q. With `eps`, the media's n^2 (broadcast against q), a
    propagating wave (Re q^2 > 0) in a medium of Re eps > 0 takes Re q > 0
    (the wave that carries power forward)."""
    q = np.asarray(q, dtype=np.complex128)
    flip = (q.imag < -REAL_Q) | ((np.abs(q.imag) <= REAL_Q) & (q.real < 0))
    if eps is not None:
        e = np.asarray(eps, dtype=np.complex128)
        by_flow = ((q * q).real > 0) & (e.real > 0)
        flip = np.where(by_flow, q.real < 0, flip)
    return np.asarray(np.where(flip, -q, q), dtype=np.complex128)


def entry_index(n0: npt.ArrayLike, medium: str,
                error: type[ValueError] = ValueError) -> ComplexArray:
    """The entry medium's indices `n0` (any shape) as the light's angle takes
    them: unchanged when lossless; their real part, with an
    EntryMediumWarning naming `medium` and its largest abs(kappa), when that is
    at most ENTRY_KAPPA; else `error` naming the medium."""
    n = np.asarray(n0, dtype=np.complex128)
    kappa = float(np.abs(n.imag).max(initial=0.0))
    if kappa == 0.0:
        return n
    if not kappa <= ENTRY_KAPPA:
        raise error(f"{medium}: the entry medium absorbs (|kappa| up to {kappa:.3g}); a plane "
                    "wave at a real angle is not defined in it. Give a lossless entry medium "
                    f"(|kappa| <= {ENTRY_KAPPA:g} is taken as its real part)")
    warnings.warn(EntryMediumWarning(
        f"{medium}: the entry medium has |kappa| up to {kappa:.3g}; the light's angle is taken "
        "from the real part of its index (its absorption lies outside the stack and changes "
        "nothing of R and T)"), stacklevel=2)
    return np.asarray(n.real, dtype=np.complex128)


def wrap_delta(delta_deg: npt.ArrayLike) -> FloatArray:
    """Delta (degrees) from (-180, 180] as arctan2 gives it, with -180 turned
    to 180 (a real negative rho is 180 degrees)."""
    d = np.asarray(delta_deg, dtype=float)
    return np.where(d <= -180.0, 180.0, d)


def psi_delta(num: npt.ArrayLike, den: npt.ArrayLike) -> tuple[FloatArray, FloatArray]:
    """psi and Delta (degrees) of the ratio num / den: psi from |num| and
    |den|, Delta from num conj(den)."""
    num, den = np.asarray(num), np.asarray(den)
    psi = np.degrees(np.arctan2(np.abs(num), np.abs(den)))
    cross = num * np.conj(den)
    return psi, wrap_delta(np.degrees(np.arctan2(cross.imag, cross.real)))


def delta_difference(diff_deg: npt.ArrayLike) -> FloatArray:
    """A difference of two Deltas (degrees) taken modulo 360, into [-180, 180)."""
    return np.asarray((np.asarray(diff_deg) + 180.0) % 360.0 - 180.0, dtype=float)


def psi_delta_derivatives(r_s: npt.ArrayLike, r_p: npt.ArrayLike, dr_s: npt.ArrayLike,
                          dr_p: npt.ArrayLike) -> tuple[FloatArray, FloatArray]:
    """The derivatives (degrees per unit of the parameter) of psi and Delta
    from those of r_s and r_p: d|r| = Re(conj(r) dr) / |r| gives
    dpsi = (|r_s| d|r_p| - |r_p| d|r_s|) / (|r_s|^2 + |r_p|^2), and
    dDelta = Im(dr_p / r_p) - Im(dr_s / r_s)."""
    rs, rp = np.asarray(r_s), np.asarray(r_p)
    drs, drp = np.asarray(dr_s), np.asarray(dr_p)
    ars, arp = np.abs(rs), np.abs(rp)
    dars = (np.conj(rs) * drs).real / ars
    darp = (np.conj(rp) * drp).real / arp
    return (np.asarray(DEG * (ars * darp - arp * dars) / (ars**2 + arp**2), dtype=float),
            np.asarray(DEG * ((drp / rp).imag - (drs / rs).imag), dtype=float))
