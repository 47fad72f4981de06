"""
Inverse design with PyTorch
===========================

The thicknesses of a 12-film stack (constant indices 2.35 and 1.46 on 1.52) fitted by Adam
to a reflectance target — R high over 600-700 nm, low over 420-560 nm — with filmstack's R as a
differentiable PyTorch function: the forward pass is the native batch kernel, the backward pass
the native vector-Jacobian product.
"""

import matplotlib.pyplot as plt
import numpy as np
import torch

from filmstack_tools.torch import rt

torch.manual_seed(7)
wl = np.linspace(420.0, 700.0, 141)
index = [1.0] + [2.35, 1.46] * 6 + [1.52]
n = torch.tensor(np.tile(np.asarray(index, complex), (wl.size, 1)))  # (W, L), shared
quarter = torch.tensor([[650.0 / (4 * x) for x in index[1:-1]]], dtype=torch.float64)
films = (quarter * (1 + 0.2 * torch.rand_like(quarter))).requires_grad_()
want = torch.from_numpy(np.where(wl >= 600.0, 1.0, 0.0))
weight = torch.from_numpy(np.where((wl <= 560.0) | (wl >= 600.0), 1.0, 0.0))
zero = torch.zeros((1, 1), dtype=torch.float64)


def reflectance(films):
    d = torch.cat([zero, films.clamp(min=0.0), zero], dim=1)
    return rt(n, d, [0.0], wl)["R_avg"][0, :, 0]


start = reflectance(films).detach()
opt = torch.optim.Adam([films], lr=2.0)
for step in range(300):
    opt.zero_grad()
    loss = (weight * (reflectance(films) - want) ** 2).mean()
    loss.backward()
    opt.step()
print(f"loss after 300 steps: {loss.item():.4f}")

fig, ax = plt.subplots(figsize=(6.5, 3.5))
ax.plot(wl, start, color="0.6", label="start")
ax.plot(wl, reflectance(films).detach(), label="after 300 Adam steps")
ax.plot(wl, np.where(weight > 0, want, np.nan), "k--", label="target")
ax.set(xlabel="wavelength (nm)", ylabel="R", ylim=(0, 1.05))
ax.legend(fontsize=8)
