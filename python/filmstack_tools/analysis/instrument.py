"""The measurement, not the ideal: what an instrument averages.

An :class:`Instrument` describes the averaging a spectrophotometer or an
ellipsometer does, and :func:`measured` gives a stack's spectra as that
instrument reports them (with their Jacobian for fitting):

* spectral bandwidth: a slit function of full width at half maximum
  ``bandwidth_nm`` (or ``lambda / resolving_power``), triangular or Gaussian;
* angle spread: incidence angles spread in the plane of incidence, uniform
  within +- ``angle_spread_deg`` or Gaussian with that standard deviation;
  or, with ``cone=True`` (or a ``numerical_aperture``, in air), a cone of
  rays about the central one, uniformly filled out to the half-angle or
  Gaussian (each direction offset of that standard deviation). Out of the
  plane of incidence a ray's s and p are rotated against the instrument's
  by an angle chi (the instrument's s seen along the ray): its Jones matrix in the instrument's
  frame is R(chi) diag(r_s, r_p) R(chi), so R for s input takes sin^2 chi
  of the ray's R_p, and psi/Delta come from the averaged Jones products;
* thickness non-uniformity over the spot: every coherent film scaled by
  (1 + delta), delta Gaussian with the relative standard deviation
  ``thickness_spread``;
* back-side reflection of a finite transparent substrate (the stack's last
  layer, incoherent): of the light coming back from the back side, the
  fraction ``backside`` (0-1) reaches the detector: R = R_front + backside
  (R_slab - R_front), with R_front that of the stack on a semi-infinite
  substrate; T is the whole slab's.

Each is an integral computed by quadrature (Gauss-Legendre on the two halves
of a triangle or on a uniform interval, Gauss-Hermite for a Gaussian; ``nodes``
per dimension), every node one engine evaluation on the whole grid: not an
oversampled grid. R, T and A average linearly. For psi and Delta the
instrument averages the polarisation quantities, not the angles: with
S_ss = <|r_s|^2>, S_pp = <|r_p|^2> and S_ps = <r_p conj(r_s)>, tan(psi) =
sqrt(S_pp / S_ss) and Delta = arg(S_ps) (the convention of the ideal psi and
Delta, which they equal without averaging), and the depolarisation
1 - |S_ps| / sqrt(S_pp S_ss) is reported by :func:`depolarisation`. (With
rotated rays the sums are S_ss = <|J_ss|^2 + |J_ps|^2>, S_pp = <|J_sp|^2 +
|J_pp|^2>, S_ps = <J_pp conj(J_ss) + J_sp conj(J_ps)>: the Mueller matrix's
M11 + M12, M11 - M12 and M33 - i M34.) This Delta is the one an instrument
measuring N, C and S reports (a rotating compensator); on depolarised light
a rotating analyser's cos(Delta) = C / sqrt(1 - N^2) differs from it.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import FloatArray
from ..engine import inside
from ..engine.conventions import DEG, wrap_delta
from ..errors import StackError
from ..materials.graded import Graded
from ..stack import Layer, Stack
from .response import (DERIVED, Parameter, Quantity, _profile_derivative, base_quantities, derive,
                       response)

FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))


@dataclass(frozen=True)
class Instrument:
    """The averaging of a measurement (see the module's description).

    Examples
    --------
    >>> from filmstack_tools.analysis.instrument import Instrument
    >>> Instrument(bandwidth_nm=2.0, angle_spread_deg=0.5).ideal
    False
    >>> Instrument().ideal
    True
    """

    bandwidth_nm: float = 0.0
    resolving_power: float | None = None
    slit: str = "triangular"
    angle_spread_deg: float = 0.0
    spread: str = "uniform"
    cone: bool = False
    numerical_aperture: float = 0.0
    thickness_spread: float = 0.0
    backside: float | None = None
    nodes: int = 7

    def __post_init__(self) -> None:
        for name in ("bandwidth_nm", "angle_spread_deg", "thickness_spread"):
            v = getattr(self, name)
            if not (math.isfinite(v) and v >= 0):
                raise ValueError(f"{name} must be finite and >= 0, got {v}")
        if self.resolving_power is not None and not self.resolving_power > 0:
            raise ValueError(f"resolving_power must be > 0, got {self.resolving_power}")
        if self.resolving_power is not None and self.bandwidth_nm:
            raise ValueError("give bandwidth_nm or resolving_power, not both")
        if self.slit not in ("triangular", "gaussian"):
            raise ValueError(f"slit must be 'triangular' or 'gaussian', got {self.slit!r}")
        if self.spread not in ("uniform", "gaussian"):
            raise ValueError(f"spread must be 'uniform' or 'gaussian', got {self.spread!r}")
        if not (math.isfinite(self.numerical_aperture) and 0.0 <= self.numerical_aperture < 1.0):
            raise ValueError(f"numerical_aperture must lie within 0..1 (in air), got "
                             f"{self.numerical_aperture}")
        if self.numerical_aperture and self.angle_spread_deg:
            raise ValueError("give angle_spread_deg or numerical_aperture, not both")
        if self.backside is not None and not 0.0 <= self.backside <= 1.0:
            raise ValueError(f"backside must lie within 0..1, got {self.backside}")
        if not 1 <= self.nodes <= 64:
            raise ValueError(f"nodes must lie within 1..64, got {self.nodes}")

    @property
    def ideal(self) -> bool:
        """No averaging at all (the ideal spectra)."""
        return (not self.bandwidth_nm and self.resolving_power is None
                and not self.angle_spread_deg and not self.numerical_aperture
                and not self.thickness_spread and self.backside is None)

    @property
    def conical(self) -> bool:
        """Whether the angles spread over a cone (not in the plane only)."""
        return self.cone or bool(self.numerical_aperture)

    def wavelength_nodes(self, wl: FloatArray) -> tuple[FloatArray, FloatArray]:
        """Offsets (W, n) from every wavelength and their weights (n,)."""
        width = (wl / self.resolving_power if self.resolving_power is not None else
                 np.full(wl.shape, self.bandwidth_nm))
        if not width.any():
            return np.zeros((wl.size, 1)), np.ones(1)
        x, w = _unit_nodes(self.slit, self.nodes)
        if self.slit == "triangular":
            return width[:, None] * x[None, :], w   # support +- FWHM
        return width[:, None] / FWHM_PER_SIGMA * x[None, :], w

    def angle_nodes(self) -> tuple[FloatArray, FloatArray]:
        """In-plane offsets of the angle of incidence (degrees) and weights."""
        if not self.angle_spread_deg:
            return np.zeros(1), np.ones(1)
        x, w = _unit_nodes("uniform" if self.spread == "uniform" else "gaussian", self.nodes)
        return self.angle_spread_deg * x, w

    def cone_nodes(self) -> tuple[FloatArray, FloatArray, FloatArray]:
        """Rays of the cone about the central direction: polar offsets alpha
        (rad), azimuths phi about the central ray (rad, 0 in the plane of
        incidence) and weights. Uniform: the pupil filled evenly out to the
        half-angle (``angle_spread_deg``, or asin(NA) for a numerical
        aperture in air), Gauss-Legendre in (alpha / half-angle)^2; Gaussian:
        the two direction offsets independent normals of standard deviation
        ``angle_spread_deg``, Gauss-Laguerre in alpha^2 / (2 sigma^2). The
        azimuths: 2 ``nodes`` equally spaced (exact for trigonometric
        polynomials of that degree)."""
        width = (math.radians(self.angle_spread_deg) if self.angle_spread_deg
                 else math.asin(self.numerical_aperture))
        if not width:
            return np.zeros(1), np.zeros(1), np.ones(1)
        if self.spread == "uniform":
            x, w = np.polynomial.legendre.leggauss(self.nodes)
            alpha = width * np.sqrt(0.5 * (x + 1.0))
        else:
            x, w = np.polynomial.laguerre.laggauss(self.nodes)
            alpha = width * np.sqrt(2.0 * x)
        m = 2 * self.nodes
        phi = (np.arange(m) + 0.5) * 2.0 * np.pi / m
        a, p = np.meshgrid(alpha, phi, indexing="ij")
        weights = np.repeat(w / w.sum(), m) / m
        return a.ravel(), p.ravel(), weights

    def rays(self) -> list[tuple[tuple[float, float, str], float]]:
        """Every ray as ((first, second, kind), weight): an in-plane offset in
        degrees ("plane", second unused) or a cone's (alpha, phi) ("cone")."""
        if self.conical:
            a, p, w = self.cone_nodes()
            return [((float(x), float(y), "cone"), float(v)) for x, y, v in zip(a, p, w)]
        off, w = self.angle_nodes()
        return [((float(x), 0.0, "plane"), float(v)) for x, v in zip(off, w)]

    def thickness_nodes(self) -> tuple[FloatArray, FloatArray]:
        if not self.thickness_spread:
            return np.ones(1), np.ones(1)
        x, w = _unit_nodes("gaussian", self.nodes)
        return 1.0 + self.thickness_spread * x, w


def _ray(theta0_deg: float, node: tuple[float, float, str]) -> tuple[float, float, float]:
    """The angle of incidence (degrees) of one ray and the rotation (cos chi,
    sin chi) between the instrument's s/p basis and the ray's own.

    The central ray k0 = (sin theta0, 0, cos theta0) lies in the plane of
    incidence xz (z the stack's normal, into it); a ray of the cone is k =
    cos(alpha) k0 + sin(alpha) (cos(phi) e1 + sin(phi) y), e1 = (cos theta0,
    0, -sin theta0). The ray's s is z x k / |z x k| and its p is s x k; the
    instrument's s (y) seen along the ray is y projected onto the plane
    normal to k, at the angle chi from the ray's s: cos chi = kx / (rho
    sqrt(1 - ky^2)), sin chi = ky kz / (rho sqrt(1 - ky^2)), rho = |z x k|.
    The reflected ray (kz -> -kz) has the same s and -chi. The angle is
    returned >= 0 (the stack's response is even in it)."""
    first, phi, kind = node
    if kind == "plane":
        return theta0_deg + first, 1.0, 0.0
    t0 = math.radians(theta0_deg)
    ca, sa = math.cos(first), math.sin(first)
    kx = ca * math.sin(t0) + sa * math.cos(phi) * math.cos(t0)
    ky = sa * math.sin(phi)
    kz = ca * math.cos(t0) - sa * math.cos(phi) * math.sin(t0)
    if kz <= 0:
        raise ValueError("the cone reaches 90 degrees of incidence: narrow it")
    rho = math.hypot(kx, ky)
    theta = math.degrees(math.atan2(rho, kz))
    # Along the normal the plane of incidence is undefined and both bases
    # coincide: no rotation (rho below 1e-12 is a direction within rounding
    # of the normal; the instrument's s then serves as the ray's).
    if rho < 1e-12:
        return 0.0, 1.0, 0.0
    norm = rho * math.sqrt(1.0 - ky * ky)
    # (For theta0 < 0 the central ray has cos chi = -1: R D R depends on
    # chi only through cos^2, sin^2 and their product, so that is no rotation.)
    return theta, kx / norm, ky * kz / norm


def _rotated(rs: Any, rp: Any, c: float, s: float) -> tuple[Any, Any, Any, Any]:
    """The instrument-frame Jones matrix R D R of a ray (D = diag(r_s, r_p),
    R the rotation by chi; first index outgoing): J_ss, J_sp, J_ps, J_pp.
    Linear in (r_s, r_p), so derivatives follow the same form."""
    cross = c * s * (rs + rp)
    return c * c * rs - s * s * rp, -cross, cross, c * c * rp - s * s * rs


def _sums(jss: Any, jsp: Any, jps: Any, jpp: Any) -> tuple[Any, Any, Any]:
    """The polarisation sums an ellipsometer averages, from a Jones matrix:
    S_ss = |J_ss|^2 + |J_ps|^2 and S_pp = |J_sp|^2 + |J_pp|^2 (the Mueller
    matrix's M11 +- M12: power for s and for p input), S_ps = J_pp conj(J_ss)
    + J_sp conj(J_ps) (M33 - i M34)."""
    return (np.abs(jss) ** 2 + np.abs(jps) ** 2, np.abs(jsp) ** 2 + np.abs(jpp) ** 2,
            jpp * np.conj(jss) + jsp * np.conj(jps))


def _unit_nodes(kind: str, n: int) -> tuple[FloatArray, FloatArray]:
    """Nodes and weights (summing to 1) of a unit distribution: a triangle
    on [-1, 1] (Gauss-Legendre on each half, the weight 1 - |x| folded in,
    exact for polynomials of degree 2n - 2 on each half), uniform on [-1, 1],
    or a standard normal (Gauss-Hermite, probabilists')."""
    if kind == "gaussian":
        x, w = np.polynomial.hermite_e.hermegauss(n)
        return x, w / w.sum()
    x, w = np.polynomial.legendre.leggauss(n)
    if kind == "uniform":
        return x, w / w.sum()
    half = 0.5 * (x + 1.0)  # nodes on [0, 1]
    xs = np.concatenate([-half[::-1], half])
    ws = np.concatenate([(w * (1 - half))[::-1], w * (1 - half)])
    return xs, ws / ws.sum()


def _scaled(stack: Stack, s: float) -> Stack:
    layers = [Layer(x.material, x.thickness_nm * s, x.coherent) if x.coherent else x
              for x in stack.layers]
    return dataclasses.replace(stack, layers=layers)


def _front(stack: Stack) -> Stack:
    """The stack on a semi-infinite substrate of its last (incoherent) layer."""
    if not stack.layers or stack.layers[-1].coherent:
        raise StackError(f"{stack.name}: back-side reflection needs the finite substrate as "
                         "the stack's last layer, incoherent")
    return dataclasses.replace(stack, layers=stack.layers[:-1],
                               substrate=stack.layers[-1].material)


def _amplitudes(stack: Stack, angles: Sequence[float], wl: FloatArray,
                params: Sequence[Parameter], jacobian: bool
                ) -> tuple[dict[str, Any], dict[str, Any] | None]:
    """r_s, r_p (W, A) and with `jacobian` their derivatives (W, A, P)."""
    counts = stack.slice_counts(wl)
    columns = stack.columns(counts)
    n, d, _ = stack.matrices(wl, counts)
    amps = inside.amplitudes(n, d, angles, wl)
    if not (jacobian and params):
        return amps, None
    g = inside.gradient(n, d, None, angles, wl)
    out = {"s": np.zeros((*amps["r_s"].shape, len(params)), dtype=complex),
           "p": np.zeros((*amps["r_s"].shape, len(params)), dtype=complex)}
    for i, p in enumerate(params):
        cols = columns[p.layer]
        if p.coefficient is None:  # a graded film: the mean over its slices
            out["s"][..., i] = g["dr_s"][..., cols].mean(axis=-1)
            out["p"][..., i] = g["dr_p"][..., cols].mean(axis=-1)
        elif isinstance(stack.layers[p.layer - 1].material, Graded):
            _, dr = _profile_derivative(stack, p, wl, angles, counts, None, True)
            assert dr is not None
            out["s"][..., i], out["p"][..., i] = dr["s"], dr["p"]
        else:
            ig = inside.index_gradient(n, d, None, angles, wl, cols[0])
            dn = stack.layers[p.layer - 1].material.index_derivative(wl, p.coefficient)[:, None]
            out["s"][..., i] = ig["dr_s_dn"] * dn
            out["p"][..., i] = ig["dr_p_dn"] * dn
    return amps, out


def measured(stack: Stack, quantities: Sequence[Quantity], wavelength_nm: npt.ArrayLike,
             instrument: Instrument, params: Sequence[Parameter] = (), jacobian: bool = True
             ) -> tuple[FloatArray, FloatArray | None]:
    """The spectra as `instrument` measures them, and their derivatives: the
    counterpart of the ideal response, which it equals for an ideal
    instrument.

    Parameters
    ----------
    stack : Stack
    quantities : sequence of Quantity
        Parsed quantities (``parse_quantity("psi@70")``).
    wavelength_nm : array_like, shape (W,)
        Vacuum wavelengths, nm.
    instrument : Instrument
    params : sequence of Parameter
        Parameters to differentiate by (``parse_parameter(stack, "d1")``).
    jacobian : bool
        Whether to compute the derivatives.

    Returns
    -------
    values : ndarray, shape (len(quantities), W)
        R, T, A as fractions, psi and Delta in degrees.
    jacobian : ndarray, shape (len(quantities), W, len(params)), or None

    Raises
    ------
    StackError
        For psi/Delta with back-side reflection or of a mixed stack.

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, lookup
    >>> from filmstack_tools.analysis.response import parse_quantity
    >>> from filmstack_tools.analysis.instrument import Instrument, measured
    >>> oxide = Stack(lookup("air"), [Layer(lookup("SiO2"), 3000.0)], lookup("Si"))
    >>> sharp, _ = measured(oxide, [parse_quantity("R@0")], [600.0], Instrument(), jacobian=False)
    >>> blurred, _ = measured(oxide, [parse_quantity("R@0")], [600.0],
    ...                       Instrument(bandwidth_nm=20.0), jacobian=False)
    >>> bool(abs(blurred[0, 0] - sharp[0, 0]) > 1e-3)  # the slit washes out the fringes
    True
    """
    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    if any(q.kind in DERIVED for q in quantities):
        values, jac = measured(stack, base_quantities(quantities), wl, instrument, params,
                               jacobian)
        return derive(quantities, values, jac)
    if instrument.ideal:
        return response(stack, quantities, wl, params, jacobian)
    want_jac = jacobian and bool(params)
    off, w_wl = instrument.wavelength_nodes(wl)
    rays = instrument.rays()
    scales, w_t = instrument.thickness_nodes()
    W, nq, P = wl.size, len(quantities), len(params)
    ellip = [q.kind in ("psi", "delta") for q in quantities]
    if any(ellip) and instrument.backside is not None:
        raise StackError("psi and delta with back-side reflection: the slab depolarises, and "
                         "the ellipsometric angles are not defined there")
    if any(ellip) and stack.mixed:
        raise StackError(f"{stack.name}: psi and delta need a coherent stack")
    node_wl = np.maximum((wl[:, None] + off).ravel(), 1e-9)
    values = np.zeros((nq, W))
    jac = np.zeros((nq, W, P)) if want_jac else None
    # Polarisation sums for psi/Delta, per quantity: S_ss, S_pp, S_ps and
    # their derivatives.
    sums = {i: [np.zeros(W), np.zeros(W), np.zeros(W, dtype=complex)]
            for i, e in enumerate(ellip) if e}
    dsums = {i: [np.zeros((W, P)), np.zeros((W, P)), np.zeros((W, P), dtype=complex)]
             for i, e in enumerate(ellip) if e} if want_jac else {}
    power = [i for i, e in enumerate(ellip) if not e]
    for s, wt in zip(scales, w_t):
        st = _scaled(stack, float(s))
        tf = _thickness_factor(params, float(s))
        for node, wa in rays:
            geometry = [_ray(q.angle, node) for q in quantities]
            if any(abs(g[0]) >= 90 for g in geometry):
                raise ValueError("the angle spread reaches 90 degrees: narrow it")
            f = wt * wa * w_wl
            if power:
                # The instrument's s (or p) input is c^2 of the ray's own and
                # s^2 of the other: R_s = c^2 R_s(ray) + s^2 R_p(ray); the
                # unpolarised mean is the ray's.
                pq: list[Quantity] = []
                mix: list[list[tuple[int, float]]] = []
                for i in power:
                    q = quantities[i]
                    theta, c, sn = geometry[i]
                    if q.pol == "avg" or sn == 0.0:
                        mix.append([(len(pq), 1.0)])
                        pq.append(dataclasses.replace(q, angle=theta))
                    else:
                        other = "p" if q.pol == "s" else "s"
                        mix.append([(len(pq), c * c), (len(pq) + 1, sn * sn)])
                        pq += [dataclasses.replace(q, angle=theta),
                               dataclasses.replace(q, angle=theta, pol=other)]
                v, j = _power(st, pq, node_wl, params, want_jac, instrument.backside)
                v = v.reshape(len(pq), W, -1)
                for k, i in enumerate(power):
                    values[i] += sum(c * v[m] for m, c in mix[k]) @ f
                    if jac is not None and j is not None:
                        jk = sum(c * j[m] for m, c in mix[k]).reshape(W, -1, P)
                        jac[i] += np.einsum("wnp,n->wp", jk, f) * tf[None, :]
            for i in sums:
                theta, c, sn = geometry[i]
                amps, d = _amplitudes(st, [theta], node_wl, params, want_jac)
                rs = amps["r_s"][:, 0].reshape(W, -1)
                rp = amps["r_p"][:, 0].reshape(W, -1)
                J = _rotated(rs, rp, c, sn)
                for acc, term in zip(sums[i], _sums(*J)):
                    acc += term @ f
                if want_jac and d is not None:
                    drs = d["s"][:, 0].reshape(W, -1, P) * tf
                    drp = d["p"][:, 0].reshape(W, -1, P) * tf
                    dJ = _rotated(drs, drp, c, sn)
                    Jx = [x[..., None] for x in J]
                    # d|a|^2 = 2 Re(conj(a) da); d(a conj(b)) = da conj(b) + a conj(db).
                    d_ss = 2 * (np.conj(Jx[0]) * dJ[0] + np.conj(Jx[2]) * dJ[2]).real
                    d_pp = 2 * (np.conj(Jx[1]) * dJ[1] + np.conj(Jx[3]) * dJ[3]).real
                    d_ps = (dJ[3] * np.conj(Jx[0]) + Jx[3] * np.conj(dJ[0])
                            + dJ[1] * np.conj(Jx[2]) + Jx[1] * np.conj(dJ[2]))
                    for dacc, dterm in zip(dsums[i], (d_ss, d_pp, d_ps)):
                        dacc += np.einsum("wnp,n->wp", dterm, f)
    for i, (sss, spp, sps) in sums.items():
        t = np.sqrt(spp / sss)
        if quantities[i].kind == "psi":
            values[i] = np.arctan(t) * DEG
        else:
            values[i] = np.angle(sps) * DEG
            values[i] = wrap_delta(values[i])
        if jac is not None:
            dss, dpp, dps = dsums[i]
            if quantities[i].kind == "psi":
                dt = 0.5 * t[:, None] * (dpp / spp[:, None] - dss / sss[:, None])
                jac[i] = dt / (1 + t[:, None] ** 2) * DEG
            else:
                jac[i] = (dps / sps[:, None]).imag * DEG
    return values, jac


def _thickness_factor(params: Sequence[Parameter], s: float) -> FloatArray:
    """A film scaled by s: the derivative by its nominal thickness is s times
    that by its actual one."""
    return np.array([s if p.coefficient is None else 1.0 for p in params])


def _power(stack: Stack, qs: list[Quantity], wl: FloatArray, params: Sequence[Parameter],
           jacobian: bool, backside: float | None) -> tuple[FloatArray, FloatArray | None]:
    """R, T, A at the nodes, with the back side partly collected."""
    v, j = response(stack, qs, wl, params, jacobian)
    if backside is None:
        return v, j
    front = _front(stack)
    # The front stack has no last layer: a parameter of it changes nothing there.
    last = len(stack.layers)
    kept = [p for p in params if p.layer != last]
    vf, jf = response(front, qs, wl, kept, jacobian)
    is_r = np.array([q.kind == "R" for q in qs])[:, None]
    out = np.where(is_r, vf + backside * (v - vf), v)
    if j is None or jf is None:
        return out, None
    jf_full = np.zeros_like(j)
    cols = [i for i, p in enumerate(params) if p.layer != last]
    jf_full[..., cols] = jf
    return out, np.where(is_r[..., None], jf_full + backside * (j - jf_full), j)


def depolarisation(stack: Stack, angle_deg: float, wavelength_nm: npt.ArrayLike,
                   instrument: Instrument) -> FloatArray:
    """1 - abs(S_ps) / sqrt(S_pp S_ss) of the reflected light as `instrument`
    averages it (0: fully polarised), per wavelength.

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, lookup
    >>> from filmstack_tools.analysis.instrument import Instrument, depolarisation
    >>> oxide = Stack(lookup("air"), [Layer(lookup("SiO2"), 3000.0)], lookup("Si"))
    >>> d = depolarisation(oxide, 70.0, [600.0], Instrument(bandwidth_nm=5.0))
    >>> bool(d[0] > 0.01)  # a thick film under a 5 nm slit depolarises
    True
    """
    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    off, w_wl = instrument.wavelength_nodes(wl)
    scales, w_t = instrument.thickness_nodes()
    node_wl = np.maximum((wl[:, None] + off).ravel(), 1e-9)
    S = [np.zeros(wl.size), np.zeros(wl.size), np.zeros(wl.size, dtype=complex)]
    for s, wt in zip(scales, w_t):
        st = _scaled(stack, float(s))
        for node, wa in instrument.rays():
            theta, c, sn = _ray(angle_deg, node)
            amps, _ = _amplitudes(st, [theta], node_wl, (), False)
            rs = amps["r_s"][:, 0].reshape(wl.size, -1)
            rp = amps["r_p"][:, 0].reshape(wl.size, -1)
            for acc, term in zip(S, _sums(*_rotated(rs, rp, c, sn))):
                acc += term @ (wt * wa * w_wl)
    return np.asarray(1.0 - np.abs(S[2]) / np.sqrt(S[0] * S[1]), dtype=float)
