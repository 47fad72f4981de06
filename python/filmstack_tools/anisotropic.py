"""Anisotropic layers: uniaxial and biaxial materials, and the Jones and
Mueller matrices and generalised ellipsometry of stacks that hold them.

Stacks with anisotropic layers are solved by the 4x4 kernel (``_engine.
aniso_jones``). Conventions:

* Lab axes: z along the stack normal into the stack, x in the plane of
  incidence, y perpendicular to it. The sample azimuth turns the sample
  about the normal: it adds to every layer's in-plane orientation.
* A crystal's axes are turned from the lab's by R = Rz(alpha) Ry(beta)
  Rz(gamma) (active z-y-z Euler angles, ``euler_deg = (alpha, beta,
  gamma)``); its permittivity is R diag(nx^2, ny^2, nz^2) R^T. A uniaxial
  crystal's optic axis (its z) lies at ``tilt_deg`` from the normal, its
  projection on the surface at ``azimuth_deg`` from the plane of incidence.
* Indices n + i kappa, kappa > 0 absorbs; time dependence exp(-i omega t).
* Jones matrices in the s/p basis of the outer media with the p sign of
  the isotropic amplitudes (r_pp = -r_ss at normal incidence on an
  isotropic stack): key ``r_ab`` is outgoing polarisation a for incoming b.
* Stokes vectors (I, I_p - I_s, I_+45 - I_-45, I_R - I_L) with S_3 = 2
  Im(E_s conj(E_p)); for an isotropic sample the normalised Mueller matrix
  is [[1, -N, 0, 0], [-N, 1, 0, 0], [0, 0, C, S], [0, 0, -S, C]] with N =
  cos 2psi, C = sin 2psi cos Delta, S = sin 2psi sin Delta (psi, Delta of
  :func:`filmstack_tools.ellipsometry`).
* A negative angle of incidence lights the sample from the other side of
  its normal (the same as the positive angle with the sample turned by 180
  degrees).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import _engine
from .materials import ComplexArray, Constant, FloatArray, Material, MaterialError

if TYPE_CHECKING:
    from .stack import Stack

#: Stokes vector from the coherency vector (E_s E_s*, E_s E_p*, E_p E_s*,
#: E_p E_p*).
_STOKES = np.array([[1, 0, 0, 1], [-1, 0, 0, 1], [0, 1, 1, 0], [0, -1j, 1j, 0]], dtype=complex)
_STOKES_INV = np.linalg.inv(_STOKES)


def _material(value: Material | complex | float, what: str) -> Material:
    if isinstance(value, Material):
        return value
    if isinstance(value, (int, float, complex, np.number)) and not isinstance(value, bool):
        z = complex(value)
        return Constant(z, name=f"n={z.real:g}" + (f"{z.imag:+g}i" if z.imag else ""))
    raise MaterialError(f"{what} must be a Material or a number, got {value!r}")


class Anisotropic(Material):
    """Base of the anisotropic materials: three principal indices and the
    orientation of the principal axes. Such a material has no single index;
    stacks that hold it are solved by the 4x4 kernel."""

    #: 1 uniaxial, 2 biaxial (the kernel's layer kinds).
    kind: int = 2
    components: tuple[Material, Material, Material]
    euler_deg: tuple[float, float, float]

    @property
    def range_nm(self) -> tuple[float, float] | None:
        lo, hi = -np.inf, np.inf
        for m in self.components:
            r = m.range_nm
            if r is not None:
                lo, hi = max(lo, r[0]), min(hi, r[1])
        return None if (lo, hi) == (-np.inf, np.inf) else (float(lo), float(hi))

    def principal(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        """The principal indices at these wavelengths, shape (..., 3)."""
        wl = np.asarray(wavelength_nm, dtype=float)
        return np.stack([np.asarray(m.index(wl), dtype=complex) for m in self.components], axis=-1)

    def index(self, wavelength_nm: npt.ArrayLike) -> ComplexArray:
        raise MaterialError(
            f"{self.name} is anisotropic and has no single index: a stack holding it is computed "
            "by Stack.sweep, Stack.jones, Stack.mueller and Stack.generalised_ellipsometry")

    def dispersion(self, wavelength_nm: npt.ArrayLike) -> tuple[ComplexArray, ComplexArray,
                                                               ComplexArray]:
        return self.index(wavelength_nm), self.index(wavelength_nm), self.index(wavelength_nm)


class Uniaxial(Anisotropic):
    """A uniaxial material: ordinary and extraordinary indices, the optic
    axis at ``tilt_deg`` from the normal and its projection on the surface
    at ``azimuth_deg`` from the plane of incidence.

    Parameters
    ----------
    ordinary, extraordinary : Material or complex
        The indices for light polarised perpendicular and parallel to the
        optic axis (any material model; a number is a constant index).
    tilt_deg, azimuth_deg : float, default 0
        Orientation of the optic axis, degrees.
    name : str, optional
        A label (default from the components).

    Examples
    --------
    A quarter-wave plate of quartz-like birefringence, optic axis in the
    surface at 45 degrees:

    >>> from filmstack_tools import Layer, Stack, Uniaxial, lookup
    >>> plate = Uniaxial(1.5443, 1.5534, tilt_deg=90.0, azimuth_deg=45.0)
    >>> stack = Stack(lookup("air"), [Layer(plate, 13_900.0)], lookup("BK7"))
    >>> j = stack.jones([550.0], [0.0])
    >>> bool(abs(j["t_sp"][0, 0]) > 0.3)  # s turns into p
    True
    """

    kind = 1

    def __init__(self, ordinary: Material | complex, extraordinary: Material | complex,
                 tilt_deg: float = 0.0, azimuth_deg: float = 0.0, name: str | None = None) -> None:
        self.ordinary = _material(ordinary, "ordinary")
        self.extraordinary = _material(extraordinary, "extraordinary")
        self.tilt_deg = float(tilt_deg)
        self.azimuth_deg = float(azimuth_deg)
        if not (np.isfinite(self.tilt_deg) and np.isfinite(self.azimuth_deg)):
            raise MaterialError(f"tilt_deg and azimuth_deg must be finite, got {tilt_deg!r}, "
                                f"{azimuth_deg!r}")
        self.components = (self.ordinary, self.ordinary, self.extraordinary)
        self.euler_deg = (self.azimuth_deg, self.tilt_deg, 0.0)
        self.name = name or f"uniaxial({self.ordinary.name}, {self.extraordinary.name})"

    def __repr__(self) -> str:
        return (f"Uniaxial({self.ordinary!r}, {self.extraordinary!r}, tilt_deg={self.tilt_deg:g}, "
                f"azimuth_deg={self.azimuth_deg:g}, name={self.name!r})")


class Biaxial(Anisotropic):
    """A biaxial material: three principal indices and the z-y-z Euler
    angles (alpha, beta, gamma) that turn its axes from the lab's (R =
    Rz(alpha) Ry(beta) Rz(gamma)).

    Parameters
    ----------
    nx, ny, nz : Material or complex
        The principal indices (any material model; a number is a constant
        index).
    euler_deg : (float, float, float), default (0, 0, 0)
        Degrees.
    name : str, optional
        A label.

    Examples
    --------
    >>> from filmstack_tools import Biaxial, Layer, Stack, lookup
    >>> film = Biaxial(1.52, 1.56, 1.60, euler_deg=(30.0, 20.0, 0.0))
    >>> stack = Stack(lookup("air"), [Layer(film, 500.0)], lookup("BK7"))
    >>> res = stack.sweep([500.0, 600.0], [0.0, 45.0])
    >>> bool(abs(res["R_s"] + res["T_s"] - 1).max() < 1e-12)
    True
    """

    kind = 2

    def __init__(self, nx: Material | complex, ny: Material | complex, nz: Material | complex,
                 euler_deg: Sequence[float] = (0.0, 0.0, 0.0), name: str | None = None) -> None:
        self.components = (_material(nx, "nx"), _material(ny, "ny"), _material(nz, "nz"))
        e = tuple(float(x) for x in euler_deg)
        if len(e) != 3 or not all(np.isfinite(e)):
            raise MaterialError(f"euler_deg must be three finite angles, got {euler_deg!r}")
        self.euler_deg = (e[0], e[1], e[2])
        self.name = name or "biaxial(" + ", ".join(m.name for m in self.components) + ")"

    def __repr__(self) -> str:
        nx, ny, nz = self.components
        return f"Biaxial({nx!r}, {ny!r}, {nz!r}, euler_deg={self.euler_deg}, name={self.name!r})"


@dataclass
class PolarisedResult:
    """Jones matrices, Mueller matrices or generalised ellipsometry on the
    grid (wavelength, angle[, azimuth]); the azimuth axis is there when the
    azimuths were given as a sequence. Mueller matrices add two axes (4, 4).

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, Uniaxial, lookup
    >>> film = Uniaxial(1.6, 1.5, tilt_deg=60.0)
    >>> stack = Stack(lookup("air"), [Layer(film, 200.0)], lookup("BK7"))
    >>> res = stack.jones([500.0, 600.0], [50.0, 60.0], azimuth_deg=[0.0, 45.0, 90.0])
    >>> res["r_ps"].shape
    (2, 2, 3)
    """

    wavelength_nm: FloatArray
    angle_deg: FloatArray
    arrays: dict[str, npt.NDArray[Any]]
    azimuth_deg: FloatArray | None = None
    _keys: list[str] = field(default_factory=list, repr=False)

    def __getitem__(self, key: str) -> npt.NDArray[Any]:
        return self.arrays[key]

    def keys(self) -> list[str]:
        return list(self.arrays)

    def _dims(self) -> list[str]:
        return ["wavelength", "angle"] + ([] if self.azimuth_deg is None else ["azimuth"])

    def to_xarray(self) -> Any:
        """An xarray Dataset with wavelength (nm), angle (deg) and, if any,
        azimuth (deg) coordinates; Mueller matrices have ``row``, ``col``."""
        from .stack import _optional

        xr = _optional("xarray", "to_xarray")
        coords: dict[str, Any] = {"wavelength": ("wavelength", self.wavelength_nm, {"units": "nm"}),
                                  "angle": ("angle", self.angle_deg, {"units": "deg"})}
        if self.azimuth_deg is not None:
            coords["azimuth"] = ("azimuth", self.azimuth_deg, {"units": "deg"})
        dims = self._dims()
        data = {k: (dims + ["row", "col"][: v.ndim - len(dims)], v) for k, v in self.arrays.items()}
        return xr.Dataset(data, coords=coords)

    def to_dataframe(self) -> Any:
        """A pandas DataFrame in long form, one row per grid point; a Mueller
        matrix's elements are columns ``M_R_00`` .. ``M_T_33``."""
        from .stack import _optional

        pd = _optional("pandas", "to_dataframe")
        axes = [self.wavelength_nm, self.angle_deg] + (
            [] if self.azimuth_deg is None else [self.azimuth_deg])
        grids = np.meshgrid(*axes, indexing="ij")
        names = ["wavelength_nm", "angle_deg", "azimuth_deg"][: len(axes)]
        cols: dict[str, Any] = {n: g.reshape(-1) for n, g in zip(names, grids)}
        for key, arr in self.arrays.items():
            if arr.ndim == len(axes):
                cols[key] = arr.reshape(-1)
            else:
                for i in range(4):
                    for j in range(4):
                        cols[f"{key}_{i}{j}"] = arr[..., i, j].reshape(-1)
        return pd.DataFrame(cols)


