"""filmstack-sweep: reflectance and transmittance of a stack file over a
wavelength-by-angle grid, written as .npz and CSV, with optional plots."""

from __future__ import annotations

import argparse
import csv
import pathlib
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any, TextIO

import numpy as np

from .stack import Stack, StackError, SweepResult, default_stack, load_stack, parse_range


def _progress_bar(stream: TextIO) -> Callable[[int, int], None] | None:
    """A text progress bar on a terminal; nothing otherwise."""
    if not stream.isatty():
        return None

    def show(done: int, total: int) -> None:
        width = 40
        filled = int(width * done / total) if total else width
        stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{total} wavelengths")
        if done >= total:
            stream.write("\n")
        stream.flush()

    return show


def write_npz(path: pathlib.Path, res: SweepResult) -> None:
    payload: dict[str, Any] = {"wavelength_nm": res.wavelength_nm, "angle_deg": res.angle_deg}
    payload.update(res.arrays)
    np.savez(path, **payload)


def write_csv(path: pathlib.Path, res: SweepResult) -> None:
    keys = list(res.arrays)
    with path.open("w", newline="") as fh:
        w = csv.writer(fh)
        w.writerow(["wavelength_nm", "angle_deg", *keys])
        for i, wl in enumerate(res.wavelength_nm):
            for j, ang in enumerate(res.angle_deg):
                w.writerow([f"{wl:.6g}", f"{ang:.6g}", *(f"{res.arrays[k][i, j]:.10g}" for k in keys)])


def plot(out: pathlib.Path, res: SweepResult, stack: Stack, angles: Sequence[float]) -> list[pathlib.Path]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    written = []
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), constrained_layout=True)
    for a in angles:
        j = int(np.argmin(np.abs(res.angle_deg - a)))
        label = f"{res.angle_deg[j]:g} deg"
        axes[0].plot(res.wavelength_nm, 100 * res["R_avg"][:, j], label=label)
        axes[1].plot(res.wavelength_nm, 100 * res["T_avg"][:, j], label=label)
    for ax, what in zip(axes, ("reflectance R_avg", "transmittance T_avg")):
        ax.set(xlabel="wavelength (nm)", ylabel=f"{what} (%)", title=f"{stack.name}: {what}")
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8)
    path = out / "spectra.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    written.append(path)

    fig, ax = plt.subplots(figsize=(7, 5), constrained_layout=True)
    extent = (res.angle_deg[0], res.angle_deg[-1], res.wavelength_nm[0], res.wavelength_nm[-1])
    im = ax.imshow(100 * res["R_avg"], origin="lower", aspect="auto", extent=extent, cmap="viridis")
    ax.set(xlabel="angle of incidence (deg)", ylabel="wavelength (nm)",
           title=f"{stack.name}: R_avg(wavelength, angle)")
    fig.colorbar(im, ax=ax, label="R_avg (%)")
    path = out / "reflectance_map.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    written.append(path)
    return written


def main(argv: Sequence[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="filmstack-sweep", description=__doc__)
    p.add_argument("stack", nargs="?", help="stack file (TOML); omit with --default")
    p.add_argument("--default", action="store_true", help="use the shipped example stack")
    p.add_argument("--wavelengths", default="380:1000:1",
                   help="nm, start:stop:step or a list a,b,c (default 380:1000:1)")
    p.add_argument("--angles", default="0:80:1",
                   help="degrees, start:stop:step or a list (default 0:80:1)")
    p.add_argument("--out", default="out/sweep", help="output folder (default out/sweep)")
    p.add_argument("--plot", action="store_true", help="also write PNG plots")
    p.add_argument("--plot-angles", default="0,30,45,60",
                   help="angles of the spectra plot (default 0,30,45,60)")
    p.add_argument("--chunk", type=int, default=256,
                   help="wavelengths per call (default 256); results do not depend on it")
    args = p.parse_args(argv)

    try:
        if args.default == (args.stack is not None):
            p.error("give a stack file or --default (one of the two)")
        stack = default_stack() if args.default else load_stack(args.stack)
        wl = parse_range(args.wavelengths)
        ang = parse_range(args.angles)
        plot_angles = [float(a) for a in args.plot_angles.split(",") if a.strip()]
    except (StackError, ValueError, OSError) as e:
        print(f"filmstack-sweep: {e}", file=sys.stderr)
        return 2

    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    t0 = time.perf_counter()
    try:
        res = stack.sweep(wl, ang, chunk=args.chunk, progress=_progress_bar(sys.stderr))
    except (ValueError, RuntimeError) as e:
        print(f"filmstack-sweep: {e}", file=sys.stderr)
        return 1
    dt = time.perf_counter() - t0
    write_npz(out / "results.npz", res)
    write_csv(out / "results.csv", res)
    method = "mixed (incoherent layers)" if stack.mixed else "coherent"
    print(f"{stack.name}: {len(wl)} wavelengths x {len(ang)} angles, {method}, {dt * 1e3:.1f} ms")
    show_ang = [a for a in (0, 30, 45, 60, 80) if len(ang) and ang.min() <= a <= ang.max()]
    show_wl = [float(x) for x in np.unique(np.linspace(wl.min(), wl.max(), 5).round())] if len(wl) else []
    if show_ang and len(show_wl):
        print("R_avg (%)  " + "".join(f"{a:>9g} deg" for a in show_ang))
        for w in show_wl:
            i = int(np.argmin(np.abs(wl - w)))
            cells = "".join(
                f"{100 * res['R_avg'][i, int(np.argmin(np.abs(ang - a)))]:>13.3f}" for a in show_ang
            )
            print(f"{wl[i]:>7g} nm {cells}")
    print(f"wrote {out / 'results.npz'} and {out / 'results.csv'}")
    if args.plot:
        for path in plot(out, res, stack, plot_angles):
            print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
