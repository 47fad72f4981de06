"""Oscillator dispersion models for absorbing films, as ellipsometry users
fit them: Drude, Lorentz, Tauc-Lorentz, Cody-Lorentz, Gaussian, Tanguy's
excitons and lossless poles.

All energies in eV (E = 1239.84198 eV nm / lambda). With the time dependence
exp(-i omega t) used throughout, every model gives eps = eps1 + i eps2 with
eps2 >= 0 for absorption, and n + i kappa = sqrt(eps) on the principal
branch (kappa >= 0). Each model is causal: eps1 and eps2 are a
Kramers-Kronig pair (closed forms for Drude, Lorentz, Tauc-Lorentz, Gaussian,
Tanguy and poles; for Cody-Lorentz a principal-value integral by Gauss-Legendre
panels to 40 eV and its tail beyond, to infinity, by the substitution
u = 1 / x).
"""

from __future__ import annotations

import dataclasses
import re
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, cast

import numpy as np
import numpy.typing as npt

from .._types import ComplexArray, FloatArray
from ..errors import MaterialError
from .base import (Material, TableContext, _entry, dataclass_parameters, dataclass_table,
                   dataclass_with_parameters)

HC_EV_NM = 1239.841984  # h c in eV nm (CODATA 2018)


def energy_ev(wavelength_nm: npt.ArrayLike) -> FloatArray:
    return HC_EV_NM / np.asarray(wavelength_nm, dtype=float)


class _EpsModel(Material):
    def eps(self, E: FloatArray) -> ComplexArray:
        raise NotImplementedError

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        self.check_range(wavelength_nm)
        e = self.eps(energy_ev(wavelength_nm))
        return np.asarray(np.sqrt(e.astype(complex)), dtype=np.complex128)

    def eps_derivatives(self, E: FloatArray) -> tuple[ComplexArray, ComplexArray] | None:
        """d eps / dE and d2 eps / dE2 (per eV, per eV^2) in closed form, or
        None where the model has none (then the index is differentiated
        numerically)."""
        return None

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        wl = np.asarray(wavelength_nm, dtype=float)
        E = energy_ev(wl)
        closed = self.eps_derivatives(E)
        if closed is None:
            return super().dispersion(wl)
        n = self.index(wl)
        de, dde = closed
        # n = sqrt(eps); E = hc / wl: dE/dwl = -E / wl, d2E/dwl2 = 2 E / wl^2.
        dn_dE = de / (2 * n)
        d2n_dE2 = dde / (2 * n) - de**2 / (4 * n**3)
        dE, ddE = -E / wl, 2 * E / wl**2
        return n, np.asarray(dn_dE * dE, dtype=complex), \
            np.asarray(d2n_dE2 * dE**2 + dn_dE * ddE, dtype=complex)

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        params = {k: (tuple(float(x) for x in v) if isinstance(v, list) else float(v))
                  for k, v in entry.items() if k != "type"}
        return cast(Any, cls)(name=name, **params)  # type: ignore[no-any-return]

    def to_table(self, names: Callable[[Material], str]) -> dict[str, Any]:
        return dataclass_table(self)

    @property
    def parameters(self) -> dict[str, float]:
        return dataclass_parameters(self)

    def with_parameters(self, values: dict[str, float]) -> Material:
        return dataclass_with_parameters(self, values)

    def eps_parameter_derivative(self, key: str, E: FloatArray) -> ComplexArray:
        """d(eps)/d(parameter) at photon energies E (eV): 1 for eps_inf; else
        central differences of eps in the parameter (step 1e-6 of its size,
        one-sided where the model's bounds stop the other side; relative
        error about 1e-9). Models with a closed form override this."""
        if key == "eps_inf":
            return np.ones(E.shape, dtype=np.complex128)
        p = self.parameters[key]
        h = 1e-6 * max(abs(p), 1e-2)
        sides: list[ComplexArray | None] = []
        for v in (p + h, p - h):
            try:
                sides.append(cast(Any, self.with_parameters({key: v})).eps(E))
            except MaterialError:
                sides.append(None)
        up, down = sides
        if up is not None and down is not None:
            return np.asarray((up - down) / (2 * h), dtype=np.complex128)
        mid = self.eps(E)
        if up is not None:
            return np.asarray((up - mid) / h, dtype=np.complex128)
        assert down is not None
        return np.asarray((mid - down) / h, dtype=np.complex128)

    def index_derivative(self, wavelength_nm: npt.ArrayLike, key: str) -> ComplexArray:
        """dn = d(eps) / (2 n)."""
        wl = np.asarray(wavelength_nm, dtype=float)
        de = self.eps_parameter_derivative(key, energy_ev(wl))
        return np.asarray(de / (2 * self.index(wl)), dtype=np.complex128)


