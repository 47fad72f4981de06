"""High-precision reference for R and T (mpmath, 50 significant digits), and
the table of stacks on which the solver's accuracy is judged.

The reference takes the exact double inputs of the solver (indices, thicknesses,
wavelengths and the angle already converted to radians in double precision)
and evaluates the same physics with no shortcut: Snell's invariant, each
layer's normal wave-vector component on the forward branch (Im q > 0, or
Re q > 0 when |Im q| <= 1e-12: the solver's branch rule), interface matrices
and propagation, the power flows Re(q) (s) and Re(conj(n)... ) (p) of the
outer media; mixed stacks through the same power chain (single-pass power
held at 1e-30 from below, as the model defines it).
"""

from __future__ import annotations

import mpmath as mp
import numpy as np

mp.mp.dps = 50
DEG_TO_RAD = 0.017453292519943295  # the solver's factor, in double precision
BRANCH_TOL = mp.mpf("1e-12")
MIN_PASS = mp.mpf("1e-30")


def _mpc(z):
    z = complex(z)
    return mp.mpc(mp.mpf(z.real), mp.mpf(z.imag))


def _q(n, beta):
    q = mp.sqrt(n * n - beta * beta)
    if q.imag > BRANCH_TOL or (abs(q.imag) <= BRANCH_TOL and q.real > 0):
        return q
    return -q


def _coherent(n, d, q, wavelength):
    """r and t of both polarisations; n, q in the stack's order."""
    k0 = 2 * mp.pi / mp.mpf(wavelength)
    out = {}
    for pol in ("s", "p"):
        M = mp.matrix([[1, 0], [0, 1]])
        for j in range(len(n) - 1):
            a, b = j, j + 1
            if pol == "s":
                den = q[a] + q[b]
                r, t = (q[a] - q[b]) / den, 2 * q[a] / den
            else:
                ca, cb = q[a] / n[a], q[b] / n[b]
                den = n[b] * ca + n[a] * cb
                r, t = (n[b] * ca - n[a] * cb) / den, 2 * n[a] * ca / den
            M = M * mp.matrix([[1 / t, r / t], [r / t, 1 / t]])
            if b < len(n) - 1:
                delta = k0 * q[b] * mp.mpf(d[b])
                M = M * mp.matrix([[mp.exp(-1j * delta), 0], [0, mp.exp(1j * delta)]])
        out[pol] = (M[1, 0] / M[0, 0], 1 / M[0, 0])
    return out


def _powers(n, q, amps):
    """R_s, R_p, T_s, T_p from the amplitudes; T with the outer media's flows."""
    rs, ts = amps["s"]
    rp, tp = amps["p"]
    flow_s = (q[-1].real) / (q[0].real)
    w0 = n[0] * mp.conj(q[0] / n[0])
    w1 = n[-1] * mp.conj(q[-1] / n[-1])
    flow_p = w1.real / w0.real
    return [abs(rs) ** 2, abs(rp) ** 2, flow_s * abs(ts) ** 2, flow_p * abs(tp) ** 2]


def coherent(n, d, theta_rad, wavelength):
    n = [_mpc(x) for x in n]
    theta = mp.mpf(theta_rad)
    beta = n[0] * mp.sin(theta)
    q = [n[0] * mp.cos(theta)] + [_q(x, beta) for x in n[1:]]
    return _powers(n, q, _coherent(n, d, q, wavelength))


def _flows(n, q):
    """The power flow per |amplitude|^2 of each layer: Re q (s), Re(n conj(q / n)) (p)."""
    return [(x.real, (m * mp.conj(x / m)).real) for m, x in zip(n, q)]


def incoherent(n, d, c, theta_rad, wavelength):
    """The power chain with each gap's T split into |t|^2 and its flow ratio:
    the ratios of the front and back transmissions cancel, and those of the
    chain's forward transmissions telescope to F(exit) / F(entry), so an exit
    in which the light is evanescent (F = 0) is no 0 / 0; an inner incoherent
    layer with F = 0 cuts the chain."""
    n = [_mpc(x) for x in n]
    theta = mp.mpf(theta_rad)
    beta = n[0] * mp.sin(theta)
    q = [n[0] * mp.cos(theta)] + [_q(x, beta) for x in n[1:]]
    inc = [k for k, f in enumerate(c) if f == "i"]
    flows = _flows(n, q)
    res = []
    for pol in (0, 1):
        key = "sp"[pol]
        gaps = []
        for f, b in zip(inc, inc[1:]):
            rf, tf = _coherent(n[f:b + 1], d[f:b + 1], q[f:b + 1], wavelength)[key]
            rn, rq, rd = n[f:b + 1][::-1], q[f:b + 1][::-1], d[f:b + 1][::-1]
            rb, tb = _coherent(rn, rd, rq, wavelength)[key]
            gaps.append((abs(rf) ** 2, abs(tf) ** 2, abs(rb) ** 2, abs(tb) ** 2))
        P = [mp.mpf(1)] * len(inc)
        for i in range(1, len(inc) - 1):
            k = inc[i]
            P[i] = max(mp.exp(-4 * mp.pi * q[k].imag * mp.mpf(d[k]) / mp.mpf(wavelength)),
                       MIN_PASS)
        rho = mp.mpf(0)
        tau = mp.mpf(1)
        for g in range(len(gaps) - 1, -1, -1):
            Rf, tf2, Rb, tb2 = gaps[g]
            if g + 1 < len(gaps) and flows[inc[g + 1]][pol] == 0:
                # The light is evanescent in incoherent layer g + 1: it
                # carries no power, and the chain is cut there.
                rho, tau = Rf, mp.mpf(0)
                continue
            rn_ = P[g + 1] ** 2 * rho if g + 1 < len(gaps) else mp.mpf(0)
            den = 1 - Rb * rn_
            rho = Rf + tf2 * tb2 * rn_ / den
            tau = tau * tf2 / den * (P[g + 1] if g + 1 < len(gaps) else 1)
        res.append((rho, flows[inc[-1]][pol] / flows[inc[0]][pol] * tau))
    return [res[0][0], res[1][0], res[0][1], res[1][1]]


