"""Effective-medium mixtures: Bruggeman, Maxwell Garnett and Looyenga.

A mixture of two or three materials with volume fractions, as one material
(surface roughness as a 50/50 Bruggeman layer of film and ambient; porosity;
intermixed interfaces). The fractions of the second and third components are
the model's parameters (``fraction``, or ``fraction2`` and ``fraction3`` for
three components); the first takes the rest. Every mixture is computed on
the permittivities eps = n^2 and gives n = sqrt(eps), the principal root
(Re n >= 0; Im n >= 0 for passive components).

References: D. A. G. Bruggeman, Ann. Phys. 416, 636 (1935); J. C. Maxwell
Garnett, Phil. Trans. R. Soc. A 203, 385 (1904); H. Looyenga, Physica 31,
401 (1965); the forms of H. Fujiwara, Spectroscopic Ellipsometry (2007),
sec. 5.4.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import ComplexArray
from ..errors import MaterialError
from .base import Material, TableContext


def _sqrt_passive(eps: ComplexArray) -> ComplexArray:
    """n = sqrt(eps), the principal root (Re n >= 0, Im n of the sign of Im
    eps: a passive mixture absorbs, a gain mixture amplifies); where Im eps is
    only rounding noise (below 1e-12 of |eps|), the root with Im n >= 0, so a
    lossless mixture cannot turn into a gain medium by a sign of zero."""
    e = eps.astype(complex)
    n = np.sqrt(e)
    noise = np.abs(e.imag) <= 1e-12 * np.abs(e)
    return np.asarray(np.where(noise & (n.imag < 0), np.conj(n), n), dtype=np.complex128)


@dataclass(frozen=True)
class _Mixture(Material):
    materials: tuple[Material, ...]
    fractions: tuple[float, ...]
    name: str = "mixture"

    def __post_init__(self) -> None:
        f = np.asarray(self.fractions, dtype=float)
        if len(self.materials) not in (2, 3) or len(self.fractions) != len(self.materials):
            raise MaterialError(f"{self.name}: a mixture of two or three materials, with one "
                                "volume fraction each")
        if not (np.all(f >= 0) and np.all(f <= 1) and abs(f.sum() - 1) <= 1e-9):
            raise MaterialError(f"{self.name}: the fractions must lie in 0..1 and add up to 1, "
                                f"got {list(self.fractions)}")

    @property
    def range_nm(self) -> tuple[float, float] | None:
        lo, hi = 0.0, np.inf
        for m in self.materials:
            r = m.range_nm
            if r is not None:
                lo, hi = max(lo, r[0]), min(hi, r[1])
        return None if (lo, hi) == (0.0, np.inf) else (lo, float(hi))

    @property
    def parameters(self) -> dict[str, float]:
        """The fit parameters: the fraction of the second (and third) component."""
        if len(self.materials) == 2:
            return {"fraction": float(self.fractions[1])}
        return {"fraction2": float(self.fractions[1]), "fraction3": float(self.fractions[2])}

    def with_parameters(self, values: dict[str, float]) -> _Mixture:
        f = list(self.fractions)
        for key, v in values.items():
            if key == "fraction":
                f[1] = v
            elif key in ("fraction2", "fraction3"):
                f[int(key[-1]) - 1] = v
            else:
                raise MaterialError(f"{self.name}: no parameter {key!r}")
        f[0] = 1.0 - sum(f[1:])
        return dataclasses.replace(self, fractions=tuple(f))

    def constituents(self) -> tuple[Material, ...]:
        return tuple(self.materials)

    def to_table(self, names: Callable[[Material], str]) -> dict[str, Any]:
        assert self.file_type is not None
        return {"type": self.file_type, "materials": [names(m) for m in self.materials],
                "fractions": list(self.fractions)}

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        # Effective-medium mixtures: `materials` (catalogue names or
        # [materials] tables given before) and their volume `fractions`.
        names = entry["materials"]
        fractions = entry["fractions"]
        if not (isinstance(names, list) and isinstance(fractions, list)):
            raise ValueError("'materials' and 'fractions' must be lists")
        parts = tuple(context.resolve(str(m)) for m in names)
        return cls(parts, tuple(float(f) for f in fractions), name=name)

    def _components(self, wavelength_nm: npt.ArrayLike) -> list[ComplexArray]:
        return [np.asarray(m.index(wavelength_nm), dtype=complex) ** 2 for m in self.materials]

    def eps(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        raise NotImplementedError

    def deps(self, wavelength_nm: npt.ArrayLike, key: str) -> ComplexArray:
        """d eps / d(parameter) in closed form (the first component's fraction
        taking up the change)."""
        raise NotImplementedError

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        self.check_range(wavelength_nm)
        return _sqrt_passive(self.eps(wavelength_nm))

    def index_derivative(self, wavelength_nm: npt.ArrayLike, key: str) -> ComplexArray:
        """d n / d(parameter): dn = d eps / (2 n)."""
        return self.deps(wavelength_nm, key) / (2 * self.index(wavelength_nm))

    def _which(self, key: str) -> int:
        j = {"fraction": 1, "fraction2": 1, "fraction3": 2}.get(key)
        if j is None or j >= len(self.materials) or (key == "fraction") != (len(self.materials)
                                                                              == 2):
            raise MaterialError(f"{self.name}: no parameter {key!r} (it has "
                                f"{', '.join(self.parameters)})")
        return j


@dataclass(frozen=True)
class Looyenga(_Mixture):
    """eps^(1/3) = sum f_i eps_i^(1/3) (principal cube roots).

    Examples
    --------
    >>> from filmstack_tools import Constant
    >>> from filmstack_tools.materials.ema import Looyenga
    >>> m = Looyenga((Constant(2.0), Constant(1.0)), (0.5, 0.5))
    >>> round(float(m.index([500.0])[0].real), 4)
    1.4715
    """

    name: str = "looyenga"

    file_type = "looyenga"

    def _u(self, eps: list[ComplexArray]) -> ComplexArray:
        return sum((f * e ** (1 / 3) for f, e in zip(self.fractions, eps)),
                   np.zeros_like(eps[0]))

    def eps(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        return np.asarray(self._u(self._components(wavelength_nm)) ** 3, dtype=complex)

    def deps(self, wavelength_nm: npt.ArrayLike, key: str) -> ComplexArray:
        j = self._which(key)
        e = self._components(wavelength_nm)
        u = self._u(e)
        return np.asarray(3 * u**2 * (e[j] ** (1 / 3) - e[0] ** (1 / 3)), dtype=complex)


@dataclass(frozen=True)
class MaxwellGarnett(_Mixture):
    """Inclusions in a host (the first material):
    (eps - eps_h) / (eps + 2 eps_h) = sum_i f_i (eps_i - eps_h) / (eps_i + 2 eps_h).

    Examples
    --------
    >>> from filmstack_tools import Constant
    >>> from filmstack_tools.materials.ema import MaxwellGarnett
    >>> pores = MaxwellGarnett((Constant(1.46), Constant(1.0)), (0.8, 0.2))
    >>> round(float(pores.index([500.0])[0].real), 4)  # porous silica
    1.3667
    """

    name: str = "maxwell_garnett"

    file_type = "maxwell_garnett"

    def _s(self, e: list[ComplexArray]) -> ComplexArray:
        h = e[0]
        return sum((f * (ei - h) / (ei + 2 * h) for f, ei in zip(self.fractions[1:], e[1:])),
                   np.zeros_like(h))

    def eps(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        e = self._components(wavelength_nm)
        s = self._s(e)
        return np.asarray(e[0] * (1 + 2 * s) / (1 - s), dtype=complex)

    def deps(self, wavelength_nm: npt.ArrayLike, key: str) -> ComplexArray:
        j = self._which(key)
        e = self._components(wavelength_nm)
        s = self._s(e)
        # eps = h (1 + 2s) / (1 - s): d eps / ds = 3 h / (1 - s)^2; ds/df_j =
        # (eps_j - h) / (eps_j + 2 h) (the host's fraction takes the change).
        return np.asarray(3 * e[0] / (1 - s) ** 2 * (e[j] - e[0]) / (e[j] + 2 * e[0]),
                          dtype=complex)


@dataclass(frozen=True)
class Bruggeman(_Mixture):
    """sum_i f_i (eps_i - eps) / (eps_i + 2 eps) = 0: no host, the components
    symmetric. Two components: the root of the quadratic with Im eps >= 0
    (the passive one; of two real roots the positive one); three: the root
    of the cubic with Im eps >= 0 nearest the linear mixture.

    Examples
    --------
    >>> from filmstack_tools import lookup
    >>> from filmstack_tools.materials.ema import Bruggeman
    >>> rough = Bruggeman((lookup("TiO2"), lookup("air")), (0.5, 0.5))  # a rough surface layer
    >>> 1.0 < float(rough.index([600.0])[0].real) < float(lookup("TiO2").index([600.0])[0].real)
    True
    """

    name: str = "bruggeman"

    file_type = "bruggeman"

    def eps(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        e = self._components(wavelength_nm)
        f = self.fractions
        if len(e) == 2:
            # (1-f) (e1 - x)(e2 + 2x) + f (e2 - x)(e1 + 2x) = 0
            # <=> 2 x^2 - b x - e1 e2 = 0 with b = (2 - 3f) e1 + (3f - 1) e2.
            b = (3 * f[0] - 1) * e[0] + (3 * f[1] - 1) * e[1]
            root = np.sqrt(b * b + 8 * e[0] * e[1])
            x1, x2 = (b + root) / 4, (b - root) / 4
            return np.asarray(np.where(_better(x1, x2), x1, x2), dtype=complex)
        out = np.empty(e[0].shape, dtype=complex)
        for i in np.ndindex(e[0].shape):
            a, b_, c = e[0][i], e[1][i], e[2][i]
            # sum f_i (e_i - x) prod_{j != i} (e_j + 2x) = 0, a cubic in x.
            poly = np.zeros(4, dtype=complex)
            for fi, ei, others in ((f[0], a, (b_, c)), (f[1], b_, (a, c)), (f[2], c, (a, b_))):
                p = np.polymul(np.polymul([2.0, others[0]], [2.0, others[1]]), [-1.0, ei])
                poly += fi * p
            roots = np.roots(poly)
            guess = f[0] * a + f[1] * b_ + f[2] * c
            passive = [r for r in roots if r.imag >= -1e-12 * abs(r)] or list(roots)
            out[i] = min(passive, key=lambda r: abs(r - guess))
        return out

    def deps(self, wavelength_nm: npt.ArrayLike, key: str) -> ComplexArray:
        j = self._which(key)
        e = self._components(wavelength_nm)
        x = self.eps(wavelength_nm)
        # F(x, f) = sum f_i g_i, g_i = (e_i - x) / (e_i + 2x) = 0; implicitly
        # dx/df_j = -(g_j - g_1) / dF/dx, dF/dx = -3 sum f_i e_i / (e_i + 2x)^2.
        g = [(ei - x) / (ei + 2 * x) for ei in e]
        dF = -3 * sum((fi * ei / (ei + 2 * x) ** 2 for fi, ei in zip(self.fractions, e)),
                      np.zeros_like(x))
        return np.asarray(-(g[j] - g[0]) / dF, dtype=complex)


def _better(x1: ComplexArray, x2: ComplexArray) -> npt.NDArray[np.bool_]:
    """Where x1, not x2, is the passive root: the larger imaginary part, or
    for two (nearly) real roots the larger real part."""
    tie = np.abs(x1.imag - x2.imag) <= 1e-12 * (np.abs(x1) + np.abs(x2))
    return np.where(tie, x1.real >= x2.real, x1.imag > x2.imag)