def layer_inputs(stack: Stack, wavelength_nm: npt.ArrayLike) -> tuple[
        ComplexArray, list[int], list[float], list[float]]:
    """(principal indices (W, L, 3), kinds, Euler angles (3 L, degrees),
    thicknesses (nm)) of the stack for the 4x4 kernels; the flags are
    :meth:`Stack.matrices`'s (one per layer, 'i' incoherent)."""
    from .stack import StackError

    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    if isinstance(stack.ambient, Anisotropic):
        raise StackError(f"{stack.name}: the ambient ({stack.ambient.name}) must be isotropic")
    if not stack.anisotropic:
        n, d, _ = stack.matrices(wl)
        L = n.shape[1]
        return (np.ascontiguousarray(np.repeat(n[:, :, None], 3, axis=2)), [0] * L,
                [0.0] * (3 * L), list(d))
    if stack.graded:
        raise StackError(f"{stack.name}: graded films and anisotropic layers cannot be combined")
    mats = [stack.ambient, *(layer.material for layer in stack.layers), stack.substrate]
    cols, kinds, euler = [], [], []
    for m in mats:
        if isinstance(m, Anisotropic):
            cols.append(m.principal(wl))
            kinds.append(m.kind)
            euler += list(m.euler_deg)
        else:
            n = np.asarray(m.index(wl), dtype=complex)
            cols.append(np.stack([n, n, n], axis=-1))
            kinds.append(0)
            euler += [0.0, 0.0, 0.0]
    principal = np.ascontiguousarray(np.stack(cols, axis=1), dtype=complex).reshape(len(wl), len(mats), 3)
    d = [0.0, *(layer.thickness_nm for layer in stack.layers), 0.0]
    return principal, kinds, euler, d


