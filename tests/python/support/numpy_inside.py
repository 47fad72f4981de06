"""An independent NumPy implementation of the quantities inside a coherent
stack, for the tests: the characteristic (E, H) matrices of each layer with
tilted admittances, vectorised over grid points, and cosines from
sqrt(1 - (n_0 sin t_0 / n_j)^2) rather than a chain of Snell steps.

Time dependence exp(-i omega t); r_p carries the sign that makes r_p = -r_s
at normal incidence."""

import numpy as np


def _kz(n, beta):
    """n cos t on the forward branch: decaying (Im > 0), or carrying power
    forward (Re > 0) when lossless."""
    q = np.sqrt(n * n - beta * beta + 0j)
    flip = (q.imag < -1e-12) | ((np.abs(q.imag) <= 1e-12) & (q.real < 0))
    q = np.where(flip, -q, q)
    # Exactly grazing (q = 0): the q of the angle pi/2 in double precision,
    # as the model defines it.
    return np.where(q == 0, n * 6.123233995736766e-17, q)


def _setup(n_row, theta):
    n_row = np.asarray(n_row, complex)
    beta = n_row[0] * np.sin(theta)
    q = _kz(n_row, beta)
    cos = q / n_row
    sin = beta / n_row
    return q, cos, sin


def _matrix(eta, delta):
    c, s = np.cos(delta), np.sin(delta)
    return np.array([[c, -1j * s / eta], [-1j * eta * s, c]])


def solve(n_row, d, theta, wavelength):
    """Per polarisation: r, t (E amplitudes), R, T, absorbed per layer, and
    a field function z -> (|E|^2, local absorption)."""
    q, cos, sin = _setup(n_row, theta)
    n_row = np.asarray(n_row, complex)
    k0 = 2 * np.pi / wavelength
    N = len(n_row)
    bounds = np.concatenate([[0.0], np.cumsum(d[1:-1])])
    out = {}
    for pol in ("s", "p"):
        eta = q if pol == "s" else n_row / cos
        # Tangential (E, H) at the front of each layer k >= 1, exit tangential E = 1.
        fields = [None] * N
        EH = np.array([1.0 + 0j, eta[-1]])
        fields[N - 1] = EH
        for k in range(N - 2, 0, -1):
            EH = _matrix(eta[k], k0 * q[k] * d[k]) @ EH
            fields[k] = EH
        B, C = EH
        scale = 2 * eta[0] / (eta[0] * B + C)  # incident tangential E -> 1
        r_tan = (eta[0] * B - C) / (eta[0] * B + C)
        if pol == "s":
            r, t = r_tan, scale
            flow_in = q[0].real
            unit = 1.0  # the tangential field is the whole field
        else:
            r, t = -r_tan, scale * cos[0] / cos[-1]
            flow_in = (n_row[0] * np.conj(cos[0])).real
            unit = cos[0]  # incident E_x = cos t_0 for an incident |E| of 1
        fields = [None if f is None else f * scale for f in fields]
        flows = [None] * N
        for k in range(1, N):
            E, H = fields[k]
            flows[k] = (E * np.conj(H)).real / flow_in * abs(unit) ** 2
        absorbed = np.zeros(N)
        for k in range(1, N - 1):
            E, H = fields[k]
            # The characteristic matrix has determinant 1: its inverse is
            # the matrix of the opposite phase.
            Ed, Hd = _matrix(eta[k], -k0 * q[k] * d[k]) @ fields[k]
            absorbed[k] = flows[k] - (Ed * np.conj(Hd)).real / flow_in * abs(unit) ** 2
        out[pol] = dict(r=r, t=t, R=abs(r) ** 2, T=flows[N - 1], A=absorbed)

        def profile(z, pol=pol, eta=eta, fields=fields, unit=unit, flow_in=flow_in, r_tan=r_tan):
            if z < 0:
                # Entry medium: incident plus reflected tangential fields.
                ph = np.exp(1j * k0 * q[0] * z)
                Et = ph + r_tan / ph
                Ht = eta[0] * (ph - r_tan / ph)
                k = 0
            else:
                k = N - 1
                front = bounds[-1]
                for j in range(1, N - 1):
                    if z < bounds[j - 1] + d[j]:
                        k, front = j, bounds[j - 1]
                        break
                E0, H0 = fields[k]
                phi = k0 * q[k] * (z - front)
                c_, s_ = np.cos(phi), np.sin(phi)
                Et = E0 * c_ + 1j * s_ * H0 / eta[k]
                Ht = H0 * c_ + 1j * eta[k] * s_ * E0
            Et, Ht = Et * unit, Ht * unit
            if pol == "s":
                E2 = abs(Et) ** 2
            else:
                # E_x is the tangential field; Ampere's law gives
                # E_z = -(beta / n^2) H_y in these units (H = n |E| for a plane wave).
                beta = n_row[0] * np.sin(theta)
                Ez = -(beta / n_row[k] ** 2) * Ht
                E2 = abs(Et) ** 2 + abs(Ez) ** 2
            return E2, k0 * (n_row[k] ** 2).imag * E2 / flow_in

        out[pol]["profile"] = profile
    return out
