"""Inverse design inside PyTorch: the thicknesses of a 20-film TiO2/SiO2-like
stack on glass fitted by Adam to a target reflectance spectrum (a band that
reflects 600-700 nm and transmits 420-560 nm), with filmstack's R and T as a
differentiable PyTorch function (filmstack_tools.torch.rt: native forward,
native vector-Jacobian product backward). Seeded; writes
out/torch/design.png and prints the loss before and after.

The indices are round constants (2.35 and 1.46 on 1.52), not data for a
particular material.
"""

import pathlib
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402

from filmstack_tools.torch import rt  # noqa: E402

OUT = pathlib.Path(__file__).resolve().parent.parent / "out" / "torch"
FILMS = 20
STEPS = 300


def target(wl):
    """R wanted (and how much each wavelength counts): 1 over 600-700 nm, 0 over
    420-560 nm, free in between."""
    want = np.where(wl >= 600.0, 1.0, 0.0)
    weight = np.where((wl <= 560.0) | (wl >= 600.0), 1.0, 0.0)
    return torch.from_numpy(want), torch.from_numpy(weight)


def main():
    torch.manual_seed(7)
    OUT.mkdir(parents=True, exist_ok=True)
    wl = np.linspace(420.0, 700.0, 141)
    index = [1.0] + [2.35, 1.46] * (FILMS // 2) + [1.52]
    n = torch.tensor(np.tile(np.asarray(index, complex), (len(wl), 1)))  # (W, L) shared
    # Start: quarter waves at 650 nm, jittered.
    quarter = [650.0 / (4 * x) for x in index[1:-1]]
    d0 = torch.tensor([[0.0] + quarter + [0.0]], dtype=torch.float64)
    films = (d0[:, 1:-1] * (1 + 0.2 * torch.rand(1, FILMS, dtype=torch.float64))).requires_grad_()
    want, weight = target(wl)
    opt = torch.optim.Adam([films], lr=2.0)
    zero = torch.zeros((1, 1), dtype=torch.float64)

    def loss_of(films):
        d = torch.cat([zero, films.clamp(min=0.0), zero], dim=1)
        R = rt(n, d, [0.0], wl)["R_avg"][0, :, 0]
        return (weight * (R - want) ** 2).mean(), R

    first, R_first = loss_of(films)
    t0 = time.perf_counter()
    for _ in range(STEPS):
        opt.zero_grad()
        loss, _ = loss_of(films)
        loss.backward()
        opt.step()
    dt = time.perf_counter() - t0
    last, R_last = loss_of(films)
    print(f"inverse design: {FILMS} films, {len(wl)} wavelengths, {STEPS} Adam steps in "
          f"{dt:.2f} s ({dt / STEPS * 1e3:.2f} ms per forward + backward)")
    print(f"  loss {first.item():.4f} -> {last.item():.4f}; total thickness "
          f"{films.detach().clamp(min=0).sum().item():.0f} nm")

    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(wl, R_first.detach(), label="start (jittered quarter waves)", color="0.6")
    ax.plot(wl, R_last.detach(), label=f"after {STEPS} Adam steps")
    ax.fill_between(wl, 0, 1, where=weight.numpy() == 0, color="0.9", label="free")
    ax.plot(wl, np.where(weight.numpy() > 0, want.numpy(), np.nan), "k--", label="target")
    ax.set(xlabel="wavelength (nm)", ylabel="R (normal incidence)", ylim=(0, 1.05),
           title="20-film stack designed by Adam through filmstack_tools.torch")
    ax.legend(loc="center left", fontsize=8)
    fig.tight_layout()
    fig.savefig(OUT / "design.png", dpi=110)
    print(f"  wrote {OUT / 'design.png'}")


if __name__ == "__main__":
    main()
