"""A batched 2x2 transfer-matrix implementation in PyTorch, float64, written
as the PyTorch thin-film libraries write it: the cosines of every layer from
Snell's law, then one batched matrix product per layer over the whole
batch, autograd for the gradients. The peer of filmstack's batch kernels in
bench/batch_bench.py (checked against them there)."""

from __future__ import annotations

import math

import torch


def _cosines(n: torch.Tensor, sin0: torch.Tensor) -> torch.Tensor:
    """cos of the angle in every layer, forward branch (Im n cos > 0, or
    Re > 0 when lossless)."""
    s = sin0[..., None] / n
    c = torch.sqrt(1 - s * s)
    q = n * c
    flip = (q.imag < -1e-12) | ((q.imag.abs() <= 1e-12) & (q.real < 0))
    return torch.where(flip, -c, c)


def rt(n: torch.Tensor, d: torch.Tensor, angles_deg: torch.Tensor,
       wavelengths: torch.Tensor) -> dict[str, torch.Tensor]:
    """R_s, R_p, T_s, T_p of coherent stacks: n (S, W, L) complex128, d (S, L)
    float64; returns (S, W, A) tensors."""
    S, W, L = n.shape
    theta = angles_deg * (math.pi / 180.0)
    nn = n[:, :, None, :]  # (S, W, 1, L)
    sin0 = nn[..., 0] * torch.sin(theta)[None, None, :]  # (S, W, A)
    cos = _cosines(nn, sin0)  # (S, W, A, L)
    k0 = (2 * math.pi / wavelengths)[None, :, None, None]
    delta = k0 * nn * cos * d[:, None, None, :]
    out = {}
    for pol in ("s", "p"):
        # Interface h -> j: (1 / t)[[1, r], [r, 1]].
        ni, nj = nn[..., :-1], nn[..., 1:]
        ci, cj = cos[..., :-1], cos[..., 1:]
        if pol == "s":
            r = (ni * ci - nj * cj) / (ni * ci + nj * cj)
            t = 2 * ni * ci / (ni * ci + nj * cj)
        else:
            r = (nj * ci - ni * cj) / (nj * ci + ni * cj)
            t = 2 * ni * ci / (nj * ci + ni * cj)
        one = torch.ones_like(r)
        inter = torch.stack([torch.stack([one, r], -1), torch.stack([r, one], -1)], -2)
        inter = inter / t[..., None, None]
        M = inter[..., 0, :, :]
        for k in range(1, L - 1):
            e = torch.exp(-1j * delta[..., k])
            prop = torch.zeros(e.shape + (2, 2), dtype=e.dtype)
            prop[..., 0, 0] = e
            prop[..., 1, 1] = 1 / e
            M = M @ prop @ inter[..., k, :, :]
        rr = M[..., 1, 0] / M[..., 0, 0]
        tt = 1 / M[..., 0, 0]
        n0, c0 = nn[..., 0], cos[..., 0]
        nL, cL = nn[..., -1], cos[..., -1]
        if pol == "s":
            flow = (nL * cL).real / (n0 * c0).real
        else:
            flow = (nL * cL.conj()).real / (n0 * c0.conj()).real
        out[f"R_{pol}"] = rr.abs() ** 2
        out[f"T_{pol}"] = flow * tt.abs() ** 2
    return out
