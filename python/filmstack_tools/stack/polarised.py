"""The Jones and Mueller matrices and the generalised ellipsometry of stacks
with anisotropic layers, by the 4x4 kernel (``_engine.aniso_jones``,
``_engine.aniso_mueller``); the conventions are those of
:mod:`filmstack_tools.materials.anisotropic`."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .. import _engine
from .._types import ComplexArray, FloatArray
from ..engine.conventions import forward_q, psi_delta
from ..engine.outputs import Out, Quantities, asked, into, selected
from ..errors import StackError
from ..materials.anisotropic import Anisotropic
from .base import StackBase, flags, layer_inputs
from .results import PolarisedResult


#: Stokes vector from the coherency vector (E_s E_s*, E_s E_p*, E_p E_s*,
#: E_p E_p*).
_STOKES = np.array([[1, 0, 0, 1], [-1, 0, 0, 1], [0, 1, 1, 0], [0, -1j, 1j, 0]], dtype=complex)


_STOKES_INV = np.linalg.inv(_STOKES)


def _grid(wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
          azimuth_deg: npt.ArrayLike) -> tuple[FloatArray, FloatArray, FloatArray, bool]:
    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    ang = np.asarray(angle_deg, dtype=float).ravel()
    az_in = np.asarray(azimuth_deg, dtype=float)
    az = az_in.ravel()
    if not np.isfinite(az).all():
        raise ValueError(f"azimuths must be finite, got {azimuth_deg!r}")
    return wl, ang, az, az_in.ndim > 0


def _squeeze(arrays: dict[str, npt.NDArray[Any]], keep: bool,
             given: dict[str, Any] | None = None) -> dict[str, npt.NDArray[Any]]:
    """The kernels' (W, A, Z, ...) arrays as (W, A, ...) for one azimuth
    given as a number (`keep` false); the caller's own arrays of `given`."""
    arrays = arrays if keep else {k: v[:, :, 0] for k, v in arrays.items()}
    return {k: (given[k] if given and k in given else v) for k, v in arrays.items()}


def _kernel_out(given: dict[str, Any] | None, keep: bool) -> dict[str, Any] | None:
    """The caller's arrays as the kernels' (W, A, Z, ...) views (an azimuth
    axis of one inserted where the azimuth was given as a number)."""
    if given is None or keep:
        return given
    return {k: (v[:, :, None] if isinstance(v, np.ndarray) and v.ndim >= 2 else v)
            for k, v in given.items()}


def jones(stack: StackBase, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
          azimuth_deg: npt.ArrayLike = 0.0, quantities: Quantities = None,
          out: Out = None) -> PolarisedResult:
    """The Jones matrices of reflection and transmission and R, T on the
    grid; see :meth:`filmstack_tools.Stack.jones`."""
    wl, ang, az, keep = _grid(wavelength_nm, angle_deg, azimuth_deg)
    if stack.mixed:
        raise StackError(f"{stack.name}: Jones matrices need a coherent stack (across an "
                         "incoherent layer only powers are defined: use mueller or sweep)")
    principal, kinds, euler, d = layer_inputs(stack, wl)
    q, given = asked(quantities, out)
    res = _engine.aniso_jones(principal, kinds, euler, d, ang.tolist(), az.tolist(), wl.tolist(),
                              q, _kernel_out(given, keep))
    return PolarisedResult(wl, ang, _squeeze(dict(res), keep, given), az if keep else None)


def mueller_from_jones(j: npt.ArrayLike) -> FloatArray:
    """The Mueller matrix (..., 4, 4) of Jones matrices j (..., 2, 2) in
    the s/p basis ([out, in], 0 = s), in the Stokes convention of this
    module (see its documentation).

    Examples
    --------
    A polariser passing p light: unpolarised light of intensity 1 leaves
    with half of it, polarised p (S1 = I_p - I_s > 0).

    >>> from filmstack_tools.stack.polarised import mueller_from_jones
    >>> m = mueller_from_jones([[0.0, 0.0], [0.0, 1.0]])
    >>> (m @ [1.0, 0.0, 0.0, 0.0]).round(3).tolist()
    [0.5, 0.5, 0.0, 0.0]
    """
    jj = np.asarray(j, dtype=complex)
    kron = np.einsum("...ik,...jl->...ijkl", jj, np.conj(jj)).reshape(jj.shape[:-2] + (4, 4))
    return np.asarray((_STOKES @ kron @ _STOKES_INV).real)


def mueller_change(j: npt.ArrayLike, dj: npt.ArrayLike) -> FloatArray:
    """The first-order change of ``mueller_from_jones(j)`` when a real
    parameter moves the Jones matrices j by dj (both (..., 2, 2))."""
    jj = np.asarray(j, dtype=complex)
    dd = np.asarray(dj, dtype=complex)
    kron = (np.einsum("...ik,...jl->...ijkl", dd, np.conj(jj))
            + np.einsum("...ik,...jl->...ijkl", jj, np.conj(dd))).reshape(jj.shape[:-2] + (4, 4))
    return np.asarray((_STOKES @ kron @ _STOKES_INV).real)


def _flows(n: ComplexArray, q: ComplexArray) -> tuple[FloatArray, FloatArray]:
    """Power flow of a unit s and a unit p wave (Re q, Re(q conj(n) / n))."""
    return np.asarray(q.real, dtype=float), np.asarray((q * np.conj(n) / n).real, dtype=float)


