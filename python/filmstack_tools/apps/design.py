"""filmstack-design: design a coating for target spectra from the command
line."""

from __future__ import annotations

import argparse
import math
import pathlib
import sys
import time
import tomllib
from collections.abc import Callable, Sequence
from typing import Any

from ..design.search import design
from ..design.files import load_joint_targets, load_targets
from ..design.joint import JointDesignResult, design_joint
from ..design.targets import JointProblem
from ..errors import StackError, TargetError
from ..stack import dump_stack


def _terminal_progress(stream: Any) -> Callable[[dict[str, Any]], None] | None:
    if not stream.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    bar = tqdm(desc="design", unit=" step", file=stream, leave=True)

    def show(entry: dict[str, Any]) -> None:
        bar.set_postfix(merit=f"{entry['merit']:.4g}", layers=entry["layers"])
        bar.update(1)

    return show


def _is_joint(path: str) -> bool:
    """Whether a targets file designs several stacks ([[stack]] tables)."""
    try:
        return "stack" in tomllib.loads(pathlib.Path(path).read_text())
    except (OSError, tomllib.TOMLDecodeError):
        return False  # the single-stack reader reports it


def _turn_progress(stream: Any) -> Callable[[dict[str, Any]], None] | None:
    if not getattr(stream, "isatty", lambda: False)():
        return None

    def show(entry: dict[str, Any]) -> None:
        stream.write(f"\rround {entry['round']}, {entry['stack']}: merit "
                     f"{entry['merit']:.4g} ({entry['seconds']:.0f} s)   ")
        stream.flush()

    return show