@dataclass(frozen=True)
class Drude(_EpsModel):
    """Free carriers: eps = eps_inf - Ep^2 / (E^2 + i Gamma E), with the
    plasma energy Ep and the damping Gamma in eV (P. Drude, Ann. Phys. 306,
    566 (1900); in the form of M. Dressel and G. Gruner, Electrodynamics of
    Solids, 2002).

    Examples
    --------
    >>> from filmstack_tools import Drude
    >>> metal = Drude(eps_inf=1.0, Ep=9.0, Gamma=0.1)
    >>> bool(metal.index([800.0])[0].imag > 1)  # a metal below its plasma frequency
    True
    """

    eps_inf: float
    Ep: float
    Gamma: float
    name: str = "drude"
    range_nm: tuple[float, float] | None = None

    def eps(self, E: FloatArray) -> ComplexArray:
        return np.asarray(self.eps_inf - self.Ep**2 / (E**2 + 1j * self.Gamma * E), dtype=complex)

    def eps_derivatives(self, E: FloatArray) -> tuple[ComplexArray, ComplexArray]:
        # eps = eps_inf - Ep^2 / D with D = E^2 + i Gamma E, D' = 2E + i Gamma, D'' = 2.
        D = E**2 + 1j * self.Gamma * E
        dD = 2 * E + 1j * self.Gamma
        return self.Ep**2 * dD / D**2, self.Ep**2 * (2 / D**2 - 2 * dD**2 / D**3)

    file_type = "drude"

    def eps_parameter_derivative(self, key: str, E: FloatArray) -> ComplexArray:
        if key == "eps_inf":
            return np.ones(E.shape, dtype=np.complex128)
        D = E**2 + 1j * self.Gamma * E
        return np.asarray(-2 * self.Ep / D if key == "Ep" else self.Ep**2 * 1j * E / D**2,
                          dtype=np.complex128)


@dataclass(frozen=True)
class Lorentz(_EpsModel):
    """Bound oscillators: eps = eps_inf + sum_j f_j E0_j^2 / (E0_j^2 - E^2 -
    i Gamma_j E), strengths f_j (dimensionless), resonances E0_j and widths
    Gamma_j in eV (H. A. Lorentz, The Theory of Electrons, 1916; the form of
    H. Fujiwara, Spectroscopic Ellipsometry, 2007, sec. 5.2).

    Examples
    --------
    >>> from filmstack_tools import Lorentz
    >>> dye = Lorentz(eps_inf=2.0, f=(0.05,), E0=(2.3,), Gamma=(0.1,))
    >>> bool(dye.index([539.0])[0].imag > dye.index([700.0])[0].imag)  # absorbs near 539 nm
    True
    """

    eps_inf: float
    f: tuple[float, ...]
    E0: tuple[float, ...]
    Gamma: tuple[float, ...]
    name: str = "lorentz"
    range_nm: tuple[float, float] | None = None

    def __post_init__(self) -> None:
        if not (len(self.f) == len(self.E0) == len(self.Gamma)) or not self.f:
            raise MaterialError(f"{self.name}: Lorentz needs equal numbers (>= 1) of f, E0, Gamma")

    def eps(self, E: FloatArray) -> ComplexArray:
        out = np.full(E.shape, self.eps_inf, dtype=complex)
        for f, e0, g in zip(self.f, self.E0, self.Gamma):
            out = out + f * e0**2 / (e0**2 - E**2 - 1j * g * E)
        return out

    def eps_derivatives(self, E: FloatArray) -> tuple[ComplexArray, ComplexArray]:
        # Each term f E0^2 / D with D = E0^2 - E^2 - i Gamma E: D' = -2E - i Gamma,
        # D'' = -2; (1/D)' = -D'/D^2, (1/D)'' = 2 D'^2 / D^3 - D'' / D^2.
        d1 = np.zeros(E.shape, dtype=complex)
        d2 = np.zeros(E.shape, dtype=complex)
        for f, e0, g in zip(self.f, self.E0, self.Gamma):
            D = e0**2 - E**2 - 1j * g * E
            dD = -2 * E - 1j * g
            d1 = d1 - f * e0**2 * dD / D**2
            d2 = d2 + f * e0**2 * (2 * dD**2 / D**3 + 2 / D**2)
        return d1, d2

    file_type = "lorentz"

    def eps_parameter_derivative(self, key: str, E: FloatArray) -> ComplexArray:
        if key == "eps_inf":
            return np.ones(E.shape, dtype=np.complex128)
        base, j = _entry(self, key)
        f, e0, g = self.f[j], self.E0[j], self.Gamma[j]
        D = e0**2 - E**2 - 1j * g * E
        de = {"f": e0**2 / D, "E0": 2 * f * e0 * (D - e0**2) / D**2,
              "Gamma": f * e0**2 * 1j * E / D**2}[base]
        return np.asarray(de, dtype=np.complex128)


