"""Spectra of a stack and their analytic derivatives with respect to chosen
parameters: layer thicknesses and the coefficients of a layer's dispersion
model. Shared by fitting, design and tolerance analysis.

Quantities are named ``R``, ``T``, ``A`` (= 1 - R - T) with a polarisation
``s``, ``p`` or ``avg`` (the unpolarised mean), and ``psi``, ``delta`` (the
ellipsometric angles in degrees, rho = r_p / r_s = tan(psi) exp(i Delta),
Delta in (-180, 180]) or ``tanpsi``, ``cosdelta`` (tan(psi) and cos(Delta),
as some instruments record them), each at an angle of incidence in degrees. Stacks with
anisotropic layers also have the generalised ellipsometric angles
``psi_pp``, ``delta_pp``, ``psi_ps``, ``delta_ps``, ``psi_sp``, ``delta_sp``
and the normalised Mueller matrix elements ``m01`` .. ``m33`` (reflection,
M_ij / M_00) and ``mt01`` .. ``mt33`` (transmission), and any quantity may
name a sample azimuth after the angle: ``m12@65/30`` (65 degrees of
incidence, azimuth 30 degrees). Their derivatives by the films' thicknesses,
dispersion coefficients and orientations are analytic too (the 4x4
kernel's first-order field perturbation); those of a stack with incoherent
layers, and by the outer media's coefficients, are central differences.
"""

from __future__ import annotations

import dataclasses
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, cast

import numpy as np
import numpy.typing as npt

from .._types import FloatArray
from ..engine import inside
from ..engine.conventions import delta_difference, psi_delta, psi_delta_derivatives
from ..errors import StackError
from .. import _engine
from ..errors import MaterialError
from ..materials.anisotropic import Anisotropic, Uniaxial
from ..materials.graded import Graded
from ..stack import Layer, Stack
from ..stack.base import layer_inputs
from ..stack.polarised import jones, mueller_change, mueller_from_jones, power_jones
from ..stack.results import PolarisedResult


KINDS = ("R", "T", "A", "psi", "delta", "tanpsi", "cosdelta")
#: Kinds formed from another one: tan(psi) and cos(Delta), as some
#: instruments record them.
DERIVED = {"tanpsi": "psi", "cosdelta": "delta"}
POLS = ("s", "p", "avg")
#: Generalised ellipsometry: (kind, numerator, denominator) of each ratio.
GE = {"pp": ("r_pp", "r_ss"), "ps": ("r_ps", "r_pp"), "sp": ("r_sp", "r_ss")}
#: Kinds only the 4x4 kernel computes.
POLARISED = tuple(f"{a}_{b}" for b in GE for a in ("psi", "delta")) + tuple(
    f"{m}{i}{j}" for m in ("m", "mt") for i in range(4) for j in range(4) if (i, j) != (0, 0))


@dataclass(frozen=True)
class Quantity:
    """One spectrum: kind R, T, A, psi or delta (or a generalised
    ellipsometric angle or Mueller element); polarisation (s, p, avg; ''
    for the others); angle of incidence and sample azimuth in degrees."""

    kind: str
    pol: str
    angle: float
    azimuth: float = 0.0

    @property
    def label(self) -> str:
        head = self.kind if not self.pol else f"{self.kind}_{self.pol}"
        return f"{head}@{self.angle:g}" + (f"/{self.azimuth:g}" if self.azimuth else "")

    @property
    def is_angle(self) -> bool:
        """An angle in degrees whose differences wrap modulo 360 (a Delta)."""
        return self.kind.startswith("delta")


_QUANTITY = re.compile(
    r"^\s*(psi_pp|psi_ps|psi_sp|delta_pp|delta_ps|delta_sp|mt[0-3][0-3]|m[0-3][0-3]|R|T|A|psi|"
    r"delta|tanpsi|cosdelta)(?:_(s|p|avg))?\s*@\s*([-+0-9.eE]+)\s*(?:/\s*([-+0-9.eE]+)\s*)?$")