def _flags(stack: Stack) -> list[str]:
    return ["i", *("c" if layer.coherent else "i" for layer in stack.layers), "i"]


def _grid(wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
          azimuth_deg: npt.ArrayLike) -> tuple[FloatArray, FloatArray, FloatArray, bool]:
    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    ang = np.asarray(angle_deg, dtype=float).ravel()
    az_in = np.asarray(azimuth_deg, dtype=float)
    az = az_in.ravel()
    if not np.isfinite(az).all():
        raise ValueError(f"azimuths must be finite, got {azimuth_deg!r}")
    return wl, ang, az, az_in.ndim > 0


def _squeeze(arrays: dict[str, npt.NDArray[Any]], keep: bool) -> dict[str, npt.NDArray[Any]]:
    return arrays if keep else {k: v[:, :, 0] for k, v in arrays.items()}


def jones(stack: Stack, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
          azimuth_deg: npt.ArrayLike = 0.0) -> PolarisedResult:
    """The Jones matrices of reflection and transmission and R, T on the
    grid; see :meth:`filmstack_tools.Stack.jones`."""
    from .stack import StackError

    wl, ang, az, keep = _grid(wavelength_nm, angle_deg, azimuth_deg)
    if stack.mixed:
        raise StackError(f"{stack.name}: Jones matrices need a coherent stack (across an "
                         "incoherent layer only powers are defined: use mueller or sweep)")
    principal, kinds, euler, d = layer_inputs(stack, wl)
    res = _engine.aniso_jones(principal, kinds, euler, d, ang.tolist(), az.tolist(), wl.tolist())
    return PolarisedResult(wl, ang, _squeeze(dict(res), keep), az if keep else None)