@dataclass(frozen=True)
class TaucLorentz(_EpsModel):
    """Amorphous semiconductors and dielectrics (G. E. Jellison Jr. and F. A.
    Modine, Appl. Phys. Lett. 69, 371 (1996); erratum 69, 2137):

        eps2 = A E0 C (E - Eg)^2 / ((E^2 - E0^2)^2 + C^2 E^2) / E   for E > Eg, else 0,

    and eps1 = eps_inf + the published closed form of its Kramers-Kronig
    integral. A, E0, C, Eg in eV (C < 2 E0).

    Examples
    --------
    >>> from filmstack_tools import TaucLorentz
    >>> a_si = TaucLorentz(A=120.0, E0=3.6, C=2.4, Eg=1.6, eps_inf=1.0)
    >>> float(a_si.index([1000.0])[0].imag)  # below the gap (1.24 eV < 1.6 eV): no absorption
    0.0
    """

    A: float
    E0: float
    C: float
    Eg: float
    eps_inf: float = 1.0
    name: str = "tauc_lorentz"
    range_nm: tuple[float, float] | None = None

    file_type = "tauc_lorentz"

    def __post_init__(self) -> None:
        if not (self.A > 0 and self.E0 > 0 and 0 < self.C < 2 * self.E0 and 0 <= self.Eg):
            raise MaterialError(f"{self.name}: Tauc-Lorentz needs A, E0 > 0, 0 < C < 2 E0, Eg >= 0")

    def eps2(self, E: FloatArray) -> FloatArray:
        A, E0, C, Eg = self.A, self.E0, self.C, self.Eg
        above = E > Eg
        num = A * E0 * C * (E - Eg) ** 2
        den = ((E**2 - E0**2) ** 2 + C**2 * E**2) * E
        return np.where(above, num / np.where(above, den, 1.0), 0.0)

    def eps1(self, E: FloatArray) -> FloatArray:
        A, E0, C, Eg = self.A, self.E0, self.C, self.Eg
        alpha = np.sqrt(4 * E0**2 - C**2)
        gamma2 = E0**2 - C**2 / 2
        zeta4 = (E**2 - gamma2) ** 2 + alpha**2 * C**2 / 4
        a_ln = (Eg**2 - E0**2) * E**2 + Eg**2 * C**2 - E0**2 * (E0**2 + 3 * Eg**2)
        a_atan = (E**2 - E0**2) * (E0**2 + Eg**2) + Eg**2 * C**2
        pi = np.pi
        t1 = (A * C * a_ln / (2 * pi * zeta4 * alpha * E0)
              * np.log((E0**2 + Eg**2 + alpha * Eg) / (E0**2 + Eg**2 - alpha * Eg)))
        t2 = (-A * a_atan / (pi * zeta4 * E0)
              * (pi - np.arctan((2 * Eg + alpha) / C) + np.arctan((alpha - 2 * Eg) / C)))
        t3 = (4 * A * E0 * Eg * (E**2 - gamma2) / (pi * zeta4 * alpha)
              * (np.arctan((alpha + 2 * Eg) / C) + np.arctan((alpha - 2 * Eg) / C)))
        # The published form's last two terms, -(E^2 + Eg^2) / E ln(|E - Eg| /
        # (E + Eg)) and 2 Eg ln(|E - Eg| (E + Eg) / sqrt(...)), each diverge at
        # E = Eg; their ln |E - Eg| parts add to -(E - Eg)^2 / E ln |E - Eg|,
        # which tends to 0 there (and is 0 at E = Eg).
        gap = np.abs(E - Eg)
        with np.errstate(divide="ignore", invalid="ignore"):
            near = np.where(gap > 0, -(gap**2) / E * np.log(gap), 0.0)
        t45 = (A * E0 * C / (pi * zeta4)
               * (near + (E + Eg) ** 2 / E * np.log(E + Eg)
                  - 2 * Eg * np.log(np.sqrt((E0**2 - Eg**2) ** 2 + Eg**2 * C**2))))
        return np.asarray(self.eps_inf + t1 + t2 + t3 + t45, dtype=float)

    def eps(self, E: FloatArray) -> ComplexArray:
        return self.eps1(E) + 1j * self.eps2(E)