# ---- the table -------------------------------------------------------------------------

N_CRIT = 1.5  # glass into air: critical angle asin(1/1.5)
CRITICAL_DEG = float(mp.degrees(mp.asin(mp.mpf(1) / mp.mpf(N_CRIT))))


def _bragg(high, periods):
    qw = [550 / (4 * 2.4), 550 / (4 * 1.46)]
    return [1.0] + [high, 1.46] * periods + [1.52], [0.0] + qw * periods + [0.0]


def cases():
    """name -> (n, d, flags or None, angles in degrees, wavelengths)."""
    wl = [450.0, 550.0, 700.0]
    nb, db = _bragg(2.4, 10)
    nbl, dbl = _bragg(2.4 + 0.01j, 10)
    ag = 0.05 + 4.0j
    out = {
        "AR coating, lossless": ([1.0, 1.38, 1.52], [0, 99.6, 0], None, [0.0, 45.0, 89.0, 90.0], wl),
        "quarter-wave mirror": (nb, db, None, [0.0, 30.0, 60.0, 90.0], wl),
        "quarter-wave mirror, absorbing": (nbl, dbl, None, [0.0, 45.0, 80.0], wl),
        "reversed mirror, absorbing": (nbl[::-1], dbl[::-1], None, [0.0, 45.0, 80.0], wl),
        "gain film": ([1.0, 2.0 - 0.05j, 1.5], [0, 300.0, 0], None, [0.0, 40.0], wl),
        "metal film": ([1.0, 1.46, ag, 1.52], [0, 20.0, 50.0, 0], None, [0.0, 60.0], wl),
        "total internal reflection": ([N_CRIT, 2.0, 1.0], [0, 150.0, 0], None, [60.0, 80.0], wl),
        "near the critical angle": ([N_CRIT, 1.38, 1.0], [0, 120.0, 0], None,
                                    [CRITICAL_DEG - 1e-6, CRITICAL_DEG + 1e-6], wl),
        "evanescent gap": ([N_CRIT, 1.0, N_CRIT], [0, 200.0, 0], None, [50.0, 70.0], wl),
        "thick absorbing films": ([1.0] + [1.5 + 1.0j, 2.0] * 30 + [1.5], [0.0] + [5000.0] * 60
                                  + [0.0], None, [0.0, 30.0], wl),
        "thick weakly absorbing film": ([1.0, 1.5 + 0.02j, 1.5], [0, 50000.0, 0], None,
                                        [0.0, 30.0], wl),
        "coated slab (mixed)": ([1.0, 1.38, 1.52 + 1e-6j, 1.0], [0, 99.6, 1e6, 0],
                                ["i", "c", "i", "i"], [0.0, 45.0, 89.0], wl),
        "films on both sides of a slab (mixed)": (
            [1.0, 2.1, 1.46, 1.52 + 1e-7j, 1.46, 2.1, 1.0], [0, 60.0, 90.0, 5e5, 90.0, 60.0, 0],
            ["i", "c", "c", "i", "c", "c", "i"], [0.0, 30.0, 70.0], wl),
        "total internal reflection at a bare interface (mixed)": (
            [1.52, 1.0], [0.0, 0.0], ["i", "i"], [41.5, 60.0, 89.0], wl),
        "total internal reflection behind a film (mixed)": (
            [1.52, 1.38, 1.0], [0.0, 100.0, 0.0], ["i", "c", "i"], [41.5, 60.0, 89.0], wl),
        "total internal reflection behind a slab (mixed)": (
            [1.52, 1.52, 1.0], [0.0, 1e6, 0.0], ["i", "i", "i"], [41.5, 60.0, 89.0], wl),
        "evanescent incoherent layer (mixed)": (
            [1.52, 1.38, 1.0, 1.46, 1.52], [0.0, 80.0, 1e6, 90.0, 0.0], ["i", "c", "i", "c", "i"],
            [30.0, 50.0, 70.0], wl),
        "opaque incoherent layer (mixed)": ([1.0, 1.38, 1.5 + 0.5j, 1.2, 1.0],
                                            [0, 100.0, 1e5, 40.0, 0],
                                            ["i", "c", "i", "c", "i"], [0.0, 40.0], wl),
    }
    return out


def reference(case):
    n, d, c, angles, wl = case
    out = np.empty((4, len(wl), len(angles)))
    for i, lam in enumerate(wl):
        for j, a in enumerate(angles):
            th = a * DEG_TO_RAD
            vals = coherent(n, d, th, lam) if c is None else incoherent(n, d, c, th, lam)
            out[:, i, j] = [float(v) for v in vals]
    return out


def solver(case, core):
    n, d, c, angles, wl = case
    nm = np.tile(np.asarray(n, dtype=complex), (len(wl), 1))
    res = (core.calc_coherent(nm, d, angles, wl) if c is None
           else core.calc_incoherent(nm, d, c, angles, wl))
    return np.stack([res[k] for k in ("R_s", "R_p", "T_s", "T_p")])