def parse_quantity(text: str) -> Quantity:
    """'R_s@45', 'T@0' (unpolarised), 'psi@70', 'delta@70'; 'psi_ps@65',
    'm23@70', 'mt12@0'; a sample azimuth after a slash: 'm12@65/30'."""
    m = _QUANTITY.match(text)
    if not m:
        raise ValueError(f"expected a quantity such as 'R_s@45', 'T@0', 'psi@70', 'delta@70', "
                         f"'psi_ps@65' or 'm12@65/30', got {text!r}")
    kind, pol, angle = m.group(1), m.group(2), float(m.group(3))
    azimuth = float(m.group(4)) if m.group(4) is not None else 0.0
    if kind not in ("R", "T", "A"):
        if pol:
            what = "psi and delta take" if kind in ("psi", "delta") else f"{kind} takes"
            raise ValueError(f"{text!r}: {what} no polarisation")
        pol = ""
    else:
        pol = pol or "avg"
    if kind in ("m00", "mt00"):
        raise ValueError(f"{text!r}: m00 is 1 by normalisation (fit R or T instead)")
    if not (np.isfinite(angle) and -90.0 < angle < 90.0):
        raise ValueError(f"{text!r}: the angle must lie strictly between -90 and 90 degrees")
    if not np.isfinite(azimuth):
        raise ValueError(f"{text!r}: the azimuth must be finite")
    return Quantity(kind, pol, angle, azimuth)


# ---- parameters ------------------------------------------------------------------------


@dataclass(frozen=True)
class Parameter:
    """A varied quantity: the thickness ``d<k>`` (nm) of film k (1 = the first
    layer under the ambient), or a coefficient ``<name>_<k>`` of film k's
    dispersion model (Cauchy A, B, C, k; Sellmeier A, B1, C1, ..., k)."""

    name: str
    layer: int
    coefficient: str | None  # None: the thickness


def parse_parameter(stack: Stack, name: str) -> Parameter:
    m = re.fullmatch(r"d(\d+)", name)
    if m:
        k = int(m.group(1))
        if not 1 <= k <= len(stack.layers):
            raise ValueError(f"parameter {name!r}: the stack has films 1..{len(stack.layers)}")
        return Parameter(name, k, None)
    m = re.fullmatch(r"([A-Za-z][A-Za-z0-9_]*?)_(\d+)", name)
    if not m:
        raise ValueError(f"parameter {name!r}: expected d<k> (thickness of film k) or "
                         "<coefficient>_<k> (such as A_1 or B1_2)")
    key, k = m.group(1), int(m.group(2))
    if not 1 <= k <= len(stack.layers):
        raise ValueError(f"parameter {name!r}: the stack has films 1..{len(stack.layers)}")
    mat = stack.layers[k - 1].material
    fields = mat.parameters
    if not fields:
        raise ValueError(f"parameter {name!r}: film {k} ({mat.name}) has no dispersion model with "
                         "coefficients (Cauchy, Sellmeier, an oscillator or a mixture)")
    if key not in fields:
        raise ValueError(f"parameter {name!r}: film {k} ({type(mat).__name__}) has coefficients "
                         f"{', '.join(fields)}")
    return Parameter(name, k, key)


def parameter_values(stack: Stack, params: Sequence[Parameter]) -> FloatArray:
    out = []
    for p in params:
        layer = stack.layers[p.layer - 1]
        out.append(layer.thickness_nm if p.coefficient is None
                   else layer.material.parameters[p.coefficient])
    return np.asarray(out, dtype=float)


def with_values(stack: Stack, params: Sequence[Parameter], values: npt.ArrayLike) -> Stack:
    """A copy of the stack with the parameters set. A varied coefficient
    changes the material of that film only."""
    layers = list(stack.layers)
    coefficients: dict[int, dict[str, float]] = {}
    for p, v in zip(params, np.asarray(values, dtype=float)):
        if p.coefficient is None:
            old = layers[p.layer - 1]
            layers[p.layer - 1] = Layer(old.material, float(v), old.coherent)
        else:
            coefficients.setdefault(p.layer, {})[p.coefficient] = float(v)
    for k, values_k in coefficients.items():
        old = layers[k - 1]
        layers[k - 1] = Layer(old.material.with_parameters(values_k), old.thickness_nm,
                              old.coherent)
    return dataclasses.replace(stack, layers=layers)


# ---- spectra and Jacobians -------------------------------------------------------------


#: The R/T arrays a model's spectra are made of: each layer's absorption is
#: not asked for (nor computed).
_POWERS = ("R_s", "R_p", "T_s", "T_p")


