"""Inside the stack: where the light goes in a thin-film absorber, and the
standing wave in a quarter-wave mirror. Writes out/absorption.png and
out/field.png and prints the numbers behind them.

The absorber's optical constants are illustrative round numbers with the
shape of an amorphous-silicon-like film (strong absorption in the blue,
weak in the red), not data for a particular material.
"""

import pathlib
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from filmstack_tools import Constant, Layer, Stack, Tabulated, lookup  # noqa: E402
from filmstack_tools.plots import plot_absorption, plot_field  # noqa: E402

OUT = pathlib.Path(__file__).resolve().parent.parent / "out"

ABSORBER = Tabulated(
    wavelength_nm=(350, 400, 450, 500, 550, 600, 650, 700, 750, 800, 850),
    n=(4.2, 4.5, 4.7, 4.6, 4.4, 4.2, 4.05, 3.95, 3.85, 3.8, 3.75),
    k=(2.0, 1.6, 1.1, 0.65, 0.35, 0.15, 0.06, 0.02, 0.006, 0.002, 0.001),
    name="absorber",
)
CONTACT = Constant(1.95 + 0.01j, name="TCO")
BACK = Constant(0.13 + 4.0j, name="metal")


def main():
    OUT.mkdir(exist_ok=True)
    # 1. A thin-film cell-like stack, light from the glass side.
    cell = Stack(
        ambient=lookup("BK7"),
        layers=[Layer(CONTACT, 80.0), Layer(ABSORBER, 300.0), Layer(CONTACT, 60.0)],
        substrate=BACK,
        name="glass / TCO / absorber / TCO / metal",
    )
    wl = np.arange(350.0, 850.0 + 0.5, 2.0)
    cell.absorption(wl, [0.0])  # the first call starts the thread team
    t0 = time.perf_counter()
    res = cell.absorption(wl, [0.0])
    dt = time.perf_counter() - t0
    films = res.layer_names[1:-1]
    print(f"{cell.name}: absorption in every layer, {len(wl)} wavelengths, {dt * 1e3:.2f} ms")
    print("  share of the incident power (%)")
    print("  wavelength       R " + "".join(f"{n:>10}" for n in films) + "  T (metal)")
    for w in (400, 500, 600, 700, 800):
        i = int(np.argmin(abs(wl - w)))
        cells = "".join(f"{100 * res['A_avg'][i, 0, k]:>10.2f}" for k in range(1, len(films) + 1))
        print(f"  {wl[i]:>7.0f} nm {100 * res['R_avg'][i, 0]:>7.2f}{cells}"
              f"{100 * res['T_avg'][i, 0]:>11.2f}")
    share = res["A_avg"][:, 0, 2].mean()
    print(f"  mean share absorbed in the absorber, 350-850 nm: {100 * share:.1f} %\n")
    fig = plot_absorption(res, 0.0, title=f"{cell.name}: where the light goes (normal incidence)")
    fig.savefig(OUT / "absorption.png", dpi=110)
    plt.close(fig)

    # 2. The standing wave in a 10-pair quarter-wave mirror at its design wavelength.
    design = 600.0
    hi, lo = Constant(2.35, name="H"), Constant(1.46, name="L")
    pairs = [Layer(hi, design / 4 / 2.35), Layer(lo, design / 4 / 1.46)] * 10
    mirror = Stack(ambient=lookup("air"), layers=pairs, substrate=lookup("BK7"), name="(HL)^10")
    total = sum(layer.thickness_nm for layer in pairs)
    z = np.linspace(-400.0, total + 200.0, 3001)
    f = mirror.field([design, 700.0], [0.0, 45.0], z)
    print(f"{mirror.name} on BK7: |E|^2 on {len(z)} depths x 2 wavelengths x 2 angles")
    print(f"  at {design:g} nm, 0 deg: |E|^2 at the surface {f['E2_s'][0, 0, np.searchsorted(z, 0.0)]:.4f},"
          f" peak in front {f['E2_s'][0, 0, z < 0].max():.3f}, behind the mirror "
          f"{f['E2_s'][0, 0, -1]:.2e}")
    fig = plot_field(f, design, 0.0, title=f"{mirror.name}: standing wave at {design:g} nm, 0 deg")
    fig.savefig(OUT / "field.png", dpi=110)
    plt.close(fig)
    print(f"wrote {OUT / 'absorption.png'} and {OUT / 'field.png'}")


if __name__ == "__main__":
    main()
