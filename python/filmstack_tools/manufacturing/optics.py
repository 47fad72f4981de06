"""The signal of an optical monitor while a film grows on a chip.

Conventions: indices N = n + i kappa (kappa > 0 absorbs), fields
proportional to exp(i (q k0 z - omega t)) with k0 = 2 pi / lambda and q the
normal component of N in a medium (N^2 = q^2 + s^2, s the Snell invariant
of the ambient, q on the forward branch of
:func:`filmstack_tools.engine.conventions.forward_q`). Tilted admittances,
in units of the vacuum's: eta = q (s polarisation), N^2 / q (p).

A film of thickness t has the characteristic matrix

    [[cos delta, -i sin delta / eta], [-i eta sin delta, cos delta]],
    delta = k0 q t,

which carries the tangential fields (E, H) at its bottom to those at its
top. Films on a substrate give [B, C] = M [1, eta_sub] (M the product of
the films' matrices, the top film on the left), and then

    r = (eta_0 B - C) / (eta_0 B + C),  T = 4 Re eta_0 Re eta_sub / |eta_0 B + C|^2.

Seen from the substrate the same films have M with its diagonal swapped
(the product of the films' matrices in the reverse order). Only powers are
formed here, so the p polarisation's sign convention of r does not enter.

The back side of the substrate (the chip of a monitor is a plate of
``substrate_mm`` in the ambient) adds in power: with the films' R_f (from
the ambient), R_f' (from the substrate), T_f (the same both ways between
lossless media), the bare back face's R_b, T_b and the substrate's
single-pass internal transmittance tau,

    R = R_f + T_f^2 tau^2 R_b / (1 - R_f' R_b tau^2),
    T = T_f tau T_b / (1 - R_f' R_b tau^2).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import FloatArray
from ..engine.conventions import forward_q

ComplexArray = npt.NDArray[np.complex128]


@dataclass
class Optics:
    """What a monitor's chip looks like at the monitoring wavelengths (W) in
    its polarisations (P: one, or s and p for their mean): the ambient's and
    the substrate's admittances (W, P), the back face and the substrate's
    internal transmittance (W, P) when the back side counts, and the Snell
    invariant s (W, 1)."""

    wavelength_nm: FloatArray
    invariant: ComplexArray
    pols: tuple[str, ...]
    eta0: ComplexArray
    eta_sub: ComplexArray
    quantity: str
    back: tuple[FloatArray, FloatArray, FloatArray] | None

    @classmethod
    def build(cls, wavelength_nm: npt.ArrayLike, n_ambient: npt.ArrayLike,
              n_substrate: npt.ArrayLike, angle_deg: float, pol: str, quantity: str,
              substrate_mm: float | None) -> Optics:
        wl = np.asarray(wavelength_nm, dtype=float).ravel()
        n0 = np.asarray(n_ambient, dtype=complex).real.astype(complex).ravel()
        ns = np.asarray(n_substrate, dtype=complex).ravel()
        pols: tuple[str, ...] = (pol,) if pol in ("s", "p") else \
            (("s",) if angle_deg == 0.0 else ("s", "p"))
        s = (n0 * np.sin(np.radians(angle_deg)))[:, None]
        eta0 = cls.admittance(n0[:, None], s, pols)
        eta_sub = cls.admittance(ns[:, None], s, pols)
        back = None
        if substrate_mm is not None:
            # The back face: from the substrate into the ambient behind it.
            r_b = (eta_sub - eta0) / (eta_sub + eta0)
            R_b = np.abs(r_b) ** 2
            # The back face's own transmittance: the substrate's loss is in tau.
            T_b = 1.0 - R_b
            q_s = forward_q(np.sqrt(ns[:, None] ** 2 - s**2), ns[:, None] ** 2)
            tau = np.exp(-2.0 * (2.0 * np.pi / wl[:, None]) * q_s.imag * substrate_mm * 1e6)
            back = (R_b, T_b, np.broadcast_to(tau, R_b.shape).copy())
        return cls(wl, s, pols, eta0, eta_sub, quantity, back)

    @staticmethod
    def admittance(N: ComplexArray, s: ComplexArray, pols: tuple[str, ...]) -> ComplexArray:
        """Tilted admittances (..., P) of media of index N (..., 1)."""
        q = forward_q(np.sqrt(N * N - s * s), N * N)
        return np.concatenate([q if p == "s" else N * N / q for p in pols], axis=-1)

    def film(self, N: ComplexArray) -> tuple[ComplexArray, ComplexArray]:
        """k0 q (1/nm) and eta of films of index N (..., W): each (..., W, P)."""
        N = np.asarray(N, dtype=complex)[..., None]
        q = forward_q(np.sqrt(N * N - self.invariant**2), N * N)
        eta = self.admittance(N, self.invariant, self.pols)
        kq = (2.0 * np.pi / self.wavelength_nm)[:, None] * q
        return np.broadcast_to(kq, eta.shape), eta

    def take(self, k: int) -> Optics:
        """The same chip at the k-th monitoring wavelength alone."""
        sl = slice(k, k + 1)
        back = None if self.back is None else tuple(b[sl] for b in self.back)
        return Optics(self.wavelength_nm[sl], self.invariant[sl], self.pols, self.eta0[sl],
                      self.eta_sub[sl], self.quantity, back)  # type: ignore[arg-type]

    def identity(self, runs: int) -> ComplexArray:
        """The matrices (runs, W, P, 2, 2) of a bare chip."""
        out = np.zeros((runs, self.wavelength_nm.size, len(self.pols), 2, 2), dtype=complex)
        out[..., 0, 0] = out[..., 1, 1] = 1.0
        return out

    @staticmethod
    def grow(M: ComplexArray, kq: ComplexArray, eta: ComplexArray,
             t: npt.ArrayLike) -> ComplexArray:
        """The matrices after a film (kq, eta: (R, W, P)) of thickness t (R,)
        nm is laid on chips M (R, W, P, 2, 2)."""
        d = kq * np.asarray(t, dtype=float)[:, None, None]
        c, s = np.cos(d), np.sin(d)
        G = np.empty(M.shape, dtype=complex)
        G[..., 0, 0] = G[..., 1, 1] = c
        G[..., 0, 1] = -1j * s / eta
        G[..., 1, 0] = -1j * eta * s
        return np.asarray(G @ M)

    def signal(self, M: ComplexArray, kq: ComplexArray, eta: ComplexArray,
               t: FloatArray) -> FloatArray:
        """The monitored R or T (R, S, W) of chips M (R, W, P, 2, 2) while a
        film (kq, eta: (R, W, P)) is t (R, S) nm thick, averaged over the
        polarisations."""
        if not (np.iscomplexobj(kq) and np.abs(kq.imag).max(initial=0.0) > 0
                or np.abs(eta.imag).max(initial=0.0) > 0):
            return self._lossless_signal(M, kq.real, eta.real, t)
        return self._general_signal(M, kq, eta, t)

    def _lossless_signal(self, M: ComplexArray, kq: FloatArray, eta: FloatArray,
                         t: FloatArray) -> FloatArray:
        """signal() for a propagating wave in a lossless film: delta is real,
        every field sum is a e^(i delta) + b e^(-i delta), and every power
        |a e^(i delta) + b e^(-i delta)|^2 = |a|^2 + |b|^2
        + 2 Re(a conj(b) e^(2 i delta)): a sample costs one cosine, one sine
        and a few products of coefficients formed once per chip."""
        h = 0.5 / eta
        M00, M01, M10, M11 = M[..., 0, 0], M[..., 0, 1], M[..., 1, 0], M[..., 1, 1]
        # (coefficient of e^(i delta), of e^(-i delta)) of each entry of G M.
        m11 = (0.5 * M00 - h * M10, 0.5 * M00 + h * M10)
        m12 = (0.5 * M01 - h * M11, 0.5 * M01 + h * M11)
        m21 = (-0.5 * eta * M00 + 0.5 * M10, 0.5 * eta * M00 + 0.5 * M10)
        m22 = (-0.5 * eta * M01 + 0.5 * M11, 0.5 * eta * M01 + 0.5 * M11)
        e0, es = self.eta0, self.eta_sub

        def power(pair: tuple[ComplexArray, ComplexArray]) -> tuple[FloatArray, FloatArray,
                                                                     FloatArray]:
            a, b = pair
            ab = a * np.conj(b)
            return (np.abs(a) ** 2 + np.abs(b) ** 2, 2.0 * ab.real, -2.0 * ab.imag)

        def comb(x: tuple[ComplexArray, ComplexArray], y: tuple[ComplexArray, ComplexArray],
                 fx: Any, fy: Any) -> tuple[ComplexArray, ComplexArray]:
            return (fx * x[0] + fy * y[0], fx * x[1] + fy * y[1])

        B = comb(m11, m12, 1.0, es)
        C = comb(m21, m22, 1.0, es)
        den = power(comb(B, C, e0, 1.0))
        num = power(comb(B, C, e0, -1.0))
        d2 = 2.0 * kq[:, None] * t[:, :, None, None]  # (R, S, W, P)
        c2, s2 = np.cos(d2), np.sin(d2)

        def at(k: tuple[FloatArray, FloatArray, FloatArray]) -> FloatArray:
            return np.asarray(k[0][:, None] + k[1][:, None] * c2 + k[2][:, None] * s2)

        D = at(den)
        Tf = 4.0 * e0.real * es.real / D
        if self.back is None:
            out = Tf if self.quantity == "T" else at(num) / D
        else:
            R_b, T_b, tau = self.back
            Bp = comb(m22, m12, 1.0, e0)
            Cp = comb(m21, m11, 1.0, e0)
            Rfp = at(power(comb(Bp, Cp, es, -1.0))) / at(power(comb(Bp, Cp, es, 1.0)))
            loop = 1.0 / (1.0 - Rfp * R_b * tau * tau)
            out = (Tf * tau * T_b * loop if self.quantity == "T"
                   else at(num) / D + Tf * Tf * tau * tau * R_b * loop)
        return np.asarray(out.mean(axis=-1), dtype=float)

    def _general_signal(self, M: ComplexArray, kq: ComplexArray, eta: ComplexArray,
                        t: FloatArray) -> FloatArray:
        d = kq[:, None] * t[:, :, None, None]  # (R, S, W, P)
        c, s = np.cos(d), np.sin(d)
        ie = (-1j * s) / eta[:, None]
        ih = (-1j * s) * eta[:, None]
        M = M[:, None]
        m11 = c * M[..., 0, 0] + ie * M[..., 1, 0]
        m12 = c * M[..., 0, 1] + ie * M[..., 1, 1]
        m21 = ih * M[..., 0, 0] + c * M[..., 1, 0]
        m22 = ih * M[..., 0, 1] + c * M[..., 1, 1]
        e0, es = self.eta0, self.eta_sub
        B = m11 + m12 * es
        C = m21 + m22 * es
        den = e0 * B + C
        a2 = np.abs(den) ** 2
        Tf = 4.0 * e0.real * es.real / a2
        if self.back is None:
            out = Tf if self.quantity == "T" else np.abs(e0 * B - C) ** 2 / a2
        else:
            R_b, T_b, tau = self.back
            Rf = np.abs(e0 * B - C) ** 2 / a2
            Bp = m22 + m12 * e0
            Cp = m21 + m11 * e0
            Rfp = np.abs((es * Bp - Cp) / (es * Bp + Cp)) ** 2
            loop = 1.0 / (1.0 - Rfp * R_b * tau * tau)
            out = (Tf * tau * T_b * loop if self.quantity == "T"
                   else Rf + Tf * Tf * tau * tau * R_b * loop)
        return np.asarray(out.mean(axis=-1), dtype=float)