def select(arrays: dict[str, Any], kind: str, pol: str, prefix: str = "") -> Any:
    """R, T or A (kind) in polarisation s, p or avg (the mean of s and p) from
    a result's s and p arrays; with prefix "d" the same of their derivatives
    (A = 1 - R - T, so dA = -(dR + dT))."""
    def one(p: str) -> Any:
        if kind == "A":
            R, T = arrays[f"{prefix}R_{p}"], arrays[f"{prefix}T_{p}"]
            return -(R + T) if prefix else 1.0 - R - T
        return arrays[f"{prefix}{kind}_{p}"]

    return 0.5 * (one("s") + one("p")) if pol == "avg" else one(pol)


def base_quantities(quantities: Sequence[Quantity]) -> list[Quantity]:
    """The quantities with tan(psi) and cos(Delta) replaced by psi and Delta."""
    return [dataclasses.replace(q, kind=DERIVED[q.kind]) if q.kind in DERIVED else q
            for q in quantities]


def derive(quantities: Sequence[Quantity], values: FloatArray, jac: FloatArray | None
           ) -> tuple[FloatArray, FloatArray | None]:
    """Spectra (and Jacobian rows) of base_quantities(quantities) turned into
    those of `quantities`: tan(psi) and cos(Delta) from psi and Delta in
    degrees (d tan(psi) = (1 + tan^2 psi) dpsi, d cos(Delta) = -sin(Delta)
    dDelta, the angles' derivatives in radians)."""
    for i, q in enumerate(quantities):
        if q.kind not in DERIVED:
            continue
        r = np.radians(values[i])
        if q.kind == "tanpsi":
            v = np.tan(r)
            slope = (1.0 + v * v) * (np.pi / 180.0)
        else:
            v = np.cos(r)
            slope = -np.sin(r) * (np.pi / 180.0)
        if jac is not None:
            jac[i] = jac[i] * slope[:, None]
        values[i] = v
    return values, jac


def response(stack: Stack, quantities: Sequence[Quantity], wavelength_nm: npt.ArrayLike,
             params: Sequence[Parameter] = (), jacobian: bool = True
             ) -> tuple[FloatArray, FloatArray | None]:
    """Spectra (len(quantities), W) and, with `jacobian`, their derivatives
    (len(quantities), W, len(params)) from the analytic kernels: thickness
    gradients for all films in one pass per point, index derivatives of
    each film whose dispersion coefficients vary, chained with the closed
    form d(index)/d(coefficient)."""
    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    if any(q.kind in DERIVED for q in quantities):
        values, jac = response(stack, base_quantities(quantities), wl, params, jacobian)
        return derive(quantities, values, jac)
    if stack.anisotropic or any(q.kind in POLARISED or q.azimuth for q in quantities):
        return _response_4x4(stack, quantities, wl, params, jacobian)
    counts = stack.slice_counts(wl)
    columns = stack.columns(counts)
    n, d, c = stack.matrices(wl, counts)
    flags = c if stack.mixed else None
    if stack.mixed and any(q.kind in ("psi", "delta") for q in quantities):
        raise StackError(f"{stack.name}: psi and delta need a coherent stack (phases are not "
                         "defined across an incoherent layer)")
    angles = sorted({q.angle for q in quantities})
    col = {a: i for i, a in enumerate(angles)}
    ellip = any(q.kind in ("psi", "delta") for q in quantities)
    if jacobian and params:
        g = inside.gradient(n, d, flags, angles, wl)
    else:
        g = inside.absorption(n, d, flags, angles, wl, quantities=_POWERS)
    amps = inside.amplitudes(n, d, angles, wl) if ellip else None
    values = np.empty((len(quantities), len(wl)))
    for i, q in enumerate(quantities):
        j = col[q.angle]
        if q.kind in ("psi", "delta"):
            assert amps is not None
            psi, delta = psi_delta(amps["r_p"][:, j], amps["r_s"][:, j])
            values[i] = psi if q.kind == "psi" else delta
        else:
            values[i] = select(g, q.kind, q.pol)[:, j]
    if not (jacobian and params):
        return values, None

    jac = np.zeros((len(quantities), len(wl), len(params)))
    index_grads: dict[int, dict[str, Any]] = {}
    for p_i, p in enumerate(params):
        k = p.layer
        cols = columns[k]
        if p.coefficient is None:
            # A graded film's slices are each d / N thick: its derivative is
            # the mean of theirs (a homogeneous film has one column).
            per = {key: g[key][..., cols].mean(axis=-1)
                   for key in ("dR_s", "dR_p", "dT_s", "dT_p")}
            dr = ({"s": g["dr_s"][..., cols].mean(axis=-1),
                   "p": g["dr_p"][..., cols].mean(axis=-1)} if ellip else None)
        elif isinstance(stack.layers[k - 1].material, Graded):
            per, dr = _profile_derivative(stack, p, wl, angles, counts, flags, ellip)
        else:
            if k not in index_grads:
                index_grads[k] = inside.index_gradient(n, d, flags, angles, wl, cols[0])
            ig = index_grads[k]
            dn = stack.layers[k - 1].material.index_derivative(wl, p.coefficient)[:, None]
            per = {f"d{key}": ig[f"d{key}_dn"] * dn.real + ig[f"d{key}_dk"] * dn.imag
                   for key in ("R_s", "R_p", "T_s", "T_p")}
            dr = ({"s": ig["dr_s_dn"] * dn, "p": ig["dr_p_dn"] * dn} if ellip else None)
        for i, q in enumerate(quantities):
            j = col[q.angle]
            if q.kind in ("psi", "delta"):
                assert amps is not None and dr is not None
                dpsi, ddelta = psi_delta_derivatives(amps["r_s"][:, j], amps["r_p"][:, j],
                                                     dr["s"][:, j], dr["p"][:, j])
                jac[i, :, p_i] = dpsi if q.kind == "psi" else ddelta
            else:
                jac[i, :, p_i] = select(per, q.kind, q.pol, prefix="d")[:, j]
    return values, jac