def mueller_from_jones(j: npt.ArrayLike) -> FloatArray:
    """The Mueller matrix (..., 4, 4) of Jones matrices j (..., 2, 2) in
    the s/p basis ([out, in], 0 = s), in the Stokes convention of this
    module (see its documentation).

    Examples
    --------
    A polariser passing p light: unpolarised light of intensity 1 leaves
    with half of it, polarised p (S1 = I_p - I_s > 0).

    >>> from filmstack_tools.anisotropic import mueller_from_jones
    >>> m = mueller_from_jones([[0.0, 0.0], [0.0, 1.0]])
    >>> (m @ [1.0, 0.0, 0.0, 0.0]).round(3).tolist()
    [0.5, 0.5, 0.0, 0.0]
    """
    jj = np.asarray(j, dtype=complex)
    kron = np.einsum("...ik,...jl->...ijkl", jj, np.conj(jj)).reshape(jj.shape[:-2] + (4, 4))
    return np.asarray((_STOKES @ kron @ _STOKES_INV).real)


def _flows(n: ComplexArray, q: ComplexArray) -> tuple[FloatArray, FloatArray]:
    """Power flow of a unit s and a unit p wave (Re q, Re(q conj(n) / n))."""
    return np.asarray(q.real, dtype=float), np.asarray((q * np.conj(n) / n).real, dtype=float)


