"""Random stacks over the whole domain and an independent NumPy reference for
the differential tests.

The reference solves each stack on the whole grid at once by the
reflection-ratio (Airy) recursion from the exit backwards, not by transfer
matrices: q = n cos t from Snell's invariant on the forward branch,
interface coefficients of the p sign r_p = -r_s at normal incidence, the
phase factor exp(i k0 q d) applied to the ratio, so no product grows with
the thickness. Mixed stacks go through the power chain with each gap's
transmission split into |t|^2 and its flow ratio (the flows of the front
and back transmissions cancel; those of the forward chain telescope to
F(exit) / F(entry)).
"""

from __future__ import annotations

import numpy as np

BRANCH_TOL = 1e-12
MIN_PASS = 1e-30


def forward_q(q2, eps, flow=False):
    """The forward root of q^2: the one that decays (Im q > 1e-12), or within
    that tolerance of lossless carries power forward (Re q > 0). With `flow`
    (the rule of the package's kernels), a propagating wave (Re q^2 > 0) in a
    medium of permittivity eps with Re eps > 0 by its power flow alone: Re q
    > 0."""
    q = np.sqrt(q2 + 0j)
    flip = (q.imag < -BRANCH_TOL) | ((np.abs(q.imag) <= BRANCH_TOL) & (q.real < 0))
    if flow:
        by_flow = (np.real(q2) > 0) & (np.real(eps) > 0)
        flip = np.where(by_flow, q.real < 0, flip)
    return np.where(flip, -q, q)


# Extended precision (x87's 64-bit significand where NumPy has it) for the
# power chain of stacks with gain, whose forms cancel in double precision.
EXTENDED = np.clongdouble
PI_EXTENDED = np.longdouble("3.14159265358979323846264338327950288")


def normal_components(n, angles_deg, flow=False):
    """q of every layer (L, W, A) and beta (W, A); n is (W, L); `flow` as for
    forward_q. An extended-precision n gives extended-precision q."""
    th = np.abs(np.asarray(angles_deg, float)) * 0.017453292519943295
    n0 = n[:, 0, None]
    beta = n0 * np.sin(th)[None, :].astype(n.real.dtype)
    q = np.empty((n.shape[1],) + beta.shape, n.dtype if n.dtype == EXTENDED else complex)
    q[0] = n0 * np.cos(th)[None, :].astype(n.real.dtype)
    for k in range(1, n.shape[1]):
        # n_k^2 - beta^2 from the entry's q_0 (beta's rounding near grazing
        # incidence would dominate q^2).
        nk = n[:, k, None]
        q[k] = forward_q((nk - n0) * (nk + n0) + q[0] * q[0], nk * nk, flow)
        # A wave exactly at grazing incidence in layer k (q = 0) takes the q
        # of the angle pi/2 in double precision, as the model defines it.
        q[k] = np.where(q[k] == 0, n[:, k, None] * 6.123233995736766e-17, q[k])
    return q, beta


def optical_depth(n, d, angles, wl):
    """The largest |Im(k0 q d)| of any film at each grid point (W, A): where
    it is large, routes that grow exponentials lose their digits."""
    q, _ = normal_components(n, angles)
    k0 = 2 * np.pi / np.asarray(wl, float)[:, None]
    depth = np.zeros(q.shape[1:])
    for k in range(1, n.shape[1] - 1):
        depth = np.maximum(depth, np.abs((k0 * q[k] * d[k]).imag))
    return depth


def _interface(pol, ni, nj, qi, qj):
    if pol == "s":
        den = qi + qj
        return (qi - qj) / den, 2 * qi / den
    den = nj * nj * qi + ni * ni * qj
    return (nj * nj * qi - ni * ni * qj) / den, 2 * ni * nj * qi / den