def _profile_derivative(stack: Stack, p: Parameter, wl: FloatArray, angles: Sequence[float],
                        counts: Sequence[int], flags: list[str] | None, ellip: bool
                        ) -> tuple[dict[str, Any], dict[str, Any] | None]:
    """dR, dT (and dr) by a graded film's profile parameter: central
    differences with the slice counts held, so both sides cut the film alike
    (step 1e-6 of the value, at least 1e-8: the spectra are smooth in it)."""
    x = float(parameter_values(stack, [p])[0])
    h = max(1e-6 * abs(x), 1e-8)
    low, _ = stack.layers[p.layer - 1].material.parameter_bounds(cast(str, p.coefficient))
    lo = x - h if low is None else max(x - h, low)
    sides = []
    for v in (x + h, lo):
        n, d, _ = with_values(stack, [p], [v]).matrices(wl, counts)
        g = inside.absorption(n, d, flags, angles, wl, quantities=_POWERS)
        amps = inside.amplitudes(n, d, angles, wl) if ellip else None
        sides.append((g, amps))
    step = x + h - lo
    (g1, a1), (g0, a0) = sides
    per = {f"d{key}": (g1[key] - g0[key]) / step for key in ("R_s", "R_p", "T_s", "T_p")}
    dr = None
    if ellip:
        assert a1 is not None and a0 is not None
        dr = {pol: (a1[f"r_{pol}"] - a0[f"r_{pol}"]) / step for pol in ("s", "p")}
    return per, dr


def _by_azimuth(quantities: Sequence[Quantity]
                ) -> list[tuple[float, list[int], list[float], dict[float, int]]]:
    """The quantities by sample azimuth: (azimuth, their indices, their
    angles sorted, each angle's column)."""
    groups: dict[float, list[int]] = {}
    for i, q in enumerate(quantities):
        groups.setdefault(q.azimuth, []).append(i)
    out = []
    for az, members in groups.items():
        angles = sorted({quantities[i].angle for i in members})
        out.append((az, members, angles, {a: j for j, a in enumerate(angles)}))
    return out


