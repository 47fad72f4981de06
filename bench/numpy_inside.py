"""Amplitudes and absorption per layer in NumPy, vectorised over the whole
wavelength-by-angle grid: the way a careful user writes them, for the
benchmark's comparison (and checked against filmstack there).

Same conventions as filmstack_tools: exp(-i omega t), n + i kappa, p
amplitudes with r_p = -r_s at normal incidence, flows Re(conj(q) ...) (s) and
Re(cos conj(n) ...) (p) relative to the incident wave's.
"""

import numpy as np

from numpy_tmm import _chain


def _layers(n, d, angles_deg, wl):
    th = _chain(n, np.deg2rad(np.asarray(angles_deg))[None, :])  # (L, W, A)
    cos = np.cos(th)
    nn = np.moveaxis(n, 1, 0)[:, :, None]  # (L, W, 1)
    return nn, cos


def _solve(n, d, angles_deg, wl):
    """Per polarisation: forward/backward amplitudes at the front and back of
    every layer, normalised to a unit incident wave."""
    nn, cos = _layers(n, d, angles_deg, wl)
    L = nn.shape[0]
    q = nn * cos
    k0 = 2 * np.pi / np.asarray(wl)[:, None]
    out = {}
    for pol in ("s", "p"):
        front = [None] * L
        back = [None] * L
        F = np.ones(q.shape[1:], complex)
        B = np.zeros_like(F)
        front[L - 1] = (F, B)
        for k in range(L - 2, -1, -1):
            if pol == "s":
                den = q[k] + q[k + 1]
                r, t = (q[k] - q[k + 1]) / den, 2 * q[k] / den
            else:
                a, b = nn[k + 1] * cos[k], nn[k] * cos[k + 1]
                r, t = (a - b) / (a + b), 2 * q[k] / (a + b)
            F, B = (F + r * B) / t, (r * F + B) / t
            back[k] = (F, B)
            if k > 0:
                ph = np.exp(1j * k0 * q[k] * d[k])
                F, B = F / ph, B * ph
                front[k] = (F, B)
        scale = 1 / back[0][0]
        front = [None if v is None else (v[0] * scale, v[1] * scale) for v in front]
        back = [None if v is None else (v[0] * scale, v[1] * scale) for v in back]
        out[pol] = (front, back, q, nn, cos)
    return out


def _flow(pol, q, nn, cos, k, F, B):
    if pol == "s":
        return (np.conj(q[k]) * (F + B) * np.conj(F - B)).real / q[0].real
    return (cos[k] * np.conj(nn[k]) * (F - B) * np.conj(F + B)).real / (nn[0] * np.conj(cos[0])).real


def amplitudes(n, d, angles_deg, wl):
    res = {}
    for pol, (front, back, q, nn, cos) in _solve(np.asarray(n), d, angles_deg, wl).items():
        res[f"r_{pol}"] = back[0][1]
        res[f"t_{pol}"] = front[-1][0]
    return res


def absorption(n, d, angles_deg, wl):
    n = np.asarray(n)
    res = {}
    for pol, (front, back, q, nn, cos) in _solve(n, d, angles_deg, wl).items():
        L = n.shape[1]
        A = np.zeros(q.shape[1:] + (L,))
        for k in range(1, L - 1):
            A[..., k] = _flow(pol, q, nn, cos, k, *front[k]) - _flow(pol, q, nn, cos, k, *back[k])
        res[f"A_{pol}"] = A
    return res
