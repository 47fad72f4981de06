"""A 50-digit reference for stacks with anisotropic layers: Berreman's 4x4
transfer matrices with each layer's exp(i k0 d Delta) by mpmath's matrix
exponential (no eigenvectors inside the stack), the exit medium's forward
modes from its eigenvectors sorted by decay and power flow. Conventions as
filmstack_tools (field vector (E_x, H_y, E_y, -H_x), Jones [out][in] with 0 =
s, 1 = p)."""

from __future__ import annotations

import mpmath as mp


def _rot(alpha, beta, gamma):
    def rz(t):
        return mp.matrix([[mp.cos(t), -mp.sin(t), 0], [mp.sin(t), mp.cos(t), 0], [0, 0, 1]])

    def ry(t):
        return mp.matrix([[mp.cos(t), 0, mp.sin(t)], [0, 1, 0], [-mp.sin(t), 0, mp.cos(t)]])

    return rz(alpha) * ry(beta) * rz(gamma)


def _delta(e, kx):
    i33 = 1 / e[2, 2]
    return mp.matrix([
        [-kx * e[2, 0] * i33, 1 - kx * kx * i33, -kx * e[2, 1] * i33, 0],
        [e[0, 0] - e[0, 2] * e[2, 0] * i33, -kx * e[0, 2] * i33, e[0, 1] - e[0, 2] * e[2, 1] * i33, 0],
        [0, 0, 0, 1],
        [e[1, 0] - e[1, 2] * e[2, 0] * i33, -kx * e[1, 2] * i33,
         e[1, 1] - e[1, 2] * e[2, 1] * i33 - kx * kx, 0],
    ])


def _flow(v):
    return mp.re(v[0] * mp.conj(v[1]) + v[2] * mp.conj(v[3]))


def _iso(n, q, sign):
    return [mp.matrix([0, 0, 1, sign * q]), mp.matrix([sign * q / n, n, 0, 0])]


def jones(principal, kinds, euler_deg, d, angle_deg, wavelength, azimuth_deg=0.0, dps=50):
    """(r, t, R, T): r[out][in], t[out][in] (complex), R[in], T[in] (float)
    at one point; principal (L, 3) indices, euler_deg (L, 3)."""
    with mp.workdps(dps):
        rad = mp.pi / 180
        eps = []
        for k in range(len(d)):
            a, b, g = (mp.mpf(float(x)) * rad for x in euler_deg[k])
            r = _rot(a + mp.mpf(float(azimuth_deg)) * rad, b, g)
            e = mp.diag([mp.mpc(complex(x)) ** 2 for x in principal[k]])
            eps.append(r * e * r.T)
        n0 = mp.mpc(complex(principal[0][0]))
        th = mp.mpf(float(angle_deg)) * rad
        kx, q0 = n0 * mp.sin(th), n0 * mp.cos(th)
        k0 = 2 * mp.pi / mp.mpf(float(wavelength))
        p = mp.eye(4)
        for k in range(1, len(d) - 1):
            p = mp.expm(mp.mpc(0, 1) * k0 * mp.mpf(float(d[k])) * _delta(eps[k], kx)) * p
        f0 = _iso(n0, q0, 1)
        b0 = _iso(n0, q0, -1)
        if kinds[-1] == 0:
            ne = mp.mpc(complex(principal[-1][0]))
            qe = mp.sqrt(ne * ne - kx * kx)
            if mp.im(qe) < -1e-30 or (abs(mp.im(qe)) <= 1e-30 and mp.re(qe) < 0):
                qe = -qe
            fe = _iso(ne, qe, 1)
        else:
            ev, vec = mp.eig(_delta(eps[-1], kx))
            cols = [vec[:, j] for j in range(4)]
            key = [mp.im(ev[j]) if abs(mp.im(ev[j])) > 1e-30 else _flow(cols[j]) for j in range(4)]
            order = sorted(range(4), key=lambda j: -key[j])[:2]
            fe = [cols[j] for j in order]
        pb = [p * v for v in b0]
        sys = mp.matrix(4, 4)
        for i in range(4):
            sys[i, 0], sys[i, 1] = fe[0][i], fe[1][i]
            sys[i, 2], sys[i, 3] = -pb[0][i], -pb[1][i]
        r = [[0j, 0j], [0j, 0j]]
        t = [[0j, 0j], [0j, 0j]]
        R, T = [0.0, 0.0], [0.0, 0.0]
        for j in range(2):
            x = mp.lu_solve(sys, p * f0[j])
            tv = fe[0] * x[0] + fe[1] * x[1]
            rv = b0[0] * x[2] + b0[1] * x[3]
            s_in = _flow(f0[j])
            R[j] = float(-_flow(rv) / s_in)
            T[j] = float(_flow(tv) / s_in)
            for o in range(2):
                t[o][j] = complex(x[o])
                r[o][j] = complex(x[2 + o])
        return r, t, R, T