class KramersKronig:
    """eps1(E) - eps_inf = (2 / pi) P int_0^inf x eps2(x) / (x^2 - E^2) dx for
    an eps2 given as a function, to about 1e-10:

    * on [0, X]: Gauss-Legendre panels (8 nodes each) of width at most `h`,
      their edges also at every energy in `breaks` (where eps2 or its
      derivative jumps), the pole taken out by subtraction:
      x (eps2(x) - eps2(E)) / (x^2 - E^2) is regular at x = E, and
      P int_0^X x / (x^2 - E^2) dx = (1/2) ln |(X^2 - E^2) / E^2|;
    * on [X, inf): u = 1 / x turns the tail into int_0^(1/X) eps2(1/u) /
      (u (1 - E^2 u^2)) du, regular for E < X when eps2 falls as 1/x^3 (every
      bounded oscillator) or faster (32 Gauss-Legendre nodes).

    eps2 is evaluated at the nodes once."""

    def __init__(self, eps2: Callable[[FloatArray], FloatArray], breaks: tuple[float, ...],
                 h: float, upper: float = 40.0) -> None:
        edges = np.union1d(np.linspace(0.0, upper, int(np.ceil(upper / h)) + 1),
                           [b for b in breaks if 0.0 < b < upper])
        t, w = np.polynomial.legendre.leggauss(8)
        half = np.diff(edges)[:, None] / 2
        self.x = ((edges[:-1, None] + edges[1:, None]) / 2 + half * t).ravel()
        self.w = (half * w).ravel()
        self.upper = upper
        tu, wu = np.polynomial.legendre.leggauss(32)
        self.u = (tu + 1) / (2 * upper)
        self.wu = wu / (2 * upper)
        self.eps2 = eps2
        self.e2x = eps2(self.x)
        self.e2u = eps2(1.0 / self.u)

    def __call__(self, E: FloatArray) -> FloatArray:
        E = np.asarray(E, dtype=float)
        if E.size and not float(np.abs(E).max()) < self.upper:
            raise MaterialError(f"Kramers-Kronig integral: energies up to {self.upper:g} eV, got "
                                f"{float(np.abs(E).max()):g} eV")
        out = np.empty(E.shape)
        g_all = self.eps2(E)
        x, w = self.x, self.w
        for i, (e, g) in enumerate(zip(E.ravel(), g_all.ravel())):
            with np.errstate(divide="ignore", invalid="ignore"):
                f = x * (self.e2x - g) / ((x - e) * (x + e))
            f = np.where(np.isfinite(f), f, 0.0)
            singular = 0.5 * np.log(abs((self.upper**2 - e**2) / e**2)) if e != 0 else 0.0
            tail = np.sum(self.wu * self.e2u / (self.u * (1.0 - e * e * self.u * self.u)))
            out.flat[i] = 2 / np.pi * (np.dot(w, f) + g * singular + tail)
        return out


def dawson(x: npt.ArrayLike) -> FloatArray:
    """Dawson's integral F(x) = exp(-x^2) int_0^x exp(t^2) dt, by Rybicki's
    sampling (G. B. Rybicki, Computers in Physics 3, 85 (1989)): F(x) =
    (1 / sqrt(pi)) sum over odd n of exp(-(x - n h)^2) / n as h -> 0, whose
    error falls as exp(-(pi / (2 h))^2): below 1e-15 for h = 0.25. The terms
    beyond |x - n h| = 7 (below e^-49) are left out."""
    xa = np.asarray(x, dtype=float)
    h = 0.25
    n0 = 2 * np.floor(xa / (2 * h)) + 1  # the odd n nearest below x / h
    out = np.zeros(xa.shape)
    for k in range(-30, 31):
        n = n0 + 2 * k
        out = out + np.exp(-((xa - n * h) ** 2)) / n
    return np.asarray(out / np.sqrt(np.pi), dtype=float)


def kramers_kronig_eps1(eps2: FloatArray, E_grid: FloatArray, E: FloatArray) -> FloatArray:
    """eps1(E) - eps_inf = (2 / pi) P int_0^inf x eps2(x) / (x^2 - E^2) dx on a
    uniform grid E_grid, by the trapezoid rule with the pole's neighbourhood
    taken in the symmetric (principal-value) way: the integrand's singular
    part x eps2(E) / (x^2 - E^2) is integrated in closed form."""
    out = np.empty_like(E)
    x = E_grid
    for i, e in enumerate(E):
        g = np.interp(e, x, eps2)
        # x (eps2(x) - eps2(E)) / (x^2 - E^2) is regular at x = E.
        with np.errstate(divide="ignore", invalid="ignore"):
            f = np.where(np.abs(x - e) > 1e-12, x * (eps2 - g) / (x**2 - e**2), 0.0)
        regular = np.trapezoid(f, x)
        # P int_a^b x / (x^2 - E^2) dx = (1/2) ln |(b^2 - E^2) / (a^2 - E^2)|
        a, b = x[0], x[-1]
        singular = 0.5 * np.log(abs((b**2 - e**2) / (a**2 - e**2))) if e > 0 else 0.0
        out[i] = 2 / np.pi * (regular + g * singular)
    return out