def amplitudes(n, d, q, wl, pol):
    """r, t of layers in the given order: n (W, L), d (L), q (L, W, A). Films
    of zero thickness are left out (they are the identity)."""
    keep = [j for j in range(n.shape[1]) if j in (0, n.shape[1] - 1) or d[j] != 0]
    n, d, q = n[:, keep], np.asarray(d)[keep], q[keep]
    L = n.shape[1]
    if q.dtype == EXTENDED:
        k0 = 2 * PI_EXTENDED / np.asarray(wl, np.longdouble)[:, None]
    else:
        k0 = 2 * np.pi / np.asarray(wl, float)[:, None]
    gamma = np.zeros(q.shape[1:], q.dtype)  # b / a at the front of the exit medium
    t = np.ones(q.shape[1:], q.dtype)
    for j in range(L - 2, -1, -1):
        r_ij, t_ij = _interface(pol, n[:, j, None], n[:, j + 1, None], q[j], q[j + 1])
        if j + 1 < L - 1:
            ph = np.exp(1j * k0 * q[j + 1] * d[j + 1])  # |ph| <= 1 in a passive film
            g = gamma * ph * ph
        else:
            ph = 1.0
            g = gamma
        den = 1 + r_ij * g
        t = t * t_ij * ph / den
        gamma = (r_ij + g) / den
    return gamma, t


def flows(n, q, pol):
    """Power flow per |amplitude|^2 of each layer (L, W, A)."""
    if pol == "s":
        return q.real
    nn = np.moveaxis(n, 1, 0)[:, :, None]
    return (q * np.conj(nn) / nn).real


@np.errstate(all="ignore")
def coherent(n, d, angles, wl, flow=False):
    q, _ = normal_components(n, angles, flow)
    out = {}
    for pol in ("s", "p"):
        r, t = amplitudes(n, d, q, wl, pol)
        F = flows(n, q, pol)
        out[f"r_{pol}"] = r
        out[f"t_{pol}"] = t
        out[f"R_{pol}"] = np.abs(r) ** 2
        out[f"T_{pol}"] = F[-1] / F[0] * np.abs(t) ** 2
    return out


@np.errstate(all="ignore")
def incoherent(n, d, c, angles, wl, flow=False, extended=False):
    """The power chain; with `extended`, evaluated in extended precision
    throughout (results returned in double)."""
    if extended:
        out = incoherent(np.asarray(n).astype(EXTENDED), np.asarray(d, np.longdouble), c,
                         angles, np.asarray(wl, np.longdouble), flow)
        return {k: np.asarray(v, float) for k, v in out.items()}
    q, _ = normal_components(n, angles, flow)
    wl = np.asarray(wl, np.longdouble if q.dtype == EXTENDED else float)
    inc = [k for k, f in enumerate(c) if f == "i"]
    out = {}
    for pol in ("s", "p"):
        F = flows(n, q, pol)
        gaps = []
        for a, b in zip(inc, inc[1:]):
            rf, tf = amplitudes(n[:, a:b + 1], d[a:b + 1], q[a:b + 1], wl, pol)
            rb, tb = amplitudes(n[:, a:b + 1][:, ::-1], d[a:b + 1][::-1], q[a:b + 1][::-1], wl,
                                pol)
            gaps.append((np.abs(rf) ** 2, np.abs(tf) ** 2, np.abs(rb) ** 2, np.abs(tb) ** 2))
        real = q.real.dtype
        pi = PI_EXTENDED if real == np.longdouble else np.pi
        P = [np.ones(q.shape[1:], real)] * len(inc)
        for i in range(1, len(inc) - 1):
            k = inc[i]
            P[i] = np.maximum(np.exp(-4 * pi * q[k].imag * d[k] / wl[:, None]), MIN_PASS)
        rho = np.zeros(q.shape[1:], real)
        tau = np.ones(q.shape[1:], real)
        G = len(gaps)
        for g in range(G - 1, -1, -1):
            Rf, tf2, Rb, tb2 = gaps[g]
            if g + 1 < G:
                # An incoherent layer in which the light is evanescent carries
                # no power: the chain is cut there.
                carries = F[inc[g + 1]] != 0
                rn = np.where(carries, P[g + 1] ** 2 * rho, 0.0)
                den = 1 - Rb * rn
                rho = Rf + np.where(carries, tf2 * tb2 * rn / den, 0.0)
                tau = np.where(carries, tau * tf2 / den * P[g + 1], 0.0)
            else:
                rho = Rf
                tau = tf2
        out[f"R_{pol}"] = rho
        out[f"T_{pol}"] = F[inc[-1]] / F[inc[0]] * tau
    return out


