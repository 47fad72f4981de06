"""A training set of random stacks and a neural-network surrogate trained on it.

1. Generates COUNT random 8-film stacks (thicknesses 10-200 nm of two
   round-number materials, 2.1 and 1.46, on glass) and their normal-incidence
   reflectance at 64 wavelengths, in chunks of 10,000 stacks per native call
   (filmstack_tools.batch), with a progress bar, into out/torch/dataset.npz.
   ``--count 1000000`` makes the million-stack set (about a minute on two
   cores); the demo makes 20,000.
2. Trains a small multilayer perceptron (8 thicknesses -> 64 reflectances)
   on 90 % of it and reports its error on the other 10 %, seeded throughout;
   writes out/torch/surrogate.png (a few held-out spectra against the
   surrogate's).
"""

import argparse
import pathlib
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402
from tqdm import tqdm  # noqa: E402

from filmstack_tools import batch  # noqa: E402

OUT = pathlib.Path(__file__).resolve().parent.parent / "out" / "torch"
FILMS = 8
CHUNK = 10_000


def generate(count, rng):
    wl = np.linspace(400.0, 800.0, 64)
    index = np.asarray([1.0] + [2.1, 1.46] * (FILMS // 2) + [1.52], complex)
    n = np.tile(index, (len(wl), 1))  # (W, L): one index matrix for every stack
    d = np.zeros((count, FILMS + 2))
    d[:, 1:-1] = rng.uniform(10.0, 200.0, (count, FILMS))
    R = np.empty((count, len(wl)))
    for s0 in tqdm(range(0, count, CHUNK), desc="stacks", unit_scale=CHUNK, leave=False):
        s1 = min(s0 + CHUNK, count)
        R[s0:s1] = batch(n, d[s0:s1], [0.0], wl)["R_avg"][:, :, 0]
    return wl, d[:, 1:-1], R


def train(x, y, epochs, seed):
    torch.manual_seed(seed)
    # The network in single precision (its own accuracy is far coarser); the
    # data are filmstack's double-precision spectra.
    x = torch.from_numpy((x - 105.0) / 55.0).float()
    y = torch.from_numpy(y).float()
    split = int(0.9 * len(x))
    model = torch.nn.Sequential(
        torch.nn.Linear(x.shape[1], 128), torch.nn.SiLU(),
        torch.nn.Linear(128, 128), torch.nn.SiLU(),
        torch.nn.Linear(128, 128), torch.nn.SiLU(),
        torch.nn.Linear(128, y.shape[1]), torch.nn.Sigmoid(),
    )
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    gen = torch.Generator().manual_seed(seed)
    for _ in range(epochs):
        for idx in torch.randperm(split, generator=gen).split(256):
            opt.zero_grad()
            loss = torch.nn.functional.mse_loss(model(x[idx]), y[idx])
            loss.backward()
            opt.step()
    with torch.no_grad():
        pred = model(x[split:])
        rms = torch.sqrt(torch.mean((pred - y[split:]) ** 2)).item()
    return model, x[split:], y[split:], pred, rms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=20_000, help="stacks to generate")
    parser.add_argument("--epochs", type=int, default=20, help="training epochs")
    args = parser.parse_args()
    OUT.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(2026)
    t0 = time.perf_counter()
    wl, x, y = generate(args.count, rng)
    dt = time.perf_counter() - t0
    np.savez(OUT / "dataset.npz", wavelength_nm=wl, thickness_nm=x, R=y)
    print(f"dataset: {args.count} stacks x {len(wl)} wavelengths in {dt:.2f} s "
          f"({dt / (args.count * len(wl)) * 1e9:.0f} ns per stack-point) -> "
          f"{OUT / 'dataset.npz'}")
    t0 = time.perf_counter()
    _, _, y_test, pred, rms = train(x, y, args.epochs, seed=1)
    print(f"surrogate: {args.epochs} epochs in {time.perf_counter() - t0:.1f} s; held-out RMS "
          f"error of R {rms:.4f} (R itself spans {y.min():.2f}-{y.max():.2f})")

    fig, axes = plt.subplots(1, 3, figsize=(10, 3), sharey=True)
    for ax, k in zip(axes, range(3)):
        ax.plot(wl, y_test[k], label="filmstack")
        ax.plot(wl, pred[k], "--", label="surrogate")
        ax.set(xlabel="wavelength (nm)", title=f"held-out stack {k}")
    axes[0].set_ylabel("R (normal incidence)")
    axes[0].legend(fontsize=8)
    fig.suptitle(f"MLP surrogate trained on {int(0.9 * args.count)} stacks (RMS {rms:.3f})")
    fig.tight_layout()
    fig.savefig(OUT / "surrogate.png", dpi=110)
    print(f"  wrote {OUT / 'surrogate.png'}")


if __name__ == "__main__":
    main()