@dataclass(frozen=True)
class CodyLorentz(_EpsModel):
    """Amorphous semiconductors with an Urbach tail (A. S. Ferlauto et al., J.
    Appl. Phys. 92, 2424 (2002)):

        eps2 = G(E) L(E)                      for E > Et,
        eps2 = (E1 / E) exp((E - Et) / Eu)    for 0 < E <= Et,
        G = (E - Eg)^2 / ((E - Eg)^2 + Ep^2),  L = A E0 Gamma E / ((E^2 - E0^2)^2 + Gamma^2 E^2),

    E1 = Et G(Et) L(Et) so that eps2 is continuous; Et = 0 drops the tail.
    eps1 = eps_inf + the Kramers-Kronig integral of eps2 from 0 to infinity,
    computed numerically (:class:`KramersKronig`: panels of at most 0.05
    eV, Gamma / 8, Ep / 8 and, below Et, Eu / 2, to within about 1e-10).
    All energies in eV, below 40 eV (wavelengths above 31 nm).

    Examples
    --------
    >>> from filmstack_tools import CodyLorentz
    >>> film = CodyLorentz(A=50.0, E0=3.8, Gamma=1.8, Eg=2.9, Ep=1.0, Et=2.4, Eu=0.05)
    >>> film.index([400.0, 800.0]).shape
    (2,)
    """

    A: float
    E0: float
    Gamma: float
    Eg: float
    Ep: float
    Et: float = 0.0
    Eu: float = 0.05
    eps_inf: float = 1.0
    name: str = "cody_lorentz"
    range_nm: tuple[float, float] | None = None

    file_type = "cody_lorentz"
    _kk: KramersKronig = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        if not (self.A > 0 and self.E0 > 0 and self.Gamma > 0 and self.Ep > 0 and self.Eu > 0
                and self.Eg >= 0 and self.Et >= 0):
            raise MaterialError(f"{self.name}: Cody-Lorentz needs A, E0, Gamma, Ep, Eu > 0 and "
                                "Eg, Et >= 0")
        h = min(0.05, self.Gamma / 8, self.Ep / 8)
        breaks = (self.Eg, self.Et, *np.arange(0.0, self.Et, min(h, self.Eu / 2)))
        object.__setattr__(self, "_kk", KramersKronig(self.eps2, breaks, h))

    def eps2(self, E: FloatArray) -> FloatArray:
        E = np.asarray(E, dtype=float)

        def GL(x: FloatArray) -> FloatArray:
            g = np.where(x > self.Eg, (x - self.Eg) ** 2 / ((x - self.Eg) ** 2 + self.Ep**2), 0.0)
            lor = self.A * self.E0 * self.Gamma * x / ((x**2 - self.E0**2) ** 2 + self.Gamma**2 * x**2)
            return np.asarray(g * lor, dtype=float)

        if self.Et <= 0:
            return GL(E)
        E1 = self.Et * GL(np.array([self.Et]))[0]
        # The tail is only taken below Et: its exponent is capped there so
        # that the unused branch cannot overflow.
        tail = E1 / np.maximum(E, 1e-300) * np.exp((np.minimum(E, self.Et) - self.Et) / self.Eu)
        return np.where(E > self.Et, GL(E), tail)

    def eps(self, E: FloatArray) -> ComplexArray:
        E = np.asarray(E, dtype=float)
        flat = E.ravel()
        e1 = self.eps_inf + self._kk(flat)
        return (e1 + 1j * self.eps2(flat)).reshape(E.shape)


_SIGMA_PER_WIDTH = 1.0 / (2.0 * np.sqrt(np.log(2.0)))


@dataclass(frozen=True)
class Gaussian(_EpsModel):
    """A Gaussian absorption band (as for disordered and glassy materials;
    D. De Sousa Meneses et al., J. Non-Cryst. Solids 351, 124 (2005)):

        eps2 = A (exp(-((E - E0) / s)^2) - exp(-((E + E0) / s)^2)),
        eps1 = eps_inf + (2 A / sqrt(pi)) (F((E + E0) / s) - F((E - E0) / s)),

    F Dawson's integral (:func:`dawson`), s = Br / (2 sqrt(ln 2)): the band
    has its peak A at E0 and full width at half maximum Br (eV). The second
    Gaussian makes eps2 odd in E, so the pair is causal.

    Examples
    --------
    >>> from filmstack_tools import Gaussian
    >>> band = Gaussian(A=2.0, E0=4.0, Br=1.0, eps_inf=2.0)
    >>> bool(band.index([310.0])[0].imag > band.index([600.0])[0].imag)  # absorbs near 4 eV
    True
    """

    A: float
    E0: float
    Br: float
    eps_inf: float = 1.0
    name: str = "gaussian"
    range_nm: tuple[float, float] | None = None

    file_type = "gaussian"

    def __post_init__(self) -> None:
        if not (self.E0 >= 0 and self.Br > 0):
            raise MaterialError(f"{self.name}: a Gaussian needs E0 >= 0 and Br > 0")

    def eps(self, E: FloatArray) -> ComplexArray:
        s = self.Br * _SIGMA_PER_WIDTH
        up, dn = (E + self.E0) / s, (E - self.E0) / s
        e2 = self.A * (np.exp(-(dn**2)) - np.exp(-(up**2)))
        e1 = 2 * self.A / np.sqrt(np.pi) * (dawson(up) - dawson(dn))
        return np.asarray(self.eps_inf + e1 + 1j * e2, dtype=complex)

    def eps_parameter_derivative(self, key: str, E: FloatArray) -> ComplexArray:
        # With F' = 1 - 2 x F and the exponentials' own derivatives; y = x(E0, s).
        if key == "eps_inf":
            return np.ones(E.shape, dtype=np.complex128)
        if key == "A":
            return np.asarray((self.eps(E) - self.eps_inf) / self.A if self.A else
                              dataclasses.replace(self, A=1.0).eps(E) - self.eps_inf,
                              dtype=np.complex128)
        s = self.Br * _SIGMA_PER_WIDTH
        up, dn = (E + self.E0) / s, (E - self.E0) / s
        c1 = 2 * self.A / np.sqrt(np.pi)
        dF_up, dF_dn = 1 - 2 * up * dawson(up), 1 - 2 * dn * dawson(dn)
        g_up, g_dn = np.exp(-(up**2)), np.exp(-(dn**2))
        if key == "E0":  # d up / d E0 = 1 / s, d dn / d E0 = -1 / s
            d1 = c1 * (dF_up + dF_dn) / s
            d2 = self.A * (2 * dn * g_dn + 2 * up * g_up) / s
        elif key == "Br":  # d x / d Br = -x / Br for x = up, dn
            d1 = c1 * (-up * dF_up + dn * dF_dn) / self.Br
            d2 = self.A * (2 * dn**2 * g_dn - 2 * up**2 * g_up) / self.Br
        else:
            raise MaterialError(f"{self.name}: no parameter {key!r}")
        return np.asarray(d1 + 1j * d2, dtype=np.complex128)


