"""filmstack-tolerance: Monte Carlo tolerance analysis of a stack from the
command line."""

from __future__ import annotations

import argparse
import pathlib
import sys
from collections.abc import Sequence
from typing import Any

import numpy as np

from ..design.files import load_target_list
from ..design.tolerance import tolerance
from ..errors import StackError, TargetError
from ..stack import load_stack, parse_range


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog="filmstack-tolerance",
        description="Monte Carlo tolerance analysis of a stack under thickness and index errors.")
    ap.add_argument("stack", help="stack file (TOML)")
    ap.add_argument("--wavelengths", default="400:800:2", help="nm: start:stop:step or a list")
    ap.add_argument("--angles", default="0", help="degrees: start:stop:step or a list")
    ap.add_argument("--quantity", default="R_avg", help="R, T or A with _s, _p or _avg")
    ap.add_argument("--sigma-nm", type=float, default=1.0, help="absolute thickness error (nm)")
    ap.add_argument("--sigma-rel", type=float, default=0.0, help="relative thickness error")
    ap.add_argument("--sigma-index", type=float, default=0.0, help="relative index error")
    ap.add_argument("--trials", type=int, default=200)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--targets", help="targets file: also report the merit of every trial")
    ap.add_argument("--out", default="tolerance", help="output prefix (default: tolerance)")
    ap.add_argument("--no-plot", action="store_true")
    args = ap.parse_args(argv)
    try:
        stack = load_stack(args.stack)
        targets = None
        if args.targets:
            targets = load_target_list(args.targets)
        res = tolerance(stack, parse_range(args.wavelengths), parse_range(args.angles),
                        quantity=args.quantity, sigma_nm=args.sigma_nm,
                        sigma_rel=args.sigma_rel, sigma_index=args.sigma_index,
                        trials=args.trials, seed=args.seed, targets=targets)
    except (StackError, TargetError, ValueError, OSError) as e:
        print(f"filmstack-tolerance: {e}", file=sys.stderr)
        return 2
    out = pathlib.Path(args.out)
    if out.parent != pathlib.Path("."):
        out.parent.mkdir(parents=True, exist_ok=True)
    npz = out.with_name(out.name + ".npz")
    bands = res.bands
    arrays: dict[str, Any] = {
        "wavelength_nm": res.wavelength_nm, "angle_deg": res.angle_deg, "nominal": res.nominal,
        "mean": res.mean, "p5": bands[5], "p50": bands[50], "p95": bands[95],
        "sensitivity": res.sensitivity, "samples": res.samples}
    if res.merits is not None:
        arrays["merits"] = res.merits
    np.savez(npz, **arrays)
    written = [npz]
    if not args.no_plot:
        import matplotlib

        matplotlib.use("Agg")
        png = out.with_name(out.name + ".png")
        res.plot(png)
        written.append(png)
    print(res.summary())
    print("wrote " + ", ".join(map(str, written)))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
