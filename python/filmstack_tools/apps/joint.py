"""filmstack-fit-joint: fit several samples and data sets together from one
description file."""

from __future__ import annotations

import argparse
import pathlib
import sys
from collections.abc import Sequence

from ..characterisation.joint import fit_joint, load_joint
from ..stack import dump_stack


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog="filmstack-fit-joint",
        description="Fit several samples and data sets together, with shared parameters, "
                    "from one description file (TOML: shared = [...], [[sample]] tables with "
                    "name, stack, data, vary, alias, instrument).")
    ap.add_argument("description", help="the description file (TOML)")
    ap.add_argument("--out", default="joint", help="output prefix (default: joint)")
    ap.add_argument("--ci", action="store_true",
                    help="profile-likelihood confidence intervals (1 and 2 sigma)")
    ap.add_argument("--no-plot", action="store_true", help="do not write the PNG")
    args = ap.parse_args(argv)
    try:
        samples, shared, bounds = load_joint(args.description)
        result = fit_joint(samples, shared, bounds=bounds, ci=args.ci)
    except ValueError as e:
        print(f"filmstack-fit-joint: {e}", file=sys.stderr)
        return 2
    out = pathlib.Path(args.out)
    if out.parent != pathlib.Path("."):
        out.parent.mkdir(parents=True, exist_ok=True)
    written = []
    for name, stack in result.stacks.items():
        p = out.with_name(f"{out.name}_{name}_stack.toml")
        p.write_text(dump_stack(stack))
        written.append(p)
    report = out.with_name(out.name + "_report.txt")
    report.write_text(result.summary() + "\n\n" + result.report + "\n")
    written.append(report)
    if not args.no_plot:
        import matplotlib

        matplotlib.use("Agg")
        png = out.with_name(out.name + ".png")
        result.plot(png)
        written.append(png)
    print(result.summary())
    print("wrote " + ", ".join(map(str, written)))
    return 0 if result.success else 1


if __name__ == "__main__":
    raise SystemExit(main())