@dataclass(frozen=True)
class Pole(_EpsModel):
    """A lossless Lorentz pole: eps = eps_inf + A / (E0^2 - E^2), amplitude A
    in eV^2 at the energy E0 (eV), standing for absorption outside the
    measured range: above it (E0 beyond the range, in the ultraviolet) it
    raises eps1 as the range nears E0; E0 = 0 is the infrared pole,
    eps = eps_inf - A / E^2 (software that writes that pole as + A / E^2
    takes the opposite sign of A). eps2 = 0: the absorption sits at E0.

    Examples
    --------
    >>> from filmstack_tools import Pole
    >>> uv = Pole(A=60.0, E0=11.0, eps_inf=1.2)
    >>> bool(uv.index([400.0])[0].real > uv.index([800.0])[0].real)  # normal dispersion
    True
    """

    A: float
    E0: float
    eps_inf: float = 1.0
    name: str = "pole"
    range_nm: tuple[float, float] | None = None

    file_type = "pole"

    def __post_init__(self) -> None:
        if not self.E0 >= 0:
            raise MaterialError(f"{self.name}: a pole needs E0 >= 0")

    def eps(self, E: FloatArray) -> ComplexArray:
        return np.asarray(self.eps_inf + self.A / (self.E0**2 - E**2) + 0j, dtype=complex)

    def eps_derivatives(self, E: FloatArray) -> tuple[ComplexArray, ComplexArray]:
        # A / D with D = E0^2 - E^2: (A / D)' = 2 A E / D^2, (A / D)'' = 2 A / D^2 + 8 A E^2 / D^3.
        D = self.E0**2 - E**2
        return (np.asarray(2 * self.A * E / D**2 + 0j, dtype=complex),
                np.asarray(2 * self.A / D**2 + 8 * self.A * E**2 / D**3 + 0j, dtype=complex))

    def eps_parameter_derivative(self, key: str, E: FloatArray) -> ComplexArray:
        D = self.E0**2 - E**2
        de = {"eps_inf": np.ones(E.shape), "A": 1 / D, "E0": -2 * self.A * self.E0 / D**2}
        if key not in de:
            raise MaterialError(f"{self.name}: no parameter {key!r}")
        return np.asarray(de[key] + 0j, dtype=np.complex128)


# Bernoulli numbers B_2k of the asymptotic series of the digamma function.
_BERNOULLI = (1 / 6, -1 / 30, 1 / 42, -1 / 30, 5 / 66, -691 / 2730, 7 / 6)


def digamma(z: npt.ArrayLike) -> ComplexArray:
    """The digamma function psi(z) for Re z > 0 (complex z): the recurrence
    psi(z) = psi(z + 1) - 1 / z up to Re z >= 10, then the asymptotic series
    ln z - 1 / (2 z) - sum_k B_2k / (2 k z^2k) to k = 7 (error below 1e-15
    there)."""
    zz = np.array(z, dtype=complex)
    out = np.zeros(zz.shape, dtype=complex)
    while True:
        small = zz.real < 10
        if not small.any():
            break
        out = np.where(small, out - 1 / zz, out)
        zz = np.where(small, zz + 1, zz)
    inv2 = 1 / (zz * zz)
    series = np.zeros(zz.shape, dtype=complex)
    power = inv2
    for k, b in enumerate(_BERNOULLI, start=1):
        series = series + b / (2 * k) * power
        power = power * inv2
    return np.asarray(out + np.log(zz) - 1 / (2 * zz) - series, dtype=np.complex128)