def _write_joint(result: JointDesignResult, args: Any, t0: float) -> int:
    """Each stack's design file, the turns' history and the joint figure."""
    out = pathlib.Path(args.out)
    if out.parent != pathlib.Path("."):
        out.parent.mkdir(parents=True, exist_ok=True)
    written = []
    for name, stack in zip(result.names, result.stacks):
        slug = "".join(c if c.isalnum() or c in "-_" else "_" for c in name)
        path = out.with_name(f"{out.name}_{slug}.toml")
        path.write_text(f"# {result.problem.name}, stack {name}: joint merit "
                        f"{result.merit:.6g}; stopped: {result.stopped}\n" + dump_stack(stack))
        written.append(path)
    hist = out.with_name(out.name + "_history.csv")
    hist.write_text("round,stack,merit,seconds\n" + "".join(
        f"{h['round']},{h['stack']},{h['merit']:.6g},{h['seconds']:.3f}\n"
        for h in result.history))
    written.append(hist)
    if not args.no_plot and result.problem.joint:
        import matplotlib

        matplotlib.use("Agg")
        png = out.with_name(out.name + ".png")
        result.plot(png)
        written.append(png)
    for jt, (total, _) in zip(result.problem.joint, result.spectra()):
        print(f"joint target: {jt.label} {jt.target.goal}: min {total.min():.4g}, max "
              f"{total.max():.4g}")
    for name, stack in zip(result.names, result.stacks):
        print(f"{name}: {len(stack.layers)} layers, "
              f"{sum(layer.thickness_nm for layer in stack.layers):.1f} nm")
    print(f"joint merit {result.merit:.4g} ({result.stopped}); {time.perf_counter() - t0:.1f} s")
    print("wrote " + ", ".join(map(str, written)))
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog="filmstack-design",
        description="Design a coating for target spectra: refinement and needle optimisation. "
                    "A targets file with [[stack]] tables designs several coatings together, "
                    "each written to <out>_<name>.toml.")
    ap.add_argument("targets", help="targets file (TOML)")
    ap.add_argument("--materials", help="comma-separated materials for new layers")
    ap.add_argument("--substrate", help="substrate material")
    ap.add_argument("--ambient", help="ambient material")
    ap.add_argument("--start", help="start design: a stack file, or a pattern such as "
                                    "'(TiO2 SiO2)^4' of quarter-wave layers")
    ap.add_argument("--max-layers", type=int)
    ap.add_argument("--max-thickness", help="limit on the total thickness, such as '3 um'")
    ap.add_argument("--max-needles", type=int, default=60)
    ap.add_argument("--budget", help="seeded restarts on every core until this time is spent, "
                    "such as '60s' or '2min' (default: one run from the start design)")
    ap.add_argument("--seed", type=int, default=0, help="seed of the restarts (default 0)")
    ap.add_argument("--workers", type=int, help="threads for the restarts (default: cores)")
    ap.add_argument("--out", default="design", help="output prefix (default: design)")
    ap.add_argument("--no-plot", action="store_true")
    args = ap.parse_args(argv)
    overrides: dict[str, Any] = {"materials": args.materials, "substrate": args.substrate,
                                 "ambient": args.ambient, "max_layers": args.max_layers,
                                 "max_thickness": args.max_thickness}
    if args.start:
        overrides["start"] = ({"file": str(pathlib.Path(args.start).resolve())}
                              if args.start.endswith(".toml") else {"layers": args.start})
    t0 = time.perf_counter()
    try:
        joint = _is_joint(args.targets)
        if joint and any(v is not None for v in overrides.values()):
            raise ValueError("a file with [[stack]] tables gives each stack's materials, start "
                             "and limits itself: --materials, --substrate, --ambient, --start, "
                             "--max-layers and --max-thickness do not apply")
        problem = load_joint_targets(args.targets) if joint else \
            load_targets(args.targets, overrides)
        budget = None
        if args.budget is not None:
            text = str(args.budget).strip().lower()
            scale = {"s": 1.0, "min": 60.0, "h": 3600.0}
            unit = next((u for u in ("min", "s", "h") if text.endswith(u)), "s")
            try:
                budget = float(text[: len(text) - len(unit)] if text.endswith(unit) else text) \
                    * scale[unit]
            except ValueError:
                budget = math.nan
            if not (budget > 0 and math.isfinite(budget)):
                raise ValueError(f"--budget must be a positive time such as '60s', got "
                                 f"{args.budget!r}")
        if isinstance(problem, JointProblem):
            joint_result = design_joint(problem, budget_s=budget, seed=args.seed,
                                        workers=args.workers, max_needles=args.max_needles,
                                        progress=_turn_progress(sys.stderr))
            return _write_joint(joint_result, args, t0)
        result = design(problem, max_needles=args.max_needles,
                        progress=_terminal_progress(sys.stderr), budget_s=budget,
                        seed=args.seed, workers=args.workers)
    except (TargetError, StackError, ValueError, OSError) as e:
        print(f"filmstack-design: {e}", file=sys.stderr)
        return 2
    out = pathlib.Path(args.out)
    if out.parent != pathlib.Path("."):
        out.parent.mkdir(parents=True, exist_ok=True)
    toml_path = out.with_name(out.name + ".toml")
    toml_path.write_text(f"# {result.stack.name}: merit {result.merit:.6g}; stopped: "
                         f"{result.stopped}\n" + dump_stack(result.stack))
    hist_path = out.with_name(out.name + "_history.csv")
    hist_path.write_text("step,kind,layers,thickness_nm,optical_thickness_nm,merit,seconds\n" +
                         "".join(f"{h['step']},{h['kind']},{h['layers']},{h['thickness_nm']:.3f},"
                                 f"{h['optical_thickness_nm']:.3f},{h['merit']:.6g},"
                                 f"{h['seconds']:.3f}\n" for h in result.history))
    written = [toml_path, hist_path]
    if not args.no_plot:
        import matplotlib

        matplotlib.use("Agg")
        png = out.with_name(out.name + ".png")
        result.plot(png)
        cloud = out.with_name(out.name + "_cloud.png")
        result.plot_cloud(cloud)
        written += [png, cloud]
    for i, (t, X) in enumerate(zip(result.targets, result.spectra())):
        if t.colour:
            dE = ", ".join(f"{e:.3g} at {a:g} deg" for e, a in zip(t.colour_difference(X),
                                                                     t.angles))
            print(f"target {i + 1}: colour of {t.quantity}_{t.pol}, {t.goal}: dE {dE}")
            continue
        print(f"target {i + 1}: {t.label} {t.goal} over {t.wavelength_nm.min():g}-"
              f"{t.wavelength_nm.max():g} nm: mean {X.mean():.4g}, min {X.min():.4g}, "
              f"max {X.max():.4g}")
    print(f"{len(result.stack.layers)} layers, "
          f"{sum(layer.thickness_nm for layer in result.stack.layers):.1f} nm, merit "
          f"{result.merit:.4g}, sensitivity {result.sensitivity():.3g} per nm of thickness "
          f"error ({result.stopped}); {time.perf_counter() - t0:.1f} s")
    print("wrote " + ", ".join(map(str, written)))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