def _values_4x4(stack: Stack, quantities: Sequence[Quantity], wl: FloatArray) -> FloatArray:
    """The quantities of a stack by the 4x4 kernel (any stack)."""
    out = np.empty((len(quantities), len(wl)))
    for az, members, angles, col in _by_azimuth(quantities):
        res = jones(stack, wl, angles, az)
        need_r = any(quantities[i].kind.startswith("m") and not quantities[i].kind.startswith("mt")
                     for i in members)
        need_t = any(quantities[i].kind.startswith("mt") for i in members)
        m_r = mueller_from_jones(power_jones(stack, res, "r")) if need_r else None
        m_t = mueller_from_jones(power_jones(stack, res, "t")) if need_t else None
        for i in members:
            q = quantities[i]
            j = col[q.angle]
            if q.kind in ("R", "T", "A"):
                out[i] = select(res.arrays, q.kind, q.pol)[:, j]
            elif q.kind in ("psi", "delta") or q.kind[-3:-2] == "_":
                num, den = GE["pp" if q.kind in ("psi", "delta") else q.kind[-2:]]
                psi, delta = psi_delta(res[num][:, j], res[den][:, j])
                out[i] = psi if q.kind.startswith("psi") else delta
            else:
                m = m_t if q.kind.startswith("mt") else m_r
                assert m is not None
                a, b = int(q.kind[-2]), int(q.kind[-1])
                out[i] = m[:, j, a, b] / m[:, j, 0, 0]
    return out


#: The kernel's seven derivatives of a film: principal index slots 0..2,
#: Euler angles 0..2, thickness.
_SLOT_EULER, _SLOT_THICKNESS = 3, 6
_AMPS = ("r_ss", "r_sp", "r_ps", "r_pp", "t_ss", "t_sp", "t_ps", "t_pp")
_POW = {"R_s": 0, "R_p": 1, "T_s": 2, "T_p": 3}


def _axis_index_derivative(part: Any, key: str, wl: FloatArray) -> npt.NDArray[np.complex128]:
    """d(index)/d(key) of one principal index: closed forms where the model
    has them; a constant index's own n and k; else central differences of
    the index alone (step 1e-7 max(1, |x|): no solver in the loop)."""
    if key not in part.parameters and key in ("n", "k"):
        return np.full(wl.shape, 1.0 if key == "n" else 1j, dtype=complex)
    try:
        return np.asarray(part.index_derivative(wl, key), dtype=complex)
    except MaterialError:
        x = float(part.axis_parameters()[key])
        h = 1e-7 * max(1.0, abs(x))
        up = np.asarray(part.with_axis_parameters({key: x + h}).index(wl), dtype=complex)
        down = np.asarray(part.with_axis_parameters({key: x - h}).index(wl), dtype=complex)
        return np.asarray((up - down) / (2 * h))


def _native_direction(stack: Stack, p: Parameter, wl: FloatArray
                      ) -> list[tuple[int, npt.NDArray[np.complex128] | None]] | None:
    """How the kernel's film derivatives make up parameter p: (slot, d(index)
    /dp at the wavelengths, None for a real slot) pairs; None where the
    kernel has none (p then takes central differences)."""
    if p.coefficient is None:
        return [(_SLOT_THICKNESS, None)]
    mat = stack.layers[p.layer - 1].material
    if isinstance(mat, Anisotropic):
        orient = list(mat.orientation())
        if p.coefficient in orient:
            names = ("azimuth", "tilt") if isinstance(mat, Uniaxial) else ("alpha", "beta", "gamma")
            return [(_SLOT_EULER + names.index(p.coefficient), None)]
        base, _, suffix = p.coefficient.rpartition("_")
        i = mat.axis_suffixes.index(suffix)
        slot = 2 if isinstance(mat, Uniaxial) and i == 1 else i
        return [(slot, _axis_index_derivative(mat.axes()[i], base, wl))]
    try:
        return [(0, np.asarray(mat.index_derivative(wl, p.coefficient), dtype=complex))]
    except MaterialError:
        return None


