"""filmstack-manufacture: simulated deposition runs of a design and their
yield (simulate), and what a run deposited, from its measured spectra
(reverse)."""

from __future__ import annotations

import argparse
import csv
import json
import pathlib
import sys
from collections.abc import Sequence

from ..errors import DataError, StackError, TargetError
from ..manufacturing import STRATEGIES, Errors, Monitor, reverse, simulate
from ..manufacturing.reverse import MODELS
from ..stack import parse_range


def _simulate(args: argparse.Namespace) -> int:
    out = pathlib.Path(args.out)
    spectrometer = None
    if args.spectrometer is not None:
        if args.strategy != "broadband":
            raise ValueError("--spectrometer sets the wavelengths of broadband monitoring: use "
                             "it with --strategy broadband")
        spectrometer = [float(w) for w in parse_range(args.spectrometer)]
    monitor = Monitor(strategy=args.strategy, quantity=args.quantity, angle_deg=args.angle,
                      back_side=not args.no_back_side, rate_nm_s=args.rate,
                      re_estimate=args.re_estimate, broadband_nm=spectrometer)
    errors = Errors(thickness_noise=args.thickness_noise, signal_noise=args.signal_noise,
                    rate_noise=args.rate_noise, shutter_jitter_s=args.shutter_jitter,
                    shutter_delay_s=args.shutter_delay, index_sigma=args.index_noise)
    res = simulate(args.stack, args.targets, monitor=monitor, errors=errors,
                   monitor_wavelength=args.monitor_wavelength, runs=args.runs, seed=args.seed,
                   keep=3, threads=args.threads)
    out.mkdir(parents=True, exist_ok=True)
    (out / "summary.json").write_text(json.dumps(res.summary_dict(), indent=2) + "\n")
    stats = res.layer_statistics()
    with open(out / "layers.csv", "w", newline="") as fh:
        w = csv.DictWriter(fh, fieldnames=list(stats[0]))
        w.writeheader()
        w.writerows(stats)
    with open(out / "runs.csv", "w", newline="") as fh:
        w2 = csv.writer(fh)
        w2.writerow(["run", "failed", "meets_targets",
                     *(f"d{k + 1}_nm" for k in range(res.design_nm.size))])
        for r in range(res.runs):
            w2.writerow([r, int(res.failed[r]), int(res.passed[r]),
                         *(f"{x:.4f}" for x in res.deposited_nm[r])])
    if res.bands:
        with open(out / "bands.csv", "w", newline="") as fh:
            w2 = csv.writer(fh)
            w2.writerow(["wavelength_nm", "design", "p5", "p25", "p50", "p75", "p95"])
            assert res.bands_nm is not None and res.nominal is not None
            for i, wl in enumerate(res.bands_nm):
                w2.writerow([f"{wl:g}", f"{res.nominal[i]:.6f}",
                             *(f"{res.bands[p][i]:.6f}" for p in (5, 25, 50, 75, 95))])
    text = res.summary()
    (out / "report.txt").write_text(text + "\n")
    if not args.no_plot:
        import matplotlib

        matplotlib.use("Agg")
        res.plot_bands(out / "bands.png")
        if res.records:
            res.plot_monitoring(0, out / "monitoring.png")
    print(text)
    print(f"wrote {out}/summary.json and the report, CSVs and plots beside it")
    return 0


def _reverse(args: argparse.Namespace) -> int:
    out = pathlib.Path(args.out)
    models = [m.strip() for m in args.models.split(",") if m.strip()]
    res = reverse(args.stack, args.measured, models=models, format=args.format)
    out.mkdir(parents=True, exist_ok=True)
    (out / "errors.json").write_text(json.dumps(res.to_dict(), indent=2) + "\n")
    text = res.summary()
    (out / "report.txt").write_text(text + "\n")
    if not args.no_plot:
        import matplotlib

        matplotlib.use("Agg")
        res.plot(out / "fit.png")
    print(text)
    print(f"wrote {out}/errors.json, report.txt" + ("" if args.no_plot else ", fit.png"))
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog="filmstack-manufacture",
        description="From design to coater: simulated deposition runs and their yield, and "
                    "reverse engineering of what a run deposited.")
    sub = ap.add_subparsers(dest="command", required=True)
    s = sub.add_parser("simulate", help="simulated runs of a design under a monitoring strategy")
    s.add_argument("stack", help="the design: a stack file (TOML)")
    s.add_argument("targets", help="the targets file the runs must meet (TOML)")
    s.add_argument("--strategy", choices=STRATEGIES, default="turning-point")
    s.add_argument("--monitor-wavelength", type=float, metavar="NM",
                   help="monitoring wavelength, nm (level and turning-point)")
    s.add_argument("--runs", type=int, default=200)
    s.add_argument("--seed", type=int, default=0)
    s.add_argument("--thickness-noise", type=float, default=0.0, metavar="REL",
                   help="relative rate error of each film (its thickness error under time "
                        "termination)")
    s.add_argument("--signal-noise", type=float, default=0.0, metavar="ABS",
                   help="photometer noise per sample, absolute (R or T)")
    s.add_argument("--rate-noise", type=float, default=0.0, metavar="REL")
    s.add_argument("--shutter-delay", type=float, default=0.0, metavar="S")
    s.add_argument("--shutter-jitter", type=float, default=0.0, metavar="S")
    s.add_argument("--index-noise", type=float, default=0.0, metavar="REL",
                   help="relative index error per run and material (standard deviation)")
    s.add_argument("--quantity", choices=("R", "T"), default="T", help="monitored quantity")
    s.add_argument("--angle", type=float, default=0.0, help="monitoring angle, degrees")
    s.add_argument("--rate", type=float, default=0.5, help="nominal rate, nm/s")
    s.add_argument("--no-back-side", action="store_true",
                   help="the monitor does not see the substrate's back face")
    s.add_argument("--spectrometer", metavar="NM",
                   help="broadband monitoring's wavelengths, nm: start:stop:step or a list "
                        "(default: 41 across the targets)")
    s.add_argument("--threads", type=int, default=None, metavar="N",
                   help="threads for the runs (default: filmstack's thread count)")
    s.add_argument("--re-estimate", action="store_true",
                   help="broadband: fit each film's thickness after it and predict on that")
    s.add_argument("--out", default="manufacture", help="output directory")
    s.add_argument("--no-plot", action="store_true")
    r = sub.add_parser("reverse", help="what a run deposited, from its measured spectra")
    r.add_argument("stack", help="the design: a stack file (TOML)")
    r.add_argument("measured", help="measured spectra, in any format filmstack-fit reads")
    r.add_argument("--format", default="auto", help="the data file's format (default: told "
                   "from the file)")
    r.add_argument("--models", default=",".join(MODELS),
                   help=f"error models to try (default: {','.join(MODELS)})")
    r.add_argument("--out", default="reverse", help="output directory")
    r.add_argument("--no-plot", action="store_true")
    args = ap.parse_args(argv)
    try:
        return _simulate(args) if args.command == "simulate" else _reverse(args)
    except (StackError, TargetError, DataError, ValueError, OSError) as e:
        print(f"filmstack-manufacture: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    raise SystemExit(main())
