"""filmstack-sweep: reflectance and transmittance of a stack file over a
wavelength-by-angle grid, written as .npz and CSV, with optional plots."""

from __future__ import annotations

import argparse
import csv
import pathlib
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, TextIO

import numpy as np
import numpy.typing as npt

from .. import plots
from ..engine import native as _native
from ..errors import StackError
from ..stack import (AbsorptionResult, FieldResult, PolarisedResult, SweepResult,
                     default_stack, load_stack, parse_range)

QUANTITIES = ("rt", "amplitudes", "ellipsometry", "absorption", "field", "jones", "mueller")


@dataclass
class Extras:
    """The quantities asked for besides R and T."""

    amplitudes: SweepResult | None = None
    ellipsometry: SweepResult | None = None
    absorption: AbsorptionResult | None = None
    field: FieldResult | None = None
    jones: PolarisedResult | None = None
    mueller: PolarisedResult | None = None

    def grid_columns(self) -> dict[str, npt.NDArray[Any]]:
        """Real (wavelength, angle) arrays for one-row-per-point tables."""
        cols: dict[str, npt.NDArray[Any]] = {}
        if self.amplitudes is not None:
            for k in ("r_s", "r_p", "t_s", "t_p"):
                cols[f"{k}_re"] = self.amplitudes[k].real
                cols[f"{k}_im"] = self.amplitudes[k].imag
        if self.ellipsometry is not None:
            cols["psi_deg"] = self.ellipsometry["psi"]
            cols["delta_deg"] = self.ellipsometry["delta"]
            cols["eps_re"] = self.ellipsometry["eps"].real
            cols["eps_im"] = self.ellipsometry["eps"].imag
        if self.absorption is not None:
            for col, name in enumerate(self.absorption.layer_names):
                cols[f"A_avg[{col}:{name}]"] = self.absorption["A_avg"][:, :, col]
        if self.jones is not None:
            for k in ("r_ss", "r_sp", "r_ps", "r_pp", "t_ss", "t_sp", "t_ps", "t_pp"):
                cols[f"{k}_re"] = self.jones[k].real
                cols[f"{k}_im"] = self.jones[k].imag
        if self.mueller is not None:
            for key in ("M_R", "M_T"):
                for i in range(4):
                    for j in range(4):
                        cols[f"{key}{i}{j}"] = self.mueller[key][..., i, j]
        return cols

    def npz_arrays(self) -> dict[str, npt.NDArray[Any]]:
        out: dict[str, npt.NDArray[Any]] = {}
        for res in (self.amplitudes, self.ellipsometry, self.mueller):
            if res is not None:
                out.update(res.arrays)
        if self.jones is not None:  # its R and T are the sweep's own
            out.update({k: v for k, v in self.jones.arrays.items() if k[0] in "rt"})
        if self.absorption is not None:
            for pol in ("s", "p", "avg"):
                out[f"A_{pol}_layer"] = self.absorption[f"A_{pol}"]
            out["layer_names"] = np.asarray(self.absorption.layer_names)
        if self.field is not None:
            for k in ("E2_s", "E2_p", "absorbed_s", "absorbed_p"):
                out[k] = self.field[k]
            out["z_nm"] = self.field.z_nm
        return out


def _progress_bar(stream: TextIO) -> Callable[[int, int], None] | None:
    """A tqdm progress bar on a terminal; nothing otherwise (or without tqdm)."""
    if not stream.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    bar: Any = None

    def show(done: int, total: int) -> None:
        nonlocal bar
        if bar is None:
            bar = tqdm(total=total, unit="wavelength", file=stream, leave=True)
        bar.update(done - bar.n)
        if done >= total:
            bar.close()

    return show


def write_npz(path: pathlib.Path, res: SweepResult, extras: Extras | None = None) -> None:
    payload: dict[str, Any] = {"wavelength_nm": res.wavelength_nm, "angle_deg": res.angle_deg}
    payload.update(res.arrays)
    if extras is not None:
        payload.update(extras.npz_arrays())
    np.savez(path, **payload)


def write_csv(path: pathlib.Path, res: SweepResult, extras: Extras | None = None) -> None:
    cols = dict(res.arrays)
    if extras is not None:
        cols.update(extras.grid_columns())
    keys = list(cols)
    with path.open("w", newline="") as fh:
        w = csv.writer(fh)
        w.writerow(["wavelength_nm", "angle_deg", *keys])
        for i, wl in enumerate(res.wavelength_nm):
            for j, ang in enumerate(res.angle_deg):
                w.writerow([f"{wl:.6g}", f"{ang:.6g}", *(f"{cols[k][i, j]:.10g}" for k in keys)])


def write_field_csv(path: pathlib.Path, res: FieldResult) -> None:
    """One row per wavelength, angle and depth."""
    keys = ("E2_s", "E2_p", "absorbed_s", "absorbed_p")
    with path.open("w", newline="") as fh:
        w = csv.writer(fh)
        w.writerow(["wavelength_nm", "angle_deg", "z_nm", *keys])
        for i, wl in enumerate(res.wavelength_nm):
            for j, ang in enumerate(res.angle_deg):
                for m, z in enumerate(res.z_nm):
                    w.writerow([f"{wl:.6g}", f"{ang:.6g}", f"{z:.6g}",
                                *(f"{res[k][i, j, m]:.10g}" for k in keys)])


