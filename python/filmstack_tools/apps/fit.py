"""filmstack-fit: fit a stack to measured spectra from the command line."""

from __future__ import annotations

import argparse
import pathlib
import sys
from collections.abc import Sequence

from ..analysis.instrument import Instrument
from ..characterisation.data import load_data
from ..characterisation.formats import FORMATS, load_ellipsometry, load_measurement
from ..characterisation.fit import fit
from ..characterisation.leastsq import SEARCHES
from .joint import main as joint_main
from ..errors import DataError, StackError
from ..stack import dump_stack, load_stack


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog="filmstack-fit",
        description="Fit layer thicknesses and dispersion coefficients of a stack to measured "
                    "spectra (CSV: wavelength_nm, then columns such as R@0, T_s@45, psi@70, "
                    "delta@70, optional <column>:sigma; or the files ellipsometers write, see "
                    "--format).")
    ap.add_argument("stack", help="stack file (TOML); or, alone, the description file of a "
                                  "joint fit (see filmstack-fit-joint)")
    ap.add_argument("data", nargs="?", help="measured spectra (CSV)")
    ap.add_argument("--vary",
                    help="comma-separated parameters: d<k> thickness of film k, <coef>_<k> a "
                         "dispersion coefficient of film k (A_1, B1_2, ...), thickness_spread "
                         "the instrument's relative thickness spread")
    ap.add_argument("--search", choices=SEARCHES,
                    help="a global search before Levenberg-Marquardt (for many minima)")
    ap.add_argument("--search-vary", help="comma-separated parameters searched globally "
                                          "(default: every varied one)")
    ap.add_argument("--seed", type=int, default=0, help="seed of the search and of MCMC")
    ap.add_argument("--ci", action="store_true",
                    help="profile-likelihood confidence intervals (1 and 2 sigma)")
    ap.add_argument("--mcmc", type=int, metavar="STEPS",
                    help="sample the posterior by MCMC (emcee) with this many steps")
    ap.add_argument("--format", choices=(*FORMATS, "measurement"), default="auto",
                    help="the data file's format (default: told from the file): filmstack's CSV, "
                         "VASE-style .dat (vase), angles side by side (columns), NeXus (nexus), "
                         "the exchange layouts (long, blocks), or R/T spectra with a header "
                         "(measurement)")
    ap.add_argument("--layout", choices=("csv", "long", "blocks"),
                    help="the same as --format, for these three")
    ap.add_argument("--bandwidth", type=float, default=0.0, metavar="NM",
                    help="the instrument's spectral bandwidth (FWHM of a triangular slit, nm)")
    ap.add_argument("--angle-spread", type=float, default=0.0, metavar="DEG",
                    help="angles of incidence spread uniformly by +- this much")
    ap.add_argument("--cone", action="store_true",
                    help="the angle spread is a cone about the central ray (not in-plane)")
    ap.add_argument("--numerical-aperture", type=float, default=0.0, metavar="NA",
                    help="a cone of incidence of this numerical aperture (in air)")
    ap.add_argument("--thickness-spread", type=float, default=0.0, metavar="REL",
                    help="relative standard deviation of the films' thickness over the spot")
    ap.add_argument("--backside", type=float, metavar="FRACTION",
                    help="fraction of the back side's reflection collected (the stack's last "
                         "layer is the finite substrate)")
    ap.add_argument("--out", default="fit", help="output prefix (default: fit)")
    ap.add_argument("--no-plot", action="store_true", help="do not write the PNG")
    args = ap.parse_args(argv)
    if args.data is None:  # a joint fit's description file
        return joint_main([args.stack, "--out", args.out] + (["--no-plot"] if args.no_plot else []))
    if not args.vary:
        ap.error("--vary is required with a stack and a data file")
    try:
        stack = load_stack(args.stack)
        fmt = args.layout or args.format
        if fmt == "measurement":
            data = load_measurement(args.data)
        elif fmt == "csv":
            data = load_data(args.data)
        else:
            data = load_ellipsometry(args.data, fmt)
        inst = Instrument(bandwidth_nm=args.bandwidth, angle_spread_deg=args.angle_spread,
                          cone=args.cone, numerical_aperture=args.numerical_aperture,
                          thickness_spread=args.thickness_spread, backside=args.backside)
        result = fit(stack, data, [v.strip() for v in args.vary.split(",") if v.strip()],
                     search=args.search, seed=args.seed, ci=args.ci,
                     search_vary=[v.strip() for v in args.search_vary.split(",")]
                     if args.search_vary else None,
                     mcmc=None if args.mcmc is None else {"steps": args.mcmc,
                                                          "burn": args.mcmc // 4},
                     instrument=None if inst.ideal else inst)
    except (StackError, DataError, ValueError, OSError) as e:
        print(f"filmstack-fit: {e}", file=sys.stderr)
        return 2
    out = pathlib.Path(args.out)
    if out.parent != pathlib.Path("."):
        out.parent.mkdir(parents=True, exist_ok=True)
    stack_path = out.with_name(out.name + "_stack.toml")
    stack_path.write_text(dump_stack(result.stack))
    report_path = out.with_name(out.name + "_report.txt")
    report_path.write_text(result.summary() + "\n\n" + result.report + "\n")
    written = [stack_path, report_path]
    if not args.no_plot:
        import matplotlib

        matplotlib.use("Agg")
        png = out.with_name(out.name + ".png")
        result.plot(png)
        written.append(png)
        if len(result.values) > 1 and result.correlations:
            corr_png = out.with_name(out.name + "_correlations.png")
            result.plot_correlations(corr_png)
            written.append(corr_png)
        if result.posterior:
            post_png = out.with_name(out.name + "_posterior.png")
            result.plot_posterior(post_png)
            written.append(post_png)
    print(result.summary())
    print("wrote " + ", ".join(map(str, written)))
    return 0 if result.success else 1


if __name__ == "__main__":
    raise SystemExit(main())
