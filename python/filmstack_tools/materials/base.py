"""Refractive-index models: the base class and the closed-form dispersion
formulas.

Every material maps vacuum wavelengths in nanometres to complex indices
n + i kappa (kappa > 0 absorbs). Dispersion formulas whose published
coefficients are in micrometres convert explicitly.
"""

from __future__ import annotations

import csv
import dataclasses
import pathlib
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any, ClassVar, cast

import numpy as np
import numpy.typing as npt

from .._types import ComplexArray, FloatArray
from ..errors import MaterialError, StackError


class Material:
    """Base class: a name and an index as a function of wavelength (nm).
    ``range_nm`` is where the data hold (None: everywhere); outside it the
    material refuses to evaluate.

    Examples
    --------
    A model of one's own: any subclass with ``index``.

    >>> import numpy as np
    >>> from filmstack_tools import Material
    >>> class Linear(Material):
    ...     name = "linear"
    ...     def index(self, wavelength_nm):
    ...         return 1.5 + 1e-5 * (600.0 - np.asarray(wavelength_nm, dtype=float)) + 0j
    >>> n, dn, d2n = Linear().dispersion(np.array([600.0]))
    >>> round(float(dn[0].real), 8)  # its derivative, by differences
    -1e-05
    """

    name: str = "material"

    @property
    def range_nm(self) -> tuple[float, float] | None:
        """(lowest, highest) wavelength in nm where the data hold; None: all."""
        return None

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        raise NotImplementedError

    def check_range(self, wavelength_nm: npt.ArrayLike) -> None:
        """Refuses wavelengths outside ``range_nm`` (NaN passes)."""
        wl = np.asarray(wavelength_nm, dtype=float)
        rng = self.range_nm
        if rng is None or not np.isfinite(wl).any():
            return
        lo, hi = np.nanmin(wl), np.nanmax(wl)
        if lo < rng[0] or hi > rng[1]:
            raise MaterialError(
                f"{self.name}: its data hold for {rng[0]:g}-{rng[1]:g} nm; asked for "
                f"{lo:g}-{hi:g} nm (extrapolation is refused)"
            )

    def __call__(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        return self.index(wavelength_nm)

    # ---- stack files -------------------------------------------------------------------

    #: The ``type`` of the [materials] table that holds this material in a
    #: stack file (see :mod:`filmstack_tools.materials.registry`); None: it
    #: has none.
    file_type: ClassVar[str | None] = None

    def constituents(self) -> tuple[Material, ...]:
        """The materials this one is built from that a stack file names (a
        mixture's components, a graded film's ends, a crystal's principal
        indices): written before it, each under its own name."""
        return ()

    def to_table(self, names: Callable[[Material], str]) -> dict[str, Any]:
        """The [materials] table that rebuilds this material (``type`` first),
        its constituents given by ``names``."""
        raise StackError(f"material {self.name!r} ({type(self).__name__}) cannot be written to a "
                         "stack file: refer to its data file in the stack file instead")

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        """The material of a [materials] table of this class's ``file_type``.
        Raises KeyError for a missing field, ValueError or TypeError for a bad
        one (the stack-file reader names the place)."""
        raise ValueError(f"type {cls.file_type!r} cannot be read")

    # ---- fit parameters ----------------------------------------------------------------

    @property
    def parameters(self) -> dict[str, float]:
        """The coefficients that fits and designs may vary, by name (none for
        a material without a model)."""
        return {}

    def axis_parameters(self) -> dict[str, float]:
        """The parameters as one principal index of a crystal (see
        :class:`filmstack_tools.Uniaxial`)."""
        return self.parameters

    def with_parameters(self, values: dict[str, float]) -> Material:
        """A copy with the named parameters set."""
        for key in values:
            raise MaterialError(f"{self.name}: no parameter {key!r}")
        return self

    def with_axis_parameters(self, values: dict[str, float]) -> Material:
        """:meth:`with_parameters` for :meth:`axis_parameters`."""
        return self.with_parameters(values)

    def parameter_bounds(self, key: str) -> tuple[float | None, float | None]:
        """The natural bounds of a parameter (used unless the caller gives
        others): fractions within 0..1, energies and widths of oscillators
        at least 0; the rest free."""
        if key not in _BOUNDS and dataclasses.is_dataclass(self) and not hasattr(self, key):
            try:
                key = _entry(self, key)[0]
            except MaterialError:
                pass
        return _BOUNDS.get(key, (None, None))

    def index_derivative(self, wavelength_nm: npt.ArrayLike, key: str) -> ComplexArray:
        """d(index)/d(parameter) at the wavelengths, in closed form."""
        raise MaterialError(f"{self.name}: no derivative by {key!r}")

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        """The index and its first and second derivatives by the vacuum
        wavelength: (n, dn/dlambda in 1/nm, d2n/dlambda2 in 1/nm^2), each
        complex (n + i kappa) and of the shape of `wavelength_nm`.

        The models with a closed form override this; this generic form
        differentiates :meth:`index` by five-point central differences with a
        step of 1e-3 of the wavelength, the stencil moved inside ``range_nm``
        near its ends and carried back by one Taylor term (relative error
        about 1e-10 in the first and 1e-8 in the second derivative for a
        smooth index)."""
        wl = np.asarray(wavelength_nm, dtype=float)
        self.check_range(wl)
        n, d1, d2 = differentiate(self.index, wl, self.range_nm)
        return n.astype(complex), d1.astype(complex), d2.astype(complex)


@dataclass(frozen=True)
class TableContext:
    """What a [materials] table is read with: the materials known by name
    (the stack file's own, then the catalogue) and the folder that file
    names are relative to."""

    resolve: Callable[[str], Material]
    base: pathlib.Path


# Where a parameter may go: fractions within 0..1, energies and widths of the
# oscillators at least 0 (a gap, a broadening, an amplitude); the rest free.
_BOUNDS = {"fraction": (0.0, 1.0), "fraction2": (0.0, 1.0), "fraction3": (0.0, 1.0),
           "Eg": (0.0, None), "Gamma": (0.0, None), "C": (0.0, None), "Eu": (1e-6, None),
           "Ep": (0.0, None), "E0": (0.0, None), "Et": (0.0, None), "Br": (1e-6, None),
           "R": (1e-9, None)}


def same_material(a: Material, b: Material) -> bool:
    """Whether two materials are one: the same object, or the same model with
    the same parameters (equal stack-file tables, whatever their names); a
    material without a table (a database file) by its type and name."""
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    try:
        return a.to_table(lambda m: m.name) == b.to_table(lambda m: m.name)
    except StackError:
        return a.name == b.name


def _entry(mat: Material, key: str) -> tuple[str, int]:
    """The tuple field and 0-based index a parameter such as E02 (the second
    oscillator's E0) names."""
    for f in sorted(dataclasses.fields(cast(Any, mat)), key=lambda f: -len(f.name)):
        rest = key[len(f.name):]
        if key.startswith(f.name) and rest.isdigit() and isinstance(getattr(mat, f.name), tuple):
            return f.name, int(rest) - 1
    raise MaterialError(f"{mat.name}: no parameter {key!r}")


def dataclass_parameters(mat: Material) -> dict[str, float]:
    """A model's parameters from its fields: plain numbers by name, tuples'
    entries as name + 1-based index (``E01``, ``E02``)."""
    out = {}
    for f in dataclasses.fields(cast(Any, mat)):
        if f.name in ("name", "range_nm") or f.name.startswith("_"):
            continue
        v = getattr(mat, f.name)
        if isinstance(v, tuple):
            out.update({f"{f.name}{i}": float(x) for i, x in enumerate(v, start=1)})
        else:
            out[f.name] = float(v)
    return out


def dataclass_with_parameters(mat: Material, values: dict[str, float]) -> Material:
    """:func:`dataclass_parameters` set: plain fields by name, tuple entries
    as name + index."""
    changes: dict[str, Any] = {}
    for key, v in values.items():
        if hasattr(mat, key) and not isinstance(getattr(mat, key), tuple):
            changes[key] = v
            continue
        base, i = _entry(mat, key)
        entries = list(changes.get(base, getattr(mat, base)))
        entries[i] = v
        changes[base] = tuple(entries)
    return dataclasses.replace(cast(Any, mat), **changes)  # type: ignore[no-any-return]


def dataclass_table(mat: Material) -> dict[str, Any]:
    """A model's [materials] table from its fields (tuples as lists)."""
    assert mat.file_type is not None
    values = {f.name: getattr(mat, f.name) for f in dataclasses.fields(cast(Any, mat))
              if f.name not in ("name", "range_nm") and not f.name.startswith("_")}
    return {"type": mat.file_type, **{k: (list(v) if isinstance(v, tuple) else v)
                                      for k, v in values.items()}}


def _um(wavelength_nm: npt.ArrayLike) -> FloatArray:
    return np.asarray(wavelength_nm, dtype=float) / 1e3


@dataclass(frozen=True)
class Constant(Material):
    """A dispersion-free index n + i k.

    Examples
    --------
    >>> from filmstack_tools import Constant
    >>> Constant(1.5 + 0.01j).index([400.0, 800.0])
    array([1.5+0.01j, 1.5+0.01j])
    """

    n: complex
    name: str = "constant"
    range_nm: tuple[float, float] | None = None

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        wl = np.asarray(wavelength_nm, dtype=float)
        self.check_range(wl)
        return np.full(wl.shape, complex(self.n), dtype=complex)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        n = self.index(wavelength_nm)
        return n, np.zeros_like(n), np.zeros_like(n)

    file_type = "constant"

    def to_table(self, names: Callable[[Material], str]) -> dict[str, Any]:
        n = complex(self.n)
        return {"type": "constant", "n": n.real, "k": n.imag}

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        return cls(complex(entry.get("n", 1.0)) + 1j * float(entry.get("k", 0.0)), name=name)

    def axis_parameters(self) -> dict[str, float]:
        # A constant film has nothing to fit, but a crystal's constant
        # principal index has its n and k.
        n = complex(self.n)
        return {"n": n.real, "k": n.imag}

    def with_axis_parameters(self, values: dict[str, float]) -> Material:
        n = complex(self.n)
        return dataclasses.replace(self, n=complex(values.get("n", n.real), values.get("k", n.imag)))


@dataclass(frozen=True)
class Cauchy(Material):
    """n = A + B / lambda^2 + C / lambda^4 and kappa = k + k1 / lambda^2 + k2 /
    lambda^4 with lambda in micrometres (k1 = k2 = 0: a constant extinction
    k).

    Examples
    --------
    >>> from filmstack_tools import Cauchy
    >>> Cauchy(1.45, 0.004).index([1000.0])
    array([1.454+0.j])
    >>> Cauchy(1.45, 0.004, k=0.001, k1=0.002).index([500.0])  # absorbing towards the blue
    array([1.466+0.009j])
    """

    A: float
    B: float = 0.0
    C: float = 0.0
    k: float = 0.0
    name: str = "cauchy"
    range_nm: tuple[float, float] | None = None
    k1: float = 0.0
    k2: float = 0.0

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        self.check_range(wavelength_nm)
        lam2 = _um(wavelength_nm) ** 2
        n = self.A + self.B / lam2 + self.C / lam2**2
        kappa = self.k + self.k1 / lam2 + self.k2 / lam2**2
        return (n + 1j * kappa).astype(complex)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        # n(l) = A + B l^-2 + C l^-4 with l in um = wavelength_nm / 1000; kappa alike.
        n = self.index(wavelength_nm)
        lam = _um(wavelength_nm)
        b, c = self.B + 1j * self.k1, self.C + 1j * self.k2
        d1 = (-2 * b / lam**3 - 4 * c / lam**5) / 1e3
        d2 = (6 * b / lam**4 + 20 * c / lam**6) / 1e6
        return n, np.asarray(d1, dtype=complex), np.asarray(d2, dtype=complex)

    file_type = "cauchy"

    def to_table(self, names: Callable[[Material], str]) -> dict[str, Any]:
        table = {"type": "cauchy", "A": self.A, "B": self.B, "C": self.C, "k": self.k}
        if self.k1 or self.k2:
            table.update(k1=self.k1, k2=self.k2)
        return table

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        return cls(float(entry["A"]), float(entry.get("B", 0.0)), float(entry.get("C", 0.0)),
                   float(entry.get("k", 0.0)), name=name, k1=float(entry.get("k1", 0.0)),
                   k2=float(entry.get("k2", 0.0)))

    @property
    def parameters(self) -> dict[str, float]:
        return {"A": self.A, "B": self.B, "C": self.C, "k": self.k, "k1": self.k1, "k2": self.k2}

    def with_parameters(self, values: dict[str, float]) -> Material:
        return dataclasses.replace(self, **cast(dict[str, Any], values))

    def parameter_bounds(self, key: str) -> tuple[float | None, float | None]:
        return (None, None)

    def index_derivative(self, wavelength_nm: npt.ArrayLike, key: str) -> ComplexArray:
        wl = np.asarray(wavelength_nm, dtype=float)
        lam2 = (wl * 1e-3) ** 2
        factor = {"A": np.ones_like(lam2), "B": 1.0 / lam2, "C": 1.0 / lam2**2,
                  "k": 1j * np.ones_like(lam2), "k1": 1j / lam2, "k2": 1j / lam2**2}[key]
        return np.asarray(factor, dtype=np.complex128)


@dataclass(frozen=True)
class CauchyUrbach(Material):
    """A transparent film with an absorption edge: n = A + B / lambda^2 + C /
    lambda^4 (lambda in micrometres) and an exponential (Urbach) absorption
    tail kappa = Ak exp(Bk (E - Eb)), E = 1239.84 eV nm / lambda: kappa is
    Ak at the band-edge energy Eb (eV) and falls by e every 1 / Bk eV below
    it (Bk in 1/eV).

    Examples
    --------
    >>> from filmstack_tools import CauchyUrbach
    >>> film = CauchyUrbach(A=1.9, B=0.02, Ak=0.01, Bk=5.0, Eb=3.5)
    >>> k = film.index([354.2, 600.0]).imag  # at Eb and well below it
    >>> round(float(k[0]), 4), bool(k[1] < 1e-5)
    (0.01, True)
    """

    A: float
    B: float = 0.0
    C: float = 0.0
    Ak: float = 0.0
    Bk: float = 1.0
    Eb: float = 3.0
    name: str = "cauchy_urbach"
    range_nm: tuple[float, float] | None = None

    file_type = "cauchy_urbach"

    def _kappa(self, wl: FloatArray) -> FloatArray:
        return np.asarray(self.Ak * np.exp(self.Bk * (1239.841984 / wl - self.Eb)), dtype=float)

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        self.check_range(wavelength_nm)
        wl = np.asarray(wavelength_nm, dtype=float)
        lam2 = _um(wl) ** 2
        n = self.A + self.B / lam2 + self.C / lam2**2
        return np.asarray(n + 1j * self._kappa(wl), dtype=complex)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        # kappa = Ak exp(Bk (hc / wl - Eb)): dkappa/dwl = -kappa Bk hc / wl^2,
        # d2kappa/dwl2 = kappa ((Bk hc / wl^2)^2 + 2 Bk hc / wl^3).
        wl = np.asarray(wavelength_nm, dtype=float)
        n = self.index(wl)
        lam = _um(wl)
        kap = self._kappa(wl)
        g = self.Bk * 1239.841984 / wl**2
        d1 = (-2 * self.B / lam**3 - 4 * self.C / lam**5) / 1e3 - 1j * kap * g
        d2 = ((6 * self.B / lam**4 + 20 * self.C / lam**6) / 1e6
              + 1j * kap * (g * g + 2 * self.Bk * 1239.841984 / wl**3))
        return n, np.asarray(d1, dtype=complex), np.asarray(d2, dtype=complex)

    def to_table(self, names: Callable[[Material], str]) -> dict[str, Any]:
        return {"type": "cauchy_urbach", **self.parameters}

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        fields: dict[str, Any] = {k: float(v) for k, v in entry.items()
                                  if k not in ("type", "range_nm")}
        return cls(name=name, **fields)

    @property
    def parameters(self) -> dict[str, float]:
        return {"A": self.A, "B": self.B, "C": self.C, "Ak": self.Ak, "Bk": self.Bk,
                "Eb": self.Eb}

    def with_parameters(self, values: dict[str, float]) -> Material:
        return dataclasses.replace(self, **cast(dict[str, Any], values))

    def parameter_bounds(self, key: str) -> tuple[float | None, float | None]:
        return (0.0, None) if key == "Ak" else (None, None)

    def index_derivative(self, wavelength_nm: npt.ArrayLike, key: str) -> ComplexArray:
        wl = np.asarray(wavelength_nm, dtype=float)
        lam2 = (wl * 1e-3) ** 2
        kap = self._kappa(wl)
        E = 1239.841984 / wl
        factor = {"A": np.ones_like(lam2), "B": 1.0 / lam2, "C": 1.0 / lam2**2,
                  "Ak": 1j * (kap / self.Ak if self.Ak else
                              np.exp(self.Bk * (E - self.Eb))),
                  "Bk": 1j * kap * (E - self.Eb), "Eb": -1j * kap * self.Bk}[key]
        return np.asarray(factor, dtype=np.complex128)


@dataclass(frozen=True)
class Sellmeier(Material):
    """n^2 = A + sum_i B_i lambda^2 / (lambda^2 - C_i), lambda in micrometres,
    C_i in square micrometres; A is 1 in the common form.

    Examples
    --------
    >>> from filmstack_tools import Sellmeier
    >>> silica = Sellmeier(B=(0.696, 0.408, 0.897), C=(0.00468, 0.0135, 97.9))
    >>> round(float(silica.index([587.6])[0].real), 3)
    1.458
    """

    B: tuple[float, ...]
    C: tuple[float, ...]
    A: float = 1.0
    k: float = 0.0
    name: str = "sellmeier"
    range_nm: tuple[float, float] | None = None

    def __post_init__(self) -> None:
        if len(self.B) != len(self.C) or not self.B:
            raise MaterialError("Sellmeier needs as many B as C coefficients, at least one")

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        self.check_range(wavelength_nm)
        lam2 = _um(wavelength_nm) ** 2
        n2 = np.full(lam2.shape, self.A, dtype=float)
        for b, c in zip(self.B, self.C):
            n2 = n2 + b * lam2 / (lam2 - c)
        return np.asarray(np.sqrt(n2) + 1j * self.k, dtype=np.complex128)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        # u = n^2 as a function of x = l^2 (um^2): du/dx = -sum B C / (x - C)^2,
        # d2u/dx2 = 2 sum B C / (x - C)^3; then n = sqrt(u) and x = (wl / 1000)^2.
        n = self.index(wavelength_nm)
        lam = _um(wavelength_nm)
        x = lam**2
        du = np.zeros_like(x)
        ddu = np.zeros_like(x)
        for b, c in zip(self.B, self.C):
            du = du - b * c / (x - c) ** 2
            ddu = ddu + 2 * b * c / (x - c) ** 3
        nr = n.real
        dn_dx = du / (2 * nr)
        d2n_dx2 = ddu / (2 * nr) - du**2 / (4 * nr**3)
        d1 = dn_dx * 2 * lam / 1e3
        d2 = (d2n_dx2 * (2 * lam) ** 2 + dn_dx * 2) / 1e6
        return n, d1.astype(complex), d2.astype(complex)

    file_type = "sellmeier"

    def to_table(self, names: Callable[[Material], str]) -> dict[str, Any]:
        return {"type": "sellmeier", "A": self.A, "B": list(self.B), "C": list(self.C), "k": self.k}

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        return cls(tuple(float(b) for b in entry["B"]), tuple(float(c) for c in entry["C"]),
                   float(entry.get("A", 1.0)), float(entry.get("k", 0.0)), name=name)

    @property
    def parameters(self) -> dict[str, float]:
        out = {"A": self.A, "k": self.k}
        for i, (b, c) in enumerate(zip(self.B, self.C), start=1):
            out[f"B{i}"] = b
            out[f"C{i}"] = c
        return out

    def with_parameters(self, values: dict[str, float]) -> Material:
        B, C = list(self.B), list(self.C)
        plain = {}
        for key, v in values.items():
            if key[0] in "BC" and key[1:].isdigit():
                (B if key[0] == "B" else C)[int(key[1:]) - 1] = v
            else:
                plain[key] = v
        return dataclasses.replace(self, B=tuple(B), C=tuple(C), **cast(dict[str, Any], plain))

    def parameter_bounds(self, key: str) -> tuple[float | None, float | None]:
        return (None, None)

    def index_derivative(self, wavelength_nm: npt.ArrayLike, key: str) -> ComplexArray:
        wl = np.asarray(wavelength_nm, dtype=float)
        if key == "k":
            return np.full(wl.shape, 1j)
        lam2 = (wl * 1e-3) ** 2
        nr = self.index(wl).real
        if key == "A":
            return (0.5 / nr).astype(complex)
        i = int(key[1:]) - 1
        b, c = self.B[i], self.C[i]
        # n^2 = A + sum B l^2 / (l^2 - C): dn = d(n^2) / (2 n).
        dn2 = lam2 / (lam2 - c) if key[0] == "B" else b * lam2 / (lam2 - c) ** 2
        return (dn2 / (2 * nr)).astype(complex)


@dataclass(frozen=True)
class Tabulated(Material):
    """Measured (wavelength, n, k) data, interpolated linearly in wavelength.
    Wavelengths outside the table are refused, not extrapolated.

    Examples
    --------
    >>> from filmstack_tools import Tabulated
    >>> t = Tabulated((400.0, 800.0), (1.5, 1.4), (0.0, 0.0))
    >>> t.index([600.0])
    array([1.45+0.j])
    """

    wavelength_nm: tuple[float, ...]
    n: tuple[float, ...]
    k: tuple[float, ...]
    name: str = "table"
    _wl: FloatArray = field(init=False, repr=False, compare=False)
    range_nm: tuple[float, float] | None = field(init=False, default=None)

    def __post_init__(self) -> None:
        wl = np.asarray(self.wavelength_nm, dtype=float)
        if not (len(wl) == len(self.n) == len(self.k)) or len(wl) < 2:
            raise MaterialError(f"{self.name}: a table needs at least two rows of (wavelength, n, k)")
        if not np.all(np.diff(wl) > 0):
            raise MaterialError(f"{self.name}: table wavelengths must increase strictly")
        object.__setattr__(self, "_wl", wl)
        object.__setattr__(self, "range_nm", (float(wl[0]), float(wl[-1])))

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        wl = np.asarray(wavelength_nm, dtype=float)
        self.check_range(wl)
        n = np.interp(wl, self._wl, np.asarray(self.n, dtype=float))
        k = np.interp(wl, self._wl, np.asarray(self.k, dtype=float))
        return np.asarray(n + 1j * k, dtype=np.complex128)

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                                   ComplexArray]:
        """The linear interpolant's own derivatives: its slope on the
        segment (the right-hand one at a node), and 0 for the second."""
        wl = np.asarray(wavelength_nm, dtype=float)
        n = self.index(wl)
        slope = interp_slope(wl, self._wl, np.asarray(self.n, dtype=float)) + \
            1j * interp_slope(wl, self._wl, np.asarray(self.k, dtype=float))
        return n, np.asarray(slope, dtype=complex), np.zeros_like(n)

    file_type = "table"

    @classmethod
    def from_table(cls, name: str, entry: dict[str, Any], context: TableContext) -> Material:
        return cls.from_csv(context.base / str(entry["file"]), unit=str(entry.get("unit", "nm")),
                            name=name)

    @classmethod
    def from_csv(cls, path: str | pathlib.Path, unit: str = "nm", name: str | None = None) -> Tabulated:
        """Read rows of wavelength, n[, k] (a header line is allowed), the
        wavelengths in `unit`."""
        from ..units import unit_factor

        path = pathlib.Path(path)
        factor = unit_factor(unit)
        rows: list[tuple[float, float, float]] = []
        with path.open(newline="") as fh:
            for lineno, row in enumerate(csv.reader(fh), start=1):
                cells = [c.strip() for c in row if c.strip()]
                if not cells or cells[0].startswith("#"):
                    continue
                try:
                    values = [float(c) for c in cells]
                except ValueError:
                    if not rows and lineno == 1:
                        continue  # header
                    raise MaterialError(f"{path}:{lineno}: not a number in {row!r}") from None
                if len(values) not in (2, 3):
                    raise MaterialError(f"{path}:{lineno}: expected wavelength, n[, k]")
                rows.append((values[0] * factor, values[1], values[2] if len(values) == 3 else 0.0))
        rows.sort()
        wl, n, k = zip(*rows) if rows else ((), (), ())
        return cls(tuple(wl), tuple(n), tuple(k), name=name or path.stem)