def random_stack(rng, mixed, outer=False):
    """One stack, its grid and flags from the whole domain: entry media denser
    than the exit (total internal reflection anywhere), gain films, evanescent
    gaps, opaque and near-opaque films, grazing, 90 degrees and negative
    angles. With `outer`, the outer media also absorb or amplify (an entry
    with |kappa| from 1e-9 to 1e-4, exits with traces of either), next to
    lossless films. Returns n (W, L), d (L), flags or None, angles,
    wavelengths."""
    W = 3
    L = int(rng.integers(2, 9))
    wl = np.sort(rng.uniform(300.0, 1500.0, W))
    n = np.empty((W, L), complex)

    def index(kind):
        re = rng.uniform(1.0, 3.0, W)
        if kind == "lossless":
            return re + 0j
        if kind == "absorbing":
            return re + 1j * rng.uniform(1e-4, 0.5, W)
        if kind == "metal":
            return rng.uniform(0.05, 1.0, W) + 1j * rng.uniform(2.0, 6.0, W)
        if kind == "gain":
            return re - 1j * rng.uniform(1e-4, 0.03, W)
        return np.full(W, 1.0 + 0j)  # air: evanescent beyond the critical angle

    # Outer media: real indices (the entry must be lossless for R and T to be
    # defined); the entry is often the denser one.
    n[:, 0] = rng.choice([1.0, 1.33, 1.52, 1.9, 2.6])
    n[:, -1] = rng.choice([1.0, 1.0, 1.38, 1.52, 3.5, 0.2 + 3.0j])
    if outer:
        # Up to the 1e-4 the package takes as a trace (more would grow a
        # wave across a thick lossless slab beyond any exponent range).
        n[:, 0] += 1j * rng.choice([-1.0, 1.0, 1.0]) * 10.0 ** rng.uniform(-9.0, -4.0)
        n[:, -1] += 1j * rng.choice([0.0, -1.0, 1.0]) * 10.0 ** rng.uniform(-9.0, -3.0)
    kinds = ["lossless", "absorbing", "metal", "gain", "air"]
    for k in range(1, L - 1):
        n[:, k] = index(rng.choice(kinds, p=[0.6, 0.1, 0.05, 0.05, 0.2] if outer else
                                   [0.35, 0.2, 0.1, 0.1, 0.25]))
    d = np.zeros(L)
    for k in range(1, L - 1):
        scale = rng.choice([0.0, 20.0, 300.0, 3000.0, 5e4])
        d[k] = rng.uniform(0.0, scale) if scale else 0.0
        if n[0, k].imag < 0:
            d[k] = min(d[k], 400.0)  # gain: a finite amplification
    flags = None
    if mixed:
        flags = ["i"] + [str(rng.choice(["i", "c"])) for _ in range(L - 2)] + ["i"]
        for k in range(1, L - 1):
            if flags[k] == "i":
                if n[0, k].imag < 0:
                    n[:, k] = n[:, k].real  # no gain in a thick incoherent layer
                d[k] = rng.choice([1e4, 1e5, 1e6])
    angles = np.concatenate([rng.uniform(-90.0, 90.0, 3), [rng.uniform(89.9, 90.0)],
                             [rng.choice([0.0, 90.0, -90.0, -45.0])]])
    return n, d, flags, angles, wl


def random_gain_stack(rng, mixed):
    """A stack with gain films and, when mixed, thick gain layers between
    incoherent ones, of every thickness: |kappa| from 1e-9 up to what keeps a
    single pass's power gain below e^3 (beyond, the chain nears its lasing
    threshold, where nothing is well defined), beside lossless, absorbing
    and air layers; outer media and angles as random_stack draws them."""
    n, d, flags, angles, wl = random_stack(rng, mixed)
    L = n.shape[1]
    for k in range(1, L - 1):
        if rng.random() < 0.5:
            d[k] = rng.choice([rng.uniform(0.0, 400.0), rng.uniform(400.0, 5e4),
                               rng.choice([1e4, 1e5, 1e6])])
            # 4 pi |kappa| d / lambda <= 3 at the shortest wavelength.
            cap = 3.0 * wl.min() / (4.0 * np.pi * max(d[k], 1.0))
            kappa = min(10.0 ** rng.uniform(-9.0, -3.0), cap)
            n[:, k] = rng.uniform(1.2, 2.6) - 1j * kappa
            if flags is not None and d[k] >= 1e4:
                flags[k] = "i"
    return n, d, flags, angles, wl
