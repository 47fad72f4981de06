"""Demo sweep: an antireflection-coated glass surface and a coated glass slab.

Prints R_avg of a single-layer MgF2 antireflection coating on glass over a
wavelength-by-angle grid, compares the coherent and incoherent treatment of
a 1 mm coated slab, and writes the plots to out/demo.png.
"""

import pathlib
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import filmstack  # noqa: E402

OUT = pathlib.Path(__file__).resolve().parent.parent / "out"

AIR, MGF2, GLASS = 1.0, 1.38, 1.52
DESIGN = 550.0  # nm: quarter-wave thickness of the MgF2 film
D_AR = DESIGN / (4 * MGF2)  # 99.6 nm
SLAB = 1e6  # 1 mm in nm


def index_matrix(indices, wavelengths):
    return np.tile(np.asarray(indices, dtype=complex), (len(wavelengths), 1))


def main():
    core = filmstack.core()
    wl = np.arange(380.0, 1000.0 + 0.5, 1.0)  # nm
    angles = np.arange(0.0, 89.0 + 0.25, 0.5)  # degrees

    # 1. Coated glass surface (coherent).
    n = index_matrix([AIR, MGF2, GLASS], wl)
    t0 = time.perf_counter()
    res = core.calc_coherent(n, [0.0, D_AR, 0.0], angles, wl)
    dt = time.perf_counter() - t0
    points = len(wl) * len(angles)
    print(f"filmstack {filmstack.__version__}: air / {D_AR:.1f} nm MgF2 (n={MGF2}) / glass (n={GLASS})")
    print(f"grid {len(wl)} wavelengths x {len(angles)} angles = {points} points "
          f"in {dt * 1e3:.1f} ms ({dt / points * 1e9:.0f} ns per point)\n")
    show_wl = [400, 550, 700, 900]
    show_ang = [0, 30, 45, 60, 80]
    print("R_avg (%)   " + "".join(f"{a:>8.0f} deg" for a in show_ang))
    for w in show_wl:
        i = int(np.argmin(abs(wl - w)))
        row = "".join(f"{100 * res['R_avg'][i, int(np.argmin(abs(angles - a)))]:>12.3f}" for a in show_ang)
        print(f"{w:>6.0f} nm  {row}")
    bare = ((AIR - GLASS) / (AIR + GLASS)) ** 2
    print(f"(bare glass at normal incidence: {100 * bare:.3f} %)\n")

    # 2. Coated 1 mm slab with faint absorption, in air: coherent vs incoherent slab.
    slab = [AIR, MGF2, GLASS + 1e-6j, AIR]
    d_slab = [0.0, D_AR, SLAB, 0.0]
    wl_zoom = np.linspace(600.0, 600.6, 3001)
    nz = index_matrix(slab, wl_zoom)
    coh = core.calc_coherent(nz, d_slab, [0.0], wl_zoom)["R_avg"][:, 0]
    t0 = time.perf_counter()
    inc_full = core.calc_incoherent(index_matrix(slab, wl), d_slab, ["i", "c", "i", "i"], angles, wl)
    dt_inc = time.perf_counter() - t0
    inc = core.calc_incoherent(nz, d_slab, ["i", "c", "i", "i"], [0.0], wl_zoom)["R_avg"][:, 0]
    print("coated 1 mm slab at 0 deg, 600-600.6 nm: R_avg coherent slab "
          f"{100 * coh.min():.2f}-{100 * coh.max():.2f} % (fringes), "
          f"incoherent slab {100 * inc.mean():.3f} % (mean of coherent {100 * coh.mean():.3f} %)")
    print(f"incoherent sweep of the slab: {points} points in {dt_inc * 1e3:.1f} ms\n")

    # Plots.
    OUT.mkdir(exist_ok=True)
    fig, axes = plt.subplots(2, 2, figsize=(12, 9), constrained_layout=True)
    extent = [angles[0], angles[-1], wl[0], wl[-1]]
    for ax, key in zip(axes[0], ("R_s", "R_p")):
        im = ax.imshow(100 * res[key], origin="lower", aspect="auto", extent=extent,
                       cmap="viridis", vmin=0, vmax=100)
        ax.set(title=f"{key} of MgF2-coated glass (%)", xlabel="angle of incidence (deg)",
               ylabel="wavelength (nm)")
        cs = ax.contour(angles, wl, 100 * res[key], levels=[1, 2, 5, 10, 20, 50], colors="w",
                        linewidths=0.6)
        ax.clabel(cs, fontsize=7)
        fig.colorbar(im, ax=ax)
    ax = axes[1, 0]
    for a in (0, 45, 60, 75):
        j = int(np.argmin(abs(angles - a)))
        ax.plot(wl, 100 * res["R_s"][:, j], label=f"R_s {a} deg")
        ax.plot(wl, 100 * res["R_p"][:, j], "--", label=f"R_p {a} deg")
    ax.set(title="coated surface: R_s (solid) and R_p (dashed)", xlabel="wavelength (nm)",
           ylabel="reflectance (%)", ylim=(0, 40))
    ax.legend(fontsize=7, ncol=2)
    ax = axes[1, 1]
    ax.plot(wl_zoom, 100 * coh, lw=0.6, label="slab coherent (fringes)")
    ax.plot(wl_zoom, 100 * inc, lw=2, label="slab incoherent")
    ax.plot(wl_zoom, np.full_like(wl_zoom, 100 * inc_full["R_avg"][int(np.argmin(abs(wl - 600))), 0]),
            ":", label="incoherent, 1 nm grid")
    ax.set(title="coated 1 mm slab at normal incidence", xlabel="wavelength (nm)",
           ylabel="R_avg (%)")
    ax.legend(fontsize=8)
    path = OUT / "demo.png"
    fig.savefig(path, dpi=110)
    print(f"plot written to {path}")


if __name__ == "__main__":
    main()
