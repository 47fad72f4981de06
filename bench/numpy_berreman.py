"""Stacks with anisotropic layers in NumPy, vectorised over the whole
wavelength-by-angle grid: Berreman's 4x4 transfer matrices, each layer's
exp(i k0 d Delta) from NumPy's eigen-decomposition, the way a careful user
writes them; the benchmark's comparison and the tests' cross-check.

Conventions as filmstack_tools: exp(-i omega t), n + i kappa, field vector
(E_x, H_y, E_y, -H_x), s and p waves of the outer media with r_p = -r_s at
normal incidence, Jones matrices [out, in] with 0 = s, 1 = p. The product of
transfer matrices grows with exp(k0 |Im q| d) of the backward evanescent
modes; ``growth`` reports the largest such factor so callers can tell
where digits are lost.
"""

import numpy as np


def rotations(euler_deg, azimuth_deg=0.0):
    """R = Rz(alpha + azimuth) Ry(beta) Rz(gamma) per layer, (L, 3, 3)."""
    e = np.deg2rad(np.asarray(euler_deg, float).reshape(-1, 3))
    a = e[:, 0] + np.deg2rad(azimuth_deg)
    b, g = e[:, 1], e[:, 2]

    def rz(t):
        c, s, z, o = np.cos(t), np.sin(t), np.zeros_like(t), np.ones_like(t)
        return np.stack([np.stack([c, -s, z], -1), np.stack([s, c, z], -1),
                         np.stack([z, z, o], -1)], -2)

    def ry(t):
        c, s, z, o = np.cos(t), np.sin(t), np.zeros_like(t), np.ones_like(t)
        return np.stack([np.stack([c, z, s], -1), np.stack([z, o, z], -1),
                         np.stack([-s, z, c], -1)], -2)

    return rz(a) @ ry(b) @ rz(g)


def tensors(principal, euler_deg, azimuth_deg=0.0):
    """Lab-frame permittivity (W, L, 3, 3) from principal indices (W, L, 3)."""
    r = rotations(euler_deg, azimuth_deg)
    e = np.asarray(principal, complex) ** 2
    return np.einsum("lik,wlk,ljk->wlij", r, e, r)


def delta(eps, kx):
    """Berreman's matrix (..., 4, 4) for tensors eps (..., 3, 3) at Kx (...)."""
    e = eps
    i33 = 1.0 / e[..., 2, 2]
    out = np.zeros(np.broadcast_shapes(e.shape[:-2], np.shape(kx)) + (4, 4), complex)
    out[..., 0, 0] = -kx * e[..., 2, 0] * i33
    out[..., 0, 1] = 1 - kx * kx * i33
    out[..., 0, 2] = -kx * e[..., 2, 1] * i33
    out[..., 1, 0] = e[..., 0, 0] - e[..., 0, 2] * e[..., 2, 0] * i33
    out[..., 1, 1] = -kx * e[..., 0, 2] * i33
    out[..., 1, 2] = e[..., 0, 1] - e[..., 0, 2] * e[..., 2, 1] * i33
    out[..., 2, 3] = 1.0
    out[..., 3, 0] = e[..., 1, 0] - e[..., 1, 2] * e[..., 2, 0] * i33
    out[..., 3, 1] = -kx * e[..., 1, 2] * i33
    out[..., 3, 2] = e[..., 1, 1] - e[..., 1, 2] * e[..., 2, 1] * i33 - kx * kx
    return out


def _forward(q):
    flip = (q.imag < -1e-12) | ((np.abs(q.imag) <= 1e-12) & (q.real < 0))
    return np.where(flip, -q, q)


def _flow(v):
    return (v[..., 0, :] * np.conj(v[..., 1, :]) + v[..., 2, :] * np.conj(v[..., 3, :])).real


def isotropic_modes(n, q):
    """Forward and backward s, p bases (..., 4, 2) of an isotropic medium."""
    shape = np.broadcast_shapes(np.shape(n), np.shape(q))
    f = np.zeros(shape + (4, 2), complex)
    b = np.zeros(shape + (4, 2), complex)
    f[..., 2, 0] = 1.0
    f[..., 3, 0] = q
    f[..., 0, 1] = q / n
    f[..., 1, 1] = n
    b[..., 2, 0] = 1.0
    b[..., 3, 0] = -q
    b[..., 0, 1] = -q / n
    b[..., 1, 1] = n
    return f, b


def _forward_modes(dm):
    """The two forward eigenvectors (..., 4, 2) of Delta: decaying along +z,
    or carrying power along +z."""
    q, v = np.linalg.eig(dm)
    s = _flow(v)
    key = np.where(np.abs(q.imag) > 1e-12, q.imag, s)
    order = np.argsort(-key, axis=-1)[..., :2]
    return np.take_along_axis(v, order[..., None, :], axis=-1)


def jones(principal, kinds, euler_deg, d, angles_deg, wavelengths, azimuth_deg=0.0):
    """r, t (W, A, 2, 2) [out, in], R, T (W, A, 2) [in] and the largest
    growth factor of any layer's transfer matrix (W, A)."""
    principal = np.asarray(principal, complex)
    wl = np.asarray(wavelengths, float)
    th = np.deg2rad(np.asarray(angles_deg, float))
    eps = tensors(principal, euler_deg, azimuth_deg)  # (W, L, 3, 3)
    n0 = principal[:, 0, 0][:, None]
    kx = n0 * np.sin(th)[None, :]
    q0 = n0 * np.cos(th)[None, :]
    k0 = (2 * np.pi / wl)[:, None]
    L = principal.shape[1]
    W, A = kx.shape
    p = np.broadcast_to(np.eye(4, dtype=complex), (W, A, 4, 4))
    growth = np.ones((W, A))
    for k in range(1, L - 1):
        dm = delta(eps[:, k, None], kx)
        q, v = np.linalg.eig(dm)
        ph = np.exp(1j * k0[..., None] * q * d[k])
        growth = np.maximum(growth, np.abs(ph).max(axis=-1))
        m = v @ (ph[..., :, None] * np.linalg.inv(v))
        p = m @ p
    f0, b0 = isotropic_modes(n0, q0)
    if kinds[-1] == 0:
        ne = principal[:, -1, 0][:, None]
        fe, _ = isotropic_modes(ne, _forward(np.sqrt((ne - n0) * (ne + n0) + q0 * q0)))
    else:
        fe = _forward_modes(delta(eps[:, -1, None], kx))
    # p (F0 a + B0 r a) = Fe t a: unknowns (t, r) for a = each incident mode.
    sys = np.concatenate([fe, -p @ b0], axis=-1)
    x = np.linalg.solve(sys, p @ f0)
    t, r = x[..., :2, :], x[..., 2:, :]
    s_in = _flow(f0)
    R = -_flow(b0 @ r) / s_in
    T = _flow(fe @ t) / s_in
    if kinds[-1] != 0:
        t = np.full_like(t, np.nan)
    return r, t, R, T, growth