def _power_jones(stack: Stack, res: PolarisedResult, which: str) -> ComplexArray:
    """Jones matrices scaled by the square roots of the outgoing and incoming
    waves' power flows, so that |j|^2 summed over outputs is the power."""
    wl, ang = res.wavelength_nm, res.angle_deg
    th = np.deg2rad(ang)
    n0 = np.asarray(stack.ambient.index(wl), dtype=complex)[:, None]
    q0 = n0 * np.cos(th)[None, :]
    f_in = np.stack(_flows(n0, q0), axis=-1)  # (W, A, 2)
    if which == "r":
        f_out = f_in
    else:
        sub = stack.substrate
        if isinstance(sub, Anisotropic):
            f_out = np.full_like(f_in, np.nan)
        else:
            ne = np.asarray(sub.index(wl), dtype=complex)[:, None]
            qe = np.sqrt((ne - n0) * (ne + n0) + q0 * q0)
            qe = np.where((qe.imag < -1e-12) | ((abs(qe.imag) <= 1e-12) & (qe.real < 0)), -qe, qe)
            f_out = np.stack(_flows(ne, qe), axis=-1)
    if res.azimuth_deg is not None:
        f_in, f_out = f_in[:, :, None], f_out[:, :, None]
    j = np.stack([np.stack([res[f"{which}_ss"], res[f"{which}_sp"]], -1),
                  np.stack([res[f"{which}_ps"], res[f"{which}_pp"]], -1)], -2)
    scale = np.sqrt(np.abs(f_out[..., :, None]) / np.abs(f_in[..., None, :]))
    return np.asarray(j * scale)


def mueller(stack: Stack, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
            azimuth_deg: npt.ArrayLike = 0.0) -> PolarisedResult:
    """Mueller matrices of reflection and transmission on the grid; see
    :meth:`filmstack_tools.Stack.mueller`."""
    if stack.mixed:
        return _mixed(stack, wavelength_nm, angle_deg, azimuth_deg, ("M_R", "M_T"))
    res = jones(stack, wavelength_nm, angle_deg, azimuth_deg)
    arrays = {"M_R": mueller_from_jones(_power_jones(stack, res, "r")),
              "M_T": mueller_from_jones(_power_jones(stack, res, "t"))}
    return PolarisedResult(res.wavelength_nm, res.angle_deg, arrays, res.azimuth_deg)


def _mixed(stack: Stack, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
           azimuth_deg: npt.ArrayLike, keys: Sequence[str]) -> PolarisedResult:
    """Mueller matrices and powers of a stack with incoherent layers (the
    multiple reflections in each added in power), by the 4x4 kernel."""
    wl, ang, az, keep = _grid(wavelength_nm, angle_deg, azimuth_deg)
    principal, kinds, euler, d = layer_inputs(stack, wl)
    res = _engine.aniso_mueller(principal, kinds, euler, d, _flags(stack), ang.tolist(),
                                az.tolist(), wl.tolist())
    arrays = {k: res[k] for k in keys}
    return PolarisedResult(wl, ang, _squeeze(arrays, keep), az if keep else None)