@dataclass(frozen=True)
class Tanguy(_EpsModel):
    """Wannier excitons at a direct gap, bound states and continuum in one
    closed form (C. Tanguy, Phys. Rev. Lett. 75, 4090 (1995); erratum 76,
    716 (1996))::

        eps = eps_inf + A sqrt(R) / (E + i Gamma)^2
              (g(xi(E + i Gamma)) + g(xi(-E - i Gamma)) - 2 g(xi(0))),
        g(xi) = 2 ln xi - 2 pi cot(pi xi) - 2 psi(xi) - 1 / xi,
        xi(z) = sqrt(R / (Eg - z)),

    psi the digamma function (:func:`digamma`): amplitude A (eV^1.5),
    exciton binding energy R, gap Eg and broadening Gamma in eV. Causal (eps is analytic in the upper half plane and tends to
    eps_inf).

    Examples
    --------
    >>> from filmstack_tools import Tanguy
    >>> gaas = Tanguy(A=5.0, R=0.02, Eg=1.5, Gamma=0.02, eps_inf=1.0)
    >>> k = gaas.index([826.6, 1000.0]).imag  # 1.5 eV, and below the gap
    >>> bool(k[0] > 10 * k[1])
    True
    """

    A: float
    R: float
    Eg: float
    Gamma: float
    eps_inf: float = 1.0
    name: str = "tanguy"
    range_nm: tuple[float, float] | None = None

    file_type = "tanguy"

    def __post_init__(self) -> None:
        if not (self.R > 0 and self.Eg > 0 and self.Gamma > 0):
            raise MaterialError(f"{self.name}: Tanguy needs R, Eg, Gamma > 0")

    def eps(self, E: FloatArray) -> ComplexArray:
        z = np.asarray(E, dtype=float) + 1j * self.Gamma

        def g(w: ComplexArray) -> ComplexArray:
            xi = np.sqrt(self.R / (self.Eg - w + 0j))
            return np.asarray(2 * np.log(xi) - 2 * np.pi / np.tan(np.pi * xi)
                              - 2 * digamma(xi) - 1 / xi, dtype=np.complex128)

        core = g(z) + g(-z) - 2 * g(np.zeros(z.shape, dtype=complex))
        return np.asarray(self.eps_inf + self.A * np.sqrt(self.R) / z**2 * core, dtype=complex)

    def eps_parameter_derivative(self, key: str, E: FloatArray) -> ComplexArray:
        """eps is linear in A and eps_inf; the others by central differences
        of step 1e-5 of the parameter: the cotangent and digamma terms
        cancel to a few digits near the exciton lines, and a smaller step
        would leave rounding above the truncation (about 1e-10 here)."""
        if key == "eps_inf":
            return np.ones(E.shape, dtype=np.complex128)
        if key == "A":
            return np.asarray((dataclasses.replace(self, A=1.0, eps_inf=0.0).eps(E)),
                              dtype=np.complex128)
        p = self.parameters[key]
        h = 1e-5 * abs(p)
        up = cast(Any, self.with_parameters({key: p + h})).eps(E)
        down = cast(Any, self.with_parameters({key: p - h})).eps(E)
        return np.asarray((up - down) / (2 * h), dtype=np.complex128)


#: The models a general oscillator sums.
TERMS: tuple[type[_EpsModel], ...] = (Drude, Lorentz, TaucLorentz, CodyLorentz, Gaussian, Pole,
                                      Tanguy)
TERM_KINDS = tuple(c.__name__ for c in TERMS)