def differentiate(fn: Callable[[FloatArray], npt.NDArray[Any]], wl: FloatArray,
                  rng: tuple[float, float] | None) -> tuple[npt.NDArray[Any], npt.NDArray[Any],
                                                            npt.NDArray[Any]]:
    """fn(wl) and its first two derivatives by five-point central differences
    (step 1e-3 of the wavelength). Near the ends of `rng` the stencil moves
    inside it and the derivatives are carried back to wl by one Taylor term,
    so no wavelength outside the range is asked for."""
    h = 1e-3 * wl
    c = wl if rng is None else np.clip(wl, rng[0] + 2 * h, rng[1] - 2 * h)
    c = np.where(np.isfinite(c), c, wl)
    f = [fn(c + k * h) for k in (-2, -1, 0, 1, 2)]
    d1 = (f[0] - 8 * f[1] + 8 * f[3] - f[4]) / (12 * h)
    d2 = (-f[0] + 16 * f[1] - 30 * f[2] + 16 * f[3] - f[4]) / (12 * h * h)
    d3 = (-f[0] + 2 * f[1] - 2 * f[3] + f[4]) / (2 * h**3)
    shift = wl - c
    return fn(wl), d1 + d2 * shift, d2 + d3 * shift


def interp_slope(x: FloatArray, xp: FloatArray, fp: FloatArray) -> FloatArray:
    """The slope of numpy's linear interpolant of (xp, fp) at x: that of the
    segment holding x (the right-hand one at an inner node, the last at the
    table's end)."""
    i = np.clip(np.searchsorted(xp, x, side="right") - 1, 0, len(xp) - 2)
    return np.asarray((fp[i + 1] - fp[i]) / (xp[i + 1] - xp[i]), dtype=float)






def evaluate(materials: Sequence[Material], wavelength_nm: npt.ArrayLike) -> ComplexArray:
    """The index matrix: one row per wavelength, one column per material."""
    wl = np.asarray(wavelength_nm, dtype=float)
    cols = [m.index(wl) for m in materials]
    if not cols:
        return np.empty((wl.size, 0), dtype=complex)
    return np.ascontiguousarray(np.stack(cols, axis=1))