def plot_extras(out: pathlib.Path, extras: Extras, angles: Sequence[float],
                field_at: tuple[float, float] | None) -> list[pathlib.Path]:
    written: list[pathlib.Path] = []
    import matplotlib.pyplot as plt

    if extras.absorption is not None:
        path = out / "absorption.png"
        plt.close(plots.plot_absorption(extras.absorption, angles[0] if angles else 0.0, path=path))
        written.append(path)
    if extras.ellipsometry is not None:
        path = out / "ellipsometry.png"
        plt.close(plots.plot_ellipsometry(extras.ellipsometry, angles or None, path=path))
        written.append(path)
    if extras.mueller is not None:
        for key, name in (("M_R", "mueller_R.png"), ("M_T", "mueller_T.png")):
            if np.isfinite(extras.mueller[key]).any():
                path = out / name
                plt.close(plots.plot_mueller(extras.mueller, key, angles or None, path=path))
                written.append(path)
    if extras.field is not None:
        res = extras.field
        if field_at is not None:
            wl_at, ang_at = field_at
        else:
            wl_at, ang_at = float(np.median(res.wavelength_nm)), float(res.angle_deg[0])
        path = out / "field.png"
        plt.close(plots.plot_field(res, wl_at, ang_at, path=path))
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
    p.add_argument("--quantities", default="rt",
                   help="comma-separated, from " + ", ".join(QUANTITIES) + " (default rt; R and T "
                   "are always written); amplitudes, ellipsometry and field need a coherent "
                   "isotropic stack, jones and mueller (Jones and Mueller matrices) a coherent one")
    p.add_argument("--azimuth", type=float, default=0.0,
                   help="sample azimuth in degrees (default 0): R, T and the Jones and Mueller "
                   "matrices of a stack with anisotropic layers")
    p.add_argument("--depths", default=None,
                   help="nm from the first interface for the field profile, start:stop:step or a "
                   "list (default: 100 nm either side of the films, 1 nm apart)")
    p.add_argument("--field-at", default=None,
                   help="wavelength,angle of the field plot (default: mid-range wavelength, "
                   "first angle)")
    p.add_argument("-v", "--verbose", action="store_true", help="say more about the run")
    args = p.parse_args(argv)

    try:
        if args.default == (args.stack is not None):
            p.error("give a stack file or --default (one of the two)")
        stack = default_stack() if args.default else load_stack(args.stack)
        wl = parse_range(args.wavelengths)
        ang = parse_range(args.angles)
        plot_angles = [float(a) for a in args.plot_angles.split(",") if a.strip()]
        quantities = [q.strip() for q in args.quantities.split(",") if q.strip()]
        unknown = [q for q in quantities if q not in QUANTITIES]
        if unknown:
            raise ValueError(f"unknown quantity {unknown[0]!r}; choose from {', '.join(QUANTITIES)}")
        coherent_only = [q for q in quantities if q in ("amplitudes", "ellipsometry", "field")]
        if coherent_only and stack.mixed:
            raise ValueError(f"{coherent_only[0]} needs a coherent stack; {stack.name!r} has "
                             "incoherent layers")
        field_at = None
        if args.field_at is not None:
            parts = [float(x) for x in args.field_at.split(",")]
            if len(parts) != 2:
                raise ValueError(f"--field-at expects wavelength,angle, got {args.field_at!r}")
            field_at = (parts[0], parts[1])
        depths = None
        if "field" in quantities:
            if args.depths is not None:
                depths = parse_range(args.depths)
            else:
                total = sum(layer.thickness_nm for layer in stack.layers)
                depths = np.arange(-100.0, total + 100.0 + 0.5, 1.0)
    except (StackError, ValueError, OSError) as e:
        print(f"filmstack-sweep: {e}", file=sys.stderr)
        return 2

    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    t0 = time.perf_counter()
    try:
        res = stack.sweep(wl, ang, chunk=args.chunk, progress=_progress_bar(sys.stderr),
                          azimuth_deg=args.azimuth)
        extras = Extras()
        if "amplitudes" in quantities:
            extras.amplitudes = stack.amplitudes(wl, ang)
        if "ellipsometry" in quantities:
            extras.ellipsometry = stack.ellipsometry(wl, ang)
        if "absorption" in quantities:
            extras.absorption = stack.absorption(wl, ang)
        if depths is not None:
            extras.field = stack.field(wl, ang, depths)
        if "jones" in quantities:
            extras.jones = stack.jones(wl, ang, args.azimuth)
        if "mueller" in quantities:
            extras.mueller = stack.mueller(wl, ang, args.azimuth)
    except (ValueError, RuntimeError, MemoryError) as e:
        print(f"filmstack-sweep: {e}", file=sys.stderr)
        return 1
    dt = time.perf_counter() - t0
    if args.verbose and _native.gil_enabled_by_import:
        print("filmstack-sweep: free-threaded interpreter: the R/T module runs with the GIL "
              "enabled; its sweeps release it while they compute")
    write_npz(out / "results.npz", res, extras)
    write_csv(out / "results.csv", res, extras)
    method = ("mixed (incoherent layers)" if stack.mixed else "coherent") + (
        ", anisotropic layers (4x4)" if stack.anisotropic else "")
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
    if extras.field is not None:
        write_field_csv(out / "field.csv", extras.field)
        print(f"wrote {out / 'field.csv'}")
    if args.plot:
        try:
            written = plots.plot_sweep(out, res, stack.name, plot_angles)
            written += plot_extras(out, extras, plot_angles, field_at)
        except ImportError as e:
            print(f"filmstack-sweep: no plots: {e}", file=sys.stderr)
            return 1
        for path in written:
            print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
