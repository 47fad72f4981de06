"""Spectral phase of coherent stacks: the phase, group delay and group-delay
dispersion of r and t, with every material's dispersion, in closed form.

The amplitudes are carried as truncated Taylor series in the angular
frequency omega (rad/fs) through the characteristic matrices of the films:
every quantity is a "jet" (f, df/domega, d2f/domega2). The index of every
medium enters with its own derivatives (``Material.dispersion``), the angle
of incidence in the ambient is held fixed as omega varies, and

    GD = d arg(x) / d omega           (fs)
    GDD = d2 arg(x) / d omega2        (fs^2)

for x = r or t. Time dependence exp(-i omega t) (the engine's): a delay tau
multiplies the amplitude by exp(i omega tau), so a positive GD is a delay.
The phase of r is referred to the first interface, that of t to the first
and the last interfaces. The p amplitudes follow the engine's sign
convention (r_p = -r_s at normal incidence; t_p is the ratio of the
amplitudes of E in the plane of incidence).

The derivatives of the GD and GDD by every film's thickness follow from the
prefix and suffix products of the characteristic matrices (the thickness of
film k enters only through its own matrix), so a design's gradient costs
about three times one evaluation, whatever the number of films.

Characteristic matrices grow like exp(|Im delta|) in an evanescent or
absorbing film: the results are for stacks whose films attenuate by less
than about e^300 (any dielectric design; opaque metal films are not).
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import ComplexArray, FloatArray
from ..engine.conventions import forward_q
from ..materials.base import Material
from .base import StackBase

C_NM_PER_FS = 299.792458  # speed of light in vacuum, nm/fs
Jet = tuple[ComplexArray, ComplexArray, ComplexArray]  # f, f', f'' by omega
AMPLITUDES = ("r_s", "r_p", "t_s", "t_p")


# ---- jet arithmetic (value, first and second derivative) ----------------------------------

def _mul(a: Jet, b: Jet) -> Jet:
    return a[0] * b[0], a[1] * b[0] + a[0] * b[1], a[2] * b[0] + 2 * a[1] * b[1] + a[0] * b[2]


def _add(a: Jet, b: Jet) -> Jet:
    return a[0] + b[0], a[1] + b[1], a[2] + b[2]


def _sub(a: Jet, b: Jet) -> Jet:
    return a[0] - b[0], a[1] - b[1], a[2] - b[2]


def _scale(a: Jet, s: complex) -> Jet:
    return a[0] * s, a[1] * s, a[2] * s


def _inv(a: Jet) -> Jet:
    u = 1.0 / a[0]
    return u, -a[1] * u * u, (2 * a[1] * a[1] * u - a[2]) * u * u


def _div(a: Jet, b: Jet) -> Jet:
    return _mul(a, _inv(b))


def _sqrt_branch(a: Jet, eps: ComplexArray) -> Jet:
    """sqrt with the engine's branch for n cos(theta) in media of n^2 = eps
    (conventions.forward_q)."""
    q = forward_q(np.sqrt(a[0]), eps)
    return q, a[1] / (2 * q), a[2] / (2 * q) - a[1] * a[1] / (4 * q**3)


def _sincos(a: Jet) -> tuple[Jet, Jet]:
    s, c = np.sin(a[0]), np.cos(a[0])
    return ((s, c * a[1], c * a[2] - s * a[1] ** 2),
            (c, -s * a[1], -s * a[2] - c * a[1] ** 2))


# ---- the stack as jets ------------------------------------------------------------------

def index_jets(material: Material, wavelength_nm: FloatArray) -> Jet:
    """n, dn/domega, d2n/domega2 of a material (omega in rad/fs) from its
    derivatives by the wavelength: lambda = 2 pi c / omega, so dlambda/domega =
    -lambda / omega and d2lambda/domega2 = 2 lambda / omega^2."""
    n, d1, d2 = material.dispersion(wavelength_nm)
    omega = 2 * np.pi * C_NM_PER_FS / wavelength_nm
    dl, ddl = -wavelength_nm / omega, 2 * wavelength_nm / omega**2
    return n, d1 * dl, d2 * dl**2 + d1 * ddl


def _stack(j: Jet) -> ComplexArray:
    return np.stack(np.broadcast_arrays(*j))


def _jmm(a: ComplexArray, b: ComplexArray) -> ComplexArray:
    """Product of two matrix jets (axis 0 the order; the matrices last)."""
    return np.stack([a[0] @ b[0], a[1] @ b[0] + a[0] @ b[1],
                     a[2] @ b[0] + 2 * (a[1] @ b[1]) + a[0] @ b[2]])


def _part(j: Jet, index: Any) -> Jet:
    return j[0][index], j[1][index], j[2][index]


class _Solution:
    """The jets of one stack on a (W, A) grid for one polarisation, all films
    at once: the characteristic matrices M_k (as matrix jets of shape (3, L,
    W, A, 2, 2)), the prefix products P_k = M_1 ... M_k and the suffix
    vectors v_k = M_(k+1) ... M_L (1, eta_sub)."""

    def __init__(self, n: Sequence[Jet], d: Sequence[float], omega: FloatArray,
                 angles_deg: FloatArray, pol: str) -> None:
        W, A, L = omega.size, angles_deg.size, len(d) - 2
        # Every medium's index jet, shape (media, W, 1).
        nj: Jet = tuple(np.stack([np.broadcast_to(j[o], (W,)) for j in n])[:, :, None]
                        for o in range(3))  # type: ignore[assignment]
        sin0 = np.sin(np.radians(angles_deg))[None, None, :]
        # Snell's invariant n0 sin(theta0), theta0 fixed as omega varies.
        s: Jet = (nj[0][:1] * sin0, nj[1][:1] * sin0, nj[2][:1] * sin0)
        q = _sqrt_branch(_sub(_mul(nj, nj), _mul(s, s)), nj[0] * nj[0])  # n cos(theta), (media, W, A)
        # Admittances (units of the vacuum's), on the tangential fields:
        # s: n cos(theta); p: n / cos(theta) = n^2 / (n cos theta).
        eta = q if pol == "s" else _div(_mul(nj, nj), q)
        self.pol = pol
        self.n0, self.nsub = _part(nj, 0), _part(nj, -1)
        self.q0, self.qsub = _part(q, 0), _part(q, -1)
        self.eta0 = _part(eta, 0)
        qf, ef = _part(q, slice(1, -1)), _part(eta, slice(1, -1))
        thick = np.asarray(d[1:-1], dtype=float)[:, None, None]
        w = omega[None, :, None]
        # delta = omega q d / c, the films' phase thicknesses; dd = d delta / d d (per nm).
        dd: Jet = ((w * qf[0]) / C_NM_PER_FS, (qf[0] + w * qf[1]) / C_NM_PER_FS,
                   (2 * qf[1] + w * qf[2]) / C_NM_PER_FS)
        sn, cs = _sincos((dd[0] * thick, dd[1] * thick, dd[2] * thick))
        shape = (3, L, W, A, 2, 2)
        # Characteristic matrices for exp(-i omega t):
        # [[cos, -i sin / eta], [-i eta sin, cos]]; and their derivatives by
        # the thickness, d delta/d d [[-sin, -i cos / eta], [-i eta cos, -sin]].
        self.M = np.empty(shape, dtype=complex)
        self.dM = np.empty(shape, dtype=complex)
        if L:
            self.M[..., 0, 0] = _stack(cs)
            self.M[..., 1, 1] = self.M[..., 0, 0]
            self.M[..., 0, 1] = -1j * _stack(_div(sn, ef))
            self.M[..., 1, 0] = -1j * _stack(_mul(sn, ef))
            self.dM[..., 0, 0] = -_stack(_mul(sn, dd))
            self.dM[..., 1, 1] = self.dM[..., 0, 0]
            self.dM[..., 0, 1] = -1j * _stack(_mul(_div(cs, ef), dd))
            self.dM[..., 1, 0] = -1j * _stack(_mul(_mul(cs, ef), dd))
        # Prefix products P[:, k] = M_1 ... M_k (P[:, 0] = I) and suffix
        # vectors V[:, k] = M_(k+1) ... M_L (1, eta_sub) (V[:, L] = (1, eta_sub)).
        self.P = np.zeros((3, L + 1, W, A, 2, 2), dtype=complex)
        self.P[0, 0, ..., 0, 0] = 1.0
        self.P[0, 0, ..., 1, 1] = 1.0
        for k in range(L):
            self.P[:, k + 1] = _jmm(self.P[:, k], self.M[:, k])
        self.V = np.zeros((3, L + 1, W, A, 2, 1), dtype=complex)
        self.V[0, L, ..., 0, 0] = 1.0
        self.V[:, L, ..., 1, 0] = _stack(_part(eta, -1))
        for k in range(L - 1, -1, -1):
            self.V[:, k] = _jmm(self.M[:, k], self.V[:, k + 1])
        self.B: Jet = (self.V[0, 0, ..., 0, 0], self.V[1, 0, ..., 0, 0], self.V[2, 0, ..., 0, 0])
        self.C: Jet = (self.V[0, 0, ..., 1, 0], self.V[1, 0, ..., 1, 0], self.V[2, 0, ..., 1, 0])

    def _p_factor(self, which: str) -> Jet | None:
        """The engine's p convention on top of the tangential-field amplitudes:
        r_p = -r_s at normal incidence; t_p from the tangential E (E cos
        theta) to the amplitude of E, a factor cos(theta_0) / cos(theta_sub)."""
        if self.pol != "p":
            return None
        if which == "r":
            one = np.ones_like(self.B[0])
            return -one, 0 * one, 0 * one
        return _div(_div(self.q0, self.n0), _div(self.qsub, self.nsub))

    def amplitude(self, which: str) -> Jet:
        """r or t from (B, C) = M (1, eta_sub)."""
        e0 = self.eta0
        D = _add(_mul(e0, self.B), self.C)
        x = _div(_sub(_mul(e0, self.B), self.C), D) if which == "r" else _div(_scale(e0, 2.0), D)
        f = self._p_factor(which)
        return x if f is None else _mul(x, f)

    def amplitude_derivatives(self, which: str) -> Jet:
        """d x / d d_k (x = r or t; per nm) for every film k at once (each
        array of shape (L, W, A)), from (dB, dC) = P_(k-1) (dM_k / d d_k) v_k."""
        e0 = self.eta0
        D = _add(_mul(e0, self.B), self.C)
        iD2 = _inv(_mul(D, D))
        if which == "r":
            # r = (e0 B - C) / (e0 B + C): dr = 2 e0 (C dB - B dC) / D^2.
            wB = _scale(_mul(_mul(e0, self.C), iD2), 2.0)
            wC = _scale(_mul(_mul(e0, self.B), iD2), -2.0)
        else:
            # t = 2 e0 / D: dt = -2 e0 (e0 dB + dC) / D^2.
            wC = _scale(_mul(e0, iD2), -2.0)
            wB = _mul(wC, e0)
        dv = _jmm(self.P[:, :-1], _jmm(self.dM, self.V[:, 1:]))  # (3, L, W, A, 2, 1)
        dB: Jet = (dv[0, ..., 0, 0], dv[1, ..., 0, 0], dv[2, ..., 0, 0])
        dC: Jet = (dv[0, ..., 1, 0], dv[1, ..., 1, 0], dv[2, ..., 1, 0])
        dx = _add(_mul(wB, dB), _mul(wC, dC))
        f = self._p_factor(which)
        return dx if f is None else _mul(dx, f)


def _gd_gdd(x: Jet) -> tuple[FloatArray, FloatArray, FloatArray]:
    """arg x, d arg x / d omega and d2 arg x / d omega2 from the jet of x:
    arg x = Im log x, (log x)' = x'/x, (log x)'' = x''/x - (x'/x)^2."""
    # Where x is exactly 0 (a perfect antireflection, an index-matched
    # film's r) the phase has no derivative: NaN, without a warning.
    with np.errstate(divide="ignore", invalid="ignore"):
        u = x[1] / x[0]
        return np.angle(x[0]), u.imag, (x[2] / x[0] - u * u).imag


def _gd_gdd_derivatives(x: Jet, dx: Jet) -> tuple[FloatArray, FloatArray]:
    """d GD and d GDD along a change dx of the jet of x (NaN where x = 0, as
    GD and GDD themselves)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        u = x[1] / x[0]
        du = dx[1] / x[0] - x[1] * dx[0] / x[0] ** 2
        dv = dx[2] / x[0] - x[2] * dx[0] / x[0] ** 2
        return du.imag, (dv - 2 * u * du).imag


def _jets_of(stack: StackBase, wavelength_nm: FloatArray) -> tuple[list[Jet], list[float]]:
    stack = stack.sliced(wavelength_nm)
    mats = [stack.ambient, *(layer.material for layer in stack.layers), stack.substrate]
    d = [0.0, *(layer.thickness_nm for layer in stack.layers), 0.0]
    jets = [index_jets(m, wavelength_nm) for m in mats]
    # The ambient as the light's angle takes it: lossless (a trace of kappa
    # dropped with a warning, more refused).
    lossless = stack.entry_index(wavelength_nm)
    if np.any(lossless != jets[0][0]):
        jets[0] = (lossless, np.asarray(jets[0][1].real, dtype=np.complex128),
                   np.asarray(jets[0][2].real, dtype=np.complex128))
    return jets, d


def phase_response(stack: StackBase, wavelength_nm: npt.ArrayLike,
                   angle_deg: npt.ArrayLike = 0.0) -> dict[str, FloatArray]:
    """Phase, group delay and group-delay dispersion of r and t of a coherent stack.

    Every material's dispersion enters (``Material.dispersion``); the angle of
    incidence in the ambient is held fixed as the frequency varies. See the
    module's description for the conventions.

    Parameters
    ----------
    stack : Stack
        A coherent stack (no incoherent layer).
    wavelength_nm : array_like, shape (W,)
        Vacuum wavelengths, nm, > 0.
    angle_deg : array_like, shape (A,)
        Angles of incidence in the ambient, degrees, strictly within -90..90.

    Returns
    -------
    dict of str to ndarray, each of shape (W, A)
        ``phase_r_s`` (rad, in (-pi, pi]), ``gd_r_s`` (group delay d phase /
        d omega, fs), ``gdd_r_s`` (group-delay dispersion, fs^2), and the same
        for ``r_p``, ``t_s`` and ``t_p``. NaN where the amplitude is exactly 0.

    Raises
    ------
    StackError
        For a stack with an incoherent layer.
    ValueError
        For wavelengths <= 0 or not finite, or angles outside -90..90.

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, lookup, phase_response
    >>> glass = lookup("BK7")
    >>> slab = Stack(glass, [Layer(glass, 1e6)], glass)  # 1 mm of glass, index-matched
    >>> out = phase_response(slab, [800.0], 0.0)
    >>> round(float(out["gd_t_s"][0, 0]))  # n_g d / c: about 5 ps
    5092
    """
    stack._coherent("phase quantities")
    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    ang = np.atleast_1d(np.asarray(angle_deg, dtype=float)).ravel()
    if not (np.isfinite(wl).all() and (wl > 0).all()):
        raise ValueError("wavelengths must be finite and > 0")
    if not (np.abs(ang) < 90).all():
        raise ValueError("angles must lie strictly between -90 and 90 degrees")
    jets, d = _jets_of(stack, wl)
    omega = 2 * np.pi * C_NM_PER_FS / wl
    out: dict[str, FloatArray] = {}
    for pol in ("s", "p"):
        sol = _Solution(jets, d, omega, ang, pol)
        for name in ("r", "t"):
            x = sol.amplitude(name)
            ph, gd, gdd = _gd_gdd(x)
            out[f"phase_{name}_{pol}"], out[f"gd_{name}_{pol}"] = ph, gd
            out[f"gdd_{name}_{pol}"] = gdd
    return out


def phase_target(jets: Sequence[Jet], d: Sequence[float], wavelength_nm: FloatArray,
                 angles_deg: FloatArray, which: str, pol: str, order: int, gradient: bool
                 ) -> tuple[FloatArray, FloatArray | None]:
    """GD (order 1, fs) or GDD (order 2, fs^2) of x = r or t in polarisation
    s, p or avg (the mean of the two) on the grid (W, A) of a coherent stack
    given by the index jets of its media (:func:`index_jets`, ambient first)
    and their thicknesses `d` (nm; the outer media's are not read); with
    `gradient`, its derivatives by every layer's thickness (W, A, L + 2; 0
    for the outer media), per nm."""
    omega = 2 * np.pi * C_NM_PER_FS / wavelength_nm
    # At normal incidence s and p share their phase derivatives (r_p = -r_s,
    # t_p = t_s), so the mean is the s value.
    normal = not np.any(angles_deg)
    pols = ("s",) if pol == "s" or (pol == "avg" and normal) else \
        ("p",) if pol == "p" else ("s", "p")
    X = np.zeros((wavelength_nm.size, angles_deg.size))
    dX = np.zeros((*X.shape, len(d))) if gradient else None
    for p in pols:
        sol = _Solution(jets, d, omega, angles_deg, p)
        x = sol.amplitude(which)
        X += _gd_gdd(x)[order] / len(pols)
        if dX is not None and len(d) > 2:
            dx = sol.amplitude_derivatives(which)
            dX[:, :, 1:-1] += np.moveaxis(_gd_gdd_derivatives(x, dx)[order - 1], 0, -1) / len(pols)
    return X, dX
