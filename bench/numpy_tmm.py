"""Transfer-matrix reflectance and transmittance in NumPy, vectorised over
the whole wavelength-by-angle grid: the way a careful user writes it.

The same physics as filmstack (n + i kappa with kappa > 0 absorbing, angles
in degrees, thicknesses in the wavelengths' unit, forward branch with
Im(n cos) > 0 or, within 1e-12, Re(n cos) > 0; T with Re(n cos) for s and
Re(n conj(cos)) for p), written independently, so it doubles as a cross
check of the results.
"""

import numpy as np


def _forward_branch(n, theta):
    k = n * np.cos(theta)
    keep = (k.imag > 1e-12) | ((np.abs(k.imag) <= 1e-12) & (k.real > 0))
    return np.where(keep, theta, np.pi - theta)


def _refract(n_from, n_to, theta_from):
    return _forward_branch(n_to, np.arcsin(n_from * np.sin(theta_from) / n_to))


def _chain(n, theta0, reverse=False):
    """Angles in every layer: n (W, L), theta0 broadcastable to (W, A) -> (L, W, A)."""
    W, L = n.shape
    th = np.empty((L,) + np.broadcast_shapes((W, 1), np.shape(theta0)), complex)
    order = range(L - 1, -1, -1) if reverse else range(L)
    prev = None
    for k in order:
        th[k] = theta0 if prev is None else _refract(n[:, prev, None], n[:, k, None], th[prev])
        prev = k
    return th


def _transfer(n, d, wl, th, reverse=False):
    """(R_s, T_s, R_p, T_p) of a coherent stack with its angles th (L, W, A)."""
    L = n.shape[1]
    idx = list(range(L))[::-1] if reverse else list(range(L))
    cos = np.cos(th)
    out = []
    for p_pol in (False, True):
        m00 = np.ones(th.shape[1:], complex)
        m01 = np.zeros_like(m00)
        m10 = np.zeros_like(m00)
        m11 = np.ones_like(m00)
        for step in range(L - 1):
            h, j = idx[step], idx[step + 1]
            nh, nj = n[:, h, None], n[:, j, None]
            ch, cj = cos[h], cos[j]
            if p_pol:
                r = (nj * ch - nh * cj) / (nh * cj + nj * ch)
                t = 2 * nh * ch / (nh * cj + nj * ch)
            else:
                r = (nh * ch - nj * cj) / (nh * ch + nj * cj)
                t = 2 * nh * ch / (nh * ch + nj * cj)
            m00, m01 = (m00 + r * m01) / t, (m01 + r * m00) / t
            m10, m11 = (m10 + r * m11) / t, (m11 + r * m10) / t
            if step < L - 2:
                delta = 2 * np.pi * nj * cj * d[j] / wl[:, None]
                delta = np.where(delta.imag > 35, delta.real + 35j, delta)
                e = np.exp(-1j * delta)
                m00, m10 = m00 * e, m10 * e
                m01, m11 = m01 / e, m11 / e
        i_in, i_out = idx[0], idx[-1]
        c_in, c_out = cos[i_in], cos[i_out]
        if p_pol:
            c_in, c_out = np.conj(c_in), np.conj(c_out)
        flow = (n[:, i_out, None] * c_out).real / (n[:, i_in, None] * c_in).real
        out += [np.abs(m10 / m00) ** 2, flow / np.abs(m00) ** 2]
    return out


def coherent(n, d, angles, wavelengths):
    n = np.asarray(n, complex)
    wl = np.asarray(wavelengths, float)
    th = _chain(n, np.deg2rad(np.asarray(angles, float))[None, :])
    R_s, T_s, R_p, T_p = _transfer(n, np.asarray(d, float), wl, th)
    return {"R_s": R_s, "R_p": R_p, "T_s": T_s, "T_p": T_p}


def incoherent(n, d, c, angles, wavelengths):
    n = np.asarray(n, complex)
    d = np.asarray(d, float)
    wl = np.asarray(wavelengths, float)
    inc = [k for k, f in enumerate(c) if f == "i"]
    th = _chain(n, np.deg2rad(np.asarray(angles, float))[None, :])
    cos = np.cos(th)
    res = {}
    for pol, p_pol in (("s", False), ("p", True)):
        M = None
        for g, (a, b) in enumerate(zip(inc, inc[1:])):
            sub_n, sub_d = n[:, a : b + 1], d[a : b + 1]
            Rf, Tf = _transfer(sub_n, sub_d, wl, th[a : b + 1])[2 * p_pol : 2 * p_pol + 2]
            th_b = _refract(n[:, a, None], n[:, b, None], th[a])
            back = _chain(sub_n, th_b, reverse=True)
            Rb, Tb = _transfer(sub_n, sub_d, wl, back, reverse=True)[2 * p_pol : 2 * p_pol + 2]
            gap = np.array([[np.ones_like(Tf), -Rb], [Rf, Tf * Tb - Rf * Rb]]) / Tf
            if M is None:
                M = gap
                continue
            P = np.exp(-4 * np.pi * (n[:, a, None] * cos[a]).imag * d[a] / wl[:, None])
            P = np.maximum(P, 1e-30)
            layer = np.array([[1 / P, np.zeros_like(P)], [np.zeros_like(P), P]])
            M = np.einsum("ij...,jk...->ik...", M, np.einsum("ij...,jk...->ik...", layer, gap))
        res[f"R_{pol}"] = M[1, 0] / M[0, 0]
        res[f"T_{pol}"] = 1 / M[0, 0]
    return res