def _native_jacobian(stack: Stack, quantities: Sequence[Quantity], wl: FloatArray,
                     params: Sequence[Parameter],
                     directions: dict[int, list[tuple[int, npt.NDArray[np.complex128] | None]]],
                     jac: FloatArray) -> None:
    """jac[:, :, k] for the parameters k of `directions` (their
    _native_direction) from the kernel's derivatives of the films (one pass
    per sample azimuth)."""
    which = list(directions)
    principal, kinds, euler, d = layer_inputs(stack, wl)
    films = sorted({params[k].layer for k in which})
    col_of = {f: i for i, f in enumerate(films)}
    for az, members, angles, col in _by_azimuth(quantities):
        g = _engine.aniso_jones_gradient(principal, kinds, euler, d, angles, [az], wl.tolist(),
                                         films)
        base = {k: v[:, :, 0] for k, v in g.items() if not k.startswith("d_")}
        res = PolarisedResult(wl, np.asarray(angles, dtype=float), base)
        need_m = {"r": any(quantities[i].kind.startswith("m")
                           and not quantities[i].kind.startswith("mt") for i in members),
                  "t": any(quantities[i].kind.startswith("mt") for i in members)}
        j_pow = {w: power_jones(stack, res, w) for w, want in need_m.items() if want}
        m_base = {w: mueller_from_jones(j) for w, j in j_pow.items()}
        for k in which:
            dirs = directions[k]
            f = col_of[params[k].layer]
            d_amp = np.zeros(g["d_amp"].shape[:2] + (8,), dtype=complex)
            d_pow = np.zeros(g["d_pow"].shape[:2] + (4,), dtype=float)
            for slot, dn in dirs:
                a = g["d_amp"][:, :, 0, f, slot, :]
                pw = g["d_pow"][:, :, 0, f, slot, :]
                if dn is None:
                    d_amp += a
                    d_pow += pw.real
                else:
                    d_amp += a * dn[:, None, None]
                    d_pow += (np.conj(dn)[:, None, None] * pw).real
            dres = PolarisedResult(res.wavelength_nm, res.angle_deg,
                                   {name: d_amp[..., q] for q, name in enumerate(_AMPS)})
            d_m = {w: mueller_change(j_pow[w], power_jones(stack, dres, w)) for w in j_pow}
            for i in members:
                q = quantities[i]
                jj = col[q.angle]
                if q.kind in ("R", "T", "A"):
                    def one(pol: str) -> Any:
                        if q.kind == "A":
                            return -d_pow[:, jj, _POW[f"R_{pol}"]] - d_pow[:, jj, _POW[f"T_{pol}"]]
                        return d_pow[:, jj, _POW[f"{q.kind}_{pol}"]]
                    jac[i, :, k] = (0.5 * (one("s") + one("p")) if q.pol == "avg"
                                    else one(q.pol))
                elif q.kind in ("psi", "delta") or q.kind[-3:-2] == "_":
                    num, den = GE["pp" if q.kind in ("psi", "delta") else q.kind[-2:]]
                    dpsi, ddelta = psi_delta_derivatives(
                        base[den][:, jj], base[num][:, jj], d_amp[:, jj, _AMPS.index(den)],
                        d_amp[:, jj, _AMPS.index(num)])
                    jac[i, :, k] = dpsi if q.kind.startswith("psi") else ddelta
                else:
                    w = "t" if q.kind.startswith("mt") else "r"
                    a_, b_ = int(q.kind[-2]), int(q.kind[-1])
                    m0, dm = m_base[w][:, jj], d_m[w][:, jj]
                    jac[i, :, k] = (dm[:, a_, b_] * m0[:, 0, 0] - m0[:, a_, b_] * dm[:, 0, 0]) \
                        / m0[:, 0, 0] ** 2


def _response_4x4(stack: Stack, quantities: Sequence[Quantity], wl: FloatArray,
                  params: Sequence[Parameter], jacobian: bool
                  ) -> tuple[FloatArray, FloatArray | None]:
    """response() by the 4x4 kernel. The Jacobian of a coherent stack by
    the kernel's analytic derivatives of each film; the rest (incoherent
    layers, graded films, coefficients without a closed form) by central
    differences of step 1e-5 max(1, |x|) (Delta's differences taken modulo
    360 degrees)."""
    values = _values_4x4(stack, quantities, wl)
    if not (jacobian and params):
        return values, None
    x = parameter_values(stack, params)
    jac = np.zeros((len(quantities), len(wl), len(params)))
    native = {}
    if not (stack.mixed or stack.graded):
        for k, p in enumerate(params):
            direction = _native_direction(stack, p, wl)
            if direction is not None:
                native[k] = direction
    if native:
        _native_jacobian(stack, quantities, wl, params, native, jac)
    wrap = np.array([q.is_angle for q in quantities])[:, None]
    for k in range(len(params)):
        if k in native:
            continue
        h = 1e-5 * max(1.0, abs(float(x[k])))
        up, down = x.copy(), x.copy()
        up[k] += h
        down[k] -= h
        diff = (_values_4x4(with_values(stack, params, up), quantities, wl)
                - _values_4x4(with_values(stack, params, down), quantities, wl))
        diff = np.where(wrap, delta_difference(diff), diff)
        jac[:, :, k] = diff / (2 * h)
    return values, jac