def power_jones(stack: StackBase, res: PolarisedResult, which: str) -> ComplexArray:
    """Jones matrices scaled by the square roots of the outgoing and incoming
    waves' power flows, so that |j|^2 summed over outputs is the power."""
    wl, ang = res.wavelength_nm, res.angle_deg
    th = np.deg2rad(ang)
    n0 = stack.entry_index(wl)[:, None]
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
            qe = forward_q(qe)  # the 4x4 kernels' rule: the decay first
            f_out = np.stack(_flows(ne, qe), axis=-1)
    if res.azimuth_deg is not None:
        f_in, f_out = f_in[:, :, None], f_out[:, :, None]
    j = np.stack([np.stack([res[f"{which}_ss"], res[f"{which}_sp"]], -1),
                  np.stack([res[f"{which}_ps"], res[f"{which}_pp"]], -1)], -2)
    scale = np.sqrt(np.abs(f_out[..., :, None]) / np.abs(f_in[..., None, :]))
    return np.asarray(j * scale)


def mueller(stack: StackBase, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
            azimuth_deg: npt.ArrayLike = 0.0, quantities: Quantities = None,
            out: Out = None) -> PolarisedResult:
    """Mueller matrices of reflection and transmission on the grid; see
    :meth:`filmstack_tools.Stack.mueller`."""
    q, given = asked(quantities, out)
    keys = selected(q, ("M_R", "M_T"), given)
    if stack.mixed:
        return _mixed(stack, wavelength_nm, angle_deg, azimuth_deg, keys, given)
    # Only the amplitudes the asked-for matrices are made of.
    amp = [f"{w}_{o}{i}" for w in ("r", "t") if f"M_{w.upper()}" in keys
           for o in "sp" for i in "sp"]
    res = jones(stack, wavelength_nm, angle_deg, azimuth_deg, amp)
    arrays = {k: mueller_from_jones(power_jones(stack, res, k[-1].lower())) for k in keys}
    return PolarisedResult(res.wavelength_nm, res.angle_deg, into(arrays, given),
                           res.azimuth_deg)


def _mixed(stack: StackBase, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
           azimuth_deg: npt.ArrayLike, keys: Sequence[str],
           given: dict[str, Any] | None = None) -> PolarisedResult:
    """Mueller matrices and powers (those of `keys`, into the arrays of
    `given`) of a stack with incoherent layers (the multiple reflections in
    each added in power), by the 4x4 kernel."""
    wl, ang, az, keep = _grid(wavelength_nm, angle_deg, azimuth_deg)
    principal, kinds, euler, d = layer_inputs(stack, wl)
    res = _engine.aniso_mueller(principal, kinds, euler, d, flags(stack), ang.tolist(),
                                az.tolist(), wl.tolist(), list(keys), _kernel_out(given, keep))
    arrays = {k: res[k] for k in keys}
    return PolarisedResult(wl, ang, _squeeze(arrays, keep, given), az if keep else None)


def sweep(stack: StackBase, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
          azimuth_deg: npt.ArrayLike = 0.0, quantities: Quantities = None,
          out: Out = None) -> PolarisedResult:
    """R_s, R_p, T_s, T_p, R_avg, T_avg (those of `quantities`, into the
    arrays of `out`) of any stack by the 4x4 kernels (coherent or with
    incoherent layers); no Jones matrix is stored."""
    q, given = asked(quantities, out)
    keys = tuple(k for k in ("R_s", "R_p", "T_s", "T_p", "R_avg", "T_avg") if q is None or k in q)
    if stack.mixed:
        return _mixed(stack, wavelength_nm, angle_deg, azimuth_deg, keys, given)
    res = jones(stack, wavelength_nm, angle_deg, azimuth_deg, keys, given)
    return PolarisedResult(res.wavelength_nm, res.angle_deg, {k: res[k] for k in keys},
                           res.azimuth_deg)


def generalised_ellipsometry(stack: StackBase, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
                             azimuth_deg: npt.ArrayLike = 0.0) -> PolarisedResult:
    """psi_pp, delta_pp (r_pp / r_ss), psi_ps, delta_ps (r_ps / r_pp) and
    psi_sp, delta_sp (r_sp / r_ss), degrees, each ratio tan(psi) exp(i
    Delta) with Delta in (-180, 180]; see
    :meth:`filmstack_tools.Stack.generalised_ellipsometry`."""
    res = jones(stack, wavelength_nm, angle_deg, azimuth_deg)
    arrays: dict[str, npt.NDArray[Any]] = {}
    for key, num, den in (("pp", "r_pp", "r_ss"), ("ps", "r_ps", "r_pp"), ("sp", "r_sp", "r_ss")):
        arrays[f"psi_{key}"], arrays[f"delta_{key}"] = psi_delta(res[num], res[den])
    return PolarisedResult(res.wavelength_nm, res.angle_deg, arrays, res.azimuth_deg)


def cloude_eigenvalues(m: npt.ArrayLike) -> FloatArray:
    """Eigenvalues (..., 4), ascending, of Cloude's coherency matrix of
    Mueller matrices m (..., 4, 4), normalised to sum M00: all >= 0 for a
    physically realisable matrix, one non-zero for a non-depolarising one.

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, Uniaxial, lookup
    >>> from filmstack_tools.stack.polarised import cloude_eigenvalues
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