def sweep(stack: Stack, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
          azimuth_deg: npt.ArrayLike = 0.0) -> PolarisedResult:
    """R_s, R_p, T_s, T_p, R_avg, T_avg of any stack by the 4x4 kernels
    (coherent or with incoherent layers)."""
    keys = ("R_s", "R_p", "T_s", "T_p", "R_avg", "T_avg")
    if stack.mixed:
        return _mixed(stack, wavelength_nm, angle_deg, azimuth_deg, keys)
    res = jones(stack, wavelength_nm, angle_deg, azimuth_deg)
    return PolarisedResult(res.wavelength_nm, res.angle_deg, {k: res[k] for k in keys},
                           res.azimuth_deg)


def _psi_delta(num: ComplexArray, den: ComplexArray) -> tuple[FloatArray, FloatArray]:
    psi = np.degrees(np.arctan2(np.abs(num), np.abs(den)))
    cross = num * np.conj(den)
    delta = np.degrees(np.arctan2(cross.imag, cross.real))
    return psi, np.where(delta <= -180.0, 180.0, delta)


def generalised_ellipsometry(stack: Stack, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
                             azimuth_deg: npt.ArrayLike = 0.0) -> PolarisedResult:
    """psi_pp, delta_pp (r_pp / r_ss), psi_ps, delta_ps (r_ps / r_pp) and
    psi_sp, delta_sp (r_sp / r_ss), degrees, each ratio tan(psi) exp(i
    Delta) with Delta in (-180, 180]; see
    :meth:`filmstack_tools.Stack.generalised_ellipsometry`."""
    res = jones(stack, wavelength_nm, angle_deg, azimuth_deg)
    arrays: dict[str, npt.NDArray[Any]] = {}
    for key, num, den in (("pp", "r_pp", "r_ss"), ("ps", "r_ps", "r_pp"), ("sp", "r_sp", "r_ss")):
        arrays[f"psi_{key}"], arrays[f"delta_{key}"] = _psi_delta(res[num], res[den])
    return PolarisedResult(res.wavelength_nm, res.angle_deg, arrays, res.azimuth_deg)


def cloude_eigenvalues(m: npt.ArrayLike) -> FloatArray:
    """Eigenvalues (..., 4), ascending, of Cloude's coherency matrix of
    Mueller matrices m (..., 4, 4), normalised to sum M00: all >= 0 for a
    physically realisable matrix, one non-zero for a non-depolarising one.

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, Uniaxial, lookup
    >>> from filmstack_tools.anisotropic import cloude_eigenvalues
    >>> film = Stack(lookup("air"), [Layer(Uniaxial(1.6, 1.5, 50.0, 20.0), 300.0)], lookup("BK7"))
    >>> ev = cloude_eigenvalues(film.mueller([550.0], [60.0])["M_R"])[0, 0]
    >>> bool(abs(ev[:3]).max() < 1e-12 and ev[3] > 0)  # one coherent (Jones) contribution
    True
    """
    mm = np.asarray(m, dtype=float)
    # The Pauli basis of the Stokes convention above, S_i = tr(sigma_i rho)
    # with rho the coherency matrix of (E_s, E_p); H = 1/4 sum_ij m_ij
    # (sigma_i kron conj(sigma_j)).
    sigma = [np.eye(2), np.array([[-1, 0], [0, 1]]), np.array([[0, 1], [1, 0]]),
             np.array([[0, 1j], [-1j, 0]])]
    basis = np.array([[np.kron(sigma[i], np.conj(sigma[j])) for j in range(4)] for i in range(4)])
    h = np.einsum("...ij,ijkl->...kl", mm.astype(complex), basis) / 4.0
    return np.asarray(np.linalg.eigvalsh(h))
