"""Oscillator dispersion models for absorbing films, as ellipsometry users
fit them: Drude, Lorentz, Tauc-Lorentz and Cody-Lorentz.

All energies in eV (E = 1239.84198 eV nm / lambda). With the time dependence
exp(-i omega t) used throughout, every model gives eps = eps1 + i eps2 with
eps2 >= 0 for absorption, and n + i kappa = sqrt(eps) on the principal
branch (kappa >= 0). Each model is causal: eps1 and eps2 are a
Kramers-Kronig pair (closed forms for Drude, Lorentz and Tauc-Lorentz, a
numerical principal-value integral for Cody-Lorentz).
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
        t4 = -A * E0 * C * (E**2 + Eg**2) / (pi * zeta4 * E) * np.log(np.abs(E - Eg) / (E + Eg))
        t5 = (2 * A * E0 * C * Eg / (pi * zeta4)
              * np.log(np.abs(E - Eg) * (E + Eg) / np.sqrt((E0**2 - Eg**2) ** 2 + Eg**2 * C**2)))
        return np.asarray(self.eps_inf + t1 + t2 + t3 + t4 + t5, dtype=float)

    def eps(self, E: FloatArray) -> ComplexArray:
        return self.eps1(E) + 1j * self.eps2(E)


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
    eps1 = eps_inf + the Kramers-Kronig integral of eps2, computed numerically
    (0.001-40 eV, 20,000 steps). All energies in eV.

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
    _grid: FloatArray = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        if not (self.A > 0 and self.E0 > 0 and self.Gamma > 0 and self.Ep > 0 and self.Eu > 0
                and self.Eg >= 0 and self.Et >= 0):
            raise MaterialError(f"{self.name}: Cody-Lorentz needs A, E0, Gamma, Ep, Eu > 0 and "
                                "Eg, Et >= 0")
        object.__setattr__(self, "_grid", np.linspace(1e-3, 40.0, 20001))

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
        e1 = self.eps_inf + kramers_kronig_eps1(self.eps2(self._grid), self._grid, flat)
        return (e1 + 1j * self.eps2(flat)).reshape(E.shape)


#: The models a general oscillator sums.
TERMS: tuple[type[_EpsModel], ...] = (Drude, Lorentz, TaucLorentz, CodyLorentz)
TERM_KINDS = tuple(c.__name__ for c in TERMS)


@dataclass(frozen=True)
class GeneralOscillator(_EpsModel):
    """A sum of oscillators as one material, as ellipsometry software builds
    its "general oscillator" layers:

        eps = eps_inf + sum_j (eps_j - eps_inf_j),

    each term contributing its susceptibility (its own ``eps_inf`` is left
    out). Terms: :class:`Drude`, :class:`Lorentz`, :class:`TaucLorentz`,
    :class:`CodyLorentz`. Causal as its terms are (a sum of Kramers-Kronig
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
                raise MaterialError(f"{self.name}: a term must be Drude, Lorentz, TaucLorentz or "
                                    f"CodyLorentz, got {type(t).__name__}")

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