@dataclass(frozen=True)
class GeneralOscillator(_EpsModel):
    """A sum of oscillators as one material, as ellipsometry software builds
    its "general oscillator" layers:

        eps = eps_inf + sum_j (eps_j - eps_inf_j),

    each term contributing its susceptibility (its own ``eps_inf`` is left
    out). Terms: :class:`Drude`, :class:`Lorentz`, :class:`TaucLorentz`,
    :class:`CodyLorentz`, :class:`Gaussian`, :class:`Pole`, :class:`Tanguy`. Causal as its terms are (a sum of Kramers-Kronig
    pairs is one). Fit parameters: ``eps_inf`` and ``<field>_t<j>`` for field
    ``<field>`` of term j (1-based): ``Eg_t1``, ``Ep_t2``; a Lorentz term's
    oscillators as in the Lorentz model (``f1_t2``, ``E01_t2``).

    Examples
    --------
    >>> from filmstack_tools import Drude, GeneralOscillator, TaucLorentz
    >>> ito = GeneralOscillator(3.5, (TaucLorentz(A=30.0, E0=4.5, C=1.5, Eg=3.6, eps_inf=0.0),
    ...                               Drude(eps_inf=0.0, Ep=1.9, Gamma=0.12)))
    >>> n = ito.index([500.0, 2000.0])
    >>> bool(n[1].imag > n[0].imag)  # free carriers absorb in the infrared
    True
    """

    eps_inf: float
    terms: tuple[Material, ...]
    name: str = "general_oscillator"
    range_nm: tuple[float, float] | None = None

    def __post_init__(self) -> None:
        if not self.terms:
            raise MaterialError(f"{self.name}: a general oscillator needs at least one term")
        for t in self.terms:
            if type(t).__name__ not in TERM_KINDS or not isinstance(t, _EpsModel):
                raise MaterialError(f"{self.name}: a term must be one of "
                                    f"{', '.join(TERM_KINDS)}, got {type(t).__name__}")

    def eps(self, E: FloatArray) -> ComplexArray:
        out = np.full(np.shape(E), self.eps_inf, dtype=complex)
        for t in self.terms:
            assert isinstance(t, _EpsModel)
            out = out + t.eps(E) - getattr(t, "eps_inf")
        return out

    def eps_derivatives(self, E: FloatArray) -> tuple[ComplexArray, ComplexArray] | None:
        d1 = np.zeros(np.shape(E), dtype=complex)
        d2 = np.zeros(np.shape(E), dtype=complex)
        for t in self.terms:
            assert isinstance(t, _EpsModel)
            closed = t.eps_derivatives(E)
            if closed is None:
                return None
            d1, d2 = d1 + closed[0], d2 + closed[1]
        return d1, d2

    file_type = "general_oscillator"

    def to_table(self, names: Callable[[Material], str]) -> dict[str, Any]:
        terms = []
        for term in self.terms:
            table = term.to_table(names)
            table.pop("range_nm", None)
            terms.append(table)
        return {"type": "general_oscillator", "eps_inf": self.eps_inf, "terms": terms}

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        kinds = {c.file_type: c for c in TERMS}
        terms = entry["terms"]
        if not (isinstance(terms, list) and terms and all(isinstance(t, dict) for t in terms)):
            raise ValueError("'terms' must be a list of tables, each with a type of "
                             f"{', '.join(map(str, kinds))}")
        built: list[Material] = []
        for j, t in enumerate(terms, start=1):
            if t.get("type") not in kinds:
                raise ValueError(f"term {j}: type must be one of {', '.join(map(str, kinds))}, "
                                 f"got {t.get('type')!r}")
            # A term's own eps_inf is not part of the sum: 0 unless given.
            fields = {"eps_inf": 0.0, **{k: (tuple(float(x) for x in v) if isinstance(v, list)
                                             else float(v))
                                         for k, v in t.items() if k != "type"}}
            built.append(cast(Any, kinds[t["type"]])(name=f"{name}_t{j}", **fields))
        extra = sorted(set(entry) - {"type", "eps_inf", "terms", "range_nm"})
        if extra:
            raise ValueError(f"unknown field {extra[0]!r} (a general oscillator takes "
                             "eps_inf and terms)")
        return cls(float(entry.get("eps_inf", 1.0)), tuple(built), name=name)

    @property
    def parameters(self) -> dict[str, float]:
        out = {"eps_inf": self.eps_inf}
        for j, term in enumerate(self.terms, start=1):
            out.update({f"{key}_t{j}": v for key, v in term.parameters.items()
                        if key != "eps_inf"})  # a term's own eps_inf is not in the sum
        return out

    def with_parameters(self, values: dict[str, float]) -> Material:
        terms = list(self.terms)
        eps_inf = self.eps_inf
        by_term: dict[int, dict[str, float]] = {}
        for key, v in values.items():
            m = re.fullmatch(r"(.+)_t(\d+)", key)
            if m:
                by_term.setdefault(int(m.group(2)) - 1, {})[m.group(1)] = v
            elif key == "eps_inf":
                eps_inf = v
            else:
                raise MaterialError(f"{self.name}: no parameter {key!r}")
        for j, vals in by_term.items():
            terms[j] = terms[j].with_parameters(vals)
        return dataclasses.replace(self, eps_inf=eps_inf, terms=tuple(terms))

    def parameter_bounds(self, key: str) -> tuple[float | None, float | None]:
        m = re.fullmatch(r"(.+)_t(\d+)", key)
        if m and 1 <= int(m.group(2)) <= len(self.terms):
            return self.terms[int(m.group(2)) - 1].parameter_bounds(m.group(1))
        return (None, None)

    def eps_parameter_derivative(self, key: str, E: FloatArray) -> ComplexArray:
        if key == "eps_inf":
            return np.ones(E.shape, dtype=np.complex128)
        m = re.fullmatch(r"(.+)_t(\d+)", key)
        assert m is not None
        term = self.terms[int(m.group(2)) - 1]
        assert isinstance(term, _EpsModel)
        return term.eps_parameter_derivative(m.group(1), E)
